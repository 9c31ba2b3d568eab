// The lock-free stack: tagged pointers and the free lists of node pools.
//
// A tagged pointer is a 16-byte-aligned pair {pointer, counter}; every
// successful change writes the new pointer with counter + 1 in one 16-byte
// compare-exchange, so a node that was popped and pushed back never compares
// equal to the value read before (no ABA).
#pragma once

#include "katomic.h"

#include <cstdint>

namespace QXC {

struct alignas(16) _TaggedPtr {
  void* pointer;
  uint64_t counter;
};
static_assert(sizeof(_TaggedPtr) == 16 && alignof(_TaggedPtr) == 16);

// A consistent snapshot of a tagged pointer without a locked instruction: the
// counter changes with every write of the pair, so equal counters before and
// after the pointer was read prove that the pointer belongs to that counter.
inline _TaggedPtr _loadTagged(const volatile _TaggedPtr* t) {
  for (;;) {
    uint64_t c1 = __atomic_load_n(&t->counter, __ATOMIC_ACQUIRE);
    void* p = __atomic_load_n(&t->pointer, __ATOMIC_ACQUIRE);
    uint64_t c2 = __atomic_load_n(&t->counter, __ATOMIC_ACQUIRE);
    if (c1 == c2) return {p, c1};
  }
}

inline bool _casTagged(volatile _TaggedPtr* t, _TaggedPtr& expected, void* pointer, uint64_t counter) {
  _TaggedPtr desired{pointer, counter};
  return _atomicCompareExchange128(t, &expected, &desired);
}

// The link word of a free node (its first 8 bytes). Written and read
// atomically: a stale pop may read it while the node's new owner rewrites it.
inline void* _loadLink(void* node) { return __atomic_load_n(static_cast<void**>(node), __ATOMIC_RELAXED); }
inline void _storeLink(void* node, void* next) {
  __atomic_store_n(static_cast<void**>(node), next, __ATOMIC_RELAXED);
}

// Stack of nodes whose first 8 bytes hold the next node: the free lists of the
// node pools.
struct _LockFreeStack {
  static void push(volatile _TaggedPtr* head, void* node) {
    _TaggedPtr top = _loadTagged(head);
    for (;;) {
      _storeLink(node, top.pointer);
      if (_casTagged(head, top, node, top.counter + 1)) return;
    }
  }

  static void* pop(volatile _TaggedPtr* head) {
    _TaggedPtr top = _loadTagged(head);
    for (;;) {
      if (top.pointer == nullptr) return nullptr;
      void* next = _loadLink(top.pointer);
      if (_casTagged(head, top, next, top.counter + 1)) return top.pointer;
    }
  }

  // Pushes the nodes first..last, already linked, with one exchange.
  static void pushChain(volatile _TaggedPtr* head, void* first, void* last) {
    _TaggedPtr top = _loadTagged(head);
    for (;;) {
      _storeLink(last, top.pointer);
      if (_casTagged(head, top, first, top.counter + 1)) return;
    }
  }

  // Pops up to most nodes with one exchange; the last one's link is null.
  // A link is followed only once the stack's counter, read again after the
  // link, shows that nothing was pushed or popped since the top was read:
  // the node was then still on the stack, where nobody writes its link.
  static void* popChain(volatile _TaggedPtr* head, uint32_t most, uint32_t* taken) {
    for (;;) {
      _TaggedPtr top = _loadTagged(head);
      if (top.pointer == nullptr) {
        *taken = 0;
        return nullptr;
      }
      void* last = top.pointer;
      uint32_t n = 1;
      void* next = _loadLink(last);
      bool changed = false;
      while (n < most && next != nullptr) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);  // the link read stays before the check
        if (__atomic_load_n(&head->counter, __ATOMIC_RELAXED) != top.counter) {
          changed = true;
          break;
        }
        last = next;
        next = _loadLink(last);
        ++n;
      }
      if (changed) continue;
      if (_casTagged(head, top, next, top.counter + 1)) {
        _storeLink(last, nullptr);
        *taken = n;
        return top.pointer;
      }
    }
  }
};

// Stack of records that keep their link in a member `link` (chunk records).
template <typename T>
struct _LockFreeStackEx {
  static void push(volatile _TaggedPtr* head, T* record) {
    _TaggedPtr top = _loadTagged(head);
    for (;;) {
      __atomic_store_n(&record->link, reinterpret_cast<uint64_t>(top.pointer), __ATOMIC_RELAXED);
      if (_casTagged(head, top, record, top.counter + 1)) return;
    }
  }

  static T* pop(volatile _TaggedPtr* head) {
    _TaggedPtr top = _loadTagged(head);
    for (;;) {
      if (top.pointer == nullptr) return nullptr;
      auto* next = reinterpret_cast<void*>(__atomic_load_n(&static_cast<T*>(top.pointer)->link, __ATOMIC_RELAXED));
      if (_casTagged(head, top, next, top.counter + 1)) return static_cast<T*>(top.pointer);
    }
  }
};

}  // namespace QXC
