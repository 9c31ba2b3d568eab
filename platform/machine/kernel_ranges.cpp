#include "machine/kernel_ranges.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace machine {

namespace {

std::mutex lock;
std::map<uintptr_t, size_t>& ranges() {
  static auto* all = new std::map<uintptr_t, size_t>;  // outlives static destruction
  return *all;
}
// The largest size ever registered: no range that starts further below a
// span than this can reach it. Every user copy asks, and the list holds a
// range per page of copied code, so the lookup starts there instead of at
// the first range.
size_t largest = 0;

}  // namespace

void addKernelRange(const void* base, size_t size) {
  if (base == nullptr || size == 0) return;
  std::lock_guard guard(lock);
  ranges()[reinterpret_cast<uintptr_t>(base)] = size;
  largest = std::max(largest, size);
}

void removeKernelRange(const void* base) {
  std::lock_guard guard(lock);
  ranges().erase(reinterpret_cast<uintptr_t>(base));
}

bool overlapsKernelRange(uintptr_t start, size_t length) {
  if (length == 0) length = 1;
  const uintptr_t end = start + length < start ? UINTPTR_MAX : start + length;
  std::lock_guard guard(lock);
  auto& all = ranges();
  const uintptr_t lowest = start > largest ? start - largest : 0;
  for (auto it = all.upper_bound(lowest); it != all.end() && it->first < end; ++it) {
    if (it->first + it->second > start) return true;
  }
  // upper_bound skipped a range that starts exactly at lowest; it ends at
  // lowest + largest at most, which is start: it cannot meet the span.
  return false;
}

}  // namespace machine
