// The camera functions on cameras and their streams: opening and closing,
// streams and their images, acquisition, camera memory and camera events.
#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/camera/cameracall.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/krnlcamerainterface.h"
#include "krnl0lib/camera/krnlcamerastream.h"
#include "krnl0lib/frame/debuglog.h"
#include "nt/mm.h"

#include <cstdio>
#include <cstring>

namespace QXC {

namespace {

// Answer of makeStream when buffers are wanted but the camera reports a payload size of zero or
// less.
constexpr QXError kPayloadSizeZero = qxErrorCode(QXERROR_FAILED, 1);
const char kCameraInfoMessage[] =
    "Bad value for 3rd parameter 'pCameraInfo' (pCameraInfo == null || (pCameraInfo->structSize != "
    "sizeof(QXCameraInfo) && pCameraInfo->structSize != sizeof(QXCameraInfoGev) && pCameraInfo->structSize != "
    "sizeof(QXCameraInfoGevEx)))";

template <typename Kind>
Kind* as(KrnlObject* o) {
  // The type tag is compared for equality before the cast, and a null object gives null, so
  // callers can pass the result of a lookup straight in.
  return o != nullptr && o->getType() == Kind::kType ? static_cast<Kind*>(o) : nullptr;
}

// 0: it is the whole body of the close functions.
template <typename Kind>
int32_t closeObject(Kind* object) {
  // Also used to undo work: makeStream drops a half-built stream with it, and handOut an object
  // whose handle could not be delivered. The fixed 0 lets it serve directly as a body for
  // onObject.
  object->close();
  _terminateCameraObject(object);
  return 0;
}

// A body on the object of one kind; an object of another kind is refused as
// the handle at position.
template <typename Kind, typename Body>
auto ofKind(int position, Body body) {
  // Position and body are captured by value, since the returned function is used after ofKind has
  // returned. The trailing arguments are whatever the runner adds: none from callOn, the address
  // for the new handle from handOut.
  return [position, body](KrnlObject* object, auto... rest) -> int32_t {
    Kind* wanted = as<Kind>(object);
    if (wanted == nullptr) return _cameraWrongKind(position);
    return body(wanted, rest...);
  };
}

// A body on a camera, as one call on it: a close on another thread waits
// until the body is done with the camera's device, node map and streams.
template <typename Body>
auto onCamera(int position, Body body) {
  return ofKind<KrnlCameraDevice>(position, [body](KrnlCameraDevice* camera, auto... rest) -> int32_t {
    // The call object lives until body returns, and that is what a concurrent close waits for.
    // QX_closeCamera uses ofKind instead, so a close is not counted among the calls it has to wait
    // for.
    const CameraCall call(camera);
    if (!call.entered()) return kHandleTerminated;
    return body(camera, rest...);
  });
}

// A call that reads or writes nothing of the caller's.
int32_t nothing() { return 0; }

// What a camera function on one camera or stream handle does after its own
// parameter checks: finds the caller's object (else the lookup's report and
// code), reads what it takes from the caller (read: 0 or a code), runs body
// at task level and, after a run that succeeded, writes back what the
// caller gets (write: 0 or a code).
template <typename Read, typename Body, typename Write>
int32_t callOn(const char* name, bool quiet, int32_t handle, const char* parameter, Read read, Body body, Write write) {
  int32_t code = 0;
  // The reference lasts until callOn returns, so the object outlives body and write even if its
  // handle is closed meanwhile.
  const _HandleRef held = _cameraHeld(handle, 1, parameter, &code);
  KrnlObject* object = held.get();
  if (object == nullptr) return code;
  // Reading runs outside _cameraRun, at the caller's own level, as does write below. The body at
  // task level then only sees what has already been copied into the driver.
  if ((code = read()) != 0) return _cameraFailed(code, quiet, name);
  code = _cameraRun(name, quiet, [&]() -> int32_t { return body(object); });
  // Skipped after a failure, so the caller's memory stays as it was. QX_configCamera differs here
  // and stores in either case.
  if (code == 0) code = write();
  return _cameraFailed(code, quiet, name);
}

// A camera function that names one camera or stream handle and passes
// nothing but values.
template <typename Body>
int32_t onObject(const char* name, int32_t handle, const char* parameter, int32_t flags, Body body) {
  const bool quiet = _cameraQuiet(flags);
  // A quiet call with handle 0 goes on to the lookup and gets its code from there.
  if (!quiet && handle == 0) return _cameraNoHandle(1, parameter);
  return callOn(name, quiet, handle, parameter, nothing, body, nothing);
}

// A camera function that makes a camera or stream (Kind) on the object
// behind the 2nd parameter and hands its handle out through out: a failed
// lookup or read (0 or a code) hands out no handle; body makes the object
// at task level and sets *handle. A handle the caller cannot learn goes
// again with its object.
template <typename Kind, typename Read, typename Body>
int32_t handOut(const char* name, bool quiet, int32_t* out, int32_t hObject, const char* parameter, Read read,
                Body body) {
  int32_t code = 0;
  const _HandleRef held = _cameraHeld(hObject, 2, parameter, &code);
  KrnlObject* object = held.get();
  if (object == nullptr) {
    // The result of this write is ignored: a quiet call may have passed a bad out pointer, and the
    // lookup's code is the one to return.
    _writeCameraHandle(out, 0);
    return code;
  }
  if ((code = read()) != 0) {
    _writeCameraHandle(out, 0);
    return _cameraFailed(code, quiet, name);
  }
  int32_t handle = 0;
  code = _cameraRun(name, quiet, [&]() -> int32_t { return body(object, &handle); });
  // Runs after a failed body too. The handle is then normally still 0, so the caller does not go
  // on using an old value in its variable.
  const int32_t written = _writeCameraHandle(out, handle);
  if (written != 0 && handle != 0) {
    // The object is closed at task level like any other. The run is quiet and its result dropped,
    // because the caller is to get the code of the failed write.
    _cameraRun(name, true, [&]() -> int32_t {
      // The object is looked up again by its handle. If it is already gone, or is not a Kind, as()
      // gives null and nothing is closed.
      const _HandleRef made = _handleSvc()->reference(handle);
      if (Kind* unlearnt = as<Kind>(made.get())) closeObject(unlearnt);
      return 0;
    });
  }
  return _cameraFailed(code != 0 ? code : written, quiet, name);
}

// The stream behind the caller's 1st parameter, held for the functions that
// work on it at the caller's own level; *stream null with *code set.
_HandleRef streamOf(int32_t hStream, bool quiet, const char* name, KrnlCameraStream** stream, int32_t* code) {
  // The caller must keep the returned reference for as long as it uses *stream, which is a plain
  // pointer into the held object. Success is judged by *stream, since an object of the wrong kind
  // is still returned as held.
  _HandleRef held = _cameraHeld(hStream, 1, "hStream", code);
  *stream = nullptr;
  if (held.get() == nullptr) return held;
  *stream = as<KrnlCameraStream>(held.get());
  if (*stream == nullptr) *code = _cameraFailed(_cameraWrongKind(1), quiet, name);
  return held;
}

// The hardware id a camera record names (404 or 516: its id field; 378: the
// MAC text with "#n" for a sub-index n on GigE Vision).
int32_t idFromRecord(KrnlCameraInterface* iface, const void* record, char* id, size_t size) {
  int32_t structSize = 0;
  std::memcpy(&structSize, record, sizeof structSize);
  // Both record sizes are read through QXCameraInfo, which relies on hardwareId lying at the same
  // place in each. The precision in "%.*s" stops at the end of the field, so an id that fills it
  // needs no terminating zero.
  if (structSize == QX_CAMERA_INFO_SIZE || structSize == QX_CAMERA_INFO_GEV_EX_SIZE) {
    const auto* r = static_cast<const QXCameraInfo*>(record);
    std::snprintf(id, size, "%.*s", int(sizeof r->hardwareId), r->hardwareId);
    return 0;
  }
  // Any other size than the three known ones is refused as the 3rd parameter, pCameraInfo.
  if (structSize != QX_CAMERA_INFO_GEV_SIZE) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  const auto* r = static_cast<const QXCameraInfoGev*>(record);
  const GenTlText transport = iface->transport();
  if (transport == "GEV") {
    // A MAC text M with sub-index 2 becomes "M#2"; with sub-index 0 it stays "M".
    if (r->subIndex != 0) {
      std::snprintf(id, size, "%.*s#%d", int(sizeof r->macText), r->macText, int(r->subIndex));
    } else {
      std::snprintf(id, size, "%.*s", int(sizeof r->macText), r->macText);
    }
    return 0;
  }
  // Here the same field is used as it stands and the sub-index is ignored. Transports other than
  // these two cannot be opened from a record of this size.
  if (transport == "U3V") {
    std::snprintf(id, size, "%.*s", int(sizeof r->macText), r->macText);
    return 0;
  }
  return QXERROR_UNSUPPORTED_DEVICE;
}

int32_t openOn(KrnlObject* object, const char* id, int32_t flags, int32_t* handle) {
  const _InterfaceCall iface = _cameraInterfaceOf(object);
  // Position 2 is hObject in both open functions that end here.
  if (iface == nullptr) return _cameraWrongKind(2);
  KrnlCameraDevice* camera = nullptr;
  // The handle is taken from the camera pointer and not from the code, so it is 0 whenever open
  // produced no camera.
  const int32_t code = iface->open(&camera, id, flags);
  *handle = camera != nullptr ? camera->handle : 0;
  return code;
}

}  // namespace

int QX_openCamera(int32_t* phCamera, int32_t hObject, const char* pHardwareId, int32_t flags) {
  const char* name = "QX_openCamera";
  const bool quiet = _cameraQuiet(flags);
  char id[kCameraTextLimit];
  // Copied before anything else because both the trace and the test for an empty id need the text.
  // A copy that failed is remembered in text and reported by read, after hObject has been looked
  // up.
  const UserTextResult text = _copyUserText(pHardwareId, id, sizeof id);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_openCamera(phCamera=%p, hObject=%04x, pHardwareId=\"%s\", flags=%08X)",
            static_cast<void*>(phCamera), unsigned(hObject), id, unsigned(flags));
  }
  if (!quiet) {
    if (phCamera == nullptr) return _cameraBad(1, "Bad value for 1st parameter 'phCamera' (phCamera == null)");
    if (hObject == 0) return _cameraNoHandle(2, "hObject");
    if (pHardwareId == nullptr || (text == UserTextResult::kCopied && id[0] == 0)) {
      return _cameraBad(3, "Bad value for 3rd parameter 'pHardwareId' (pHardwareId == null || *pHardwareId == 0)");
    }
  }
  // Done after the trace, which shows the flags as the caller gave them; only the converted flags
  // reach the interface.
  flags = _cameraPassed(flags);
  const auto read = [&]() -> int32_t {
    if (text == UserTextResult::kCopied) return 0;
    return text == UserTextResult::kTooLong ? qxErrorCode(QXERROR_BAD_PARAMETER, 3) : QXERROR_INVALID_ADDRESS;
  };
  return handOut<KrnlCameraDevice>(
      name, quiet, phCamera, hObject, "hObject", read,
      [&](KrnlObject* object, int32_t* handle) -> int32_t { return openOn(object, id, flags, handle); });
}

