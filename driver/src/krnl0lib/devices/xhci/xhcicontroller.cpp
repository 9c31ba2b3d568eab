// The host-controller core: start-up, command submission, the event ring,
// root ports and the addressing of devices.
#include "krnl0lib/devices/xhci/xhcicontroller.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "kernel/tasksync.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "nt/process.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/xhciprotocol";
// Every use passes these two together to _waitRegister: 100 checks with a 1 ms sleep after each
// give the hardware about 100 ms.
constexpr int32_t kResetChecks = 100;
constexpr int32_t kResetStep = 10000;  // 1 ms
// This field sits in the first dword of the slot context and holds the index of the last endpoint
// context in use.
constexpr uint32_t kSlotContextEntriesShift = 27;
constexpr uint32_t kSlotSpeedShift = 20;
constexpr uint32_t kSlotPortShift = 16;
constexpr uint32_t kEpCErrShift = 1;
constexpr uint32_t kEpTypeShift = 3;
constexpr uint32_t kEpMaxPacketShift = 16;
// These flags go into the second dword of input context entry 0 and tell the controller which of
// the entries that follow it should read.
constexpr uint32_t kAddSlot = 1u << 0;
constexpr uint32_t kAddEndpoint0 = 1u << 1;
constexpr uint32_t kDeviceDescriptorLength = 18;
constexpr uint32_t kDescriptorHeadLength = 8;  // up to bMaxPacketSize0
constexpr uint32_t kMaxPacket0Offset = 7;
constexpr uint32_t kVendorOffset = 8;
constexpr uint32_t kProductOffset = 10;
constexpr uint32_t kDeviceClassOffset = 4;
// The route string has 20 bits, four for the hub port of each of up to five tiers below the root
// port.
constexpr uint32_t kRouteMask = 0xFFFFF;
constexpr uint32_t kSlotTtPortShift = 8;
constexpr uint32_t kSlotHub = 1u << 26;
constexpr uint32_t kSlotHubPortsShift = 24;
// Hub class: requests to the hub and to its ports, port features and bits.
constexpr uint8_t kClassHub = 9;
constexpr uint8_t kDescriptorHub = 0x29;
constexpr uint32_t kHubDescriptorLength = 9;
// These request types are class requests: 0xA0 reads from the hub itself, 0x23 writes to one of
// its ports and 0xA3 reads from one. The port number travels in the index field.
constexpr int32_t kHubClassIn = 0xA0;
constexpr int32_t kHubClassOther = 0x23;
constexpr int32_t kHubClassOtherIn = 0xA3;
constexpr int32_t kGetStatus = 0;
constexpr int32_t kClearFeature = 1;
constexpr int32_t kSetFeature = 3;
constexpr int32_t kSetConfiguration = 9;
constexpr int32_t kHubPortReset = 4;
constexpr int32_t kHubPortPower = 8;
constexpr int32_t kHubCPortConnection = 16;
constexpr int32_t kHubCPortReset = 20;
// Port status arrives as four bytes, status first and change bits after. The 8-bit masks test a
// single byte, while the 16-bit speed masks need the first two bytes joined.
constexpr uint8_t kHubStatusConnection = 1u << 0;
constexpr uint8_t kHubStatusEnable = 1u << 1;
constexpr uint16_t kHubStatusLowSpeed = 1u << 9;
constexpr uint16_t kHubStatusHighSpeed = 1u << 10;
// This bit is tested in the third status byte, the low byte of the change word, not in the status
// word.
constexpr uint8_t kHubChangeReset = 1u << 4;
constexpr int32_t kHubResetChecks = 10;
constexpr int32_t kHubResetStep = 100000;  // 10 ms
constexpr uint8_t kDescriptorDevice = 1;
constexpr int32_t kGetDescriptor = 6;

// A slot reads -1 once its record is complete. The acquire load keeps the caller's later reads of
// that record from moving ahead of the test.
bool signalled(volatile int64_t* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE) == -1; }

// The default control endpoint's packet size before the device descriptor
// is read.
uint32_t defaultMaxPacket(uint8_t speed) {
  // A full-speed device may really use 8, 16, 32 or 64 bytes, so 64 is only an assumption there.
  // _identify compares this value with the one in the descriptor and corrects the controller's
  // context if they differ.
  switch (speed) {
    case xhci::kSpeedLow: return 8;
    case xhci::kSpeedSuper: return 512;
    default: return 64;
  }
}

// Builds a command record that also serves as the result: after submitCommand the same record
// holds the completion event, from which callers read the slot id or completion code. Extra
// carries further bits of the last dword, such as the endpoint index.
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
  // The control uses the controller up to the end of its own destructor, so it holds a reference
  // for its whole life.
  controller->addReference();
}

XhciDeviceControl::~XhciDeviceControl() {
  for (int32_t i = 0; i < endpointCount; ++i) endpointList[i]->release();
  endpointCount = 0;
  std::memset(endpointTable, 0, sizeof endpointTable);
  _freeBlock(descriptorBuffer);
  // The table entry is cleared only if it still names this object; callers may have cleared it
  // already, and the slot id may since belong to another device.
  if (controller->deviceControls[slotId] == this) controller->deviceControls[slotId] = nullptr;
  // This comes last because it may delete the controller, which the line above still reads.
  controller->release();
}

void XhciDeviceControl::release() {
  if (__atomic_sub_fetch(&references, 1, __ATOMIC_SEQ_CST) == 0) delete this;
}

// The controller chooses the context size through a capability bit that _start reads into
// context64. Code that computes context offsets must go through this value.
uint32_t XhciDeviceControl::contextSize() const { return controller->context64 != 0 ? 64 : 32; }

// Entry 0 is the input control context, entry 1 the slot context and entry 2 the default control
// endpoint. With 64-byte contexts entry 2 starts at byte 128, with 32-byte contexts at byte 64.
uint32_t* XhciDeviceControl::inputEntry(uint32_t index) const {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(inputContext) + index * contextSize());
}

// The 33 entries are the input control context and the 32 device contexts. Clearing them before
// each command keeps flags of an earlier command from being applied again.
void XhciDeviceControl::clearInput() const { std::memset(inputContext, 0, 33 * contextSize()); }

