// The general allocator as the support library reaches it: the driver's
// operator new, QXC::Memory::tryAlloc and the central free.
//
// Without a back end (before the memory root exists, or the support library
// used on its own, as its unit tests do) blocks come from the host's
// allocator. They carry a header of the same layout whose owner is a marker no
// heap has, so that the free tells them apart from driver blocks however long
// they live.
#include "cpl/blockalloc.h"

#include "cpl/exception.h"
#include "cpl/bucket.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace QXC {
namespace {

const BlockAllocBackEnd* backEnd = nullptr;
// The free of the last back end: a driver block outlives the back end's
// removal only in code that runs after the memory teardown, and it can go
// nowhere else.
void (*driverFree)(void* block) = nullptr;

std::atomic<long> live{0};
// Allocations still allowed before they start failing; negative = no limit.
std::atomic<long> allowance{-1};
// Sizes from which allocations fail; the largest size_t = none.
std::atomic<size_t> failingSize{~size_t(0)};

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

// The owner word of host blocks.
char hostBlockMarker;
constexpr size_t kHostPrefix = 32;  // keeps the user pointer 32-byte aligned

void* _hostAlloc(size_t size) {
  if (size > (size_t(1) << 40)) return nullptr;
  void* base = std::aligned_alloc(kHostPrefix, (size + kHostPrefix + kHostPrefix - 1) & ~(kHostPrefix - 1));
  if (base == nullptr) return nullptr;
  auto* h = reinterpret_cast<Bucket*>(static_cast<char*>(base) + kHostPrefix - Bucket::kHeaderSize);
  h->owner = reinterpret_cast<Heap*>(&hostBlockMarker);
  h->sizeWord = _granulesFor(size);
  h->link = 0;
  return h->user();
}

bool _isHostBlock(void* block) {
  Heap* owner = Bucket::of(block)->owner;
  return owner == reinterpret_cast<Heap*>(&hostBlockMarker);
}

}  // namespace

void* _tryAllocBlock(size_t size) {
  if (!allowOne() || size >= failingSize.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  const BlockAllocBackEnd* heap = __atomic_load_n(&backEnd, __ATOMIC_ACQUIRE);
  void* block = heap != nullptr ? heap->tryAlloc(size) : _hostAlloc(size);
  if (block != nullptr) {
    live.fetch_add(1);
#if defined(__SANITIZE_ADDRESS__)
    // The driver's heaps hand a freed block out again as it was, shadow and
    // all: a task or boot stack among them keeps the poisoned red zones of
    // frames that never returned, and the address sanitizer would report
    // every access of the block's next user there as a stack overflow.
    if (heap != nullptr) __asan_unpoison_memory_region(block, size);
#endif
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
  if (_isHostBlock(block)) {
    std::free(static_cast<char*>(block) - kHostPrefix);
  } else {
    __atomic_load_n(&driverFree, __ATOMIC_ACQUIRE)(block);
  }
}

void _installBlockAllocBackEnd(const BlockAllocBackEnd* heap) {
  if (heap != nullptr) __atomic_store_n(&driverFree, heap->free, __ATOMIC_RELEASE);
  __atomic_store_n(&backEnd, heap, __ATOMIC_RELEASE);
}

long BlockAllocTesting::liveBlocks() { return live.load(); }

void BlockAllocTesting::failAfter(long n) { allowance.store(n < 0 ? 0 : n); }

void BlockAllocTesting::failFromSize(size_t size) { failingSize.store(size); }

void BlockAllocTesting::allowAll() {
  allowance.store(-1);
  failingSize.store(~size_t(0));
}

}  // namespace QXC