int QX_openCameraEx(int32_t* phCamera, int32_t hObject, const void* pCameraInfo, int32_t flags) {
  const char* name = "QX_openCameraEx";
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_openCameraEx(phCamera=%p, hObject=%04x, pCameraInfo=%p, flags=%08X)",
            static_cast<void*>(phCamera), unsigned(hObject), pCameraInfo, unsigned(flags));
  }
  // The size the caller wrote into the record decides how many bytes are copied, so it is fetched
  // and compared with the known sizes before the record itself is loaded.
  const int32_t size = _cameraStructSize(pCameraInfo);
  if (!quiet) {
    if (phCamera == nullptr) return _cameraBad(1, "Bad value for 1st parameter 'phCamera' (phCamera == null)");
    if (hObject == 0) return _cameraNoHandle(2, "hObject");
    if (!_isCameraInfoSize(size)) return _cameraBad(3, kCameraInfoMessage);
  }
  flags = _cameraPassed(flags);
  _CameraCopy record;
  const auto read = [&]() -> int32_t {
    // Repeats the check for quiet calls, which skip the worded one above.
    if (!_isCameraInfoSize(size)) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
    return record.load(pCameraInfo, size, _CameraCopy::kIn);
  };
  return handOut<KrnlCameraDevice>(name, quiet, phCamera, hObject, "hObject", read,
                                   [&](KrnlObject* object, int32_t* handle) -> int32_t {
                                     // The interface is needed here for its transport, which
                                     // decides how the id is formed; openOn then finds it once
                                     // more for the opening itself.
                                     const _InterfaceCall iface = _cameraInterfaceOf(object);
                                     if (iface == nullptr) return _cameraWrongKind(2);
                                     char id[kCameraTextLimit];
                                     const int32_t derived = idFromRecord(iface, record.data(), id, sizeof id);
                                     if (derived != 0) return derived;
                                     return openOn(object, id, flags, handle);
                                   });
}

