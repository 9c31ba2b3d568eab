// Virtual physical device objects: devices without hardware of their own
// that the driver shows to Windows as children of its system device, so
// that Windows enumerates them, assigns them resources and starts them.
#pragma once

#include "cpl/string.h"
#include "kclosure.h"
#include "krnl0lib/devices/devicenode.h"
#include "nt/dispatcher.h"
#include "nt/io.h"

#include <cstdint>

namespace QXC {

// How long publish(true) waits for Windows to start the PDO: 210 s.
constexpr int64_t kVirtualPdoStartWait = 2'100'000'000;

class VirtualPdo {
 public:
  // hardwareId: the creator's text, prefixed with the driver name and "\"
  // when prefixWithDriverName; instanceId may be empty (a default is made);
  // start runs when Windows starts the PDO, false fails the start.
  VirtualPdo(const char* hardwareId, const char* instanceId, const _Delegate<bool()>& start,
             bool prefixWithDriverName);
  // A PDO whose resource requirements come from requirements (a list in
  // paged pool that Windows frees, or null for none); its start succeeds.
  VirtualPdo(const char* instanceId, const char* hardwareId,
             const _Delegate<IO_RESOURCE_REQUIREMENTS_LIST*()>& requirements);
  virtual ~VirtualPdo();
  VirtualPdo(const VirtualPdo&) = delete;
  VirtualPdo& operator=(const VirtualPdo&) = delete;

  // Creates the device object below the system device; 0 or a code.
  virtual int32_t create();
  virtual LONG pnpRequest(IRP* irp);
  // What Windows asks at QUERY_RESOURCE_REQUIREMENTS and QUERY_RESOURCES:
  // the request's status stays as it is here.
  virtual NTSTATUS queryResourceRequirements(IRP* irp);
  virtual NTSTATUS queryResources(IRP* irp);

  LONG powerRequest(IRP* irp);

  // Lists the PDO under the system device and asks Windows to enumerate it;
  // with wait, waits up to 210 s for the start (QXERROR_TIMEOUT when it did not
  // come).
  int32_t publish(bool wait);
  // Takes it off the list; when Windows may have reached it (a relations
  // answer listed it), waits until Windows removed it. A PDO that Windows
  // never removes is kept for Windows when this object goes.
  void unpublish();

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* pdo) { _freeBlock(pdo); }

  _Delegate<bool()> startClosure;
  _Delegate<IO_RESOURCE_REQUIREMENTS_LIST*()> requirementsClosure;
  _string<char> deviceName;
  _string<char16_t> hardwareId;
  _string<char16_t> instanceId;
  char16_t defaultInstanceId[5] = {};
  DEVICE_OBJECT* deviceObject = nullptr;
  KEVENT startEvent;
  KEVENT removalEvent;
  volatile uint8_t published = 0;
  volatile uint8_t started = 0;
  // The parent's answer count when the PDO was listed.
  uint32_t listedAt = 0;
  // Windows reached the PDO and did not remove it in time.
  uint8_t heldByWindows = 0;

 private:
  // What a PDO left to Windows answers: requests keep their status; its
  // removal deletes it.
  static LONG _orphanPnpRequest(IRP* irp);
  NTSTATUS _queryCapabilities(IO_STACK_LOCATION* location);
  NTSTATUS _queryId(IRP* irp, IO_STACK_LOCATION* location);
};

// The virtual PDO counter of device names ("\Device\<driver>-VP<n>").
extern uint32_t _virtualPdoCounter;

class DeviceNodeSvc;
class PnpDevice;

// A shared PnP device with numbered ports through which several objects
// share one claimed device node.
class PnpDevice : public SmartObj {
 public:
  static constexpr int32_t kPorts = 8;
  explicit PnpDevice(DeviceNode* node);
  ~PnpDevice() override;

  // 0 when the node was claimed for user 0; QXERROR_INTERNAL without a node,
  // qxErrorCode(QXERROR_ALREADY_IN_USE, 1) when another holds it.
  virtual int32_t claim();
  virtual void releasePort(int32_t port);

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* device) { _freeBlock(device); }

  DeviceNode* node;
  volatile uint32_t usedPorts = 0;
  uint32_t portCount = kPorts;
  void* ports[kPorts] = {};
  uint8_t portsOwned = 0;
  uint8_t deleteOrder = 0;
  bool claimed = false;
};

class PnpPort : public SmartObj {
 public:
  PnpPort(DeviceNode* node, int32_t port) : node(node), port(port) {}
  ~PnpPort() override;

  virtual bool _reserved() { return false; }
  // A new PnpDevice for the port's node.
  virtual PnpDevice* createDevice() { return new PnpDevice(node); }
  // Finds or creates the node's PnpDevice and takes the port; 0 or a code.
  // A device of the node still closing is waited for (with a limit).
  int32_t open();
  void _awaitClosingDevice(DeviceNodeSvc* service);

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* port) { _freeBlock(port); }

  DeviceNode* node;
  int32_t port;
  _Ptr<PnpDevice> device;
  bool holdsPort = false;
};

}  // namespace QXC
