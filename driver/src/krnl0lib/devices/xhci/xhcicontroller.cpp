// The host-controller core: start-up, command submission, the event ring,
// root ports and the addressing of devices.
#include "krnl0lib/devices/xhci/xhcicontroller.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "kernel/tasksync.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/xhciprotocol";
constexpr int32_t kResetChecks = 100;
constexpr int32_t kResetStep = 10000;  // 1 ms
constexpr uint32_t kSlotContextEntriesShift = 27;
constexpr uint32_t kSlotSpeedShift = 20;
constexpr uint32_t kSlotPortShift = 16;
constexpr uint32_t kEpCErrShift = 1;
constexpr uint32_t kEpTypeShift = 3;
constexpr uint32_t kEpMaxPacketShift = 16;
constexpr uint32_t kAddSlot = 1u << 0;
constexpr uint32_t kAddEndpoint0 = 1u << 1;

bool signalled(volatile int64_t* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE) == -1; }

// The default control endpoint's packet size before the device descriptor
// is read.
uint32_t defaultMaxPacket(uint8_t speed) {
  switch (speed) {
    case xhci::kSpeedLow: return 8;
    case xhci::kSpeedSuper: return 512;
    default: return 64;
  }
}

XhciTrb commandTrb(uint32_t type, uint64_t parameter, uint8_t slotId, uint32_t extra = 0) {
  XhciTrb t{};
  t.dw[0] = uint32_t(parameter);
  t.dw[1] = uint32_t(parameter >> 32);
  t.dw[3] = type << xhci::kTrbTypeShift | uint32_t(slotId) << xhci::kTrbSlotShift | extra;
  return t;
}
}  // namespace

using namespace xhci;

// ---- device control -----------------------------------------------------------------

XhciDeviceControl::XhciDeviceControl(XhciController* owner, uint8_t slot, uint8_t speed)
    : controller(owner), slotId(slot), portSpeed(speed) {
  controller->addReference();
}

XhciDeviceControl::~XhciDeviceControl() {
  for (int32_t i = 0; i < endpointCount; ++i) endpointList[i]->release();
  endpointCount = 0;
  std::memset(endpointTable, 0, sizeof endpointTable);
  _freeBlock(descriptorBuffer);
  if (controller->deviceControls[slotId] == this) controller->deviceControls[slotId] = nullptr;
  controller->release();
}

void XhciDeviceControl::release() {
  if (__atomic_sub_fetch(&references, 1, __ATOMIC_SEQ_CST) == 0) delete this;
}

uint32_t XhciDeviceControl::contextSize() const { return controller->context64 != 0 ? 64 : 32; }

uint32_t* XhciDeviceControl::inputEntry(uint32_t index) const {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(inputContext) + index * contextSize());
}

void XhciDeviceControl::clearInput() const { std::memset(inputContext, 0, 33 * contextSize()); }

int32_t XhciDeviceControl::_allocate() {
  PciNode* node = controller->node;
  int32_t code = inputMemory.allocate(node, int32_t(33 * contextSize()));
  if (code == 0) code = outputMemory.allocate(node, int32_t(32 * contextSize()));
  if (code == 0) code = controlMemory.allocate(node, kControlBufferSize);
  if (code == 0) {
    controlRing.bind(node);
    code = controlRing.init(kControlRingTrbs, slotId, 0);
  }
  if (code != 0) return code;
  inputContext = inputMemory.address;
  inputContextPhysical = inputMemory.physicalAddress;
  controlBuffer = controlMemory.address;
  controlBufferPhysical = controlMemory.physicalAddress;
  controlBufferSize = kControlBufferSize;
  descriptorBuffer = static_cast<uint8_t*>(_allocBlock(kDescriptorBufferSize));
  descriptorLength = kDescriptorBufferSize;
  return 0;
}