int QX_closeCamera(int32_t hCamera, int32_t flags) {
  if (_cameraTracing(_cameraQuiet(flags))) {
    _logApi(kMsgIdApi, "QX_closeCamera(hCamera=%04x, flags=%08X)", unsigned(hCamera), unsigned(flags));
  }
  return onObject("QX_closeCamera", hCamera, "hCamera", flags,
                  ofKind<KrnlCameraDevice>(1, closeObject<KrnlCameraDevice>));
}

namespace {

// Gives the new stream its buffers: numBuffers of bufferSize bytes, or of
// the camera's payload size when bufferSize is 0; the stream's handle, or 0
// and the stream gone again.
int32_t makeStream(KrnlCameraDevice* camera, int32_t channelNumber, int32_t numBuffers, int32_t bufferSize,
                   int32_t flags, int32_t* handle) {
  // Repeats the limits for quiet calls. Unlike the worded check, it lets numBuffers 0 pass, which
  // gives a stream without buffers and without asking for a payload size.
  if (numBuffers < 0 || bufferSize < 0) return qxErrorCode(QXERROR_BAD_PARAMETER, numBuffers < 0 ? 4 : 5);
  KrnlCameraStream* stream = nullptr;
  int32_t result = camera->createStream(&stream, channelNumber, uint32_t(flags));
  if (result != 0) return result;
  // From here on a failure must leave through drop; a plain return would leave the stream open
  // with nobody knowing its handle.
  auto drop = [&](int32_t failure) {
    closeObject(stream);
    return failure;
  };
  int32_t size = bufferSize;
  if (size == 0 && numBuffers != 0) {
    // With a node map the camera's own PayloadSize feature decides; without one, the stream is
    // asked, provided it can tell.
    if (camera->nodeMap != nullptr) {
      int64_t payload = 0;
      result = camera->getFeature("PayloadSize", &payload, int32_t(sizeof payload));
      if (result != 0) return drop(result);
      // Brings the 64-bit value into the range of the 32-bit size: 5000000000 becomes 2147483647,
      // and -1 becomes 0, which is refused below.
      size = payload > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(payload < 0 ? 0 : payload);
    } else {
      if (!stream->stream->canReadPayloadSize()) return drop(QXERROR_NOT_SUPPORTED);
      size = stream->stream->readPayloadSize();
    }
    if (size <= 0) return drop(kPayloadSizeZero);
  }
  int32_t made = 0;
  for (; made < numBuffers; ++made) {
    void* application = nullptr;
    void* driver = nullptr;
    // Each buffer is queued as soon as it exists, under its driver address. The first failed
    // allocation ends the loop, and made then shows how far it got.
    if (stream->allocBuffer(&application, &driver, size) != 0) break;
    stream->queueBuffer(driver);
  }
  // A partial set is not accepted: with 8 buffers wanted and 5 made, the whole stream is dropped
  // and the caller gets QXERROR_NO_MEMORY, whatever code the allocation gave.
  if (made < numBuffers) return drop(QXERROR_NO_MEMORY);
  *handle = stream->handle;
  return 0;
}

}  // namespace

