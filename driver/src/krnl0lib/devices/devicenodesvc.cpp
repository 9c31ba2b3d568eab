// The device-node service: the node set, device lookup by name, the
// numbering of equal hardware ids, the registry device list, the real-time
// device and the enumeration API.
#include "krnl0lib/devices/devicenodesvc.h"

#include "krnl0lib/devices/boardmodules.h"

#include "cpl/errorreport.h"
#include "cpl/stream.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kernel/pcinode.h"
#include "kksyslib/sysentry.h"
#include "kksyslib/usertext.h"
#include "kscopeguard.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/devices/devicecontroller.h"
#include "krnl0lib/devices/switchnode.h"
#include "krnl0lib/devices/virtualpdo.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/registry.h"
#include "nt/rtl_string.h"
#include "nt/status.h"

#include <cstdlib>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\devicenodesvc";

bool _quiet(int32_t flags) { return (flags & QX_FLAG_QUIET) != 0; }

// Passes code through unchanged when it is 0 or the call is quiet; otherwise the report is made
// here, with name filling the %s and line giving the place in the caller, hence __LINE__ as the
// last argument.
int32_t _failed(int32_t code, int32_t flags, const char* name, int line) {
  if (code == 0 || _quiet(flags)) return code;
  return _reportError(code, "%s returned an error", kSource, line, name);
}

// The hexadecimal number right after prefix anywhere in text (case ignored);
// -1 when the prefix is missing or no hexadecimal digit follows it.
int64_t _hexAfter(const char* text, const char* prefix) {
  // The prefix may stand anywhere, so the order of the parts in a name does not matter. With
  // "PCI\VEN_12AB&DEV_0034" the prefix "VEN_" reads 1, 2, A, B and stops at '&': 1, 18, 298, 4779,
  // which is 0x12AB. "DEV_" gives 0x34, so leading zeros make no difference to later comparisons.
  const char* at = _strCaseFind(text, prefix);
  if (at == nullptr) return -1;
  at += std::strlen(prefix);
  int64_t value = 0;
  int digits = 0;
  for (; (_charClassOf(uint8_t(*at)) & _CC_HEX) != 0 && digits < 16; ++at, ++digits) {
    const int c = _toUpperAscii(uint8_t(*at));
    value = value * 16 + (c <= '9' ? c - '0' : c - 'A' + 10);
  }
  return digits == 0 ? -1 : value;
}

// Reads text as base 16 from its start: "1F" gives 31. Null, empty text and text without a leading
// number all give -1, the same "not given" value that _hexAfter uses.
int64_t _hexOf(const char* text) {
  if (text == nullptr || *text == 0) return -1;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 16);
  // strtoll leaves end at the start when it converted nothing; without this test such text would
  // pass for the number 0.
  return end == text ? -1 : value;
}

// What a device name says about the device it means.
struct _ParsedName {
  // An empty bus, an empty instanceText and a -1 in a number mean that the name says nothing about
  // that part. _matches then leaves the part out of the comparison, so a short name matches more
  // nodes than a full one.
  _string<char> bus;
  int64_t vendor = -1, device = -1, subsystem = -1, pciRevision = -1;
  int64_t usbVendor = -1, usbProduct = -1, usbRevision = -1;
  int32_t instanceNumber = -1;
  _string<char> instanceText;
  int64_t subAddress = -1;
};

