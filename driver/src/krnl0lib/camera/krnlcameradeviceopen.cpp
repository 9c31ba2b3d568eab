// Opening and closing a camera on its interface, and creating its streams:
// the parts of the camera object that the camera functions drive.
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "kernel/task.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/krnlcamerainterface.h"
#include "krnl0lib/camera/krnlcamerastream.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/camerasvc";
constexpr const char* kPgc1000Suffix = "(PLC2PGC1000)";
// Close looks for calls still running every 100 us.
constexpr int32_t kCallStep = 1000;
constexpr int32_t kWaitForever = 0;
}  // namespace

int32_t KrnlCameraDevice::open(const GenTlText& hardwareId) {
  if (interface == nullptr || interface->genTl == nullptr) return QXERROR_NOT_FOUND;
  GenTlDevice* opened = nullptr;
  const int32_t code = interface->genTl->openDevice(hardwareId, &opened);
  if (code != 0) return code;
  return attachDevice(opened);
}

bool KrnlCameraDevice::enterCall() {
  __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&closing, __ATOMIC_SEQ_CST) == 0) return true;
  leaveCall();
  return false;
}

void KrnlCameraDevice::leaveCall() { __atomic_sub_fetch(&calls, 1, __ATOMIC_SEQ_CST); }

int32_t KrnlCameraDevice::close() {
  // A task holds it; a destructor on a Windows thread finds nothing to close.
  const bool serialised = Task::current() != nullptr && closeMutex.request(kWaitForever) == 0;
  ScopeGuard unlock([&] {
    if (serialised) closeMutex.release();
  });
  __atomic_store_n(&closing, uint8_t(1), __ATOMIC_SEQ_CST);
  // A call on another thread may be inside the node map or the device (a
  // feature read waiting for the camera's answer): it leaves first.
  while (__atomic_load_n(&calls, __ATOMIC_SEQ_CST) != 0) {
    if (Task* task = Task::current()) task->waitForWakeup(kCallStep);
    else __builtin_ia32_pause();
  }
  if (device == nullptr) return 0;
  for (;;) {
    KrnlCameraStream* stream = nullptr;
    _HandleRef held;
    {
      CameraStreamLock guard(this);
      if (streams.size() == 0) break;
      stream = *streams.begin();
      // Held while it is closed here: the stream's own close on another
      // thread may end it meanwhile (it leaves the set first, under this lock).
      stream->hold();
      held = _HandleRef(stream);
    }
    // Closing takes the stream out of the set.
    stream->close();
    removeStream(stream);
    _terminateCameraObject(stream);
  }
  releaseDevice();
  if (interface != nullptr) interface->forgetCamera(this);
  return 0;
}

int32_t KrnlCameraDevice::createStream(KrnlCameraStream** out, int32_t channelNumber, uint32_t flags) {
  *out = nullptr;
  const bool pgc1000 = (channelNumber & QX_CAMERA_CHANNEL_PGC1000) != 0;
  const int32_t index = channelNumber & ~QX_CAMERA_CHANNEL_PGC1000;
  if (device == nullptr || index < 0 || index >= device->getStreamCount()) {
    return _reportError(QXERROR_BAD_INDEX, "Cannot create camera stream, stream number not available.", kSource,
                        __LINE__);
  }
  GenTlText name = device->getStreamName(index);
  if (pgc1000) name.append(kPgc1000Suffix);
  KrnlCameraStream* stream = nullptr;
  int32_t code = _allocHandle<KrnlCameraStream>(&stream, _string<char>(), flags, this);
  if (code != 0) return code;
  GenTlStream* opened = nullptr;
  code = device->openStream(name, &opened);
  if (code == 0) code = stream->attachStream(opened);
  else if (opened != nullptr) delete opened;
  if (code == 0) addStream(stream);
  if (code != 0) {
    stream->close();
    _terminateCameraObject(stream);
    return code;
  }
  *out = stream;
  return 0;
}

}  // namespace QXC
