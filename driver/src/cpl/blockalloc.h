// The general allocator as the support library reaches it.
//
// _allocBlock is the driver's operator new (never null; raises XMemoryError
// "Could not allocate memory." when memory is exhausted), _tryAllocBlock the
// non-raising QXC::Memory::tryAlloc, and _freeBlock the central free
// QXC::Memory::free. Strings, streams and the message pool allocate only
// through these three.
//
// blockalloc.cpp serves them from the driver heap once the memory root exists,
// from the host's allocator before; it also counts live blocks and can be told
// to fail, so tests can check that nothing leaks and that a failed allocation
// changes nothing.
#pragma once

#include <cstddef>

namespace QXC {

void* _allocBlock(size_t size);
void* _tryAllocBlock(size_t size);
void _freeBlock(void* block);

// Test control of the stand-in.
class BlockAllocTesting {
 public:
  // Blocks handed out and not yet freed.
  static long liveBlocks();
  // The allocation after the next n succeeds fails (n = 0: the very next one),
  // and every one after it too, until allowAll().
  static void failAfter(long n);
  static void allowAll();
};

}  // namespace QXC
