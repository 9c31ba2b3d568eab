/*
 * Builds a tree of device nodes and drives each node's driver stack through start, stop,
 * enumeration and removal. Configured devices get PDOs from built-in bus drivers whose dispatch
 * routines answer from the node; other children come from the BusRelations answer of a started
 * stack. A start runs AddDevice, then START_DEVICE with resource lists, then enumeration of
 * children, which may start further nodes in turn. sendPnp carries the PnP requests and waits for
 * each one. A recursive operation lock serialises the multi-step operations, while lock_ guards
 * just the node list.
 */
#include "nt/pnp.h"

#include "nt/bugcheck.h"
#include "nt/interrupt.h"
#include "nt/machine_link.h"
#include "nt/object.h"
#include "nt/pci_bus.h"
#include "nt/process.h"
#include "nt/system.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nt {

namespace {

constexpr ULONG pnpTag = 0x506E6F49;  // "IoNP"

// {0F0DCF0F-...}-style bus GUID of the platform's root and PCI buses.
constexpr GUID rootBusGuid = {0x5d6d3a8c, 0x2a4b, 0x4b5e, {0x9c, 0x6f, 0x31, 0x0a, 0x52, 0x7e, 0x44, 0x01}};

// Empty lines are dropped and the last line needs no newline: "A\n\nB" gives {"A", "B"}. Stepping
// past the newline also ends the loop, since start becomes size + 1 after the last piece.
std::vector<std::u16string> splitLines(std::u16string_view text) {
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Strings handed back by a driver for QUERY_ID: NUL-terminated, a list ends
// with an empty string. Reading stops at maxUnits in any case.
std::vector<std::u16string> readMulti(const WCHAR* text, size_t maxUnits) {
  std::vector<std::u16string> out;
  size_t i = 0;
  while (i < maxUnits && text[i] != 0) {
    std::u16string one;
    while (i < maxUnits && text[i] != 0) one.push_back(text[i++]);
    out.push_back(one);
    ++i;
  }
  return out;
}

// Builds a QUERY_ID style answer in paged pool, which the requester frees, as queryIds does. As a
// list, {"A", "B"} becomes A, NUL, B, NUL, NUL: 5 units, 10 bytes. As a single string just the
// first element is taken with its NUL. An empty list is one NUL, and a failed allocation returns
// null.
PVOID poolText(const std::vector<std::u16string>& strings, bool multi) {
  std::u16string all;
  for (auto& s : strings) {
    all += s;
    all.push_back(0);
    if (!multi) break;
  }
  if (multi || all.empty()) all.push_back(0);
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, all.size() * 2, pnpTag));
  if (buffer != nullptr) std::memcpy(buffer, all.data(), all.size() * 2);
  return buffer;
}

