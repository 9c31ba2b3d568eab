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

constexpr QXError kPayloadSizeZero = qxErrorCode(QXERROR_FAILED, 1);
const char kCameraInfoMessage[] =
    "Bad value for 3rd parameter 'pCameraInfo' (pCameraInfo == null || (pCameraInfo->structSize != "
    "sizeof(QXCameraInfo) && pCameraInfo->structSize != sizeof(QXCameraInfoGev) && pCameraInfo->structSize != "
    "sizeof(QXCameraInfoGevEx)))";

KrnlCameraDevice* asCamera(KrnlObject* o) {
  return o != nullptr && o->getType() == kTypeCameraDevice ? static_cast<KrnlCameraDevice*>(o) : nullptr;
}
KrnlCameraStream* asStream(KrnlObject* o) {
  return o != nullptr && o->getType() == kTypeCameraStream ? static_cast<KrnlCameraStream*>(o) : nullptr;
}

// A camera function that names one camera or stream handle and passes
// nothing but values: checks, lookup, the run at task level.
template <typename Body>
int32_t onObject(const char* name, int32_t handle, const char* parameter, int32_t flags, Body body) {
  const bool quiet = _cameraQuiet(flags);
  if (!quiet && handle == 0) {
    char text[120];
    std::snprintf(text, sizeof text, "Bad value for 1st parameter '%s' (%s == QX_INVALID_HANDLE)", parameter,
                  parameter);
    return _cameraBad(1, text);
  }
  int32_t code = 0;
  KrnlObject* object = _cameraHandle(handle, 1, parameter, &code);
  if (object == nullptr) return code;
  code = _cameraRun(name, quiet, [&]() -> int32_t { return body(object); });
  return _cameraFailed(code, quiet, name);
}

// The hardware id a camera record names (404 or 516: its id field; 378: the
// MAC text with "#n" for a sub-index n on GigE Vision).
int32_t idFromRecord(KrnlCameraInterface* iface, const void* record, char* id, size_t size) {
  int32_t structSize = 0;
  std::memcpy(&structSize, record, sizeof structSize);
  if (structSize == QX_CAMERA_INFO_SIZE || structSize == QX_CAMERA_INFO_GEV_EX_SIZE) {
    const auto* r = static_cast<const QXCameraInfo*>(record);
    std::snprintf(id, size, "%.*s", int(sizeof r->hardwareId), r->hardwareId);
    return 0;
  }
  if (structSize != QX_CAMERA_INFO_GEV_SIZE) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  const auto* r = static_cast<const QXCameraInfoGev*>(record);
  const GenTlText transport = iface->transport();
  if (transport == "GEV") {
    if (r->subIndex != 0) {
      std::snprintf(id, size, "%.*s#%d", int(sizeof r->macText), r->macText, int(r->subIndex));
    } else {
      std::snprintf(id, size, "%.*s", int(sizeof r->macText), r->macText);
    }
    return 0;
  }
  if (transport == "U3V") {
    std::snprintf(id, size, "%.*s", int(sizeof r->macText), r->macText);
    return 0;
  }
  return QXERROR_UNSUPPORTED_DEVICE;
}

int32_t openOn(KrnlObject* object, const char* id, int32_t flags, int32_t* handle) {
  KrnlCameraInterface* iface = _cameraInterfaceOf(object);
  if (iface == nullptr) return _cameraWrongKind(2);
  KrnlCameraDevice* camera = nullptr;
  const int32_t code = iface->open(&camera, id, flags);
  *handle = camera != nullptr ? camera->handle : 0;
  return code;
}

}  // namespace

