#include "nt/windows_nic_driver.h"

#include "nt/pnp.h"

namespace nt {

WindowsNicDriver* WindowsNicDriver::current_ = nullptr;

WindowsNicDriver::WindowsNicDriver(Windows& windows) {
  current_ = this;
  windows.io().registerDriver(kService, &entry);
}

WindowsNicDriver::~WindowsNicDriver() {
  if (current_ == this) current_ = nullptr;
}

PciFunction WindowsNicDriver::functionFor(const machine::PciDeviceSpec& spec) {
  PciFunction f;
  f.device = spec.device;
  f.vendorId = spec.vendorId;
  f.deviceId = spec.deviceId;
  f.subsystem = uint32_t(spec.subsystemId) << 16 | spec.subsystemVendorId;
  f.revision = spec.revision;
  f.classCode = spec.classCode;
  f.service = kService;
  return f;
}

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
  extension->slot = uint8_t(windows().pnp().nodeOf(pdo)->address >> 16);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS WindowsNicDriver::dispatch(DEVICE_OBJECT* device, IRP* irp) {
  auto* extension = static_cast<Extension*>(device->DeviceExtension);
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  if (location->MajorFunction == IRP_MJ_PNP) {
    const UCHAR minor = location->MinorFunction;
    if (current_ != nullptr) current_->record(extension->slot, minor);
    if (minor == IRP_MN_QUERY_REMOVE_DEVICE && current_ != nullptr && current_->refuseRemoval) {
      irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_UNSUCCESSFUL;
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS status = IofCallDriver(extension->lower, irp);
      IoDetachDevice(extension->lower);
      IoDeleteDevice(device);
      return status;
    }
    if (minor == IRP_MN_START_DEVICE || minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE ||
        minor == IRP_MN_CANCEL_REMOVE_DEVICE)
      irp->IoStatus.Status = STATUS_SUCCESS;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(extension->lower, irp);
}

}  // namespace nt
