/*
 * Finds the hardware resources behind a port name such as COM1 or LPT1 and writes them to a
 * record: bus, address ranges, interrupt and driver file. Serial and parallel names go first to
 * the registry's service lists, then to the live device stack, where current resources, boot
 * resources and a multi-port card's layout are tried before the firmware description. Keyboard
 * names go straight to the firmware, PCI names to the registry. Nearly all sources end in one
 * Windows full resource descriptor that a shared routine copies into the record, which must be
 * zeroed beforehand. The registry, object and waiting calls used here need PASSIVE_LEVEL.
 */
#include "krnl0lib/frame/ioportsvc.h"

#include "cpl/errorreport.h"
#include "cpl/winversion.h"
#include "nt/dispatcher.h"
#include "nt/io_description.h"
#include "nt/object.h"
#include "nt/registry.h"
#include "nt/rtl_string.h"

#include <cctype>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\ioportsvc";
// These codes share one base error and differ in the second value, so a caller can tell which
// source came up empty.
constexpr int32_t kNoLayout = qxErrorCode(QXERROR_NOT_FOUND, 1);
constexpr int32_t kNoService = qxErrorCode(QXERROR_NOT_FOUND, 5);
constexpr int32_t kNoFirmware = qxErrorCode(QXERROR_NOT_FOUND, 8);
constexpr ULONG kRegResourceList = 8;
// Limit in bytes for one resource list. On 64-bit Windows the head takes 20 bytes and a partial
// descriptor 20, so 512 bytes hold at most 24 descriptors.
constexpr size_t kMaxResourceList = 512;

// A value below HKEY_LOCAL_MACHINE; false when the key or the value is missing.
bool _machineValue(const std::string& keyPath, const char* name, ULONG* type, std::vector<uint8_t>& data) {
  // RtlInitUnicodeString stores a pointer to these characters and copies nothing, so the string
  // has to stay alive until ZwOpenKey has returned. The same holds for wideName and the query
  // below.
  std::u16string path = u"\\Registry\\Machine\\" + nt::toWide(keyPath);
  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, path.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return false;
  std::u16string wideName = nt::toWide(name);
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, wideName.c_str());
  // Room for 1024 bytes of data behind the fixed head. A longer value makes the query return a
  // status that NT_SUCCESS rejects, so it counts as missing instead of being cut short.
  alignas(8) uint8_t buffer[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 1024];
  ULONG length = 0;
  const NTSTATUS status =
      ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &length);
  // Closed before the status is looked at, so the failing path gives the handle back too.
  ZwClose(key);
  if (!NT_SUCCESS(status)) return false;
  const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  *type = info->Type;
  data.assign(info->Data, info->Data + info->DataLength);
  return true;
}

