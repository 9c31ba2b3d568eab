/*
 * Runs one camera for a GenTL client: it builds the remote device and a single data stream,
 * answers information queries, and serves a register map for the module's own port. Open creates
 * both objects and enters them in ZvGevController; Close takes them down in an order that keeps
 * the stream's pointer to the remote device valid. Queries use the remote device's record while
 * that object exists and the record given at construction otherwise. Camera registers that GetInfo
 * reads live need a successful Open first. The stream selector and the description path are shared
 * between port calls under lock_.
 */
#include "ZvGevDevice.h"

#include "ZvGenTLHelpers.h"
#include "ZvGenTLInfo.h"
#include "ZvGenTLLog.h"
#include "ZvGenTLResources.h"
#include "ZvGevController.h"
#include "ZvGevDataStream.h"
#include "nxi/nxi.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Device register map.
constexpr uint64_t kDeviceIDReg = 0x70000;
constexpr uint64_t kDeviceVendorNameReg = 0x70100;
constexpr uint64_t kDeviceModelNameReg = 0x70200;
constexpr uint64_t kDeviceAccessStatusReg = 0x70300;
constexpr uint64_t kStreamSelectorReg = 0x70304;
// Gives the ID of the stream that kStreamSelectorReg points at, so the selector is written first.
constexpr uint64_t kStreamIDReg = 0x70308;
constexpr uint64_t kNrStreamsReg = 0x70408;
constexpr uint64_t kDeviceMACAddressReg = 0x7040C;
constexpr uint64_t kDeviceIPAddressReg = 0x70410;
constexpr uint64_t kDeviceSubnetMaskReg = 0x70414;
constexpr uint64_t kDeviceGatewayReg = 0x70418;
constexpr uint64_t kDescriptionPathReg = 0x7041C;
// A write here applies the path stored at kDescriptionPathReg, whatever value is written; a read
// gives 0.
constexpr uint64_t kDescriptionSwitchReg = 0x7052C;
constexpr uint64_t kAckTimeoutReg = 0x70601;
constexpr uint64_t kRetryCountReg = 0x70602;
constexpr uint64_t kHeartbeatTimeoutReg = 0x70603;

// Camera registers read live.
constexpr uint32_t kUserDefinedNameReg = 0xE8;
constexpr uint32_t kUserDefinedNameLength = 512;
// The two halves of one 64-bit frequency, fetched in separate reads and joined in GetInfo.
constexpr uint32_t kTickFrequencyHighReg = 0x93C;
constexpr uint32_t kTickFrequencyLowReg = 0x940;
constexpr uint32_t kPersistentIpReg = 0x64C;
constexpr uint32_t kPersistentSubnetReg = 0x65C;
constexpr uint32_t kPersistentGatewayReg = 0x66C;

// The widening comes before the shift because shifting a 32-bit value by 32 is undefined. With
// macHigh 0x0011 and macLow 0x22334455 the result is 0x001122334455.
uint64_t macOf(const ZvGevDeviceInfo& info) { return (uint64_t{info.macHigh} << 32) | info.macLow; }

}  // namespace

// The base class takes record.deviceID before record is moved into record_. Likewise camera_ is
// declared before cameraBase_, so the cast sees the pointer before it is moved away. A camera of
// another type leaves camera_ null, which makes the control timing registers unavailable.
ZvGevDevice::ZvGevDevice(std::shared_ptr<NXI::CameraBase> camera, ZvGevDeviceInfo record, ZvGenTLModuleBase* interface)
    : ZvGenTLModuleBase(record.deviceID, interface), record_(std::move(record)),
      camera_(std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>(camera)), cameraBase_(std::move(camera)) {
  _setupPort(kZvModuleDevice, "DevicePort", kZvResourceDeviceXml, "RiVazEDAdo_DEV.xml");
}

// Lets an owner delete a device that is still open; after an earlier Close the teardown is
// skipped.
ZvGevDevice::~ZvGevDevice() {
  if (_isOpen(opened_)) Close();
}