// Splits a device name into the parts it mentions, without looking at the node set. It rejects
// nothing itself: findByName decides afterwards whether enough was recognised.
_ParsedName _parse(const char* name) {
  _ParsedName parsed;
  static const char* const kBuses[] = {"PCI", "USB", "XHCI", "ACPI", "ROOT"};
  for (const char* bus : kBuses) {
    const size_t length = std::strlen(bus);
    // The backslash must follow directly, so that a longer first part that merely begins with
    // "PCI" is not taken for that bus. The comparison is case-sensitive, unlike the search for the
    // id prefixes.
    if (std::strncmp(name, bus, length) == 0 && name[length] == '\\') {
      parsed.bus = _string<char>(bus);
      break;
    }
  }
  parsed.vendor = _hexAfter(name, "VEN_");
  parsed.device = _hexAfter(name, "DEV_");
  parsed.subsystem = _hexAfter(name, "SUBSYS_");
  parsed.pciRevision = _hexAfter(name, "REV_");
  parsed.usbVendor = _hexAfter(name, "VID_");
  parsed.usbProduct = _hexAfter(name, "PID_");
  // PCI and USB ids both write their revision as REV_, so one search serves both; the node's bus
  // decides in _matches which of the two fields is used.
  parsed.usbRevision = parsed.pciRevision;
  parsed.instanceNumber = _parseHashNumber(name);
  // Without a # number the name may still carry an instance part as its third piece. The two
  // nextToken calls take off the bus and the hardware id, and what remains is kept in upper case.
  if (parsed.instanceNumber == -1) {
    _string<char> rest(name);
    _string<char> token;
    rest.nextToken(token, "\\", true);
    rest.nextToken(token, "\\", true);
    for (const char* c = rest.c_str(); *c != 0; ++c) parsed.instanceText.appendChar(char(_toUpperAscii(uint8_t(*c))));
    // A single character can also be a zero-based index, while node numbers start at 1: "0"
    // becomes instance 1 and "3" becomes instance 4. A character that is no digit counts as 0 and
    // so gives 1. The text itself is kept, because _matches also tries it as an instance id.
    if (parsed.instanceText.length() == 1) {
      const char c = parsed.instanceText.c_str()[0];
      parsed.instanceNumber = ((c >= '0' && c <= '9') ? c - '0' : 0) + 1;
    }
  }
  const char* colon = std::strchr(name, ':');
  if (colon != nullptr) parsed.subAddress = _hexOf(colon + 1);
  // A name without a bus part still reveals its bus through its ids: VEN_, DEV_ or SUBSYS_ mean
  // PCI, VID_ or PID_ mean USB. This also lets such a name pass the validity check in findByName.
  if (parsed.bus.isEmpty()) {
    if (parsed.vendor != -1 || parsed.device != -1 || parsed.subsystem != -1) {
      parsed.bus = _string<char>("PCI");
    } else if (parsed.usbVendor != -1 || parsed.usbProduct != -1) {
      parsed.bus = _string<char>("USB");
    }
  }
  return parsed;
}

bool _sameIds(const char* fullName, std::initializer_list<std::pair<const char*, int64_t>> wanted) {
  for (auto [prefix, value] : wanted) {
    // A part the name did not mention is no condition. A part it did mention must be present in
    // the node's name with the same value, since a missing prefix yields -1 and fails the
    // comparison.
    if (value == -1) continue;
    if (_hexAfter(fullName, prefix) != value) return false;
  }
  return true;
}

// Tests one node against every part that was given, the cheap text comparisons first. It takes
// neither a lock nor a reference, so the caller must hold the node set's mutex, as findByName
// does.
bool _matches(const DeviceNode* node, const char* name, const _ParsedName& parsed, const char* className,
              const char* bus) {
  if (!parsed.bus.isEmpty() && std::strcmp(parsed.bus.c_str(), node->bus.c_str()) != 0) return false;
  if (bus != nullptr && *bus != 0 && std::strcmp(bus, node->bus.c_str()) != 0) return false;
  if (className != nullptr && *className != 0 && std::strstr(node->classList.c_str(), className) == nullptr) {
    return false;
  }
  const _string<char> full = node->fullName();
  if (std::strcmp(node->bus.c_str(), "PCI") == 0) {
    if (!_sameIds(full.c_str(), {{"VEN_", parsed.vendor}, {"DEV_", parsed.device}, {"SUBSYS_", parsed.subsystem}}))
      return false;
    if (parsed.pciRevision != -1 && _hexAfter(full.c_str(), "REV_") != parsed.pciRevision) return false;
  } else if (std::strcmp(node->bus.c_str(), "USB") == 0) {
    if (!_sameIds(full.c_str(), {{"VID_", parsed.usbVendor}, {"PID_", parsed.usbProduct}})) return false;
    // Only PCI and USB names are compared id by id. A node on another bus has no such ids to rely
    // on, so there the whole given name must occur somewhere in the node's full name.
    if (parsed.usbRevision != -1 && _hexAfter(full.c_str(), "REV_") != parsed.usbRevision) return false;
  } else if (_strCaseFind(full.c_str(), name) == nullptr) {
    return false;
  }
  // An instance part fits in one of two ways: as the node's instance id, or as its number. For "2"
  // the parsed number is 3, so it fits a node with the id "2" and also the node numbered #03.
  // Longer text has left instanceNumber at -1, which no numbered node has, so only the id can fit.
  if (!parsed.instanceText.isEmpty()) {
    const char* number = node->instanceNumber.c_str();
    if (*number == '#') ++number;
    const bool sameId = _strCaseCompare(parsed.instanceText.c_str(), node->instanceId.c_str()) == 0;
    // Instance numbers are decimal: #08 is the eighth node, not octal 0.
    if (!sameId && std::strtol(number, nullptr, 10) != parsed.instanceNumber) return false;
  } else if (parsed.instanceNumber != -1 && _parseHashNumber(full.c_str()) != parsed.instanceNumber) {
    return false;
  }
  // Compared as hexadecimal numbers, so "1" and "01" mean the same sub-address.
  if (parsed.subAddress != -1 && _hexOf(node->subAddress.c_str()) != parsed.subAddress) return false;
  return true;
}

