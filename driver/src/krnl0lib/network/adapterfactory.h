// Turns a chosen device (a PCI or USB node, an EtherCAT slave with EoE, or
// nothing) into a configured adapter of the right driver class.
#pragma once

#include "krnl0lib/network/networkadapter.h"

namespace QXC {

class EtherCatDevice;

// A device whose driver kind has no adapter class.
constexpr QXError kDeviceNotSupported = qxErrorCode(QXERROR_NOT_FOUND, 3);

// The driver kinds of network controllers in the device table.
enum NetDriverKind : uint32_t {
  kKindRealtek100 = 1,
  kKindRealtek1000 = 2,
  kKindIntelPro100 = 3,
  kKindIntelPro1000 = 4,
  kKindIntelGbe = 5,
  kKindIntelXGbe = 6,
  kKindIntel40Gbe = 7,
  kKindIntel100Gbe = 8,
  kKindBeckhoffCx5000 = 10,
  kKindMoreThanIp = 11,
  kKindAsixUsb1000 = 0x1005,
  kKindPlc2 = 0x1009,
};

// The constructor of one driver class: (node given to it, open flags).
using AdapterConstructor = NetworkAdapter* (*)(DeviceNode* node, uint32_t flags);

struct AdapterDriverRow {
  uint32_t driverKind;
  const char* className;
  // PCI kinds get the node only when it is a PCI node; USB and frame-grabber
  // kinds get the node itself.
  bool pciKind;
  // Null until the driver of the kind exists.
  AdapterConstructor construct;
};

// The constructors of the controller drivers (each in its driver's library).
NetworkAdapter* _newIntelPro1000NicAdapter(DeviceNode* node, uint32_t flags);

// The table the factory chooses from, in driver-kind order.
const AdapterDriverRow* _adapterDriverTable(int* count);
// Installs the constructor of a kind (the controller drivers register theirs).
void _registerAdapterDriver(uint32_t driverKind, AdapterConstructor construct);

int createNetworkAdapter(_Ptr<Device>* out, DeviceNode* node, EtherCatDevice* ecat,
                         const NetAdapterConfig& configuration, uint32_t flags);

}  // namespace QXC