int QX_openCamera(int32_t* phCamera, int32_t hObject, const char* pHardwareId, int32_t flags) {
  const char* name = "QX_openCamera";
  const bool quiet = _cameraQuiet(flags);
  char id[kCameraTextLimit];
  const UserTextResult text = _copyUserText(pHardwareId, id, sizeof id);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_openCamera(phCamera=%p, hObject=%04x, pHardwareId=\"%s\", flags=%08X)",
            static_cast<void*>(phCamera), unsigned(hObject), id, unsigned(flags));
  }
  if (!quiet) {
    if (phCamera == nullptr) return _cameraBad(1, "Bad value for 1st parameter 'phCamera' (phCamera == null)");
    if (hObject == 0) return _cameraBad(2, "Bad value for 2nd parameter 'hObject' (hObject == QX_INVALID_HANDLE)");
    if (pHardwareId == nullptr || (text == UserTextResult::kCopied && id[0] == 0)) {
      return _cameraBad(3, "Bad value for 3rd parameter 'pHardwareId' (pHardwareId == null || *pHardwareId == 0)");
    }
  }
  flags = _cameraPassed(flags);
  int32_t code = 0;
  KrnlObject* object = _cameraHandle(hObject, 2, "hObject", &code);
  if (object == nullptr) {
    _writeCameraHandle(phCamera, 0);
    return code;
  }
  if (text != UserTextResult::kCopied) {
    _writeCameraHandle(phCamera, 0);
    return _cameraFailed(text == UserTextResult::kTooLong ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                                                           : QXERROR_INVALID_ADDRESS,
                         quiet, name);
  }
  int32_t handle = 0;
  code = _cameraRun(name, quiet, [&]() -> int32_t { return openOn(object, id, flags, &handle); });
  const int32_t written = _writeCameraHandle(phCamera, handle);
  if (written != 0 && handle != 0) {
    // The caller cannot learn the handle: the camera goes again.
    _cameraRun(name, true, [&]() -> int32_t {
      if (KrnlCameraDevice* camera = asCamera(_handleSvc()->validate(handle))) {
        camera->close();
        _terminateCameraObject(camera);
      }
      return 0;
    });
  }
  return _cameraFailed(code != 0 ? code : written, quiet, name);
}

int QX_openCameraEx(int32_t* phCamera, int32_t hObject, const void* pCameraInfo, int32_t flags) {
  const char* name = "QX_openCameraEx";
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_openCameraEx(phCamera=%p, hObject=%04x, pCameraInfo=%p, flags=%08X)",
            static_cast<void*>(phCamera), unsigned(hObject), pCameraInfo, unsigned(flags));
  }
  const int32_t size = _cameraStructSize(pCameraInfo);
  if (!quiet) {
    if (phCamera == nullptr) return _cameraBad(1, "Bad value for 1st parameter 'phCamera' (phCamera == null)");
    if (hObject == 0) return _cameraBad(2, "Bad value for 2nd parameter 'hObject' (hObject == QX_INVALID_HANDLE)");
    if (!_isCameraInfoSize(size)) return _cameraBad(3, kCameraInfoMessage);
  }
  flags = _cameraPassed(flags);
  int32_t code = 0;
  KrnlObject* object = _cameraHandle(hObject, 2, "hObject", &code);
  if (object == nullptr) {
    _writeCameraHandle(phCamera, 0);
    return code;
  }
  _CameraCopy record;
  if (!_isCameraInfoSize(size)) {
    code = qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  } else {
    code = record.load(pCameraInfo, size, _CameraCopy::kIn);
  }
  if (code != 0) {
    _writeCameraHandle(phCamera, 0);
    return _cameraFailed(code, quiet, name);
  }
  int32_t handle = 0;
  code = _cameraRun(name, quiet, [&]() -> int32_t {
    KrnlCameraInterface* iface = _cameraInterfaceOf(object);
    if (iface == nullptr) return _cameraWrongKind(2);
    char id[kCameraTextLimit];
    const int32_t derived = idFromRecord(iface, record.data(), id, sizeof id);
    if (derived != 0) return derived;
    return openOn(object, id, flags, &handle);
  });
  const int32_t written = _writeCameraHandle(phCamera, handle);
  if (written != 0 && handle != 0) {
    _cameraRun(name, true, [&]() -> int32_t {
      if (KrnlCameraDevice* camera = asCamera(_handleSvc()->validate(handle))) {
        camera->close();
        _terminateCameraObject(camera);
      }
      return 0;
    });
  }
  return _cameraFailed(code != 0 ? code : written, quiet, name);
}