// The nodes of a type mask that an enumeration keeps.
bool _enumerable(const DeviceNode* node, int32_t flags) {
  // With kEnumOwnOnly a node stays if it is of the driver's own, is a PnP node, or was marked by
  // _applyRegistryDevices. The registry list can thus bring a plain switch node into this
  // enumeration.
  if ((flags & kEnumOwnOnly) != 0 && (node->getType() & (kNodeOwn | kNodePnp)) == 0 && node->registryMark == 0)
    return false;
  if ((flags & kEnumClassedOnly) != 0 && node->classList.isEmpty()) return false;
  return true;
}

int32_t _copyName(char* buffer, const _string<char>& name) {
  // A null buffer is a success, so a caller can ask whether an index exists without fetching its
  // name.
  if (buffer == nullptr) return 0;
  // The terminating zero counts as well. A name that does not fit is refused whole, never cut,
  // because a shortened name could mean another device.
  if (name.length() + 1 > kDeviceNameBufferSize) return QXERROR_BUFFER_FULL;
  NTSTATUS status = nt::copyToUser(buffer, name.c_str(), size_t(name.length()) + 1);
  return status < 0 ? int32_t(status) : 0;
}

}  // namespace

// ---- the service ------------------------------------------------------------------

DeviceNodeSvc::DeviceNodeSvc() : _SingleInstance<DeviceNodeSvc>(this) {
  KeInitializeMutex(&mutex, 0);
  KeInitializeMutex(&switchNodesMutex, 0);
  controller = new DeviceController;
  // Without a kernel object there is nowhere to register the calls; the service then has just its
  // mutexes and its controller.
  if (_kernel() == nullptr) return;
  _registerDispatchEntry(536, &QX_enumDevices);
  _registerDispatchEntry(176, &QX_enumDevicesEx);
  _registerDispatchEntry(793, &QX_getDevices);
  _registerDispatchEntry(783, &QX_updateDriver);
  _kernel()->registerDispatch(QX_API_CODE_CLASSIC(44), new ClassicDispatchEntry(&_attachControllerEntry));
  _kernel()->registerDispatch(QX_API_CODE_CLASSIC(107), new ClassicDispatchEntry(&_detachControllerEntry));
  addDeviceHandler = _registerAddDeviceHandler(
      new AddDeviceHandler, _Delegate<bool(const _string<char>&)>(&DeviceNodeSvc::_matchRealTimeDevice),
      _Delegate<int32_t(const _string<char>&, DEVICE_OBJECT*)>(this, &DeviceNodeSvc::_addRealTimeDevice));
}

DeviceNodeSvc::~DeviceNodeSvc() {
  // The switch nodes go first, while the controller still exists.
  removeSwitchNodes();
  delete controller;
  controller = nullptr;
  // The handler goes with the service; the driver's unload may have taken
  // the whole list before.
  for (AddDeviceHandler** link = &_addDeviceHandlers; *link != nullptr; link = &(*link)->next) {
    if (*link != addDeviceHandler) continue;
    *link = addDeviceHandler->next;
    delete addDeviceHandler;
    break;
  }
  addDeviceHandler = nullptr;
}

int32_t DeviceNodeSvc::setConfig(int32_t, void*) { return QXERROR_NOT_SUPPORTED; }