int32_t XhciDeviceControl::controlTransfer(const int32_t request[4], void* buffer, int32_t length,
                                           int32_t* transferred) {
  XhciMutexGuard hold(controlMutex);
  const bool withData = buffer != nullptr && length > 0;
  const bool in = (request[0] & 0x80) != 0;
  if (withData) {
    if (length > controlBufferSize)
      return _reportError(QXERROR_NO_MEMORY, "Control buffer too small", kSource, __LINE__);
    if (in)
      std::memset(controlBuffer, 0, size_t(length));
    else
      std::memcpy(controlBuffer, buffer, size_t(length));
  }
  const uint16_t wLength = uint16_t(withData ? length : 0);
  XhciTrb setup{}, data{}, status{};
  setup.dw[0] = uint32_t(request[0] & 0xFF) | uint32_t(request[1] & 0xFF) << 8 | uint32_t(request[2] & 0xFFFF) << 16;
  setup.dw[1] = uint32_t(request[3] & 0xFFFF) | uint32_t(wLength) << 16;
  setup.dw[2] = 8;
  setup.dw[3] = kTrbSetup << kTrbTypeShift | kTrbIdt |
                (withData ? (in ? kTrtIn : kTrtOut) : kTrtNoData) << kTrbTrtShift;
  if (controlRing.enqueueSingle(&setup) == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Transfer ring full", kSource, __LINE__);
    return _reportError(QXERROR_NO_MEMORY, "SetupStage request failed", kSource, __LINE__);
  }
  if (withData) {
    data.dw[0] = uint32_t(controlBufferPhysical);
    data.dw[1] = uint32_t(controlBufferPhysical >> 32);
    data.dw[2] = uint32_t(length) & kTrbLengthMask;
    data.dw[3] = kTrbData << kTrbTypeShift | kTrbIsp | (in ? kTrbIoc | kTrbDirIn : 0);
    if (controlRing.enqueueSingle(&data) == nullptr) {
      _reportError(QXERROR_NO_MEMORY, "Transfer ring full", kSource, __LINE__);
      return _reportError(QXERROR_NO_MEMORY, "DataStage request failed", kSource, __LINE__);
    }
  }
  status.dw[3] = kTrbStatus << kTrbTypeShift | kTrbIoc | (!withData || !in ? kTrbDirIn : 0);
  volatile int64_t* slot = controlRing.enqueueSingle(&status);
  if (slot == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Transfer ring full", kSource, __LINE__);
    return _reportError(QXERROR_NO_MEMORY, "StatusStage request failed", kSource, __LINE__);
  }
  int32_t code = 0;
  controlRing.ringDoorbell();
  if (controller->waitSlot(slot, XhciController::kCommandTimeout) != 0) {
    if (_xhciStopEndpoint(controller, slotId, 1) != 0)
      _reportError(QXERROR_TIMEOUT, "Failed to stop endpoint", kSource, __LINE__);
    code = _reportError(QXERROR_TIMEOUT, "Control timeout", kSource, __LINE__);
  } else {
    const uint8_t completion = status.completionCode();
    if (completion == kCodeSuccess || completion == kCodeShortPacket) {
      code = 0;
    } else if (completion == kCodeTransactionError || completion == kCodeStall) {
      const int32_t reset = _xhciResetEndpoint(controller, slotId, 1);
      if (reset != 0) _reportError(reset, "Failed to reset control endpoint", kSource, __LINE__);
      controlRing.reset();
      const int32_t restart = _xhciSetDequeue(controller, slotId, 1, controlRing.trbPhysical | kDequeueCycle);
      if (restart != 0) _reportError(restart, "Failed to restart control endpoint", kSource, __LINE__);
      code = _reportError(QXERROR_USB_TRANSFER | completion, "Transfer Error", kSource, __LINE__);
    } else {
      code = _reportError(QXERROR_XHCI + completion, "XHCI Error", kSource, __LINE__);
    }
  }
  if (code != 0) return _reportError(code, "StatusStage request failed", kSource, __LINE__);
  int32_t done = withData ? length : 0;
  if (withData && in) {
    const int32_t residual = int32_t(data.type() == kTrbTransferEvent ? data.residual() : 0);
    done = residual > length ? 0 : length - residual;
    std::memcpy(buffer, controlBuffer, size_t(done));
  }
  if (transferred != nullptr) *transferred = done;
  return 0;
}

