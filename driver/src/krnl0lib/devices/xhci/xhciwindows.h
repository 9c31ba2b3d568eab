// USB devices that live on the real-time side but appear to Windows: the
// virtual USB device with its PDO on the driver's bus "Velora Bus", which
// answers the USB stack's internal requests and hands URBs to the device's
// request handler, and the Windows-side twin of a device behind the
// real-time XHCI controller with one forwarding pipe per endpoint.
#pragma once

#include "cpl/string.h"
#include "kclosure.h"
#include "klockfree.h"
#include "kptr.h"
#include "krnl0lib/devices/virtualpdo.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "nt/dispatcher.h"
#include "nt/io.h"

#include <cstdint>

namespace QXC {

class VirtualUsbPdo final : public VirtualPdo {
 public:
  static constexpr int32_t kMaxCompatibleIds = 8;

  // compatibleIds: count texts (count 0: none).
  VirtualUsbPdo(const char* deviceName, const char* const* compatibleIds, int32_t count, const char* instanceId);
  ~VirtualUsbPdo() override;

  int32_t create() override;
  LONG pnpRequest(IRP* irp) override;
  // Internal device control: the URB dispatch.
  LONG usbRequest(IRP* irp);

  // A child device object of the PDO (reported as its bus relations).
  void addChild(DEVICE_OBJECT* child);

  _Delegate<LONG(IRP*)> usbRequestClosure;
  _string<char16_t> compatibleIds[kMaxCompatibleIds];
  int32_t compatibleCount = 0;
  KMUTEX childMutex;
  DEVICE_OBJECT* children[8] = {};
  int32_t childCount = 0;
  uint8_t idsQueried = 0;
  void* process = nullptr;

 private:
  NTSTATUS _queryInterface(IO_STACK_LOCATION* location, NTSTATUS status);
  NTSTATUS _queryIds(IRP* irp, IO_STACK_LOCATION* location);
};

class VirtualUsbDevice {
 public:
  VirtualUsbDevice();
  ~VirtualUsbDevice();
  VirtualUsbDevice(const VirtualUsbDevice&) = delete;
  VirtualUsbDevice& operator=(const VirtualUsbDevice&) = delete;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* device) { _freeBlock(device); }

  int32_t create(const char* deviceName, const char* const* compatibleIds, int32_t count, const char* instanceId,
                 const _Delegate<int32_t(IRP*)>& handler);
  // New requests get QXERROR_DEVICE_GONE from now on; waits for those running.
  void markDestroyed();
  void destroy();
  // The PDO's USB request closure: the handler, unless the device goes.
  int32_t _forward(IRP* irp);

  volatile int32_t lockWord = 0;
  VirtualUsbPdo* pdo = nullptr;
  _Delegate<int32_t(IRP*)> requestHandler;
  volatile uint8_t destroyed = 0;
  XhciUseCounter use;
};

class XhciWindowsEndpoint;

class XhciWindowsPipe : public SmartObj {
 public:
  XhciWindowsPipe(XhciWindowsEndpoint* owner, XhciEndPoint* endpoint);
  ~XhciWindowsPipe() override;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* pipe) { _freeBlock(pipe); }

  // Queues a URB request for the endpoint; false once the pipe is stopped.
  bool queue(IRP* irp);
  // Completes the served and every queued request as cancelled.
  void cancelAll();

  XhciWindowsEndpoint* owner;
  _Ptr<XhciEndPoint> endpoint;
  _LockFreeQueue<IRP*> pending;
  _LockFreeQueue<IRP*> completed;
  IRP* serving = nullptr;
  volatile uint8_t stopped = 0;
  XhciUseCounter use;
};

class XhciWindowsEndpoint : public SmartObj {
 public:
  static constexpr int32_t kMaxPipes = 31;

  XhciWindowsEndpoint();
  ~XhciWindowsEndpoint() override;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* endpoint) { _freeBlock(endpoint); }

  void addPipe(XhciWindowsPipe* pipe);
  void stop();

  void* buffer = nullptr;
  uint8_t ownsBuffer = 0;
  VirtualUsbDevice* device;
  _Ptr<SmartObj> deviceObject;
  _Ptr<XhciWindowsPipe> pipes[kMaxPipes];
  int32_t pipeCount = 0;
  uint8_t stoppedOnce = 0;
};

// Completes a URB request with a URB status and an IRP status.
void _completeUrb(IRP* irp, LONG urbStatus, NTSTATUS status);

}  // namespace QXC