// ---- the node set -------------------------------------------------------------------

bool DeviceNodeSvc::_insertNode(DeviceNode* node) {
  // Keeps nodes sorted by sort key with at most one node for each key. Returns false only when an
  // equal key is present and the new node has no claim to replace its holder. The set takes no
  // reference: the node must be removed before it is deleted.
  _DeviceMutexLock lock(&mutex);
  // Sort keys are built from the name parts on each call, and the search relies on the stored
  // order. The parts of a node in the set may therefore change only between leaving and entering
  // it, as _resort in DeviceNode does.
  const _string<char> key = node->sortKey();
  int32_t low = 0, high = nodes.size();
  // Finds the first position whose key is not smaller than the new one. With keys A, C, D and a
  // new C: middle 1 is not smaller, so high becomes 1; middle 0 is smaller, so low becomes 1, the
  // place of the old C.
  while (low < high) {
    const int32_t middle = (low + high) / 2;
    if (std::strcmp(nodes[middle]->sortKey().c_str(), key.c_str()) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < nodes.size() && nodes[low] != node && std::strcmp(nodes[low]->sortKey().c_str(), key.c_str()) == 0) {
    // For equal keys a node of the driver's own, a PnP node or a node marked by the registry takes
    // the place of the present one; a plain node is turned away and the set stays as it was.
    if ((node->getType() & (kNodeOwn | kNodePnp)) == 0 && node->registryMark == 0) return false;
    nodes[low] = node;
    return true;
  }
  // Entering a node twice is harmless: it is already at its place and no duplicate arises.
  if (low < nodes.size() && nodes[low] == node) return true;
  nodes.insert(nodes.begin() + low, node);
  return true;
}

void DeviceNodeSvc::_removeNode(DeviceNode* node) {
  _DeviceMutexLock lock(&mutex);
  // Searches by pointer instead of by key, so the node is found even if its sort key no longer
  // fits its position. A node that is not in the set is silently ignored.
  for (DeviceNode** at = nodes.begin(); at != nodes.end(); ++at) {
    if (*at != node) continue;
    nodes.erase(at);
    return;
  }
}

bool DeviceNodeSvc::contains(const DeviceNode* node) {
  _DeviceMutexLock lock(&mutex);
  // Compares addresses only and never looks into node, so a caller may ask about a pointer whose
  // node might already be gone.
  for (DeviceNode* n : nodes) {
    if (n == node) return true;
  }
  return false;
}

int32_t DeviceNodeSvc::nodeCount() {
  _DeviceMutexLock lock(&mutex);
  return nodes.size();
}

// ---- numbering ----------------------------------------------------------------------

void DeviceNodeSvc::_renumber() {
  {
    // The mutex covers only the numbering. The registry pass runs after this block, so the node
    // set is not blocked while the key is read; findByName takes the mutex anew for each lookup.
    _DeviceMutexLock lock(&mutex);
    _string<char> previousHardwareId, previousInstanceId;
    int32_t n = 0;
    for (DeviceNode* node : nodes) {
      const bool sameHardware = std::strcmp(node->hardwareId.c_str(), previousHardwareId.c_str()) == 0;
      const bool sameInstance = std::strcmp(node->instanceId.c_str(), previousInstanceId.c_str()) == 0;
      // The set is sorted by bus and hardware id first, so nodes with equal hardware ids stand
      // next to each other. Three of them with different instance ids become #01, #02 and #03, and
      // the next hardware id starts again at #01.
      n = (!sameHardware || sameInstance) ? 1 : n + 1;
      // A board that a kernel module drives is a plug-in board of that module.
      if (_boardClaimedByModule(node->fullName().c_str())) node->classList = _string<char>("MF");
      node->instanceNumber = _string<char>::format("#%02d", int(n));
      // Marks are rebuilt from nothing on each pass; otherwise a device taken off the registry
      // list would keep its old mark.
      node->registryMark = 0;
      previousHardwareId = node->hardwareId;
      previousInstanceId = node->instanceId;
    }
  }
  // Must follow the numbering, because a value name in the registry may pick its device by a #
  // number.
  _applyRegistryDevices();
}

void DeviceNodeSvc::updateDevices() {
  if (_executionLevel() == kLevelTask) {
    // The node set's mutex is a Windows mutex: a task has the work done on
    // its process's action thread and waits for it.
    _inProcessContext([this] { _renumber(); });
    return;
  }
  _renumber();
}

void DeviceNodeSvc::_applyRegistryDevices() {
  Kernel* kernel = _kernel();
  if (kernel == nullptr) return;
  _string<char> path = _string<char>("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\") +
                       kernel->getName() + "\\Devices";
  UNICODE_STRING keyName;
  _toUnicodeString(&keyName, path.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  RtlFreeUnicodeString(&keyName);
  // A missing Devices key is a normal state: no node gets a mark.
  if (status < 0) return;
  // The buffer is read as a KEY_VALUE_FULL_INFORMATION, which needs the alignment.
  alignas(8) uint8_t buffer[1024];
  for (ULONG index = 0;; ++index) {
    ULONG length = 0;
    status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer, sizeof buffer, &length);
    // Only this value is skipped; the loop goes on with the next index, so one oversized entry
    // does not hide those after it. Any other failure, including the normal end of the list,
    // leaves the loop below.
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) continue;  // a name too long
    if (status < 0) break;
    auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    // Only four-byte REG_DWORD values count, and both the data and the name must lie inside the
    // buffer. The sums are made in 64 bits, so a large offset or length cannot wrap around and
    // pass.
    if (info->Type != REG_DWORD || info->DataLength != 4 || uint64_t(info->DataOffset) + 4 > sizeof buffer ||
        uint64_t(offsetof(KEY_VALUE_FULL_INFORMATION, Name)) + info->NameLength > sizeof buffer) {
      continue;
    }
    uint32_t data;
    std::memcpy(&data, buffer + info->DataOffset, 4);
    // A value of 0 leaves the device unmarked, as if it were not listed.
    if (data == 0) continue;
    const auto* wide = reinterpret_cast<const char16_t*>(buffer + offsetof(KEY_VALUE_FULL_INFORMATION, Name));
    // The registry gives the name's length in bytes and no terminating zero, hence the explicit
    // count: 20 bytes are 10 characters.
    const _string<char> valueName(wide, int32_t(info->NameLength / 2));
    DeviceNode* node = nullptr;
    if (findByName(&node, kMaskSwitch, valueName.c_str(), "", "") == 0) {
      node->registryMark = data;
      // findByName handed out a reference; the mark stays on the node, the reference is not needed
      // any longer.
      node->releaseReference();
    } else {
      const _string<char16_t> wideName(wide, int32_t(info->NameLength / 2));
      _logWarning("Device: %S not found", wideName.c_str());
    }
  }
  status = ZwClose(key);
  if (status < 0) {
    XRegistry error(qxFoldStatus(status, QXERROR_REGISTRY, 0xF), "cannot close registry key");
    SourcePosition position(kSource, __LINE__);
    _throwException(position, error);
  }
}

// ---- lookup -------------------------------------------------------------------------

int32_t DeviceNodeSvc::findByName(DeviceNode** out, int32_t typeMask, const char* deviceName, const char* className,
                                  const char* bus) {
  *out = nullptr;
  const char* name = deviceName != nullptr ? deviceName : "";
  const _ParsedName parsed = _parse(name);
  // A bus argument that contradicts the name can never match, so this is reported as its own error
  // before the set is searched.
  if (bus != nullptr && *bus != 0 && !parsed.bus.isEmpty() && std::strcmp(bus, parsed.bus.c_str()) != 0) {
    return _reportError(QXERROR_NOT_FOUND, "Device attached to wrong bus.", kSource, __LINE__);
  }
  // An empty name is allowed and leaves the choice to the type mask, class and bus. Any other name
  // must have yielded at least a bus or an instance number.
  if (*name != 0 && parsed.instanceNumber == -1 && parsed.bus.isEmpty()) {
    return _reportError(QXERROR_NOT_FOUND, "Device name not valid", kSource, __LINE__);
  }
  _DeviceMutexLock lock(&mutex);
  // The first pass looks for the complete name, as full name or as instance path. An exact hit
  // wins at once, even where the looser rules of the second pass would fit several nodes.
  for (DeviceNode* node : nodes) {
    if ((node->getType() & uint32_t(typeMask)) == 0) continue;
    if (_strCaseCompare(node->fullName().c_str(), name) == 0 ||
        _strCaseCompare(node->instancePath().c_str(), name) == 0) {
      // A node whose last reference is gone is being deleted: not there.
      if (!node->_hold()) continue;
      *out = node;
      return 0;
    }
  }
  DeviceNode* found = nullptr;
  int32_t count = 0;
  for (DeviceNode* node : nodes) {
    if ((node->getType() & uint32_t(typeMask)) == 0) continue;
    if (!_matches(node, name, parsed, className, bus)) continue;
    // Keeps the first match but goes on counting, since a second one makes the name ambiguous and
    // no node may be handed out.
    if (count++ == 0) found = node;
  }
  if (count > 1) {
    return _reportError(QXERROR_AMBIGUOUS, "Multiple matches - more precise identification necessary", kSource,
                        __LINE__);
  }
  // The reference is taken while the mutex is still held, so the node cannot vanish between search
  // and return. On success the caller owns that reference and must release it.
  if (count == 0 || !found->_hold()) return QXERROR_NOT_FOUND;
  *out = found;
  return 0;
}

// Renumbers first, so that a # number in the name refers to the devices present now, then prefers
// own and PnP nodes over switch nodes. Returns null when neither search succeeds; otherwise the
// caller must release the node.
DeviceNode* DeviceNodeSvc::findNode(const char* deviceName) {
  DeviceNode* node = nullptr;
  auto find = [&] {
    _renumber();
    if (findByName(&node, kMaskOwnAndPnp, deviceName, "", "") != 0) findByName(&node, kMaskSwitch, deviceName, "", "");
  };
  if (_executionLevel() == kLevelTask) {
    // find writes to node, a local of this call, by reference; that works because
    // _inProcessContext returns only after the work is done.
    _inProcessContext(find);
  } else {
    find();
  }
  return node;
}

int32_t DeviceNodeSvc::getConfig(int32_t type, void* data) {
  if (type != 3) return QXERROR_NOT_SUPPORTED;
  struct Request {
    const char* deviceName;
    void* buffer;
    uint32_t size;
  } request;
  // data is the driver's copy of the caller's request (QX_getDriverConfig
  // copies it in); the name and the buffer it names are the caller's.
  if (data == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  std::memcpy(&request, data, sizeof request);
  _string<char> name;
  if (!_copyUserText(request.deviceName, &name)) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  DeviceNode* node = nullptr;
  int32_t code = findByName(&node, kMaskAll, name.c_str(), "", "");
  if (code != 0) return code;
  ScopeGuard released([node] { node->releaseReference(); });
  // The parts are written here and copied out as far as the caller's size
  // allows; the writer never reaches past its buffer.
  const uint32_t size = request.size < 0x10000 ? request.size : 0x10000;
  auto* local = static_cast<uint8_t*>(_allocBlock(size != 0 ? size : 1));
  Buffer target(local, int(size));
  BinWriter writer(&target);
  node->write(writer);
  // The writer must hand its bytes to target before they are copied out.
  writer.flush();
  NTSTATUS status = size != 0 ? nt::copyToUser(request.buffer, local, size_t(target.size)) : STATUS_SUCCESS;
  _freeBlock(local);
  return status < 0 ? qxErrorCode(QXERROR_BAD_PARAMETER, 2) : 0;
}

// ---- enumeration --------------------------------------------------------------------

int32_t DeviceNodeSvc::_enumDevices(const char* deviceType, int32_t index, char* nameBuffer, int32_t flags) {
  // The filter matches a node whose bus equals it, or whose class list contains it anywhere; an
  // empty filter keeps all types.
  const bool anyType = deviceType == nullptr || *deviceType == 0;
  return _enumerate(index, nameBuffer, flags, [&](const DeviceNode* node) {
    return anyType || std::strcmp(node->bus.c_str(), deviceType) == 0 ||
           std::strstr(node->classList.c_str(), deviceType) != nullptr;
  });
}

int32_t DeviceNodeSvc::_enumDevicesEx(const char* className, const char* busType, void* enumerator, int32_t index,
                                      char* nameBuffer, int32_t flags) {
  return _enumerate(index, nameBuffer, flags, [&](const DeviceNode* node) {
    if (busType != nullptr && *busType != 0 && std::strcmp(node->bus.c_str(), busType) != 0) return false;
    if (className != nullptr && *className != 0 && std::strstr(node->classList.c_str(), className) == nullptr)
      return false;
    return enumerator == nullptr || node->parent == enumerator;
  });
}

// Shared walk of both enumeration calls; keep is the caller's filter. Index counts only the nodes
// that pass. If the first of three nodes is filtered out, index 0 gives the second and index 1 the
// third. Callers count up from 0 until QXERROR_NOT_FOUND; only 0 and -1 refresh the set, so the
// later steps walk the same numbering unless devices change meanwhile.
template <typename Keep>
int32_t DeviceNodeSvc::_enumerate(int32_t index, char* nameBuffer, int32_t flags, Keep&& keep) {
  if (index == -1 || index == 0) {
    // Devices Windows found since the last look get their switch nodes.
    if (attachRootSwitchNodes() != 0) _logWarning("Failed to create root switch node");
    updateDevices();
    // Index -1 asks for the refresh alone; the name buffer stays untouched.
    if (index == -1) return 0;
  }
  _string<char> found;
  {
    _DeviceMutexLock lock(&mutex);
    int32_t position = 0;
    for (DeviceNode* node : nodes) {
      if (!_enumerable(node, flags) || !keep(node)) continue;
      if (position++ == index) {
        // The name is copied under the mutex, and the write to the caller's buffer happens after
        // it is released. No node pointer outlives the lock, so no reference is needed.
        found = node->fullName();
        break;
      }
    }
  }
  if (found.isEmpty()) return QXERROR_NOT_FOUND;
  return _copyName(nameBuffer, found);
}

// ---- the real-time device -------------------------------------------------------------

bool DeviceNodeSvc::_matchRealTimeDevice(const _string<char>& hardwareId) {
  // Either name may stand anywhere in the hardware id, in any case. _addRealTimeDevice searches
  // for the first one again to tell the two apart.
  return _strCaseFind(hardwareId.c_str(), "VELORA_REALTIME_DEVICE") != nullptr ||
         _strCaseFind(hardwareId.c_str(), "VELORA_INTERRUPT_DEVICE") != nullptr;
}

int32_t DeviceNodeSvc::_addRealTimeDevice(const _string<char>& hardwareId, DEVICE_OBJECT* physicalDeviceObject) {
  auto* node = new PciNode(physicalDeviceObject);
  const bool realTime = _strCaseFind(hardwareId.c_str(), "VELORA_REALTIME_DEVICE") != nullptr;
  if (realTime) realTimeNode = node;
  int32_t code = node->create();
  if (code != 0) {
    // A node whose device object is not in the stack would never be removed
    // by Windows: it goes now.
    if (node->deviceObject != nullptr) node->destroyDevice();
    node->releaseReference();
    return _reportError(code, "PciNode node creation failed", kSource, __LINE__);
  }
  // The node's first reference is not dropped here, so the node lives on after the return.
  return 0;
}

// ---- API ----------------------------------------------------------------------------

int QX_enumDevices(const char* deviceType, int32_t index, char* pDeviceNameBuf, int32_t flags) {
  _string<char> type;
  // An unreadable filter would list every device: the call fails instead.
  const bool typeRead = deviceType == nullptr || _copyUserText(deviceType, &type);
  // Traced before the checks, so that failing calls show up too, and from the driver's own copy of
  // the text, not from the caller's memory.
  if (_tracingOn != 0 && !_quiet(flags))
    _logApi(kMsgIdApi, "QX_enumDevices(deviceType=\"%s\", index=%d, pDeviceNameBuf=%p, flags=%08X)", type.c_str(),
            int(index), static_cast<void*>(pDeviceNameBuf), unsigned(flags));
  if (!typeRead) return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_enumDevices", __LINE__);
  if (index < -1) {
    if (_quiet(flags)) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'index' (index < -1)",
                        kSource, __LINE__);
  }
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) return _failed(QXERROR_NOT_IMPLEMENTED, flags, "QX_enumDevices", __LINE__);
  _string<char> upper;
  // _enumDevices compares case-sensitively, so the filter is raised to upper case here: "pci"
  // finds nodes on the bus "PCI".
  for (const char* c = type.c_str(); *c != 0; ++c) upper.appendChar(char(_toUpperAscii(uint8_t(*c))));
  const int32_t code = service->_enumDevices(upper.c_str(), index, pDeviceNameBuf, flags);
  // The end of the list is how a caller learns the count: not an error.
  if (code == QXERROR_NOT_FOUND) return code;
  return _failed(code, flags, "QX_enumDevices", __LINE__);
}