int32_t XhciDeviceControl::_allocate() {
  PciNode* node = controller->node;
  // Each step runs only if the one before gave 0, so the first failure is the code returned. The
  // output context is one entry shorter because it has no input control context.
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

void XhciDeviceControl::_restartControlRing() {
  {
    // An event of the old transfer may be routed meanwhile.
    XhciMutexGuard events(controller->eventMutex);
    // Resetting under eventMutex keeps _route from completing a record while the ring is being
    // emptied. The lock ends before the command below, whose completion another thread may have to
    // take through pollEvents under that same mutex.
    controlRing.reset();
  }
  // The controller accepts a new dequeue pointer only for an endpoint that is not running, so
  // callers stop or reset the endpoint first. The low bit of the address carries the cycle state
  // expected at the start of the ring.
  const int32_t restart = _xhciSetDequeue(controller, slotId, 1, controlRing.trbPhysical | kDequeueCycle);
  if (restart != 0) _reportError(restart, "Failed to restart control endpoint", kSource, __LINE__);
}

// Queues setup, optional data and status stages, rings once and waits for the status record.
// Request holds type, request, value and index; the length field comes from the length argument.
// Data passes through controlBuffer, so the caller's buffer needs no physical address.
int32_t XhciDeviceControl::controlTransfer(const int32_t request[4], void* buffer, int32_t length,
                                           int32_t* transferred) {
  // Held until the transfer has ended, because the ring and controlBuffer are shared by all
  // control transfers of the device.
  XhciMutexGuard hold(controlMutex);
  const bool withData = buffer != nullptr && length > 0;
  const bool in = (request[0] & 0x80) != 0;
  if (withData) {
    if (length > controlBufferSize)
      return _reportError(QXERROR_NO_MEMORY, "Control buffer too small", kSource, __LINE__);
    // Clearing the buffer before a read keeps bytes of an earlier transfer from showing up where
    // the device sends less.
    if (in)
      std::memset(controlBuffer, 0, size_t(length));
    else
      std::memcpy(controlBuffer, buffer, size_t(length));
  }
  const uint16_t wLength = uint16_t(withData ? length : 0);
  XhciTrb setup{}, data{}, status{};
  // The eight setup bytes are packed low byte first. Reading 8 bytes of the device descriptor,
  // {0x80, 6, 0x0100, 0}, gives 0x01000680 here and 0x00080000 in the next dword.
  setup.dw[0] = uint32_t(request[0] & 0xFF) | uint32_t(request[1] & 0xFF) << 8 | uint32_t(request[2] & 0xFFFF) << 16;
  setup.dw[1] = uint32_t(request[3] & 0xFFFF) | uint32_t(wLength) << 16;
  setup.dw[2] = 8;
  // The immediate-data bit says that the setup packet lies in the record itself, not behind an
  // address. The transfer type tells the controller whether a data stage follows and in which
  // direction.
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
    // A read asks for its own event, so that the event can replace this record and tell how many
    // bytes are missing. A write needs no count and leaves completion to the status stage.
    data.dw[3] = kTrbData << kTrbTypeShift | kTrbIsp | (in ? kTrbIoc | kTrbDirIn : 0);
    if (controlRing.enqueueSingle(&data) == nullptr) {
      _reportError(QXERROR_NO_MEMORY, "Transfer ring full", kSource, __LINE__);
      return _reportError(QXERROR_NO_MEMORY, "DataStage request failed", kSource, __LINE__);
    }
  }
  // The status stage runs against the data direction: a read ends with an OUT status, while a
  // write or a transfer without data ends with an IN status.
  status.dw[3] = kTrbStatus << kTrbTypeShift | kTrbIoc | (!withData || !in ? kTrbDirIn : 0);
  volatile int64_t* slot = controlRing.enqueueSingle(&status);
  if (slot == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Transfer ring full", kSource, __LINE__);
    return _reportError(QXERROR_NO_MEMORY, "StatusStage request failed", kSource, __LINE__);
  }
  int32_t code = 0;
  // The doorbell is rung only after the last stage is queued, so the controller finds the complete
  // transfer.
  controlRing.ringDoorbell();
  if (controller->waitSlot(slot, XhciController::kCommandTimeout) != 0) {
    // The endpoint must be stopped before the ring can be restarted. A failure here is only
    // reported, and the restart is still tried.
    if (_xhciStopEndpoint(controller, slotId, 1) != 0)
      _reportError(QXERROR_TIMEOUT, "Failed to stop endpoint", kSource, __LINE__);
    // The unfinished transfer leaves the ring: its records are this call's
    // own, and the next doorbell must not resume it.
    _restartControlRing();
    code = _reportError(QXERROR_TIMEOUT, "Control timeout", kSource, __LINE__);
  } else {
    // By now the completion event has overwritten the status record, so the code is read from the
    // record itself.
    const uint8_t completion = status.completionCode();
    if (completion == kCodeSuccess || completion == kCodeShortPacket) {
      code = 0;
    } else if (completion == kCodeTransactionError || completion == kCodeStall) {
      // These two errors halt the endpoint. The reset takes it out of the halted state, and
      // restarting the ring then drops the failed transfer; without both, later control transfers
      // would not run.
      const int32_t reset = _xhciResetEndpoint(controller, slotId, 1);
      if (reset != 0) _reportError(reset, "Failed to reset control endpoint", kSource, __LINE__);
      _restartControlRing();
      code = _reportError(QXERROR_USB_TRANSFER | completion, "Transfer Error", kSource, __LINE__);
    } else {
      code = _reportError(QXERROR_XHCI + completion, "XHCI Error", kSource, __LINE__);
    }
  }
  if (code != 0) return _reportError(code, "StatusStage request failed", kSource, __LINE__);
  int32_t done = withData ? length : 0;
  if (withData && in) {
    // The residual counts bytes that did not arrive, and is valid only if an event replaced the
    // data record; otherwise the full length counts. With length 18 and residual 10, 8 bytes are
    // copied. A residual above the length gives 0.
    const int32_t residual = int32_t(data.type() == kTrbTransferEvent ? data.residual() : 0);
    done = residual > length ? 0 : length - residual;
    std::memcpy(buffer, controlBuffer, size_t(done));
  }
  // Written only on success; after an error the caller's variable keeps its former value.
  if (transferred != nullptr) *transferred = done;
  return 0;
}

// ---- USB node -----------------------------------------------------------------------------