// Builds the parts in locals and hands them to the members once the steps that can return an error
// are done, so a failed call leaves remote_ and streams_ as they were. A device that is already
// open is refused, since a second run would replace the remote device its stream points to.
GC_ERROR ZvGevDevice::Open(DEVICE_ACCESS_FLAGS flags) {
  static const char* const kName = "ZvGevDevice::Open";
  {
    // Held for the check alone, so the lock is free while remote->Open talks to the camera.
    std::lock_guard guard(lock_);
    if (opened_ != 0) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_IN_USE", kName);
      return GC_ERR_RESOURCE_IN_USE;
    }
  }
  auto remote = std::make_unique<ZvGevRemoteDevice>(cameraBase_, record_, this);
  GC_ERROR result = remote->Open(flags);
  if (result != GC_ERR_SUCCESS) {
    ZV_LOG(kZvLogError, kName, "%s failed! ZvGevRemoteDevice::Open %d", kName, result);
    return result;
  }
  // The stream gets the raw address of the remote device. Moving the unique_ptr below transfers
  // ownership without moving the object, so that address stays good.
  auto* stream = new (std::nothrow) ZvGevDataStream(remote.get(), 0, this);
  if (stream == nullptr || !stream->Created()) {
    // Deleting null does nothing, so this serves a failed allocation as well as a stream that was
    // not created. The stream goes before the remote device it was built on.
    delete stream;
    remote->Close();
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_ERROR", kName);
    return GC_ERR_ERROR;
  }
  remote_ = std::move(remote);
  streams_.Add(stream);
  // Registration follows the last step that can return an error, so no error path has to take
  // handles out again.
  ZvGevController::Instance().RegisterModule(stream);
  ZvGevController::Instance().RegisterModule(remote_.get());
  ZvGevController::Instance().RegisterModule(this);
  std::lock_guard guard(lock_);
  opened_ = 1;
  return GC_ERR_SUCCESS;
}

// When _markClosed refuses, GC_ERR_ERROR comes back and nothing is torn down. Otherwise the
// streams go first, because they were built on the raw pointer to the remote device, and remote_
// is destroyed last.
GC_ERROR ZvGevDevice::Close() {
  static const char* const kName = "ZvGevDevice::Close";
  if (!_markClosed(opened_, kName)) return GC_ERR_ERROR;
  // The true argument takes the entry out of the list, so index 0 is the next stream on each pass
  // and the loop ends on an empty list.
  while (ZvGenTLModuleBase* stream = streams_.At(0, true)) {
    ZvGevController::Instance().UnregisterModule(stream);
    delete stream;
  }
  // The handle leaves the registry while the object still exists; after remote_.reset() the
  // pointer would be stale.
  ZvGevController::Instance().UnregisterModule(remote_.get());
  ZvGevController::Instance().UnregisterModule(this);
  remote_.reset();
  return GC_ERR_SUCCESS;
}

