// Physical memory of the simulated PC: one memfd, physical address = file
// offset. The kernel view maps all of it once; further views map parts of it
// again at other addresses, so that memory the driver hands to an application
// is the same pages seen through a second address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace machine {

constexpr uint64_t kPageSize = 4096;

// Where a contiguous allocation may lie. highest is the highest acceptable
// byte address (inclusive), as Windows' contiguous allocators take it; a
// boundary other than 0 is a power of two the range must not cross.
struct AllocationLimits {
  uint64_t lowest = 0;
  uint64_t highest = UINT64_MAX;
  uint64_t alignment = kPageSize;
  uint64_t boundary = 0;
};

struct PhysicalRange {
  uint64_t address;
  uint64_t size;
  bool operator==(const PhysicalRange&) const = default;
};

class PhysicalMemory {
 public:
  // size is rounded up to whole pages. The first page and the legacy BIOS
  // area (0x9F000..0xFFFFF) start reserved, as on a PC.
  explicit PhysicalMemory(uint64_t size);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  uint8_t* kernelBase() const { return base_; }

  // Kernel view address of a physical address; nullptr outside memory.
  void* toKernel(uint64_t physical) const;
  // Physical address behind an address of the kernel view or of any live view.
  std::optional<uint64_t> toPhysical(const void* address) const;

  // A physically contiguous range of at least size bytes (rounded up to pages)
  // inside limits, taken from the top of the permitted range downwards.
  std::optional<uint64_t> allocate(uint64_t size, const AllocationLimits& limits = {});
  // pageCount pages, each at or below highest, not necessarily contiguous.
  // Adjacent pages are merged into one range. Empty when there are not enough.
  std::vector<PhysicalRange> allocatePages(uint64_t pageCount, uint64_t highest = UINT64_MAX);
  // Returns pages taken by allocate, allocatePages or reserve. Freeing a page
  // that is not allocated aborts: it would hide a double free.
  void free(uint64_t physical, uint64_t size);
  // Takes a fixed range out of allocation (firmware tables, holes). False when
  // part of it is in use or outside memory.
  bool reserve(uint64_t physical, uint64_t size);
  bool isAllocated(uint64_t physical) const;
  uint64_t freeBytes() const;

  // A second mapping of [physical, physical + size) (page-aligned), at `at`
  // when given (MAP_FIXED_NOREPLACE), else where the host chooses. nullptr on
  // failure or a range outside memory.
  void* createView(uint64_t physical, uint64_t size, void* at = nullptr);
  // Unmaps a view created by createView; false when address is not a view.
  bool destroyView(void* address);

 private:
  struct View {
    uint64_t physical;
    uint64_t size;
  };
  bool pageFree(uint64_t page) const { return !(used_[page >> 6] >> (page & 63) & 1); }
  void markPages(uint64_t first, uint64_t count, bool used);

  uint64_t size_ = 0;
  uint64_t pages_ = 0;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  mutable std::mutex lock_;
  std::vector<uint64_t> used_;  // one bit per page
  uint64_t freePages_ = 0;
  std::map<uintptr_t, View> views_;  // keyed by view address
};

}  // namespace machine
