// The general allocator as the support library reaches it.
//
// _allocBlock is the driver's operator new (never null; raises XMemoryError
// "Could not allocate memory." when memory is exhausted), _tryAllocBlock the
// non-raising QXC::Memory::tryAlloc, and _freeBlock the central free
// QXC::Memory::free. Strings, streams and the message pool allocate only
// through these three.
//
// blockalloc.cpp serves them from the back end that the memory root installs
// while it exists (the driver heap), from the host's allocator before; it also
// counts live blocks and can be told to fail, so tests can check that nothing
// leaks and that a failed allocation changes nothing.
#pragma once

#include <cstddef>

namespace QXC {

void* _allocBlock(size_t size);
void* _tryAllocBlock(size_t size);
void _freeBlock(void* block);

// Where blocks come from while the memory root exists.
struct BlockAllocBackEnd {
  void* (*tryAlloc)(size_t size);  // null when there is no memory
  void (*free)(void* block);       // any block that tryAlloc handed out
};

// The memory root installs its back end when it comes up and removes it (null)
// when it goes; allocations then come from the host's allocator again. A
// block of the driver heap freed after that still goes to the back end's free.
void _installBlockAllocBackEnd(const BlockAllocBackEnd* backEnd);

// Test control of the stand-in.
class BlockAllocTesting {
 public:
  // Blocks handed out and not yet freed.
  static long liveBlocks();
  // The allocation after the next n succeeds fails (n = 0: the very next one),
  // and every one after it too, until allowAll().
  static void failAfter(long n);
  // Every allocation of at least size bytes fails until allowAll(), while
  // smaller ones go on: a test can refuse one large buffer to a call on a
  // running machine.
  static void failFromSize(size_t size);
  static void allowAll();
};

}  // namespace QXC
