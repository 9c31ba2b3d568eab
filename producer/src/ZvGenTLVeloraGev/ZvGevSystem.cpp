/*
 * Implements the system module: it finds the configured network interfaces, publishes them by
 * index and id, and opens and closes them. The discovery thread matches the adapter configuration
 * against the backend's adapters and leaves the result in a pending list; an update call waits for
 * that pass and merges it into the published list, which the queries and registers read. The lock
 * guards both lists, the open flag, the interface selector and the update flag, and is not held
 * during waits for discovery. Open interfaces belong to the module list until they are closed or
 * the system closes.
 */
#include "ZvGevSystem.h"

#include "ZvGenTLHelpers.h"
#include "ZvGenTLInfo.h"
#include "ZvGenTLLog.h"
#include "ZvGenTLResources.h"
#include "win32/module_file.h"
#include "ZvGevBackendLink.h"
#include "ZvGevController.h"
#include "ZvGevInterface.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

namespace {

// System register map.
constexpr uint64_t kTLVendorNameReg = 0x50000;
// The spacing of the map gives each register its room: 256 bytes for the texts and the interface
// ID, 260 for the path, 4 for the numbers and 8 for the MAC address.
constexpr uint64_t kTLModelNameReg = 0x50100;
constexpr uint64_t kTLIDReg = 0x50200;
constexpr uint64_t kTLVersionReg = 0x50300;
constexpr uint64_t kTLPathReg = 0x50400;
constexpr uint64_t kGenTLVersionMajorReg = 0x50504;
constexpr uint64_t kGenTLVersionMinorReg = 0x50508;
constexpr uint64_t kInterfaceUpdateListReg = 0x5050C;
constexpr uint64_t kInterfaceSelectorReg = 0x50510;
constexpr uint64_t kInterfaceIDReg = 0x50514;
constexpr uint64_t kNrInterfacesReg = 0x50614;
constexpr uint64_t kGevInterfaceMACAddressReg = 0x50618;
constexpr uint64_t kGevInterfaceDefaultIPAddressReg = 0x50620;
constexpr uint64_t kGevInterfaceDefaultSubnetMaskReg = 0x50624;
constexpr uint64_t kGevInterfaceDefaultGatewayReg = 0x50628;
constexpr uint64_t kEnableIncreasedInterruptIntervalReg = 0x5062C;

// A register write carries no time-out of its own, so an update started through the port waits
// this long at most.
constexpr int64_t kRegisterUpdateTimeoutMs = 5000;
constexpr uint32_t kInterfaceInfoMac = 0xA000;
constexpr uint32_t kInterfaceInfoIp = 0xA001;
constexpr uint32_t kInterfaceInfoMask = 0xA002;
constexpr uint32_t kInterfaceInfoGateway = 0xA003;

uint32_t ipv4Of(const ZvString& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

// Asks for the full path of this library's own module and cuts off the file name, so the backend
// is looked for beside the library and not in the consumer's working directory.
ZvString libraryFolder() {
  char path[260];
  GetModuleFileNameA(ZvLibraryInstance(), path, sizeof path);
  PathRemoveFileSpecA(path);
  // The backend joins the folder and the DLL's name itself.
  return ZvString(path);
}

bool containsNoCase(const std::vector<ZvGevInterfaceInfo>& list, const ZvString& id) {
  for (const auto& info : list) {
    if (info.interfaceID.EqualsNoCase(id)) return true;
  }
  return false;
}

}  // namespace

// Called on the discovery thread, so what it reaches in the system needs the lock where callers
// share it.
void ZvGevThreadInterfaceDiscovery::discover() { system_->_discover(); }

ZvGevSystem::ZvGevSystem() : ZvGevSystem(ZvCreateBackendLink(libraryFolder())) {}

ZvGevSystem::ZvGevSystem(std::shared_ptr<ZvGevBackendLink> backend)
    : ZvGenTLModuleBase(kZvPortID, nullptr), discovery_(std::make_unique<ZvGevThreadInterfaceDiscovery>(this)),
      backend_(std::move(backend)) {
  _setupPort(kZvModuleSystem, "TLPort", kZvResourceSystemXml, "RiVazEDAdo_TL.xml");
}

ZvGevSystem::~ZvGevSystem() {
  // A system destroyed while open goes through the same steps as Close, so its interfaces are
  // deleted and the controller drops it.
  if (IsOpen()) _closeSteps();
  // Ends the thread object before the members that its discovery uses, the backend and the pending
  // list, are destroyed.
  discovery_.reset();
}

bool ZvGevSystem::IsOpen() const {
  std::lock_guard guard(lock_);
  return open_ != 0;
}

GC_ERROR ZvGevSystem::Open() {
  static const char* const kName = "ZvGevSystem::Open";
  if (IsOpen()) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_IN_USE", kName);
    return GC_ERR_RESOURCE_IN_USE;
  }
  // The backend comes first: when it fails, the flag is still 0, no thread runs and nothing is
  // registered, so Open can be called again.
  if (backend_ == nullptr || !backend_->Open()) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_ERROR", kName);
    return GC_ERR_ERROR;
  }
  {
    std::lock_guard guard(lock_);
    open_ = 1;
  }
  discovery_->Start();
  ZvGevController::Instance().RegisterModule(this);
  return GC_ERR_SUCCESS;
}

