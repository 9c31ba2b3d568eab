// The many-purpose camera function QX_execCameraCommand: numbered commands on
// a camera, a stream or a controller's camera interface.
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/camera/cameracall.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevinterface.h"
#include "krnl0lib/camera/krnlcamerainterface.h"
#include "krnl0lib/frame/debuglog.h"
#include "nt/mm.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kName = "QX_execCameraCommand";
constexpr int64_t kShortestDiscoveryInterval = 5'000'000;
constexpr int32_t kXmlInfoNameBytes = 256;

bool isCameraObject(KrnlObject* o) { return o->getType() == kTypeCameraDevice; }
bool isStreamObject(KrnlObject* o) { return o->getType() == kTypeCameraStream; }

KrnlCameraInterface* interfaceOf(KrnlObject* object) {
  if (isCameraObject(object) || isStreamObject(object) || object->getType() == kTypeCameraInterface) return nullptr;
  CameraSvc* service = CameraSvc::instance();
  return service != nullptr ? service->getInterface(object) : nullptr;
}

bool usesLength(int32_t command) {
  return command == QX_CAMERA_READMEM || command == QX_CAMERA_WRITEMEM || command == QX_CAMERA_GET_XML_FILE ||
         command == QX_CAMERA_GET_XML_INFO;
}

// The bytes of pData copied for a command, and how; -1 for a command that is
// refused whatever it carries.
int32_t dataSize(int32_t command, int32_t length, int32_t recordSize, _CameraCopy::Kind* kind) {
  *kind = _CameraCopy::kIn;
  switch (command) {
    case QX_CAMERA_READREG: *kind = _CameraCopy::kOut; return 4;
    case QX_CAMERA_READMEM: *kind = _CameraCopy::kOut; return length;
    case QX_CAMERA_WRITEREG: return 4;
    case QX_CAMERA_SET_TIMEOUTS: return int32_t(sizeof(QXCameraTimeouts));
    case QX_CAMERA_GET_TIMEOUTS: *kind = _CameraCopy::kInOut; return int32_t(sizeof(QXCameraTimeouts));
    case QX_CAMERA_GET_XML_FILE: *kind = _CameraCopy::kOut; return length;
    case QX_CAMERA_GET_XML_INFO: *kind = _CameraCopy::kOut; return kXmlInfoNameBytes;
    case QX_CAMERA_SET_DISCOVERY_INTERVAL: return 8;
    case QX_CAMERA_REALLOC_BUFFERS: return 4;
    case QX_CAMERA_GET_INFO: *kind = _CameraCopy::kInOut; return _isCameraInfoSize(recordSize) ? recordSize : 4;
    case QX_CAMERA_FORCE_IP: return int32_t(sizeof(QXCameraForceIp));
    case QX_CAMERA_WRITEMEM: return length;
    case QX_CAMERA_MASK_CAPABILITIES:
    case QX_CAMERA_MASK_STREAM_CAPABILITIES: return 4;
    case QX_CAMERA_ACTION: return int32_t(sizeof(QXCameraAction));
    case QX_CAMERA_SET_EVENT_DATA: return int32_t(sizeof(QXCameraEvent));
    case QX_CAMERA_GET_STREAM_STATISTICS: *kind = _CameraCopy::kInOut; return int32_t(sizeof(QXCameraStreamStatistics));
    case 19: return 4;  // copied, then refused
    default: return command == QX_CAMERA_SET_CHUNK_DATA || command == QX_CAMERA_SEND_TO_SOURCE_PORT ? 0 : -1;
  }
}

int32_t recordSizeOf(const _CameraCopy& data) {
  int32_t size = 0;
  if (data.data() == nullptr || data.size() < 4) return -1;
  std::memcpy(&size, data.data(), sizeof size);
  return size;
}

bool hasRecordSize(const _CameraCopy& data, int32_t size) { return recordSizeOf(data) == size; }