int QX_closeCamera(int32_t hCamera, int32_t flags) {
  if (_cameraTracing(_cameraQuiet(flags))) {
    _logApi(kMsgIdApi, "QX_closeCamera(hCamera=%04x, flags=%08X)", unsigned(hCamera), unsigned(flags));
  }
  return onObject("QX_closeCamera", hCamera, "hCamera", flags, [](KrnlObject* object) -> int32_t {
    KrnlCameraDevice* camera = asCamera(object);
    if (camera == nullptr) return _cameraWrongKind(1);
    camera->close();
    _terminateCameraObject(camera);
    return 0;
  });
}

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
    if (hCamera == 0) return _cameraBad(2, "Bad value for 2nd parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)");
    if (channelNumber < 0) return _cameraBad(3, "Bad value for 3rd parameter 'channelNumber' (channelNumber < 0)");
    if (numBuffers < 1) return _cameraBad(4, "Bad value for 4th parameter 'numBuffers' (numBuffers < 1)");
    if (bufferSize < 0) return _cameraBad(5, "Bad value for 5th parameter 'bufferSize' (bufferSize < 0)");
  }
  flags = _cameraPassed(flags);
  int32_t code = 0;
  KrnlObject* object = _cameraHandle(hCamera, 2, "hCamera", &code);
  if (object == nullptr) {
    _writeCameraHandle(phStream, 0);
    return code;
  }
  int32_t handle = 0;
  code = _cameraRun(name, quiet, [&]() -> int32_t {
    KrnlCameraDevice* camera = asCamera(object);
    if (camera == nullptr) return _cameraWrongKind(2);
    if (numBuffers < 0 || bufferSize < 0) return qxErrorCode(QXERROR_BAD_PARAMETER, numBuffers < 0 ? 4 : 5);
    KrnlCameraStream* stream = nullptr;
    int32_t result = camera->createStream(&stream, channelNumber, uint32_t(flags));
    if (result != 0) return result;
    auto drop = [&](int32_t failure) {
      stream->close();
      _terminateCameraObject(stream);
      return failure;
    };
    int32_t size = bufferSize;
    if (size == 0 && numBuffers != 0) {
      if (camera->nodeMap != nullptr) {
        int64_t payload = 0;
        result = camera->getFeature("PayloadSize", &payload, int32_t(sizeof payload));
        if (result != 0) return drop(result);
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
      if (stream->allocBuffer(&application, &driver, size) != 0) break;
      stream->queueBuffer(driver);
    }
    if (made < numBuffers) return drop(QXERROR_NO_MEMORY);
    handle = stream->handle;
    return 0;
  });
  const int32_t written = _writeCameraHandle(phStream, handle);
  if (written != 0 && handle != 0) {
    _cameraRun(name, true, [&]() -> int32_t {
      if (KrnlCameraStream* stream = asStream(_handleSvc()->validate(handle))) {
        stream->close();
        _terminateCameraObject(stream);
      }
      return 0;
    });
  }
  return _cameraFailed(code != 0 ? code : written, quiet, name);
}

int QX_closeCameraStream(int32_t hStream, int32_t flags) {
  if (_cameraTracing(_cameraQuiet(flags))) {
    _logApi(kMsgIdApi, "QX_closeCameraStream(hStream=%04x, flags=%08X)", unsigned(hStream), unsigned(flags));
  }
  return onObject("QX_closeCameraStream", hStream, "hStream", flags, [](KrnlObject* object) -> int32_t {
    KrnlCameraStream* stream = asStream(object);
    if (stream == nullptr) return _cameraWrongKind(1);
    stream->close();
    _terminateCameraObject(stream);
    return 0;
  });
}

