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

  // Reserves a slot for object and gives its handle value. Lookups find the
  // slot empty until publish: the object is still being built.
  int32_t allocSlot(KrnlHandle* object);
  // Makes object, now complete, reachable through its reserved slot.
  void publish(KrnlHandle* object);
  // Clears the object's slot; the index becomes the hint when lower.
  void releaseSlot(KrnlHandle* object);
  // The object behind handle, held for the caller (a close meanwhile leaves
  // it alive until the hold goes), or an empty hold (reported, with the
  // report's code in *code). A handle of another process's object is
  // refused too.
  _HandleRef reference(int32_t handle, int32_t* code = nullptr);
  // Waits until no lock-free reader that may have found an emptied slot's
  // object is left.
  void _awaitReaders();
  // The caller's object of that type and name, held for the caller, or an
  // empty hold (nothing is reported).
  _HandleRef referenceNamed(int32_t type, const _string<char>& name);

  // Growth: publishes the spare table with the live table's slots and entry
  // in one slot past them; that slot's index. The caller holds lock.
  int32_t _grow(KrnlHandle* entry);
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

// The object behind handle held for the caller as a T, or an empty hold when
// the lookup fails (reported) or the object is no T.
template <typename T>
_Held<T> _referenceHandleAs(int32_t handle) {
  _HandleRef held = _referenceHandle(handle);
  T* object = dynamic_cast<T*>(held.get());
  if (object == nullptr) return _Held<T>();
  return _Held<T>(static_cast<_HandleRef&&>(held), object);
}

// The generic handle of an application: holds one 64-bit value.
class KrnlUserHandle final : public KrnlHandle {
 public:
  KrnlUserHandle(int32_t type, const _string<char>& name, uint32_t flags, uint64_t value)
      : KrnlHandle(type, name, flags), value(value) {}
  uint64_t value;
  static constexpr int32_t kType = kTypeUserHandle;
};

// A new handle object of class T (T::kType is its type code), built and
// initialised but not yet reachable through its slot: the caller publishes
// it, so that no lookup meets it half built. Null with the code otherwise.
template <typename T, typename... A>
T* _newHandleObject(int32_t* code, const _string<char>& name, uint32_t flags, A... arguments) {
  *code = 0;
  uint8_t level = _executionLevel();
  if (level != kLevelWindows && level != kLevelTask) {
    *code = _reportError(QXERROR_WRONG_CONTEXT, "_allocHandle called from disallowed scenery",
                         "hdr\\kernel\\krnlobject", __LINE__);
    return nullptr;
  }
  T* object = new T(T::kType, name, flags, arguments...);
  *code = object->init();
  if (*code != 0) {
    _deleteResource(object);
    return nullptr;
  }
  return object;
}

// Creates a handle object of class T, held for the caller. A named object
// that already exists for the caller's process is handed back held in *out
// with QXERROR_ALREADY_IN_USE.
template <typename T, typename... A>
int32_t _allocHandle(_Held<T>* out, const _string<char>& name, uint32_t flags, A... arguments) {
  *out = _Held<T>();
  HandleSvc* table = _handleSvc();
  if (!name.isEmpty() && table != nullptr) {
    _HandleRef existing = table->referenceNamed(T::kType, name);
    if (existing.get() != nullptr) {
      T* found = static_cast<T*>(existing.get());
      *out = _Held<T>(static_cast<_HandleRef&&>(existing), found);
      return QXERROR_ALREADY_IN_USE;
    }
  }
  int32_t code = 0;
  T* object = _newHandleObject<T>(&code, name, flags, arguments...);
  if (object == nullptr) return code;
  // Held before it is reachable: a close through a guessed handle cannot
  // free it under the caller.
  object->hold();
  *out = _Held<T>(_HandleRef(object), object);
  if (table != nullptr) table->publish(object);
  return 0;
}

// Creates a handle object of class T for a caller that owns it until it
// hands the handle out. An existing object of the name is not handed out
// here (QXERROR_ALREADY_IN_USE, *out null): the held form above does.
template <typename T, typename... A>
int32_t _allocHandle(T** out, const _string<char>& name, uint32_t flags, A... arguments) {
  *out = nullptr;
  HandleSvc* table = _handleSvc();
  if (!name.isEmpty() && table != nullptr && table->referenceNamed(T::kType, name).get() != nullptr)
    return QXERROR_ALREADY_IN_USE;
  int32_t code = 0;
  T* object = _newHandleObject<T>(&code, name, flags, arguments...);
  if (object == nullptr) return code;
  *out = object;
  if (table != nullptr) table->publish(object);
  return 0;
}

}  // namespace QXC
