// The handle table: the one table that gives every handle object its number,
// checks a handle on every use and finds named objects again; and the
// template through which every interface function creates a handle object.
#pragma once

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kernel/krnlobject.h"
#include "krnl0lib/frame/kernel.h"

#include <cstdint>

namespace QXC {

constexpr int32_t QX_INVALID_HANDLE = 0;
constexpr int32_t kHandleOutOfBounds = qxErrorCode(QXERROR_INVALID_HANDLE, 0, 0x100);
constexpr int32_t kHandleEmpty = qxErrorCode(QXERROR_INVALID_HANDLE, 0, 0x200);
constexpr int32_t kHandleTerminated = qxErrorCode(QXERROR_INVALID_HANDLE, 0, 0x400);
constexpr int32_t kHandleForeign = qxErrorCode(QXERROR_INVALID_HANDLE, 0, 0x800);
constexpr int32_t kInitialHandleSlots = 256;

class _HandleRef;

// One buffer of the double-buffered table.
struct HandleTable {
  KrnlHandle** slots = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  uint8_t flag = 0;
};

class HandleSvc final : public Service, public _SingleInstance<HandleSvc> {
 public:
  HandleSvc();
  ~HandleSvc() override;
  const char* getName() const override { return "HandleSvc"; }

  int32_t allocSlot(KrnlHandle* object);
  // Clears the object's slot; the index becomes the hint when lower.
  void releaseSlot(KrnlHandle* object);
  // The object behind handle, or null (reported). A handle of another
  // process's object is refused too.
  KrnlObject* validate(int32_t handle);
  // validate, holding the object for the caller: a close meanwhile leaves it
  // alive until the hold goes.
  _HandleRef reference(int32_t handle);
  // Waits until no lock-free reader that may have found an emptied slot's
  // object is left.
  void _awaitReaders();
  KrnlObject* findNamed(int32_t type, const _string<char>& name);
  // findNamed, holding the object for the caller (nothing is reported).
  _HandleRef referenceNamed(int32_t type, const _string<char>& name);

  // Growth: publishes the spare table with the live table's slots and object
  // in one slot past them; that slot's index. The caller holds lock.
  int32_t _grow(KrnlHandle* object);
  // Frees the arrays that growth replaced, unless a reader is in flight. The
  // caller holds lock.
  void _freeRetired();

  // The number of slots of the live table.
  int32_t tableSize() const { return __atomic_load_n(&__atomic_load_n(&current, __ATOMIC_ACQUIRE)->count, __ATOMIC_ACQUIRE); }

  HandleTable tableA;
  HandleTable tableB;
  HandleTable* volatile current;
  int32_t hint = 1;
  SpinLock lock;
  // Lock-free readers in flight. Growth never writes or frees an array a
  // reader may still hold: the spare always gets a fresh array, and the
  // arrays that growth replaced are freed only while no reader is in flight.
  volatile int32_t readers = 0;

 private:
  _Vector<KrnlHandle**> retired_;
};

inline HandleSvc* _handleSvc() { return HandleSvc::instance(); }

// One hold of a handle object for as long as it exists.
class _HandleRef {
 public:
  _HandleRef() = default;
  explicit _HandleRef(KrnlHandle* held) : object_(held) {}
  _HandleRef(_HandleRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  _HandleRef& operator=(_HandleRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  _HandleRef(const _HandleRef&) = delete;
  _HandleRef& operator=(const _HandleRef&) = delete;
  ~_HandleRef() { reset(); }

  KrnlObject* get() const { return object_; }
  void reset() {
    if (object_ != nullptr) object_->releaseHold();
    object_ = nullptr;
  }

 private:
  KrnlHandle* object_ = nullptr;
};

// A held object seen as T: the object itself or a part it owns (its task).
template <typename T>
class _Held {
 public:
  _Held() = default;
  _Held(_HandleRef&& ref, T* object) : ref_(static_cast<_HandleRef&&>(ref)), object_(object) {}
  // The same hold for a part of the held object.
  template <typename U>
  _Held<U> as(U* part) && {
    return _Held<U>(static_cast<_HandleRef&&>(ref_), part);
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  operator T*() const { return object_; }

 private:
  _HandleRef ref_;
  T* object_ = nullptr;
};

// The object behind handle held for the caller, or an empty hold (reported).
inline _HandleRef _referenceHandle(int32_t handle) {
  HandleSvc* table = _handleSvc();
  return table != nullptr ? table->reference(handle) : _HandleRef();
}

// The generic handle of an application: holds one 64-bit value.
class KrnlUserHandle final : public KrnlHandle {
 public:
  KrnlUserHandle(int32_t type, const _string<char>& name, uint32_t flags, uint64_t value)
      : KrnlHandle(type, name, flags), value(value) {}
  uint64_t value;
  static constexpr int32_t kType = kTypeUserHandle;
};

// Creates a handle object of class T (T::kType is its type code). A named
// object that already exists for the caller's process is handed back in *out
// with QXERROR_ALREADY_IN_USE.
template <typename T, typename... A>
int32_t _allocHandle(T** out, const _string<char>& name, uint32_t flags, A... arguments) {
  if (!name.isEmpty()) {
    *out = static_cast<T*>(_handleSvc()->findNamed(T::kType, name));
    if (*out != nullptr) return QXERROR_ALREADY_IN_USE;
  }
  *out = nullptr;
  uint8_t level = _executionLevel();
  if (level != kLevelWindows && level != kLevelTask) {
    return _reportError(QXERROR_WRONG_CONTEXT, "_allocHandle called from disallowed scenery", "hdr\\kernel\\krnlobject",
                        __LINE__);
  }
  T* object = new T(T::kType, name, flags, arguments...);
  *out = object;
  int32_t code = object->init();
  if (code != 0) {
    _deleteResource(object);
    *out = nullptr;
    return code;
  }
  return 0;
}

}  // namespace QXC