int QX_recvCameraImage(int32_t hStream, void** ppData, void** ppBlockInfo, int32_t flags) {
  const char* name = "QX_recvCameraImage";
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_recvCameraImage(hStream=%04x, ppData=%p, ppBlockInfo=%p, flags=%08X)", unsigned(hStream),
            static_cast<void*>(ppData), static_cast<void*>(ppBlockInfo), unsigned(flags));
  }
  if (!quiet) {
    if (hStream == 0) return _cameraBad(1, "Bad value for 1st parameter 'hStream' (hStream == QX_INVALID_HANDLE)");
    if (ppData == nullptr) return _cameraBad(2, "Bad value for 2nd parameter 'ppData' (ppData == null)");
  }
  int32_t code = 0;
  KrnlObject* object = _cameraHandle(hStream, 1, "hStream", &code);
  if (object == nullptr) return code;
  KrnlCameraStream* stream = asStream(object);
  if (stream == nullptr) return _cameraFailed(_cameraWrongKind(1), quiet, name);
  if (ppData == nullptr) return _cameraFailed(qxErrorCode(QXERROR_BAD_PARAMETER, 2), quiet, name);
  void* image = nullptr;
  void* block = nullptr;
  const bool application = _executionLevel() == kLevelWindows;
  code = stream->receiveBuffer(&image, ppBlockInfo != nullptr ? &block : nullptr, application);
  if (code != 0) return _cameraFailed(code, quiet, name);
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
    if (hStream == 0) return _cameraBad(1, "Bad value for 1st parameter 'hStream' (hStream == QX_INVALID_HANDLE)");
    if (pData == nullptr) return _cameraBad(2, "Bad value for 2nd parameter 'pData' (pData == null)");
  }
  int32_t code = 0;
  KrnlObject* object = _cameraHandle(hStream, 1, "hStream", &code);
  if (object == nullptr) return code;
  KrnlCameraStream* stream = asStream(object);
  if (stream == nullptr) return _cameraFailed(_cameraWrongKind(1), quiet, name);
  return _cameraFailed(stream->queueBuffer(pData), quiet, name);
}

int QX_startCameraAcquisition(int32_t hCamera, int32_t acquisitionMode, int32_t flags) {
  if (_cameraTracing(_cameraQuiet(flags))) {
    _logApi(kMsgIdApi, "QX_startCameraAcquisition(hCamera=%04x, acquisitionMode=%d, flags=%08X)", unsigned(hCamera),
            acquisitionMode, unsigned(flags));
  }
  return onObject("QX_startCameraAcquisition", hCamera, "hCamera", flags, [&](KrnlObject* object) -> int32_t {
    KrnlCameraDevice* camera = asCamera(object);
    if (camera == nullptr) return _cameraWrongKind(1);
    return camera->startAcquisition(acquisitionMode);
  });
}

int QX_stopCameraAcquisition(int32_t hCamera, int32_t flags) {
  if (_cameraTracing(_cameraQuiet(flags))) {
    _logApi(kMsgIdApi, "QX_stopCameraAcquisition(hCamera=%04x, flags=%08X)", unsigned(hCamera), unsigned(flags));
  }
  return onObject("QX_stopCameraAcquisition", hCamera, "hCamera", flags, [](KrnlObject* object) -> int32_t {
    KrnlCameraDevice* camera = asCamera(object);
    if (camera == nullptr) return _cameraWrongKind(1);
    return camera->stopAcquisition();
  });
}