XhciUsbNode::XhciUsbNode(PciNode* controllerNode, XhciDeviceControl* control, const Place& where)
    : deviceControl(control), port(where.rootPort), place(where), slotId(control->slotId) {
  // The node takes over the caller's reference to the device control and gives it up in its
  // destructor or in _detachNode.
  parent = controllerNode;
  _resort([&] {
    bus = _string<char>("XHCI");
    // Root port, then the hub port of every tier: unique below the controller.
    location = controllerNode->location + _string<char>::format(":%02X", unsigned(where.rootPort));
    // The lowest four bits of the route are the tier nearest the root. Root port 3, depth 2 and
    // route 0x21 append ":03.1.2" to the controller's location.
    for (uint32_t tier = 0; tier < where.depth; ++tier)
      location = location + _string<char>::format(".%X", unsigned((where.route >> (4 * tier)) & 0xF));
    driverKind = 0;
  });
}

void XhciUsbNode::identify(uint16_t vendor, uint16_t product) {
  vendorId = vendor;
  productId = product;
  // A device without a record still gets its hardware id, but an empty class list and driver kind
  // 0.
  const UsbDeviceRecord* record = _findXhciDevice(vendor, product);
  _resort([&] {
    hardwareId = _string<char>::format("VID_%04X&PID_%04X", unsigned(vendor), unsigned(product));
    classList = record != nullptr ? _string<char>(record->classList) : _string<char>();
    driverKind = record != nullptr ? record->driverKind : 0;
  });
}

void XhciUsbNode::withdraw() { _leaveSet(); }

XhciUsbNode::~XhciUsbNode() {
  // The pointer is null if _detachNode has already taken the reference, so it is not dropped
  // twice.
  if (deviceControl != nullptr) deviceControl->release();
}

// ---- controller -----------------------------------------------------------------------------

int32_t XhciController::create(PciNode* node, XhciController** out) {
  *out = nullptr;
  // A true result from claim means refusal. This is decided before the controller object exists,
  // because its destructor gives the claim back and must not do so for a claim held by someone
  // else.
  if (node == nullptr || node->claim(true, 0))
    return _reportError(QXERROR_ALREADY_IN_USE, "Node already used.", kSource, __LINE__);
  auto* controller = new XhciController();
  controller->node = node;
  if (node->addRegisterUser(controller) != 0) {
    controller->release();
    return _reportError(QXERROR_DEVICE_GONE, "No register BAR", kSource, __LINE__);
  }
  // Set only after registration succeeded; the destructor uses it to decide whether there is
  // anything to unregister.
  controller->registeredUser = 1;
  if (!controller->access.bind(node)) {
    const bool noBar = node->bars[0] == nullptr || node->bars[0]->isIoPort();
    controller->release();
    return _reportError(QXERROR_NO_DEVICE, noBar ? "No register BAR" : "Register offsets outside the BAR", kSource,
                        __LINE__);
  }
  const uint8_t* id = node->configuration;
  // The ids are read low byte first from configuration space. For this pair submitCommand skips
  // its wait for the ring-running bit and goes straight to queueing the command.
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
  // There is no BAR if binding failed, and then no register may be touched. Otherwise the
  // controller is halted first, because it writes by DMA into rings that are freed with the
  // members after this body.
  if (access.bar() != nullptr) {
    access.writeOperational(kUsbCmd, access.readOperational(kUsbCmd) & ~(kCmdRun | kCmdInterrupts));
    _waitRegister(kUsbSts, kStsHalted, kStsHalted, kResetChecks, kResetStep);
  }
  if (node != nullptr) node->claim(false, 0);
  // Last: the registration holds the node.
  if (registeredUser != 0) node->removeRegisterUser(this);
}

void XhciController::stopRegisterUse() {
  // The flag is raised before event handling stops, so a thread waiting for a completion can give
  // up with QXERROR_DEVICE_GONE instead of sitting out its timeout.
  __atomic_store_n(&registersGone, uint8_t(1), __ATOMIC_RELEASE);
  stopEventHandling();
}

void XhciController::release() {
  if (__atomic_sub_fetch(&references, 1, __ATOMIC_SEQ_CST) == 0) delete this;
}

// Polls until the masked bits equal value. The time is counted in sleeps, not measured, so it is a
// lower bound.
int32_t XhciController::_waitRegister(uint32_t offset, uint32_t mask, uint32_t value, int32_t checks,
                                      int32_t step) {
  for (int32_t i = 0; i < checks; ++i) {
    if ((access.readOperational(offset) & mask) == value) return 0;
    _xhciSleep(step);
  }
  // One more read after the last sleep catches a change that came during it.
  return (access.readOperational(offset) & mask) == value ? 0 : QXERROR_TIMEOUT;
}

