// Tracing a Windows device: a filter device on top of the device's stack
// writes one record for every request that passes it and one when the
// request comes back. The device is disabled and enabled around the attach
// so that its stack is built anew with the filter in it.
#pragma once

#include "cpl/string.h"
#include "krnl0lib/devices/devicenode.h"
#include "nt/io.h"

#include <cstdint>

namespace QXC {

class TraceNode final : public WindowsNode {
 public:
  explicit TraceNode(const char* deviceName);
  ~TraceNode() override;

  uint32_t getType() const override { return kNodeWindows; }

  // Finds the device's switch node, disables the device, puts the filter on
  // its stack and enables it again; 0 or a reported code.
  int32_t attach();
  int32_t createFilter();
  void removeFilter();

  LONG traceRequest(IRP* irp);
  LONG traceCompletion(IRP* irp);
  LONG passDown(IRP* irp);

  // The record id of a request: 0x0F00 + URB function for a submitted URB,
  // 0x0F00 + minor function for another internal device control, else
  // major x 256 + minor. bufferLength and buffer receive the URB's transfer
  // buffer when its function carries one (else 0 and null).
  static int32_t _recordId(const IO_STACK_LOCATION* location, uint32_t* bufferLength, const void** buffer);

  DEVICE_OBJECT* filterDevice = nullptr;
  DEVICE_OBJECT* lowerDevice = nullptr;
  DEVICE_OBJECT* pdo = nullptr;
  SysDeviceExtension* filterExtension = nullptr;
  _string<char> deviceName;

 private:
  void _trace(IRP* irp, const IO_STACK_LOCATION* location, bool completion);
};


// QX_traceDevice: puts the request-tracing filter on the Windows device
// named deviceName.
int QX_traceDevice(const char* deviceName, int32_t flags);

}  // namespace QXC