namespace {

// The object behind an enumerator handle, held for the caller until the
// call returns (its nodes are matched by the object's identity): 0 gives an
// empty hold, an invalid handle is reported (also in quiet calls).
bool _enumeratorOf(int32_t handle, _HandleRef* held) {
  *held = _HandleRef();
  if (handle == 0) return true;
  *held = _referenceHandle(handle);
  if (held->get() == nullptr) {
    _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 3), "Invalid handle for 3rd parameter 'hEnumerator'", kSource,
                 __LINE__);
    return false;
  }
  return true;
}

}  // namespace

int QX_enumDevicesEx(const char* className, const char* busType, int32_t hEnumerator, int32_t index,
                     char* pDeviceNameBuf, int32_t flags) {
  _string<char> classCopy, busCopy;
  const bool textRead = (className == nullptr || _copyUserText(className, &classCopy)) &&
                        (busType == nullptr || _copyUserText(busType, &busCopy));
  if (_tracingOn != 0 && !_quiet(flags))
    _logApi(kMsgIdApi,
            "QX_enumDevicesEx(className=\"%s\", busType=\"%s\", hEnumerator=%04x, index=%d, pDeviceNameBuf=%p, "
            "flags=%08X)",
            classCopy.c_str(), busCopy.c_str(), unsigned(hEnumerator), int(index), static_cast<void*>(pDeviceNameBuf),
            unsigned(flags));
  if (!textRead) return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_enumDevicesEx", __LINE__);
  // Only a quiet call may pass a null buffer; it then learns from the code alone whether the index
  // exists.
  if (pDeviceNameBuf == nullptr && !_quiet(flags)) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 5),
                        "Bad value for 5th parameter 'pDeviceNameBuf' (pDeviceNameBuf == null)", kSource, __LINE__);
  }
  // held keeps the object referenced until the function returns, so the raw pointer taken from it
  // stays valid throughout the walk.
  _HandleRef held;
  if (!_enumeratorOf(hEnumerator, &held)) return qxErrorCode(QXERROR_INVALID_HANDLE, 3);
  void* enumerator = held.get();
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) return _failed(QXERROR_NOT_IMPLEMENTED, flags, "QX_enumDevicesEx", __LINE__);
  const int32_t code =
      service->_enumDevicesEx(classCopy.c_str(), busCopy.c_str(), enumerator, index, pDeviceNameBuf, flags);
  // The end of the list is returned without a report, as in QX_enumDevices. An index below -1 also
  // ends here, since no position ever equals it.
  if (code == QXERROR_NOT_FOUND) return code;
  return _failed(code, flags, "QX_enumDevicesEx", __LINE__);
}