int32_t XhciController::_start() {
  // Halting comes first because a controller may be reset only while it is halted.
  access.writeOperational(kUsbCmd, access.readOperational(kUsbCmd) & ~kCmdRun);
  if (_waitRegister(kUsbSts, kStsHalted, kStsHalted, kResetChecks, kResetStep) != 0)
    return _reportError(QXERROR_TIMEOUT, "Controller does not halt", kSource, __LINE__);
  access.writeOperational(kUsbCmd, kCmdReset);
  // Two conditions end the reset: the reset bit clears itself, and the not-ready flag goes away.
  // Operational registers must not be written before the second.
  if (_waitRegister(kUsbCmd, kCmdReset, 0, kResetChecks, kResetStep) != 0 ||
      _waitRegister(kUsbSts, kStsNotReady, 0, kResetChecks, kResetStep) != 0)
    return _reportError(QXERROR_TIMEOUT, "Controller reset does not end", kSource, __LINE__);
  const uint32_t params1 = access.hcsParams1;
  const uint32_t params2 = access.readCapability(kHcsParams2);
  // The slot count is the low byte and the port count the top byte: 0x08001040 means 64 slots and
  // 8 ports.
  maxSlots = params1 & 0xFF;
  maxPorts = params1 >> 24;
  context64 = (access.readCapability(kHccParams1) & kHccContext64) != 0 ? 1 : 0;
  // The count of scratchpad buffers is split over two five-bit fields. A controller that needs any
  // cannot run without them, so a nonzero part in either field ends the start-up.
  if (((params2 >> 27) & 0x1F) != 0 || ((params2 >> 21) & 0x1F) != 0)
    return _reportError(QXERROR_NOT_SUPPORTED, "Scratchpad buffers are not supported", kSource, __LINE__);
  // Slot ids start at 1 and index this table directly, hence one entry more than there are slots:
  // 64 slots take 520 bytes.
  int32_t code = dcbaa.allocate(node, int32_t((maxSlots + 1) * 8));
  if (code == 0) code = eventRing.allocate(node, kEventRingTrbs * kTrbSize);
  if (code == 0) code = eventSegments.allocate(node, 16);
  if (code == 0) {
    commandRing.bind(node);
    code = commandRing.init(kCommandRingTrbs, 0, -1);
  }
  if (code != 0) return code;
  // The slot count, context table and command ring must be in place before the run bit is set at
  // the end.
  access.writeOperational(kConfig, maxSlots);
  access.writeOperational64(kDcbaap, dcbaa.physicalAddress);
  // The low bit gives the controller the cycle state it starts with on the command ring.
  access.writeOperational64(kCrcr, commandRing.trbPhysical | kCrcrCycle);
  // The event ring has a single segment, described by one 16-byte entry: its address in two
  // dwords, its size in records, and a reserved dword.
  auto* segment = static_cast<uint32_t*>(eventSegments.address);
  segment[0] = uint32_t(eventRing.physicalAddress);
  segment[1] = uint32_t(eventRing.physicalAddress >> 32);
  segment[2] = kEventRingTrbs;
  segment[3] = 0;
  eventIndex = 0;
  // The controller writes its first pass with the cycle bit set, so a record whose bit is still 0
  // counts as not yet written.
  eventCycle = 1;
  access.writeRuntime(kErstSz, 1);
  access.writeRuntime64(kErdp, eventRing.physicalAddress);
  // The segment table address is written after its size and the dequeue pointer, because this
  // write makes the controller load the event ring.
  access.writeRuntime64(kErstBa, eventSegments.physicalAddress);
  access.writeRuntime(kImod, 0);
  // The pending bit is cleared by writing 1 to it, so this drops an old interrupt and enables new
  // ones in one write.
  access.writeRuntime(kIman, kImanPending | kImanEnable);
  access.writeOperational(kUsbCmd, kCmdRun | kCmdInterrupts);
  if (_waitRegister(kUsbSts, kStsHalted, 0, kResetChecks, kResetStep) != 0)
    return _reportError(QXERROR_TIMEOUT, "Controller does not run", kSource, __LINE__);
  return 0;
}

// Both the event thread and waiting threads may drain the ring; the mutex makes them take turns,
// so each event is routed once and in order.
int32_t XhciController::pollEvents() {
  XhciMutexGuard hold(eventMutex);
  return _takeEvents();
}

// Takes events until the first record the controller has not written, and returns their number.
// The caller must hold eventMutex, which guards eventIndex, eventCycle and the records being
// completed.
int32_t XhciController::_takeEvents() {
  auto* ring = static_cast<volatile XhciTrb*>(eventRing.address);
  // The pending bit is cleared before the ring is read: an event written
  // after the read sets it again, and its interrupt is not taken as spent.
  const uint32_t iman = access.readRuntime(kIman);
  if ((iman & kImanPending) != 0) access.writeRuntime(kIman, kImanPending | (iman & kImanEnable));
  int32_t taken = 0;
  // The limit of one ring's length keeps a controller that writes without pause from holding the
  // caller here; the rest waits for the next call.
  for (; taken < kEventRingTrbs; ++taken) {
    // The dword with the cycle bit is read first and with acquire order, so the other three dwords
    // are read only after the record is known to be complete.
    const uint32_t control = __atomic_load_n(&ring[eventIndex].dw[3], __ATOMIC_ACQUIRE);
    if ((control & kTrbCycle) != eventCycle) break;
    XhciTrb event;
    for (int i = 0; i < 4; ++i) event.dw[i] = ring[eventIndex].dw[i];
    // The controller flips the cycle bit it writes at every wrap. Flipping the expected value here
    // lets records of the previous pass be told from new ones without erasing them.
    if (++eventIndex == kEventRingTrbs) {
      eventIndex = 0;
      eventCycle ^= 1;
    }
    _route(event);
  }
  // Moving the dequeue pointer returns the taken records to the controller, and writing the busy
  // bit as 1 clears it so that further interrupts can come. At index 5 the pointer is the ring's
  // base plus 80 bytes.
  if (taken != 0)
    access.writeRuntime64(kErdp, (eventRing.physicalAddress + uint64_t(eventIndex) * kTrbSize) | kErdpBusy);
  return taken;
}

// Hands one event to its owner by type. It runs under eventMutex, which is why code that resets a
// ring or drops a record takes that mutex too.
void XhciController::_route(const XhciTrb& event) {
  switch (event.type()) {
    case kTrbCommandEvent:
      // The ring-stopped notice of an abort names no submitted command.
      if (event.completionCode() != kCodeRingStopped) commandRing.complete(event);
      return;
    case kTrbPortEvent: {
      const uint32_t port = event.dw[0] >> 24;
      // Port 1 is bit 0 and port 32 is bit 31; events of higher ports have no bit and are dropped.
      // Only the fact of a change is kept, and updatePorts reads the port registers for the rest.
      if (port >= 1 && port <= 32) __atomic_or_fetch(&portChanges, 1u << (port - 1), __ATOMIC_SEQ_CST);
      return;
    }
    case kTrbTransferEvent: {
      XhciDeviceControl* control = deviceControls[event.slotId()];
      const uint32_t dci = event.endpointId();
      // An event that arrives after its device was detached finds no control and is dropped.
      if (control == nullptr || dci == 0) return;
      if (dci == 1) {
        control->controlRing.complete(event);
        return;
      }
      // The index is twice the endpoint number, plus one for IN. Bulk IN 0x82 has index 5 and
      // table entry 4; bulk OUT 0x01 has index 2 and entry 1. An event for an endpoint that is not
      // open is ignored.
      if (XhciEndPointControl* endpoint = control->endpointTable[dci - 1]) endpoint->postEvent(event);
      return;
    }
    default:
      return;
  }
}

bool XhciController::_eventsByInterrupt() const {
  // The event thread itself, a controller without its interrupt, and any
  // waiter while the thread is busy with the ports take their events.
  return interruptConnected != 0 && eventThread != nullptr && PsGetCurrentThread() != eventThread &&
         __atomic_load_n(&eventThreadServing, __ATOMIC_ACQUIRE) != 0;
}

