/*
 * Chooses and configures the network adapter for a device. A static table maps driver kinds to
 * constructors, which start out null and are installed by _registerAdapterDriver, so registration
 * has to come before a node of that kind is opened. createNetworkAdapter picks an EoE adapter, a
 * table driver or the null adapter, hands it to the caller's pointer and then configures it.
 */
#include "krnl0lib/network/adapterfactory.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/eoenicadapter.h"
#include "krnl0lib/network/nullnicadapter.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/network/adapterfactory";

// The controller drivers are libraries above this one: the driver's composition
// root installs their constructors (_registerAdapterDriver) at start.
AdapterDriverRow gDrivers[] = {
    {kKindRealtek100, "Realtek100NicAdapter", true, nullptr},
    {kKindRealtek1000, "Realtek1000NicAdapter", true, nullptr},
    {kKindIntelPro100, "IntelPro100NicAdapter", true, nullptr},
    {kKindIntelPro1000, "IntelPro1000NicAdapter", true, nullptr},
    {kKindIntelGbe, "IntelGbeNicAdapter", true, nullptr},
    {kKindIntelXGbe, "IntelXGbeNicAdapter", true, nullptr},
    {kKindIntel40Gbe, "Intel40GbeNicAdapter", true, nullptr},
    {kKindIntel100Gbe, "Intel100GbeNicAdapter", true, nullptr},
    {kKindBeckhoffCx5000, "BeckhoffCx5000NicAdapter", true, nullptr},
    {kKindMoreThanIp, "MoreThanIpNicAdapter", true, nullptr},
    {kKindAsixUsb1000, "AsixUsb1000NicAdapter", false, nullptr},
    {kKindPlc2, "Plc2NicAdapter", false, nullptr},
};
}  // namespace

const AdapterDriverRow* _adapterDriverTable(int* count) {
  *count = int(sizeof gDrivers / sizeof gDrivers[0]);
  return gDrivers;
}

// A kind that is not in the table is ignored without an error; a second registration of the same
// kind replaces the first.
void _registerAdapterDriver(uint32_t driverKind, AdapterConstructor construct) {
  for (AdapterDriverRow& row : gDrivers) {
    if (row.driverKind == driverKind) row.construct = construct;
  }
}

int createNetworkAdapter(_Ptr<Device>* out, DeviceNode* node, EtherCatDevice* ecat,
                         const NetAdapterConfig& configuration, uint32_t flags) {
  NetworkAdapter* adapter = nullptr;
  // An EoE slave wins even if a node is given too. Any other EtherCAT device is passed over and
  // the node decides.
  if (ecat != nullptr && ecat->deviceType == kEcatDeviceTypeEoe) {
    adapter = new EoeNicAdapter(ecat, flags);
  } else if (node != nullptr) {
    const AdapterDriverRow* row = nullptr;
    for (const AdapterDriverRow& r : gDrivers) {
      if (r.driverKind == node->driverKind) row = &r;
    }
    // A kind whose driver has not been built yet is not supported either.
    if (row == nullptr || row->construct == nullptr) {
      return _reportError(kDeviceNotSupported, "Device not supported", kSource, __LINE__);
    }
    // A PCI kind on a node that is not PCI still has its constructor called, but with a null node.
    DeviceNode* given = row->pciKind ? ((node->getType() & kNodePci) ? node : nullptr) : node;
    adapter = row->construct(given, flags);
  } else {
    adapter = new NullNicAdapter(flags, 1518, 1536);
  }
  *out = static_cast<Device*>(adapter);
  // The caller's pointer already holds the adapter here, so the reset on failure lets go of it and
  // leaves the pointer empty.
  int result = adapter->configure(configuration);
  if (result != 0) {
    out->reset();
    return _reportError(result, "Failed to create NetworkAdapter", kSource, __LINE__);
  }
  return 0;
}

}  // namespace QXC
