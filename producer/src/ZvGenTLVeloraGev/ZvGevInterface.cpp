/*
 * Finds the cameras on one network adapter and creates, lists and closes the device modules for
 * them. Discovery has two stages: _discover fills pending_ from the adapter, and _mergeDeviceList
 * then carries the differences into published_, the list that counts, indexes, lookups and the
 * register map use. A camera therefore has to be published by an update before OpenDevice accepts
 * its ID. Devices that are open sit in devices_ and answer their own information queries, while
 * the others are answered from the published record. lock_ guards the two lists, the selector and
 * the update flag, and is released before a wait for discovery.
 */
#include "ZvGevInterface.h"

#include "ZvGenTLHelpers.h"
#include "ZvGenTLInfo.h"
#include "ZvGenTLLog.h"
#include "ZvGenTLResources.h"
#include "ZvGevController.h"
#include "ZvGevDevice.h"
#include "nxi/nxi.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

namespace {

// Interface register map.
constexpr uint64_t kInterfaceIDReg = 0x60000;
constexpr uint64_t kDeviceUpdateListReg = 0x60104;
// Chooses the entry of the published list that the device registers below describe, so it is
// written before they are read.
constexpr uint64_t kDeviceSelectorReg = 0x60108;
constexpr uint64_t kDeviceIDReg = 0x6010C;
constexpr uint64_t kDeviceVendorNameReg = 0x6020C;
constexpr uint64_t kDeviceModelNameReg = 0x6030C;
constexpr uint64_t kDeviceAccessStatusReg = 0x6040C;
constexpr uint64_t kNrDevicesReg = 0x60410;
constexpr uint64_t kGatewaySelectorReg = 0x60414;
constexpr uint64_t kNrGatewaysReg = 0x60418;
constexpr uint64_t kGatewayReg = 0x6041C;
constexpr uint64_t kInterfaceMACAddressReg = 0x60420;
constexpr uint64_t kSubnetSelectorReg = 0x60428;
constexpr uint64_t kNrSubnetsReg = 0x60430;
constexpr uint64_t kSubnetIPAddressReg = 0x60434;
constexpr uint64_t kSubnetMaskReg = 0x60438;
constexpr uint64_t kDeviceIPAddressReg = 0x6043C;
constexpr uint64_t kDeviceSubnetMaskReg = 0x60440;
constexpr uint64_t kDeviceMACAddressReg = 0x60444;
constexpr uint64_t kUndescribedWriteReg = 0x60448;

// The wait used when an update is started through the register; UpdateDeviceList takes its limit
// from the caller instead.
constexpr int64_t kRegisterUpdateTimeoutMs = 5000;
constexpr uint32_t kDiscoveryTimeoutSeconds = 25;

// These commands lie outside the standard enumerators, so GetInfo switches on the plain number.
constexpr uint32_t kInterfaceInfoMac = 0xA000;
constexpr uint32_t kInterfaceInfoIp = 0xA001;
constexpr uint32_t kInterfaceInfoMask = 0xA002;
constexpr uint32_t kInterfaceInfoGateway = 0xA003;

// The same numbers that ZvGevDevice::GetInfo handles, so a client can ask before and after opening
// the device.
constexpr uint32_t kDeviceInfoMac = 0xB000;
constexpr uint32_t kDeviceInfoIp = 0xB001;
constexpr uint32_t kDeviceInfoMask = 0xB002;
constexpr uint32_t kDeviceInfoGateway = 0xB003;
constexpr uint32_t kDeviceInfoWord6 = 0xB004;
constexpr uint32_t kDeviceInfoWord5 = 0xB005;

// The access modes that OpenDevice accepts; other values are answered with GC_ERR_NOT_IMPLEMENTED.
constexpr DEVICE_ACCESS_FLAGS kAccessReadOnly = 2;
constexpr DEVICE_ACCESS_FLAGS kAccessControl = 3;
constexpr DEVICE_ACCESS_FLAGS kAccessExclusive = 4;

// Camera information fields the device record takes.
constexpr int kCameraInfoUserName = 7;
constexpr int kCameraInfoVersion = 8;

uint32_t ipv4Of(const ZvString& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

// The length is bounded by the size of the array, so a field that is filled to the end without a
// terminator is not read past.
ZvString fieldText(const NXI::CameraInfo& info, int field) {
  return ZvString(std::string(info.fields[field], strnlen(info.fields[field], sizeof info.fields[field])));
}

// Ignores letter case, as _findPublished does, so the merge and the lookups agree on when two IDs
// are the same.
bool containsNoCase(const std::vector<ZvGevDeviceInfo>& list, const ZvString& id) {
  for (const auto& info : list) {
    if (info.deviceID.EqualsNoCase(id)) return true;
  }
  return false;
}

// Widened before the shift, since a 32-bit value cannot be shifted by 32. A high part of 0x0011
// and a low part of 0x22334455 give 0x001122334455.
uint64_t macOf(const ZvGevDeviceInfo& info) { return (uint64_t{info.macHigh} << 32) | info.macLow; }

}  // namespace

// Maps both returned codes and exception codes of the backend to GenTL errors, for this module and
// for ZvGevDevice. The three not-found and not-available kinds fall together into
// GC_ERR_NOT_AVAILABLE, and a code without a case becomes GC_ERR_ERROR.
GC_ERROR ZvGenTLErrorOfBackend(int32_t code) {
  switch (code) {
    case 0: return GC_ERR_SUCCESS;
    case NXI::NotFoundException::kCode:
    case NXI::NotAvailableException::kCode:
    case NXI::FunctionNotAvailableException::kCode: return GC_ERR_NOT_AVAILABLE;
    case NXI::InvalidParameterException::kCode: return GC_ERR_INVALID_PARAMETER;
    case NXI::NoImageDataAvailableException::kCode: return GC_ERR_NO_DATA;
    default: return GC_ERR_ERROR;
  }
}

// Uses the interface through a plain pointer, which is why the interface has to stop discovery
// before it goes away.
void ZvGevThreadDeviceDiscovery::discover() { interface_->_discover(); }

// The base class reads info.interfaceID before info is moved into info_. The adapter is only
// stored here and gets opened in Open.
ZvGevInterface::ZvGevInterface(ZvGevInterfaceInfo info, std::shared_ptr<NXI::NetworkInterfaceBase> adapter,
                               ZvGenTLModuleBase* system)
    : ZvGenTLModuleBase(info.interfaceID, system), info_(std::move(info)),
      discovery_(std::make_unique<ZvGevThreadDeviceDiscovery>(this)), adapter_(std::move(adapter)) {
  _setupPort(kZvModuleInterface, "InterfacePort", kZvResourceInterfaceXml, "RiVazEDAdo_IF.xml");
}

ZvGevInterface::~ZvGevInterface() {
  if (_isOpen(opened_)) Close();
  // Discovery goes first because its thread calls back into this object and uses the adapter.
  discovery_.reset();
  adapter_.reset();
}

// Needs an initialized controller and an adapter. If opening the adapter throws, the call returns
// before discovery is started or the handle registered.
GC_ERROR ZvGevInterface::Open() {
  if (!ZvGevController::Instance().IsInitialized()) return GC_ERR_ERROR;
  {
    std::lock_guard guard(lock_);
    if (adapter_ == nullptr) return GC_ERR_INVALID_PARAMETER;
    try {
      adapter_->open();
    } catch (const NXI::GenericException& error) {
      return ZvGenTLErrorOfBackend(error.code);
    }
    opened_ = adapter_->isOpen() ? 1 : 0;
  }
  // Started after the lock is released, since _discover takes lock_ itself.
  discovery_->Start();
  ZvGevController::Instance().RegisterModule(this);
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevInterface::Close() {
  static const char* const kName = "ZvGevInterface::Close";
  if (!_markClosed(opened_, kName)) return GC_ERR_ERROR;
  // No discovery may run on an adapter being closed.
  discovery_->StopAndWait();
  // An adapter error is logged and not returned, so the steps that follow still delete the devices
  // and remove the handle.
  try {
    if (adapter_ != nullptr && adapter_->isOpen()) adapter_->close();
  } catch (const NXI::GenericException& error) {
    ZV_LOG(kZvLogError, kName, "%s Interface closing error: %s", kName, error.what());
  }
  // Each device leaves the handle registry as it closes (its destructor).
  while (ZvGenTLModuleBase* device = devices_.At(0, true)) delete device;
  ZvGevController::Instance().UnregisterModule(this);
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevInterface::GetInfo(INTERFACE_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevInterface::GetInfo";
  if (GC_ERROR begun = BeginModuleInfo(kName, type, buffer, size); begun != GC_ERR_SUCCESS) return begun;
  ZvGevInterfaceInfo info;
  {
    std::lock_guard guard(lock_);
    // Copied under the lock so that the answer is written without holding it.
    info = info_;
  }
  switch (static_cast<uint32_t>(command)) {
    case INTERFACE_INFO_ID: return WriteInfoString(info.interfaceID, type, buffer, size);
    case INTERFACE_INFO_DISPLAYNAME: return WriteInfoString(info.displayName, type, buffer, size);
    case INTERFACE_INFO_TLTYPE: return WriteInfoString(info.tlType, type, buffer, size);
    // The address goes out as text here, while the register kInterfaceMACAddressReg gives it as a
    // number.
    case kInterfaceInfoMac: return WriteInfoString(info.macText, type, buffer, size);
    case kInterfaceInfoIp:
    case kInterfaceInfoMask:
    case kInterfaceInfoGateway: return WriteInfoString("", type, buffer, size);
    default:
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_IMPLEMENTED :%d", kName, command);
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

// Counts the published list, so a finished discovery shows here only after the merge.
GC_ERROR ZvGevInterface::GetNumDevices(uint32_t* count) {
  if (count == nullptr) return GC_ERR_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  *count = static_cast<uint32_t>(published_.size());
  return GC_ERR_SUCCESS;
}

// An index holds only until the next merge, which can remove entries and shift those behind them.
// The ID is copied under the lock, so the string stays valid while it is written out.
GC_ERROR ZvGevInterface::GetDeviceID(uint32_t index, char* buffer, size_t* size) {
  static const char* const kName = "ZvGevInterface::GetDeviceID";
  if (size == nullptr) return GC_ERR_INVALID_PARAMETER;
  ZvString id;
  {
    std::lock_guard guard(lock_);
    if (index >= published_.size()) {
      ZV_LOG(kZvLogInfo, kName, "%s GC_ERR_INVALID_INDEX", kName);
      return GC_ERR_INVALID_INDEX;
    }
    id = published_[index].deviceID;
  }
  ZeroInfoBuffer(buffer, size);
  return WriteInfoString(id, nullptr, buffer, size);
}

// Waits for a discovery and then publishes its result. On a timeout the published list stays as it
// was and *changed is not written; a null changed means the caller does not need the answer.
GC_ERROR ZvGevInterface::UpdateDeviceList(bool8_t* changed, uint64_t timeoutMs) {
  static const char* const kName = "ZvGevInterface::UpdateDeviceList";
  if (!discovery_->discoverAndWait(static_cast<int64_t>(timeoutMs))) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_TIMEOUT", kName);
    return GC_ERR_TIMEOUT;
  }
  bool anything = _mergeDeviceList();
  if (changed != nullptr) *changed = anything;
  return GC_ERR_SUCCESS;
}

// Brings published_ in line with pending_ and reports whether an entry came or went. With A and B
// published and B and C pending, A is erased, C is appended, and the result is true. A device
// present in both keeps its place and its older record, so a change in its other fields is neither
// copied nor reported.
bool ZvGevInterface::_mergeDeviceList() {
  std::lock_guard guard(lock_);
  bool changed = false;
  for (auto it = published_.begin(); it != published_.end();) {
    if (containsNoCase(pending_, it->deviceID)) {
      ++it;
    } else {
      // erase returns the following element, so the iterator is advanced only in the other branch.
      it = published_.erase(it);
      changed = true;
    }
  }
  for (const auto& info : pending_) {
    // Looking in published_, which grows during this loop, also drops a second pending entry with
    // the same ID.
    if (containsNoCase(published_, info.deviceID)) continue;
    published_.push_back(info);
    changed = true;
  }
  return changed;
}

// Gathers the result in a local list and swaps it in at the end, so readers of pending_ see a
// whole result and not a partial one.
void ZvGevInterface::_discover() {
  std::vector<ZvGevDeviceInfo> fresh;
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
  {
    std::lock_guard guard(lock_);
    // Holding a reference to the adapter lets the search run without lock_, so port reads and list
    // queries are not blocked for its duration.
    adapter = adapter_;
  }
  if (adapter != nullptr) {
    std::vector<std::shared_ptr<NXI::CameraBase>> cameras;
    try {
      adapter->searchCameras(kDiscoveryTimeoutSeconds, true);
      cameras = adapter->getCameras();
    } catch (const NXI::GenericException&) {
      // A failed search counts as no cameras found: pending_ becomes empty, and the next merge
      // then removes the published devices.
      cameras.clear();
    }
    for (const auto& camera : cameras) {
      if (camera == nullptr) continue;
      NXI::CameraInfo information = camera->getCameraInfo();
      ZvGevDeviceInfo record;
      record.deviceID = fieldText(information, NXI::kCameraInfoId);
      record.vendorName = fieldText(information, NXI::kCameraInfoVendor);
      record.modelName = fieldText(information, NXI::kCameraInfoDisplay);
      // The display name and the model name are both the backend's display field.
      record.displayName = record.modelName;
      record.tlType = kZvTLType;
      record.userDefinedName = fieldText(information, kCameraInfoUserName);
      record.serialNumber = fieldText(information, NXI::kCameraInfoSerial);
      record.version = fieldText(information, kCameraInfoVersion);
      fresh.push_back(std::move(record));
    }
  }
  std::lock_guard guard(lock_);
  pending_ = std::move(fresh);
}

// An open device answers for itself, with live values where it has them; otherwise the published
// record answers. An ID found in neither place gives GC_ERR_INVALID_ID.
GC_ERROR ZvGevInterface::GetDeviceInfo(const char* id, DEVICE_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                                       size_t* size) {
  static const char* const kName = "ZvGevInterface::GetDeviceInfo";
  if (size == nullptr || id == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (auto* open = dynamic_cast<ZvGevDevice*>(devices_.FindByID(ZvString(id), false))) {
    return open->GetInfo(command, type, buffer, size);
  }
  ZvGevDeviceInfo info;
  if (!_findPublished(id, &info)) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_ID", kName);
    return GC_ERR_INVALID_ID;
  }
  // Checked only on this route, because the open device makes its own argument check in GetInfo.
  if (type == nullptr) return GC_ERR_INVALID_PARAMETER;
  return _deviceInfo(info, command, type, buffer, size);
}

// Copies the entry out under the lock, so the caller can go on using it even if a merge then
// erases it. *info is left alone when nothing matches.
bool ZvGevInterface::_findPublished(const char* id, ZvGevDeviceInfo* info) const {
  std::lock_guard guard(lock_);
  for (const auto& entry : published_) {
    if (!entry.deviceID.EqualsNoCase(ZvString(id))) continue;
    *info = entry;
    return true;
  }
  return false;
}

GC_ERROR ZvGevInterface::_deviceInfo(const ZvGevDeviceInfo& info, DEVICE_INFO_CMD command, INFO_DATATYPE* type,
                                     void* buffer, size_t* size) {
  // Logged under the public method's name, since that is the call a client made.
  static const char* const kName = "ZvGevInterface::GetDeviceInfo";
  ZeroInfoBuffer(buffer, size);
  switch (static_cast<uint32_t>(command)) {
    case 0: return WriteInfoString(info.deviceID, type, buffer, size);
    case 1: return WriteInfoString(info.vendorName, type, buffer, size);
    case 2: return WriteInfoString(info.modelName, type, buffer, size);
    case 3: return WriteInfoString(info.tlType, type, buffer, size);
    case 4: return WriteInfoString(info.displayName, type, buffer, size);
    case 5: return WriteInfoInt32(DEVICE_ACCESS_STATUS_READWRITE, type, buffer, size);
    case 6: return WriteInfoString(info.userDefinedName, type, buffer, size);
    case 7: return WriteInfoString(info.serialNumber, type, buffer, size);
    case 8: return WriteInfoString(info.version, type, buffer, size);
    case 9: return WriteInfoUInt64(info.timestampFrequency, type, buffer, size);
    case kDeviceInfoMac: return WriteInfoUInt64(macOf(info), type, buffer, size);
    case kDeviceInfoIp: return WriteInfoUInt32(info.currentIp, type, buffer, size);
    case kDeviceInfoMask: return WriteInfoUInt32(info.currentSubnetMask, type, buffer, size);
    case kDeviceInfoGateway: return WriteInfoUInt32(info.defaultGateway, type, buffer, size);
    case kDeviceInfoWord6: return WriteInfoUInt32(info.gigeWord6, type, buffer, size);
    case kDeviceInfoWord5: return WriteInfoUInt32(info.gigeWord5, type, buffer, size);
    default:
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_IMPLEMENTED :%d", kName, command);
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

// The checks decide which error a client sees: already open comes before unknown ID, then an
// unsupported mode, then missing access. The device is added to devices_ only after it has opened.
GC_ERROR ZvGevInterface::OpenDevice(const char* id, DEVICE_ACCESS_FLAGS flags, DEV_HANDLE* handle) {
  static const char* const kName = "ZvGevInterface::OpenDevice";
  if (devices_.FindByID(ZvString(id), false) != nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_IN_USE", kName);
    return GC_ERR_RESOURCE_IN_USE;
  }
  ZvGevDeviceInfo info;
  if (!_findPublished(id, &info)) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_ID", kName);
    return GC_ERR_INVALID_ID;
  }
  if (flags != kAccessReadOnly && flags != kAccessControl && flags != kAccessExclusive) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_IMPLEMENTED", kName);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Read-only access needs just a status other than no access, while control and exclusive need
  // read-write. A device whose status is read-only thus opens with flag 2 and is denied with flag
  // 3.
  if (info.accessStatus == DEVICE_ACCESS_STATUS_NOACCESS ||
      (flags != kAccessReadOnly && info.accessStatus != DEVICE_ACCESS_STATUS_READWRITE)) {
    ZV_LOG(kZvLogError, kName, "%s failed! Device not accessible", kName);
    return GC_ERR_ACCESS_DENIED;
  }
  std::shared_ptr<NXI::CameraBase> camera;
  // The record holds no camera object, so the camera is looked up again in the adapter's current
  // list. The comparison is exact, which works because info.deviceID came from the same field and
  // not from the caller's spelling. Without an adapter the loop runs over an empty list.
  for (const auto& candidate : adapter_ != nullptr ? adapter_->getCameras() : decltype(adapter_->getCameras()){}) {
    if (candidate != nullptr && fieldText(candidate->getCameraInfo(), NXI::kCameraInfoId).str() == info.deviceID.str()) {
      camera = candidate;
      break;
    }
  }
  // Reached when a device is still published but the adapter no longer lists its camera.
  if (camera == nullptr) return GC_ERR_INVALID_ID;
  auto* device = new (std::nothrow) ZvGevDevice(camera, info, this);
  if (device == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_ERROR", kName);
    return GC_ERR_ERROR;
  }
  GC_ERROR result = device->Open(flags);
  if (result != GC_ERR_SUCCESS) {
    // The device is in no list yet, so it has to be deleted here.
    delete device;
    return result;
  }
  devices_.Add(device);
  *handle = device;
  return GC_ERR_SUCCESS;
}

// Accepts only handles found in this interface's own list.
GC_ERROR ZvGevInterface::CloseDevice(DEV_HANDLE handle) {
  static const char* const kName = "ZvGevInterface::CloseDevice";
  // The true argument takes the device out of the list, so the interface's Close will not meet it
  // again.
  ZvGenTLModuleBase* device = devices_.Find(handle, true);
  if (device == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_HANDLE", kName);
    return GC_ERR_INVALID_HANDLE;
  }
  auto* module = dynamic_cast<ZvGevDevice*>(device);
  GC_ERROR result = module != nullptr ? module->Close() : GC_ERR_SUCCESS;
  // The device was closed explicitly to get its result; its destructor calls Close only if it is
  // still open.
  if (result == GC_ERR_SUCCESS) delete device;
  return result;
}

// The selector may point past the list, because WritePort stores it unchecked and a merge can
// shrink the list. The bound is therefore tested at each read, and false tells ReadPort to give
// empty text or 0.
bool ZvGevInterface::_selected(ZvGevDeviceInfo* info) const {
  std::lock_guard guard(lock_);
  if (deviceSelector_ >= published_.size()) return false;
  *info = published_[deviceSelector_];
  return true;
}

// Takes one snapshot of the shared state and answers the interface's own registers from it.
// Addresses not matched there go on to the second switch, which describes the selected device.
GC_ERROR ZvGevInterface::ReadPort(uint64_t address, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevInterface::ReadPort";
  if (!PortArgumentsGiven(kName, buffer, size)) return GC_ERR_INVALID_PARAMETER;
  INFO_DATATYPE type = 0;
  ZvGevDeviceInfo device;
  bool selected = false;
  ZvGevInterfaceInfo info;
  uint32_t running = 0, selector = 0, count = 0;
  {
    std::lock_guard guard(lock_);
    info = info_;
    running = updateRunning_;
    selector = deviceSelector_;
    count = static_cast<uint32_t>(published_.size());
  }
  auto text = [&](const ZvString& value) {
    ZeroInfoBuffer(buffer, size);
    return WriteInfoString(value, &type, buffer, size);
  };
  switch (address) {
    case kZvDescriptionAddress: return _readDescription(buffer, size);
    case kInterfaceIDReg: return text(info.interfaceID);
    case kDeviceUpdateListReg: return WriteInfoUInt32(running, &type, buffer, size);
    case kDeviceSelectorReg: return WriteInfoUInt32(selector, &type, buffer, size);
    case kNrDevicesReg: return WriteInfoUInt32(count, &type, buffer, size);
    // One gateway and one subnet are offered, so both selectors read 0 and both counts read 1.
    case kGatewaySelectorReg: return WriteInfoUInt32(0, &type, buffer, size);
    case kNrGatewaysReg: return WriteInfoUInt32(1, &type, buffer, size);
    case kGatewayReg: return WriteInfoUInt32(ipv4Of(info.gatewayText), &type, buffer, size);
    case kInterfaceMACAddressReg: return WriteInfoUInt64(MacTextToNumber(info.macText), &type, buffer, size);
    case kSubnetSelectorReg: return WriteInfoUInt32(0, &type, buffer, size);
    case kNrSubnetsReg: return WriteInfoUInt32(1, &type, buffer, size);
    case kSubnetIPAddressReg: return WriteInfoUInt32(ipv4Of(info.ipAddressText), &type, buffer, size);
    case kSubnetMaskReg: return WriteInfoUInt32(ipv4Of(info.subnetMaskText), &type, buffer, size);
    default: break;
  }
  // Fetched only for addresses the first switch did not handle; _selected takes lock_ itself, and
  // the snapshot has already released it.
  selected = _selected(&device);
  switch (address) {
    case kDeviceIDReg: return text(selected ? device.deviceID : ZvString());
    case kDeviceVendorNameReg: return text(selected ? device.vendorName : ZvString());
    case kDeviceModelNameReg: return text(selected ? device.modelName : ZvString());
    case kDeviceAccessStatusReg:
      return WriteInfoUInt32(selected ? static_cast<uint32_t>(device.accessStatus) : 0, &type, buffer, size);
    case kDeviceIPAddressReg: return WriteInfoUInt32(selected ? device.currentIp : 0, &type, buffer, size);
    case kDeviceSubnetMaskReg: return WriteInfoUInt32(selected ? device.currentSubnetMask : 0, &type, buffer, size);
    case kDeviceMACAddressReg: return WriteInfoUInt64(selected ? macOf(device) : 0, &type, buffer, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
  }
}

// Three kinds of write exist: starting an update, setting the device selector, and registers that
// are accepted without effect. Anything else gives GC_ERR_NOT_IMPLEMENTED.
GC_ERROR ZvGevInterface::WritePort(uint64_t address, const void* buffer, size_t* size) {
  static const char* const kName = "ZvGevInterface::WritePort";
  if (!PortArgumentsGiven(kName, buffer, size)) return GC_ERR_INVALID_PARAMETER;
  switch (address) {
    case kDeviceUpdateListReg: {
      {
        std::lock_guard guard(lock_);
        // The value written is ignored, as the write itself starts the update. Until it ends,
        // another thread that reads this register gets 1.
        updateRunning_ = 1;
      }
      // The lock must be free during this wait: _discover needs it to fetch the adapter and to
      // store pending_, so holding it would leave the discovery stuck until the timeout.
      if (discovery_->discoverAndWait(kRegisterUpdateTimeoutMs)) {
        _mergeDeviceList();
      } else {
        ZV_LOG(kZvLogError, "ZvGevInterface::UpdateDeviceList", "%s GC_ERR_TIMEOUT", "ZvGevInterface::UpdateDeviceList");
      }
      std::lock_guard guard(lock_);
      // Cleared after a timeout too, and the write still succeeds; the timeout shows only in the
      // log, and the published list is left unchanged.
      updateRunning_ = 0;
      return GC_ERR_SUCCESS;
    }
    case kDeviceSelectorReg: {
      uint32_t value = 0;
      if (!ReadPortUInt32(buffer, *size, &value)) return GC_ERR_BUFFER_TOO_SMALL;
      std::lock_guard guard(lock_);
      // An index beyond the list is accepted, and the device registers then read as empty or 0
      // until it fits.
      deviceSelector_ = value;
      return GC_ERR_SUCCESS;
    }
    // These writes succeed but store nothing, so both selectors go on reading 0.
    case kGatewaySelectorReg:
    case kSubnetSelectorReg:
    case kUndescribedWriteReg: return GC_ERR_SUCCESS;
    default: return GC_ERR_NOT_IMPLEMENTED;
  }
}