// Waits until the slot is signalled, polling the event ring itself unless the event thread does
// so. The timeout counts sleep steps, so real time may be longer.
int32_t XhciController::waitSlot(volatile int64_t* slot, int32_t timeout) {
  for (int64_t waited = 0;; waited += kPollStep) {
    // No completion comes from a controller whose registers went.
    if (gone()) return QXERROR_DEVICE_GONE;
    if (!_eventsByInterrupt()) {
      pollEvents();
      __atomic_add_fetch(&waiterPolls, 1, __ATOMIC_RELAXED);
    }
    // Tested after the poll and before the timeout, so a completion that came during the last
    // sleep still counts, and even a timeout of 0 gets one look.
    if (signalled(slot)) return 0;
    if (waited >= timeout) return QXERROR_TIMEOUT;
    _xhciSleep(kPollStep);
  }
}

void XhciController::_forgetCommandRecord(const XhciTrb* record) {
  // Complete writes into the records named by the ring, and runs under this mutex. Once the guard
  // is held no such write is under way, and afterwards none can reach the record.
  XhciMutexGuard events(eventMutex);
  for (int32_t i = 0; i < commandRing.trbCount; ++i) {
    if (commandRing.records[i] == record) commandRing.records[i] = nullptr;
  }
}

// Runs one command to its end, with several attempts, and leaves its completion event in record.
// The mutex admits one command at a time, so an abort cannot hit a command of another thread.
int32_t XhciController::submitCommand(XhciTrb* record) {
  XhciMutexGuard hold(commandMutex);
  if (gone()) return QXERROR_DEVICE_GONE;
  // The completion event overwrites the record, so each new attempt needs the original contents
  // back.
  const XhciTrb copy = *record;
  uint8_t completion = 0;
  for (int32_t attempt = 0; attempt < kCommandAttempts; ++attempt) {
    // The ring may stand still, for instance after an abort, and is started by its doorbell. The
    // loop rings and checks up to kRingChecks times; with reportsRingRunning 0 it is skipped.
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
      if (gone()) return QXERROR_DEVICE_GONE;
      _reportError(QXERROR_TIMEOUT, "Command timeout", kSource, __LINE__);
      // While the command ring runs, the controller takes only the control bits of this register
      // and ignores the address part, so the ring's position is not lost.
      access.writeOperational64(kCrcr, kCrcrAbort);
      int32_t check = 0;
      // The ring stops some time after the request. Events are taken meanwhile, so the completion
      // of the aborted command can be routed.
      for (; check < kRingChecks; ++check) {
        pollEvents();
        if ((access.readOperational64(kCrcr) & kCrcrRunning) == 0) break;
        _xhciSleep(kRingStep);
      }
      if (check == kRingChecks) {
        // The caller's record goes with this return: a late completion
        // must find nothing to write to.
        _forgetCommandRecord(record);
        _reportError(QXERROR_TIMEOUT, "Timeout while stopping command ring", kSource, __LINE__);
        return _reportError(QXERROR_TIMEOUT, "Failed to abort command ring", kSource, __LINE__);
      }
      pollEvents();  // the aborted command's own event
      // The record may still be named by the ring: forget it before the
      // caller's copy is restored.
      _forgetCommandRecord(record);
      completion = kCodeAborted;
    } else {
      // A command that completes with an error is tried again like one that timed out; only the
      // code of the last attempt reaches the caller.
      completion = record->completionCode();
      if (completion == kCodeSuccess) return 0;
    }
    _xhciSleep(kRingStep);
    *record = copy;
  }
  return _reportError(QXERROR_XHCI_COMMAND + completion, "Command failed", kSource, __LINE__);
}

// Ports are counted from 1, so port 3 lies two strides after the first. The number is not checked
// here: callers must pass 1 to maxPorts.
uint32_t XhciController::portStatus(uint32_t port) const {
  return access.readOperational(kPortSc + (port - 1) * kPortStride);
}

int32_t XhciController::attachPort(uint32_t port, XhciUsbNode** out) {
  *out = nullptr;
  // updatePorts already holds this mutex when it calls here and in detachPort, so the mutex must
  // let the same thread enter again.
  XhciMutexGuard hold(portMutex);
  if (port == 0 || port > maxPorts) return _reportError(QXERROR_BAD_INDEX, "Invalid port", kSource, __LINE__);
  const uint32_t offset = kPortSc + (port - 1) * kPortStride;
  uint32_t status = access.readOperational(offset);
  if ((status & kPortConnected) == 0) return _reportError(QXERROR_NO_DEVICE, "No device on port", kSource, __LINE__);
  // Change bits are cleared by writing 1, so writing them back as read acknowledges them. The rest
  // is masked because some other bits of this register also act when written as 1.
  access.writeOperational(offset, (status & kPortPreserve) | (status & kPortChangeBits) | kPortReset);
  int32_t check = 0;
  for (; check < kRingChecks; ++check) {
    pollEvents();
    status = access.readOperational(offset);
    // The reset is over when its change bit is set and the reset bit itself is clear. The speed in
    // the register is valid only after that.
    if ((status & kPortResetChange) != 0 && (status & kPortReset) == 0) break;
    _xhciSleep(kPollStep);
  }
  // Acknowledges the changes caused by the reset, even after a timeout, so that updatePorts does
  // not take them for a new connection.
  access.writeOperational(offset, (status & kPortPreserve) | (status & kPortChangeBits));
  if (check == kRingChecks || (status & kPortEnabled) == 0)
    return _reportError(QXERROR_TIMEOUT, "Port reset failed", kSource, __LINE__);
  const uint8_t speed = uint8_t((status >> kPortSpeedShift) & kPortSpeedMask);
  // A device on a root port has an empty route, depth 0 and no transaction translator; only port
  // and speed are filled in.
  XhciUsbNode::Place place{port, 0, speed, 0, 0, 0};
  return _addressDevice(place, out);
}

