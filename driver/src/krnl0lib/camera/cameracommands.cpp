// The many-purpose camera function QX_execCameraCommand: numbered commands on
// a camera, a stream or a controller's camera interface.
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/camera/cameracall.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/camera/chunkparser.h"
#include "krnl0lib/camera/camerainfo.h"
#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/krnlcamerastream.h"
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

// The commands refused without a pLength. QX_CAMERA_SET_CHUNK_DATA is missing here because it
// needs a length only when data is given; QX_execCameraCommand tests that case itself.
bool usesLength(int32_t command) {
  return command == QX_CAMERA_READMEM || command == QX_CAMERA_WRITEMEM || command == QX_CAMERA_GET_XML_FILE ||
         command == QX_CAMERA_GET_XML_INFO;
}

// The bytes of pData copied for a command, and how; -1 for a command that is
// refused whatever it carries.
int32_t dataSize(int32_t command, int32_t length, int32_t recordSize, _CameraCopy::Kind* kind) {
  *kind = _CameraCopy::kIn;
  // The result steers the copy: a positive size is copied, 0 makes no copy, and a negative one has
  // the command refused. For example, QX_CAMERA_WRITEMEM with a length of 16 reads 16 bytes in,
  // while QX_CAMERA_READMEM with the same length only writes 16 bytes back.
  switch (command) {
    case QX_CAMERA_READREG: *kind = _CameraCopy::kOut; return 4;
    case QX_CAMERA_READMEM: *kind = _CameraCopy::kOut; return length;
    case QX_CAMERA_WRITEREG: return 4;
    case QX_CAMERA_SET_TIMEOUTS: return int32_t(sizeof(QXCameraTimeouts));
    // In/out although the command only reports values: the caller's size word must be read in, as
    // cameraCommand compares it before filling the record.
    case QX_CAMERA_GET_TIMEOUTS: *kind = _CameraCopy::kInOut; return int32_t(sizeof(QXCameraTimeouts));
    case QX_CAMERA_GET_XML_FILE: *kind = _CameraCopy::kOut; return length;
    case QX_CAMERA_GET_XML_INFO: *kind = _CameraCopy::kOut; return kXmlInfoNameBytes;
    case QX_CAMERA_SET_DISCOVERY_INTERVAL: return 8;
    case QX_CAMERA_REALLOC_BUFFERS: return 4;
    // An unknown size still copies the 4-byte size word, so cameraCommand is reached and refuses
    // the copy as parameter 4 because of its size.
    case QX_CAMERA_GET_INFO: *kind = _CameraCopy::kInOut; return _isCameraInfoSize(recordSize) ? recordSize : 4;
    case QX_CAMERA_FORCE_IP: return int32_t(sizeof(QXCameraForceIp));
    case QX_CAMERA_WRITEMEM: return length;
    case QX_CAMERA_MASK_CAPABILITIES:
    case QX_CAMERA_MASK_STREAM_CAPABILITIES: return 4;
    case QX_CAMERA_ACTION: return int32_t(sizeof(QXCameraAction));
    case QX_CAMERA_SET_EVENT_DATA: return int32_t(sizeof(QXCameraEvent));
    case QX_CAMERA_GET_STREAM_STATISTICS: *kind = _CameraCopy::kInOut; return int32_t(sizeof(QXCameraStreamStatistics));
    case 19: return 4;  // copied, then refused
    // Chunk data is deliberately not copied: cameraCommand takes the caller's address itself and
    // looks for the announced buffer that contains it.
    default: return command == QX_CAMERA_SET_CHUNK_DATA || command == QX_CAMERA_SEND_TO_SOURCE_PORT ? 0 : -1;
  }
}