namespace {

int32_t cameraMemory(const char* name, int32_t hCamera, const int64_t* address, void* pData, int32_t length,
                     int32_t flags, bool writing) {
  const bool quiet = _cameraQuiet(flags);
  int64_t at = 0;
  const bool addressRead = address != nullptr && nt::copyFromUser(&at, address, sizeof at) == 0;
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "%s(hCamera=%04x, address=%ld, pData=%p, length=%d, flags=%08X)", name, unsigned(hCamera),
            long(at), pData, length, unsigned(flags));
  }
  if (!quiet) {
    if (hCamera == 0) return _cameraBad(1, "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)");
    if (pData == nullptr) return _cameraBad(3, "Bad value for 3rd parameter 'pData' (pData == null)");
    if (length <= 0) return _cameraBad(4, "Bad value for 4th parameter 'length' (length <= 0)");
  }
  const bool noAck = (flags & 1) != 0;
  int32_t code = 0;
  KrnlObject* object = _cameraHandle(hCamera, 1, "hCamera", &code);
  if (object == nullptr) return code;
  if (!addressRead) return _cameraFailed(QXERROR_INVALID_ADDRESS, quiet, name);
  if (pData == nullptr || length <= 0) {
    return _cameraFailed(qxErrorCode(QXERROR_BAD_PARAMETER, pData == nullptr ? 3 : 4), quiet, name);
  }
  _CameraCopy data;
  if ((code = data.load(pData, length, writing ? _CameraCopy::kIn : _CameraCopy::kOut)) != 0) {
    return _cameraFailed(code, quiet, name);
  }
  code = _cameraRun(name, quiet, [&]() -> int32_t {
    KrnlCameraDevice* camera = asCamera(object);
    if (camera == nullptr) return _cameraWrongKind(1);
    GenTlPort* port = camera->device != nullptr ? camera->device->getPort() : nullptr;
    if (port == nullptr) return QXERROR_NOT_SUPPORTED;
    if (writing) return port->writeMem(uint64_t(at), data.data(), length, noAck);
    return port->readMem(uint64_t(at), data.data(), length);
  });
  if (code == 0) code = data.store();
  return _cameraFailed(code, quiet, name);
}

int32_t cameraEvent(const char* name, int32_t hCamera, void* pEvent, int32_t flags, bool releasing) {
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "%s(hCamera=%04x, pEvent=%p, flags=%d)", name, unsigned(hCamera), pEvent, int(flags));
  }
  const int32_t size = _cameraStructSize(pEvent);
  if (!quiet) {
    if (hCamera == 0) return _cameraBad(1, "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)");
    if (pEvent == nullptr) return _cameraBad(2, "Bad value for 2nd parameter 'pEvent' (pEvent == null)");
    if (size != QX_CAMERA_EVENT_SIZE) {
      return _cameraBad(2,
                        "Member 'structSize' in QXCameraEvent must be set correctly for 2nd parameter 'pEvent' or "
                        "kernel version too old");
    }
  }
  int32_t code = 0;
  KrnlObject* object = _cameraHandle(hCamera, 1, "hCamera", &code);
  if (object == nullptr) return code;
  if (size != QX_CAMERA_EVENT_SIZE) return _cameraFailed(qxErrorCode(QXERROR_BAD_PARAMETER, 2), quiet, name);
  _CameraCopy record;
  if ((code = record.load(pEvent, size, releasing ? _CameraCopy::kIn : _CameraCopy::kInOut)) != 0) {
    return _cameraFailed(code, quiet, name);
  }
  code = _cameraRun(name, quiet, [&]() -> int32_t {
    KrnlCameraDevice* camera = asCamera(object);
    if (camera == nullptr) return _cameraWrongKind(1);
    if (releasing) return camera->releaseEvent(record.as<QXCameraEvent>());
    return camera->fetchEvent(record.as<QXCameraEvent>());
  });
  if (code == 0) code = record.store();
  return _cameraFailed(code, quiet, name);
}

}  // namespace

int QX_readCameraMem(int32_t hCamera, const int64_t* address, void* pData, int32_t length, int32_t flags) {
  return cameraMemory("QX_readCameraMem", hCamera, address, pData, length, flags, false);
}

int QX_writeCameraMem(int32_t hCamera, const int64_t* address, const void* pData, int32_t length, int32_t flags) {
  return cameraMemory("QX_writeCameraMem", hCamera, address, const_cast<void*>(pData), length, flags, true);
}

int QX_recvCameraEvent(int32_t hCamera, void* pEvent, int32_t flags) {
  return cameraEvent("QX_recvCameraEvent", hCamera, pEvent, flags, false);
}

int QX_releaseCameraEvent(int32_t hCamera, const void* pEvent, int32_t flags) {
  return cameraEvent("QX_releaseCameraEvent", hCamera, const_cast<void*>(pEvent), flags, true);
}

}  // namespace QXC
