/*
 * Follows the chain of capability headers through a copy of configuration space and records where
 * the known ones start. It works on the given bytes alone and reads no device register. An MSI
 * record's length comes from its own control word, so that word is read before the position is
 * accepted.
 */
#include "krnl0lib/devices/pcicapabilities.h"

namespace QXC {

namespace {
constexpr uint32_t kCapabilityPointer = 0x34;
constexpr uint32_t kFirstCapability = 0x40;
constexpr uint32_t kLastCapability = 0xFB;
// Headers sit on four-byte boundaries and 0x40 to 0xFF is 192 bytes, so 192 / 4 = 48.
constexpr uint32_t kMaxCapabilities = 48;
constexpr uint8_t kCapPowerManagement = 0x01;
constexpr uint8_t kCapMsi = 0x05;
constexpr uint8_t kCapPciExpress = 0x10;
constexpr uint8_t kCapMsiX = 0x11;
constexpr uint16_t kMsi64Bit = 0x80;
constexpr uint32_t kMsi32RecordLength = 10;  // header, control, address, data
constexpr uint32_t kMsi64RecordLength = 14;  // header, control, address low and high, data
}  // namespace

uint32_t _pciMsiRecordLength(uint16_t messageControl) {
  return (messageControl & kMsi64Bit) != 0 ? kMsi64RecordLength : kMsi32RecordLength;
}

bool _scanPciCapabilities(const uint8_t (&configuration)[kPciConfigurationSize], PciCapabilityPositions* found) {
  *found = {};
  uint32_t at = configuration[kCapabilityPointer];
  for (uint32_t n = 0; at != 0 && n < kMaxCapabilities; ++n) {
    if (at < kFirstCapability || at > kLastCapability) return false;
    switch (configuration[at]) {
      case kCapPowerManagement: found->powerManagement = at; break;
      case kCapMsi: {
        // The header's last byte leaves Message Control inside the space.
        const uint16_t control = uint16_t(configuration[at + 2] | configuration[at + 3] << 8);
        // A 14-byte record at 0xF0 ends at 0xFE and is kept; at 0xF4 it would end at 0x102.
        if (at + _pciMsiRecordLength(control) > kPciConfigurationSize) return false;
        found->msi = at;
        break;
      }
      case kCapPciExpress: found->pciExpress = at; break;
      case kCapMsiX:
        if (at + kPciMsiXRecordLength > kPciConfigurationSize) return false;
        found->msix = at;
        break;
      default: break;
    }
    at = configuration[at + 1];
  }
  return true;
}

}  // namespace QXC
