// The capability list of a PCI function's 256-byte configuration space: the
// positions of the capabilities the driver programs, each taken only when
// its whole record lies inside the 256 bytes.
#pragma once

#include <cstdint>

namespace QXC {

struct PciCapabilityPositions {
  // Offsets of the capability headers; 0 when absent.
  uint32_t powerManagement = 0;
  uint32_t msi = 0;
  uint32_t msix = 0;
  uint32_t pciExpress = 0;
};

// Bytes of the MSI record the driver reads and writes from its header on:
// 64-bit capable (Message Control bit 7) or not.
uint32_t _pciMsiRecordLength(uint16_t messageControl);
constexpr uint32_t kPciMsiXRecordLength = 12;
constexpr uint32_t kPciConfigurationSize = 256;

// Walks the list from the capability pointer (the status register's list
// bit is the caller's to check). A later capability of an id replaces an
// earlier one. Returns false when the chain breaks: a pointer outside the
// device-specific area, or an MSI or MSI-X record that runs past the 256
// bytes; what was found before stays in found. A cyclic chain ends after
// the most capabilities the area can hold.
bool _scanPciCapabilities(const uint8_t (&configuration)[kPciConfigurationSize], PciCapabilityPositions* found);

}  // namespace QXC