// Returns an empty string for a missing value, a wrong type and an empty text alike; callers treat
// the three the same. A REG_EXPAND_SZ text is returned with its variables unexpanded.
std::string _machineString(const std::string& keyPath, const char* name) {
  ULONG type = 0;
  std::vector<uint8_t> data;
  if (!_machineValue(keyPath, name, &type, data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  // Registry text need not end in a terminator and may hold several. The bytes are copied into a
  // string of their own length (an odd last byte is dropped) and cut at the first terminator.
  std::u16string wide(data.size() / 2, u'\0');
  std::memcpy(wide.data(), data.data(), wide.size() * 2);
  if (size_t end = wide.find(u'\0'); end != std::u16string::npos) wide.resize(end);
  return nt::toNarrow(wide);
}

// On false, value keeps what it held; data shorter than four bytes is refused even when the type
// is right.
bool _machineDword(const std::string& keyPath, const char* name, uint32_t* value) {
  ULONG type = 0;
  std::vector<uint8_t> data;
  if (!_machineValue(keyPath, name, &type, data) || type != REG_DWORD || data.size() < 4) return false;
  std::memcpy(value, data.data(), 4);
  return true;
}

// The first full descriptor of a Windows resource list held in data, with
// the number of its partial descriptors that data really holds.
const CM_FULL_RESOURCE_DESCRIPTOR* _firstFull(const std::vector<uint8_t>& data, uint32_t* count) {
  // The declared count is capped by the bytes present: 60 bytes leave 40 behind the 20-byte head,
  // room for two descriptors, so a list that claims five yields 2. On null, count is not written.
  constexpr size_t kHeader = offsetof(CM_RESOURCE_LIST, List) +
                             offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
  if (data.size() < kHeader || data.size() > kMaxResourceList) return nullptr;
  uint32_t lists;
  std::memcpy(&lists, data.data(), 4);
  if (lists == 0) return nullptr;
  // Points into data, so the vector must outlive every use of the result.
  const auto* full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR*>(data.data() + offsetof(CM_RESOURCE_LIST, List));
  const uint32_t room = uint32_t((data.size() - kHeader) / sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  *count = std::min(full->PartialResourceList.Count, room);
  return full;
}

// The record from the first present of AllocConfig (Control), ForcedConfig
// and BootConfig (LogConf) of an Enum instance.
bool _fromEnumInstance(const std::string& instance, PortResources* record, const char* driver) {
  const std::string base = "SYSTEM\\CurrentControlSet\\Enum\\" + instance;
  const std::pair<const char*, const char*> sources[] = {
      {"\\Control", "AllocConfig"}, {"\\LogConf", "ForcedConfig"}, {"\\LogConf", "BootConfig"}};
  // The order is the priority: the first source that yields a usable list fills the record and the
  // later ones are not read.
  for (const auto& [subKey, value] : sources) {
    // A value of that name is read as a resource list whatever its type,
    // but its length is checked before any descriptor is read.
    ULONG type = 0;
    std::vector<uint8_t> data;
    // A value with another registry type is passed over just like a missing one, and the next
    // source gets its turn.
    if (!_machineValue(base + subKey, value, &type, data) || type != kRegResourceList) continue;
    uint32_t count = 0;
    const CM_FULL_RESOURCE_DESCRIPTOR* full = _firstFull(data, &count);
    // A list too short for its head, over the size limit or with no full descriptor does not end
    // the search.
    if (full == nullptr) continue;
    IoPortSvc::_fill(record, full, count, driver);
    return true;
  }
  return false;
}

// Descriptor i of a list that holds more than its declared one element;
// read through bytes, the compiler may assume an index below the bound.
CM_PARTIAL_RESOURCE_DESCRIPTOR _descriptor(const CM_FULL_RESOURCE_DESCRIPTOR* full, uint32_t i) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d;
  const auto* base = reinterpret_cast<const uint8_t*>(full) +
                     offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
  // There is no range check here: i must stay below a count that was already capped to the bytes
  // present, as _firstFull and the firmware callback do.
  std::memcpy(&d, base + size_t(i) * sizeof d, sizeof d);
  return d;
}

// Compares three characters and ignores the case of name only, so kind must be given in capitals:
// "com1" matches "COM". The terminator test stops the loop early for names shorter than three
// characters.
bool _prefix(const char* name, const char* kind) {
  for (int i = 0; i < 3; ++i)
    if (name[i] == 0 || std::toupper(static_cast<unsigned char>(name[i])) != kind[i]) return false;
  return true;
}

// Compares whole strings, so a search for COM1 does not stop at COM10.
bool _equalNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The driver is one more entry in record->count. It is counted when driverType changes to the
// driver entry; a second call replaces the name without counting again. This relies on a record
// that was zeroed before its first use. A null or empty name changes nothing.
void _setDriver(PortResources* record, const char* driver) {
  if (driver == nullptr || driver[0] == 0) return;
  if (record->driverType != kPortDriverEntry) ++record->count;
  record->driverType = kPortDriverEntry;
  // Clearing first and copying one byte less than the field keeps the name terminated; a longer
  // name is cut.
  std::memset(record->driverName, 0, sizeof record->driverName);
  std::strncpy(record->driverName, driver, sizeof record->driverName - 1);
}

// Multi-port card layouts: "BAR index (decimal),offset (hex),length (hex),port driver".
struct Layout {
  // The card driver's name without ".sys", a comma and the port's index among the card's children.
  // It is compared with strcmp, so case matters.
  const char* key;
  const char* filter;  // hardware-id filter; empty: any
  const char* layout;
};
// "MXSER,3" with "1,18,08,MXSPORT" reads as: the card's port or memory entry 1, 24 bytes (hex 18)
// into it, 8 bytes long, served by MXSPORT.
constexpr Layout kIoLayouts[] = {
    {"TDBMF,0", "", "0,00,08,TDBSER"},      {"TDBMF,1", "", "0,08,08,TDBSER"},
    {"TDBMF,2", "", "0,10,08,TDBSER"},      {"TDBMF,3", "", "0,18,08,TDBSER"},
    {"SSINSTAL,0", "", "2,00,08,SSCARD"},   {"SSINSTAL,1", "", "2,08,08,SSCARD"},
    {"SSINSTAL,2", "", "2,10,08,SSCARD"},   {"SSINSTAL,3", "", "2,18,08,SSCARD"},
    {"MXSER,0", "", "1,00,08,MXSPORT"},     {"MXSER,1", "", "1,08,08,MXSPORT"},
    {"MXSER,2", "", "1,10,08,MXSPORT"},     {"MXSER,3", "", "1,18,08,MXSPORT"},
    {"MXSER,4", "", "1,20,08,MXSPORT"},     {"MXSER,5", "", "1,28,08,MXSPORT"},
    {"MXSER,6", "", "1,30,08,MXSPORT"},     {"MXSER,7", "", "1,38,08,MXSPORT"},
    {"SNXPCARD,0", "", "0,00,08,SNXPSER"},  {"SNXPCARD,1", "", "0,08,08,SNXPSER"},
    {"SNXPCARD,2", "", "1,00,08,SNXPPAL"},  {"SNXPCARD,3", "", "3,00,08,SNXPPAL"},
    {"ADDIPNP,0", "", "0,00,08,ADDISER"},   {"ADDIPNP,1", "", "0,08,08,ADDISER"},
    {"ADDIPNP,2", "", "0,10,08,ADDISER"},   {"ADDIPNP,3", "", "0,18,08,ADDISER"},
    {"QSERBUS,0", "", "0,00,08,QTSERIAL"},
};
// Here a key may occur twice with different filters. The search passes over a row whose filter
// does not fit and goes on, so "OXMF,1" on a DEV_9501 card takes the last row, not the DEV_9521
// one.
constexpr Layout kMemoryLayouts[] = {
    {"TDBMF,0", "", "1,00,20,TDBSER"},
    {"TDBMF,1", "", "1,20,20,TDBSER"},
    {"TDBMF,2", "", "1,40,20,TDBSER"},
    {"TDBMF,3", "", "1,60,20,TDBSER"},
    {"OXMF,0", "VEN_1415&DEV_9521", "4,00,20,OXSER"},
    {"OXMF,1", "VEN_1415&DEV_9521", "4,20,20,OXSER"},
    {"OXMF,0", "VEN_1415&DEV_9501", "1,00,20,OXSER"},
    {"OXMF,1", "VEN_1415&DEV_9501", "1,20,20,OXSER"},
};

// A plain search from each start position. The inner loop also stops at the end of text, where
// fewer characters than part needs may remain. Null or empty text never matches, so a row with a
// filter is refused when the hardware id is unknown.
bool _containsNoCase(const char* text, const char* part) {
  if (text == nullptr) return false;
  const size_t n = std::strlen(part);
  for (const char* p = text; *p != 0; ++p) {
    size_t i = 0;
    while (i < n && p[i] != 0 &&
           std::toupper(static_cast<unsigned char>(p[i])) == std::toupper(static_cast<unsigned char>(part[i])))
      ++i;
    if (i == n) return true;
  }
  return false;
}

// The layout of key from a table, else from the registry value of that name
// below Modules\IoPort\<valueKey> of the product key.
std::string _layout(const Layout* table, size_t count, const char* key, const char* filterId,
                    const char* valueKey) {
  // The built-in table goes first, so a registry value can add a layout for a key that the table
  // does not cover but cannot replace one that matches here.
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(table[i].key, key) != 0) continue;
    if (table[i].filter[0] != 0 && !_containsNoCase(filterId, table[i].filter)) continue;
    return table[i].layout;
  }
  return _machineString(std::string("SOFTWARE\\Velora\\Modules\\IoPort\\") + valueKey, key);
}