// Completes the request with the status it arrived with. The status is read before
// IoCompleteRequest because the IRP may be gone once that returns.
NTSTATUS busDefault(DEVICE_OBJECT*, IRP* irp) {
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS busInvalid(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// The bus driver's answers for its physical device objects.
NTSTATUS busPnp(DEVICE_OBJECT* device, IRP* irp) {
  auto* extension = static_cast<BusPdoExtension*>(device->DeviceExtension);
  DeviceNode* node = extension->node;
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // Starts from the status already in the IRP, so a minor function this switch does not answer
  // goes back unchanged. With requests from sendPnp that is STATUS_NOT_SUPPORTED unless a driver
  // higher up has set another.
  NTSTATUS status = irp->IoStatus.Status;
  switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      DEVICE_CAPABILITIES* caps = location->Parameters.DeviceCapabilities.Capabilities;
      caps->Address = node->address;
      caps->UINumber = 0xFFFFFFFF;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      // DeviceState is indexed by system power state: D0 while the system works, D3 for every
      // state from Sleeping1 up to Shutdown.
      for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps->DeviceState[s] = PowerDeviceD3;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      // Just the PCI root reports children from here; another bus-owned PDO leaves a BusRelations
      // query unanswered.
      if (location->Parameters.QueryDeviceRelations.Type == BusRelations && node->pciRoot) {
        std::vector<DEVICE_OBJECT*> functions;
        for (DeviceNode* other : windows().pnp().nodes()) {
          if (other->busOwned && other->legacyBus == PCIBus) functions.push_back(other->pdo);
        }
        // DEVICE_RELATIONS already has room for one pointer, as the TargetDeviceRelation branch
        // relies on, so this is one slot more than needed. With no functions the block is still
        // valid and has a Count of 0.
        const size_t size = sizeof(DEVICE_RELATIONS) + functions.size() * sizeof(DEVICE_OBJECT*);
        auto* relations = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, size, pnpTag));
        if (relations == nullptr) {
          status = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
        relations->Count = ULONG(functions.size());
        for (size_t i = 0; i < functions.size(); ++i) {
          relations->Objects[i] = functions[i];
          // Every PDO in a relations answer carries a reference for the receiver;
          // enumerateChildren drops it again for a PDO that already has a node.
          ObfReferenceObject(functions[i]);
        }
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        status = STATUS_SUCCESS;
      } else if (location->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* relations = static_cast<DEVICE_RELATIONS*>(
            ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), pnpTag));
        if (relations == nullptr) {
          status = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
        relations->Count = 1;
        relations->Objects[0] = device;
        ObfReferenceObject(device);
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_QUERY_ID: {
      PVOID text = nullptr;
      switch (location->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          text = poolText({node->busDeviceId}, false);
          break;
        case BusQueryHardwareIDs:
          text = poolText(node->busHardwareIds, true);
          break;
        case BusQueryCompatibleIDs:
          text = poolText(node->busCompatibleIds, true);
          break;
        case BusQueryInstanceID:
          text = poolText({node->instanceId}, false);
          break;
      }
      // text stays null for an id type not listed above and when the pool is exhausted; the
      // incoming status then stands.
      if (text != nullptr) {
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
        status = STATUS_SUCCESS;
      }
      break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
      if (location->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription &&
          !node->busDescription.empty()) {
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(poolText({node->busDescription}, false));
        status = STATUS_SUCCESS;
      } else if (location->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation &&
                 !node->location.empty()) {
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(poolText({node->location}, false));
        status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG: {
      ULONG_PTR moved = 0;
      // For a node that is not a PCI function, a well-formed request ends in
      // STATUS_NO_SUCH_DEVICE, because functionOf accepts PCIBus nodes alone.
      status = pciConfigRequest(*node, location->MinorFunction == IRP_MN_WRITE_CONFIG, location, &moved);
      irp->IoStatus.Information = moved;
      break;
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
      auto* info = static_cast<PNP_BUS_INFORMATION*>(
          ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), pnpTag));
      if (info != nullptr) {
        info->BusTypeGuid = rootBusGuid;
        info->LegacyBusType = node->legacyBus;
        info->BusNumber = node->busNumber;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
        status = STATUS_SUCCESS;
      }
      break;
    }
    default:
      break;
  }
  // The result goes into the IRP before completion, and the return value comes from the local,
  // since the IRP must not be touched after IoCompleteRequest.
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The bottom of a power request. A set records the new state for the PDO, a query is simply agreed
// to, and any other minor function keeps its incoming status.
NTSTATUS busPower(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  if (location->MinorFunction == IRP_MN_SET_POWER || location->MinorFunction == IRP_MN_QUERY_POWER) {
    if (location->MinorFunction == IRP_MN_SET_POWER) {
      PoSetPowerState(device, location->Parameters.Power.Type, location->Parameters.Power.State);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  // Must come before completion, while the IRP is still valid.
  PoStartNextPowerIrp(irp);
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Serialises PnP operations (start, enumeration, removal), as the Windows
// PnP manager does.
std::recursive_mutex& operationLock() {
  // Recursive because the operations nest on one thread: startDevicesOf calls startNode, which
  // calls enumerateChildren, which may call removeNode or startNode again, and each takes this
  // lock. Being a function static, it is shared by all PnpManager instances.
  static std::recursive_mutex lock;
  return lock;
}

// Saves what the bus itself says about the device, apart from the working fields. busPnp answers
// from these copies, while queryIds overwrites the working fields with whatever comes back through
// the stack. Call it after the ids, description and service are filled in; a later change to those
// fields does not reach the bus answers.
void keepBusAnswers(DeviceNode* node) {
  node->busHardwareIds = node->hardwareIds;
  node->busCompatibleIds = node->compatibleIds;
  node->busDeviceId = node->deviceId;
  node->busDescription = node->description;
  node->configuredService = node->service;
}

}  // namespace

// The part of the device id before the first backslash: "PCI\VEN_8086" gives "PCI". An id without
// a backslash is returned whole.
std::u16string DeviceNode::enumerator() const {
  size_t slash = deviceId.find(u'\\');
  return slash == std::u16string::npos ? deviceId : deviceId.substr(0, slash);
}

PnpManager::PnpManager() = default;

PnpManager::~PnpManager() {
  for (auto& node : nodes_) {
    // Just the PDOs created by createBusPdo are deleted here; those of reported children belong to
    // the bus drivers that created them.
    if (node->busOwned && node->pdo != nullptr) IoDeleteDevice(node->pdo);
  }
  nodes_.clear();
  // The drivers go last because the PDOs deleted above point at them. The ACPI and PCI drivers are
  // null when no PCI function was configured.
  for (DRIVER_OBJECT* driver : {busDriver_, acpiDriver_, pciDriver_}) {
    if (driver == nullptr) continue;
    windows().objects().unname(driver);
    windows().objects().dereference(driver);
  }
}

// Makes a driver object without an image. DriverName points at the caller's characters instead of
// copying them, so name must outlive the driver; the callers pass literals. The one reference from
// insert is dropped by the destructor.
DRIVER_OBJECT* PnpManager::createBusDriver(const char16_t* name) {
  auto* driver = new DRIVER_OBJECT{};
  driver->Type = 4;
  driver->Size = sizeof(DRIVER_OBJECT);
  // Counted strings measure bytes: "\Driver\PCI" has 11 characters, so Length is 22 and
  // MaximumLength, with the NUL, is 24.
  const USHORT bytes = USHORT(std::char_traits<char16_t>::length(name) * 2);
  driver->DriverName = UNICODE_STRING{bytes, USHORT(bytes + 2), const_cast<WCHAR*>(name)};
  // Fills every slot first, so that a request of a major function not set below is completed with
  // an error instead of calling through null.
  for (auto& routine : driver->MajorFunction) routine = busInvalid;
  driver->MajorFunction[IRP_MJ_PNP] = busPnp;
  driver->MajorFunction[IRP_MJ_POWER] = busPower;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = busDefault;
  auto& objects = windows().objects();
  objects.insert(driver, &driverObjectType, [](void* body) { delete static_cast<DRIVER_OBJECT*>(body); });
  objects.name(driver, name);
  return driver;
}

// Creates the nodes of the configured devices but starts none of them; startDevicesOf later finds
// them by service name.
void PnpManager::enumerateBuses(const WindowsConfig& config) {
  // Has to exist before the first createBusPdo without an owner, which falls back on it.
  busDriver_ = createBusDriver(u"\\Driver\\PnpManager");
  DeviceNode* pciRoot = nullptr;
  if (!config.pciFunctions.empty()) {
    // The PCI functions hang below the ACPI PCI root bus, as on a PC.
    acpiDriver_ = createBusDriver(u"\\Driver\\ACPI");
    pciDriver_ = createBusDriver(u"\\Driver\\PCI");
    pciRoot = createNode(createBusPdo(acpiDriver_), nullptr, true);
    pciRoot->pciRoot = true;
    pciRoot->hardwareIds = {u"ACPI\\PNP0A08", u"*PNP0A08"};
    pciRoot->compatibleIds = {u"ACPI\\PNP0A03", u"*PNP0A03"};
    pciRoot->deviceId = u"ACPI\\PNP0A08";
    pciRoot->instanceId = u"0";
    pciRoot->description = u"PCI Express Root Complex";
    pciRoot->legacyBus = Internal;
    keepBusAnswers(pciRoot);
  }

  // Counts devices per upper-cased device id, so "ROOT\X" and "Root\x" become instances 0000 and
  // 0001. findByInstancePath ignores case too, and would otherwise be unable to tell the two
  // apart.
  std::map<std::u16string, int> instances;
  for (auto& root : config.rootDevices) {
    DeviceNode* node = createNode(createBusPdo(), nullptr, true);
    node->hardwareIds = splitLines(root.hardwareIds);
    node->compatibleIds = splitLines(root.compatibleIds);
    // The first hardware id doubles as the device id.
    node->deviceId = node->hardwareIds.empty() ? u"ROOT\\UNKNOWN" : node->hardwareIds[0];
    char text[16];
    std::snprintf(text, sizeof(text), "%04d", instances[upcase(node->deviceId)]++);
    node->instanceId = toWide(text);
    node->service = root.service;
    node->description = root.description;
    node->legacyBus = Internal;
    keepBusAnswers(node);
  }
  for (auto& pci : config.pciFunctions) {
    // The parent is null even though a PCI root exists. The root's functions are found by busPnp
    // through busOwned and legacyBus, so removing the root does not recurse into them.
    DeviceNode* node = createNode(createBusPdo(pciDriver_), nullptr, true);
    char ven[80];
    // All ids share one buffer, which works because toWide returns its own string before the next
    // call overwrites it. The longest id, with vendor, device, subsystem and revision, takes 44
    // characters of the 80.
    auto id = [&](const char* format, auto... args) {
      std::snprintf(ven, sizeof(ven), format, args...);
      return toWide(ven);
    };
    // Splits the 24-bit class code into bytes: 0x0C0330 gives base 0C, sub 03 and prog 30, and so
    // "CC_0C0330" in the ids below.
    unsigned base = pci.classCode >> 16 & 0xFF, sub = pci.classCode >> 8 & 0xFF, prog = pci.classCode & 0xFF;
    // Both id lists run from the most to the least specific, and deviceId below repeats the first
    // entry.
    node->hardwareIds = {
        id("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X", pci.vendorId, pci.deviceId, pci.subsystem, pci.revision),
        id("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X", pci.vendorId, pci.deviceId, pci.subsystem),
        id("PCI\\VEN_%04X&DEV_%04X&CC_%02X%02X%02X", pci.vendorId, pci.deviceId, base, sub, prog),
        id("PCI\\VEN_%04X&DEV_%04X&CC_%02X%02X", pci.vendorId, pci.deviceId, base, sub)};
    node->compatibleIds = {id("PCI\\VEN_%04X&DEV_%04X&REV_%02X", pci.vendorId, pci.deviceId, pci.revision),
                           id("PCI\\VEN_%04X&DEV_%04X", pci.vendorId, pci.deviceId),
                           id("PCI\\VEN_%04X&CC_%02X%02X%02X", pci.vendorId, base, sub, prog),
                           id("PCI\\VEN_%04X&CC_%02X%02X", pci.vendorId, base, sub),
                           id("PCI\\VEN_%04X", pci.vendorId),
                           id("PCI\\CC_%02X%02X%02X", base, sub, prog),
                           id("PCI\\CC_%02X%02X", base, sub)};
    node->deviceId = id("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X", pci.vendorId, pci.deviceId,
                        pci.subsystem, pci.revision);
    // The last field packs device and function into one byte: device 2, function 1 gives (2 << 3)
    // | 1 = 0x11.
    node->instanceId = id("3&11583659&0&%02X", (pci.device << 3) | pci.function);
    node->location = id("PCI bus %u, device %u, function %u", pci.bus, pci.device, pci.function);
    node->service = pci.service;
    node->description = pci.description;
    node->busNumber = pci.bus;
    // Device in the high word, function in the low: device 3, function 1 is 0x00030001. functionOf
    // in pci_bus.cpp takes it apart the same way to find the function's configuration space.
    node->address = (pci.device << 16) | pci.function;
    node->legacyBus = PCIBus;
    keepBusAnswers(node);
  }
}

// Never returns null: a failed creation stops the system, so callers use the result unchecked.
// Without an owner the PDO belongs to busDriver_.
DEVICE_OBJECT* PnpManager::createBusPdo(DRIVER_OBJECT* owner) {
  DEVICE_OBJECT* pdo = nullptr;
  NTSTATUS status = IoCreateDevice(owner != nullptr ? owner : busDriver_, sizeof(BusPdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
  if (!NT_SUCCESS(status)) KeBugCheckEx(0xCA /* PNP_DETECTED_FATAL_ERROR */, 1, status, 0, 0);
  // These drivers have no DriverEntry after which the I/O manager would clear the flag, so it is
  // cleared by hand.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
  return pdo;
}

// Links PDO and node both ways and hands the node to nodes_. The returned pointer survives growth
// of the vector, since the node itself is on the heap, but ends when removeNode erases the entry.
DeviceNode* PnpManager::createNode(DEVICE_OBJECT* pdo, DeviceNode* parent, bool busOwned) {
  auto node = std::make_unique<DeviceNode>();
  node->pdo = pdo;
  node->parent = parent;
  node->busOwned = busOwned;
  pdo->DeviceObjectExtension->node = node.get();
  // Just a PDO from createBusPdo has a BusPdoExtension. The extension of a PDO from another bus
  // driver is that driver's own data and must not be written.
  if (busOwned) static_cast<BusPdoExtension*>(pdo->DeviceExtension)->node = node.get();
  std::lock_guard guard(lock_);
  nodes_.push_back(std::move(node));
  return nodes_.back().get();
}

// Null is a normal answer: the device may never have had a node, or removeNode may have cut the
// link.
DeviceNode* PnpManager::nodeOf(DEVICE_OBJECT* pdo) {
  if (pdo == nullptr || pdo->DeviceObjectExtension == nullptr) return nullptr;
  return pdo->DeviceObjectExtension->node;
}

// Copies the list under lock_, so that callers can send requests without holding it; busPnp itself
// calls this while answering one. The pointers do not own their nodes and are good just as long as
// nodes_ holds them.
std::vector<DeviceNode*> PnpManager::nodes() {
  std::lock_guard guard(lock_);
  std::vector<DeviceNode*> out;
  for (auto& node : nodes_) out.push_back(node.get());
  return out;
}

// Sends one request to the top of the node's stack and waits for it. setup, if given, fills in the
// parameters of the stack location the top driver will see. information is written whatever the
// status, except when no IRP could be made, so callers preset it to 0. A buffer returned in it is
// the caller's to free.
NTSTATUS PnpManager::sendPnp(DeviceNode* node, UCHAR minor,
                             const std::function<void(IO_STACK_LOCATION*)>& setup,
                             ULONG_PTR* information) {
  // The reference keeps the top device alive until the request is back; each way out has to drop
  // it.
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(node->pdo);
  // PnP requests start out as "not supported" so that a driver that does not
  // handle one passes that on.
  IRP* irp = newRequest(top, IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED);
  if (irp == nullptr) {
    ObfDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (setup) setup(IoGetNextIrpStackLocation(irp));
  ULONG_PTR info = 0;
  KAPC_STATE apc;
  // Runs the drivers in the system process, whichever process the caller was in.
  KeStackAttachProcess(windows().processes().systemProcess(), &apc);
  NTSTATUS status = windows().io().callAndWait(top, irp, &info);
  KeUnstackDetachProcess(&apc);
  ObfDereferenceObject(top);
  if (information != nullptr) *information = info;
  return status;
}

// Walks from the PDO up through the attached devices, with the I/O lock held so that the chain
// does not change on the way. The PDO's own driver counts as part of the stack.
bool PnpManager::stackHolds(DeviceNode* node, DRIVER_OBJECT* driver) {
  std::lock_guard guard(windows().io().lock());
  for (DEVICE_OBJECT* d = node->pdo; d != nullptr; d = d->AttachedDevice) {
    if (d->DriverObject == driver) return true;
  }
  return false;
}

void PnpManager::startDevicesOf(std::u16string_view service, DRIVER_OBJECT* driver) {
  std::lock_guard operation(operationLock());
  for (DeviceNode* node : nodes()) {
    // Removed is accepted because a bus-owned node outlives its removal and can be started again
    // when its driver returns. Failed and Disabled nodes are passed over.
    if (upcase(node->service) == upcase(service) &&
        (node->state == DeviceNode::State::Initialized || node->state == DeviceNode::State::Removed)) {
      startNode(node, driver);
    }
  }
}

NTSTATUS PnpManager::startStack(DeviceNode* node) {
  // The device's assigned resources: one full descriptor for its bus.
  const AssignedInterrupt& assigned = node->interrupt;
  // Called twice, for the raw and the translated list. Both hold the same descriptors in the same
  // order and differ just in how an interrupt is expressed.
  auto makeList = [&](bool translate) {
    // A PCI function brings its BARs and line; a driver-enumerated device
    // the interrupt assigned from its requirements.
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors = pciResources(*node, translate);
    if (assigned.present) {
      CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
      d.Type = CmResourceTypeInterrupt;
      d.ShareDisposition = assigned.shareDisposition;
      d.Flags = assigned.flags;
      if (translate) {
        d.u.Interrupt.Level = assigned.irql;
        d.u.Interrupt.Vector = assigned.vector;
      } else if (assigned.message) {
        // A raw message interrupt gives a message count and a vector in place of a level.
        d.u.MessageInterrupt.Raw.MessageCount = 1;
        d.u.MessageInterrupt.Raw.Vector = assigned.vector;
      } else {
        d.u.Interrupt.Level = USHORT(assigned.vector);
        d.u.Interrupt.Vector = assigned.vector;
      }
      d.u.Interrupt.Affinity = assigned.affinity;
      descriptors.push_back(d);
    }
    // CM_RESOURCE_LIST already includes one descriptor, so three need room for two more. With none
    // the list is still allocated, with a Count of 0.
    const size_t extra = descriptors.empty() ? 0 : descriptors.size() - 1;
    const size_t size = sizeof(CM_RESOURCE_LIST) + extra * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<CM_RESOURCE_LIST*>(ExAllocatePool2(POOL_FLAG_PAGED, size, pnpTag));
    if (list != nullptr) {
      std::memset(list, 0, size);
      list->Count = 1;
      list->List[0].InterfaceType = node->legacyBus;
      list->List[0].BusNumber = node->busNumber;
      CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
      partial.Version = 1;
      partial.Revision = 1;
      partial.Count = ULONG(descriptors.size());
      for (size_t i = 0; i < descriptors.size(); ++i) partial.PartialDescriptors[i] = descriptors[i];
    }
    return list;
  };
  CM_RESOURCE_LIST* raw = makeList(false);
  CM_RESOURCE_LIST* translated = makeList(true);
  // Either allocation may have failed alone, so the other list has to be freed.
  if (raw == nullptr || translated == nullptr) {
    if (raw != nullptr) ExFreePool(raw);
    if (translated != nullptr) ExFreePool(translated);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = sendPnp(node, IRP_MN_START_DEVICE, [&](IO_STACK_LOCATION* location) {
    location->Parameters.StartDevice.AllocatedResources = raw;
    location->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
  }, nullptr);
  // The lists live only for the duration of the start request; a driver that needs them later must
  // have copied them. Freeing here is possible because sendPnp waits for completion.
  ExFreePool(raw);
  ExFreePool(translated);
  return status;
}

// Takes a node through AddDevice and START_DEVICE. A failed AddDevice marks it Failed without
// sending any request, as no start was attempted; a failed start is followed by a remove. A driver
// without AddDevice goes directly to the start.
void PnpManager::startNode(DeviceNode* node, DRIVER_OBJECT* driver) {
  std::lock_guard operation(operationLock());
  if (driver->DriverExtension->AddDevice != nullptr) {
    KAPC_STATE apc;
    KeStackAttachProcess(windows().processes().systemProcess(), &apc);
    NTSTATUS status = driver->DriverExtension->AddDevice(driver, node->pdo);
    KeUnstackDetachProcess(&apc);
    if (!NT_SUCCESS(status)) {
      node->state = DeviceNode::State::Failed;
      return;
    }
  }
  node->state = DeviceNode::State::Added;
  NTSTATUS status = startStack(node);
  if (!NT_SUCCESS(status)) {
    // A stack that failed its start is taken down again.
    sendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    node->state = DeviceNode::State::Failed;
    return;
  }
  // Has to be set before the enumeration, because enumerateChildren returns at once for a node
  // that is not Started.
  node->state = DeviceNode::State::Started;
  enumerateChildren(node);
}

// Asks the stack for ids, description and capabilities and stores them in the node. An unanswered
// id list becomes empty, while an unanswered description or address leaves the old value in place.
void PnpManager::queryIds(DeviceNode* node) {
  auto query = [&](BUS_QUERY_ID_TYPE type) {
    ULONG_PTR info = 0;
    NTSTATUS status = sendPnp(node, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION* location) {
      location->Parameters.QueryId.IdType = type;
    }, &info);
    std::vector<std::u16string> out;
    if (NT_SUCCESS(status) && info != 0) {
      // Strings from a driver are bounded by what its pool block holds.
      out = readMulti(reinterpret_cast<const WCHAR*>(info), 0x8000);
      ExFreePool(reinterpret_cast<PVOID>(info));
    }
    return out;
  };
  auto deviceId = query(BusQueryDeviceID);
  node->hardwareIds = query(BusQueryHardwareIDs);
  node->compatibleIds = query(BusQueryCompatibleIDs);
  auto instance = query(BusQueryInstanceID);
  // Falls back from the device id to the first hardware id and then to a fixed text, so that the
  // node still has an instance path.
  node->deviceId = !deviceId.empty() ? deviceId[0] : (!node->hardwareIds.empty() ? node->hardwareIds[0] : u"UNKNOWN");
  node->instanceId = !instance.empty() ? instance[0] : u"0000";
  ULONG_PTR info = 0;
  if (NT_SUCCESS(sendPnp(node, IRP_MN_QUERY_DEVICE_TEXT, [](IO_STACK_LOCATION* location) {
        location->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
      }, &info)) && info != 0) {
    auto text = readMulti(reinterpret_cast<const WCHAR*>(info), 0x8000);
    if (!text.empty()) node->description = text[0];
    ExFreePool(reinterpret_cast<PVOID>(info));
  }
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  // 0xFFFFFFFF stands for "unknown": if the bus driver leaves it there, the node keeps its
  // address.
  caps.Address = 0xFFFFFFFF;
  caps.UINumber = 0xFFFFFFFF;
  if (NT_SUCCESS(sendPnp(node, IRP_MN_QUERY_CAPABILITIES, [&](IO_STACK_LOCATION* location) {
        location->Parameters.DeviceCapabilities.Capabilities = &caps;
      }, nullptr))) {
    if (caps.Address != 0xFFFFFFFF) node->address = caps.Address;
  }
}

// Picks the interrupt for a reported child from its requirements list. False means a malformed
// list or an interrupt that cannot be met; a list without an interrupt counts as met. Just the
// first alternative and its first interrupt descriptor are considered.
bool PnpManager::assignResources(DeviceNode* node) {
  ULONG_PTR info = 0;
  NTSTATUS status = sendPnp(node, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, nullptr, &info);
  if (!NT_SUCCESS(status) || info == 0) return true;  // a device without resources
  auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(info);
  // The driver's list is read only as far as its own size says, and that
  // size must hold the first alternative's header.
  constexpr size_t kFirstDescriptor = offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) + offsetof(IO_RESOURCE_LIST, Descriptors);
  const IO_RESOURCE_DESCRIPTOR* interrupt = nullptr;
  bool valid = list->ListSize >= kFirstDescriptor && list->AlternativeLists >= 1;
  if (valid) {
    // Counts the whole descriptors that fit in the stated size. If the size leaves space for two
    // and a half and Count says 10, room is 2 and two are read.
    const size_t room = (list->ListSize - kFirstDescriptor) / sizeof(IO_RESOURCE_DESCRIPTOR);
    const size_t count = std::min<size_t>(list->List[0].Count, room);
    for (size_t i = 0; i < count && interrupt == nullptr; ++i) {
      if (list->List[0].Descriptors[i].Type == CmResourceTypeInterrupt) interrupt = &list->List[0].Descriptors[i];
    }
  }
  bool met = valid;
  if (interrupt != nullptr) {
    AssignedInterrupt& a = node->interrupt;
    KAFFINITY windowsSet = 0;
    // One bit per processor: four CPUs give 0xF. The limit of 64 keeps the shift within the width
    // of KAFFINITY.
    for (uint32_t i = 0; i < windowsCpuCount() && i < 64; ++i) windowsSet |= KAFFINITY(1) << i;
    if (windowsSet == 0) windowsSet = 1;
    a.affinity = windowsSet;
    // A requested set is cut down to the processors that exist: 0x6 with two CPUs (0x3) leaves
    // 0x2. If nothing is left, the interrupt may go to all of them.
    if (interrupt->u.Interrupt.AffinityPolicy == IrqPolicySpecifiedProcessors &&
        (interrupt->u.Interrupt.TargetedProcessors & windowsSet) != 0)
      a.affinity = interrupt->u.Interrupt.TargetedProcessors & windowsSet;
    a.shareDisposition = interrupt->ShareDisposition;
    a.flags = interrupt->Flags;
    if (interrupt->Flags & CM_RESOURCE_INTERRUPT_MESSAGE) {
      // A vector of 0 means that none could be reserved, and the child fails.
      const uint8_t vector = reserveMessageVector();
      met = vector != 0;
      a.message = true;
      a.vector = vector;
      a.irql = messageIrql(vector);
    } else {
      // A line interrupt takes the low end of its range, so 5 to 9 gives 5. A range with its
      // minimum above its maximum cannot be met.
      met = interrupt->u.Interrupt.MinimumVector <= interrupt->u.Interrupt.MaximumVector;
      a.message = false;
      a.vector = interrupt->u.Interrupt.MinimumVector;
      a.irql = lineIrql(a.vector);
    }
    // Left false when nothing was assigned, so that releaseResources does not give back a vector
    // that was never reserved.
    a.present = met;
  }
  // interrupt points into this block, so everything needed from it has to be copied before this
  // line.
  ExFreePool(list);
  return met;
}

// Resetting the whole record makes a repeated call harmless: a node disabled first and removed
// later gives its message vector back once.
void PnpManager::releaseResources(DeviceNode* node) {
  if (node->interrupt.present && node->interrupt.message) releaseMessageVector(uint8_t(node->interrupt.vector));
  node->interrupt = AssignedInterrupt{};
}

// Compares the children the stack reports with the known ones, removes those that have vanished
// and sets up the new ones. A failed query changes nothing, but a successful one without a
// relations block counts as an empty report and removes every child.
void PnpManager::enumerateChildren(DeviceNode* node) {
  std::lock_guard operation(operationLock());
  if (node->state != DeviceNode::State::Started) return;
  ULONG_PTR info = 0;
  NTSTATUS status = sendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS, [](IO_STACK_LOCATION* location) {
    location->Parameters.QueryDeviceRelations.Type = BusRelations;
  }, &info);
  if (!NT_SUCCESS(status)) return;
  std::vector<DEVICE_OBJECT*> reported;
  if (info != 0) {
    auto* relations = reinterpret_cast<DEVICE_RELATIONS*>(info);
    for (ULONG i = 0; i < relations->Count; ++i) reported.push_back(relations->Objects[i]);
    // Frees just the array. The references on the PDOs in it now belong to this function.
    ExFreePool(relations);
  }
  // Children no longer reported are gone.
  for (DeviceNode* child : nodes()) {
    if (child->parent == node &&
        std::find(reported.begin(), reported.end(), child->pdo) == reported.end()) {
      removeNode(child, true);
    }
  }
  for (DEVICE_OBJECT* pdo : reported) {
    DeviceNode* existing = nodeOf(pdo);
    if (existing != nullptr) {
      // The reference of the report is one too many for a known child.
      ObfDereferenceObject(pdo);
      continue;
    }
    // The node keeps the report's reference on the PDO until removeNode drops it. This also holds
    // for a child that fails or finds no driver below, as its node stays in the list.
    DeviceNode* child = createNode(pdo, node, false);
    queryIds(child);
    if (!assignResources(child)) {
      child->state = DeviceNode::State::Failed;
      continue;
    }
    // Hardware ids go ahead of compatible ids, keeping the more specific matches first.
    std::vector<std::u16string> ids = child->hardwareIds;
    ids.insert(ids.end(), child->compatibleIds.begin(), child->compatibleIds.end());
    child->service = windows().io().serviceFor(ids);
    if (child->service.empty()) continue;
    if (DRIVER_OBJECT* driver = windows().io().driver(child->service)) {
      startNode(child, driver);
    } else if (windows().io().hasImage(child->service)) {
      windows().io().loadDriver(child->service);
    }
  }
}

// Takes down a node and everything below it, children first, so that no child outlives the stack
// that reported it. A reported child's node is destroyed here, so the caller must not use the
// pointer afterwards.
void PnpManager::removeNode(DeviceNode* node, bool surprise) {
  std::lock_guard operation(operationLock());
  for (DeviceNode* child : nodes()) {
    if (child->parent == node) removeNode(child, surprise);
  }
  if (node->state == DeviceNode::State::Started || node->state == DeviceNode::State::Added) {
    if (surprise) {
      sendPnp(node, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
    } else {
      // The answer is not looked at: the removal goes ahead even if a driver objects.
      // disableDevice asks the subtree beforehand for that reason.
      sendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr);
    }
    sendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
  } else if (!node->busOwned && node->state != DeviceNode::State::Removed) {
    // A reported child that never started (no driver, failed resources) is
    // removed all the same once its parent stops reporting it, so that its
    // bus driver sees the end of the PDO it created.
    sendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
  }
  node->state = DeviceNode::State::Removed;
  // A bus-owned node stays in the list as Removed, ready for startDevicesOf. It has no interrupt
  // to release, since assignResources runs just for reported children.
  if (node->busOwned) return;
  releaseResources(node);
  // Saved because node is freed by the erase below, while the PDO is still needed for the last
  // dereference.
  DEVICE_OBJECT* pdo = node->pdo;
  // Cut before the node is freed, so that nodeOf returns null instead of a dangling pointer, for
  // example in enumeration work that is still queued.
  pdo->DeviceObjectExtension->node = nullptr;
  {
    std::lock_guard guard(lock_);
    std::erase_if(nodes_, [&](const std::unique_ptr<DeviceNode>& n) { return n.get() == node; });
  }
  ObfDereferenceObject(pdo);
}

void PnpManager::removeDevicesOf(DRIVER_OBJECT* driver) {
  // Queued enumerations first; they take the operation lock themselves.
  waitIdle();
  std::lock_guard operation(operationLock());
  // Starts over with a fresh list after each removal, because removeNode may have erased children
  // along with the target. It ends because a removed node either leaves the list or, when
  // bus-owned, is skipped as Removed.
  for (;;) {
    DeviceNode* target = nullptr;
    for (DeviceNode* node : nodes()) {
      if (node->state == DeviceNode::State::Removed && node->busOwned) continue;
      if (stackHolds(node, driver) &&
          (node->state != DeviceNode::State::Removed && node->state != DeviceNode::State::Initialized)) {
        target = node;
        break;
      }
      // Also takes the children this driver created as a bus, even those that never started,
      // because their PDOs cannot outlive the driver.
      if (!node->busOwned && node->pdo->DriverObject == driver) {
        target = node;
        break;
      }
    }
    if (target == nullptr) break;
    removeNode(target, false);
  }
}

void PnpManager::surpriseRemove(DeviceNode* node) { removeNode(node, true); }

// Stops a running device and starts it again on the same stack, without AddDevice or a remove.
// startStack builds the lists anew, but an assigned interrupt stays as it was. Children are not
// touched.
NTSTATUS PnpManager::rebalance(DeviceNode* node) {
  std::lock_guard operation(operationLock());
  if (node->state != DeviceNode::State::Started) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = sendPnp(node, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr);
  if (!NT_SUCCESS(status)) {
    // Drivers that had already agreed to stop are told that it will not happen.
    sendPnp(node, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr);
    return status;
  }
  sendPnp(node, IRP_MN_STOP_DEVICE, nullptr, nullptr);
  node->state = DeviceNode::State::Stopped;
  NTSTATUS started = startStack(node);
  node->state = NT_SUCCESS(started) ? DeviceNode::State::Started : DeviceNode::State::Failed;
  return status;
}

// Asks the children before the node and records in queried each node that agreed, so that the
// caller can cancel them all if a later one refuses. The first veto ends the walk, so the
// ancestors of the refusing node are never asked.
NTSTATUS PnpManager::queryRemoveSubtree(DeviceNode* node, std::vector<DeviceNode*>* queried, bool child) {
  for (DeviceNode* under : nodes()) {
    if (under->parent != node || under->state == DeviceNode::State::Removed ||
        under->state == DeviceNode::State::Disabled)
      continue;
    const NTSTATUS status = queryRemoveSubtree(under, queried, true);
    if (!NT_SUCCESS(status)) return status;
  }
  const NTSTATUS status = sendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr);
  // A child's PDO that does not handle the query does not veto it.
  if (NT_SUCCESS(status) || (child && status == STATUS_NOT_SUPPORTED)) {
    queried->push_back(node);
    return STATUS_SUCCESS;
  }
  // The refusing node is not in queried, so its own cancel has to be sent here.
  sendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
  return status;
}

NTSTATUS PnpManager::disableDevice(DeviceNode* node) {
  std::lock_guard operation(operationLock());
  if (node->state != DeviceNode::State::Started) return STATUS_INVALID_DEVICE_STATE;
  // The whole subtree is asked, children first: a child that vetoes its
  // removal keeps its parent running, as Device Manager finds.
  std::vector<DeviceNode*> queried;
  const NTSTATUS status = queryRemoveSubtree(node, &queried, false);
  if (!NT_SUCCESS(status)) {
    for (DeviceNode* asked : queried) sendPnp(asked, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
    return status;
  }
  for (DeviceNode* child : nodes()) {
    if (child->parent == node) removeNode(child, false);
  }
  // The node is taken down by hand rather than through removeNode, which would query it again and
  // erase a reported child. It stays in the list as Disabled, with its PDO, for enableDevice to
  // find.
  sendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
  releaseResources(node);
  node->state = DeviceNode::State::Disabled;
  return STATUS_SUCCESS;
}

// Identifies the device afresh, chooses a service and starts it. A bus-owned node skips the
// interrupt assignment because its resources come from pciResources.
NTSTATUS PnpManager::enableDevice(DeviceNode* node) {
  std::lock_guard operation(operationLock());
  if (node->state != DeviceNode::State::Disabled) return STATUS_INVALID_DEVICE_STATE;
  queryIds(node);
  if (!node->busOwned && !assignResources(node)) {
    node->state = DeviceNode::State::Failed;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::vector<std::u16string> ids = node->hardwareIds;
  ids.insert(ids.end(), node->compatibleIds.begin(), node->compatibleIds.end());
  std::u16string service = windows().io().serviceFor(ids);
  // When no driver matches the ids, the service from the configuration is used; keepBusAnswers
  // saved it because node->service is overwritten here.
  if (service.empty()) service = node->configuredService;
  node->service = service;
  if (service.empty()) return STATUS_SUCCESS;  // no driver: the device stays without one
  if (DRIVER_OBJECT* driver = windows().io().driver(service)) {
    startNode(node, driver);
  } else if (windows().io().hasImage(service)) {
    // Must precede the load: startDevicesOf passes over a node that is still Disabled.
    node->state = DeviceNode::State::Initialized;
    windows().io().loadDriver(service);
  }
  // startNode returns nothing, so the node's state tells whether the start failed.
  return node->state == DeviceNode::State::Failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

DeviceNode* PnpManager::findByInstancePath(std::u16string_view path) {
  const std::u16string wanted = upcase(path);
  for (DeviceNode* node : nodes()) {
    if (upcase(node->instancePath()) == wanted) return node;
  }
  return nullptr;
}

// Names each service once, in node order, however many devices wait for it.
std::vector<std::u16string> PnpManager::waitingServices() {
  std::lock_guard guard(lock_);
  std::vector<std::u16string> services;
  for (auto& node : nodes_) {
    if (node->state == DeviceNode::State::Initialized && !node->service.empty() &&
        std::find(services.begin(), services.end(), node->service) == services.end()) {
      services.push_back(node->service);
    }
  }
  return services;
}

void PnpManager::invalidateRelations(DEVICE_OBJECT* pdo) {
  // The enumeration is queued, so the caller does not wait for it or need the operation lock. The
  // node is looked up when the work runs, since it may have been removed by then.
  windows().dpcs().queueWork([this, pdo] {
    DeviceNode* node = nodeOf(pdo);
    if (node != nullptr) enumerateChildren(node);
  }, DpcEngine::Worker::Pnp);
}

void PnpManager::waitIdle() {
  // The PnP work runs on its own worker; a wait from that worker itself
  // would never end.
  windows().dpcs().flushWork(DpcEngine::Worker::Pnp);
}

// Tells each started device's stack in turn about the new system state, in the order of the node
// list. It returns no status: a driver's refusal is ignored, and a device for which no IRP can be
// made is passed over.
void PnpManager::setSystemPower(SYSTEM_POWER_STATE state) {
  for (DeviceNode* node : nodes()) {
    if (node->state != DeviceNode::State::Started) continue;
    DEVICE_OBJECT* top = IoGetAttachedDeviceReference(node->pdo);
    IRP* irp = newRequest(top, IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_NOT_SUPPORTED);
    if (irp != nullptr) {
      IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
      location->Parameters.Power.Type = SystemPowerState;
      location->Parameters.Power.State.SystemState = state;
      windows().io().callAndWait(top, irp);
    }
    ObfDereferenceObject(top);
  }
}

}  // namespace nt
