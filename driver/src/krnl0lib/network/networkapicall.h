// The parts every network adapter function shares: the quiet bit, reports,
// the handle lookups by type and owner, driver-side copies of the caller's
// buffers and the move to task level.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/taskwait.h"
#include "hw/hwcomponent.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/networkapi.h"
#include "nt/mm.h"

#include <cstring>

namespace QXC {
namespace _netcall {

inline constexpr const char* kSource = "src/krnl0lib/packetsvc";
inline constexpr int32_t kDeviceNameBytes = 256;
// Module data is read in one driver-side copy; larger requests are refused.
inline constexpr int32_t kMaxModuleDataBytes = 0x10000;
inline constexpr const char* kOrdinals[] = {"", "1st", "2nd", "3rd", "4th", "5th"};

inline bool _quiet(int32_t flags) { return (flags & QXF_NO_CHECK) != 0; }
inline bool _tracing(bool quiet) { return _tracingOn != 0 && !quiet; }
inline int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }
inline int32_t _badParameter(int position, const char* text, int line) {
  return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, position), text, line);
}

inline int32_t _failed(int32_t code, bool quiet, const char* name, int line) {
  if (code == 0 || quiet) return code;
  return _reportError(code, "%s returned an error", kSource, line, name);
}

// The network handle object behind handle: one of the caller's own objects
// (the handle service refuses others) whose type is one of the two network
// types, or with adapterOnly an adapter. Reported also in quiet calls.
// The hold is kept until the call returns: a close meanwhile leaves the
// object alive until then.
inline _Held<KrnlNetworkQueue> _heldLookup(int32_t handle, int position, const char* name, bool adapterOnly,
                                           int32_t* code) {
  _HandleRef held = handle != QX_INVALID_HANDLE ? _referenceHandle(handle) : _HandleRef();
  KrnlObject* object = held.get();
  const int32_t type = object != nullptr ? object->getType() : 0;
  const bool fits = type == kTypeNetworkAdapter || (!adapterOnly && type == kTypeNetworkVlan);
  if (object == nullptr || !fits) {
    *code = _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, position), "Invalid handle for %s parameter '%s'", kSource,
                         __LINE__, kOrdinals[position], name);
    return {};
  }
  return _Held<KrnlNetworkQueue>(static_cast<_HandleRef&&>(held), static_cast<KrnlNetworkQueue*>(object));
}

inline _Held<KrnlNetworkAdapter> _heldAdapterLookup(int32_t handle, int position, const char* name, int32_t* code) {
  _Held<KrnlNetworkQueue> found = _heldLookup(handle, position, name, true, code);
  auto* adapter = static_cast<KrnlNetworkAdapter*>(found.get());
  return static_cast<_Held<KrnlNetworkQueue>&&>(found).as(adapter);
}

// A call's hold of a network handle: the object held as above, and the
// handle's use counter held shared, so that no aggregation rebinds the
// handle's stack access while the call runs.
template <typename T>
class _NetCall {
 public:
  _NetCall() = default;
  _NetCall(_Held<T>&& held, _SharedLock* use) : held_(static_cast<_Held<T>&&>(held)), use_(use) {}
  _NetCall(_NetCall&& other) : held_(static_cast<_Held<T>&&>(other.held_)), use_(other.use_) { other.use_ = nullptr; }
  _NetCall(const _NetCall&) = delete;
  _NetCall& operator=(const _NetCall&) = delete;
  ~_NetCall() {
    if (use_ != nullptr) use_->unlock();
  }
  template <typename U>
  _NetCall<U> as(U* part) && {
    _SharedLock* use = use_;
    use_ = nullptr;
    return _NetCall<U>(static_cast<_Held<T>&&>(held_).as(part), use);
  }
  T* get() const { return held_.get(); }
  T* operator->() const { return held_.get(); }
  operator T*() const { return held_.get(); }

 private:
  _Held<T> held_;
  _SharedLock* use_ = nullptr;
};

// An aggregation holds the use counter only for as long as it rebinds.
inline constexpr int64_t kUseWaitStep = 10000;  // 1 ms

inline _NetCall<KrnlNetworkQueue> _lookup(int32_t handle, int position, const char* name, bool adapterOnly,
                                          int32_t* code) {
  _Held<KrnlNetworkQueue> held = _heldLookup(handle, position, name, adapterOnly, code);
  KrnlNetworkQueue* queue = held.get();
  if (queue == nullptr) return {};
  while (!queue->useLock.tryLockShared()) _waitOneStep(kUseWaitStep);
  return _NetCall<KrnlNetworkQueue>(static_cast<_Held<KrnlNetworkQueue>&&>(held), &queue->useLock);
}

inline _NetCall<KrnlNetworkAdapter> _adapterLookup(int32_t handle, int position, const char* name, int32_t* code) {
  _NetCall<KrnlNetworkQueue> found = _lookup(handle, position, name, true, code);
  auto* adapter = static_cast<KrnlNetworkAdapter*>(found.get());
  return static_cast<_NetCall<KrnlNetworkQueue>&&>(found).as(adapter);
}

// The rebinding of an aggregation: both handles held exclusively, or false
// at once when a call holds either or either has frames lent out (they would
// be taken from under the caller).
class _RebindHold {
 public:
  _RebindHold(KrnlNetworkQueue* first, KrnlNetworkQueue* second) {
    if (!first->useLock.tryLockExclusive()) return;
    first_ = first;
    if (!second->useLock.tryLockExclusive()) return;
    second_ = second;
  }
  ~_RebindHold() {
    if (second_ != nullptr) second_->useLock.unlock();
    if (first_ != nullptr) first_->useLock.unlock();
  }
  _RebindHold(const _RebindHold&) = delete;
  _RebindHold& operator=(const _RebindHold&) = delete;
  bool taken() const {
    return first_ != nullptr && second_ != nullptr && first_->lent.count() == 0 && second_->lent.count() == 0;
  }