int QX_getDevices(const char* className, const char* busType, int32_t hEnumerator, int32_t* pCount, void* pBuf,
                  int32_t size, int32_t flags) {
  _string<char> classCopy, busCopy;
  // A null filter is valid and stays an empty copy; only a pointer that cannot be read fails the
  // call, and it does so before the handle is looked at.
  const bool textRead = (className == nullptr || _copyUserText(className, &classCopy)) &&
                        (busType == nullptr || _copyUserText(busType, &busCopy));
  if (_tracingOn != 0 && !_quiet(flags))
    _logApi(kMsgIdApi,
            "QX_getDevices(className=\"%s\", busType=\"%s\", hEnumerator=%04x, pCount=%p, pBuf=%p, size=%d, "
            "flags=%08X)",
            classCopy.c_str(), busCopy.c_str(), unsigned(hEnumerator), static_cast<void*>(pCount), pBuf, int(size),
            unsigned(flags));
  if (!textRead) return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_getDevices", __LINE__);
  _HandleRef held;
  if (!_enumeratorOf(hEnumerator, &held)) return qxErrorCode(QXERROR_INVALID_HANDLE, 3);
  void* enumerator = held.get();
  return _failed(QXERROR_NOT_IMPLEMENTED, flags, "QX_getDevices", __LINE__);
}

}  // namespace QXC