// ---- USB node -----------------------------------------------------------------------------

XhciUsbNode::XhciUsbNode(PciNode* controllerNode, XhciDeviceControl* control, uint32_t rootPort)
    : deviceControl(control), port(rootPort) {
  parent = controllerNode;
  driverKind = 0;
}

XhciUsbNode::~XhciUsbNode() {
  if (deviceControl != nullptr) deviceControl->release();
}

// ---- controller -----------------------------------------------------------------------------

int32_t XhciController::create(PciNode* node, XhciController** out) {
  *out = nullptr;
  if (node == nullptr || node->claim(true, 0))
    return _reportError(QXERROR_ALREADY_IN_USE, "Node already used.", kSource, __LINE__);
  auto* controller = new XhciController();
  controller->node = node;
  if (!controller->access.bind(node)) {
    controller->release();
    return _reportError(QXERROR_NO_DEVICE, "No register BAR", kSource, __LINE__);
  }
  const uint8_t* id = node->configuration;
  if (node->configurationValid && (id[0] | id[1] << 8) == 0x1B36 && (id[2] | id[3] << 8) == 0x000D)
    controller->reportsRingRunning = 0;
  const int32_t code = controller->_start();
  if (code != 0) {
    controller->release();
    return code;
  }
  *out = controller;
  return 0;
}

XhciController::~XhciController() {
  if (access.bar() != nullptr) {
    access.writeOperational(kUsbCmd, access.readOperational(kUsbCmd) & ~(kCmdRun | kCmdInterrupts));
    _waitRegister(kUsbSts, kStsHalted, kStsHalted, kResetChecks, kResetStep);
  }
  if (node != nullptr) node->claim(false, 0);
}

void XhciController::release() {
  if (__atomic_sub_fetch(&references, 1, __ATOMIC_SEQ_CST) == 0) delete this;
}

int32_t XhciController::_waitRegister(uint32_t offset, uint32_t mask, uint32_t value, int32_t checks,
                                      int32_t step) {
  for (int32_t i = 0; i < checks; ++i) {
    if ((access.readOperational(offset) & mask) == value) return 0;
    _xhciSleep(step);
  }
  return (access.readOperational(offset) & mask) == value ? 0 : QXERROR_TIMEOUT;
}

