// Where the lock-free queues take their nodes: a free list per node type, fed
// from the general allocator one node at a time. Nodes never go back to the
// allocator; they circulate between the free list and the queues, which is
// what lets a stale reader touch a recycled node safely. The fixed-block pool
// of the memory manager (256 KB chunks with a prepared backup) takes this
// place once it exists.
#pragma once

#include "cpl/blockalloc.h"
#include "katomic.h"
#include "klockfree_stack.h"

#include <cstdint>
#include <cstring>

namespace QXC {

template <typename Node>
struct _LockFreeNodePool {
  static void* alloc() {
    if (void* node = _LockFreeStack::pop(&freeList)) return node;
    void* node = _allocBlock(sizeof(Node));
    std::memset(node, 0, sizeof(Node));
    _atomicInc64(&created);
    return node;
  }

  static void free(Node* node) { _LockFreeStack::push(&freeList, node); }

  // Nodes on the free list; only meaningful while no queue of this node type
  // is in use.
  static int64_t freeCount() {
    int64_t n = 0;
    for (void* p = freeList.pointer; p; p = *static_cast<void**>(p)) ++n;
    return n;
  }

  static inline volatile _TaggedPtr freeList{};
  static inline volatile int64_t created = 0;
};

}  // namespace QXC
