// The device nodes that parcels are assigned to, found by name. Device nodes
// live in a library above the real-time core: the driver's composition root
// installs the directory at start, and the parcel service never names the
// device-node service.
#pragma once

namespace QXC {

class DeviceNode;

class ParcelDeviceDirectory {
 public:
  // The node of that name with a reference held for the caller, or null
  // (also while no device-node service exists).
  virtual DeviceNode* findNode(const char* name) = 0;
  // Releases the reference that findNode returned.
  virtual void releaseNode(DeviceNode* node) = 0;

 protected:
  ~ParcelDeviceDirectory() = default;
};

// Installs the directory (null removes it).
void _installParcelDeviceDirectory(ParcelDeviceDirectory* directory);
// The installed directory, or null.
ParcelDeviceDirectory* _parcelDeviceDirectory();

}  // namespace QXC