int32_t XhciController::_start() {
  access.writeOperational(kUsbCmd, access.readOperational(kUsbCmd) & ~kCmdRun);
  if (_waitRegister(kUsbSts, kStsHalted, kStsHalted, kResetChecks, kResetStep) != 0)
    return _reportError(QXERROR_TIMEOUT, "Controller does not halt", kSource, __LINE__);
  access.writeOperational(kUsbCmd, kCmdReset);
  if (_waitRegister(kUsbCmd, kCmdReset, 0, kResetChecks, kResetStep) != 0 ||
      _waitRegister(kUsbSts, kStsNotReady, 0, kResetChecks, kResetStep) != 0)
    return _reportError(QXERROR_TIMEOUT, "Controller reset does not end", kSource, __LINE__);
  const uint32_t params1 = access.readCapability(kHcsParams1);
  const uint32_t params2 = access.readCapability(kHcsParams2);
  maxSlots = params1 & 0xFF;
  maxPorts = params1 >> 24;
  context64 = (access.readCapability(kHccParams1) & kHccContext64) != 0 ? 1 : 0;
  if (((params2 >> 27) & 0x1F) != 0 || ((params2 >> 21) & 0x1F) != 0)
    return _reportError(QXERROR_NOT_SUPPORTED, "Scratchpad buffers are not supported", kSource, __LINE__);
  int32_t code = dcbaa.allocate(node, int32_t((maxSlots + 1) * 8));
  if (code == 0) code = eventRing.allocate(node, kEventRingTrbs * kTrbSize);
  if (code == 0) code = eventSegments.allocate(node, 16);
  if (code == 0) {
    commandRing.bind(node);
    code = commandRing.init(kCommandRingTrbs, 0, -1);
  }
  if (code != 0) return code;
  access.writeOperational(kConfig, maxSlots);
  access.writeOperational64(kDcbaap, dcbaa.physicalAddress);
  access.writeOperational64(kCrcr, commandRing.trbPhysical | kCrcrCycle);
  auto* segment = static_cast<uint32_t*>(eventSegments.address);
  segment[0] = uint32_t(eventRing.physicalAddress);
  segment[1] = uint32_t(eventRing.physicalAddress >> 32);
  segment[2] = kEventRingTrbs;
  segment[3] = 0;
  eventIndex = 0;
  eventCycle = 1;
  access.writeRuntime(kErstSz, 1);
  access.writeRuntime64(kErdp, eventRing.physicalAddress);
  access.writeRuntime64(kErstBa, eventSegments.physicalAddress);
  access.writeRuntime(kImod, 0);
  access.writeRuntime(kIman, kImanPending | kImanEnable);
  access.writeOperational(kUsbCmd, kCmdRun | kCmdInterrupts);
  if (_waitRegister(kUsbSts, kStsHalted, 0, kResetChecks, kResetStep) != 0)
    return _reportError(QXERROR_TIMEOUT, "Controller does not run", kSource, __LINE__);
  return 0;
}

int32_t XhciController::pollEvents() {
  XhciMutexGuard hold(eventMutex);
  auto* ring = static_cast<volatile XhciTrb*>(eventRing.address);
  int32_t taken = 0;
  for (; taken < kEventRingTrbs; ++taken) {
    const uint32_t control = __atomic_load_n(&ring[eventIndex].dw[3], __ATOMIC_ACQUIRE);
    if ((control & kTrbCycle) != eventCycle) break;
    XhciTrb event;
    for (int i = 0; i < 4; ++i) event.dw[i] = ring[eventIndex].dw[i];
    if (++eventIndex == kEventRingTrbs) {
      eventIndex = 0;
      eventCycle ^= 1;
    }
    _route(event);
  }
  if (taken != 0) {
    access.writeRuntime64(kErdp, (eventRing.physicalAddress + uint64_t(eventIndex) * kTrbSize) | kErdpBusy);
    access.writeRuntime(kIman, kImanPending | kImanEnable);
  }
  return taken;
}

void XhciController::_route(const XhciTrb& event) {
  switch (event.type()) {
    case kTrbCommandEvent:
      // The ring-stopped notice of an abort names no submitted command.
      if (event.completionCode() != kCodeRingStopped) commandRing.complete(event);
      return;
    case kTrbPortEvent: {
      const uint32_t port = event.dw[0] >> 24;
      if (port >= 1 && port <= 32) __atomic_or_fetch(&portChanges, 1u << (port - 1), __ATOMIC_SEQ_CST);
      return;
    }
    case kTrbTransferEvent: {
      XhciDeviceControl* control = deviceControls[event.slotId()];
      const uint32_t dci = event.endpointId();
      if (control == nullptr || dci == 0) return;
      if (dci == 1) {
        control->controlRing.complete(event);
        return;
      }
      if (XhciEndPointControl* endpoint = control->endpointTable[dci - 1]) endpoint->postEvent(event);
      return;
    }
    default:
      return;
  }
}

int32_t XhciController::waitSlot(volatile int64_t* slot, int32_t timeout) {
  for (int64_t waited = 0;; waited += kPollStep) {
    pollEvents();
    if (signalled(slot)) return 0;
    if (waited >= timeout) return QXERROR_TIMEOUT;
    _xhciSleep(kPollStep);
  }
}