int QX_createCameraStream(int32_t* phStream, int32_t hCamera, int32_t channelNumber, int32_t numBuffers,
                          int32_t bufferSize, int32_t flags) {
  const char* name = "QX_createCameraStream";
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi,
            "QX_createCameraStream(phStream=%p, hCamera=%04x, channelNumber=%d, numBuffers=%d, bufferSize=%d, "
            "flags=%08X)",
            static_cast<void*>(phStream), unsigned(hCamera), channelNumber, numBuffers, bufferSize, unsigned(flags));
  }
  if (!quiet) {
    if (phStream == nullptr) return _cameraBad(1, "Bad value for 1st parameter 'phStream' (phStream == null)");
    if (hCamera == 0) return _cameraNoHandle(2, "hCamera");
    if (channelNumber < 0) return _cameraBad(3, "Bad value for 3rd parameter 'channelNumber' (channelNumber < 0)");
    if (numBuffers < 1) return _cameraBad(4, "Bad value for 4th parameter 'numBuffers' (numBuffers < 1)");
    if (bufferSize < 0) return _cameraBad(5, "Bad value for 5th parameter 'bufferSize' (bufferSize < 0)");
  }
  flags = _cameraPassed(flags);
  // The camera counts as in use for all of makeStream, so a close on another thread waits until
  // the stream has its buffers or is gone again.
  return handOut<KrnlCameraStream>(name, quiet, phStream, hCamera, "hCamera", nothing,
                                   onCamera(2, [&](KrnlCameraDevice* camera, int32_t* handle) {
                                     return makeStream(camera, channelNumber, numBuffers, bufferSize, flags, handle);
                                   }));
}

