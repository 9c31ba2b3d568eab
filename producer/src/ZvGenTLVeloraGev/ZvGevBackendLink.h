// What the system module asks of the acquisition backend (NXI): open the
// driver connection, list the real-time adapters, make the network interface
// of the adapters of one configured interface, and the increased interrupt
// interval flag. ZvGevBackendVelora.cpp implements it over
// NXI::GEVBackendVelora; the system module's tests give it a list of their own.
#pragma once

#include "ZvString.h"

#include <memory>
#include <vector>

namespace NXI {
class NetworkInterfaceBase;
}

class ZvGevBackendLink {
 public:
  virtual ~ZvGevBackendLink() = default;
  // False when the driver connection cannot be made.
  virtual bool Open() = 0;
  // Rebuilds the adapter list; false when the driver cannot list them.
  virtual bool UpdateAdapters() = 0;
  // The device names of the adapters, in the backend's order.
  virtual std::vector<ZvString> AdapterNames() = 0;
  // The network interface of the adapters at these indices of the list (one
  // adapter, or an aggregate of several); null when the backend refuses.
  virtual std::shared_ptr<NXI::NetworkInterfaceBase> CreateNetworkInterface(const std::vector<size_t>& adapters) = 0;
  virtual bool GetIncreasedInterruptInterval() = 0;
  virtual void SetIncreasedInterruptInterval(bool enabled) = 0;
};

// libraryFolder: the folder of the producer library, where the backend
// finds the kernel-side DLL. Null when the backend cannot be created.
std::shared_ptr<ZvGevBackendLink> ZvCreateBackendLink(const ZvString& libraryFolder);
