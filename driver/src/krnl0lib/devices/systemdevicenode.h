// The system device: the PnP node of the device object that applications
// open, and the device-control entry through which every QX_ call arrives.
#pragma once

#include "cpl/string.h"
#include "kclosure.h"
#include "krnl0lib/devices/devicenode.h"
#include "nt/io.h"
#include "nt/types.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class ClientProcess;

class SystemDeviceNode final : public PnpNode {
 public:
  explicit SystemDeviceNode(DEVICE_OBJECT* physicalDeviceObject) : PnpNode(physicalDeviceObject) {}
  ~SystemDeviceNode() override = default;

  int32_t create() override;
  int32_t onStop() override;

  static LONG _onCreate(IRP* irp);
  static LONG _onCleanup(IRP* irp);
  static LONG _onClose(IRP* irp);
  static LONG _onDeviceControl(IRP* irp);

  // Runs when the node goes away (stop or removal).
  _Delegate<void()> removal;
};

// The fault reply of a call that ended in an exception: words 0 to 5.
void _writeFaultReply(uint64_t* words, uint32_t dispatchCode, uint32_t exceptionCode, uint64_t imageBase,
                      uint64_t exceptionAddress);

}  // namespace QXC
