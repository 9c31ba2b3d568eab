// The USB3 Vision camera interface of one XHCI controller: discovery walks
// the controller's USB devices, switches each to the driver, reads its
// descriptors and keeps a read-only device info for every USB3 Vision
// camera; opening one by its GUID makes a U3VDevice.
#pragma once

#include "kptr.h"
#include "kvector.h"
#include "krnl0lib/camera/gentl.h"

#include <cstdint>

namespace QXC {

class DeviceNode;
class XhciDevice;
class U3VInterface;
class U3VDevice;

// A camera as discovery found it: cannot be used for I/O.
class U3VDeviceInfo : public GenTlDevice, public SmartObj {
 public:
  // Holds node for its own lifetime.
  U3VDeviceInfo(U3VInterface* interface, DeviceNode* node);
  ~U3VDeviceInfo() override;

  int32_t getType() override { return GenTlU3VDeviceInfo; }
  GenTlInterface* getInterface() override;
  GenTlText getId() override { return guid; }
  GenTlText getTlType() override { return GenTlText("U3V"); }
  int32_t refreshStreams() override;
  int32_t getStreamCount() override { return 0; }
  GenTlText getStreamName(int32_t) override { return GenTlText(); }
  GenTlPort* getPort() override { return nullptr; }
  int32_t openStream(const GenTlText& name, GenTlStream** stream) override;
  int32_t installErrorHandler(const GenTlDeviceErrorHandler& handler) override;
  int32_t installEventHandler(const GenTlDeviceEventHandler& handler) override;
  GenTlText getDisplayName() override { return displayName; }
  GenTlText getVendor() override { return vendorName; }
  GenTlText getModel() override { return modelName; }
  GenTlText getUserDefinedName() override { return userDefinedName; }
  GenTlText getSerialNumber() override { return serialNumber; }
  GenTlText getVersion() override { return deviceVersion; }
  virtual GenTlText getGuid() { return guid; }
  int64_t getTimestampFrequency() override { return 0; }
  bool isBigEndian() override { return false; }

  // Reads the texts from the device-info descriptor and the string
  // descriptors of an initialised USB device.
  int32_t fillFromDescriptors(XhciDevice* device);
  // vendor + " " + model + " " + " (" + guid + " : " + serial + ")".
  void makeDisplayName();

  U3VInterface* interface;
  GenTlText vendorName, modelName, displayName, userDefinedName, serialNumber, deviceVersion, guid;
  DeviceNode* node;
};

// A string descriptor as narrow text; empty on any failure.
GenTlText readStringDescriptor(XhciDevice* device, uint8_t index);

class U3VInterface : public GenTlInterface {
 public:
  // filter: the controller's node, held for the interface's lifetime; null
  // takes USB devices of every controller.
  explicit U3VInterface(DeviceNode* filter);
  ~U3VInterface() override;
  U3VInterface(const U3VInterface&) = delete;
  U3VInterface& operator=(const U3VInterface&) = delete;

  int32_t getType() override { return GenTlU3VInterface; }
  GenTlText getId() override { return id; }
  GenTlText getTlType() override { return GenTlText("U3V"); }
  int32_t refresh(int32_t flags) override;
  int32_t getDeviceCount() override { return devices.size(); }
  GenTlDevice* getDevice(int32_t index) override;
  int32_t openDevice(const GenTlText& name, GenTlDevice** device) override;
  GenTlText getName() override { return name; }

  // Examines one switched USB device and keeps its info when it is a
  // USB3 Vision camera; 0 when kept.
  int32_t examine(DeviceNode* node);
  // The n-th USB device of the controller switched to the driver (Windows
  // context).
  int32_t _lookupDevice(int32_t index, DeviceNode** out);

  _Vector<_Ptr<U3VDeviceInfo>> devices;
  DeviceNode* const filter;
  GenTlText id, name;
};

}  // namespace QXC