int32_t XhciController::submitCommand(XhciTrb* record) {
  XhciMutexGuard hold(commandMutex);
  const XhciTrb copy = *record;
  uint8_t completion = 0;
  for (int32_t attempt = 0; attempt < kCommandAttempts; ++attempt) {
    for (int32_t check = 0; reportsRingRunning && (access.readOperational64(kCrcr) & kCrcrRunning) == 0; ++check) {
      if (check == kRingChecks) {
        _reportError(QXERROR_TIMEOUT, "Timeout while starting command ring", kSource, __LINE__);
        return _reportError(QXERROR_TIMEOUT, "Command ring not ready", kSource, __LINE__);
      }
      access.writeDoorbell(0, 0);
      if ((access.readOperational64(kCrcr) & kCrcrRunning) != 0) break;
      _xhciSleep(kRingStep);
    }
    volatile int64_t* slot = commandRing.enqueueSingle(record);
    if (slot == nullptr) return _reportError(QXERROR_NO_MEMORY, "Command ring full", kSource, __LINE__);
    access.writeDoorbell(0, 0);
    if (waitSlot(slot, kCommandTimeout) != 0) {
      _reportError(QXERROR_TIMEOUT, "Command timeout", kSource, __LINE__);
      access.writeOperational64(kCrcr, kCrcrAbort);
      int32_t check = 0;
      for (; check < kRingChecks; ++check) {
        pollEvents();
        if ((access.readOperational64(kCrcr) & kCrcrRunning) == 0) break;
        _xhciSleep(kRingStep);
      }
      if (check == kRingChecks) {
        _reportError(QXERROR_TIMEOUT, "Timeout while stopping command ring", kSource, __LINE__);
        return _reportError(QXERROR_TIMEOUT, "Failed to abort command ring", kSource, __LINE__);
      }
      pollEvents();  // the aborted command's own event
      // The record may still be named by the ring: forget it before the
      // caller's copy is restored.
      for (int32_t i = 0; i < commandRing.trbCount; ++i) {
        if (commandRing.records[i] == record) commandRing.records[i] = nullptr;
      }
      completion = kCodeAborted;
    } else {
      completion = record->completionCode();
      if (completion == kCodeSuccess) return 0;
    }
    _xhciSleep(kRingStep);
    *record = copy;
  }
  return _reportError(QXERROR_XHCI_COMMAND + completion, "Command failed", kSource, __LINE__);
}

uint32_t XhciController::portStatus(uint32_t port) const {
  return access.readOperational(kPortSc + (port - 1) * kPortStride);
}

