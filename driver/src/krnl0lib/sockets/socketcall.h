// What the two socket interfaces share around their ring-0 parts: quiet
// flags and tracing, the reports of bad parameters and failed calls, the
// lookup of the caller's socket and signal handles, the run at task level,
// and the driver copies of the caller's records and buffers.
#pragma once

#include "kclosure.h"
#include "kernel/handle.h"
#include "kernel/krnlobject.h"
#include "kernel/qxflags.h"

#include <cstdint>

namespace QXC {

inline constexpr const char* kSocketApiSource = "src/krnl0lib/socketsvc";
// The largest datagram: send and receive buffers beyond it are not copied.
constexpr int32_t kSocketCopyLimit = 0xFFFF;

bool _socketQuiet(int32_t flags);
// The flags a socket operation sees: the caller's, without the no-check bit.
int32_t _socketOperationFlags(int32_t flags);
bool _socketTracing(bool quiet);
int32_t _socketBad(int position, const char* text);
// name + " returned an error" for a failed ring-0 part of a checked call.
int32_t _socketFailed(int32_t code, bool quiet, const char* name);
// The caller's object of handle when it is a T; else "Invalid handle for
// <position> parameter '<name>'" (made also in quiet calls). The hold is
// kept until the call returns: a close meanwhile leaves the object alive.
_Held<KrnlObject> _lookupHandle(int32_t handle, int position, const char* name, bool (*fits)(KrnlObject*),
                                int32_t* code);
// A signal object of the caller for a non-zero handle, held the same way.
_Held<KrnlObject> _lookupSignal(int32_t handle, int32_t* code);
// The held object as T (the caller's fits checked the type).
template <typename T>
_Held<T> _heldAs(_Held<KrnlObject>&& found) {
  auto* object = static_cast<T*>(found.get());
  return static_cast<_Held<KrnlObject>&&>(found).as(object);
}
// Runs body at task level: at once in a task; from a Windows thread on its
// task once real time runs; refused elsewhere.
int32_t _socketAtTaskLevel(const char* name, bool quiet, const _Closure<int32_t()>& body);
template <typename Body>
int32_t _socketRun(const char* name, bool quiet, Body body) {
  auto call = [&]() -> int32_t { return body(); };
  _LambdaClosure<decltype(call), decltype(&decltype(call)::operator())> closure(call);
  return _socketAtTaskLevel(name, quiet, closure);
}
// The structSize word at the head of a caller's record; -1 when unreadable.
int32_t _readStructSize(const void* record);
// Writes the handle of object (0: none) to the caller's word.
int32_t _writeSocketHandle(int32_t* out, KrnlHandle* object, int32_t code);

// A driver copy of a caller's record or buffer of size bytes. Input copies
// are read in; output copies of a Windows-thread caller start zero-filled
// and go back whole, those of a task caller start as the caller's bytes.
class _CallerCopy {
 public:
  enum Kind { kIn, kOut, kInOut };
  _CallerCopy(const void* caller, int32_t size, Kind kind);
  ~_CallerCopy();
  _CallerCopy(const _CallerCopy&) = delete;
  _CallerCopy& operator=(const _CallerCopy&) = delete;

  // 0, or QXERROR_INVALID_ADDRESS when the caller's bytes cannot be read.
  int32_t load();
  // Copies bytes (all for a Windows caller) back; 0 or QXERROR_INVALID_ADDRESS.
  int32_t store(int32_t bytes = -1);
  void* data() const { return copy_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(copy_);
  }

 private:
  void* caller_;
  int32_t size_;
  Kind kind_;
  void* copy_ = nullptr;
};

}  // namespace QXC
