// Stand-in for the general allocator: blocks from the host's allocator, counted,
// with a failure switch for tests. The driver heap replaces it.
#include "cpl/blockalloc.h"

#include "cpl/exception.h"

#include <atomic>
#include <cstdlib>

namespace QXC {
namespace {

std::atomic<long> live{0};
// Allocations still allowed before they start failing; negative = no limit.
std::atomic<long> allowance{-1};

bool allowOne() {
  long left = allowance.load();
  while (left >= 0) {
    if (left == 0) {
      return false;
    }
    if (allowance.compare_exchange_weak(left, left - 1)) {
      return true;
    }
  }
  return true;
}

}  // namespace

void* _tryAllocBlock(size_t size) {
  if (!allowOne()) {
    return nullptr;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) {
    live.fetch_add(1);
  }
  return block;
}

void* _allocBlock(size_t size) {
  void* block = _tryAllocBlock(size);
  if (block == nullptr) {
    SourcePosition position("hw\\memory", 44);
    XMemoryError error("Could not allocate memory.");
    _throwException(position, error);
  }
  return block;
}

void _freeBlock(void* block) {
  if (block == nullptr) {
    return;
  }
  live.fetch_sub(1);
  std::free(block);
}

long BlockAllocTesting::liveBlocks() { return live.load(); }

void BlockAllocTesting::failAfter(long n) { allowance.store(n < 0 ? 0 : n); }

void BlockAllocTesting::allowAll() { allowance.store(-1); }

}  // namespace QXC
