// What every camera function shares around its ring-0 half: the quiet flag,
// tracing, the reports of bad parameters and failed calls, handle lookup,
// the run at task level and the reading of a caller's texts and records.
#pragma once

#include "kclosure.h"
#include "kernel/handle.h"
#include "kernel/krnlobject.h"
#include "kernel/qxflags.h"
#include "qxcamera.h"

#include <cstdint>

namespace QXC {

class _CameraCopy;
inline constexpr const char* kCameraApiSource = "src/krnl0lib/camerasvc";
// Hardware ids and feature names are shorter than this.
constexpr int32_t kCameraTextLimit = 256;

inline bool _cameraQuiet(int32_t flags) { return (uint32_t(flags) & QXF_NO_CHECK) != 0; }
inline int32_t _cameraPassed(int32_t flags) { return int32_t(uint32_t(flags) & ~QXF_NO_CHECK); }
bool _cameraTracing(bool quiet);
// 0x1006N000 with text, N the parameter's position.
int32_t _cameraBad(int position, const char* text);
// The report of a 0 handle for the parameter at position: "Bad value for
// <position> parameter '<name>' (<name> == QX_INVALID_HANDLE)".
int32_t _cameraNoHandle(int position, const char* name);
// name + " returned an error" for a failed call that is not quiet.
int32_t _cameraFailed(int32_t code, bool quiet, const char* name);
// The caller's object behind handle, of any kind, held for the call (a close
// by another thread meanwhile leaves it alive until the hold goes); else
// "Invalid handle for <position> parameter '<name>'" with 0x1011N000
// (reported in quiet calls too).
_HandleRef _cameraHeld(int32_t handle, int position, const char* name, int32_t* code);
// 0x1011N000 without a report: a handle of the wrong kind.
inline int32_t _cameraWrongKind(int position) { return qxErrorCode(QXERROR_INVALID_HANDLE, position); }

inline bool _isCameraObject(const KrnlObject* o) { return o->getType() == kTypeCameraDevice; }
inline bool _isStreamObject(const KrnlObject* o) { return o->getType() == kTypeCameraStream; }
class KrnlCameraInterface;
// A camera interface held for a camera function and entered as one of its
// calls (its close waits until the call is done); empty when there is none
// or it is closing.
class _InterfaceCall {
 public:
  _InterfaceCall() = default;
  explicit _InterfaceCall(_Held<KrnlCameraInterface>&& held);
  _InterfaceCall(_InterfaceCall&& other) noexcept;
  _InterfaceCall(const _InterfaceCall&) = delete;
  _InterfaceCall& operator=(const _InterfaceCall&) = delete;
  ~_InterfaceCall();
  KrnlCameraInterface* operator->() const { return iface_; }
  operator KrnlCameraInterface*() const { return iface_; }

 private:
  _Held<KrnlCameraInterface> held_;
  KrnlCameraInterface* iface_ = nullptr;
};
// The camera interface of a controller object, built on first use, held and
// entered for the call; empty for the camera service's own objects (they are
// no controllers), when none can be built and when it is closing.
_InterfaceCall _cameraInterfaceOf(KrnlObject* object);

// Runs body at task level: at once in a task; from a Windows thread on its
// task while real time runs; refused at other levels.
int32_t _cameraAtTaskLevel(const char* name, bool quiet, const _Closure<int32_t()>& body);
template <typename Body>
int32_t _cameraRun(const char* name, bool quiet, Body body) {
  auto call = [&]() -> int32_t { return body(); };
  _LambdaClosure<decltype(call), decltype(&decltype(call)::operator())> closure(call);
  return _cameraAtTaskLevel(name, quiet, closure);
}

// The structSize word of a caller's record; -1 when unreadable or null.
int32_t _cameraStructSize(const void* record);
// Whether size is one of the three camera description layouts.
inline bool _isCameraInfoSize(int32_t size) {
  return size == QX_CAMERA_INFO_SIZE || size == QX_CAMERA_INFO_GEV_SIZE || size == QX_CAMERA_INFO_GEV_EX_SIZE;
}
// Writes the copy's own size into its structSize word: a record's layout is
// chosen by the size read once from the caller, never by a second read.
void _stampStructSize(const _CameraCopy& copy);
// Writes handle to the caller's word (when given); QXERROR_INVALID_ADDRESS
// when it cannot be written.
int32_t _writeCameraHandle(int32_t* out, int32_t handle);

}  // namespace QXC

namespace QXC {

// A driver copy of a caller's record or buffer of size bytes: read in (in,
// in/out) and written back whole (out, in/out). The ring-0 halves see only
// the copy.
class _CameraCopy {
 public:
  enum Kind { kIn, kOut, kInOut };
  _CameraCopy() = default;
  ~_CameraCopy();
  _CameraCopy(const _CameraCopy&) = delete;
  _CameraCopy& operator=(const _CameraCopy&) = delete;

  // Allocates and, for in and in/out copies, reads the caller's bytes; 0,
  // QXERROR_NO_MEMORY or QXERROR_INVALID_ADDRESS. A null caller or a size
  // of 0 makes no copy (data() is null).
  int32_t load(const void* caller, int32_t size, Kind kind);
  // Writes out and in/out copies back; 0 or QXERROR_INVALID_ADDRESS.
  int32_t store();
  void* data() const { return copy_; }
  int32_t size() const { return size_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(copy_);
  }

 private:
  void* caller_ = nullptr;
  int32_t size_ = 0;
  Kind kind_ = kIn;
  void* copy_ = nullptr;
};

}  // namespace QXC
