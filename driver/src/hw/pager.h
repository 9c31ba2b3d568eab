// The pagers that keep the real-time address space, as far as the memory
// manager drives them: a stand-in until the page-table builder exists.
//
// Pager is the interface; DummyPager stands in while paging is off; the
// Amd64Pager here keeps the mapping count of every 4 KB page that was entered
// (what the page tables would hold) instead of building tables, so that what
// the memory manager maps and unmaps can be checked.
#pragma once

#include "nt/types.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace QXC {

// Physical address of a virtual one. At task level the translation runs on
// the process's action thread; elsewhere Windows translates.
struct PhysicalAddress {
  static PHYSICAL_ADDRESS init(const void* address);
};

class Pager {
 public:
  Pager() : root(0), changeCounter(0) {}
  virtual ~Pager() = default;

  // 0 = not paging.
  virtual uint32_t mode() const = 0;
  virtual void map(void* address, uint64_t length, bool cacheable) = 0;
  virtual void unmap(void* address, uint64_t length) = 0;
  virtual int32_t suspend() = 0;

  // Pagers live in blocks of _allocSysPool; deleting one gives its block back.
  static void* operator new(size_t size, void* storage) { return storage; }
  static void operator delete(void* pager);

  uint64_t root;           // physical address of the top-level table
  int32_t changeCounter;   // incremented after every area entered
};

class DummyPager : public Pager {
 public:
  uint32_t mode() const override { return 0; }
  void map(void*, uint64_t, bool) override {}
  void unmap(void*, uint64_t) override {}
  int32_t suspend() override { return 0; }
};

class Amd64Pager : public Pager {
 public:
  Amd64Pager() = default;
  ~Amd64Pager() override = default;

  uint32_t mode() const override { return 2; }
  void map(void* address, uint64_t length, bool cacheable) override;
  void unmap(void* address, uint64_t length) override;
  int32_t suspend() override { return 0; }

  // Mapping count of the page that holds address (0: not mapped); a page
  // entered seven or more times stays at 7 for good.
  int mappingCount(const void* address) const;
  bool isCacheable(const void* address) const;
  size_t mappedPages() const;

 private:
  struct Entry {
    int count;
    bool cacheable;
  };
  mutable std::mutex lock_;
  std::map<uintptr_t, Entry> pages_;
};

}  // namespace QXC
