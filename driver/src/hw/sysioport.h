// PCI configuration space of a bus and slot, read through the HAL.
#pragma once

#include <cstdint>

// 256 bytes of configuration space; the vendor id comes first.
struct QXBusData {
  uint8_t bytes[256];
};
static_assert(sizeof(QXBusData) == 256);

namespace QXC {

// The flags value that asks for the 256-byte PCI configuration space.
constexpr int32_t kBusDataPciConfiguration = 5;

// busNumber: the PCI bus; slotNumber: device in bits 0-4, function in bits
// 5-7. Sets the record's vendor id to 0xFFFF, then reads. 0, or the bad 4th
// parameter (flags other than 5), QXERROR_NO_BUS (no such bus) or
// QXERROR_NO_DEVICE (no function in the slot).
int QX_getBusData(QXBusData* pBusData, int32_t busNumber, int32_t slotNumber, int32_t flags);

}  // namespace QXC
