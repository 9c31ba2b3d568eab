// The driver's view of one PCI function, as far as the hardware layer's
// interrupt objects need it: configuration access, the capability positions,
// MSI and MSI-X programming and the interrupt description. A least form of
// device management's PCI node: a PnP node that is either built over a bus
// and slot directly, reading the configuration space through the HAL, or
// attached above a physical device object (the driver's real-time device),
// whose interrupt it learns when Windows starts it.
#pragma once

#include "krnl0lib/devices/devicenode.h"
#include "nt/types.h"

#include <cstdint>

namespace QXC {

#pragma pack(push, 1)
// Taken from the last interrupt descriptor of the translated resources.
struct PciInterruptDescription {
  uint32_t descriptorWord;  // type, share disposition, flags
  int32_t interfaceType;
  int32_t busNumber;
  uint32_t vector;
  uint8_t level;
  uint64_t affinity;
};
#pragma pack(pop)
static_assert(sizeof(PciInterruptDescription) == 25);

class PciNode : public PnpNode {
 public:
  // The function at bus, slot (device in bits 0-4, function in bits 5-7):
  // its configuration copy, the capability scan, the BAR mappings and the
  // interrupt line.
  PciNode(int32_t busNumber, int32_t slot, DEVICE_OBJECT* physicalDevice = nullptr);
  // A node for a physical device object without configuration space of its
  // own; its interrupt comes with the start.
  explicit PciNode(DEVICE_OBJECT* physicalDevice);
  ~PciNode() override;

  uint32_t getType() const override { return kNodeWindows | kNodePnp | kNodePci; }
  // Takes the interrupt of the last interrupt descriptor of the resources.
  int32_t startDevice(CM_FULL_RESOURCE_DESCRIPTOR* raw, CM_FULL_RESOURCE_DESCRIPTOR* translated) override;
  int32_t getInterruptLine() const override { return rawInterruptLine; }
  int32_t getInterruptIrql() const override { return interruptDescription.level; }
  const void* getInterruptDescription() const override {
    return interruptDescription.descriptorWord != 0 ? &interruptDescription : nullptr;
  }

  // False without access when buffer is null or offset + size passes 256.
  bool readConfig(void* buffer, uint32_t offset, uint32_t size) const;
  bool writeConfig(const void* buffer, uint32_t offset, uint32_t size);
  // cpu: a real-time CPU index (negative from the end of the CPU table);
  // vector: the first of count vectors, or the remapping handle while
  // interrupt remapping is on.
  bool enableMsi(bool enable, int cpu, uint16_t vector, int count);
  bool enableMsiX(bool enable, int cpu, uint32_t vector);

  int32_t busNumber;
  int32_t slot;
  int32_t interruptMode = 0;  // 0 automatic, 1 line-based, 2 MSI, 3 MSI-X, -1 none
  uint8_t configuration[256] = {};
  uint8_t configurationValid = 0;
  int32_t powerManagementCapability = 0;
  uint8_t* msiCapability = nullptr;   // Message Control in the copy
  uint8_t* msixCapability = nullptr;  // Message Control in the copy
  int32_t pciExpressCapability = 0;
  volatile uint8_t* barMapping[6] = {};
  uint32_t barLength[6] = {};
  PciInterruptDescription interruptDescription = {};
  int32_t rawInterruptLine = 0;
  DEVICE_OBJECT* physicalDeviceObject;

 private:
  void _scanCapabilities();
  void _mapBars();
  // The message address of cpu, false for a CPU the table lacks.
  bool _messageAddress(int cpu, uint32_t* low, uint32_t* high) const;
};

}  // namespace QXC