struct ParsedLayout {
  uint32_t bar;
  uint64_t offset;
  uint32_t length;
  std::string driver;
};

// Splits at the first three commas; whatever follows the third is the driver name.
// "0,10,08,TDBSER" gives bar 0, offset 16 and length 8, because the first number is decimal and
// the next two are hexadecimal.
bool _parseLayout(const std::string& text, ParsedLayout* out) {
  // After a failed find, npos + 1 wraps to 0 and the next search starts over from the front. The
  // positions mean something only once the next line has found all three valid.
  size_t first = text.find(','), second = text.find(',', first + 1), third = text.find(',', second + 1);
  if (first == std::string::npos || second == std::string::npos || third == std::string::npos) return false;
  // The conversions throw when a field has no digits or its number is too large. This text can
  // come from the registry, so a bad value has to end as false and not as an exception in the
  // caller.
  try {
    out->bar = uint32_t(std::stoul(text.substr(0, first), nullptr, 10));
    out->offset = std::stoull(text.substr(first + 1, second - first - 1), nullptr, 16);
    out->length = uint32_t(std::stoul(text.substr(second + 1, third - second - 1), nullptr, 16));
  } catch (...) {
    return false;
  }
  out->driver = text.substr(third + 1);
  return !out->driver.empty();
}

}  // namespace