// Commands on an interface: discovery interval, ForceIP and broadcast action.
int32_t interfaceCommand(KrnlCameraInterface* iface, int32_t command, const _CameraCopy& data) {
  switch (command) {
    case QX_CAMERA_SET_DISCOVERY_INTERVAL: {
      int64_t interval = 0;
      std::memcpy(&interval, data.data(), sizeof interval);
      if (interval != 0 && interval < kShortestDiscoveryInterval) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      return iface->setDiscoveryInterval(interval);
    }
    case QX_CAMERA_FORCE_IP: {
      if (!hasRecordSize(data, int32_t(sizeof(QXCameraForceIp)))) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      if (iface->genTl == nullptr || iface->genTl->getType() != GenTlGevInterface) {
        return _reportError(QXERROR_NOT_SUPPORTED, "ForceIp command can only be executed on GigE Vision cameras",
                            kCameraApiSource, __LINE__);
      }
      return static_cast<GevInterface*>(iface->genTl)->forceIp(*data.as<QXCameraForceIp>());
    }
    case QX_CAMERA_ACTION: {
      if (!hasRecordSize(data, int32_t(sizeof(QXCameraAction)))) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      if (iface->genTl == nullptr || iface->genTl->getType() != GenTlGevInterface) {
        return _reportError(QXERROR_NOT_SUPPORTED, "Action command can only be executed on GigE Vision cameras",
                            kCameraApiSource, __LINE__);
      }
      return static_cast<GevInterface*>(iface->genTl)->broadcastAction(*data.as<QXCameraAction>());
    }
    default: return _cameraWrongKind(1);
  }
}

}  // namespace

int QX_execCameraCommand(int32_t hObject, int32_t command, uint32_t address, void* pData, int32_t* pLength,
                         int32_t flags) {
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_execCameraCommand(hObject=%04x, command=%d, address=%08X, pData=%p, pLength=%p, flags=%08X)",
            unsigned(hObject), command, unsigned(address), pData, static_cast<void*>(pLength), unsigned(flags));
  }
  int32_t length = 0;
  if (pLength != nullptr && nt::copyFromUser(&length, pLength, sizeof length) != 0) {
    return _cameraFailed(QXERROR_INVALID_ADDRESS, quiet, kName);
  }
  if (!quiet) {
    if (hObject == 0) return _cameraBad(1, "Bad value for 1st parameter 'hObject' (hObject == QX_INVALID_HANDLE)");
    if (pData == nullptr && command != QX_CAMERA_SET_CHUNK_DATA && command != QX_CAMERA_SEND_TO_SOURCE_PORT) {
      return _cameraBad(4,
                        "Bad value for 4th parameter 'pData' (pData == null && !(command == QX_CAMERA_SET_CHUNK_DATA "
                        "|| command == QX_CAMERA_SEND_TO_SOURCE_PORT))");
    }
    if ((pLength != nullptr && length < 0) ||
        (pLength == nullptr && (usesLength(command) || (command == QX_CAMERA_SET_CHUNK_DATA && pData != nullptr)))) {
      return _cameraBad(5,
                        "Bad value for 5th parameter 'pLength' ((pLength != null && *pLength < 0) || (pLength == null "
                        "&& (command == QX_CAMERA_READMEM || command == QX_CAMERA_WRITEMEM || command == "
                        "QX_CAMERA_GET_XML_FILE || command == QX_CAMERA_GET_XML_INFO || (command == "
                        "QX_CAMERA_SET_CHUNK_DATA && pData != null))))");
    }
  }
  flags = _cameraPassed(flags);
  int32_t code = 0;
  KrnlObject* object = _cameraHandle(hObject, 1, "hObject", &code);
  if (object == nullptr) return code;
  _CameraCopy::Kind kind = _CameraCopy::kIn;
  const int32_t size = dataSize(command, length, command == QX_CAMERA_GET_INFO ? _cameraStructSize(pData) : 0, &kind);
  if (size < 0) return _cameraFailed(qxErrorCode(QXERROR_BAD_PARAMETER, 2), quiet, kName);
  _CameraCopy data;
  if ((code = data.load(pData, size, kind)) != 0) return _cameraFailed(code, quiet, kName);
  code = _cameraRun(kName, quiet, [&]() -> int32_t {
    if (command == 19) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
    if (size > 0 && data.data() == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
    switch (command) {
      case QX_CAMERA_SET_DISCOVERY_INTERVAL:
      case QX_CAMERA_FORCE_IP: {
        KrnlCameraInterface* iface = interfaceOf(object);
        if (iface == nullptr) return _cameraWrongKind(1);
        return interfaceCommand(iface, command, data);
      }
      case QX_CAMERA_ACTION: {
        if (isCameraObject(object)) return _cameraWrongKind(1);
        KrnlCameraInterface* iface = interfaceOf(object);
        if (iface == nullptr) return _cameraWrongKind(1);
        return interfaceCommand(iface, command, data);
      }
      default:
        return _cameraWrongKind(1);
    }
  });
  const int32_t stored = data.store();
  if (code == 0) code = stored;
  if (pLength != nullptr && nt::copyToUser(pLength, &length, sizeof length) != 0 && code == 0) {
    code = QXERROR_INVALID_ADDRESS;
  }
  return _cameraFailed(code, quiet, kName);
}

}  // namespace QXC
