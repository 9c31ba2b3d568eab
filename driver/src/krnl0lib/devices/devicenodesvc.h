// The device-node service: every device node in one set sorted by its sort
// key, lookup of a node by device name (full names, Windows instance paths
// and partial names), numbering of nodes of equal hardware id, the devices
// of the driver's registry list, the real-time device node and the
// enumeration API.
#pragma once

#include "klock.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/frame/kernel.h"
#include "nt/dispatcher.h"

#include <cstdint>

namespace QXC {

class PciNode;
class PnpDevice;
class SwitchNode;
class DeviceController;

// Type masks of the lookups (bits of DeviceNode::getType).
enum : int32_t {
  kMaskPnp = 4,
  kMaskOwnAndPnp = 5,
  kMaskSwitch = 8,
  kMaskPnpAndSwitch = 12,
  kMaskAll = 13,
};

// Enumeration flags.
constexpr int32_t kEnumOwnOnly = 0x2000000;
constexpr int32_t kEnumClassedOnly = 0x200000;

class DeviceNodeSvc final : public Service, public _SingleInstance<DeviceNodeSvc> {
 public:
  DeviceNodeSvc();
  ~DeviceNodeSvc() override;

  const char* getName() const override { return "DeviceNodeSvc"; }
  int32_t getConfig(int32_t type, void* data) override;
  int32_t setConfig(int32_t type, void* data) override;

  // ---- the node set (each holds the service mutex) ----------------------
  // Inserts node; an equal-keyed node already present is replaced only by
  // a node of the driver's own (type bit 0x1 or 0x4, or a registry mark).
  // False when node stays out of the set.
  bool _insertNode(DeviceNode* node);
  void _removeNode(DeviceNode* node);
  bool contains(const DeviceNode* node);
  int32_t nodeCount();

  // ---- lookup ---------------------------------------------------------
  // 0 with *out set to a held node (the caller releases it with
  // releaseReference), or a code (QXERROR_NOT_FOUND no node, QXERROR_AMBIGUOUS several).
  int32_t findByName(DeviceNode** out, int32_t typeMask, const char* deviceName, const char* className,
                     const char* bus);
  // Renumbers, then looks among own and PnP nodes, then among switch nodes;
  // null when none matches. A node found is held for the caller.
  DeviceNode* findNode(const char* deviceName);
  // Renumbers the node set and applies the registry device list; from a
  // real-time task the work runs on the process's action thread.
  void updateDevices();
  void _renumber();
  void _applyRegistryDevices();

  // ---- enumeration ----------------------------------------------------
  int32_t _enumDevices(const char* deviceType, int32_t index, char* nameBuffer, int32_t flags);
  int32_t _enumDevicesEx(const char* className, const char* busType, void* enumerator, int32_t index,
                         char* nameBuffer, int32_t flags);
  // Refreshes at index 0 (and only refreshes at -1), then copies the full
  // name of the index-th node that the flags and keep let through.
  template <typename Keep>
  int32_t _enumerate(int32_t index, char* nameBuffer, int32_t flags, Keep&& keep);

  // ---- the real-time device -------------------------------------------
  static bool _matchRealTimeDevice(const _string<char>& hardwareId);
  int32_t _addRealTimeDevice(const _string<char>& hardwareId, DEVICE_OBJECT* physicalDeviceObject);
  // The node the driver attached for its real-time virtual device, null
  // while none is attached; its started event is set once Windows started it.
  PnpNode* realTimeDevice() const { return realTimeNode; }
  KEVENT* realTimeStarted() const { return realTimeNode != nullptr ? &realTimeNode->started : nullptr; }

  // ---- switching -------------------------------------------------------
  // Switches the device named deviceName to the driver (flags: 0x2000000
  // only find a node that is the driver's own already, 0x4000000 switch
  // dynamically) and hands back the node that now represents it.
  int32_t switchByName(DeviceNode** out, const char* deviceName, const char* className, const char* bus,
                       int32_t flags);
  int32_t _switchByName(DeviceNode** out, const char* deviceName, const char* className, const char* bus,
                        int32_t flags);
  // Has the device controller install the driver (fileName, empty for the
  // default) for the device.
  int32_t installDevice(const char* deviceName, const char* fileName);
  int32_t attachRootSwitchNodes();
  void removeSwitchNodes();
  bool isListedDriver(const DRIVER_OBJECT* driver) const;
  // Puts a request-tracing filter on the Windows device named deviceName
  // (a TraceNode, which lives as long as the device's stack).
  int32_t _createTraceNode(const char* deviceName);
  void _referenceDriver(const char16_t* name);

  int32_t initialize(bool on) override;
  int32_t prepare(bool on) override;

  uint8_t flagRecord[4] = {1, 0, 0, 0};  // EnableDizazororo, SwitchAlwaysDynamic, -, generic compatible id
  KMUTEX mutex;
  _Vector<DeviceNode*> nodes;  // sorted by DeviceInfo::less
  PnpNode* realTimeNode = nullptr;
  AddDeviceHandler* addDeviceHandler = nullptr;
  // Ports open from tasks and Windows threads alike: a spin lock, held for
  // the list operations only.
  SpinLock pnpDevicesLock;
  _Vector<PnpDevice*> pnpDevices;  // shared PnP devices, one per claimed node
  // Serialises finding or creating a node's shared device, claim included:
  // two ports of one node opened at once share one device.
  _SharedLock pnpOpenLock;
  // Serialises building, refreshing and removing the switch-node trees
  // (taken before a node's children mutex).
  KMUTEX switchNodesMutex;
  _Vector<SwitchNode*> rootSwitchNodes;
  _Vector<const DRIVER_OBJECT*> drivers;  // compared by identity only; no reference is kept
  uint8_t usbDriversAdded = 0;
  uint8_t usbReference = 0;  // set while the driver holds its USB reference
  DeviceController* controller = nullptr;
};

constexpr int32_t kSwitchFindOnly = 0x2000000;
constexpr int32_t kSwitchDynamic = 0x4000000;

// The service, null before it is created and after it is gone.
inline DeviceNodeSvc* _deviceNodeSvc() { return DeviceNodeSvc::instance(); }


// The size of the device-name buffer of QX_enumDevices and QX_enumDevicesEx:
// a full name that needs more, with its terminator, is not copied and the
// call answers QXERROR_BUFFER_FULL.
constexpr int32_t kDeviceNameBufferSize = 256;

int QX_updateDriver(const char* deviceName, const char* fileName, int32_t flags);
int QX_enumDevices(const char* deviceType, int32_t index, char* pDeviceNameBuf, int32_t flags);
int QX_enumDevicesEx(const char* className, const char* busType, int32_t hEnumerator, int32_t index,
                     char* pDeviceNameBuf, int32_t flags);
int QX_getDevices(const char* className, const char* busType, int32_t hEnumerator, int32_t* pCount, void* pBuf,
                  int32_t size, int32_t flags);

}  // namespace QXC
