// What every container template shares: where nodes come from, how an owned
// element is deleted, the default key order and the pair type.
#pragma once

#include "cpl/blockalloc.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace QXC {

// Node storage of a container instance. Nodes come from the general allocator
// (it never returns null: it raises XMemoryError when memory is exhausted) and
// go back through the central free. Instances whose nodes come from a
// fixed-block pool specialise this for their node type.
template <typename Node>
struct _NodeStorage {
  static void* alloc() { return _allocBlock(sizeof(Node)); }
  static void free(void* node) { _freeBlock(node); }
};

// Deletes what an owning container holds: objects through their virtual
// (deleting) destructor, plain blocks through the central free. Null is
// ignored.
template <typename T>
inline void _deleteElement(T* p) {
  if (!p) return;
  if constexpr (std::is_polymorphic_v<T>) {
    delete p;
  } else {
    if constexpr (!std::is_void_v<T>) p->~T();
    _freeBlock(const_cast<std::remove_cv_t<T>*>(p));
  }
}

// The default order of keys: integers by value (signed or unsigned as their
// type is), object pointers by address, and types that bring their own order
// (lessThan) by that. A null pointer is before nothing and after nothing, so in
// an address-ordered set it is equivalent to every element.
template <typename T, int A = 0, int B = 0>
struct _Comparer {
  bool operator()(const T& a, const T& b) const {
    if constexpr (std::is_pointer_v<T>) {
      return a != nullptr && b != nullptr &&
             reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    } else if constexpr (requires { a.lessThan(b); }) {
      return a.lessThan(b);
    } else {
      return a < b;
    }
  }
};

template <typename A, typename B>
struct _Pair {
  A first;
  B second;
};

}  // namespace QXC
