/*
 * Passes register access, acquisition calls and stream creation on to the backend camera and turns
 * its codes and exceptions into GenTL errors. Open opens the camera, completes the record from its
 * registers, collects the description URLs and starts the heartbeat thread last. That thread polls
 * the access status and posts changes to the parent device's event; once it has ended, port access
 * is refused. Close runs the other way: the thread ends first, then the camera closes. The lock
 * guards the record and the opened flag, which the thread and callers share.
 */
#include "ZvGevRemoteDevice.h"

#include "ZvGenTLEvent.h"
#include "ZvGenTLInfo.h"
#include "ZvGenTLLog.h"
#include "ZvGevController.h"
#include "nxi/nxi.h"
#include "win32/device_io.h"
#include "win32/events.h"

#include <algorithm>
#include <cstring>

namespace {

// GigE Vision bootstrap registers.
constexpr uint32_t kFirstUrlReg = 0x200;
constexpr uint32_t kSecondUrlReg = 0x400;
constexpr uint32_t kUrlLength = 512;
constexpr uint32_t kGvcpCapabilityReg = 0x934;
constexpr uint32_t kHeartbeatTimeoutReg = 0x938;
constexpr uint32_t kControlChannelPrivilegeReg = 0xA00;
constexpr uint32_t kPrivilegeExclusive = 1;
constexpr uint32_t kPrivilegeControl = 2;

constexpr DEVICE_ACCESS_FLAGS kAccessReadOnly = 2;
constexpr uint64_t kDefaultStreamBuffers = 4;
constexpr uint64_t kStreamSecondParameter = 1024;
constexpr int32_t kUnlimitedFrames = -1;
constexpr int32_t kCameraOpenMode = 2;
constexpr int32_t kCameraOpenTimeoutMs = 5000;

// An acquisition call of the camera: a backend error is logged under name
// and answered as its GenTL code.
template <typename Call, typename Log>
GC_ERROR acquisitionCall(const char* name, Call call, Log log) {
  // Only NXI::GenericException is turned into a code; an exception of another type passes through
  // to the caller.
  try {
    call();
  } catch (const NXI::GenericException& error) {
    log(name, error.code);
    return ZvGenTLErrorOfBackend(error.code);
  }
  return GC_ERR_SUCCESS;
}
constexpr uint32_t kDeviceModeBigEndian = 0x80000000u;

// A heartbeat time-out of 0 (a device opened read-only) would poll without
// pause: the poll waits at least this long.
constexpr DWORD kMinimumPollMs = 100;

// The first byte is the highest: 00 00 0B B8 gives 0x0BB8, which is 3000.
uint32_t fromBigEndian(const uint8_t bytes[4]) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

// An auto-reset event that starts unsignalled: the wait that sees the stop signal also consumes
// it.
ZvGevThreadHeartbeat::ZvGevThreadHeartbeat(ZvGevRemoteDevice* remote)
    : stopEvent_(CreateEventA(nullptr, FALSE, FALSE, nullptr)), remote_(remote) {}

ZvGevThreadHeartbeat::~ZvGevThreadHeartbeat() {
  // The thread waits on the event, so it has to be joined before the handle is closed.
  Stop();
  CloseHandle(stopEvent_);
}

void ZvGevThreadHeartbeat::Stop() {
  // Signalling first ends the wait in Run at once; otherwise the join would last until the loop
  // ended by itself.
  SetEvent(stopEvent_);
  Join();
}

void ZvGevThreadHeartbeat::Run() {
  static const char* const kName = "ZvGevThreadHeartbeat::Run";
  // A copy taken once: a time-out changed in the record later does not alter the pace of a running
  // thread.
  ZvGevDeviceInfo record = remote_->Record();
  ZV_LOG(kZvLogDebug, kName, "%s Heartbeat thread Running...", kName);
  // A time-out of 3000 ms gives a poll each 1500 ms; 150 ms would give 75 and is raised to 100.
  DWORD pollMs = std::max<DWORD>(record.heartbeatTimeoutMs >> 1, kMinimumPollMs);
  // Starting from UNKNOWN makes the first READWRITE count as a change and be posted. A camera that
  // answers UNKNOWN from the start, such as one whose privilege register reads 0, equals this
  // value, so the thread goes on polling instead of taking it for a loss.
  DEVICE_ACCESS_STATUS last = DEVICE_ACCESS_STATUS_UNKNOWN;
  for (;;) {
    DWORD result = WaitForSingleObject(stopEvent_, pollMs);
    if (result == WAIT_OBJECT_0 || result == WAIT_FAILED) break;
    if (result != WAIT_TIMEOUT) continue;
    DEVICE_ACCESS_STATUS status = remote_->GetAccessStatus();
    if (status == last) continue;
    if (ZvGenTLModuleBase* device = remote_->Parent()) {
      if (auto event = device->FindEventOfType(kZvEventDeviceConnection, false)) {
        // The trailing parentheses zero the bytes, so the id stays terminated even when strncpy
        // cuts it at one less than the field.
        auto* posted = reinterpret_cast<ZvEventDeviceConnectionRecord*>(new uint8_t[sizeof(ZvEventDeviceConnectionRecord)]());
        posted->accessStatus = status;
        std::strncpy(posted->deviceId, record.deviceID.c_str(), sizeof posted->deviceId - 1);
        event->Post(posted);
      }
    }
    // Checked after the post, so the loss reaches the event before the thread ends.
    if (status == DEVICE_ACCESS_STATUS_NOACCESS || status == DEVICE_ACCESS_STATUS_UNKNOWN) {
      ZV_LOG(kZvLogError, kName, "%s Camera Disconnected!", kName);
      break;
    }
    last = status;
  }
  ZV_LOG(kZvLogDebug, kName, "%s Heartbeat thread Exiting...", kName);
}

// The base class is initialised before the members, so it reads the id before the record is moved
// from. The heartbeat thread is only created here; Open starts it.
ZvGevRemoteDevice::ZvGevRemoteDevice(std::shared_ptr<NXI::CameraBase> camera, ZvGevDeviceInfo record,
                                     ZvGenTLModuleBase* device)
    : ZvGenTLModuleBase(record.deviceID, device), camera_(std::move(camera)), record_(std::move(record)),
      heartbeat_(std::make_unique<ZvGevThreadHeartbeat>(this)) {
  _setupPort(kZvModuleRemoteDevice, "Device", 0, nullptr);
}

ZvGevRemoteDevice::~ZvGevRemoteDevice() {
  Close();
  // The thread polls through the camera, so it goes before the camera is released. Close alone
  // does not cover this, since it returns early when the device is not open.
  heartbeat_.reset();
  camera_.reset();
}

std::shared_ptr<NXI::DataStreamInterface> ZvGevRemoteDevice::CreateStream(const ZvString& id, uint64_t bufferCount) {
  auto velora = std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>(camera_);
  if (velora == nullptr) return nullptr;
  try {
    return velora->_createDataStream(id.str(), bufferCount == 0 ? kDefaultStreamBuffers : bufferCount,
                                     kStreamSecondParameter);
  } catch (const NXI::GenericException&) {
    return nullptr;
  }
}

GC_ERROR ZvGevRemoteDevice::StartAcquisition() {
  static const char* const kName = "ZvGevRemoteDevice::StartAcquisition";
  return acquisitionCall(kName, [&] { camera_->startAcquisition(kUnlimitedFrames); }, [](const char* name, auto code) {
    ZV_LOG(kZvLogError, name, "%s failed to start acquisition, error code: %d", name, code);
  });
}

GC_ERROR ZvGevRemoteDevice::StopAcquisition() {
  static const char* const kName = "ZvGevRemoteDevice::StopAcquisition";
  return acquisitionCall(kName, [&] { camera_->stopAcquisition(); }, [](const char* name, auto code) {
    ZV_LOG(kZvLogError, name, "Failed to stop acquisition, error code: %d", code);
  });
}

GC_ERROR ZvGevRemoteDevice::AbortAcquisition() {
  static const char* const kName = "ZvGevRemoteDevice::AbortAcquisition";
  return acquisitionCall(kName, [&] { camera_->abortAcquisition(); }, [](const char* name, auto code) {
    ZV_LOG(kZvLogError, name, "Failed to abort acquisition, error code: %d", code);
  });
}

ZvGevDeviceInfo ZvGevRemoteDevice::Record() const {
  std::lock_guard guard(lock_);
  return record_;
}

// The backend can fail by return code or by exception, and both end as a GenTL code. The value is
// written only on success, so a caller keeps what it had. The function takes no lock itself, which
// lets Open call it while holding one.
GC_ERROR ZvGevRemoteDevice::_gvcpReadReg(uint32_t address, uint32_t* value) {
  if (camera_ == nullptr) return GC_ERR_NOT_INITIALIZED;
  uint8_t bytes[4] = {};
  int32_t length = sizeof bytes;
  try {
    int32_t code = camera_->readMemory(address, bytes, &length);
    if (code != 0) return ZvGenTLErrorOfBackend(code);
  } catch (const NXI::GenericException& error) {
    return ZvGenTLErrorOfBackend(error.code);
  }
  *value = fromBigEndian(bytes);
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevRemoteDevice::Open(DEVICE_ACCESS_FLAGS flags) {
  static const char* const kName = "ZvGevRemoteDevice::Open";
  {
    std::lock_guard guard(lock_);
    if (opened_ != 0) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_IN_USE", kName);
      return GC_ERR_RESOURCE_IN_USE;
    }
  }
  if (camera_ == nullptr) return GC_ERR_INVALID_HANDLE;
  try {
    // A failed open returns before any state changes, so Open can be tried again.
    camera_->open(kCameraOpenMode, kCameraOpenTimeoutMs);
  } catch (const NXI::GenericException& error) {
    GC_ERROR code = ZvGenTLErrorOfBackend(error.code);
    ZV_LOG(kZvLogError, kName, "%s failed! openCamera %d", kName, code);
    return code;
  }
  // A read-only open skips both registers and keeps the record's values; so does a register whose
  // read fails.
  if (flags != kAccessReadOnly) {
    uint32_t value = 0;
    std::lock_guard guard(lock_);
    if (_gvcpReadReg(kHeartbeatTimeoutReg, &value) == GC_ERR_SUCCESS) record_.heartbeatTimeoutMs = value;
    if (_gvcpReadReg(kGvcpCapabilityReg, &value) == GC_ERR_SUCCESS) record_.gvcpCapability = value;
  }
  std::vector<ZvString> urls;
  // One byte more than the 512 of a URL register leaves room for the terminator.
  char url[kUrlLength + 1] = {};
  for (uint32_t address : {kFirstUrlReg, kSecondUrlReg}) {
    int32_t length = kUrlLength;
    try {
      camera_->readMemory(address, url, &length);
    } catch (const NXI::GenericException&) {
    }
    url[kUrlLength] = '\0';  // the camera's text is bounded by its register
    urls.emplace_back(url);
  }
  SetURLs(urls);
  bool bigEndian = false;
  {
    std::lock_guard guard(lock_);
    // Only the top bit counts: a device mode of 0x80000001 is big-endian, 0x00000001 is not.
    bigEndian = (record_.deviceMode & kDeviceModeBigEndian) != 0;
    opened_ = 1;
  }
  _setAccess(true, flags != kAccessReadOnly, bigEndian);
  // Started last, because the thread copies the time-out read above when it begins. Port access
  // answers GC_ERR_IO until it runs.
  heartbeat_->Start();
  return GC_ERR_SUCCESS;
}

void ZvGevRemoteDevice::Close() {
  static const char* const kName = "ZvGevRemoteDevice::Close";
  {
    // The flag is cleared under the lock, so a second Close, or the one in the destructor, returns
    // at once. The lock is released before the join below: the starting thread takes it in Record,
    // and holding it here could leave both waiting.
    std::lock_guard guard(lock_);
    if (opened_ == 0) return;
    opened_ = 0;
  }
  // Must come before the camera closes; a poll of a closed camera gives UNKNOWN, which the thread
  // would report as a lost connection.
  heartbeat_->Stop();
  try {
    camera_->close();
  } catch (const NXI::GenericException& error) {
    // A failed close is only logged; the module counts as closed either way.
    ZV_LOG(kZvLogWarning, kName, "%s failed! Device close %d", kName, ZvGenTLErrorOfBackend(error.code));
  }
}

// A camera that is not open gives UNKNOWN and a failed register read gives NOACCESS. A privilege
// of 1 or 2 gives READWRITE, any other value UNKNOWN, so 0 (no privilege held) is UNKNOWN.
DEVICE_ACCESS_STATUS ZvGevRemoteDevice::GetAccessStatus() {
  static const char* const kName = "ZvGevRemoteDevice::GetAccessStatus";
  if (camera_ == nullptr || !camera_->isOpen()) return DEVICE_ACCESS_STATUS_UNKNOWN;
  uint32_t privilege = 0;
  GC_ERROR code = _gvcpReadReg(kControlChannelPrivilegeReg, &privilege);
  if (code != GC_ERR_SUCCESS) {
    ZV_LOG(kZvLogError, kName, "%s failed! ReadPort: address:0x%x error:%d", kName, kControlChannelPrivilegeReg, code);
    return DEVICE_ACCESS_STATUS_NOACCESS;
  }
  ZV_LOG(kZvLogInfo, kName, "%s currentAccessStatus:%d", kName, static_cast<int>(privilege));
  return privilege == kPrivilegeExclusive || privilege == kPrivilegeControl ? DEVICE_ACCESS_STATUS_READWRITE
                                                                              : DEVICE_ACCESS_STATUS_UNKNOWN;
}

// The order decides the answer: a null buffer on a closed camera gives GC_ERR_NOT_INITIALIZED, not
// a parameter error. The size pointer is read only after the argument check has passed.
GC_ERROR ZvGevRemoteDevice::_checkPortAccess(const char* name, const void* buffer, const size_t* size) {
  if (camera_ == nullptr || !camera_->isOpen()) return GC_ERR_NOT_INITIALIZED;
  if (!heartbeat_->IsRunning()) return GC_ERR_IO;
  if (!PortArgumentsGiven(name, buffer, size)) return GC_ERR_INVALID_PARAMETER;
  // The callers narrow the size to int32_t for the backend; 0x80000000 would turn negative there.
  if (*size > static_cast<size_t>(INT32_MAX)) return GC_ERR_INVALID_PARAMETER;
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevRemoteDevice::ReadPort(uint64_t address, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevRemoteDevice::ReadPort";
  if (GC_ERROR checked = _checkPortAccess(kName, buffer, size); checked != GC_ERR_SUCCESS) return checked;
  int32_t length = static_cast<int32_t>(*size);
  try {
    // A returned code and a thrown one go through the same mapping, so callers see one set of
    // errors.
    return ZvGenTLErrorOfBackend(camera_->readMemory(address, buffer, &length));
  } catch (const NXI::GenericException& error) {
    return ZvGenTLErrorOfBackend(error.code);
  }
}

GC_ERROR ZvGevRemoteDevice::WritePort(uint64_t address, const void* buffer, size_t* size) {
  static const char* const kName = "ZvGevRemoteDevice::WritePort";
  if (GC_ERROR checked = _checkPortAccess(kName, buffer, size); checked != GC_ERR_SUCCESS) return checked;
  int32_t length = static_cast<int32_t>(*size);
  try {
    return ZvGenTLErrorOfBackend(camera_->writeMemory(address, buffer, &length));
  } catch (const NXI::GenericException& error) {
    return ZvGenTLErrorOfBackend(error.code);
  }
}
