// Clean-up on every way out of a scope.
//
// A function that acquires something (a block, a lock, a half-built object)
// and then calls code that can raise gives it back through a guard: a raise
// unwinds the frame like any C++ exception, so the guard's clean-up runs on
// that path as well as on a plain return. Once the resource has been handed
// on (linked, returned, released by hand), dismiss() keeps the guard from
// touching it.
//
//   void* block = _allocBlock(sizeof(T));
//   ScopeGuard freeBlock([block] { _freeBlock(block); });
//   T* object = new (block) T(arguments);  // may raise
//   freeBlock.dismiss();
//
// The clean-up runs from a destructor, during unwinding too: it must not
// raise.
#pragma once

#include <utility>

namespace QXC {

template <typename Cleanup>
class ScopeGuard {
 public:
  explicit ScopeGuard(Cleanup cleanup) : cleanup_(std::move(cleanup)), armed_(true) {}
  ~ScopeGuard() {
    if (armed_) cleanup_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The resource is in other hands now: the guard leaves it alone.
  void dismiss() { armed_ = false; }

 private:
  Cleanup cleanup_;
  bool armed_;
};

}  // namespace QXC
