/*
 * Sits as a function driver on PCI devices, logs the PnP requests that reach them and otherwise
 * passes requests to the device below. The I/O manager calls static routines, which reach the
 * instance's switches and log through current_. entry installs dispatch, addDevice builds the
 * device for each function, and dispatch then handles its requests. The same dispatch serves the
 * optional child devices that childRelations creates, telling them apart by a null lower pointer.
 */
#include "nt/windows_nic_driver.h"

#include "machine/pci.h"
#include "nt/object.h"
#include "nt/pnp.h"

#include <string>

namespace nt {

WindowsNicDriver* WindowsNicDriver::current_ = nullptr;

namespace {
constexpr ULONG kRelationsTag = 0x6C724E57;  // "WNrl"
}

WindowsNicDriver::WindowsNicDriver(Windows& windows) {
  // Set before registering, so that entry finds the instance whenever it is run.
  current_ = this;
  windows.io().registerDriver(kService, &entry);
}

WindowsNicDriver::~WindowsNicDriver() {
  // A newer instance may have taken the pointer over; it is then left alone.
  if (current_ == this) current_ = nullptr;
}

PciFunction WindowsNicDriver::functionFor(const machine::PciDeviceSpec& spec) {
  PciFunction f;
  f.device = spec.device;
  f.vendorId = spec.vendorId;
  f.deviceId = spec.deviceId;
  // The subsystem id goes in the high half: id 0x0001 with vendor 0x8086 gives 0x00018086.
  f.subsystem = uint32_t(spec.subsystemId) << 16 | spec.subsystemVendorId;
  f.revision = spec.revision;
  f.classCode = spec.classCode;
  f.service = kService;
  return f;
}

// Removes what it returns; entries of other slots stay in the log in their order.
std::vector<UCHAR> WindowsNicDriver::take(int slot) {
  std::lock_guard guard(lock_);
  std::vector<UCHAR> out;
  std::vector<std::pair<uint8_t, UCHAR>> rest;
  for (const auto& [at, minor] : pnp_) {
    if (slot < 0 || at == slot) {
      out.push_back(minor);
    } else {
      rest.push_back({at, minor});
    }
  }
  pnp_.swap(rest);
  return out;
}

void WindowsNicDriver::record(uint8_t slot, UCHAR minor) {
  std::lock_guard guard(lock_);
  pnp_.push_back({slot, minor});
}

NTSTATUS WindowsNicDriver::entry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  // Requests of every major function go to dispatch, which forwards those that are not PnP.
  for (auto& routine : driver->MajorFunction) routine = &dispatch;
  driver->DriverExtension->AddDevice = &addDevice;
  if (current_ != nullptr) current_->driver = driver;
  return STATUS_SUCCESS;
}

NTSTATUS WindowsNicDriver::addDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* extension = static_cast<Extension*>(device->DeviceExtension);
  extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
  // The device number is in the high half of the address: 0x00030000 is slot 3.
  extension->slot = uint8_t(windows().pnp().nodeOf(pdo)->address >> 16);
  extension->child = nullptr;
  // A driver must clear this itself for devices created outside its entry routine; until then
  // nothing can attach above them.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS WindowsNicDriver::childRelations(DEVICE_OBJECT* device, IRP* irp) {
  auto* extension = static_cast<Extension*>(device->DeviceExtension);
  // The child is created on the first query and reused later, so repeated queries report the same
  // object.
  if (extension->child == nullptr) {
    // Named after its function's slot: the interface of a device is made
    // from its object name.
    const uint8_t slot = extension->slot;
    // Two decimal digits, so slot 7 gives WinNicChild07 and slot 12 gives WinNicChild12.
    const std::u16string text = u"\\Device\\WinNicChild" + std::u16string(1, char16_t(u'0' + slot / 10)) +
                                std::u16string(1, char16_t(u'0' + slot % 10));
    // The lengths of a UNICODE_STRING are in bytes, two for each character.
    UNICODE_STRING name{USHORT(text.size() * 2), USHORT(text.size() * 2), const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(text.data()))};
    DEVICE_OBJECT* child = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(device->DriverObject, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &child)))
      return STATUS_INSUFFICIENT_RESOURCES;
    // In the child's extension lower is null, the mark dispatch looks for, and child points back
    // to the parent device.
    auto* childExtension = static_cast<Extension*>(child->DeviceExtension);
    *childExtension = Extension{nullptr, extension->slot, device};
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    extension->child = child;
  }
  auto* relations = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
  if (relations == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  relations->Count = 1;
  relations->Objects[0] = extension->child;
  // Whoever receives the relations drops one reference per object and frees the list, so each
  // answer needs its own reference.
  ObfReferenceObject(extension->child);
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  return STATUS_SUCCESS;
}

