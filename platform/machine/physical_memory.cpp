/*
 * Simulates physical memory with one in-memory file, mapped whole at a base address and, on
 * request, again through extra views. A bitmap with one bit per page records what is taken, and a
 * free-page counter moves with it. Allocation searches from high addresses to low under one mutex,
 * which also guards the view table. Kernel addresses translate back to physical ones through the
 * base mapping first, then through the views.
 */
#include "machine/physical_memory.h"

#include "machine/fresh_mapping.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace machine {

namespace {

// Rounds up to a multiple of unit: 0x1001 with unit 0x1000 gives 0x2000, while exact multiples and
// 0 stay as they are.
uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }
bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

PhysicalMemory::PhysicalMemory(uint64_t size) {
  size_ = roundUp(size, kPageSize);
  pages_ = size_ / kPageSize;
  if (pages_ == 0) {
    throw std::invalid_argument("physical memory size is 0");
  }
  fd_ = memfd_create("orvane-physical-memory", MFD_CLOEXEC);
  if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    throw std::runtime_error("cannot create the physical memory file");
  }
  void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
  if (base == MAP_FAILED) {
    close(fd_);
    throw std::runtime_error("cannot map physical memory");
  }
  base_ = static_cast<uint8_t*>(base);
  clearStalePoison(base_, size_);
  // One bit per page, rounded up to whole 64-bit words; 65 pages need two words.
  used_.assign((pages_ + 63) / 64, 0);
  // Must be set before the reservations below, since each of them subtracts its pages from this
  // counter.
  freePages_ = pages_;
  // Taking page 0 means no allocation can return physical address 0.
  reserve(0, kPageSize);
  // Keeps the range from 0x9F000 up to 1 MiB out of allocation, cut at the end of a smaller
  // memory. The size test also keeps the subtraction from wrapping.
  if (size_ > 0x9F000) {
    reserve(0x9F000, std::min<uint64_t>(size_, 0x100000) - 0x9F000);
  }
}

PhysicalMemory::~PhysicalMemory() {
  for (const auto& [address, view] : views_) {
    munmap(reinterpret_cast<void*>(address), view.size);
  }
  munmap(base_, size_);
  close(fd_);
}

void* PhysicalMemory::toKernel(uint64_t physical) const {
  return physical < size_ ? base_ + physical : nullptr;
}

