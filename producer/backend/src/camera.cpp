// The acquisition device: its camera block, the kernel camera init and exit,
// acquisition, memory and register access and the camera-event thread.
#include "nxi/camera.h"

#include "nxi/datastream.h"
#include "nxi/exceptions.h"
#include "sharedblock.h"

#include "OrvaneDrv.h"

#include <cstring>

namespace NXI {
namespace {

// Runs one camera through the driver. open() creates a block for the camera, copies the backend's
// handles into it and lets a function in the kernel DLL open the camera and leave its handle
// there; close() calls the matching exit function and frees the block. In between, acquisition,
// memory, register and timing calls all use that handle. During acquisition an event handler
// watches the block's camera event, and an error it reports is stored in the module and then
// announced to listeners. Memory and register access throws on failure, whereas the timing calls
// return a mapped code.
constexpr int32_t kKernelCall = 0x8000 | QXF_KERNEL_EXEC;  // QXF_NO_CONTEXT | QXF_KERNEL_EXEC
constexpr int32_t kTimingsFlags = 0x200;
constexpr uint32_t kTimingsSize = sizeof(ControlChannelTimings);
// Driver timings count in units of 100 ns, so 500 ms is 5000000 units.
constexpr uint32_t kHundredNsPerMs = 10000;
constexpr uint32_t kHeartbeatFactor = 5;
constexpr uint64_t kDefaultStreamBuffers = 5;
constexpr uint64_t kDefaultBufferSize = 1024;
// Four bytes for the error code and 1024 for its name.
constexpr size_t kCameraErrorPayload = 1028;

// The fields are fixed-width, so the bound ends the read when a text fills its field without a
// terminating zero.
std::string textAt(const CameraRecord& record, size_t offset, size_t bound) {
  const char* text = reinterpret_cast<const char*>(record.data() + offset);
  return std::string(text, strnlen(text, bound));
}

// Copies at most 511 characters into the zeroed field, so the last byte remains the terminator; a
// 600-character text is cut to 511.
void copyField(char (&field)[512], const std::string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// Gives "Model Vendor [HardwareId][Serial]"; an empty field leaves its separators or brackets in
// place.
std::string displayText(const CameraRecord& r) {
  return textAt(r, kCameraRecordModel, 80) + " " + textAt(r, kCameraRecordVendor, 80) + " [" +
         textAt(r, kCameraRecordHardwareId, 80) + "][" + textAt(r, kCameraRecordSerial, 80) + "]";
}

}  // namespace

// The hardware id doubles as the module's name. Only the display field is filled here; the others
// stay zeroed until the derived constructor sets them.
CameraBase::CameraBase(const std::string& hardwareId, const std::string& displayName)
    : m_info(std::make_unique<CameraInfo>()), m_module(NXI_CAMERA_MODULE, hardwareId) {
  std::memset(m_info.get(), 0, sizeof(CameraInfo));
  copyField(m_info->fields[kCameraInfoDisplay], displayName);
}

// The base class is constructed before m_record exists, so its arguments are read from the
// parameter and not from the member.
AcquisitionDeviceVelora::AcquisitionDeviceVelora(const CameraRecord& record, int32_t backendBlock, bool openOption)
    : CameraBase(textAt(record, kCameraRecordHardwareId, 80), displayText(record)),
      m_intrfceShrdMemHandle(backendBlock),
      m_record(record),
      m_openOption(openOption) {
  copyField(m_info->fields[kCameraInfoId], textAt(record, kCameraRecordHardwareId, 80));
  copyField(m_info->fields[kCameraInfoVendor], textAt(record, kCameraRecordVendor, 80));
  copyField(m_info->fields[kCameraInfoSerial], textAt(record, kCameraRecordSerial, 80));
}

AcquisitionDeviceVelora::~AcquisitionDeviceVelora() {
  // close() throws when the device is not open, hence the check, and an exception leaving a
  // destructor would end the process, hence the catch.
  if (m_camera != 0) {
    try {
      close();
    } catch (const std::exception&) {
    }
  }
  // Needed on both paths, as close() does not stop the event handler, whose callbacks hold a
  // pointer to this object.
  _stopEventThread();
}

// Both arguments are ignored, and a second open() on an open camera returns without effect.
void AcquisitionDeviceVelora::open(int32_t, int32_t) {
  if (isOpen()) return;
  int32_t block = 0;
  reportAndThrow(QX_createSharedMemEx(&block, nullptr, sizeof(SharedData), 0),
                 "QX_createSharedMemEx(&m_qxSharedMemHandle, nullptr, sizeof(SharedData), QXF_NO_FLAGS)",
                 "Unable to create shared memory!: Error running command QX_createSharedMemEx(&m_qxSharedMemHandle, "
                 "nullptr, sizeof(SharedData), QXF_NO_FLAGS)");
  m_qxSharedMemHandle = block;
  const char* cameraCommand = "QX_getSharedMemEx(m_qxSharedMemHandle, (void**)&sd, 0)";
  const char* backendCommand = "QX_getSharedMemEx(m_intrfceShrdMemHandle, (void**)&sd, 0)";
  SharedData* sd = mapSharedData(m_qxSharedMemHandle, cameraCommand);
  SharedData* bd = mapSharedData(m_intrfceShrdMemHandle, backendCommand);
  // The kernel function receives only the camera's block, so the kernel and adapter handles it may
  // need are copied there first.
  if (sd != nullptr && bd != nullptr) {
    sd->openOption = bd->openOption;
    sd->hKernel = bd->hKernel;
    for (int i = 0; i < 4; ++i) sd->hMemberAdapters[i] = bd->hMemberAdapters[i];
    sd->hAdapter = bd->hAdapter;
    std::memset(sd->reservedCounters, 0, sizeof sd->reservedCounters);
    sd->lostFrames = 0;
    sd->droppedFrames = 0;
  }
  sd = mapSharedData(m_qxSharedMemHandle, cameraCommand);
  bd = mapSharedData(m_intrfceShrdMemHandle, backendCommand);
  // The copy above may be skipped, but from here on both blocks are written, so a missing one ends
  // the open.
  if (sd == nullptr || bd == nullptr) throw InvalidStateException("Shared memory was nullptr!");
  const char* id = m_info->fields[kCameraInfoId];
  // One byte less than the array, which together with the zeroing keeps the name terminated in
  // both blocks.
  const size_t length = strnlen(id, sizeof sd->cameraName - 1);
  std::memset(sd->cameraName, 0, sizeof sd->cameraName);
  std::memcpy(sd->cameraName, id, length);
  std::memset(bd->cameraName, 0, sizeof bd->cameraName);
  std::memcpy(bd->cameraName, id, length);
  // Has to run before hCamera is read below: the camera handle is taken from the block after this
  // call returns.
  reportAndThrow(QX_execKernelFunctionEx(sd->hKernel, "_initFunctionCamera", m_qxSharedMemHandle, 0,
                                         kKernelCall),
                 "QX_execKernelFunctionEx(sd->hKernel, \"_initFunctionCamera\", m_qxSharedMemHandle, "
                 "QX_INVALID_HANDLE, QXF_NO_CONTEXT | QXF_KERNEL_EXEC)",
                 "Unable to initalize the kernel DLL!: Error running command QX_execKernelFunctionEx(sd->hKernel, "
                 "\"_initFunctionCamera\", m_qxSharedMemHandle, QX_INVALID_HANDLE, QXF_NO_CONTEXT | QXF_KERNEL_EXEC)");
  m_camera = sd->hCamera;
  // Also stored in the backend's block, since the terminate handler looks for an open camera
  // there.
  bd->hCamera = m_camera;
  ControlChannelTimings timings{kTimingsSize, 0, 0, 0};
  int32_t size = int32_t(kTimingsSize);
  if (QX_execCameraCommand(m_camera, QX_CAMERA_GET_TIMEOUTS, 0, &timings, &size, kTimingsFlags) == 0) {
    // Makes the heartbeat timeout five times as long, for example 3 s becomes 15 s, so the
    // connection outlasts longer pauses of the application. This is optional: if reading or
    // writing the timings fails, the camera stays open with the ones it has.
    timings.heartbeatTimeout *= kHeartbeatFactor;
    // Reset because the size is passed by pointer and the read may have changed it.
    size = int32_t(kTimingsSize);
    QX_execCameraCommand(m_camera, QX_CAMERA_SET_TIMEOUTS, 0, &timings, &size, kTimingsFlags);
  }
  m_module.setNativeHandle(uint64_t(uint32_t(m_camera)));
}

int32_t AcquisitionDeviceVelora::close() {
  // An error and not a silent return, unlike open(), so callers must know the state.
  if (!isOpen()) throw InvalidStateException("Device not open!");
  if (SharedData* sd = mapSharedData(m_qxSharedMemHandle, "QX_getSharedMemEx(m_qxSharedMemHandle, (void**)&sd, 0)")) {
    // A failing exit function is printed and not thrown, so the block and the handles below are
    // still released.
    printDriverError(QX_execKernelFunctionEx(sd->hKernel, "_exitFunctionCamera", m_qxSharedMemHandle, 0,
                                             kKernelCall),
                     "QX_execKernelFunctionEx(sd->hKernel, \"_exitFunctionCamera\", m_qxSharedMemHandle, "
                     "QX_INVALID_HANDLE, QXF_NO_CONTEXT | QXF_KERNEL_EXEC)",
                     "Error running command QX_execKernelFunctionEx(sd->hKernel, \"_exitFunctionCamera\", "
                     "m_qxSharedMemHandle, QX_INVALID_HANDLE, QXF_NO_CONTEXT | QXF_KERNEL_EXEC)");
  }
  // Follows the exit function, which works on this block. The result handed back is the driver's
  // own code, not passed through mapDriverError.
  const int32_t result = QX_freeSharedMemEx(m_qxSharedMemHandle, 0);
  m_qxSharedMemHandle = 0;
  m_camera = 0;
  m_module.setNativeHandle(0);
  return result;
}

// Destroys the handler; with none present reset() does nothing, so it can be called at any stage.
void AcquisitionDeviceVelora::_stopEventThread() { m_eventThread.reset(); }

void AcquisitionDeviceVelora::startAcquisition(int32_t) {
  SharedData* sd = mapSharedData(m_qxSharedMemHandle, "QX_getSharedMemEx(m_qxSharedMemHandle, (void**)&sd, 0)");
  // Without its block the camera has no event to wait on: acquisition still
  // starts, only camera events are not followed.
  _stopEventThread();
  if (sd != nullptr) {
    // Created before acquisition starts, so that an event raised right at the start has a handler
    // waiting. The lambdas capture this, so the handler must not outlive the device. The second
    // one calls close(), so close() can be reached from the handler as well as from the
    // application.
    m_eventThread = std::make_unique<VeloraEventHandler>(sd->hCameraEventEvent, 0, m_qxSharedMemHandle,
                                                         [this] { _onCameraEvent(); }, [this] { close(); });
  }
  reportAndThrow(QX_startCameraAcquisition(nativeVeloraHandle(), QX_CAMERA_CONTINUOUS, 0),
                 "QX_startCameraAcquisition(nativeVeloraHandle(), QX_CAMERA_CONTINUOUS, QXF_NO_FLAGS)",
                 "Unable to start acquisition: Error running command QX_startCameraAcquisition(nativeVeloraHandle(), "
                 "QX_CAMERA_CONTINUOUS, QXF_NO_FLAGS)");
}

void AcquisitionDeviceVelora::stopAcquisition() {
  reportAndThrow(QX_stopCameraAcquisition(nativeVeloraHandle(), 0),
                 "QX_stopCameraAcquisition(nativeVeloraHandle(), QXF_NO_FLAGS)",
                 "Unable to stop acquisition: Error running command QX_stopCameraAcquisition(nativeVeloraHandle(), "
                 "QXF_NO_FLAGS)");
  // Reached only if the driver accepted the stop; when the call above throws, the handler stays
  // and camera events are still followed.
  _stopEventThread();
}

// The same sequence as stopAcquisition, but with QXF_ABORT passed to the driver.
void AcquisitionDeviceVelora::abortAcquisition() {
  reportAndThrow(QX_stopCameraAcquisition(nativeVeloraHandle(), QXF_ABORT),
                 "QX_stopCameraAcquisition(nativeVeloraHandle(), QXF_ABORT)",
                 "Unable to abort acquisition: Error running command QX_stopCameraAcquisition(nativeVeloraHandle(), "
                 "QXF_ABORT)");
  _stopEventThread();
}

// A camera offers exactly one stream, with the fixed id "DS0"; the list is built without asking
// the device.
std::vector<StreamInfo> AcquisitionDeviceVelora::getDataStreamInfos() {
  StreamInfo info{};
  std::strcpy(info.id, "DS0");
  std::strcpy(info.name, "DS0");
  return {info};
}

// The id is ignored. A failed construction becomes a null pointer and its message is lost, so
// callers must test the result. The stream works on the camera's block, so the camera has to be
// open first.
std::shared_ptr<DataStreamInterface> AcquisitionDeviceVelora::_createDataStream(const std::string&,
                                                                                uint64_t bufferCount,
                                                                                uint64_t bufferSize) {
  try {
    return std::make_shared<DataStreamVelora>(m_qxSharedMemHandle, bufferCount, bufferSize);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<DataStreamInterface> AcquisitionDeviceVelora::createDataStream(const std::string& id) {
  return _createDataStream(id, kDefaultStreamBuffers, kDefaultBufferSize);
}

int32_t AcquisitionDeviceVelora::readMemory(uint64_t address, void* buffer, int32_t* length) {
  // The driver takes the address by pointer as a signed 64-bit value, so a local copy is needed.
  const int64_t at = int64_t(address);
  // *length is only read, so it does not tell the caller how much was transferred.
  const int32_t code = mapDriverError(QX_readCameraMem(nativeVeloraHandle(), &at, buffer, *length, 0));
  throwForCode(code);
  return code;
}

int32_t AcquisitionDeviceVelora::writeMemory(uint64_t address, const void* buffer, int32_t* length) {
  const int64_t at = int64_t(address);
  const int32_t code = mapDriverError(QX_writeCameraMem(nativeVeloraHandle(), &at, buffer, *length, 0));
  throwForCode(code);
  return code;
}

// Transfers a single 32-bit value, so the length argument is ignored. The register address travels
// as the command's argument and needs no 64-bit copy as in readMemory.
int32_t AcquisitionDeviceVelora::readRegister(uint32_t address, uint32_t* value, int32_t*) {
  const int32_t code =
      mapDriverError(QX_execCameraCommand(nativeVeloraHandle(), QX_CAMERA_READREG, address, value, nullptr, 0));
  throwForCode(code);
  return code;
}

int32_t AcquisitionDeviceVelora::writeRegister(uint32_t address, uint32_t* value, int32_t*) {
  const int32_t code =
      mapDriverError(QX_execCameraCommand(nativeVeloraHandle(), QX_CAMERA_WRITEREG, address, value, nullptr, 0));
  throwForCode(code);
  return code;
}

// Division drops fractions: 15999 units are reported as 1 ms. On failure the three outputs are
// left untouched, so check the returned code before using them.
int32_t AcquisitionDeviceVelora::getControlChannelTimings(uint32_t* acknowledgeMs, uint32_t* retries,
                                                          uint32_t* heartbeatMs) {
  ControlChannelTimings timings{kTimingsSize, 0, 0, 0};
  int32_t size = int32_t(kTimingsSize);
  const int32_t result =
      QX_execCameraCommand(nativeVeloraHandle(), QX_CAMERA_GET_TIMEOUTS, 0, &timings, &size, kTimingsFlags);
  if (result == 0) {
    *acknowledgeMs = timings.acknowledgeTimeout / kHundredNsPerMs;
    *retries = timings.retryCount;
    *heartbeatMs = timings.heartbeatTimeout / kHundredNsPerMs;
  }
  return mapDriverError(result);
}

// Zero means keep: the present timings are read first and only nonzero arguments replace them, so
// (0, 3, 0) changes just the retry count. The heartbeat is used as given, without the factor that
// open() applies.
int32_t AcquisitionDeviceVelora::setControlChannelTimings(uint32_t acknowledgeMs, uint32_t retries,
                                                          uint32_t heartbeatMs) {
  ControlChannelTimings timings{kTimingsSize, 0, 0, 0};
  int32_t size = int32_t(kTimingsSize);
  int32_t result = QX_execCameraCommand(nativeVeloraHandle(), QX_CAMERA_GET_TIMEOUTS, 0, &timings, &size, kTimingsFlags);
  if (result != 0) return mapDriverError(result);
  // The product must fit 32 bits, which allows up to 429496 ms here and for the heartbeat.
  if (acknowledgeMs != 0) timings.acknowledgeTimeout = acknowledgeMs * kHundredNsPerMs;
  if (retries != 0) timings.retryCount = retries;
  if (heartbeatMs != 0) timings.heartbeatTimeout = heartbeatMs * kHundredNsPerMs;
  size = int32_t(kTimingsSize);
  result = QX_execCameraCommand(nativeVeloraHandle(), QX_CAMERA_SET_TIMEOUTS, 0, &timings, &size, kTimingsFlags);
  return mapDriverError(result);
}

// The event handler's callback. It returns without effect when the block cannot be mapped or
// latestCameraEventError reports no error.
void AcquisitionDeviceVelora::_onCameraEvent() {
  SharedData* sd = mapSharedData(m_qxSharedMemHandle, "QX_getSharedMemEx(m_qxSharedMemHandle, (void**)&sd, 0)");
  if (sd == nullptr) return;
  uint32_t error = 0;
  if (!latestCameraEventError(sd, &error)) return;
  printDriverError(int32_t(error), "AcquisitionDeviceVelora::VeloraEventHandler::callback",
                   "Received camera error event!");
  const char* name = nullptr;
  QX_getErrorName(int32_t(error), &name, 0);
  // The payload: the code, then its name.
  uint8_t payload[kCameraErrorPayload] = {};
  std::memcpy(payload, &error, sizeof error);
  // At most 1028 - 5 = 1023 characters go in from offset 4, ending at byte 1026, so the last byte
  // stays zero and terminates the name. Without a name this part is all zeros.
  if (name != nullptr) std::memcpy(payload + 4, name, strnlen(name, sizeof payload - 5));
  // Stored before notify so that a listener asking for the event data finds this error and not the
  // previous one.
  m_module.storeEventData(NXI_EVT_ERROR, kCameraErrorEventId, payload, sizeof payload);
  m_module.notify(NXI_EVT_ERROR, this);
}

}  // namespace NXI