int32_t IoPortSvc::activate(bool on) {
  active = on;
  if (on) _getWindowsVersion();
  return 0;
}

// Keeps the first six port or memory ranges and the first interrupt; further ones and other
// descriptor types are dropped. Two ports, one memory range, one interrupt and a driver name give
// a count of 5. The caller vouches that descriptorCount descriptors are really present.
void IoPortSvc::_fill(PortResources* record, const CM_FULL_RESOURCE_DESCRIPTOR* resources, uint32_t descriptorCount,
                      const char* driver) {
  record->interfaceType = uint32_t(resources->InterfaceType);
  record->busNumber = resources->BusNumber;
  record->version = resources->PartialResourceList.Version;
  record->revision = resources->PartialResourceList.Revision;
  uint32_t ranges = 0;
  bool interrupt = false;
  for (uint32_t i = 0; i < descriptorCount; ++i) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR d = _descriptor(resources, i);
    if ((d.Type == CmResourceTypePort || d.Type == CmResourceTypeMemory) && ranges < 6) {
      // Copies the leading bytes of the Windows descriptor as they are, so PortRange has to keep
      // the same field order and sizes. PortInterrupt depends on this in the same way.
      std::memcpy(&record->ranges[ranges++], &d, sizeof(PortRange));
    } else if (d.Type == CmResourceTypeInterrupt && !interrupt) {
      std::memcpy(&record->interrupt, &d, sizeof(PortInterrupt));
      interrupt = true;
    }
  }
  // Must come before _setDriver, which adds its own entry to this count.
  record->count = ranges + (interrupt ? 1 : 0);
  _setDriver(record, driver);
}

// Builds the record of one port on a multi-port card from the card's resources. The I/O and the
// memory layout are both applied, so a port can get two ranges. The card's interrupt is not
// copied. The call reports an error when neither layout text exists.
int32_t IoPortSvc::_convertByLayout(PortResources* record, const char* key, const char* filterId,
                                    const CM_FULL_RESOURCE_DESCRIPTOR* card, uint32_t descriptorCount) {
  const std::string layouts[] = {
      _layout(kIoLayouts, std::size(kIoLayouts), key, filterId, "SerialIoExpertEntry"),
      _layout(kMemoryLayouts, std::size(kMemoryLayouts), key, filterId, "SerialMmExpertEntry")};
  if (layouts[0].empty() && layouts[1].empty())
    return _reportError(kNoLayout, "No table entry found", kSource, __LINE__);
  record->interfaceType = uint32_t(card->InterfaceType);
  record->busNumber = card->BusNumber;
  record->version = card->PartialResourceList.Version;
  record->revision = card->PartialResourceList.Revision;
  uint32_t ranges = 0;
  for (const std::string& text : layouts) {
    ParsedLayout layout;
    if (text.empty() || !_parseLayout(text, &layout)) continue;
    // The card's b-th I/O port or memory entry, counted from 0.
    uint32_t seen = 0;
    for (uint32_t i = 0; i < descriptorCount && ranges < 6; ++i) {
      const CM_PARTIAL_RESOURCE_DESCRIPTOR d = _descriptor(card, i);
      if (d.Type != CmResourceTypePort && d.Type != CmResourceTypeMemory) continue;
      // Only port and memory entries advance the counter. With the entries port, interrupt,
      // memory, port, bar 1 picks the memory entry.
      if (seen++ != layout.bar) continue;
      PortRange& r = record->ranges[ranges++];
      r.type = d.Type;
      r.shareDisposition = d.ShareDisposition;
      r.flags = d.Flags;
      // Type, sharing and flags come from the card's entry, but the length comes from the layout:
      // a card range at 0xE000 with offset 0x18 and length 8 becomes 0xE018 to 0xE01F.
      r.start = uint64_t(d.u.Generic.Start.QuadPart) + layout.offset;
      r.length = layout.length;
      break;
    }
    _setDriver(record, (layout.driver + ".sys").c_str());
  }
  // Counted afresh, because _setDriver ran inside the loop before the number of ranges was final.
  // One range and a driver give 2, two ranges and a driver give 3.
  record->count = ranges + (record->driverType == kPortDriverEntry ? 1 : 0);
  return 0;
}