// The base mapping is tested without the lock because it stays fixed after construction; the view
// table can change and needs it.
std::optional<uint64_t> PhysicalMemory::toPhysical(const void* address) const {
  auto a = reinterpret_cast<uintptr_t>(address);
  auto base = reinterpret_cast<uintptr_t>(base_);
  if (a >= base && a < base + size_) {
    return a - base;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // upper_bound finds the first view starting above the address, so the one before it is the only
  // candidate. Views do not overlap, and the size check then rejects addresses in the gap behind
  // it.
  auto it = views_.upper_bound(a);
  if (it == views_.begin()) {
    return std::nullopt;
  }
  --it;
  if (a < it->first + it->second.size) {
    return it->second.physical + (a - it->first);
  }
  return std::nullopt;
}

// The caller holds the lock and has checked that every page is in the opposite state; otherwise
// the counter, which moves by the full count, would drift from the bitmap.
void PhysicalMemory::markPages(uint64_t first, uint64_t count, bool used) {
  for (uint64_t page = first; page < first + count; ++page) {
    uint64_t bit = 1ull << (page & 63);
    if (used) {
      used_[page >> 6] |= bit;
    } else {
      used_[page >> 6] &= ~bit;
    }
  }
  freePages_ = used ? freePages_ - count : freePages_ + count;
}

// Finds the highest free run that meets the limits. Each rejected candidate moves strictly
// downwards, so the loop ends in a success or below the lowest permitted address.
std::optional<uint64_t> PhysicalMemory::allocate(uint64_t size, const AllocationLimits& limits) {
  if (size == 0) {
    return std::nullopt;
  }
  const uint64_t length = roundUp(size, kPageSize);
  const uint64_t alignment = std::max(limits.alignment, kPageSize);
  // A boundary of 0 means no restriction. A range longer than the boundary would cross one
  // wherever it was placed, so it is refused up front.
  if (!isPowerOfTwo(alignment) || (limits.boundary && !isPowerOfTwo(limits.boundary)) ||
      (limits.boundary && length > limits.boundary)) {
    return std::nullopt;
  }
  // The range must end at or below min(highest + 1, size).
  uint64_t top = limits.highest >= size_ - 1 ? size_ : limits.highest + 1;
  if (top < length) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t start = (top - length) / alignment * alignment;
  while (true) {
    if (start < limits.lowest) {
      return std::nullopt;
    }
    // Compares the boundary blocks of the first and last byte. With start 0xF000, length 0x2000
    // and boundary 0x10000 these are blocks 0 and 1, so the range must end at 0x10000 and start
    // becomes 0xE000.
    if (limits.boundary && start / limits.boundary != (start + length - 1) / limits.boundary) {
      // Move down so the range ends at the boundary it crossed.
      uint64_t end = (start + length - 1) / limits.boundary * limits.boundary;
      if (end < length) {
        return std::nullopt;
      }
      start = (end - length) / alignment * alignment;
      // Aligning downwards may have changed the position further, so the new candidate goes
      // through the lowest-address and boundary checks again.
      continue;
    }
    // Scan from the top of the candidate: on a used page, the next candidate
    // ends below it.
    uint64_t firstPage = start / kPageSize;
    uint64_t page = firstPage + length / kPageSize;
    bool free = true;
    while (page > firstPage) {
      --page;
      if (!pageFree(page)) {
        free = false;
        break;
      }
    }
    if (free) {
      markPages(firstPage, length / kPageSize, true);
      return start;
    }
    // The used page's address becomes the exclusive end of the next candidate, which skips every
    // start that would still cover that page. The check that follows prevents the subtraction from
    // wrapping when too little room is left below.
    uint64_t conflict = page * kPageSize;
    if (conflict < length) {
      return std::nullopt;
    }
    start = (conflict - length) / alignment * alignment;
  }
}

// Collects single free pages from the top down, so the result may be scattered. It either supplies
// the full count or returns an empty list.
std::vector<PhysicalRange> PhysicalMemory::allocatePages(uint64_t pageCount, uint64_t highest) {
  std::vector<PhysicalRange> ranges;
  if (pageCount == 0) {
    return ranges;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // This is an exclusive page number: highest 0x10800 gives 16, leaving out the page that lies
  // only partly below the limit. Testing against the size first avoids overflow in highest + 1.
  uint64_t limit = highest >= size_ - 1 ? pages_ : (highest + 1) / kPageSize;
  std::vector<uint64_t> taken;
  for (uint64_t page = limit; page > 0 && taken.size() < pageCount;) {
    --page;
    if (pageFree(page)) {
      taken.push_back(page);
    }
  }
  // Nothing has been marked yet, so giving up here leaves the bitmap and counter untouched.
  if (taken.size() < pageCount) {
    return ranges;
  }
  // taken is descending; hand out ascending runs.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    markPages(*it, 1, true);
    uint64_t address = *it * kPageSize;
    // Pages arrive in ascending order, so comparing with the last range is enough to merge
    // neighbours: 0x3000, 0x4000 and 0x6000 become two ranges.
    if (!ranges.empty() && ranges.back().address + ranges.back().size == address) {
      ranges.back().size += kPageSize;
    } else {
      ranges.push_back({address, kPageSize});
    }
  }
  return ranges;
}

void PhysicalMemory::free(uint64_t physical, uint64_t size) {
  // Comparing the length with the room left above the start avoids an address sum that could wrap.
  if (physical % kPageSize || physical >= size_ || size == 0 ||
      roundUp(size, kPageSize) > size_ - physical) {
    std::fprintf(stderr, "machine: free of physical range %#llx+%#llx outside memory\n",
                 static_cast<unsigned long long>(physical), static_cast<unsigned long long>(size));
    std::abort();
  }
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t first = physical / kPageSize;
  uint64_t count = roundUp(size, kPageSize) / kPageSize;
  // All pages are checked before any is released, because the counter is raised by the whole
  // count.
  for (uint64_t page = first; page < first + count; ++page) {
    if (pageFree(page)) {
      std::fprintf(stderr, "machine: double free of physical page %#llx\n",
                   static_cast<unsigned long long>(page * kPageSize));
      std::abort();
    }
  }
  markPages(first, count, false);
}

// Claims a fixed range entirely or not at all: one page already in use makes it fail with nothing
// marked.
bool PhysicalMemory::reserve(uint64_t physical, uint64_t size) {
  if (physical % kPageSize || size == 0 || physical >= size_ ||
      roundUp(size, kPageSize) > size_ - physical) {
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t first = physical / kPageSize;
  uint64_t count = roundUp(size, kPageSize) / kPageSize;
  for (uint64_t page = first; page < first + count; ++page) {
    if (!pageFree(page)) {
      return false;
    }
  }
  markPages(first, count, true);
  return true;
}

bool PhysicalMemory::isAllocated(uint64_t physical) const {
  if (physical >= size_) {
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  return !pageFree(physical / kPageSize);
}

uint64_t PhysicalMemory::freeBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return freePages_ * kPageSize;
}

// Maps the same file pages a second time, so data written through a view also appears in the base
// mapping. The bitmap is not consulted, and a view does not reserve its pages.
void* PhysicalMemory::createView(uint64_t physical, uint64_t size, void* at) {
  if (physical % kPageSize || size == 0 || physical >= size_ ||
      roundUp(size, kPageSize) > size_ - physical ||
      reinterpret_cast<uintptr_t>(at) % kPageSize) {
    return nullptr;
  }
  const uint64_t length = roundUp(size, kPageSize);
  // A requested address must be free: the flag makes mmap fail instead of replacing an existing
  // mapping there.
  int flags = MAP_SHARED | (at ? MAP_FIXED_NOREPLACE : 0);
  void* view = mmap(at, length, PROT_READ | PROT_WRITE, flags, fd_, static_cast<off_t>(physical));
  if (view == MAP_FAILED) {
    return nullptr;
  }
  if (at && view != at) {  // kernels without MAP_FIXED_NOREPLACE treat it as a hint
    munmap(view, length);
    return nullptr;
  }
  clearStalePoison(view, length);
  std::lock_guard<std::mutex> guard(lock_);
  views_[reinterpret_cast<uintptr_t>(view)] = View{physical, length};
  return view;
}

// Accepts only the exact start address of a view; an address inside one returns false and leaves
// it mapped.
bool PhysicalMemory::destroyView(void* address) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = views_.find(reinterpret_cast<uintptr_t>(address));
  if (it == views_.end()) {
    return false;
  }
  munmap(address, it->second.size);
  views_.erase(it);
  return true;
}

}  // namespace machine