// Brings a device from a reset port to a node with known ids: enable a slot, fill the input
// context, address the device, read its descriptor. A failure after the slot was enabled disables
// it again and leaves *out null.
int32_t XhciController::_addressDevice(const XhciUsbNode::Place& place, XhciUsbNode** out) {
  *out = nullptr;
  XhciTrb enable = commandTrb(kTrbEnableSlot, 0, 0);
  int32_t code = submitCommand(&enable);
  if (code != 0) return _reportError(code, "Failed to enable slot", kSource, __LINE__);
  const uint8_t slotId = enable.slotId();
  // Slot 0 is not a device slot, and an id above maxSlots would index past the end of the context
  // table.
  if (slotId == 0 || slotId > maxSlots)
    return _reportError(QXERROR_XHCI_COMMAND, "Invalid slot id", kSource, __LINE__);
  auto disableSlot = [&] {
    static_cast<uint64_t*>(dcbaa.address)[slotId] = 0;
    XhciTrb disable = commandTrb(kTrbDisableSlot, 0, slotId);
    submitCommand(&disable);
  };

  auto* control = new XhciDeviceControl(this, slotId, place.speed);
  code = control->_allocate();
  if (code != 0) {
    control->release();
    disableSlot();
    return code;
  }
  // The controller writes the device's state to this output context, so the entry must be set
  // before the address command.
  static_cast<uint64_t*>(dcbaa.address)[slotId] = control->outputMemory.physicalAddress;
  control->clearInput();
  control->inputEntry(0)[1] = kAddSlot | kAddEndpoint0;
  uint32_t* slotContext = control->inputEntry(1);
  // One context entry is enough, since only the default control endpoint exists so far. Speed
  // value 3 with an empty route gives 0x08300000.
  slotContext[0] = 1u << kSlotContextEntriesShift | uint32_t(place.speed) << kSlotSpeedShift | (place.route & kRouteMask);
  slotContext[1] = place.rootPort << kSlotPortShift;
  // A full- or low-speed device behind a high-speed hub is reached through
  // that hub's transaction translator.
  slotContext[2] = uint32_t(place.ttSlot) | uint32_t(place.ttPort) << kSlotTtPortShift;
  uint32_t* ep0 = control->inputEntry(2);
  // The error count of 3 lets the controller try a failed packet three times before it reports an
  // error. With a packet size of 64 the dword is 0x00400026.
  ep0[1] = 3u << kEpCErrShift | kEpControl << kEpTypeShift | defaultMaxPacket(place.speed) << kEpMaxPacketShift;
  const uint64_t dequeue = control->controlRing.trbPhysical | kDequeueCycle;
  ep0[2] = uint32_t(dequeue);
  ep0[3] = uint32_t(dequeue >> 32);
  ep0[4] = 8;  // average TRB length of control transfers
  // Registered before the first transfer, because _route finds the control ring through this table
  // and _identify would otherwise time out.
  deviceControls[slotId] = control;
  XhciTrb address = commandTrb(kTrbAddressDevice, control->inputContextPhysical, slotId);
  code = submitCommand(&address);
  if (code != 0) {
    // The table entry goes before the reference, so no event is routed to a deleted object.
    deviceControls[slotId] = nullptr;
    control->release();
    disableSlot();
    return _reportError(code, "Failed to address device", kSource, __LINE__);
  }
  uint16_t vendorId = 0, productId = 0;
  uint8_t deviceClass = 0;
  code = _identify(control, &vendorId, &productId, &deviceClass);
  if (code != 0) {
    deviceControls[slotId] = nullptr;
    control->release();
    disableSlot();
    return _reportError(code, "Failed to read device descriptor", kSource, __LINE__);
  }
  // From here the node owns the control's reference, and the caller owns the node.
  auto* usbNode = new XhciUsbNode(node, control, place);
  usbNode->deviceClass = deviceClass;
  usbNode->identify(vendorId, productId);
  *out = usbNode;
  return 0;
}

int32_t XhciController::_identify(XhciDeviceControl* control, uint16_t* vendorId, uint16_t* productId,
                                 uint8_t* deviceClass) {
  uint8_t descriptor[kDeviceDescriptorLength] = {};
  // The high byte of the value names the descriptor type and the low byte its index, so the first
  // device descriptor is 0x0100.
  const int32_t request[4] = {0x80, kGetDescriptor, kDescriptorDevice << 8, 0};
  int32_t got = 0;
  // The first eight bytes tell the default endpoint's packet size; a size
  // other than the one assumed at addressing is given to the controller.
  int32_t code = control->controlTransfer(request, descriptor, kDescriptorHeadLength, &got);
  if (code != 0) return code;
  if (got < int32_t(kDescriptorHeadLength) || descriptor[1] != kDescriptorDevice)
    return _reportError(QXERROR_XHCI_COMMAND, "Invalid device descriptor", kSource, __LINE__);
  // SuperSpeed devices give the size as a power of two, so 9 means 512; the others give it in
  // bytes.
  const uint32_t maxPacket = control->portSpeed == kSpeedSuper ? 1u << (descriptor[kMaxPacket0Offset] & 0xF)
                                                                : descriptor[kMaxPacket0Offset];
  // A size of 0 is not passed on, and the assumed size stays in force.
  if (maxPacket != 0 && maxPacket != defaultMaxPacket(control->portSpeed)) {
    control->clearInput();
    // Only the endpoint's flag is set, so the controller leaves the slot context as it is.
    control->inputEntry(0)[1] = kAddEndpoint0;
    uint32_t* ep0 = control->inputEntry(2);
    ep0[1] = 3u << kEpCErrShift | kEpControl << kEpTypeShift | maxPacket << kEpMaxPacketShift;
    XhciTrb evaluate = commandTrb(kTrbEvaluateContext, control->inputContextPhysical, control->slotId);
    code = submitCommand(&evaluate);
    if (code != 0) return _reportError(code, "Failed to evaluate context", kSource, __LINE__);
  }
  // The descriptor is read again from its start, now with the right packet size; a longer read
  // with a wrong size could end early or fail.
  code = control->controlTransfer(request, descriptor, kDeviceDescriptorLength, &got);
  if (code != 0) return code;
  // A descriptor is taken only as far as it arrived.
  if (got < int32_t(kDeviceDescriptorLength) || descriptor[0] < kDeviceDescriptorLength)
    return _reportError(QXERROR_XHCI_COMMAND, "Invalid device descriptor", kSource, __LINE__);
  *vendorId = uint16_t(descriptor[kVendorOffset] | descriptor[kVendorOffset + 1] << 8);
  *productId = uint16_t(descriptor[kProductOffset] | descriptor[kProductOffset + 1] << 8);
  *deviceClass = descriptor[kDeviceClassOffset];
  return 0;
}

// Gives null both for an empty port and for a number outside 1 to 32. No reference is added for
// the caller.
XhciUsbNode* XhciController::portNode(uint32_t port) const {
  return port >= 1 && port <= 32 ? portNodes[port - 1] : nullptr;
}