int QX_closeCameraStream(int32_t hStream, int32_t flags) {
  if (_cameraTracing(_cameraQuiet(flags))) {
    _logApi(kMsgIdApi, "QX_closeCameraStream(hStream=%04x, flags=%08X)", unsigned(hStream), unsigned(flags));
  }
  return onObject("QX_closeCameraStream", hStream, "hStream", flags,
                  ofKind<KrnlCameraStream>(1, closeObject<KrnlCameraStream>));
}

int QX_recvCameraImage(int32_t hStream, void** ppData, void** ppBlockInfo, int32_t flags) {
  const char* name = "QX_recvCameraImage";
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_recvCameraImage(hStream=%04x, ppData=%p, ppBlockInfo=%p, flags=%08X)", unsigned(hStream),
            static_cast<void*>(ppData), static_cast<void*>(ppBlockInfo), unsigned(flags));
  }
  if (!quiet) {
    if (hStream == 0) return _cameraNoHandle(1, "hStream");
    if (ppData == nullptr) return _cameraBad(2, "Bad value for 2nd parameter 'ppData' (ppData == null)");
  }
  int32_t code = 0;
  KrnlCameraStream* stream = nullptr;
  // This function and QX_releaseCameraImage work on the stream directly at the caller's level,
  // without a switch to task level.
  const _HandleRef held = streamOf(hStream, quiet, name, &stream, &code);
  if (stream == nullptr) return code;
  if (ppData == nullptr) return _cameraFailed(qxErrorCode(QXERROR_BAD_PARAMETER, 2), quiet, name);
  void* image = nullptr;
  void* block = nullptr;
  // Tells the stream whether a Windows thread is asking, as a buffer has separate application and
  // driver addresses.
  const bool application = _executionLevel() == kLevelWindows;
  // The block information is requested only if the caller has somewhere to put it.
  code = stream->receiveBuffer(&image, ppBlockInfo != nullptr ? &block : nullptr, application);
  if (code != 0) return _cameraFailed(code, quiet, name);
  // Until both pointers have reached the caller, the buffer still belongs to this function. If
  // either copy fails, it is queued again; otherwise the stream would be one buffer short from
  // then on.
  if (nt::copyToUser(ppData, &image, sizeof image) != 0 ||
      (ppBlockInfo != nullptr && nt::copyToUser(ppBlockInfo, &block, sizeof block) != 0)) {
    // Nobody learnt of the buffer: it goes back to the stream.
    stream->queueBuffer(image);
    return _cameraFailed(QXERROR_INVALID_ADDRESS, quiet, name);
  }
  return 0;
}

