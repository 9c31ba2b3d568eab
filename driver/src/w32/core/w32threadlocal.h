// The store of per-thread objects of a Win32 thread: the conversion and
// locale caches, each under its own key, living as long as the thread.
#pragma once

#include "kptr.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

class W32ThreadLocalObject : public SmartObj {
 public:
  ~W32ThreadLocalObject() override = default;
};

// An object of the store under key N.
template <uint32_t N>
class _W32ThreadLocalObject : public W32ThreadLocalObject {
 public:
  static constexpr uint32_t kKey = N;
};

using W32ThreadLocalStore = _Map<uint32_t, _Ptr<W32ThreadLocalObject>>;

// The object of type T in store, made and entered under T::kKey on first use.
template <typename T>
T* _threadLocalObject(W32ThreadLocalStore& store) {
  auto found = store.find(T::kKey);
  if (found != store.end()) return static_cast<T*>(found->value.get());
  T* made = new T();
  store.insert(T::kKey, _Ptr<W32ThreadLocalObject>(made));
  return made;
}

}  // namespace QXC
