// What the system module asks of the acquisition backend: open the driver
// connection, list the real-time adapters, and the increased interrupt
// interval flag. The backend library implements it; until it is linked in,
// ZvCreateBackendLink finds none and the system module stays without a
// backend (TLOpen then fails with GC_ERR_ERROR, as it does when the backend
// cannot be created).
#pragma once

#include "ZvString.h"

#include <memory>
#include <vector>

class ZvGevBackendLink {
 public:
  virtual ~ZvGevBackendLink() = default;
  // False when the driver connection cannot be made.
  virtual bool Open() = 0;
  // Rebuilds the adapter list; false when the driver cannot list them.
  virtual bool UpdateAdapters() = 0;
  // The device names of the adapters, in the backend's order.
  virtual std::vector<ZvString> AdapterNames() = 0;
  virtual bool GetIncreasedInterruptInterval() = 0;
  virtual void SetIncreasedInterruptInterval(bool enabled) = 0;
};

// libraryFolder: the folder of the producer library, where the backend
// finds the kernel-side DLL.
std::shared_ptr<ZvGevBackendLink> ZvCreateBackendLink(const ZvString& libraryFolder);
