// The host-controller core of the XHCI driver: controller reset and start,
// the device context array, the command ring with its submission rules, the
// event ring of interrupter 0 and the routing of its events, root ports,
// Enable Slot and Address Device, and the device control of every addressed
// device with its control ring and control transfers.
#pragma once

#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/devices/xhci/xhciring.h"
#include "nt/dpc.h"
#include "nt/interrupt.h"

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
  // After a failed transfer with the endpoint stopped or reset: the ring
  // empty (no submission's record kept) and the endpoint's dequeue at its
  // start.
  void _restartControlRing();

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

// The node of a USB device behind the controller: bus "XHCI", hardware id
// VID_xxxx&PID_xxxx, class list and driver kind from the XHCI USB table.
class XhciUsbNode final : public DeviceNode {
 public:
  static constexpr uint32_t kMaxHubPorts = 15;
  static constexpr uint32_t kMaxDepth = 5;  // hub tiers below a root port

  // Where a device hangs: its root port, the route string through hubs (one
  // port nibble per tier, depth tiers), its speed and, behind a high-speed
  // hub, the slot and port of the hub's transaction translator.
  struct Place {
    uint32_t rootPort;
    uint32_t route;
    uint8_t speed;
    uint8_t ttSlot;
    uint8_t ttPort;
    uint8_t depth;
  };

  XhciUsbNode(PciNode* controllerNode, XhciDeviceControl* control, const Place& place);
  ~XhciUsbNode() override;
  uint32_t getType() const override { return kNodeOwn; }

  // Takes the identity of the device descriptor read at attach.
  void identify(uint16_t vendorId, uint16_t productId);
  // Takes the node out of the node set (its device went away).
  void withdraw();

  XhciDeviceControl* deviceControl;
  XhciDevice* device = nullptr;
  uint32_t port;  // the root port
  Place place;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t deviceClass = 0;
  uint8_t slotId = 0;
  uint32_t hubPorts = 0;  // a hub: its downstream ports
  XhciUsbNode* hubChildren[kMaxHubPorts] = {};  // held, by hub port
};

// The controller is a user of its node's registers: the node's stop ends its
// event handling and lets every later command and transfer wait fail at once.
class XhciController final : public PciRegisterUser {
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
  // Waits for a completion slot, 0 or a time-out: the interrupt's event
  // thread signals it, else the waiter takes the events itself.
  int32_t waitSlot(volatile int64_t* slot, int32_t timeout);
  bool _eventsByInterrupt() const;
  // One command, with the retry and abort rules; 0 or the reported code.
  int32_t submitCommand(XhciTrb* record);
  // The command ring names record for no index any more.
  void _forgetCommandRecord(const XhciTrb* record);

  // Event handling of the running system: the interrupt of interrupter 0
  // wakes the controller's event thread (through a DPC), which takes the
  // events and brings the root ports up to date. The thread also looks on
  // its own after a bounded interval, for an interrupt that never comes.
  int32_t startEventHandling();
  void stopEventHandling();

  void stopRegisterUse() override;
  bool gone() const { return __atomic_load_n(&registersGone, __ATOMIC_ACQUIRE) != 0; }

  uint32_t portStatus(uint32_t port) const;
  // Resets the connected root port, enables a slot, addresses the device,
  // reads its device descriptor and publishes its device control in a new
  // USB node (referenced once for the caller).
  int32_t attachPort(uint32_t port, XhciUsbNode** out);

  // The running system's view of the root ports: a USB node for every
  // connected port that has none, and the node of a port whose device went
  // away is withdrawn (its slot disabled). The number of nodes changed.
  int32_t updatePorts();
  // Withdraws the node of a root port (its slot disabled); no-op without.
  void detachPort(uint32_t port);
  // The USB node of a root port (not referenced), or null.
  XhciUsbNode* portNode(uint32_t port) const;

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
  XhciUsbNode* portNodes[32] = {};  // the node of each root port (held)
  // QEMU's controller (1B36:000D) never shows Command Ring Running: commands
  // are queued without waiting for the bit, their completion wait bounds them.
  uint8_t reportsRingRunning = 1;
  KEVENT eventWake;
  KDPC eventDpc;
  void* eventThread = nullptr;  // referenced thread object
  volatile uint8_t eventStop = 0;
  volatile uint8_t eventThreadServing = 0;  // 1 while the thread does nothing but take events
  uint8_t interruptConnected = 0;
  uint8_t eventsStarted = 0;
  void* interruptConnection = nullptr;  // Windows' connection context
  ULONG interruptKind = 0;
  volatile uint32_t interrupts = 0;  // interrupts taken, for the record
  volatile uint32_t waiterPolls = 0;  // looks of waiters at the event ring, for the record
  volatile uint8_t registersGone = 0;  // the node stopped: no registers any more
  uint8_t registeredUser = 0;

 private:
  XhciController() = default;
  ~XhciController();
  int32_t _start();
  int32_t _identify(XhciDeviceControl* control, uint16_t* vendorId, uint16_t* productId, uint8_t* deviceClass);
  int32_t _addressDevice(const XhciUsbNode::Place& place, XhciUsbNode** out);
  // The devices on the ports of a hub that was just addressed become its
  // children; 0 or the code of a failed hub request.
  int32_t _enumerateHub(XhciUsbNode* hub);
  int32_t _hubRequest(XhciUsbNode* hub, int32_t type, int32_t request, int32_t value, int32_t index, void* buffer,
                      int32_t length, int32_t* got);
  // Withdraws a node and, first, the nodes behind it.
  void _detachNode(XhciUsbNode* usbNode);
  int32_t _takeEvents();
  bool _interrupt(bool message);
  static void _eventDpc(KDPC* dpc, void* context, void*, void*);
  static BOOLEAN _messageRoutine(KINTERRUPT*, void* context, ULONG);
  static BOOLEAN _lineRoutine(KINTERRUPT*, void* context);
  static void _eventThread(void* context);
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