int QX_releaseCameraImage(int32_t hStream, void* pData, int32_t flags) {
  const char* name = "QX_releaseCameraImage";
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_releaseCameraImage(hStream=%04x, pData=%p, flags=%08X)", unsigned(hStream), pData,
            unsigned(flags));
  }
  if (!quiet) {
    if (hStream == 0) return _cameraNoHandle(1, "hStream");
    if (pData == nullptr) return _cameraBad(2, "Bad value for 2nd parameter 'pData' (pData == null)");
  }
  int32_t code = 0;
  KrnlCameraStream* stream = nullptr;
  const _HandleRef held = streamOf(hStream, quiet, name, &stream, &code);
  if (stream == nullptr) return code;
  // Giving an image back means queueing its buffer for further images. The pointer goes on as the
  // caller passed it, and the answer of queueBuffer becomes the result.
  return _cameraFailed(stream->queueBuffer(pData), quiet, name);
}

int QX_startCameraAcquisition(int32_t hCamera, int32_t acquisitionMode, int32_t flags) {
  if (_cameraTracing(_cameraQuiet(flags))) {
    _logApi(kMsgIdApi, "QX_startCameraAcquisition(hCamera=%04x, acquisitionMode=%d, flags=%08X)", unsigned(hCamera),
            acquisitionMode, unsigned(flags));
  }
  // The mode is not checked here; the camera's answer to it is returned. Capturing by reference is
  // fine because onObject runs the body before it returns.
  return onObject("QX_startCameraAcquisition", hCamera, "hCamera", flags,
                  onCamera(1, [&](KrnlCameraDevice* camera) -> int32_t {
                    return camera->startAcquisition(acquisitionMode);
                  }));
}

int QX_stopCameraAcquisition(int32_t hCamera, int32_t flags) {
  if (_cameraTracing(_cameraQuiet(flags))) {
    _logApi(kMsgIdApi, "QX_stopCameraAcquisition(hCamera=%04x, flags=%08X)", unsigned(hCamera), unsigned(flags));
  }
  return onObject(
      "QX_stopCameraAcquisition", hCamera, "hCamera", flags,
      onCamera(1, [](KrnlCameraDevice* camera) -> int32_t { return camera->stopAcquisition(); }));
}

