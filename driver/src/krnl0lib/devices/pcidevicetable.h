// The device tables: which PCI functions, USB devices behind the driver's
// own XHCI controller, USB devices and named (non-PCI) devices the driver can
// take over, with their class list, driver kind, description and, for PCI
// and named devices, DMA width, interrupt mode and register width per BAR.
#pragma once

#include "cpl/string.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

#pragma pack(push, 1)
// {BAR index, register width in bytes}; a width of 0 ends the list.
struct PciBarWidth {
  uint32_t bar;
  int32_t width;
};

// The part of a PCI or named record from its class list on: what the
// lookups hand out.
struct PciDeviceInfo {
  const char* classList;
  uint32_t driverKind;
  const char* description;
  uint8_t dma64;
  int32_t interruptMode;  // 0 automatic, 1 line, 2 MSI, 3 MSI-X, other: none
  PciBarWidth barWidths[7];

  // The register width of BAR index: 1 for a device without a record is the
  // caller's case; here -1 when a non-empty list does not name the BAR.
  int32_t strideOf(uint32_t index) const;
};

struct PciDeviceRecord {
  uint16_t vendorId;
  uint16_t deviceId;
  uint16_t subsystemVendorId;
  uint16_t subsystemId;
  PciDeviceInfo info;

  // Subsystem id in the high half, as the SUBSYS_ number of a hardware id.
  uint32_t subsystem() const { return uint32_t(subsystemId) << 16 | subsystemVendorId; }
};

struct NamedDeviceRecord {
  const char* nameText;
  PciDeviceInfo info;
};

struct UsbDeviceRecord {
  uint16_t vendorId;
  uint16_t productId;
  const char* classList;
  uint32_t driverKind;
  const char* description;
};
#pragma pack(pop)

static_assert(sizeof(PciDeviceRecord) == 89);
static_assert(offsetof(PciDeviceRecord, info) == 8);
static_assert(offsetof(PciDeviceRecord, info.driverKind) == 16);
static_assert(offsetof(PciDeviceRecord, info.description) == 20);
static_assert(offsetof(PciDeviceRecord, info.dma64) == 28);
static_assert(offsetof(PciDeviceRecord, info.interruptMode) == 29);
static_assert(offsetof(PciDeviceRecord, info.barWidths) == 33);
static_assert(sizeof(NamedDeviceRecord) == 89);
static_assert(sizeof(UsbDeviceRecord) == 24);

// Driver kinds the driver's own code selects by.
enum : uint32_t {
  kDriverKindNone = 0x0,
  kDriverKindPlc2Board = 0xC,      // its functions become interface nodes
  kDriverKindNoInterfaces = 0x1008,  // suppresses the interface nodes
};

extern const PciDeviceRecord _pciDevices[];
extern const size_t _pciDeviceCount;
extern const NamedDeviceRecord _namedDevices[6];
extern const UsbDeviceRecord _xhciUsbDevices[6];
extern const UsbDeviceRecord _usbDevices[1];

// First record with equal vendor and device whose subsystem is 0 or equal.
const PciDeviceInfo* _findPciDevice(uint16_t vendor, uint16_t device, uint32_t subsystem);
// First record with equal VID and PID (no wildcard).
const UsbDeviceRecord* _findXhciDevice(uint16_t vendorId, uint16_t productId);
const UsbDeviceRecord* _findUsbDevice(uint16_t vendorId, uint16_t productId);
// First record whose name text occurs in deviceName, ASCII case ignored.
const PciDeviceInfo* _findNamedDevice(const char* deviceName);
// The class list of a device name; empty when no table knows it.
_string<char> _classListOf(const char* deviceName);

// The hexadecimal number right after prefix anywhere in text (ASCII case
// ignored); 0 when the prefix is missing or no hexadecimal digit follows.
uint32_t _hexIdAfter(const char* text, const char* prefix);

}  // namespace QXC