int32_t recordSizeOf(const _CameraCopy& data) {
  int32_t size = 0;
  // -1 equals no record's size, so a missing or too short copy fails the comparison in
  // hasRecordSize.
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
      // The copy is 8 bytes here and cannot be null: QX_execCameraCommand refuses a missing copy
      // before it dispatches.
      std::memcpy(&interval, data.data(), sizeof interval);
      // 0 passes and goes on to the interface; other values below the limit, negative ones
      // included, are refused. So 4,999,999 fails and 5,000,000 is accepted.
      if (interval != 0 && interval < kShortestDiscoveryInterval) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      return iface->setDiscoveryInterval(interval);
    }
    case QX_CAMERA_FORCE_IP: {
      if (!hasRecordSize(data, int32_t(sizeof(QXCameraForceIp)))) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      // The type test is what makes the static_cast to GevInterface below valid; it has to stay
      // ahead of it.
      if (iface->genTl == nullptr || iface->genTl->getType() != GenTlGevInterface) {
        return _reportError(QXERROR_NOT_SUPPORTED, "ForceIp command can only be executed on GigE Vision cameras",
                            kCameraApiSource, __LINE__);
      }
      return static_cast<GevInterface*>(iface->genTl)->forceIp(*data.as<QXCameraForceIp>());
    }
    case QX_CAMERA_ACTION: {
      if (!hasRecordSize(data, int32_t(sizeof(QXCameraAction)))) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      // Same guard as for ForceIP: broadcastAction exists on GevInterface, so other interface
      // types must be turned away before the cast.
      if (iface->genTl == nullptr || iface->genTl->getType() != GenTlGevInterface) {
        return _reportError(QXERROR_NOT_SUPPORTED, "Action command can only be executed on GigE Vision cameras",
                            kCameraApiSource, __LINE__);
      }
      return static_cast<GevInterface*>(iface->genTl)->broadcastAction(*data.as<QXCameraAction>());
    }
    default: return _cameraWrongKind(1);
  }
}

// Null means either that the camera has no device or that the device is of another type; the
// callers answer both with QXERROR_NOT_SUPPORTED.
GevDevice* gevDeviceOf(KrnlCameraDevice* camera) {
  return camera->device != nullptr && camera->device->getType() == GenTlGevDevice ? static_cast<GevDevice*>(camera->device)
                                                                                   : nullptr;
}

// The driver's view of length bytes at address when they lie inside the
// filled part of one buffer announced on one of the camera's streams (either
// view of it); null otherwise. blockId receives the buffer's block id. The
// caller holds the camera's stream mutex: realloc and close free buffers
// only under it.
const uint8_t* announcedBytes(KrnlCameraDevice* camera, const void* address, int32_t length, uint64_t* blockId) {
  // The address comes from the caller and may point anywhere, so it is compared as a number and
  // never dereferenced.
  const auto at = reinterpret_cast<uintptr_t>(address);
  const uint8_t* found = nullptr;
  for (KrnlCameraStream* stream : camera->streams) {
    // The map under its lock: the image path and realloc change it meanwhile.
    stream->lookAtBuffers([&](const _Map<const void*, CameraBufferRecord*>& buffers) {
      // The walk ends with the first match; found is tested here because the break below leaves
      // only the loop over the two views.
      for (auto entry = buffers.begin(); entry != buffers.end() && found == nullptr; ++entry) {
        GenTlBuffer* buffer = entry->value->buffer;
        if (buffer == nullptr) continue;
        const int32_t filled = buffer->getSizeFilled();
        const int32_t announced = buffer->getSize();
        // The smaller of the two sizes limits the match: with 3000 bytes filled of 4096 announced,
        // only the first 3000 can be handed out.
        const auto size = uintptr_t(uint32_t(filled < announced ? filled : announced));
        for (const void* view :
             {static_cast<const void*>(buffer->getUserBase()), static_cast<const void*>(buffer->getBase())}) {
          const auto base = reinterpret_cast<uintptr_t>(view);
          // The tests run in this order so that no subtraction wraps. With base 0x1000, size 0x100
          // and address 0x10C0 the offset is 0xC0, leaving 0x40 bytes: a length of 0x40 fits, 0x44
          // does not. Adding length to the address instead could overflow. The caller has already
          // ruled out lengths of 0 or less.
          if (at < base || at - base >= size || uintptr_t(length) > size - (at - base)) continue;
          *blockId = buffer->getFrameId();
          // Whichever view matched, the result is the same offset in the getBase() view, so the
          // parser does not read through the caller's mapping.
          found = static_cast<const uint8_t*>(buffer->getBase()) + (at - base);
          break;
        }
      }
    });
    if (found != nullptr) return found;
  }
  return nullptr;
}