// Windows lists the devices of a service below its Enum key: Count, then values named "0", "1" and
// so on that hold instance paths. Each instance is followed to its own key, and the one whose
// PortName equals name supplies the resources.
int32_t IoPortSvc::_fromRegistryServices(const char* name, PortResources* record, bool serial) {
  const char* const serialServices[] = {"SERENUM", "SERIAL"};
  const char* const parallelServices[] = {"PARPORT"};
  const char* const* services = serial ? serialServices : parallelServices;
  const size_t serviceCount = serial ? 2 : 1;
  for (size_t s = 0; s < serviceCount; ++s) {
    const std::string enumKey = std::string("SYSTEM\\CurrentControlSet\\Services\\") + services[s] + "\\Enum";
    uint32_t count = 0;
    if (!_machineDword(enumKey, "Count", &count)) continue;
    // The bound of 1024 keeps a wrong Count in the registry from making this loop run for a very
    // long time.
    for (uint32_t i = 0; i < count && i < 1024; ++i) {
      const std::string instance = _machineString(enumKey, std::to_string(i).c_str());
      if (instance.empty()) continue;
      const std::string instanceKey = "SYSTEM\\CurrentControlSet\\Enum\\" + instance;
      if (!_equalNoCase(_machineString(instanceKey + "\\Device Parameters", "PortName"), name)) continue;
      const std::string service = _machineString(instanceKey, "Service");
      // An instance without a service yields an empty name, which _setDriver ignores, so the
      // record then has no driver entry.
      const std::string driver = service.empty() ? std::string() : service + ".sys";
      // A matching instance without a usable resource list does not end the search; the remaining
      // instances and services are still tried.
      if (_fromEnumInstance(instance, record, driver.c_str())) return 0;
    }
  }
  return _reportError(kNoService, "Unable to get service info - not found", kSource, __LINE__);
}

int32_t IoPortSvc::_fromPciNode(const char* name, PortResources* record) {
  // No PCI node carries this name until device management hands the driver
  // its PCI functions; the registry's node of that name answers instead.
  _reportError(QXERROR_NOT_FOUND, "PCI node not found", kSource, __LINE__);
  // The whole name serves as the instance path below Enum. Null for the driver means that the
  // record gets no driver entry.
  if (_fromEnumInstance(name, record, nullptr)) return 0;
  return _reportError(QXERROR_NOT_FOUND, "Unable to get node info - not found.", kSource, __LINE__);
}

