// What the tests' own bus and function drivers share: completing a request,
// handing the PnP manager a text from pool, and a driver entry that sends
// every request to one dispatch routine and installs AddDevice.
#pragma once

#include "nt/io.h"
#include "nt/mm.h"

#include <cstring>
#include <string>

namespace nt_test {

constexpr ULONG kTestPoolTag = 0x74736554;  // "Test" in memory

inline NTSTATUS finish(IRP* irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A zero-terminated text (a double-terminated list when multi) in pool, as
// the id queries answer; the PnP manager frees it.
inline PVOID poolText(std::u16string text, bool multi) {
  text.push_back(0);
  if (multi) text.push_back(0);
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, text.size() * 2, kTestPoolTag));
  std::memcpy(buffer, text.data(), text.size() * 2);
  return buffer;
}

template <PDRIVER_DISPATCH Dispatch, PDRIVER_ADD_DEVICE AddDevice>
NTSTATUS driverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  for (auto& routine : driver->MajorFunction) routine = Dispatch;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

}  // namespace nt_test
