// A Windows network driver of the simulated PC ("WinNic"): it serves the PCI
// functions Windows gives it, records each PnP request that reaches them,
// and lets a function go when Windows asks (or vetoes its removal when told
// to). It is what a device runs with before it is switched to the real-time
// driver, and what it returns to afterwards.
#pragma once

#include "nt/io.h"
#include "nt/system.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace machine {
struct PciDeviceSpec;
}

namespace nt {

class WindowsNicDriver {
 public:
  static constexpr const char16_t* kService = u"WinNic";

  // Registers the driver's entry with the I/O manager of windows; Windows
  // loads it for the functions whose service is kService. One instance per
  // process at a time: the entry routines find it through a static pointer.
  explicit WindowsNicDriver(Windows& windows);
  ~WindowsNicDriver();
  WindowsNicDriver(const WindowsNicDriver&) = delete;
  WindowsNicDriver& operator=(const WindowsNicDriver&) = delete;

  // The Windows side of a PCI function served by this driver.
  static PciFunction functionFor(const machine::PciDeviceSpec& spec);

  // The minor functions that reached the function at slot (all slots when
  // negative) since the last call, in arrival order.
  std::vector<UCHAR> take(int slot = -1);

  // When set, a query-remove is answered with a veto.
  bool refuseRemoval = false;
  // When set, each function reports one child device (as a disk controller
  // reports its disk) in its bus relations.
  bool reportChild = false;
  // When set, the child vetoes a query-remove (as a disk in use does).
  bool refuseChildRemoval = false;
  DRIVER_OBJECT* driver = nullptr;

 private:
  struct Extension {
    DEVICE_OBJECT* lower;  // null on a child's PDO
    uint8_t slot;          // device number of the function
    DEVICE_OBJECT* child;  // the function's child PDO, or its function's device on the child
  };
  static NTSTATUS childRelations(DEVICE_OBJECT* device, IRP* irp);
  static NTSTATUS childDispatch(DEVICE_OBJECT* child, IRP* irp);
  static NTSTATUS entry(DRIVER_OBJECT* driver, UNICODE_STRING* path);
  static NTSTATUS addDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo);
  static NTSTATUS dispatch(DEVICE_OBJECT* device, IRP* irp);
  void record(uint8_t slot, UCHAR minor);

  static WindowsNicDriver* current_;
  std::mutex lock_;
  std::vector<std::pair<uint8_t, UCHAR>> pnp_;  // (slot, minor function)
};

}  // namespace nt