namespace {

// Carries the request into the firmware callback and the outcome back; found also ends the loop
// over the bus types in _fromFirmware.
struct FirmwareQuery {
  PortResources* record;
  const char* driver;
  bool found;
};

// Fills the record from the first controller that has configuration data.
NTSTATUS _firmwareCallout(PVOID context, UNICODE_STRING*, INTERFACE_TYPE, ULONG, KEY_VALUE_FULL_INFORMATION**,
                          CONFIGURATION_TYPE, ULONG, KEY_VALUE_FULL_INFORMATION** controller, CONFIGURATION_TYPE,
                          ULONG, KEY_VALUE_FULL_INFORMATION**) {
  auto* query = static_cast<FirmwareQuery*>(context);
  const KEY_VALUE_FULL_INFORMATION* data = controller != nullptr ? controller[IoQueryDeviceConfigurationData] : nullptr;
  constexpr size_t kHeader = offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
  // Success is returned even when there is nothing to use, so that the enumeration goes on. The
  // found test keeps a later controller from overwriting the first one.
  if (query->found || data == nullptr || data->DataLength < kHeader) return STATUS_SUCCESS;
  const auto* full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR*>(
      reinterpret_cast<const uint8_t*>(data) + data->DataOffset);
  // The same cap as in _firstFull, but this data starts at the full descriptor without a list
  // count in front, so the head is 16 bytes: 56 bytes have room for two descriptors.
  const uint32_t room = uint32_t((data->DataLength - kHeader) / sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  IoPortSvc::_fill(query->record, full, std::min(full->PartialResourceList.Count, room), query->driver);
  query->found = true;
  return STATUS_SUCCESS;
}

}  // namespace

namespace {

constexpr uint32_t kMaxRelations = 63;
constexpr ULONG kBootConfiguration = 3;  // device property: the boot resource list
constexpr ACCESS_MASK kReadAttributes = 0x0080;

// Stops the completion of the request here, which leaves the IRP to _pnpRequest: that function
// still reads the result from it and frees it.
NTSTATUS _requestDone(DEVICE_OBJECT*, IRP*, PVOID event) {
  KeSetEvent(static_cast<KEVENT*>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A Plug and Play request to the stack whose top is device, sent and waited
// for; the answer's information word through information.
NTSTATUS _pnpRequest(DEVICE_OBJECT* device, UCHAR minor, const std::function<void(IO_STACK_LOCATION*)>& setup,
                     ULONG_PTR* information) {
  IRP* irp = IoAllocateIrp(CCHAR(device->StackSize), FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Plug and Play requests must start with this status: a driver that does not handle the request
  // leaves it unchanged, so an unanswered request shows up as a failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  if (setup) setup(next);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, _requestDone, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(device, irp);
  // The event lives on this stack and the completion routine writes to it, so a pending request is
  // waited for without a timeout. KernelMode also keeps the stack resident during the wait.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  // Read from the IRP because IoCallDriver may have returned just STATUS_PENDING. Both result
  // words must be fetched before the IRP is freed.
  status = irp->IoStatus.Status;
  *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return status;
}

// The device's resources as a copy of at most 512 bytes.
NTSTATUS _queryResources(DEVICE_OBJECT* device, std::vector<uint8_t>& list) {
  ULONG_PTR information = 0;
  NTSTATUS status = _pnpRequest(device, IRP_MN_QUERY_RESOURCES, nullptr, &information);
  auto* answer = reinterpret_cast<CM_RESOURCE_LIST*>(information);
  if (!NT_SUCCESS(status) || answer == nullptr) return NT_SUCCESS(status) ? STATUS_NOT_FOUND : status;
  // The list's own counts give its size; one that claims more than the
  // limit is refused before anything past its head is read.
  size_t size = offsetof(CM_RESOURCE_LIST, List);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(answer);
  const uint32_t lists = answer->Count;
  constexpr size_t kFullHeader = offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
  // Adds up the real size, since each full descriptor has its own length: one with three partial
  // descriptors gives 4 + 16 + 60 = 80 bytes.
  for (uint32_t i = 0; i < lists && size <= kMaxResourceList; ++i) {
    // Makes sure the next head lies within the limit before its count is read. One byte over the
    // limit marks the answer as refused for the test after the loop.
    if (size + kFullHeader > kMaxResourceList) {
      size = kMaxResourceList + 1;
      break;
    }
    uint32_t count;
    std::memcpy(&count, p + size + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.Count), 4);
    // Widened to size_t before multiplying, so a huge count gives a huge size and is refused
    // instead of wrapping to a small one.
    size += kFullHeader + size_t(count) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  }
  if (size > kMaxResourceList) status = STATUS_BUFFER_TOO_SMALL;
  else list.assign(p, p + size);
  // The driver that answered allocated this block and the receiver has to free it, on the refused
  // path as well.
  ExFreePool(answer);
  return status;
}

// The device relations of a kind; every returned object is dereferenced.
NTSTATUS _queryRelations(DEVICE_OBJECT* device, DEVICE_RELATION_TYPE type, std::vector<DEVICE_OBJECT*>& objects) {
  ULONG_PTR information = 0;
  NTSTATUS status = _pnpRequest(
      device, IRP_MN_QUERY_DEVICE_RELATIONS,
      [type](IO_STACK_LOCATION* location) { location->Parameters.QueryDeviceRelations.Type = type; }, &information);
  auto* relations = reinterpret_cast<DEVICE_RELATIONS*>(information);
  if (!NT_SUCCESS(status) || relations == nullptr) return NT_SUCCESS(status) ? STATUS_NOT_FOUND : status;
  DEVICE_OBJECT** list = &relations->Objects[0];
  if (relations->Count > kMaxRelations) status = STATUS_BUFFER_TOO_SMALL;
  // Runs over the whole answer even when it is refused for its length, because each object arrives
  // with a reference that must be given back.
  for (ULONG i = 0; i < relations->Count; ++i) {
    if (NT_SUCCESS(status)) objects.push_back(list[i]);
    ObDereferenceObject(list[i]);
  }
  ExFreePool(relations);
  return status;
}

// Returns an id such as "PCI\VEN_1415&DEV_9521...", or an empty string when the device does not
// answer. The text is copied before the driver's buffer is freed.
std::string _deviceId(DEVICE_OBJECT* device) {
  ULONG_PTR information = 0;
  NTSTATUS status = _pnpRequest(
      device, IRP_MN_QUERY_ID, [](IO_STACK_LOCATION* location) { location->Parameters.QueryId.IdType = BusQueryDeviceID; },
      &information);
  auto* id = reinterpret_cast<WCHAR*>(information);
  if (!NT_SUCCESS(status) || id == nullptr) return {};
  std::u16string text(id);
  ExFreePool(id);
  return nt::toNarrow(text);
}

// The last part of a driver's name ("\Driver\Serial" -> "Serial") + ".sys".
std::string _driverFile(const DRIVER_OBJECT* driver) {
  if (driver == nullptr || driver->DriverName.Buffer == nullptr) return {};
  // DriverName.Length counts bytes, hence the division; the buffer need not be terminated, so the
  // length is passed along.
  std::u16string name(driver->DriverName.Buffer, driver->DriverName.Length / 2);
  const size_t slash = name.rfind(u'\\');
  if (slash != std::u16string::npos) name.erase(0, slash + 1);
  return name.empty() ? std::string() : nt::toNarrow(name) + ".sys";
}

bool _beginsWithPci(const std::string& id) { return id.size() >= 3 && _prefix(id.c_str(), "PCI"); }

// The device of driver whose bus relations hold child, and child's index in
// them; null when none does.
DEVICE_OBJECT* _busParent(DRIVER_OBJECT* driver, DEVICE_OBJECT* child, uint32_t* index) {
  // A physical device object is created by its bus driver, so the parent is looked for among that
  // driver's own devices. Devices that fail the query are skipped. The position found becomes the
  // port number in the layout key.
  for (DEVICE_OBJECT* d = driver != nullptr ? driver->DeviceObject : nullptr; d != nullptr; d = d->NextDevice) {
    std::vector<DEVICE_OBJECT*> children;
    if (!NT_SUCCESS(_queryRelations(d, BusRelations, children))) continue;
    for (uint32_t i = 0; i < children.size(); ++i) {
      if (children[i] == child) {
        *index = i;
        return d;
      }
    }
  }
  return nullptr;
}

}  // namespace

// Goes from the most current source to the least: the stack's present resources, the boot
// configuration, the card's layout and finally the firmware. Each stage needs at least one
// descriptor, otherwise the next one is tried.
int32_t IoPortSvc::_fromWindowsDevice(const char* name, PortResources* record) {
  std::u16string path = u"\\??\\" + nt::toWide(name);
  UNICODE_STRING objectName;
  RtlInitUnicodeString(&objectName, path.c_str());
  PVOID object = nullptr;
  const NTSTATUS opened = ObReferenceObjectByName(&objectName, OBJ_CASE_INSENSITIVE, nullptr, kReadAttributes,
                                                  *IoDeviceObjectType, KernelMode, nullptr, &object);
  if (!NT_SUCCESS(opened))
    return _reportError(qxFoldWholeStatus(opened, QXERROR_NOT_FOUND, 7), "Unknown device object pointer", kSource,
                        __LINE__);
  // Taken from the named device itself and not from the top of the stack, where a filter driver
  // may sit.
  DRIVER_OBJECT* namedDriver = static_cast<DEVICE_OBJECT*>(object)->DriverObject;
  // Plug and Play requests have to enter at the top of the stack. This call takes its own
  // reference, so the one on the named object can be dropped right after it.
  DEVICE_OBJECT* device = IoGetAttachedDeviceReference(static_cast<DEVICE_OBJECT*>(object));
  ObDereferenceObject(object);
  // Gives the stack reference back on each of the returns below.
  struct Release {
    DEVICE_OBJECT* device;
    ~Release() { ObDereferenceObject(device); }
  } release{device};

  std::vector<uint8_t> list;
  uint32_t count = 0;
  const CM_FULL_RESOURCE_DESCRIPTOR* full = nullptr;
  if (NT_SUCCESS(_queryResources(device, list)) && (full = _firstFull(list, &count)) != nullptr && count > 0) {
    _fill(record, full, count, _driverFile(namedDriver).c_str());
    return 0;
  }
  std::vector<DEVICE_OBJECT*> target;
  if (!NT_SUCCESS(_queryRelations(device, TargetDeviceRelation, target)) || target.empty())
    return _fromFirmware(name, record);
  DEVICE_OBJECT* pdo = target[0];

  std::string filterId = _deviceId(pdo);
  uint32_t index = 0;
  DEVICE_OBJECT* card = _busParent(pdo->DriverObject, pdo, &index);
  // The layout filters look for PCI vendor and device ids. A port whose own id is not a PCI one
  // borrows its parent's; if that is none either, the id stays empty and just the rows without a
  // filter can match.
  if (!_beginsWithPci(filterId)) {
    std::string parentId = card != nullptr ? _deviceId(card) : std::string();
    filterId = _beginsWithPci(parentId) ? parentId : std::string();
  }

  // The boot configuration that Windows keeps for the physical device.
  alignas(8) uint8_t boot[kMaxResourceList];
  ULONG length = 0;
  // A boot list longer than the buffer makes this call fail, and the search moves on to the card.
  if (NT_SUCCESS(IoGetDeviceProperty(pdo, DEVICE_REGISTRY_PROPERTY(kBootConfiguration), sizeof boot, boot, &length))) {
    std::vector<uint8_t> bootList(boot, boot + std::min<size_t>(length, sizeof boot));
    if ((full = _firstFull(bootList, &count)) != nullptr && count > 0) {
      _fill(record, full, count, _driverFile(pdo->DriverObject).c_str());
      return 0;
    }
  }

  // A port of a multi-port card: the card's resources by the port's layout.
  if (card == nullptr || index > 9) return _fromFirmware(name, record);
  std::vector<uint8_t> cardList;
  const std::string cardDriver = _driverFile(card->DriverObject);
  if (!NT_SUCCESS(_queryResources(card, cardList)) || (full = _firstFull(cardList, &count)) == nullptr || count == 0)
    return _fromFirmware(name, record);
  // Removes ".sys" and appends the index as one character, which is why indexes above 9 were
  // turned away earlier: "MXSER.sys" with index 3 gives "MXSER,3".
  std::string key = cardDriver.substr(0, cardDriver.size() - 4) + "," + char('0' + index);
  return _convertByLayout(record, key.c_str(), filterId.c_str(), full, count);
}

// Asks the firmware's device description for the controller that belongs to the number at the end
// of the name. COM2 asks for serial controller 1, since the firmware counts from 0.
int32_t IoPortSvc::_fromFirmware(const char* name, PortResources* record) {
  // The port number is the run of digits that ends the name; a name without
  // one (KBD) means the first controller.
  size_t end = std::strlen(name), start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
  uint32_t port = 0;
  // The bound is tested before each multiplication: a port below 0x10000000 times ten plus nine
  // still fits in 32 bits, so long digit runs cannot overflow.
  for (size_t i = start; i < end && port < 0x10000000; ++i) port = port * 10 + uint32_t(name[i] - '0');
  ULONG controller = port > 0 ? port - 1 : 0;
  CONFIGURATION_TYPE type = SerialController;
  const char* driver = "serial.sys";
  if (_prefix(name, "LPT")) {
    type = ParallelController;
    driver = "parport.sys";
  } else if (_prefix(name, "KBD")) {
    type = KeyboardController;
    driver = "i8042prt.sys";
  }
  FirmwareQuery query{record, driver, false};
  // The firmware files controllers by bus type, so the types are tried one after another until the
  // callback reports a hit. The status of the call is ignored; found alone decides.
  for (int32_t bus = 0; bus <= 17 && !query.found; ++bus) {
    INTERFACE_TYPE interfaceType = INTERFACE_TYPE(bus);
    IoQueryDeviceDescription(&interfaceType, nullptr, &type, &controller, nullptr, nullptr, _firmwareCallout, &query);
  }
  if (query.found) return 0;
  return _reportError(kNoFirmware, "Firmware info not found", kSource, __LINE__);
}

// Entry point of the lookup: returns 0 with a filled record or a reported error code. The first
// three letters choose the source, in either case.
int32_t IoPortSvc::getPortResources(const char* name, PortResources* record) {
  // Zeroed before anything else, as the driver entry is counted by comparing with the old
  // driverType. It also means that record must be valid even when name is null.
  std::memset(record, 0, sizeof *record);
  if (name == nullptr)
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Unknown resource type (COM/LPT/KBD/PCI allowed)",
                        kSource, __LINE__);
  if (_prefix(name, "KBD")) return _fromFirmware(name, record);
  if (_prefix(name, "PCI")) return _fromPciNode(name, record);
  const bool serial = _prefix(name, "COM");
  if (!serial && !_prefix(name, "LPT"))
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Unknown resource type (COM/LPT/KBD/PCI allowed)",
                        kSource, __LINE__);
  // A failure here has already been reported but is not final: the device stack gets its turn and
  // its result is the one returned.
  if (_fromRegistryServices(name, record, serial) == 0) return 0;
  // Gives the second source an empty record, whatever the first one did with it.
  std::memset(record, 0, sizeof *record);
  return _fromWindowsDevice(name, record);
}

}  // namespace QXC
