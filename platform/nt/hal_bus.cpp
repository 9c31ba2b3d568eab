/*
 * Answers the HAL bus-data calls from the current machine's simulated PCI bus. Reads and writes
 * decode the slot number the same way and clip the transfer to the first 256 bytes of
 * configuration space. The returned byte count is the only sign of failure, so callers have to
 * compare it with what they asked for.
 */
#include "nt/hal_bus.h"

#include "machine/machine.h"
#include "machine/pci.h"

#include <cstring>

ULONG HalGetBusDataByOffset(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                            ULONG offset, ULONG length) {
  machine::Machine* m = machine::current();
  if (busDataType != PCIConfiguration || m == nullptr || buffer == nullptr) return 0;
  machine::PciBus& bus = m->pci();
  if (busNumber > bus.lastBus()) return 0;
  // Slot 0x23, for instance, is device 3, function 1.
  const ULONG device = slotNumber & PCI_SLOT_DEVICE_MASK;
  const ULONG function = (slotNumber >> PCI_SLOT_FUNCTION_SHIFT) & 7;
  if (!bus.present(busNumber, device, function)) {
    // Windows answers an empty slot with the vendor id that the bus floats.
    if (offset == 0 && length >= 2) {
      const uint16_t none = 0xFFFF;
      std::memcpy(buffer, &none, 2);
      return 2;
    }
    return 0;
  }
  if (offset >= 256) return 0;
  // offset is below 256 here, so the subtraction cannot wrap: 16 bytes from offset 250 become 6.
  const ULONG count = length < 256 - offset ? length : 256 - offset;
  auto* out = static_cast<uint8_t*>(buffer);
  for (ULONG i = 0; i < count; ++i) out[i] = uint8_t(bus.readConfig(busNumber, device, function, offset + i, 1));
  return count;
}

ULONG HalGetBusData(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG length) {
  return HalGetBusDataByOffset(busDataType, busNumber, slotNumber, buffer, 0, length);
}

ULONG HalSetBusDataByOffset(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                            ULONG offset, ULONG length) {
  machine::Machine* m = machine::current();
  if (busDataType != PCIConfiguration || m == nullptr || buffer == nullptr || offset >= 256) return 0;
  machine::PciBus& bus = m->pci();
  const ULONG device = slotNumber & PCI_SLOT_DEVICE_MASK;
  const ULONG function = (slotNumber >> PCI_SLOT_FUNCTION_SHIFT) & 7;
  if (busNumber > bus.lastBus() || !bus.present(busNumber, device, function)) return 0;
  const ULONG count = length < 256 - offset ? length : 256 - offset;
  const auto* in = static_cast<const uint8_t*>(buffer);
  // Dword-sized pieces where the alignment allows: a register such as an
  // MSI address takes its value in one write, as the bus driver writes it.
  ULONG i = 0;
  while (i < count) {
    const ULONG at = offset + i;
    // Seven bytes from offset 6 go out as 2 at 6, 4 at 8 and 1 at 12.
    unsigned width = (at % 4 == 0 && count - i >= 4) ? 4 : (at % 2 == 0 && count - i >= 2) ? 2 : 1;
    // Zeroed because memcpy fills only width bytes; copying also lets buffer have any alignment.
    uint32_t value = 0;
    std::memcpy(&value, in + i, width);
    bus.writeConfig(busNumber, device, function, at, width, value);
    i += width;
  }
  return count;
}
