// Reference-counted objects and the holders that own or share them.
#pragma once

#include "katomic.h"
#include "kcontainer.h"
#include "kscopeguard.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace QXC {

#pragma pack(push, 1)
// Base of every reference-counted object. Objects are byte-packed; the count
// lies in a 7-byte slot after the interface pointer, at the slot's first
// 4-byte-aligned address, where every counted class of the driver keeps it.
// A new object starts at 0; the first _Ptr that takes it makes it 1.
class SmartObj {
 public:
  SmartObj() : refCount(0), _refSlot{} {}
  SmartObj(const SmartObj&) : refCount(0), _refSlot{} {}
  SmartObj& operator=(const SmartObj&) { return *this; }
  virtual ~SmartObj() = default;

  volatile int32_t refCount;

 private:
  uint8_t _refSlot[3];
};
#pragma pack(pop)

static_assert(offsetof(SmartObj, refCount) == 8, "count right after the interface pointer");
static_assert(sizeof(SmartObj) == 15, "interface pointer and the 7-byte count slot");

// How a _Ptr takes and drops a reference. Counted objects are deleted through
// their virtual (deleting) destructor by the one drop that takes the count
// from 1 to 0; other counted records specialise this.
template <typename T>
struct _RefCounting {
  static void addRef(T* p) { _atomicAdd32(&p->refCount, 1); }
  static void release(T* p) {
    if (_atomicFetchDec32(&p->refCount) == 1) delete p;
  }
};

template <typename T>
class _Ptr {
 public:
  _Ptr() : p_(nullptr) {}
  _Ptr(T* p) : p_(p) {
    if (p_) _RefCounting<T>::addRef(p_);
  }
  _Ptr(const _Ptr& other) : _Ptr(other.p_) {}
  ~_Ptr() { reset(); }

  // The new reference is taken before the old one is dropped: the old object
  // may hold the only other reference to the new one (a = a->next), and
  // dropping first would delete the object being assigned.
  _Ptr& operator=(const _Ptr& other) {
    T* incoming = other.p_;
    if (incoming != p_) {
      if (incoming) _RefCounting<T>::addRef(incoming);
      T* old = p_;
      p_ = incoming;
      if (old) _RefCounting<T>::release(old);
    }
    return *this;
  }
  _Ptr& operator=(T* p) { return *this = _Ptr(p); }

  // Drops the reference (the object is deleted at zero) and clears the pointer.
  void reset() {
    T* old = p_;
    p_ = nullptr;
    if (old) _RefCounting<T>::release(old);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const _Ptr& o) const { return p_ == o.p_; }
  bool operator!=(const _Ptr& o) const { return p_ != o.p_; }
  bool operator<(const _Ptr& o) const { return _Comparer<T*>()(p_, o.p_); }

 private:
  T* p_;
};

// How an _Owned holder deletes what it owns; records of another kind (the
// MDL records of the system log) specialise it.
template <typename T>
struct _OwnedDelete {
  static void destroy(T* p) { _deleteElement(p); }
};

// A pointer with an ownership flag. Copying a holder moves the ownership to
// the copy (the source keeps the pointer, without the flag).
template <typename T>
class _Owned {
 public:
  T* pointer;
  mutable uint8_t owned;

  _Owned() : pointer(nullptr), owned(0) {}
  explicit _Owned(T* p, bool own = true) : pointer(p), owned(own) {}
  _Owned(const _Owned& other) : pointer(other.pointer), owned(other.owned) { other.owned = 0; }
  _Owned& operator=(const _Owned& other) {
    if (this != &other) {
      _drop();
      pointer = other.pointer;
      owned = other.owned;
      other.owned = 0;
    }
    return *this;
  }
  ~_Owned() { _drop(); }

  // Deletes what is owned, then holds p as its owner. Never called with the
  // pointer already held.
  _Owned& reset(T* p) {
    _drop();
    pointer = p;
    owned = 1;
    return *this;
  }

 private:
  void _drop() {
    if (owned && pointer) _OwnedDelete<T>::destroy(pointer);
    owned = 0;
  }
};

// The record through which several holders share one object under a lock.
// Reached through _Ptr<_ShareMaster>; the last drop releases the object,
// destroys the lock and frees the record, in that order. Not packed: the
// lock that follows the count slot keeps its natural alignment.
template <typename T, typename Lock>
struct _ShareMaster {
  volatile int32_t refCount;
  uint8_t _refSlot[3];
  Lock lock;
  _Ptr<T> object;

  explicit _ShareMaster(T* shared) : refCount(0), _refSlot{}, lock(), object(shared) {}
  // A master from the general allocator, as its last release expects.
  static _ShareMaster* create(T* shared) {
    void* block = _allocBlock(sizeof(_ShareMaster));
    ScopeGuard freeBlock([block] { _freeBlock(block); });
    _ShareMaster* master = new (block) _ShareMaster(shared);
    freeBlock.dismiss();
    return master;
  }
  _ShareMaster(const _ShareMaster&) = delete;
  _ShareMaster& operator=(const _ShareMaster&) = delete;
};

template <typename T, typename Lock>
struct _RefCounting<_ShareMaster<T, Lock>> {
  using Master = _ShareMaster<T, Lock>;
  static void addRef(Master* m) { _atomicAdd32(&m->refCount, 1); }
  static void release(Master* m) {
    if (_atomicFetchDec32(&m->refCount) != 1) return;
    m->object.reset();
    m->lock.~Lock();
    _freeBlock(m);
  }
};

}  // namespace QXC