// Hands out the remote device as the port, not this module. The device keeps ownership, so the
// handle ends with Close.
GC_ERROR ZvGevDevice::GetPort(PORT_HANDLE* handle) {
  static const char* const kName = "ZvGevDevice::GetPort";
  if (handle == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  *handle = remote_.get();
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevDevice::GetNumDataStreams(uint32_t* count) {
  static const char* const kName = "ZvGevDevice::GetNumDataStreams";
  if (count == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  *count = streams_.Count();
  return GC_ERR_SUCCESS;
}

// Valid indexes run from 0 to one less than GetNumDataStreams reports. This call has no type
// output, hence the null type passed on.
GC_ERROR ZvGevDevice::GetDataStreamID(uint32_t index, char* buffer, size_t* size) {
  static const char* const kName = "ZvGevDevice::GetDataStreamID";
  if (size == nullptr) return GC_ERR_INVALID_PARAMETER;
  ZvGenTLModuleBase* stream = streams_.At(index, false);
  if (stream == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_INDEX", kName);
    return GC_ERR_INVALID_INDEX;
  }
  ZeroInfoBuffer(buffer, size);
  return WriteInfoString(stream->GetID(), nullptr, buffer, size);
}

// Opens the stream object that Open already made; no new stream is created here. *handle is
// written only on success.
GC_ERROR ZvGevDevice::OpenDataStream(const char* id, DS_HANDLE* handle) {
  static const char* const kName = "ZvGevDevice::OpenDataStream";
  if (id == nullptr || handle == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The false argument leaves the stream in the list, which is where Close later finds it for
  // deletion.
  auto* stream = dynamic_cast<ZvGevDataStream*>(streams_.FindByID(ZvString(id), false));
  if (stream == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_ID", kName);
    return GC_ERR_INVALID_ID;
  }
  GC_ERROR result = stream->Open();
  if (result == GC_ERR_SUCCESS) *handle = stream;
  return result;
}

// Reads one 32-bit camera register through the remote device, and gives GC_ERR_NOT_INITIALIZED
// when there is none. The caller's name goes into method so that the log names the query that
// failed; what serves the log only.
GC_ERROR ZvGevDevice::_readCamera32(const char* method, const char* what, uint32_t address, uint32_t* value) {
  GC_ERROR code = remote_ != nullptr ? remote_->_gvcpReadReg(address, value) : GC_ERR_NOT_INITIALIZED;
  if (code != GC_ERR_SUCCESS) ZV_LOG(kZvLogError, method, "%s ReadPort(%s):%d", method, what, code);
  return code;
}

// Answers from a copy of the record where it can and goes to the camera for the user defined name,
// the tick frequency and the persistent addresses. On a closed device the recorded fields still
// work, while those live ones return GC_ERR_NOT_INITIALIZED.
GC_ERROR ZvGevDevice::GetInfo(DEVICE_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevDevice::GetInfo";
  if (GC_ERROR begun = BeginModuleInfo(kName, type, buffer, size); begun != GC_ERR_SUCCESS) return begun;
  ZvGevDeviceInfo info = remote_ != nullptr ? remote_->Record() : record_;
  uint32_t value = 0;
  GC_ERROR code = GC_ERR_SUCCESS;
  // Switching on the plain number lets the commands from 0xB000 up stand beside the low-numbered
  // ones without being enumerators.
  switch (static_cast<uint32_t>(command)) {
    case 0: return WriteInfoString(info.deviceID, type, buffer, size);
    case 1: return WriteInfoString(info.vendorName, type, buffer, size);
    case 2: return WriteInfoString(info.modelName, type, buffer, size);
    case 3: return WriteInfoString(info.tlType, type, buffer, size);
    case 4: return WriteInfoString(info.displayName, type, buffer, size);
    case 5:
      return WriteInfoInt32(remote_ != nullptr ? remote_->GetAccessStatus() : DEVICE_ACCESS_STATUS_UNKNOWN, type,
                            buffer, size);
    case 6: {
      char name[kUserDefinedNameLength] = {};
      size_t length = sizeof name;
      code = remote_ != nullptr ? remote_->ReadPort(kUserDefinedNameReg, name, &length) : GC_ERR_NOT_INITIALIZED;
      if (code != GC_ERR_SUCCESS) {
        ZV_LOG(kZvLogError, "ZvGevDevice::_getUserDefinedName", "%s ReadPort(GVCP_USERDEFINED_NAME):%d",
               "ZvGevDevice::_getUserDefinedName", code);
        return code;
      }
      // The camera may fill the whole buffer, so the last byte is forced to a terminator; at most
      // 511 characters are returned.
      name[sizeof name - 1] = '\0';
      return WriteInfoString(name, type, buffer, size);
    }
    case 7: return WriteInfoString(info.serialNumber, type, buffer, size);
    case 8: return WriteInfoString(info.version, type, buffer, size);
    case 9: {
      // Either read can fail, and then nothing is written to the caller's buffer. A high word of 1
      // with a low word of 0 gives 4294967296.
      uint32_t low = 0, high = 0;
      static const char* const kMethod = "ZvGevDevice::_getTimestampFreq";
      if ((code = _readCamera32(kMethod, "GVCP_TIMESTAMP_TICK_FREQUENCY_LO", kTickFrequencyLowReg, &low)) != 0) return code;
      if ((code = _readCamera32(kMethod, "GVCP_TIMESTAMP_TICK_FREQUENCY_HI", kTickFrequencyHighReg, &high)) != 0)
        return code;
      return WriteInfoUInt64((uint64_t{high} << 32) | low, type, buffer, size);
    }
    case 0xB000: return WriteInfoUInt64(macOf(info), type, buffer, size);
    case 0xB001: return WriteInfoUInt32(info.currentIp, type, buffer, size);
    case 0xB002: return WriteInfoUInt32(info.currentSubnetMask, type, buffer, size);
    case 0xB003: return WriteInfoUInt32(info.defaultGateway, type, buffer, size);
    // The word numbers run against the command numbers: 0xB004 gives word 6 and 0xB005 word 5.
    // ZvGevInterface::_deviceInfo pairs them the same way, and the two must stay in step, since
    // either may answer the same query.
    case 0xB004: return WriteInfoUInt32(info.gigeWord6, type, buffer, size);
    case 0xB005: return WriteInfoUInt32(info.gigeWord5, type, buffer, size);
    // The persistent settings are read from the camera on each query, unlike the current addresses
    // above, which come from the record.
    case 0xB006:
      if ((code = _readCamera32("ZvGevDevice::_getPersistentIP", "GVCP_PERSISTENT_IP", kPersistentIpReg, &value)) != 0)
        return code;
      return WriteInfoUInt32(value, type, buffer, size);
    case 0xB007:
      if ((code = _readCamera32("ZvGevDevice::_getPersistentSubnet", "GVCP_PERSISTENT_SUBNET", kPersistentSubnetReg,
                                &value)) != 0)
        return code;
      return WriteInfoUInt32(value, type, buffer, size);
    case 0xB008:
      if ((code = _readCamera32("ZvGevDevice::_getPersistentGateway", "GVCP_PERSISTENT_GATEWAY",
                                kPersistentGatewayReg, &value)) != 0)
        return code;
      return WriteInfoUInt32(value, type, buffer, size);
    default:
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_IMPLEMENTED :%d", kName, command);
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

// The backend returns the three timings together, and address picks one; whatever is neither the
// acknowledge timeout nor the retry count yields the heartbeat. Failures can come as a code or as
// an exception, and both go through ZvGenTLErrorOfBackend. *value is set only on success.
GC_ERROR ZvGevDevice::_controlTiming(uint64_t address, uint32_t* value) {
  if (camera_ == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  uint32_t ack = 0, retries = 0, heartbeat = 0;
  try {
    int32_t code = camera_->getControlChannelTimings(&ack, &retries, &heartbeat);
    if (code != 0) return ZvGenTLErrorOfBackend(code);
  } catch (const NXI::GenericException& error) {
    return ZvGenTLErrorOfBackend(error.code);
  }
  *value = address == kAckTimeoutReg ? ack : address == kRetryCountReg ? retries : heartbeat;
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevDevice::_setControlTiming(uint64_t address, uint32_t value) {
  if (camera_ == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // 0 keeps a value: only the written one changes.
  try {
    // Writing 500 to kAckTimeoutReg makes this call (500, 0, 0), so the retry count and heartbeat
    // stay as they are.
    int32_t code = camera_->setControlChannelTimings(address == kAckTimeoutReg ? value : 0,
                                                     address == kRetryCountReg ? value : 0,
                                                     address == kHeartbeatTimeoutReg ? value : 0);
    return ZvGenTLErrorOfBackend(code);
  } catch (const NXI::GenericException& error) {
    return ZvGenTLErrorOfBackend(error.code);
  }
}

// Serves the module's register map. State under lock_ is copied out and the lock released before
// the answer is written, and an address outside the map gives GC_ERR_NOT_IMPLEMENTED.
GC_ERROR ZvGevDevice::ReadPort(uint64_t address, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevDevice::ReadPort";
  if (!PortArgumentsGiven(kName, buffer, size)) return GC_ERR_INVALID_PARAMETER;
  // A port read reports no data type, so the type that the info writers fill in ends in this
  // local.
  INFO_DATATYPE type = 0;
  ZvGevDeviceInfo info = remote_ != nullptr ? remote_->Record() : record_;
  auto text = [&](const ZvString& value) {
    ZeroInfoBuffer(buffer, size);
    return WriteInfoString(value, &type, buffer, size);
  };
  uint32_t value = 0;
  switch (address) {
    case kZvDescriptionAddress: return _readDescription(buffer, size);
    case kDeviceIDReg: return text(info.deviceID);
    case kDeviceVendorNameReg: return text(info.vendorName);
    case kDeviceModelNameReg: return text(info.modelName);
    case kDeviceAccessStatusReg:
      return WriteInfoInt32(remote_ != nullptr ? remote_->GetAccessStatus() : DEVICE_ACCESS_STATUS_UNKNOWN, &type,
                            buffer, size);
    case kStreamSelectorReg: {
      std::unique_lock guard(lock_);
      value = streamSelector_;
      guard.unlock();
      return WriteInfoUInt32(value, &type, buffer, size);
    }
    case kStreamIDReg: {
      std::unique_lock guard(lock_);
      value = streamSelector_;
      guard.unlock();
      // A selector beyond the list is no error here: with one stream and a selector of 1 the
      // lookup finds nothing and the client reads an empty string.
      ZvGenTLModuleBase* stream = streams_.At(value, false);
      return text(stream != nullptr ? stream->GetID() : ZvString());
    }
    case kNrStreamsReg: return WriteInfoUInt32(streams_.Count(), &type, buffer, size);
    case kDeviceMACAddressReg: return WriteInfoUInt64(macOf(info), &type, buffer, size);
    case kDeviceIPAddressReg: return WriteInfoUInt32(info.currentIp, &type, buffer, size);
    case kDeviceSubnetMaskReg: return WriteInfoUInt32(info.currentSubnetMask, &type, buffer, size);
    case kDeviceGatewayReg: return WriteInfoUInt32(info.defaultGateway, &type, buffer, size);
    case kDescriptionPathReg: {
      std::unique_lock guard(lock_);
      ZvString path(descriptionPath_);
      guard.unlock();
      return text(path);
    }
    case kDescriptionSwitchReg: return WriteInfoUInt32(0, &type, buffer, size);
    case kAckTimeoutReg:
    case kRetryCountReg:
    case kHeartbeatTimeoutReg: {
      GC_ERROR code = _controlTiming(address, &value);
      if (code != GC_ERR_SUCCESS) return code;
      return WriteInfoUInt32(value, &type, buffer, size);
    }
    default: return GC_ERR_NOT_IMPLEMENTED;
  }
}

// Only the stream selector, the description path with its switch, and the three timings can be
// written; other addresses, the read-only registers among them, give GC_ERR_NOT_IMPLEMENTED.
GC_ERROR ZvGevDevice::WritePort(uint64_t address, const void* buffer, size_t* size) {
  static const char* const kName = "ZvGevDevice::WritePort";
  if (!PortArgumentsGiven(kName, buffer, size)) return GC_ERR_INVALID_PARAMETER;
  uint32_t value = 0;
  switch (address) {
    case kStreamSelectorReg: {
      if (!ReadPortUInt32(buffer, *size, &value)) return GC_ERR_BUFFER_TOO_SMALL;
      std::lock_guard guard(lock_);
      // Stored without a range check; the read of kStreamIDReg copes with an index that has no
      // stream.
      streamSelector_ = value;
      return GC_ERR_SUCCESS;
    }
    case kDescriptionPathReg: {
      std::lock_guard guard(lock_);
      // Longer input is cut so that the terminator fits: 600 bytes written become 511 characters
      // with the terminator at index 511. The input itself needs no terminator.
      size_t count = std::min<size_t>(*size, sizeof descriptionPath_ - 1);
      std::memcpy(descriptionPath_, buffer, count);
      descriptionPath_[count] = '\0';
      return GC_ERR_SUCCESS;
    }
    case kDescriptionSwitchReg: {
      ZvString path;
      {
        // The path is copied so that the lock is not held across SetURLs.
        std::lock_guard guard(lock_);
        path = ZvString(descriptionPath_);
      }
      if (!path.IsEmpty() && remote_ != nullptr) {
        remote_->SetURLs({ZvStringFormat("file:///%s", EncodeSpaces(path).c_str())});
      }
      return GC_ERR_SUCCESS;
    }
    case kAckTimeoutReg:
    case kRetryCountReg:
    case kHeartbeatTimeoutReg:
      if (!ReadPortUInt32(buffer, *size, &value)) return GC_ERR_BUFFER_TOO_SMALL;
      return _setControlTiming(address, value);
    default: return GC_ERR_NOT_IMPLEMENTED;
  }
}