void XhciController::detachPort(uint32_t port) {
  XhciMutexGuard hold(portMutex);
  if (port == 0 || port > 32 || portNodes[port - 1] == nullptr) return;
  XhciUsbNode* usbNode = portNodes[port - 1];
  // The entry is emptied first, so portNode no longer returns the node while it is being taken
  // apart.
  portNodes[port - 1] = nullptr;
  _detachNode(usbNode);
}

void XhciController::_detachNode(XhciUsbNode* usbNode) {
  // Children go before their hub, down to the deepest tier. The loop variable is a reference, so
  // setting it to null clears the hub's own entry.
  for (XhciUsbNode*& child : usbNode->hubChildren) {
    if (child == nullptr) continue;
    _detachNode(child);
    child = nullptr;
  }
  // No later lookup finds the node; a holder keeps it until it lets go.
  usbNode->withdraw();
  XhciDeviceControl* control = usbNode->deviceControl;
  // Taking the pointer from the node moves the reference here; the node's destructor, which may
  // run much later, then has nothing to release.
  usbNode->deviceControl = nullptr;
  if (control != nullptr) {
    const uint8_t slotId = control->slotId;
    XhciTrb disable = commandTrb(kTrbDisableSlot, 0, slotId);
    // A failure is only reported, because the device may be gone already and its memory has to be
    // given back anyway.
    if (submitCommand(&disable) != 0) _reportError(QXERROR_XHCI_COMMAND, "Failed to disable slot", kSource, __LINE__);
    // Cleared only after the command, since the controller may use the output context until the
    // slot is disabled.
    static_cast<uint64_t*>(dcbaa.address)[slotId] = 0;
    if (deviceControls[slotId] == control) deviceControls[slotId] = nullptr;
    control->release();
  }
  // Drops the reference that came with the node's creation; the node lives on while others hold
  // it.
  usbNode->releaseReference();
}

int32_t XhciController::_hubRequest(XhciUsbNode* hub, int32_t type, int32_t request, int32_t value, int32_t index,
                                    void* buffer, int32_t length, int32_t* got) {
  const int32_t setup[4] = {type, request, value, index};
  return hub->deviceControl->controlTransfer(setup, buffer, length, got);
}

// Configures a hub, tells the controller about it, then resets and addresses the device on each
// connected port, calling itself for hubs below. A port that fails is skipped and does not fail
// the hub.
int32_t XhciController::_enumerateHub(XhciUsbNode* hub) {
  int32_t got = 0;
  // The hub must be in its configured state before it answers requests to its ports.
  int32_t code = _hubRequest(hub, 0, kSetConfiguration, 1, 0, nullptr, 0, &got);
  if (code != 0) return _reportError(code, "Failed to configure hub", kSource, __LINE__);
  uint8_t descriptor[kHubDescriptorLength] = {};
  code = _hubRequest(hub, kHubClassIn, kGetDescriptor, kDescriptorHub << 8, 0, descriptor, sizeof descriptor, &got);
  // The port count is taken only from a descriptor that arrived with it.
  if (code == 0 && (got < 3 || descriptor[1] != kDescriptorHub))
    code = _reportError(QXERROR_XHCI_COMMAND, "Invalid hub descriptor", kSource, __LINE__);
  if (code != 0) return _reportError(code, "Failed to read hub descriptor", kSource, __LINE__);
  // The count is capped at the size used for hubChildren, which is indexed by port number minus
  // one.
  hub->hubPorts = descriptor[2] < XhciUsbNode::kMaxHubPorts ? descriptor[2] : XhciUsbNode::kMaxHubPorts;

  // The controller learns that the slot is a hub and how many ports it has.
  XhciDeviceControl* control = hub->deviceControl;
  control->clearInput();
  // Only the slot context is passed: no endpoint is added, and the default control endpoint keeps
  // its state.
  control->inputEntry(0)[1] = kAddSlot;
  uint32_t* slotContext = control->inputEntry(1);
  slotContext[0] = 1u << kSlotContextEntriesShift | uint32_t(hub->place.speed) << kSlotSpeedShift | kSlotHub |
                   (hub->place.route & kRouteMask);
  // Root port 2 and a hub with 4 ports give 0x04020000.
  slotContext[1] = hub->place.rootPort << kSlotPortShift | hub->hubPorts << kSlotHubPortsShift;
  slotContext[2] = uint32_t(hub->place.ttSlot) | uint32_t(hub->place.ttPort) << kSlotTtPortShift;
  code = _xhciConfigureEndpoint(this, control->slotId, control->inputContextPhysical);
  if (code != 0) return _reportError(code, "Failed to configure hub", kSource, __LINE__);

  for (uint32_t port = 1; port <= hub->hubPorts; ++port) {
    // Ports of a hub may be without power until asked for, and an unpowered port reports no
    // connection.
    _hubRequest(hub, kHubClassOther, kSetFeature, kHubPortPower, int32_t(port), nullptr, 0, &got);
    uint8_t status[4] = {};
    code = _hubRequest(hub, kHubClassOtherIn, kGetStatus, 0, int32_t(port), status, 4, &got);
    if (code != 0 || got < 4 || (status[0] & kHubStatusConnection) == 0) continue;
    _hubRequest(hub, kHubClassOther, kSetFeature, kHubPortReset, int32_t(port), nullptr, 0, &got);
    bool reset = false;
    // Waits up to ten rounds of 10 ms. A status read that fails or comes back short counts as not
    // finished and is tried again.
    for (int32_t check = 0; check < kHubResetChecks && !reset; ++check) {
      code = _hubRequest(hub, kHubClassOtherIn, kGetStatus, 0, int32_t(port), status, 4, &got);
      reset = code == 0 && got == 4 && (status[2] & kHubChangeReset) != 0;
      if (!reset) _xhciSleep(kHubResetStep);
    }
    // A hub keeps its change bits until they are cleared. Neither request touches status, so the
    // checks below still use the last reading from the loop.
    _hubRequest(hub, kHubClassOther, kClearFeature, kHubCPortReset, int32_t(port), nullptr, 0, &got);
    _hubRequest(hub, kHubClassOther, kClearFeature, kHubCPortConnection, int32_t(port), nullptr, 0, &got);
    if (!reset || (status[0] & kHubStatusEnable) == 0) {
      _reportError(QXERROR_TIMEOUT, "Hub port reset failed", kSource, __LINE__);
      continue;
    }
    // The low byte comes first: bytes 03 02 make 0x0203, low speed; 03 04 make 0x0403, high speed;
    // with neither bit set the device is full speed.
    const uint16_t word = uint16_t(status[0] | status[1] << 8);
    const uint8_t speed = (word & kHubStatusLowSpeed) != 0    ? kSpeedLow
                          : (word & kHubStatusHighSpeed) != 0 ? kSpeedHigh
                                                              : kSpeedFull;
    XhciUsbNode::Place place = hub->place;
    // Each tier adds its port above the digits of the tiers before it. Port 3 of a hub with route
    // 0x2 and depth 1 gives 0x32.
    place.route = hub->place.route | port << (4 * hub->place.depth);
    place.depth = uint8_t(hub->place.depth + 1);
    place.speed = speed;
    // Only the step from a high-speed hub to a slower device sets the translator. Below a
    // full-speed hub the values copied from the hub stay, so they still name the high-speed hub
    // further up.
    if (hub->place.speed == kSpeedHigh && speed != kSpeedHigh) {
      place.ttSlot = hub->slotId;
      place.ttPort = uint8_t(port);
    }
    XhciUsbNode* child = nullptr;
    if (_addressDevice(place, &child) != 0) {
      _reportError(QXERROR_NO_DEVICE, "Failed to attach USB device", kSource, __LINE__);
      continue;
    }
    hub->hubChildren[port - 1] = child;
    // The depth limit ends the recursion: a hub at the last tier gets a node, but its ports are
    // not searched.
    if (child->deviceClass == kClassHub && place.depth < XhciUsbNode::kMaxDepth) _enumerateHub(child);
  }
  return 0;
}