// Shared by Close and the destructor. The order matters: the flag falls first, then discovery
// stops, then the interfaces go, and the system itself is unregistered last.
void ZvGevSystem::_closeSteps() {
  {
    std::lock_guard guard(lock_);
    open_ = 0;
  }
  discovery_->StopAndWait();
  // The loop relies on true taking the entry out of the list, since it ends only when index 0
  // holds nothing.
  while (ZvGenTLModuleBase* module = interfaces_.At(0, true)) {
    // Unregistered before the delete, so the controller is not left with a pointer to a deleted
    // module.
    ZvGevController::Instance().UnregisterModule(module);
    delete module;
  }
  ZvGevController::Instance().UnregisterModule(this);
}

GC_ERROR ZvGevSystem::Close() {
  static const char* const kName = "ZvGevSystem::Close";
  // A second Close, or one without an Open, is an error and leaves the state as it is.
  if (!IsOpen()) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_ERROR", kName);
    return GC_ERR_ERROR;
  }
  _closeSteps();
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevSystem::GetInfo(TL_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevSystem::GetInfo";
  if (GC_ERROR begun = BeginModuleInfo(kName, type, buffer, size); begun != GC_ERR_SUCCESS) return begun;
  INFO_DATATYPE ignored = 0;
  size_t portSize = 0;
  auto portText = [&](PORT_INFO_CMD portCommand) {
    // The port values, read as a size query and then in full.
    GetPortInfo(portCommand, &ignored, nullptr, &portSize);
    // The spare zero byte terminates the text whether or not the reported size counts a
    // terminator.
    std::vector<char> text(portSize + 1, '\0');
    GetPortInfo(portCommand, &ignored, text.data(), &portSize);
    return ZvString(text.data());
  };
  switch (command) {
    case TL_INFO_ID: return WriteInfoString(portText(PORT_INFO_ID), type, buffer, size);
    case TL_INFO_VENDOR: return WriteInfoString(portText(PORT_INFO_VENDOR), type, buffer, size);
    case TL_INFO_MODEL: return WriteInfoString(kZvModel, type, buffer, size);
    case TL_INFO_VERSION: return WriteInfoString(portText(PORT_INFO_VERSION), type, buffer, size);
    case TL_INFO_TLTYPE: return WriteInfoString(kZvTLType, type, buffer, size);
    case TL_INFO_NAME: return WriteInfoString("qn_tl_gev_velora.cti", type, buffer, size);
    case TL_INFO_PATHNAME: return WriteInfoString(ZvLibraryPath(), type, buffer, size);
    case TL_INFO_DISPLAYNAME: return WriteInfoString("Orvane Tech. GEV TL", type, buffer, size);
    case TL_INFO_CHAR_ENCODING: return WriteInfoInt32(TL_CHAR_ENCODING_ASCII, type, buffer, size);
    // Major 1 and minor 5 together announce GenTL 1.5; the two version registers answer through
    // these same cases.
    case TL_INFO_GENTL_VER_MAJOR: return WriteInfoUInt32(1, type, buffer, size);
    case TL_INFO_GENTL_VER_MINOR: return WriteInfoUInt32(5, type, buffer, size);
    default:
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_IMPLEMENTED :%d", kName, command);
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

// Counts the published list, which changes only when an update merges into it. An index below this
// count therefore stays valid until the next update, even while discovery runs.
GC_ERROR ZvGevSystem::GetNumInterfaces(uint32_t* count) {
  static const char* const kName = "ZvGevSystem::GetNumInterfaces";
  if (count == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  std::lock_guard guard(lock_);
  *count = static_cast<uint32_t>(published_.size());
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevSystem::GetInterfaceID(uint32_t index, char* buffer, size_t* size) {
  static const char* const kName = "ZvGevSystem::GetInterfaceID";
  if (size == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  ZvString id;
  {
    std::lock_guard guard(lock_);
    // Valid indexes run from 0 to the count less one; on an empty list even 0 is refused.
    if (index >= published_.size()) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_INDEX", kName);
      return GC_ERR_INVALID_INDEX;
    }
    // Copied under the lock, so the caller's buffer is written after the lock is released.
    id = published_[index].interfaceID;
  }
  ZeroInfoBuffer(buffer, size);
  return WriteInfoString(id, nullptr, buffer, size);
}

GC_ERROR ZvGevSystem::GetInterfaceInfo(const char* id, INTERFACE_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                                       size_t* size) {
  static const char* const kName = "ZvGevSystem::GetInterfaceInfo";
  if (size == nullptr || id == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  // An open interface answers for itself, so it can still be queried after an update has dropped
  // its record from the published list. The false leaves it in the module list.
  if (auto* open = dynamic_cast<ZvGevInterface*>(interfaces_.FindByID(ZvString(id), false))) {
    return open->GetInfo(command, type, buffer, size);
  }
  return _getInterfaceInfo(id, command, type, buffer, size);
}

GC_ERROR ZvGevSystem::_getInterfaceInfo(const char* id, INTERFACE_INFO_CMD command, INFO_DATATYPE* type,
                                        void* buffer, size_t* size) {
  static const char* const kName = "ZvGevSystem::_getInterfaceInfo";
  ZvGevInterfaceInfo info;
  {
    std::lock_guard guard(lock_);
    // The id is checked before the type pointer, so an unknown id with a null type gives
    // GC_ERR_INVALID_ID.
    const ZvGevInterfaceInfo* found = _findInterfaceInfo(ZvString(id));
    if (found == nullptr) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_ID", kName);
      return GC_ERR_INVALID_ID;
    }
    info = *found;
  }
  if (type == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  ZeroInfoBuffer(buffer, size);
  // The cast matches the unsigned constants of this file: besides the standard commands, 0xA000 to
  // 0xA003 answer the MAC address, IP address, subnet mask and gateway as text.
  switch (static_cast<uint32_t>(command)) {
    case INTERFACE_INFO_ID: return WriteInfoString(info.interfaceID, type, buffer, size);
    case INTERFACE_INFO_DISPLAYNAME: return WriteInfoString(info.displayName, type, buffer, size);
    case INTERFACE_INFO_TLTYPE: return WriteInfoString(info.tlType, type, buffer, size);
    case kInterfaceInfoMac: return WriteInfoString(info.macText, type, buffer, size);
    case kInterfaceInfoIp: return WriteInfoString(info.ipAddressText, type, buffer, size);
    case kInterfaceInfoMask: return WriteInfoString(info.subnetMaskText, type, buffer, size);
    case kInterfaceInfoGateway: return WriteInfoString(info.gatewayText, type, buffer, size);
    default:
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_AVAILABLE :%d", kName, command);
      return GC_ERR_NOT_AVAILABLE;
  }
}

// The pointer leads into the published list and holds only while the caller keeps the lock,
// because a merge may erase or move the records. Both callers hold the lock and copy the record
// before releasing it. Null means that no id matches, case aside.
const ZvGevInterfaceInfo* ZvGevSystem::_findInterfaceInfo(const ZvString& id) const {
  for (const auto& info : published_) {
    if (info.interfaceID.EqualsNoCase(id)) return &info;
  }
  return nullptr;
}

GC_ERROR ZvGevSystem::OpenInterface(const char* id, IF_HANDLE* handle) {
  static const char* const kName = "ZvGevSystem::OpenInterface";
  // One module per interface: a second open is refused while the first is in the list.
  if (interfaces_.FindByID(ZvString(id), false) != nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_IN_USE", kName);
    return GC_ERR_RESOURCE_IN_USE;
  }
  ZvGevInterfaceInfo info;
  {
    // A copy: a list update may drop the record while the interface opens.
    std::lock_guard guard(lock_);
    const ZvGevInterfaceInfo* found = _findInterfaceInfo(ZvString(id));
    if (found == nullptr) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_ID", kName);
      return GC_ERR_INVALID_ID;
    }
    info = *found;
  }
  if (backend_ == nullptr) return GC_ERR_NOT_INITIALIZED;
  std::vector<size_t> matched;
  // The id is matched again against the backend's adapters, because a published record does not
  // prove that its adapter is still there. No match answers GC_ERR_INVALID_ID, as for an unknown
  // id.
  ZvMatchAdapters(backend_->AdapterNames(), ZvString(id), &matched);
  if (matched.empty()) return GC_ERR_INVALID_ID;
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter = backend_->CreateNetworkInterface(matched);
  auto* module = new (std::nothrow) ZvGevInterface(info, std::move(adapter), this);
  if (module == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_OUT_OF_MEMORY", kName);
    return GC_ERR_OUT_OF_MEMORY;
  }
  GC_ERROR result = module->Open();
  // A module that fails to open is deleted here; it has not entered the list and the caller's
  // handle has not been written.
  if (result != GC_ERR_SUCCESS) {
    delete module;
    return result;
  }
  *handle = module;
  // From here the list holds the module, and CloseInterface or the closing of the system deletes
  // it.
  interfaces_.Add(module);
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevSystem::CloseInterface(IF_HANDLE handle) {
  static const char* const kName = "ZvGevSystem::CloseInterface";
  // A handle that the list does not hold gives null, so closing the same handle twice is answered
  // with an error instead of a second delete.
  auto* module = dynamic_cast<ZvGevInterface*>(interfaces_.Find(handle, true));
  if (module == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_HANDLE", kName);
    return GC_ERR_INVALID_HANDLE;
  }
  GC_ERROR result = module->Close();
  if (result == GC_ERR_SUCCESS) delete module;
  return result;
}

GC_ERROR ZvGevSystem::UpdateInterfaceList(bool8_t* changed, uint64_t timeoutMs) {
  static const char* const kName = "ZvGevSystem::UpdateInterfaceList";
  // Waits for a discovery pass, which fills only the pending list. On a time-out the published
  // list and the changed flag stay untouched. GENTL_INFINITE, with all bits set, arrives as -1
  // after the cast.
  if (!discovery_->discoverAndWait(static_cast<int64_t>(timeoutMs))) {
    ZV_LOG(kZvLogInfo, kName, "%s GC_ERR_TIMEOUT", kName);
    return GC_ERR_TIMEOUT;
  }
  bool anything = _mergeInterfaceList();
  // The flag is optional; a caller may pass null and still get the update.
  if (changed != nullptr) *changed = anything;
  return GC_ERR_SUCCESS;
}

// Drops the published entries that are no longer pending, then appends the new ones. With eth0 and
// eth1 published and eth1 and eth2 pending, eth0 goes, eth1 stays and eth2 follows it, and the
// answer is true. Only ids are compared, so a kept entry keeps its record, and the kept entries
// keep their order, though their indexes may fall.
bool ZvGevSystem::_mergeInterfaceList() {
  std::lock_guard guard(lock_);
  bool changed = false;
  for (auto it = published_.begin(); it != published_.end();) {
    if (containsNoCase(pending_, it->interfaceID)) {
      ++it;
    } else {
      // erase returns the entry after the removed one, so the iterator must not be advanced here
      // as well.
      it = published_.erase(it);
      changed = true;
    }
  }
  for (const auto& info : pending_) {
    // Checked against the growing list, so an id that is pending twice is published once.
    if (containsNoCase(published_, info.interfaceID)) continue;
    published_.push_back(info);
    changed = true;
  }
  return changed;
}

void ZvGevSystem::_discover() {
  std::vector<ZvGevInterfaceInfo> list;
  // The list is built without the lock, so queries are not held up by file and backend access. The
  // result is not checked: a failed read leaves the list empty, and the next merge then removes
  // every published interface.
  _readAdapterConfig(&list);
  std::lock_guard guard(lock_);
  pending_ = std::move(list);
}

bool ZvGevSystem::_readAdapterConfig(std::vector<ZvGevInterfaceInfo>* list) {
  // Without an initialised controller, configuration lines or an adapter update the list stays
  // empty.
  if (!ZvGevController::Instance().IsInitialized()) return false;
  std::vector<ZvString> lines = ReadTextLines(kZvAdapterConfigPath);
  if (lines.empty()) return false;
  // The backend refreshes its adapters before their names are taken, so the lines are matched
  // against the current ones.
  if (backend_ == nullptr || !backend_->UpdateAdapters()) return false;
  std::vector<ZvString> adapters = backend_->AdapterNames();
  for (const ZvString& line : lines) {
    // A line that matches no adapter is skipped; the others keep the order of the configuration.
    if (auto info = ZvMatchAdapters(adapters, line, nullptr)) list->push_back(*info);
  }
  return !list->empty();
}

GC_ERROR ZvGevSystem::ReadPort(uint64_t address, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevSystem::ReadPort";
  if (!PortArgumentsGiven(kName, buffer, size)) return GC_ERR_INVALID_PARAMETER;
  INFO_DATATYPE type = 0;
  // Copies the record that the selector points at. With two interfaces published, a selector of 2
  // is out of range and gives false; the interface registers then answer an empty text or 0
  // instead of an error, so a consumer can read them while the list is empty.
  auto selected = [&](ZvGevInterfaceInfo* info) {
    std::lock_guard guard(lock_);
    if (interfaceSelector_ >= published_.size()) return false;
    *info = published_[interfaceSelector_];
    return true;
  };
  ZvGevInterfaceInfo info;
  switch (address) {
    case kZvDescriptionAddress: return _readDescription(buffer, size);
    case kTLVendorNameReg: return GetInfo(TL_INFO_VENDOR, &type, buffer, size);
    case kTLModelNameReg: return GetInfo(TL_INFO_MODEL, &type, buffer, size);
    case kTLIDReg: return GetInfo(TL_INFO_ID, &type, buffer, size);
    case kTLVersionReg: return GetInfo(TL_INFO_VERSION, &type, buffer, size);
    case kTLPathReg: return GetInfo(TL_INFO_PATHNAME, &type, buffer, size);
    case kGenTLVersionMajorReg: return GetInfo(TL_INFO_GENTL_VER_MAJOR, &type, buffer, size);
    case kGenTLVersionMinorReg: return GetInfo(TL_INFO_GENTL_VER_MINOR, &type, buffer, size);
    case kInterfaceUpdateListReg: {
      std::unique_lock guard(lock_);
      // Reads 1 while another thread's write to this register is waiting for the update, otherwise
      // 0. The value is copied so that the caller's buffer is written without the lock.
      uint32_t running = updateRunning_;
      guard.unlock();
      return WriteInfoUInt32(running, &type, buffer, size);
    }
    case kInterfaceSelectorReg: {
      std::unique_lock guard(lock_);
      uint32_t selector = interfaceSelector_;
      guard.unlock();
      return WriteInfoUInt32(selector, &type, buffer, size);
    }
    case kNrInterfacesReg: {
      std::unique_lock guard(lock_);
      auto count = static_cast<uint32_t>(published_.size());
      guard.unlock();
      return WriteInfoUInt32(count, &type, buffer, size);
    }
    case kInterfaceIDReg: {
      ZvString id = selected(&info) ? info.interfaceID : ZvString();
      ZeroInfoBuffer(buffer, size);
      return WriteInfoString(id, &type, buffer, size);
    }
    case kGevInterfaceMACAddressReg:
      // The one 64-bit register of the map; the addresses below are 32-bit numbers in host order.
      return WriteInfoUInt64(selected(&info) ? MacTextToNumber(info.macText) : 0, &type, buffer, size);
    case kGevInterfaceDefaultIPAddressReg:
      return WriteInfoUInt32(selected(&info) ? ipv4Of(info.ipAddressText) : 0, &type, buffer, size);
    case kGevInterfaceDefaultSubnetMaskReg:
      return WriteInfoUInt32(selected(&info) ? ipv4Of(info.subnetMaskText) : 0, &type, buffer, size);
    case kGevInterfaceDefaultGatewayReg:
      return WriteInfoUInt32(selected(&info) ? ipv4Of(info.gatewayText) : 0, &type, buffer, size);
    case kEnableIncreasedInterruptIntervalReg:
      if (backend_ == nullptr) return GC_ERR_INVALID_HANDLE;
      return WriteInfoUInt32(backend_->GetIncreasedInterruptInterval() ? 1 : 0, &type, buffer, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
  }
}

GC_ERROR ZvGevSystem::WritePort(uint64_t address, const void* buffer, size_t* size) {
  static const char* const kName = "ZvGevSystem::WritePort";
  if (!PortArgumentsGiven(kName, buffer, size)) return GC_ERR_INVALID_PARAMETER;
  uint32_t value = 0;
  switch (address) {
    // The write itself is the command: the value in the buffer is not looked at, so writing 0
    // starts an update too.
    case kInterfaceUpdateListReg: {
      {
        // This block releases the lock before the wait. Discovery needs it to store the pending
        // list, so holding it here would block the thread until the time-out.
        std::lock_guard guard(lock_);
        updateRunning_ = 1;
      }
      // A time-out is only logged: the write still succeeds, and the published list stays as it
      // was.
      if (discovery_->discoverAndWait(kRegisterUpdateTimeoutMs)) {
        _mergeInterfaceList();
      } else {
        ZV_LOG(kZvLogInfo, "ZvGevSystem::UpdateInterfaceList", "%s GC_ERR_TIMEOUT", "ZvGevSystem::UpdateInterfaceList");
      }
      std::lock_guard guard(lock_);
      // Reached after success and time-out alike, so a consumer that polls the register sees the
      // command finish.
      updateRunning_ = 0;
      return GC_ERR_SUCCESS;
    }
    case kInterfaceSelectorReg: {
      if (!ReadPortUInt32(buffer, *size, &value)) return GC_ERR_BUFFER_TOO_SMALL;
      std::lock_guard guard(lock_);
      // Stored without a range check, since the list may change later; the reads check the
      // selector against the list of that moment.
      interfaceSelector_ = value;
      return GC_ERR_SUCCESS;
    }
    case kEnableIncreasedInterruptIntervalReg:
      if (backend_ == nullptr) return GC_ERR_INVALID_HANDLE;
      if (!ReadPortUInt32(buffer, *size, &value)) return GC_ERR_BUFFER_TOO_SMALL;
      // Any value other than 0 switches the setting on.
      backend_->SetIncreasedInterruptInterval(value != 0);
      return GC_ERR_SUCCESS;
    // The registers that can only be read, such as the version and the addresses, end here as
    // well.
    default: return GC_ERR_NOT_IMPLEMENTED;
  }
}
