// What the wizard asks Windows about network adapters: the loaded kernel
// drivers, the IP helper's adapter addresses and the setup interface's
// network-class devices. The answers come from the simulated Windows of the
// process (windowsadapters.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wizard {

// Base names of the loaded kernel drivers; false when they cannot be listed
// (more than the 8192-byte address buffer holds counts as a failure).
bool enumDeviceDriverNames(std::vector<std::string>* names);

struct AdapterAddress {
  uint32_t ifType = 0;       // 6: Ethernet
  uint32_t operStatus = 0;   // 1: up
  uint64_t transmitLinkSpeed = 0;
  std::string description;
};
// The IPv4 adapters in Windows's order: 0, or the Windows error code (232
// when there is no data).
uint32_t getAdaptersAddresses(std::vector<AdapterAddress>* adapters);

struct SetupDevice {
  std::string friendlyName;   // property 12
  std::string hardwareId;     // property 1, first string
  std::string description;    // property 0
  std::string location;       // property 13
};
// The present devices of the network adapter class, in index order.
std::vector<SetupDevice> networkClassDevices();

}  // namespace wizard