// Brings portNodes in line with the port registers and returns the number of changes. A device
// replaced by another counts twice, once for the detach and once for the attach.
int32_t XhciController::updatePorts() {
  XhciMutexGuard hold(portMutex);
  pollEvents();
  // The flags are cleared before the registers are read, so a change during the scan sets its flag
  // again and is not lost.
  __atomic_and_fetch(&portChanges, 0u, __ATOMIC_SEQ_CST);
  int32_t changed = 0;
  // portChanges has one bit for each of 32 ports, and the node table is used for the same range.
  const uint32_t ports = maxPorts < 32 ? maxPorts : 32;
  for (uint32_t port = 1; port <= ports; ++port) {
    const uint32_t offset = kPortSc + (port - 1) * kPortStride;
    const uint32_t status = access.readOperational(offset);
    const bool connected = (status & kPortConnected) != 0;
    // The change bit with a node present means that the device was unplugged in between, even if
    // one is connected now. The old node is dropped and the port attached anew below.
    const bool replaced = (status & kPortConnectChange) != 0;
    if (portNodes[port - 1] != nullptr && (!connected || replaced)) {
      detachPort(port);
      ++changed;
    }
    if (!connected) {
      // A change of an empty port is acknowledged here; a connected port's
      // changes are acknowledged by its reset.
      if ((status & kPortChangeBits) != 0)
        access.writeOperational(offset, (status & kPortPreserve) | (status & kPortChangeBits));
      continue;
    }
    if (portNodes[port - 1] != nullptr) continue;
    XhciUsbNode* usbNode = nullptr;
    if (attachPort(port, &usbNode) != 0) {
      _reportError(QXERROR_NO_DEVICE, "Failed to attach USB device", kSource, __LINE__);
      // The port stays without a node and is not counted, so the next call tries it again while
      // the device remains connected.
      continue;
    }
    portNodes[port - 1] = usbNode;
    if (usbNode->deviceClass == kClassHub) _enumerateHub(usbNode);
    ++changed;
  }
  return changed;
}

// ---- command wrappers --------------------------------------------------------------------

int32_t _xhciStopEndpoint(XhciController* controller, uint8_t slotId, uint32_t dci) {
  // The endpoint index goes into the last dword beside the slot id; 1 is the default control
  // endpoint, as in controlTransfer.
  XhciTrb t = commandTrb(kTrbStopEndpoint, 0, slotId, dci << kTrbEndpointShift);
  const int32_t code = controller->submitCommand(&t);
  return code == 0 ? 0 : _reportError(code, "Command stop endpoint failed", kSource, __LINE__);
}

int32_t _xhciResetEndpoint(XhciController* controller, uint8_t slotId, uint32_t dci) {
  XhciTrb t = commandTrb(kTrbResetEndpoint, 0, slotId, dci << kTrbEndpointShift);
  const int32_t code = controller->submitCommand(&t);
  return code == 0 ? 0 : _reportError(code, "Command reset endpoint failed", kSource, __LINE__);
}

// Dequeue is a physical address whose low bit carries the cycle state, as _restartControlRing
// passes it.
int32_t _xhciSetDequeue(XhciController* controller, uint8_t slotId, uint32_t dci, uint64_t dequeue) {
  XhciTrb t = commandTrb(kTrbSetDequeue, dequeue, slotId, dci << kTrbEndpointShift);
  const int32_t code = controller->submitCommand(&t);
  return code == 0 ? 0 : _reportError(code, "Command restart endpoint failed", kSource, __LINE__);
}

// Input is the physical address of an input context. Its flags must be filled in before the call,
// as _enumerateHub does for the slot context.
int32_t _xhciConfigureEndpoint(XhciController* controller, uint8_t slotId, uint64_t input) {
  XhciTrb t = commandTrb(kTrbConfigureEndpoint, input, slotId);
  const int32_t code = controller->submitCommand(&t);
  return code == 0 ? 0 : _reportError(code, "Command configure endpoint failed", kSource, __LINE__);
}

int32_t _xhciDeconfigure(XhciController* controller, uint8_t slotId, uint64_t input) {
  // This is the same command as in _xhciConfigureEndpoint; what is removed depends on the flags
  // the caller put into the input context.
  XhciTrb t = commandTrb(kTrbConfigureEndpoint, input, slotId);
  const int32_t code = controller->submitCommand(&t);
  // The caller gets QXERROR_NOT_READY for any failure, not the command's own code as from the
  // other wrappers.
  return code == 0 ? 0 : _reportError(QXERROR_NOT_READY, "Command deconfigure failed", kSource, __LINE__);
}

}  // namespace QXC
