// The host-controller core of the XHCI driver: controller reset and start,
// the device context array, the command ring with its submission rules, the
// event ring of interrupter 0 and the routing of its events, root ports,
// Enable Slot and Address Device, and the device control of every addressed
// device with its control ring and control transfers.
#pragma once

#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/devices/xhci/xhciring.h"

#include <cstdint>

namespace QXC {

class XhciController;
class XhciDevice;
class XhciEndPointControl;

// The core's record of an addressed device, published in its USB node.
class XhciDeviceControl {
 public:
  static constexpr int32_t kControlRingTrbs = 256;
  static constexpr int32_t kControlBufferSize = 4096;
  static constexpr int32_t kDescriptorBufferSize = 4096;

  XhciDeviceControl(XhciController* controller, uint8_t slotId, uint8_t portSpeed);
  ~XhciDeviceControl();
  XhciDeviceControl(const XhciDeviceControl&) = delete;
  XhciDeviceControl& operator=(const XhciDeviceControl&) = delete;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* control) { _freeBlock(control); }

  void addReference() { __atomic_add_fetch(&references, 1, __ATOMIC_SEQ_CST); }
  void release();

  // Context memory, control ring and control buffer; 0 or a reported code.
  int32_t _allocate();
  uint32_t contextSize() const;
  // Entry index of the input context (0 input control, 1 slot, DCI + 1).
  uint32_t* inputEntry(uint32_t index) const;
  void clearInput() const;

  // A control transfer on the default endpoint (request type, request,
  // value, index); buffer may be null, length 0 means no data stage.
  int32_t controlTransfer(const int32_t request[4], void* buffer, int32_t length, int32_t* transferred);

  XhciController* controller;
  uint8_t slotId;
  uint8_t portSpeed;  // 1 full, 2 low, 3 high, 4 SuperSpeed
  void* inputContext = nullptr;
  uint64_t inputContextPhysical = 0;
  XhciSlotRing controlRing;
  void* controlBuffer = nullptr;
  uint64_t controlBufferPhysical = 0;
  int32_t controlBufferSize = 0;
  uint8_t* descriptorBuffer = nullptr;
  int32_t descriptorLength = 0;
  XhciMutex controlMutex;
  XhciEndPointControl* endpointList[31] = {};  // in creation order
  int32_t endpointCount = 0;
  XhciEndPointControl* endpointTable[31] = {};  // by DCI - 1
  uint8_t configured = 0;
  volatile int32_t references = 1;

  _DmaBuffer<64> inputMemory;
  _DmaBuffer<64> outputMemory;
  _DmaBuffer<64> controlMemory;
};

// The node of a USB device behind the controller.
class XhciUsbNode final : public DeviceNode {
 public:
  XhciUsbNode(PciNode* controllerNode, XhciDeviceControl* control, uint32_t port);
  ~XhciUsbNode() override;
  uint32_t getType() const override { return kNodeOwn; }

  XhciDeviceControl* deviceControl;
  XhciDevice* device = nullptr;
  uint32_t port;
};

class XhciController {
 public:
  static constexpr int32_t kEventRingTrbs = 256;
  static constexpr int32_t kEndpointFifoRecords = 1024;
  static constexpr int32_t kCommandTimeout = 50000000;  // 5 s in 100 ns
  static constexpr int32_t kRingStep = 1000000;         // 100 ms
  static constexpr int32_t kRingChecks = 100;
  static constexpr int32_t kCommandAttempts = 6;
  static constexpr int32_t kPollStep = 10000;  // 1 ms

  // Claims the controller's node, resets and starts the controller.
  static int32_t create(PciNode* node, XhciController** out);

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* controller) { _freeBlock(controller); }

  void addReference() { __atomic_add_fetch(&references, 1, __ATOMIC_SEQ_CST); }
  void release();

  // Takes every event the controller posted and routes it; the number taken.
  int32_t pollEvents();
  // Waits for a completion slot, taking events meanwhile; 0 or a time-out.
  int32_t waitSlot(volatile int64_t* slot, int32_t timeout);
  // One command, with the retry and abort rules; 0 or the reported code.
  int32_t submitCommand(XhciTrb* record);

  uint32_t portStatus(uint32_t port) const;
  // Resets the connected root port, enables a slot, addresses the device
  // and publishes its device control in a new USB node (referenced once for
  // the caller).
  int32_t attachPort(uint32_t port, XhciUsbNode** out);

  XhciAccess access;
  volatile int32_t references = 1;
  PciNode* node = nullptr;
  XhciSlotRing commandRing;
  XhciMutex commandMutex;
  XhciMutex eventMutex;
  XhciMutex portMutex;
  XhciDeviceControl* deviceControls[256] = {};  // by slot id
  uint8_t context64 = 0;
  uint8_t traceId = 0;
  uint32_t maxSlots = 0;
  uint32_t maxPorts = 0;
  _DmaBuffer<64> dcbaa;
  _DmaBuffer<64> eventRing;
  _DmaBuffer<64> eventSegments;
  int32_t eventIndex = 0;
  uint8_t eventCycle = 1;
  uint32_t portChanges = 0;  // bit per port with an unhandled change event
  // QEMU's controller (1B36:000D) never shows Command Ring Running: commands
  // are queued without waiting for the bit, their completion wait bounds them.
  uint8_t reportsRingRunning = 1;

 private:
  XhciController() = default;
  ~XhciController();
  int32_t _start();
  int32_t _waitRegister(uint32_t offset, uint32_t mask, uint32_t value, int32_t checks, int32_t step);
  void _route(const XhciTrb& event);
};

// The command wrappers of an endpoint (DCI) of a slot; each reports its text
// with the code the submission returned.
int32_t _xhciStopEndpoint(XhciController* controller, uint8_t slotId, uint32_t dci);
int32_t _xhciResetEndpoint(XhciController* controller, uint8_t slotId, uint32_t dci);
int32_t _xhciSetDequeue(XhciController* controller, uint8_t slotId, uint32_t dci, uint64_t dequeue);
int32_t _xhciConfigureEndpoint(XhciController* controller, uint8_t slotId, uint64_t input);
int32_t _xhciDeconfigure(XhciController* controller, uint8_t slotId, uint64_t input);

}  // namespace QXC