 private:
  KrnlNetworkQueue* first_ = nullptr;
  KrnlNetworkQueue* second_ = nullptr;
};

// A signal object: any valid handle of the caller that can be signalled,
// held like the handle it is installed on.
inline _Held<KrnlObject> _signalLookup(int32_t handle, int32_t* code) {
  _HandleRef held = _referenceHandle(handle);
  KrnlObject* object = held.get();
  if (object == nullptr || dynamic_cast<KrnlSignal*>(object) == nullptr) {
    *code = _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 3), "Invalid handle for 3rd parameter 'hSignal'", kSource,
                         __LINE__);
    return {};
  }
  return _Held<KrnlObject>(static_cast<_HandleRef&&>(held), object);
}

// Any object of the caller as the connection of an adapter open, held until
// the open returns.
inline _Held<KrnlObject> _connectionLookup(int32_t handle) {
  _HandleRef held = _referenceHandle(handle);
  KrnlObject* object = held.get();
  return _Held<KrnlObject>(static_cast<_HandleRef&&>(held), object);
}

// A driver-side copy of a caller's buffer of a fixed size: filled from the
// caller's buffer (or with the fill byte when there is none) and written
// back on request. The object operations only ever see the copy.
class _CallerBuffer {
 public:
  _CallerBuffer(void* caller, int32_t size) : caller_(caller), size_(size > 0 ? size : 0) {
    if (size_ != 0) copy_ = _allocBlock(size_t(size_));
  }
  ~_CallerBuffer() {
    if (copy_ != nullptr) _freeBlock(copy_);
  }
  _CallerBuffer(const _CallerBuffer&) = delete;
  _CallerBuffer& operator=(const _CallerBuffer&) = delete;

  int32_t copyIn() {
    if (size_ == 0) return 0;
    if (caller_ == nullptr) {
      // A Windows caller's missing buffer becomes a filled one; a task's
      // stays null for the operation to refuse.
      if (_executionLevel() != kLevelWindows) {
        _freeBlock(copy_);
        copy_ = nullptr;
        return 0;
      }
      std::memset(copy_, kDriverFillByte, size_t(size_));
      return 0;
    }
    return nt::copyFromUser(copy_, caller_, size_t(size_)) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
  }
  int32_t copyBack() {
    if (size_ == 0 || caller_ == nullptr || copy_ == nullptr) return 0;
    return nt::copyToUser(caller_, copy_, size_t(size_)) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
  }
  void* data() const { return copy_; }

 private:
  void* caller_;
  int32_t size_;
  void* copy_ = nullptr;
};

// The 32-bit structSize at the head of a caller's record; false when it
// cannot be read.
inline bool _readStructSize(const void* record, uint32_t* size) {
  return record != nullptr && nt::copyFromUser(size, record, sizeof *size) == 0;
}

// An operation that needs a real-time task: at once in a task, from a
// Windows thread in its proxy task once real time runs, refused elsewhere.
template <typename Body>
inline int32_t _atTaskLevel(const char* name, bool quiet, Body body) {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return body();
  if (level != kLevelWindows) {
    if (quiet) return QXERROR_WRONG_CONTEXT;
    return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, __LINE__, name);
  }
  // The adapters' tasks need the real-time side: before the driver's
  // activation (or after a failed one) nothing is opened.
  Kernel* kernel = _kernel();
  if (int32_t code = HwComponent::_realTimeError) return _reportError(code, "Real-Time not available", kSource, __LINE__);
  if (kernel == nullptr || !kernel->active) {
    return _reportError(QXERROR_NO_REALTIME, "Real-Time not available", kSource, __LINE__);
  }
  auto call = [&]() -> int32_t { return body(); };
  _LambdaClosure<decltype(call), decltype(&decltype(call)::operator())> closure(call);
  return _runAtTaskLevel(name, closure);
}

// Writes a new object's handle (0 when there is none) through the caller's
// pointer; an object whose handle cannot be written is closed again.
inline int32_t _writeHandle(int32_t* out, KrnlNetworkQueue* object, int32_t code) {
  const int32_t handle = object != nullptr ? object->handle : 0;
  if (nt::copyToUser(out, &handle, sizeof handle) != 0) {
    if (object != nullptr && code == 0) {
      object->terminated = 1;
      object->terminate();
    }
    return QXERROR_INVALID_ADDRESS;
  }
  return code;
}

inline void _clearHandle(int32_t* out) {
  const int32_t none = 0;
  if (out != nullptr) nt::copyToUser(out, &none, sizeof none);
}
inline bool _bothExecFlags(int32_t flags) {
  return (flags & (QXF_KERNEL_EXEC | QXF_USER_EXEC)) == (QXF_KERNEL_EXEC | QXF_USER_EXEC);
}

inline int32_t _withKernelDefault(int32_t flags) {
  return (flags & (QXF_KERNEL_EXEC | QXF_USER_EXEC)) == 0 ? flags | QXF_KERNEL_EXEC : flags;
}

// A Windows caller that asks for application addresses has the adapter's
// frames mapped into its process first: the task that serves the call does
// not run in that process.
inline int32_t _mapForCaller(KrnlNetworkQueue* object, int32_t flags) {
  if ((flags & QXF_USER_EXEC) == 0 || (flags & QXF_KERNEL_EXEC) != 0 || _executionLevel() != kLevelWindows) return 0;
  return object->mapPacketMemory();
}

}  // namespace _netcall
}  // namespace QXC
