// The shared parts of the camera functions' calls.
#include "krnl0lib/camera/cameracall.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/hwcomponent.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/frame/debuglog.h"
#include "cpl/blockalloc.h"
#include "nt/mm.h"

#include <cstdio>
#include <cstring>

namespace QXC {

namespace {
// Indexed by the parameter's position counted from 1; the empty entry 0 only fills the gap, so a
// position must lie between 1 and 7.
constexpr const char* kOrdinals[] = {"", "1st", "2nd", "3rd", "4th", "5th", "6th", "7th"};
}

bool _cameraTracing(bool quiet) { return _tracingOn != 0 && !quiet; }

// The text travels as an argument of "%s" and not as the format itself, so a percent sign in it is
// not taken for a conversion.
int32_t _cameraBad(int position, const char* text) {
  return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, position), "%s", kCameraApiSource, __LINE__, text);
}

int32_t _cameraNoHandle(int position, const char* name) {
  char text[120];
  // snprintf bounds the message to the array: a long name is cut off instead of running past its
  // end.
  std::snprintf(text, sizeof text, "Bad value for %s parameter '%s' (%s == QX_INVALID_HANDLE)", kOrdinals[position],
                name, name);
  return _cameraBad(position, text);
}

int32_t _cameraFailed(int32_t code, bool quiet, const char* name) {
  if (code == 0 || quiet) return code;
  return _reportError(code, "%s returned an error", kCameraApiSource, __LINE__, name);
}

_HandleRef _cameraHeld(int32_t handle, int position, const char* name, int32_t* code) {
  HandleSvc* table = _handleSvc();
  // Handle 0 and a missing table both end as an empty reference, so they share the report below.
  // *code is written only on failure; the caller sets its starting value.
  _HandleRef held = table != nullptr && handle != 0 ? table->reference(handle) : _HandleRef();
  if (held.get() == nullptr) {
    *code = _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, position), "Invalid handle for %s parameter '%s'",
                         kCameraApiSource, __LINE__, kOrdinals[position], name);
  }
  return held;
}

_InterfaceCall::_InterfaceCall(_Held<KrnlCameraInterface>&& held) : held_(static_cast<_Held<KrnlCameraInterface>&&>(held)) {
  // iface_ is set only after enterCall() succeeded, so a non-null iface_ also means that one
  // leaveCall() is owed.
  if (held_.get() != nullptr && held_->enterCall()) iface_ = held_.get();
}

_InterfaceCall::_InterfaceCall(_InterfaceCall&& other) noexcept
    : held_(static_cast<_Held<KrnlCameraInterface>&&>(other.held_)), iface_(other.iface_) {
  // The source gives up its pointer, otherwise both destructors would call leaveCall() for a
  // single enterCall().
  other.iface_ = nullptr;
}

_InterfaceCall::~_InterfaceCall() {
  // Runs before the member held_ is destroyed, so the interface is still held while the call is
  // left.
  if (iface_ != nullptr) iface_->leaveCall();
}

_InterfaceCall _cameraInterfaceOf(KrnlObject* object) {
  if (object == nullptr || _isCameraObject(object) || _isStreamObject(object) ||
      object->getType() == kTypeCameraInterface) {
    return _InterfaceCall();
  }
  CameraSvc* service = CameraSvc::instance();
  return service != nullptr ? _InterfaceCall(service->holdInterface(object)) : _InterfaceCall();
}

int32_t _cameraAtTaskLevel(const char* name, bool quiet, const _Closure<int32_t()>& body) {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return body.invoke();
  if (level != kLevelWindows) {
    return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kCameraApiSource, __LINE__,
                        name);
  }
  // Asked only on the way from a Windows thread: a caller already in a task has run the body
  // above.
  if (int32_t code = HwComponent::_realTimeError) {
    return _reportError(code, "Real-Time not available", kCameraApiSource, __LINE__);
  }
  return _runAtTaskLevel(name, body);
}

int32_t _cameraStructSize(const void* record) {
  int32_t size = -1;
  if (record == nullptr || nt::copyFromUser(&size, record, sizeof size) != 0) return -1;
  return size;
}

void _stampStructSize(const _CameraCopy& copy) {
  const int32_t size = copy.size();
  // A copy too small for the size word is left alone, as writing 4 bytes would run past it.
  if (copy.data() != nullptr && size >= int32_t(sizeof size)) std::memcpy(copy.data(), &size, sizeof size);
}

int32_t _writeCameraHandle(int32_t* out, int32_t handle) {
  // A null out counts as success: the caller did not ask for the handle.
  if (out == nullptr) return 0;
  return nt::copyToUser(out, &handle, sizeof handle) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

}  // namespace QXC

namespace QXC {

_CameraCopy::~_CameraCopy() {
  if (copy_ != nullptr) _freeBlock(copy_);
}

int32_t _CameraCopy::load(const void* caller, int32_t size, Kind kind) {
  // An object can be loaded again; the earlier block is released first so it does not leak.
  if (copy_ != nullptr) _freeBlock(copy_);
  copy_ = nullptr;
  // The const is dropped because store() writes through this pointer, which it does only for out
  // and in/out copies.
  caller_ = const_cast<void*>(caller);
  kind_ = kind;
  size_ = caller != nullptr && size > 0 ? size : 0;
  if (size_ == 0) return 0;
  copy_ = _tryAllocBlock(size_t(size_));
  if (copy_ == nullptr) {
    // With size 0 a later store() returns at once instead of copying from a null block.
    size_ = 0;
    return QXERROR_NO_MEMORY;
  }
  // store() writes back all size_ bytes, so whatever a command leaves unfilled must be zero and
  // not old contents of the block.
  std::memset(copy_, 0, size_t(size_));
  if (kind == kOut) return 0;
  return nt::copyFromUser(copy_, caller_, size_t(size_)) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

int32_t _CameraCopy::store() {
  if (size_ == 0 || kind_ == kIn) return 0;
  return nt::copyToUser(caller_, copy_, size_t(size_)) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

}  // namespace QXC
