// Lookups in the device tables.
#include "krnl0lib/devices/pcidevicetable.h"

#include "krnl0lib/devices/boardmodules.h"

#include <cstring>
#include <iterator>

namespace QXC {

int32_t PciDeviceInfo::strideOf(uint32_t index) const {
  for (const PciBarWidth& pair : barWidths) {
    // The width is tested before the index, because a terminating entry's BAR number may equal the
    // one asked for. An empty list therefore gives -1 as well.
    if (pair.width == 0) break;
    if (pair.bar == index) return pair.width;
  }
  return -1;
}

// For "VEN_8086&DEV_1234" and "VEN_" the digits 8086 are read and the '&' ends the number, giving
// 0x8086. Callers that want 16 bits cut the result themselves.
uint32_t _hexIdAfter(const char* text, const char* prefix) {
  if (text == nullptr) return 0;
  const char* at = _strCaseFind(text, prefix);
  if (at == nullptr) return 0;
  at += std::strlen(prefix);
  uint32_t value = 0;
  // Eight digits fill a SUBSYS_ number; more would only shift it out.
  for (int digits = 0; (_charClassOf(uint8_t(*at)) & _CC_HEX) != 0 && digits < 8; ++at, ++digits) {
    const int c = _toUpperAscii(uint8_t(*at));
    value = value * 16 + uint32_t(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  return value;
}

// The table order decides: a record with subsystem 0 matches every subsystem, so a specific record
// for the same device has to stand before it. The result points into the table and is not to be
// freed.
const PciDeviceInfo* _findPciDevice(uint16_t vendor, uint16_t device, uint32_t subsystem) {
  for (size_t i = 0; i < _pciDeviceCount; ++i) {
    const PciDeviceRecord& r = _pciDevices[i];
    if (r.vendorId == vendor && r.deviceId == device && (r.subsystem() == 0 || r.subsystem() == subsystem))
      return &r.info;
  }
  return nullptr;
}

namespace {
const UsbDeviceRecord* _findUsb(const UsbDeviceRecord* table, size_t count, uint16_t vendorId, uint16_t productId) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].vendorId == vendorId && table[i].productId == productId) return &table[i];
  }
  return nullptr;
}
}  // namespace

const UsbDeviceRecord* _findXhciDevice(uint16_t vendorId, uint16_t productId) {
  return _findUsb(_xhciUsbDevices, std::size(_xhciUsbDevices), vendorId, productId);
}

const UsbDeviceRecord* _findUsbDevice(uint16_t vendorId, uint16_t productId) {
  return _findUsb(_usbDevices, std::size(_usbDevices), vendorId, productId);
}

const PciDeviceInfo* _findNamedDevice(const char* deviceName) {
  if (deviceName == nullptr) return nullptr;
  // The table text is searched for inside the device name, not the other way round, so a short
  // text matches many names and the first record wins.
  for (const NamedDeviceRecord& r : _namedDevices) {
    if (_strCaseFind(deviceName, r.nameText) != nullptr) return &r.info;
  }
  return nullptr;
}

// A board module's claim goes before the tables. The bus prefixes are compared with case, unlike
// the ids behind them, so a name starting with "pci" is looked up among the named devices.
_string<char> _classListOf(const char* deviceName) {
  if (deviceName == nullptr) return _string<char>();
  if (_boardClaimedByModule(deviceName)) return _string<char>("MF");
  const char* list = nullptr;
  if (std::strncmp(deviceName, "PCI", 3) == 0) {
    const PciDeviceInfo* info = _findPciDevice(uint16_t(_hexIdAfter(deviceName, "VEN_")),
                                               uint16_t(_hexIdAfter(deviceName, "DEV_")),
                                               _hexIdAfter(deviceName, "SUBSYS_"));
    if (info != nullptr) list = info->classList;
  } else if (std::strncmp(deviceName, "USB", 3) == 0 || std::strncmp(deviceName, "XHCI", 4) == 0) {
    const uint16_t vid = uint16_t(_hexIdAfter(deviceName, "VID_"));
    const uint16_t pid = uint16_t(_hexIdAfter(deviceName, "PID_"));
    // This branch is reached with "USB" or "XHCI" names, so the first letter is enough to pick the
    // table.
    const UsbDeviceRecord* r = deviceName[0] == 'U' ? _findUsbDevice(vid, pid) : _findXhciDevice(vid, pid);
    if (r != nullptr) list = r->classList;
  } else if (const PciDeviceInfo* info = _findNamedDevice(deviceName)) {
    list = info->classList;
  }
  return list != nullptr ? _string<char>(list) : _string<char>();
}

}  // namespace QXC
