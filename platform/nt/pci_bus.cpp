#include "nt/pci_bus.h"

#include "machine/machine.h"
#include "machine/pci.h"
#include "machine/pci_sizing.h"
#include "nt/interrupt.h"
#include "nt/status.h"

#include <cstring>

namespace nt {

namespace {

constexpr ULONG kConfigSize = 256;

// The bus of the node's function when one answers at its address: a model
// of the simulated PC or a foreign function (a QEMU device) alike.
machine::PciBus* functionOf(const DeviceNode& node, uint32_t* device, uint32_t* function) {
  machine::Machine* m = machine::current();
  if (m == nullptr || node.legacyBus != PCIBus) return nullptr;
  *device = (node.address >> 16) & 0x1F;
  *function = node.address & 7;
  return m->pci().present(node.busNumber, *device, *function) ? &m->pci() : nullptr;
}

}  // namespace

NTSTATUS pciConfigRequest(const DeviceNode& node, bool write, IO_STACK_LOCATION* location, ULONG_PTR* information) {
  *information = 0;
  auto& request = location->Parameters.ReadWriteConfig;
  if (request.WhichSpace != PCI_WHICHSPACE_CONFIG || request.Buffer == nullptr || request.Offset > kConfigSize ||
      request.Length > kConfigSize - request.Offset)
    return STATUS_INVALID_DEVICE_REQUEST;
  uint32_t device = 0, function = 0;
  if (functionOf(node, &device, &function) == nullptr) return STATUS_NO_SUCH_DEVICE;
  machine::PciBus& bus = machine::current()->pci();
  auto* bytes = static_cast<uint8_t*>(request.Buffer);
  ULONG i = 0;
  while (i < request.Length) {
    // Dword pieces where alignment allows: a register such as an MSI address
    // takes its value in one write, as the bus driver writes it.
    const ULONG at = request.Offset + i;
    const unsigned width =
        (at % 4 == 0 && request.Length - i >= 4) ? 4 : (at % 2 == 0 && request.Length - i >= 2) ? 2 : 1;
    uint32_t value = 0;
    if (write) {
      std::memcpy(&value, bytes + i, width);
      bus.writeConfig(node.busNumber, device, function, at, width, value);
    } else {
      value = bus.readConfig(node.busNumber, device, function, at, width);
      std::memcpy(bytes + i, &value, width);
    }
    i += width;
  }
  *information = request.Length;
  return STATUS_SUCCESS;
}

std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> pciResources(const DeviceNode& node, bool translated) {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> out;
  uint32_t device = 0, function = 0;
  machine::PciBus* bus = functionOf(node, &device, &function);
  if (bus == nullptr) return out;
  const uint32_t number = node.busNumber;
  // The ranges as the bus driver finds them: by sizing each BAR.
  const auto read = [=](uint32_t offset, unsigned width) {
    return bus->readConfig(number, device, function, offset, width);
  };
  const auto write = [=](uint32_t offset, unsigned width, uint32_t value) {
    bus->writeConfig(number, device, function, offset, width, value);
  };
  for (const machine::PciBarRange& bar : machine::sizePciBars(read, write)) {
    if (bar.address == 0) continue;  // not placed by the firmware
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = bar.io ? CmResourceTypePort : CmResourceTypeMemory;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.u.Generic.Start.QuadPart = LONGLONG(bar.address);
    d.u.Generic.Length = ULONG(bar.size);
    out.push_back(d);
  }
  const uint32_t line = read(machine::pci::kInterruptLine, 1);
  if (read(machine::pci::kInterruptPin, 1) != 0 && line != 0xFF) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = CmResourceShareShared;
    d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d.u.Interrupt.Vector = line;
    d.u.Interrupt.Level = translated ? USHORT(lineIrql(line)) : USHORT(line);
    d.u.Interrupt.Affinity = 1;
    out.push_back(d);
  }
  return out;
}

}  // namespace nt