// Commands on a camera.
int32_t cameraCommand(KrnlCameraDevice* camera, int32_t command, uint32_t address, const _CameraCopy& data,
                      void* callerData, int32_t* length, int32_t flags) {
  // One call on the camera: a close meanwhile waits until it is done.
  const CameraCall call(camera);
  if (!call.entered()) return kHandleTerminated;
  // Bit 0 applies to the register and memory writes below; QX_CAMERA_ACTION uses a flag of its
  // own.
  const bool noAck = (flags & 1) != 0;
  switch (command) {
    // The value lands in the 4-byte driver copy; it reaches the caller when QX_execCameraCommand
    // stores that copy.
    case QX_CAMERA_READREG: return camera->readRegister(address, data.data());
    case QX_CAMERA_READMEM:
      // A quiet call skips the earlier parameter checks, and a length of 0 makes no copy, so the
      // length is tested here before data is used.
      if (*length <= 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 5);
      return camera->readMemory(address, data.data(), uint32_t(*length));
    case QX_CAMERA_WRITEREG: return camera->writeRegister(address, *data.as<uint32_t>(), noAck);
    case QX_CAMERA_SET_TIMEOUTS: {
      if (!hasRecordSize(data, int32_t(sizeof(QXCameraTimeouts)))) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      GevDevice* gev = gevDeviceOf(camera);
      // The timeouts live in the control channel, so a GigE Vision device without one is refused
      // like a device of another type.
      if (gev == nullptr || gev->controlChannel == nullptr) {
        return _reportError(QXERROR_NOT_SUPPORTED, "Cannot set camera timeouts for non-GigEVision device.",
                            kCameraApiSource, __LINE__);
      }
      const QXCameraTimeouts* t = data.as<QXCameraTimeouts>();
      const int32_t code = gev->controlChannel->setTimeouts(t->commandTimeout, t->retryCount, t->heartbeatTimeout);
      // The channel reports a bad value without a position; parameter 4 is added here because the
      // values came in pData. Other codes pass unchanged.
      return code == QXERROR_BAD_PARAMETER ? qxErrorCode(QXERROR_BAD_PARAMETER, 4) : code;
    }
    case QX_CAMERA_GET_TIMEOUTS: {
      if (!hasRecordSize(data, int32_t(sizeof(QXCameraTimeouts)))) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      GevDevice* gev = gevDeviceOf(camera);
      if (gev == nullptr || gev->controlChannel == nullptr) {
        return _reportError(QXERROR_NOT_SUPPORTED, "Cannot get camera timeouts for non-GigEVision device.",
                            kCameraApiSource, __LINE__);
      }
      QXCameraTimeouts* t = data.as<QXCameraTimeouts>();
      // Only the three values are replaced; the size word keeps what the caller sent, which the
      // check above found correct.
      t->commandTimeout = gev->controlChannel->commandTimeout;
      t->retryCount = gev->controlChannel->retryCount;
      t->heartbeatTimeout = gev->controlChannel->heartbeatTimeout;
      return 0;
    }
    case QX_CAMERA_GET_XML_FILE:
      return camera->getXmlFileUnzipped(int32_t(address), data.data(), uint32_t(*length));
    case QX_CAMERA_GET_XML_INFO: {
      // Goes through a local because getXmlInfoUnzipped changes it. This is the one command that
      // alters *length, and QX_execCameraCommand writes the new value to pLength even when the
      // call fails.
      uint32_t size = uint32_t(*length);
      const int32_t code = camera->getXmlInfoUnzipped(int32_t(address), data.as<char>(), &size);
      *length = int32_t(size);
      return code;
    }
    case QX_CAMERA_GET_INFO:
      // The size read once before the copy decides, whatever the copy says.
      if (data.data() == nullptr || !_isCameraInfoSize(data.size())) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      if (camera->device == nullptr) return QXERROR_NOT_FOUND;
      // load() read the size word a second time along with the record, and the caller may have
      // changed it in between. Stamping the size that was used for the allocation keeps
      // fillCameraInfo from choosing a layout larger than the copy.
      _stampStructSize(data);
      return fillCameraInfo(data.data(), camera->device);
    case QX_CAMERA_SET_CHUNK_DATA: {
      if (camera->chunkParser == nullptr) return QXERROR_NOT_SUPPORTED;
      // Null data means: forget the chunk values parsed so far. No length is needed for that.
      if (callerData == nullptr) {
        CameraGenicamLock guard(camera);
        camera->chunkParser->clear();
        return 0;
      }
      // Chunk data is taken in whole 4-byte words: a length of 8 passes, 6 is refused.
      if (*length <= 0 || *length % 4 != 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 5);
      // Only a buffer of the camera's own streams is read, through the
      // driver's view of it.
      uint64_t blockId = 0;
      // Must be taken before the search and kept until parse() returns: the bytes found belong to
      // a stream's buffer, which realloc or close could free as soon as the lock is gone.
      CameraStreamLock streams(camera);
      const uint8_t* bytes = announcedBytes(camera, callerData, *length, &blockId);
      // Also the answer when the address is right but the range reaches beyond the filled part of
      // the buffer.
      if (bytes == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      camera->chunkParser->parse(bytes, *length, blockId);
      return 0;
    }
    case QX_CAMERA_WRITEMEM:
      // As for reading, this catches a length of 0, for which data holds no copy.
      if (*length <= 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 5);
      return camera->writeMemory(address, data.data(), uint32_t(*length), noAck);
    case QX_CAMERA_MASK_CAPABILITIES: {
      GevDevice* gev = gevDeviceOf(camera);
      if (gev == nullptr) {
        return _reportError(QXERROR_NOT_SUPPORTED, "Cannot mask camera capabilities for non-GigEVision device.",
                            kCameraApiSource, __LINE__);
      }
      // Replaces the whole mask: bits set by an earlier call do not survive unless the caller
      // passes them again.
      gev->gvcpCapabilityMask = *data.as<uint32_t>();
      return 0;
    }
    case QX_CAMERA_MASK_STREAM_CAPABILITIES: {
      GevDevice* gev = gevDeviceOf(camera);
      if (gev == nullptr) {
        return _reportError(QXERROR_NOT_SUPPORTED, "Cannot mask camera stream capabilities for non-GigEVision device.",
                            kCameraApiSource, __LINE__);
      }
      // Kept apart from the mask above, so setting one leaves the other as it is; it too is
      // replaced whole.
      gev->gvspCapabilityMask = *data.as<uint32_t>();
      return 0;
    }
    case QX_CAMERA_ACTION: {
      if (!hasRecordSize(data, int32_t(sizeof(QXCameraAction)))) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      GevDevice* gev = gevDeviceOf(camera);
      if (gev == nullptr || gev->controlChannel == nullptr) {
        return _reportError(QXERROR_NOT_SUPPORTED, "Cannot execute camera action on non-GigEVision device.",
                            kCameraApiSource, __LINE__);
      }
      // The second argument is true when QXF_CAMERA_ACTION_ACK is absent, the opposite sense to
      // noAck, which is true when its bit is present.
      return gev->controlChannel->action(data.as<QXCameraAction>(), (flags & QXF_CAMERA_ACTION_ACK) == 0);
    }
    case QX_CAMERA_SET_EVENT_DATA:
      if (!hasRecordSize(data, int32_t(sizeof(QXCameraEvent)))) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      return camera->setEventData(data.as<QXCameraEvent>());
    default: return _cameraWrongKind(1);
  }
}

// Commands on a stream.
int32_t streamCommand(KrnlCameraStream* stream, int32_t command, const _CameraCopy& data) {
  switch (command) {
    case QX_CAMERA_REALLOC_BUFFERS: {
      const int32_t size = *data.as<int32_t>();
      // Only negative sizes are stopped here; 0 is passed on to the stream.
      if (size < 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      return stream->reallocBuffers(size);
    }
    case QX_CAMERA_SEND_TO_SOURCE_PORT:
    {
      // On the stream while no close runs: another thread may close it.
      constexpr int32_t kNotGev = 1;
      // The callback runs only on an open stream. It returns kNotGev for another stream type, a
      // local marker that must not leave this function: the test below turns it into an error
      // code.
      const int32_t code = stream->useStream([](GenTlStream* opened) -> int32_t {
        if (opened->getType() != GenTlGevStream) return kNotGev;
        return static_cast<GevStream*>(opened)->pingSourcePort();
      });
      // A stream that is closed gets the same report as one of the wrong type.
      if (code == kNotGev || code == kHandleTerminated) {
        return _reportError(QXERROR_NOT_SUPPORTED, "Cannot ping camera stream source port, only for GigEVision.",
                            kCameraApiSource, __LINE__);
      }
      return code;
    }
    case QX_CAMERA_GET_STREAM_STATISTICS: {
      if (!hasRecordSize(data, int32_t(sizeof(QXCameraStreamStatistics)))) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
      QXCameraStreamStatistics* r = data.as<QXCameraStreamStatistics>();
      // All three counts are read within one useStream call, so the stream cannot be closed
      // between them. They go to the driver copy and not to the caller's memory.
      const int32_t code = stream->useStream([r](GenTlStream* opened) -> int32_t {
        r->announced = opened->getAnnouncedCount();
        r->queued = opened->getQueuedCount();
        r->output = opened->getOutputCount();
        return 0;
      });
      // A closed stream is reported as not found here, unlike the source port command, which
      // answers that it is not supported.
      return code == kHandleTerminated ? QXERROR_NOT_FOUND : code;
    }
    default: return _cameraWrongKind(1);
  }
}

}  // namespace

// Works in fixed stages: read the length, check the parameters, hold the object, copy pData in,
// run the command, then copy data and length back. The command itself works on driver copies; the
// caller's pointers are read and written only outside the body passed to _cameraRun, which may
// execute in a task instead of the calling thread.
int QX_execCameraCommand(int32_t hObject, int32_t command, uint32_t address, void* pData, int32_t* pLength,
                         int32_t flags) {
  // Must be taken before the flag word is stripped of QXF_NO_CHECK further down.
  const bool quiet = _cameraQuiet(flags);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_execCameraCommand(hObject=%04x, command=%d, address=%08X, pData=%p, pLength=%p, flags=%08X)",
            unsigned(hObject), command, unsigned(address), pData, static_cast<void*>(pLength), unsigned(flags));
  }
  int32_t length = 0;
  // Read once, in quiet calls too. Everything after uses the local value, so a change the caller
  // makes meanwhile has no effect on the sizes.
  if (pLength != nullptr && nt::copyFromUser(&length, pLength, sizeof length) != 0) {
    return _cameraFailed(QXERROR_INVALID_ADDRESS, quiet, kName);
  }
  // Quiet calls skip these checks but not the later ones: a 0 handle is still refused by
  // _cameraHeld, and a missing pData by the test for a missing copy inside the run.
  if (!quiet) {
    if (hObject == 0) return _cameraBad(1, "Bad value for 1st parameter 'hObject' (hObject == QX_INVALID_HANDLE)");
    if (pData == nullptr && command != QX_CAMERA_SET_CHUNK_DATA && command != QX_CAMERA_SEND_TO_SOURCE_PORT) {
      return _cameraBad(4,
                        "Bad value for 4th parameter 'pData' (pData == null && !(command == QX_CAMERA_SET_CHUNK_DATA "
                        "|| command == QX_CAMERA_SEND_TO_SOURCE_PORT))");
    }
    // A length that is given must not be negative, even for commands that ignore it; one that is
    // absent matters only to commands that need it.
    if ((pLength != nullptr && length < 0) ||
        (pLength == nullptr && (usesLength(command) || (command == QX_CAMERA_SET_CHUNK_DATA && pData != nullptr)))) {
      return _cameraBad(5,
                        "Bad value for 5th parameter 'pLength' ((pLength != null && *pLength < 0) || (pLength == null "
                        "&& (command == QX_CAMERA_READMEM || command == QX_CAMERA_WRITEMEM || command == "
                        "QX_CAMERA_GET_XML_FILE || command == QX_CAMERA_GET_XML_INFO || (command == "
                        "QX_CAMERA_SET_CHUNK_DATA && pData != null))))");
    }
  }
  // The commands see the flags without QXF_NO_CHECK, so that bit cannot be mistaken for one of
  // theirs.
  flags = _cameraPassed(flags);
  int32_t code = 0;
  // Held for the call: a close by another thread must not free it meanwhile.
  const _HandleRef held = _cameraHeld(hObject, 1, "hObject", &code);
  KrnlObject* object = held.get();
  if (object == nullptr) return code;
  _CameraCopy::Kind kind = _CameraCopy::kIn;
  // The caller's size word is fetched ahead only for QX_CAMERA_GET_INFO, the one command whose
  // record comes in several sizes; the others have a fixed size or use length.
  const int32_t size = dataSize(command, length, command == QX_CAMERA_GET_INFO ? _cameraStructSize(pData) : 0, &kind);
  // Besides unknown commands, a negative length in a quiet QX_CAMERA_READMEM, QX_CAMERA_WRITEMEM
  // or QX_CAMERA_GET_XML_FILE call ends here, as dataSize returns it unchanged.
  if (size < 0) return _cameraFailed(qxErrorCode(QXERROR_BAD_PARAMETER, 2), quiet, kName);
  _CameraCopy data;
  // A failed load returns before the command runs, so nothing has been sent to the camera and
  // nothing is written back.
  if ((code = data.load(pData, size, kind)) != 0) return _cameraFailed(code, quiet, kName);
  code = _cameraRun(kName, quiet, [&]() -> int32_t {
    // Refused only after the copy was made, so an unreadable pData is reported as an invalid
    // address before the command number is.
    if (command == 19) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
    // A size without a copy means that pData was null. The command functions rely on this test, as
    // they dereference the fixed-size copies without looking.
    if (size > 0 && data.data() == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
    switch (command) {
      case QX_CAMERA_SET_DISCOVERY_INTERVAL:
      case QX_CAMERA_FORCE_IP: {
        // The local keeps the interface held and entered until the command returns. A camera or
        // stream handle gives an empty one and is refused as the wrong kind.
        const _InterfaceCall iface = _cameraInterfaceOf(object);
        if (iface == nullptr) return _cameraWrongKind(1);
        return interfaceCommand(iface, command, data);
      }
      case QX_CAMERA_ACTION: {
        // The one command that works on two kinds of object: on a camera it goes through that
        // camera's control channel, on a controller it is broadcast by the interface.
        if (_isCameraObject(object)) {
          return cameraCommand(static_cast<KrnlCameraDevice*>(object), command, address, data, pData, &length, flags);
        }
        const _InterfaceCall iface = _cameraInterfaceOf(object);
        if (iface == nullptr) return _cameraWrongKind(1);
        return interfaceCommand(iface, command, data);
      }
      default:
        // The remaining commands belong to a camera or a stream; each function refuses numbers of
        // the other kind through its own default case.
        if (_isCameraObject(object)) {
          return cameraCommand(static_cast<KrnlCameraDevice*>(object), command, address, data, pData, &length, flags);
        }
        if (_isStreamObject(object)) return streamCommand(static_cast<KrnlCameraStream*>(object), command, data);
        return _cameraWrongKind(1);
    }
  });
  // Done after a failed command as well, so out buffers are overwritten even then, with zeros
  // where nothing was filled in.
  const int32_t stored = data.store();
  // The command's own error takes precedence; a failed write-back shows only if the command
  // succeeded.
  if (code == 0) code = stored;
  // The length is written back whatever the outcome, and again an earlier error is kept over a
  // failed write.
  if (pLength != nullptr && nt::copyToUser(pLength, &length, sizeof length) != 0 && code == 0) {
    code = QXERROR_INVALID_ADDRESS;
  }
  return _cameraFailed(code, quiet, kName);
}

}  // namespace QXC
