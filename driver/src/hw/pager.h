// The pagers that keep the real-time address space.
//
// Dedicated processors run without Windows' page tables. They get a set of
// their own: an identity copy of exactly the memory the driver uses, at the
// same virtual addresses as in Windows, so that pointers stay valid on both
// sides. Pager is the interface; DummyPager stands in while paging is off;
// Amd64Pager keeps real 4-level x86-64 tables in physical memory, for the
// real-time address space and for the boot of dedicated cores.
//
// A pager does not lock: changes for single areas are made under the memory
// manager's pager lock, and a pager is replaced under the memory mutex.
#pragma once

#include "kalloc.h"
#include "ktree.h"
#include "nt/types.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

// A 64-bit physical address.
union PhysicalAddress {
  PHYSICAL_ADDRESS windows;
  uint64_t value;

  // Physical address of a virtual one. At task level the translation runs on
  // the process's action thread while the task waits; elsewhere Windows
  // translates.
  static PHYSICAL_ADDRESS init(const void* address);

  bool lessThan(const PhysicalAddress& other) const { return value < other.value; }
};
static_assert(sizeof(PhysicalAddress) == 8);

// Page-table entry bits.
namespace Pte {
constexpr uint64_t kPresent = 0x1;
constexpr uint64_t kWritable = 0x2;
constexpr uint64_t kUncached = 0x18;  // write-through and cache-disable
constexpr uint64_t kCountShift = 9;   // bits 9-11: how many areas map the page
constexpr uint64_t kCountMask = 0x7ull << kCountShift;
constexpr uint64_t kStickyCount = 7;  // a page mapped this often stays for good
constexpr uint64_t kFrameMask = 0x000FFFFFFFFFF000ull;  // bits 12-51
}  // namespace Pte

constexpr uint64_t kPagerPageSize = 4096;
// What translate answers for an address that the tables do not map.
constexpr uint64_t kNotMapped = ~0ull;

class Pager {
 public:
  Pager() : root(0), changeCounter(0) {}
  virtual ~Pager() = default;
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // Virtual operations in slot order, after the destructor.
  // 0 = not paging; 2 = 4-level tables.
  virtual uint32_t mode() const = 0;
  // Maps each page of [address, address + length) at its own virtual address.
  virtual void map(void* address, uint64_t length, bool cacheable) = 0;
  virtual void unmap(void* address, uint64_t length) = 0;
  // Mapping for another address space; neither pager offers it (0).
  virtual uint64_t mapForAddressSpace(uint64_t address, uint64_t physical, uint64_t length, bool cacheable,
                                      bool user) = 0;
  // One 4 KB page at a given virtual address.
  virtual void mapPage(uint64_t address, uint64_t physical, bool cacheable) = 0;
  virtual void unmapPage(uint64_t address) = 0;
  // Whether address lies where code still running in low memory reaches it.
  virtual bool isReachableFromLowMemory(uint64_t address) const = 0;
  // Whether address lies in one of the kernel regions the driver may use.
  virtual bool isAllowedKernelAddress(uint64_t address) const = 0;
  // Physical address behind a virtual one.
  virtual uint64_t translate(uint64_t address) const = 0;
  virtual int32_t suspend() = 0;

  // Pagers live in blocks of _allocSysPool; deleting one gives its block back.
  static void* operator new(size_t, void* storage) { return storage; }
  static void operator delete(void* pager);

  uint64_t root;          // physical address of the top-level table, the value for CR3
  int32_t changeCounter;  // incremented after every area entered
};

class DummyPager : public Pager {
 public:
  uint32_t mode() const override { return 0; }
  void map(void*, uint64_t, bool) override {}
  void unmap(void*, uint64_t) override {}
  uint64_t mapForAddressSpace(uint64_t, uint64_t, uint64_t, bool, bool) override { return 0; }
  void mapPage(uint64_t, uint64_t, bool) override {}
  void unmapPage(uint64_t) override {}
  bool isReachableFromLowMemory(uint64_t) const override { return true; }
  bool isAllowedKernelAddress(uint64_t) const override { return true; }
  // Windows' translation (from a real-time task through its action thread).
  uint64_t translate(uint64_t address) const override;
  int32_t suspend() override { return 0; }
  // The operation the dummy adds after the common ones.
  virtual uint64_t _reserved() const { return 0; }
};

// An Amd64Pager's table pages: physical address -> {the page's virtual
// address, the block that holds it}. Nodes come from a pool of their own.
using _PagerTableMap = _Map<PhysicalAddress, _Pair<void*, void*>>;
using _PagerTableNodePool = _AllocationBlock<_PagerTableMap::Node, 262144, 1>;

template <>
struct _NodeStorage<_PagerTableMap::Node> {
  static void* alloc() { return _PagerTableNodePool::alloc(); }
  static void free(void* node) { _PagerTableNodePool::release(static_cast<_PagerTableMap::Node*>(node)); }
};

class Amd64Pager : public Pager {
 public:
  using TableMap = _PagerTableMap;

  // Takes the top-level table; raises XMemoryError "Could not allocate
  // contiguous memory." when there is none below 4 GB.
  Amd64Pager();
  // Frees every table page.
  ~Amd64Pager() override;

  uint32_t mode() const override { return 2; }
  void map(void* address, uint64_t length, bool cacheable) override;
  void unmap(void* address, uint64_t length) override;
  uint64_t mapForAddressSpace(uint64_t, uint64_t, uint64_t, bool, bool) override { return 0; }
  void mapPage(uint64_t address, uint64_t physical, bool cacheable) override;
  void unmapPage(uint64_t address) override;
  bool isReachableFromLowMemory(uint64_t address) const override;
  bool isAllowedKernelAddress(uint64_t address) const override;
  // The frame of the last-level entry with the page offset; kNotMapped when
  // any level does not map the address.
  uint64_t translate(uint64_t address) const override;
  int32_t suspend() override { return 0; }

  // Mapping count of the page that holds address (0: not mapped).
  int mappingCount(const void* address) const;
  // Lower-level tables made so far (the top-level table not counted).
  int32_t tableCount() const { return tables.size(); }

  TableMap tables;

 private:
  // The entry of the last level for address, or null when an upper table is
  // missing. With create, missing tables are made.
  uint64_t* _leafEntry(uint64_t address, bool create);
  const uint64_t* _findLeaf(uint64_t address) const;
  uint64_t* _tableAt(uint64_t entry) const;
  uint64_t* _newTable(uint64_t* parentEntry);

  void* topBlock_ = nullptr;     // the contiguous block of the top-level table
  uint64_t* topTable_ = nullptr;  // the aligned page inside it
  bool destroying_ = false;
};

}  // namespace QXC