namespace {

int32_t cameraMemory(const char* name, int32_t hCamera, const int64_t* address, void* pData, int32_t length,
                     int32_t flags, bool writing) {
  const bool quiet = _cameraQuiet(flags);
  int64_t at = 0;
  // The address comes by pointer and is fetched before the trace, which prints it. A failure is
  // only noted here, so the trace shows 0 and read returns the code after the handle has been
  // looked up.
  const bool addressRead = address != nullptr && nt::copyFromUser(&at, address, sizeof at) == 0;
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "%s(hCamera=%04x, address=%ld, pData=%p, length=%d, flags=%08X)", name, unsigned(hCamera),
            long(at), pData, length, unsigned(flags));
  }
  if (!quiet) {
    if (hCamera == 0) return _cameraNoHandle(1, "hCamera");
    if (pData == nullptr) return _cameraBad(3, "Bad value for 3rd parameter 'pData' (pData == null)");
    if (length <= 0) return _cameraBad(4, "Bad value for 4th parameter 'length' (length <= 0)");
  }
  // Bit 0 of the flags matters only when writing; the read branch below does not use it.
  const bool noAck = (flags & 1) != 0;
  _CameraCopy data;
  const auto read = [&]() -> int32_t {
    if (!addressRead) return QXERROR_INVALID_ADDRESS;
    // If both are wrong, the missing pointer is the one reported.
    if (pData == nullptr || length <= 0) return qxErrorCode(QXERROR_BAD_PARAMETER, pData == nullptr ? 3 : 4);
    return data.load(pData, length, writing ? _CameraCopy::kIn : _CameraCopy::kOut);
  };
  const auto access = [&](KrnlCameraDevice* camera) -> int32_t {
    // A camera without a device or without a port has no memory access and answers
    // QXERROR_NOT_SUPPORTED.
    GenTlPort* port = camera->device != nullptr ? camera->device->getPort() : nullptr;
    if (port == nullptr) return QXERROR_NOT_SUPPORTED;
    if (writing) return port->writeMem(uint64_t(at), data.data(), length, noAck);
    return port->readMem(uint64_t(at), data.data(), length);
  };
  // The port works on the driver's copy at task level, and store runs afterwards at the caller's
  // level, only if the access succeeded.
  return callOn(name, quiet, hCamera, "hCamera", read, onCamera(1, access),
                [&] { return data.store(); });
}

int32_t cameraEvent(const char* name, int32_t hCamera, void* pEvent, int32_t flags, bool releasing) {
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "%s(hCamera=%04x, pEvent=%p, flags=%d)", name, unsigned(hCamera), pEvent, int(flags));
  }
  // Read once, ahead of the checks, and then used for the worded check, the quiet one and the
  // number of bytes to load.
  const int32_t size = _cameraStructSize(pEvent);
  if (!quiet) {
    if (hCamera == 0) return _cameraNoHandle(1, "hCamera");
    if (pEvent == nullptr) return _cameraBad(2, "Bad value for 2nd parameter 'pEvent' (pEvent == null)");
    if (size != QX_CAMERA_EVENT_SIZE) {
      return _cameraBad(2,
                        "Member 'structSize' in QXCameraEvent must be set correctly for 2nd parameter 'pEvent' or "
                        "kernel version too old");
    }
  }
  _CameraCopy record;
  const auto read = [&]() -> int32_t {
    if (size != QX_CAMERA_EVENT_SIZE) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
    // Fetching takes the record in and hands it back filled, while releasing only reads it.
    return record.load(pEvent, size, releasing ? _CameraCopy::kIn : _CameraCopy::kInOut);
  };
  const auto event = [&](KrnlCameraDevice* camera) -> int32_t {
    if (releasing) return camera->releaseEvent(record.as<QXCameraEvent>());
    return camera->fetchEvent(record.as<QXCameraEvent>());
  };
  return callOn(name, quiet, hCamera, "hCamera", read, onCamera(1, event),
                [&] { return record.store(); });
}

}  // namespace

int QX_readCameraMem(int32_t hCamera, const int64_t* address, void* pData, int32_t length, int32_t flags) {
  return cameraMemory("QX_readCameraMem", hCamera, address, pData, length, flags, false);
}

int QX_writeCameraMem(int32_t hCamera, const int64_t* address, const void* pData, int32_t length, int32_t flags) {
  // Dropping const only serves the shared signature: with writing set, the data is loaded as kIn,
  // as input.
  return cameraMemory("QX_writeCameraMem", hCamera, address, const_cast<void*>(pData), length, flags, true);
}

int QX_recvCameraEvent(int32_t hCamera, void* pEvent, int32_t flags) {
  return cameraEvent("QX_recvCameraEvent", hCamera, pEvent, flags, false);
}

int QX_releaseCameraEvent(int32_t hCamera, const void* pEvent, int32_t flags) {
  // The same holds here: releasing loads the event record as input only.
  return cameraEvent("QX_releaseCameraEvent", hCamera, const_cast<void*>(pEvent), flags, true);
}

}  // namespace QXC
