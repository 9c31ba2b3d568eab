#include "machine/kernel_ranges.h"

#include <map>
#include <mutex>

namespace machine {

namespace {

std::mutex lock;
std::map<uintptr_t, size_t>& ranges() {
  static auto* all = new std::map<uintptr_t, size_t>;  // outlives static destruction
  return *all;
}

}  // namespace

void addKernelRange(const void* base, size_t size) {
  if (base == nullptr || size == 0) return;
  std::lock_guard guard(lock);
  ranges()[reinterpret_cast<uintptr_t>(base)] = size;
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
  // The list is short (code pages, one alternate stack per dedicated
  // processor, the image): every range starting below the end is looked at.
  for (auto it = all.begin(); it != all.end() && it->first < end; ++it) {
    if (it->first + it->second > start) return true;
  }
  return false;
}

}  // namespace machine
