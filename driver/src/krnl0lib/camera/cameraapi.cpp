// The camera functions of the QX_ interface: each checks its arguments,
// finds its handles, copies a Windows caller's records into driver memory
// and runs its ring-0 half at task level.
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/camera/cameracall.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/krnlcamerainterface.h"
#include "krnl0lib/camera/krnlcamerastream.h"
#include "krnl0lib/frame/debuglog.h"

namespace QXC {

namespace {

const char kCameraInfoMessage[] =
    "Bad value for 3rd parameter 'pCameraInfo' (pCameraInfo == null || (pCameraInfo->structSize != "
    "sizeof(QXCameraInfo) && pCameraInfo->structSize != sizeof(QXCameraInfoGev) && pCameraInfo->structSize != "
    "sizeof(QXCameraInfoGevEx)))";

}  // namespace

// Fills the caller's camera record through a copy in driver memory: load, enumerate into the copy,
// store back. The structure size is read from the caller once and decides the length of the copy
// throughout.
int QX_enumCameras(int32_t hObject, int32_t index, void* pCameraInfo, int32_t flags) {
  const char* name = "QX_enumCameras";
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_enumCameras(hObject=%04x, index=%d, pCameraInfo=%p, flags=%08X)", unsigned(hObject), index,
            pCameraInfo, unsigned(flags));
  }
  const int32_t size = _cameraStructSize(pCameraInfo);
  // A quiet call skips these reports with their messages; the tests it still depends on are
  // repeated below.
  if (!quiet) {
    if (hObject == 0) return _cameraBad(1, "Bad value for 1st parameter 'hObject' (hObject == QX_INVALID_HANDLE)");
    if (index < 0) return _cameraBad(2, "Bad value for 2nd parameter 'index' (index < 0)");
    if (!_isCameraInfoSize(size)) return _cameraBad(3, kCameraInfoMessage);
  }
  flags = _cameraPassed(flags);
  int32_t code = 0;
  // Held for the call: a close by another thread must not free it meanwhile.
  const _HandleRef held = _cameraHeld(hObject, 1, "hObject", &code);
  KrnlObject* object = held.get();
  if (object == nullptr) return code;
  // Stops a quiet call with a bad size, which passed the block above unchecked, before the size is
  // used for the copy.
  if (!_isCameraInfoSize(size)) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  _CameraCopy record;
  if ((code = record.load(pCameraInfo, size, _CameraCopy::kInOut)) != 0) return _cameraFailed(code, quiet, name);
  // The caller's field may have changed since it was read: the copy is
  // filled at the size read, not at what the copy now says.
  _stampStructSize(record);
  code = _cameraRun(name, quiet, [&]() -> int32_t {
    // Lives until the lambda returns, so it spans the whole enumeration.
    const _InterfaceCall iface = _cameraInterfaceOf(object);
    if (iface == nullptr) return _cameraWrongKind(1);
    return iface->enumerate(index, record.data(), flags);
  });
  // Stored even if the enumeration failed. An error of the enumeration takes precedence over one
  // from storing.
  const int32_t stored = record.store();
  return _cameraFailed(code != 0 ? code : stored, quiet, name);
}

// Installs a signal for an event type on a camera, a stream or an interface; the kind of object
// decides which types are accepted. Both handles are resolved and held before the ring-0 half
// runs.
int QX_installCameraHandler(int32_t hHandle, int32_t eventType, int32_t hSignal, int32_t flags) {
  const char* name = "QX_installCameraHandler";
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_installCameraHandler(hHandle=%04x, eventType=%d, hSignal=%04x, flags=%08X)",
            unsigned(hHandle), eventType, unsigned(hSignal), unsigned(flags));
  }
  if (!quiet && hHandle == 0) {
    return _cameraBad(1, "Bad value for 1st parameter 'hHandle' (hHandle == QX_INVALID_HANDLE)");
  }
  flags = _cameraPassed(flags);
  int32_t code = 0;
  // Held for the call: a close by another thread must not free it meanwhile.
  const _HandleRef held = _cameraHeld(hHandle, 1, "hHandle", &code);
  KrnlObject* object = held.get();
  if (object == nullptr) return code;
  KrnlObject* signal = nullptr;
  // Declared outside the branch so that the signal stays held until the function returns, beyond
  // the call that installs it.
  _HandleRef heldSignal;
  // Zero is a valid argument: signal stays null and is passed to the install calls like that.
  if (hSignal != 0) {
    heldSignal = _cameraHeld(hSignal, 3, "hSignal", &code);
    signal = heldSignal.get();
    if (signal == nullptr) return code;
    // Settles the type for the rest of the function; the static_cast to KrnlSignal further down
    // relies on it.
    if (dynamic_cast<KrnlSignal*>(signal) == nullptr) return _cameraFailed(_cameraWrongKind(3), quiet, name);
  }
  code = _cameraRun(name, quiet, [&]() -> int32_t {
    if (_isCameraObject(object)) {
      auto* camera = static_cast<KrnlCameraDevice*>(object);
      // One call on the camera: a close meanwhile waits until it is done.
      const CameraCall call(camera);
      // Without entry the camera must not be touched, so the handle is reported as terminated.
      if (!call.entered()) return kHandleTerminated;
      switch (eventType) {
        case kCameraHandlerError: return SignalSlot::install(&camera->errorSlot, signal);
        case kCameraHandlerEvent: return camera->installEventHandler(static_cast<KrnlSignal*>(signal));
        // Known event types that belong to another kind of object blame the handle, parameter 1. A
        // number outside the known types blames parameter 2. The other two switches keep to the
        // same split.
        case kCameraHandlerRecvImage:
        case kCameraHandlerDroppedImage:
        case kCameraHandlerStreamError:
        case kCameraHandlerGevAttach:
        case kCameraHandlerGevDetach:
        case kCameraHandlerAttach:
        case kCameraHandlerDetach: return _cameraWrongKind(1);
        default: return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
      }
    }
    if (_isStreamObject(object)) {
      auto* stream = static_cast<KrnlCameraStream*>(object);
      // Each accepted type has its own slot in the stream, so the three signals can be installed
      // independently.
      switch (eventType) {
        case kCameraHandlerRecvImage: return SignalSlot::install(&stream->imageSlot, signal);
        case kCameraHandlerDroppedImage: return SignalSlot::install(&stream->droppedSlot, signal);
        case kCameraHandlerStreamError: return SignalSlot::install(&stream->errorSlot, signal);
        case kCameraHandlerError:
        case kCameraHandlerEvent:
        case kCameraHandlerGevAttach:
        case kCameraHandlerGevDetach:
        case kCameraHandlerAttach:
        case kCameraHandlerDetach: return _cameraWrongKind(1);
        default: return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
      }
    }
    // Tried last, once camera and stream are ruled out; null means the object has no interface
    // either, so the handle is of the wrong kind.
    const _InterfaceCall iface = _cameraInterfaceOf(object);
    if (iface == nullptr) return _cameraWrongKind(1);
    switch (eventType) {
      case kCameraHandlerRecvImage:
      case kCameraHandlerDroppedImage:
      case kCameraHandlerStreamError:
      case kCameraHandlerError:
      case kCameraHandlerEvent:
        return _cameraWrongKind(1);
      case kCameraHandlerGevAttach:
      case kCameraHandlerGevDetach:
      case kCameraHandlerAttach:
      case kCameraHandlerDetach:
        // The one branch that passes the flags on; the camera and stream branches ignore them.
        return iface->installHandler(eventType, signal, flags);
      default:
        return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
    }
  });
  return _cameraFailed(code, quiet, name);
}

}  // namespace QXC
