// PnP manager: the device tree. The root bus and the PCI bus are the
// platform's own bus driver ("\Driver\PnpManager"), whose physical device
// objects stand for the configured root devices and PCI functions. A device's
// driver is found by its service (root devices, PCI functions) or by its
// hardware ids (devices a driver enumerates itself); the PnP manager calls the
// driver's AddDevice, starts the stack, asks it for its children, and sends
// the remove requests when the driver goes.
#pragma once

#include "nt/io.h"
#include "nt/system.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nt {

// The interrupt the PnP manager assigned to a device it enumerated from a
// driver's bus relations, from the device's resource requirements.
struct AssignedInterrupt {
  bool present = false;
  bool message = false;  // a message of Windows' own; else an interrupt line
  ULONG vector = 0;      // the message's vector, or the line
  KIRQL irql = 0;
  KAFFINITY affinity = 0;  // the Windows processors it targets
  UCHAR shareDisposition = 0;
  USHORT flags = 0;
};

struct DeviceNode {
  enum class State { Initialized, Added, Started, Stopped, Removed, Failed, Disabled };

  DEVICE_OBJECT* pdo = nullptr;
  DeviceNode* parent = nullptr;
  bool busOwned = false;  // the PDO belongs to the platform's bus driver
  bool pciRoot = false;   // the ACPI PCI root bus: its bus relations are the PCI functions
  std::vector<std::u16string> hardwareIds;
  std::vector<std::u16string> compatibleIds;
  std::u16string deviceId;  // the first hardware id: enumerator\device
  std::u16string instanceId;
  std::u16string description;
  std::u16string location;
  std::u16string service;
  ULONG busNumber = 0;
  ULONG address = 0;
  INTERFACE_TYPE legacyBus = Internal;
  State state = State::Initialized;
  AssignedInterrupt interrupt;
  // What the bus driver answers for its own PDO: the ids above are what the
  // whole stack answered last and change when a filter rewrites them.
  std::vector<std::u16string> busHardwareIds;
  std::vector<std::u16string> busCompatibleIds;
  std::u16string busDeviceId;
  std::u16string busDescription;
  std::u16string configuredService;  // the service the configuration gave the function

  std::u16string instancePath() const { return deviceId + u"\\" + instanceId; }
  std::u16string enumerator() const;
};

class PnpManager {
 public:
  PnpManager();
  ~PnpManager();

  // Builds the root and PCI device nodes of the configuration.
  void enumerateBuses(const WindowsConfig& config);
  DeviceNode* nodeOf(DEVICE_OBJECT* pdo);
  std::vector<DeviceNode*> nodes();
  DRIVER_OBJECT* busDriver() const { return busDriver_; }
  // "\Driver\ACPI" (the PCI root bus "ACPI\PNP0A08") and "\Driver\PCI" (the
  // PCI functions), null without PCI functions in the configuration.
  DRIVER_OBJECT* acpiDriver() const { return acpiDriver_; }
  DRIVER_OBJECT* pciDriver() const { return pciDriver_; }

  // Adds and starts every device not started yet whose driver is service.
  void startDevicesOf(std::u16string_view service, DRIVER_OBJECT* driver);
  // Removes every device whose stack holds a device of driver, children first.
  void removeDevicesOf(DRIVER_OBJECT* driver);
  // Stops a started device and starts it again, as Windows does to move its
  // resources: query-stop, then stop and start, or cancel-stop when the stack
  // refuses. Returns the query's status.
  NTSTATUS rebalance(DeviceNode* node);
  // Disables a started device as Device Manager does: query-remove, then
  // remove. A stack that refuses the query gets cancel-remove and keeps
  // running as it was; the refusing status is returned.
  NTSTATUS disableDevice(DeviceNode* node);
  // A started device pulled out: surprise removal, then remove (children
  // first), as when a hot-plug slot loses its card.
  void surpriseRemove(DeviceNode* node);
  // Enables a disabled device: asks its stack (with whatever is attached to
  // the PDO) for its ids again, loads the driver those ids name, else the
  // configured service, and adds and starts it.
  NTSTATUS enableDevice(DeviceNode* node);
  // The node whose instance path is path (case-insensitive), null when none.
  DeviceNode* findByInstancePath(std::u16string_view path);
  // Asks the device's stack again for its children (on the PnP worker).
  void invalidateRelations(DEVICE_OBJECT* pdo);
  // Services of devices that wait for their driver to load.
  std::vector<std::u16string> waitingServices();
  // Waits until queued PnP work is done.
  void waitIdle();
  // Sends a system power request to every started device stack and waits
  // for each.
  void setSystemPower(SYSTEM_POWER_STATE state);

  // Sends a PnP request to the top of a node's stack and waits for it.
  NTSTATUS sendPnp(DeviceNode* node, UCHAR minor, const std::function<void(IO_STACK_LOCATION*)>& setup,
                   ULONG_PTR* information);

 private:
  DeviceNode* createNode(DEVICE_OBJECT* pdo, DeviceNode* parent, bool busOwned);
  DEVICE_OBJECT* createBusPdo(DRIVER_OBJECT* owner = nullptr);
  DRIVER_OBJECT* createBusDriver(const char16_t* name);
  void startNode(DeviceNode* node, DRIVER_OBJECT* driver);
  NTSTATUS startStack(DeviceNode* node);
  void enumerateChildren(DeviceNode* node);
  void removeNode(DeviceNode* node, bool surprise);
  // Query-remove of node's subtree, children first; the nodes that agreed
  // are appended to queried. On a veto the vetoing node has its
  // cancel-remove and the veto is returned. A child's PDO that does not
  // handle the query (STATUS_NOT_SUPPORTED) does not veto it.
  NTSTATUS queryRemoveSubtree(DeviceNode* node, std::vector<DeviceNode*>* queried, bool child);
  void queryIds(DeviceNode* node);
  // Asks the stack for its resource requirements and assigns the interrupt
  // they name; false when the requirement cannot be met.
  bool assignResources(DeviceNode* node);
  void releaseResources(DeviceNode* node);
  bool stackHolds(DeviceNode* node, DRIVER_OBJECT* driver);

  std::recursive_mutex lock_;
  DRIVER_OBJECT* busDriver_ = nullptr;
  DRIVER_OBJECT* acpiDriver_ = nullptr;
  DRIVER_OBJECT* pciDriver_ = nullptr;
  std::vector<std::unique_ptr<DeviceNode>> nodes_;
  ULONG nextPdoNumber_ = 1;
};

// What the bus driver's physical device objects carry in their extension.
struct BusPdoExtension {
  DeviceNode* node;
};

}  // namespace nt