NTSTATUS WindowsNicDriver::childDispatch(DEVICE_OBJECT* child, IRP* irp) {
  // The child's PDO answers nothing of its own: no ids, no resources.
  auto* extension = static_cast<Extension*>(child->DeviceExtension);
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // Requests not handled here complete with the status they arrived with, which is how PnP marks a
  // request as unanswered.
  NTSTATUS status = irp->IoStatus.Status;
  const bool pnp = location->MajorFunction == IRP_MJ_PNP;
  const bool remove = pnp && location->MinorFunction == IRP_MN_REMOVE_DEVICE;
  if (remove) status = STATUS_SUCCESS;
  if (pnp && location->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE && current_ != nullptr &&
      current_->refuseChildRemoval)
    status = STATUS_UNSUCCESSFUL;
  irp->IoStatus.Status = status;
  // The IRP may be gone after this call, so all that is needed from it was read beforehand.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // A child still present (its function reports it) keeps its PDO through a
  // removal, as a bus driver does; its function deletes it when it goes.
  if (remove && (current_ == nullptr || !current_->reportChild)) {
    auto* parent = static_cast<Extension*>(extension->child->DeviceExtension);
    // Unlinks the child first; otherwise the parent's own removal would delete it a second time.
    if (parent->child == child) parent->child = nullptr;
    IoDeleteDevice(child);
  }
  return status;
}

NTSTATUS WindowsNicDriver::dispatch(DEVICE_OBJECT* device, IRP* irp) {
  auto* extension = static_cast<Extension*>(device->DeviceExtension);
  if (extension->lower == nullptr) return childDispatch(device, irp);
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  if (location->MajorFunction == IRP_MJ_PNP) {
    const UCHAR minor = location->MinorFunction;
    // Answered here without going down the stack, and not entered in the log.
    if (minor == IRP_MN_QUERY_DEVICE_RELATIONS && location->Parameters.QueryDeviceRelations.Type == BusRelations &&
        current_ != nullptr && current_->reportChild) {
      const NTSTATUS status = childRelations(device, irp);
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    if (current_ != nullptr) current_->record(extension->slot, minor);
    if (minor == IRP_MN_QUERY_REMOVE_DEVICE && current_ != nullptr && current_->refuseRemoval) {
      // A veto ends the request here, so the drivers below never see the query.
      irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_UNSUCCESSFUL;
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
      IoSkipCurrentIrpStackLocation(irp);
      // The lower drivers handle the removal first, while this device is still attached. The
      // status is kept because the IRP may no longer be touched afterwards.
      NTSTATUS status = IofCallDriver(extension->lower, irp);
      if (DEVICE_OBJECT* child = extension->child) {
        extension->child = nullptr;
        IoDeleteDevice(child);
      }
      // The extension is part of the device object, so lower has to be used before the device is
      // deleted.
      IoDetachDevice(extension->lower);
      IoDeleteDevice(device);
      return status;
    }
    if (minor == IRP_MN_START_DEVICE || minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE ||
        minor == IRP_MN_CANCEL_REMOVE_DEVICE)
      irp->IoStatus.Status = STATUS_SUCCESS;
  }
  // No completion routine is needed, so the lower driver can reuse this stack location.
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(extension->lower, irp);
}

}  // namespace nt