int32_t XhciController::attachPort(uint32_t port, XhciUsbNode** out) {
  *out = nullptr;
  XhciMutexGuard hold(portMutex);
  if (port == 0 || port > maxPorts) return _reportError(QXERROR_BAD_INDEX, "Invalid port", kSource, __LINE__);
  const uint32_t offset = kPortSc + (port - 1) * kPortStride;
  uint32_t status = access.readOperational(offset);
  if ((status & kPortConnected) == 0) return _reportError(QXERROR_NO_DEVICE, "No device on port", kSource, __LINE__);
  access.writeOperational(offset, (status & kPortPreserve) | (status & kPortChangeBits) | kPortReset);
  int32_t check = 0;
  for (; check < kRingChecks; ++check) {
    pollEvents();
    status = access.readOperational(offset);
    if ((status & kPortResetChange) != 0 && (status & kPortReset) == 0) break;
    _xhciSleep(kPollStep);
  }
  access.writeOperational(offset, (status & kPortPreserve) | (status & kPortChangeBits));
  if (check == kRingChecks || (status & kPortEnabled) == 0)
    return _reportError(QXERROR_TIMEOUT, "Port reset failed", kSource, __LINE__);
  const uint8_t speed = uint8_t((status >> kPortSpeedShift) & kPortSpeedMask);

  XhciTrb enable = commandTrb(kTrbEnableSlot, 0, 0);
  int32_t code = submitCommand(&enable);
  if (code != 0) return _reportError(code, "Failed to enable slot", kSource, __LINE__);
  const uint8_t slotId = enable.slotId();
  if (slotId == 0 || slotId > maxSlots)
    return _reportError(QXERROR_XHCI_COMMAND, "Invalid slot id", kSource, __LINE__);

  auto* control = new XhciDeviceControl(this, slotId, speed);
  code = control->_allocate();
  if (code != 0) {
    control->release();
    return code;
  }
  static_cast<uint64_t*>(dcbaa.address)[slotId] = control->outputMemory.physicalAddress;
  control->clearInput();
  control->inputEntry(0)[1] = kAddSlot | kAddEndpoint0;
  uint32_t* slotContext = control->inputEntry(1);
  slotContext[0] = 1u << kSlotContextEntriesShift | uint32_t(speed) << kSlotSpeedShift;
  slotContext[1] = port << kSlotPortShift;
  uint32_t* ep0 = control->inputEntry(2);
  ep0[1] = 3u << kEpCErrShift | kEpControl << kEpTypeShift | defaultMaxPacket(speed) << kEpMaxPacketShift;
  const uint64_t dequeue = control->controlRing.trbPhysical | kDequeueCycle;
  ep0[2] = uint32_t(dequeue);
  ep0[3] = uint32_t(dequeue >> 32);
  ep0[4] = 8;  // average TRB length of control transfers
  deviceControls[slotId] = control;
  XhciTrb address = commandTrb(kTrbAddressDevice, control->inputContextPhysical, slotId);
  code = submitCommand(&address);
  if (code != 0) {
    deviceControls[slotId] = nullptr;
    control->release();
    XhciTrb disable = commandTrb(kTrbDisableSlot, 0, slotId);
    submitCommand(&disable);
    return _reportError(code, "Failed to address device", kSource, __LINE__);
  }
  *out = new XhciUsbNode(node, control, port);
  return 0;
}

// ---- command wrappers --------------------------------------------------------------------

int32_t _xhciStopEndpoint(XhciController* controller, uint8_t slotId, uint32_t dci) {
  XhciTrb t = commandTrb(kTrbStopEndpoint, 0, slotId, dci << kTrbEndpointShift);
  const int32_t code = controller->submitCommand(&t);
  return code == 0 ? 0 : _reportError(code, "Command stop endpoint failed", kSource, __LINE__);
}

int32_t _xhciResetEndpoint(XhciController* controller, uint8_t slotId, uint32_t dci) {
  XhciTrb t = commandTrb(kTrbResetEndpoint, 0, slotId, dci << kTrbEndpointShift);
  const int32_t code = controller->submitCommand(&t);
  return code == 0 ? 0 : _reportError(code, "Command reset endpoint failed", kSource, __LINE__);
}

int32_t _xhciSetDequeue(XhciController* controller, uint8_t slotId, uint32_t dci, uint64_t dequeue) {
  XhciTrb t = commandTrb(kTrbSetDequeue, dequeue, slotId, dci << kTrbEndpointShift);
  const int32_t code = controller->submitCommand(&t);
  return code == 0 ? 0 : _reportError(code, "Command restart endpoint failed", kSource, __LINE__);
}

int32_t _xhciConfigureEndpoint(XhciController* controller, uint8_t slotId, uint64_t input) {
  XhciTrb t = commandTrb(kTrbConfigureEndpoint, input, slotId);
  const int32_t code = controller->submitCommand(&t);
  return code == 0 ? 0 : _reportError(code, "Command configure endpoint failed", kSource, __LINE__);
}

int32_t _xhciDeconfigure(XhciController* controller, uint8_t slotId, uint64_t input) {
  XhciTrb t = commandTrb(kTrbConfigureEndpoint, input, slotId);
  const int32_t code = controller->submitCommand(&t);
  return code == 0 ? 0 : _reportError(QXERROR_NOT_READY, "Command deconfigure failed", kSource, __LINE__);
}

}  // namespace QXC
