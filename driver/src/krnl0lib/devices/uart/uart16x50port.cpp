/*
 * Drives one serial port of a PCI card through software rings between the callers and the chip.
 * open claims the card, finds the port's register window, creates the chip object, rings and
 * handler tasks, and then lists the port in the card's table, where the shared interrupt finds it.
 * handleInterrupt moves received values into a ring and wakes the tasks, whose handlers run the
 * user's closures; xmit and recv work on the same rings and pump the chip themselves when
 * interrupts are off. pumpLock orders the transmit side and is taken before xmitRingLock, while
 * recvRingLock covers both reading the chip and the receive ring. The destructor goes the other
 * way: chip quiet, port off the table, tasks killed, then memory freed.
 */
#include "krnl0lib/devices/uart/uart16x50port.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/hardware.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "krnl0lib/devices/uart/uartregisters.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "machine/instructions.h"

#include <algorithm>
#include <new>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\uartsvc";
constexpr int32_t kHandlerPriority = 192;
constexpr int32_t kHandlerStack = 65536;
constexpr int32_t kStatusEntries = 64;
constexpr int32_t kFifoDepth = 16;
// Bounds the drain in _start, so a chip that reports data without end cannot hold up open.
constexpr int32_t kStartDrainReads = 5;
// The longest a wait for the transmitter may take: a full FIFO and its
// shift register at 300 baud with 12-bit frames is under 0.7 s.
constexpr int64_t kTransmitterLimit = 10000000;  // 1 s in 100 ns
// An interrupt routine that finds its chip reporting for ever gives up.
constexpr int32_t kInterruptRounds = 256;
// The most values one receive pump takes: a line that keeps delivering must
// not keep the pump (interrupts off, under the ring lock) for good; what is
// left waits for the next pump.
constexpr int32_t kRecvPumpLimit = 4 * kFifoDepth;
constexpr uint32_t kVendorRegister = 8;
constexpr uint8_t kVendorRtsControl = 0x20;
constexpr uint32_t kDriverKindVendorRts = 0x1E;

// Parcel types of a port.
constexpr uint8_t kParcelOpen = 16, kParcelClose = 17, kParcelXmit = 18, kParcelRecv = 19, kParcelOverflow = 20,
                  kParcelBaud = 21;

// One received value with the line errors that belong to it. Bits 0 to 7 of value are the data and
// bit 8 is the ninth bit in nine-bit mode. onRecv copies entries straight out of the ring's
// buffer, so the layout must match the ring's item size.
struct RecvEntry {
  int32_t value;
  int32_t lineError;
};
static_assert(sizeof(RecvEntry) == 8);

// When this is false open creates no tasks, and _wake runs the handlers directly in the caller's
// context instead.
bool _realTimeAvailable() { return Hardware::realTimeError() == 0 && _targetDispatcher() != nullptr; }

// Interrupts masked on the calling processor while it lives.
class _InterruptsOff {
 public:
  // The earlier state is remembered so that a nested use, or one inside an interrupt routine, does
  // not turn interrupts on too early.
  _InterruptsOff() : wasEnabled_(machine::interruptsEnabled()) {
    if (wasEnabled_) machine::disableInterrupts();
  }
  ~_InterruptsOff() {
    if (wasEnabled_) machine::enableInterrupts();
  }
  _InterruptsOff(const _InterruptsOff&) = delete;
  _InterruptsOff& operator=(const _InterruptsOff&) = delete;

 private:
  bool wasEnabled_;
};

// Holds a spin lock for a scope. It releases only when request() returned true; the guarded block
// runs in either case.
class _SpinHold {
 public:
  explicit _SpinHold(SpinLock& lock) : lock_(lock), taken_(lock.request()) {}
  ~_SpinHold() {
    if (taken_) lock_.release();
  }
  _SpinHold(const _SpinHold&) = delete;
  _SpinHold& operator=(const _SpinHold&) = delete;

 private:
  SpinLock& lock_;
  bool taken_;
};

// The ring is built in a block from _allocBlock, so it must go back through _deleteRing and never
// through delete.
PipeRing* _newRing(int32_t itemSize, int32_t count) {
  void* block = _allocBlock(sizeof(PipeRing));
  return new (block) PipeRing(itemSize, count, true);
}

// Undoes _newRing in reverse: buffer, object, block. Null is accepted because a port whose open
// failed early has no rings.
void _deleteRing(PipeRing* ring) {
  if (ring == nullptr) return;
  ring->_freeBuffer();
  ring->~PipeRing();
  _freeBlock(ring);
}

// Receive-entry line error from LSR error bits.
int32_t _lineErrorOf(uint8_t lsr) {
  int32_t error = 0;
  if ((lsr & UartReg::kLsrParity) != 0) error |= kUartLineParity;
  if ((lsr & UartReg::kLsrFraming) != 0) error |= kUartLineFraming;
  if ((lsr & UartReg::kLsrOverrun) != 0) error |= kUartLineOverrun;
  if ((lsr & UartReg::kLsrBreak) != 0) error |= kUartLineBreak;
  if ((lsr & UartReg::kLsrFifoError) != 0) error |= kUartLineFifo;
  return error;
}

}  // namespace

// ---- register windows ----------------------------------------------------------------

bool _uartWindow(uint32_t driverKind, int32_t port, UartWindow* w) {
  // One row per card kind with evenly spaced ports. For example kind 0x19, port 3 gives BAR 0,
  // offset 4096 + 512 x 3 = 5632, length 8, stride 1.
  struct Row {
    uint32_t kind;
    int32_t ports;
    int32_t bar;
    uint32_t base;
    uint32_t step;  // offset of port n = base + step x n
    uint32_t length;
    int32_t stride;
  };
  static const Row kRows[] = {
      {0x0F, 1, 0, 0, 0, 8, 1},      {0x11, 2, 4, 0, 32, 32, 4},     {0x12, 2, 1, 0, 32, 32, 4},
      {0x13, 1, 0, 4096, 0, 1, 1},   {0x14, 4, 1, 0, 32, 32, 4},     {0x15, 4, 2, 0, 8, 8, 1},
      {0x16, 8, 1, 0, 8, 8, 1},      {0x18, 4, 0, 0, 8, 8, 1},       {0x19, 8, 0, 4096, 512, 8, 1},
      {0x1A, 1, 0, 0, 0, 8, 1},      {0x1B, 1, 0, 0, 0, 16, 1},      {0x1C, 2, 1, 0, 65536, 8, 1},
      {0x1D, 2, 0, 0, 8, 8, 1},      {0x1E, 8, 0, 0, 512, 8, 1},     {0x1F, 2, 0, 0, 512, 8, 1},
      {0x20, 1, 1, 640, 0, 4, 4},    {0x21, 1, 0, 0, 0, 8, 1},
  };
  if (port < 0) return false;
  if (driverKind == 0x10) {
    // One port per BAR.
    if (port > 1) return false;
    *w = {port, 0, 8, 1};
    return true;
  }
  if (driverKind == 0x17) {
    // These four ports follow no common step: ports 0 and 1 share BAR 0 at offsets 0 and 8, port 2
    // is in BAR 1 and port 3 in BAR 3.
    static const UartWindow kPorts17[4] = {{0, 0, 8, 1}, {0, 8, 8, 1}, {1, 0, 8, 1}, {3, 0, 8, 1}};
    if (port > 3) return false;
    *w = kPorts17[port];
    return true;
  }
  for (const Row& r : kRows) {
    if (r.kind != driverKind) continue;
    if (port >= r.ports) return false;
    *w = {r.bar, r.base + r.step * uint32_t(port), r.length, r.stride};
    return true;
  }
  // An unknown card kind has no window, and open then refuses the port.
  return false;
}

// ---- the card device ------------------------------------------------------------------------

PciDeviceOld::PciDeviceOld(DeviceNode* deviceNode, int32_t flags) : PnpDevice(deviceNode), interruptFlags(flags) {}

PciDeviceOld::~PciDeviceOld() {
  // First: a stop under way still uses the shared interrupt. The claim
  // holds the node meanwhile.
  if (registeredNode != nullptr) registeredNode->removeRegisterUser(this);
  delete access;
  access = nullptr;
}

void PciDeviceOld::stopRegisterUse() {
  // Every port fails from now on. The exclusive hold of the interrupt guard
  // waits out an interrupt routine inside a port and keeps it out of them,
  // and a closing port leaves the table only under it.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // The usage word of the access object serves as the shared lock itself. Without an access object
  // there is no lock to take, but the ports are still marked as gone.
  auto* usage = access != nullptr ? reinterpret_cast<_SharedLock*>(const_cast<int32_t*>(&access->usage)) : nullptr;
  if (usage != nullptr) usage->lockExclusive();
  for (PciDeviceAccess::SubDevice* sub : subDevices) {
    if (sub != nullptr) __atomic_store_n(&static_cast<Uart16x50Port*>(sub)->registersGone, uint8_t(1), __ATOMIC_RELEASE);
  }
  if (usage == nullptr) return;
  __atomic_store_n(&access->enabledMask, 0u, __ATOMIC_SEQ_CST);
  usage->unlock();
}

PciNode* PciDeviceOld::pciNode() const {
  return node != nullptr && (node->getType() & kNodePci) != 0 ? static_cast<PciNode*>(node) : nullptr;
}

// The node must accept this device as a register user before any access object exists.
// registeredNode is set only after that succeeded, so the destructor withdraws only a registration
// that was really made.
int32_t PciDeviceOld::claim() {
  int32_t code = PnpDevice::claim();
  if (code != 0) return code;
  PciNode* pci = pciNode();
  if (pci == nullptr) return _reportError(QXERROR_NOT_SUPPORTED, "Hardware access not supported", kSource, __LINE__);
  if (pci->addRegisterUser(this) != 0)
    return _reportError(QXERROR_DEVICE_GONE, "Hardware access not supported", kSource, __LINE__);
  registeredNode = pci;
  access = new PciDeviceAccess(pci, subDevices, interruptFlags);
  return access->activate();
}

// ---- the port ---------------------------------------------------------------------------------

Uart16x50Port::Uart16x50Port(DeviceNode* deviceNode, int32_t portNumber, const QXUartProperties& properties,
                             int32_t recvEntries, int32_t xmitEntries, int32_t flags)
    : PnpPort(deviceNode, portNumber),
      interruptFlags(flags | (_realTimeAvailable() ? kInterruptRealTime : 0)),
      settings(properties),
      xmitLength(xmitEntries),
      recvLength(recvEntries) {
  fifoMode = (flags & kUartFifoMode) != 0;
  noFifoProgramming = (flags & kUartWindowsInterrupt) != 0;
  nineBit = (flags & kUartNineBit) != 0;
  directionDtr = (flags & kUartDirectionDtr) != 0;
  directionRts = (flags & kUartDirectionRts) != 0;
  directionHigh = (flags & kUartDirectionHigh) != 0;
  fifoDepth = kFifoDepth;
  // A pointer, not a copy: _post reads the node's parcel id afresh for each parcel, and uses 0
  // when there is no node.
  if (deviceNode != nullptr) traceId = &deviceNode->parcelId;
}

PnpDevice* Uart16x50Port::createDevice() { return new PciDeviceOld(node, interruptFlags); }

// The cast holds because createDevice makes nothing but PciDeviceOld.
PciDeviceOld* Uart16x50Port::_card() const { return static_cast<PciDeviceOld*>(device.get()); }

uint8_t Uart16x50Port::_read(uint32_t reg) { return uint8_t(access->read(reg)); }

void Uart16x50Port::_write(uint32_t reg, uint8_t value) { access->write(reg, value); }

void Uart16x50Port::_post(uint8_t type, uint16_t code, uint32_t value) {
  ParcelSvc::postParcel(type, traceId != nullptr ? *traceId : 0, code, value);
}

// Builds the port step by step and makes it visible to the interrupt last. A failing step just
// returns: what exists by then stays in the members, and the destructor copes with those still
// null.
int32_t Uart16x50Port::open() {
  // The rings' byte sizes are 32-bit.
  if (recvLength > INT32_MAX / int32_t(sizeof(RecvEntry)) || xmitLength > INT32_MAX / 4)
    return _reportError(QXERROR_NO_MEMORY, "Buffer too large", kSource, __LINE__);
  int32_t code = PnpPort::open();
  if (code != 0) return code;
  PciDeviceOld* card = _card();
  PciNode* pci = card->pciNode();
  UartWindow window{};
  // The end of the window is computed in 64 bits so that it cannot wrap. A window ending exactly
  // at the BAR's end is accepted: kind 0x1D, port 1 needs bytes 8 to 15, so a 16-byte BAR fits and
  // an 8-byte one is refused.
  if (pci == nullptr || !_uartWindow(node->driverKind, port, &window) || window.bar < 0 || window.bar > 5 ||
      pci->bars[window.bar] == nullptr ||
      uint64_t(window.offset) + window.length > pci->bars[window.bar]->length)
    return _reportError(qxErrorCode(QXERROR_NOT_FOUND, 2), "Hardware access not supported", kSource, __LINE__);
  HwAccess* bar = pci->bars[window.bar];
  access = bar->create(bar->base + window.offset, window.length, window.stride);

  if (node->driverKind == kDriverKindVendorRts) {
    const uint8_t vendor = access->read8(kVendorRegister);
    // The bit is read back after setting it. Only if the card kept it does the driver stop
    // switching RTS; otherwise directionRts stays set and setDirection goes on driving the line.
    if (directionRts != 0) {
      access->write8(kVendorRegister, uint8_t(vendor | kVendorRtsControl));
      // The card drives RTS for the transmitter itself.
      if ((access->read8(kVendorRegister) & kVendorRtsControl) != 0) directionRts = 0;
    } else {
      access->write8(kVendorRegister, uint8_t(vendor & ~kVendorRtsControl));
    }
  }

  Uart16450Uart* made = Uart16450Uart::create(access, settings);
  if (made == nullptr) return _reportError(QXERROR_NOT_READY, "Failed to create chip access", kSource, __LINE__);
  // The rest of the port relies on create returning a 16550 or a type derived from it.
  chip = static_cast<Uart16550Uart*>(made);
  // The chip must stay silent until the rings and tasks exist; _start enables its interrupts at
  // the very end.
  _write(UartReg::IER, 0);
  interruptsEnabled = 0;

  xmitRing = _newRing(4, xmitLength);
  recvRing = _newRing(int32_t(sizeof(RecvEntry)), recvLength);
  lineRing = _newRing(1, kStatusEntries);
  modemRing = _newRing(1, kStatusEntries);

  if (_realTimeAvailable()) {
    modemTask = new RealTimeTask(_Delegate<void()>(this, &Uart16x50Port::onModemStatus), kHandlerPriority,
                                 kHandlerStack, nullptr, nullptr);
    xmitTask = new RealTimeTask(_Delegate<void()>(this, &Uart16x50Port::onXmit), kHandlerPriority, kHandlerStack,
                                nullptr, nullptr);
    recvTask = new RealTimeTask(_Delegate<void()>(this, &Uart16x50Port::onRecv), kHandlerPriority, kHandlerStack,
                                nullptr, nullptr);
    lineTask = new RealTimeTask(_Delegate<void()>(this, &Uart16x50Port::onLineStatus), kHandlerPriority,
                                kHandlerStack, nullptr, nullptr);
    // Ranks the other three tasks relative to the modem task, at distances 1, 2 and 3.
    xmitTask->setPriorityRelative(modemTask, 1);
    recvTask->setPriorityRelative(modemTask, 2);
    lineTask->setPriorityRelative(modemTask, 3);
  }

  // From here on the shared interrupt can call into the port, so chip, rings and tasks have to be
  // complete before this store.
  __atomic_store_n(&card->subDevices[port], static_cast<PciDeviceAccess::SubDevice*>(this), __ATOMIC_SEQ_CST);
  // A stop that came before the port was listed missed it.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (card->registeredNode == nullptr || card->registeredNode->registersGone()) registersGone = 1;
  if (card->access != nullptr) __atomic_or_fetch(&card->access->enabledMask, 1u << port, __ATOMIC_SEQ_CST);
  {
    // The card's interrupt may already pump this port: it waits until the
    // chip is programmed and the port's settings are whole.
    _SpinHold hold(pumpLock);
    _start();
  }
  _announce();
  // The destructor passes the same delegate to removeHolder, so the two must stay in step.
  node->installHolder(_Delegate<void()>(this, &Uart16x50Port::_announce));
  return 0;
}

// Looks for another open port of the same card that can take over announcing. Empty places and
// entries of another type fail the dynamic_cast and are skipped; with no sibling left the delegate
// is empty.
_Delegate<void()> Uart16x50Port::_openSibling() {
  PciDeviceOld* card = device ? _card() : nullptr;
  if (card == nullptr) return _Delegate<void()>();
  for (int32_t other = 0; other < PnpDevice::kPorts; ++other) {
    auto* sibling = dynamic_cast<Uart16x50Port*>(__atomic_load_n(&card->subDevices[other], __ATOMIC_SEQ_CST));
    if (other != port && sibling != nullptr) return _Delegate<void()>(sibling, &Uart16x50Port::_announce);
  }
  return _Delegate<void()>();
}

void Uart16x50Port::_announce() {
  _post(kParcelOpen, 0, 0);
  _post(kParcelBaud, 1, uint32_t(settings.baudRate));
}

// Programs the chip from the port's settings; a 0 argument means the stored value. The rate is
// copied back because the chip may limit it: 1000000 baud on a 16550 with a 14745600 Hz clock ends
// up as 921600.
void Uart16x50Port::_chipTakesSettings() {
  chip->settings = settings;
  chip->setBaudRate(0);
  chip->setLineFormat(0);
  settings.baudRate = chip->settings.baudRate;
}

// Brings the chip from an unknown state to running. The caller holds pumpLock, and local
// interrupts stay off so that the register sequence is not interrupted on this processor.
void Uart16x50Port::_start() {
  _InterruptsOff off;
  if (nineBit != 0) {
    // Nine-bit mode carries the ninth bit in the parity bit. Space parity sends it as 0, which is
    // what nineBitLevel records.
    settings.parity = 's';
    nineBitLevel = 0;
  }
  chip->settings = settings;
  _write(UartReg::MCR, 0);
  chip->setFifo(0, 3);
  _read(UartReg::RBR);
  // Without FIFO programming the FIFOs stay as the setFifo(0, 3) above left them, switched off.
  if (noFifoProgramming == 0) {
    // The second argument selects the side: 2 is receive, 1 is transmit, 3 is both. Outside FIFO
    // mode the receive level is 1, so that a single value is enough to raise an interrupt.
    chip->setFifo(fifoMode != 0 ? triggerLevel : 1, 2);
    chip->setFifo(1, 1);
    chip->resetFifo(3);
  }
  _write(UartReg::LCR, uint8_t(_read(UartReg::LCR) & UartReg::kLcrKeepMask));
  for (int32_t n = 0; n < kStartDrainReads && (_lineStatus() & UartReg::kLsrData) != 0; ++n) _read(UartReg::RBR);
  chip->setLineFormat(0);
  chip->setBaudRate(0);
  settings.baudRate = chip->settings.baudRate;
  _write(UartReg::MCR, UartReg::kMcrRunning);
  // The drain above collected errors through _lineStatus. They belong to data from before the
  // open, so they are dropped, and the next read goes to LSR directly instead of collecting them
  // again.
  pendingLineErrors = 0;
  _read(UartReg::LSR);
  _read(UartReg::RBR);
  _read(UartReg::IIR);
  _read(UartReg::MSR);
  // Last, after the reads above have cleared causes left over from earlier; otherwise the port
  // would start with a stale interrupt.
  _write(UartReg::IER, UartReg::kIerAll);
  interruptsEnabled = 1;
}

// Also runs after a failed open. A null chip means the registers were never set up, so they are
// not touched and no close is announced.
Uart16x50Port::~Uart16x50Port() {
  if (chip != nullptr) {
    _write(UartReg::IER, 0);
    interruptsEnabled = 0;
    _write(UartReg::LCR, uint8_t(_read(UartReg::LCR) & ~UartReg::kLcrBreak));
    _write(UartReg::MCR, 0);
    chip->resetFifo(3);
    chip->setFifo(0, 3);
  }
  if (PciDeviceOld* card = device ? _card() : nullptr) {
    if (card->access != nullptr && holdsPort) {
      // No shared interrupt routine may still be inside this port.
      static_assert(sizeof(_SharedLock) == sizeof(card->access->usage));
      auto* usage = reinterpret_cast<_SharedLock*>(const_cast<int32_t*>(&card->access->usage));
      // Waits until no interrupt routine is inside and keeps new ones out while the mask bit and
      // the table entry go. After that nothing on the interrupt path can reach the tasks, rings
      // and chip freed below.
      usage->lockExclusive();
      __atomic_and_fetch(&card->access->enabledMask, ~(1u << port), __ATOMIC_SEQ_CST);
      __atomic_store_n(&card->subDevices[port], nullptr, __ATOMIC_SEQ_CST);
      usage->unlock();
    } else if (holdsPort) {
      __atomic_store_n(&card->subDevices[port], nullptr, __ATOMIC_SEQ_CST);
    }
  }
  if (chip != nullptr) {
    _post(kParcelBaud, 1, 0);
    _post(kParcelClose, 0, 0);
  }
  // Off the card's list first: a sibling's close never hands the place to
  // this port, and this one hands it to a sibling still listed.
  if (node != nullptr && chip != nullptr)
    node->removeHolder(_Delegate<void()>(this, &Uart16x50Port::_announce), [this] { return _openSibling(); });
  // The handlers use the rings and the chip, so the tasks have to end before either is freed.
  for (Task** task : {&xmitTask, &recvTask, &lineTask, &modemTask}) {
    if (*task == nullptr) continue;
    (*task)->kill(0);
    delete *task;
    *task = nullptr;
  }
  _freeHwAccess(access);
  access = nullptr;
  for (PipeRing** ring : {&xmitRing, &recvRing, &lineRing, &modemRing}) {
    _deleteRing(*ring);
    *ring = nullptr;
  }
  delete chip;
  chip = nullptr;
}

// ---- interrupt ---------------------------------------------------------------------------------

void Uart16x50Port::_wake(Task* task, void (Uart16x50Port::*handler)()) {
  // Without a task the handler runs right here, possibly inside the interrupt routine, and so do
  // the closures it calls.
  if (task != nullptr) {
    task->trigger();
  } else {
    (this->*handler)();
  }
}

// Returns false when this chip is not the source, which on a shared interrupt means the cause lies
// elsewhere.
bool Uart16x50Port::handleInterrupt() {
  if (access == nullptr || chip == nullptr || _gone()) return false;
  // The hook runs before IIR is read, so it is also called for interrupts that turn out not to be
  // this chip's.
  if (!interruptHook.isDefault()) interruptHook();
  uint8_t iir = _read(UartReg::IIR);
  if ((iir & UartReg::kIirNoInterrupt) != 0) return false;
  // IIR names one cause at a time, so it is read again after each one until the chip reports none
  // or the round limit is reached.
  for (int32_t round = 0; round < kInterruptRounds && (iir & UartReg::kIirNoInterrupt) == 0; ++round) {
    switch ((iir & UartReg::kIirSourceMask) >> 1) {
      case UartReg::kIirModem:
        readModemStatus();
        break;
      case UartReg::kIirTransmitter:
        _wake(xmitTask, &Uart16x50Port::onXmit);
        break;
      case UartReg::kIirReceived:
        // Values are taken from the chip here rather than in the task, because its FIFO may
        // overrun before the task gets to run.
        if (pumpRecv()) _wake(recvTask, &Uart16x50Port::onRecv);
        break;
      case UartReg::kIirLine:
        readLineStatus();
        break;
    }
    iir = _read(UartReg::IIR);
  }
  return true;
}

// ---- status ---------------------------------------------------------------------------------------

uint8_t Uart16x50Port::_lineStatus() {
  const uint8_t lsr = _read(UartReg::LSR);
  // Reading LSR clears its error bits: whoever reads it keeps them for the
  // receive pump, so no error is lost to the transmit side's polling.
  if ((lsr & UartReg::kLsrErrors) != 0)
    __atomic_or_fetch(&pendingLineErrors, uint8_t(lsr & UartReg::kLsrErrors), __ATOMIC_SEQ_CST);
  return lsr;
}

// Polls until every bit of the mask is set. Elapsed ticks are converted to 100 ns units, so the
// limit of 10000000 is one second. A timeout is reported here; pumpXmit and onXmit carry on after
// it.
bool Uart16x50Port::_waitLineStatus(uint8_t mask) {
  const int64_t start = _readMasterClock();
  HardwareClock* master = Clocks::_instance != nullptr ? Clocks::_instance->master : nullptr;
  for (;;) {
    if ((_lineStatus() & mask) == mask) return true;
    const int64_t elapsed = _readMasterClock() - start;
    if (master != nullptr && master->ticksToUnits(elapsed, 10000000) > kTransmitterLimit) break;
  }
  _reportError(QXERROR_TIMEOUT, "Transmitter of UART not ready", kSource, __LINE__);
  return false;
}

uint8_t Uart16x50Port::readLineStatus() {
  const uint8_t lsr = _lineStatus();
  // The same error takes two ways: through this ring to the line status closures, and through
  // pendingLineErrors into the entry of the next received value.
  if ((lsr & UartReg::kLsrErrors) != 0) {
    lineRing->put(&lsr, 1);  // a full status ring drops the new byte
    _wake(lineTask, &Uart16x50Port::onLineStatus);
  }
  return lsr;
}

uint8_t Uart16x50Port::readModemStatus() {
  const uint8_t msr = _read(UartReg::MSR);
  // This tests the level of DCD, not a change, so the hook runs on each status read while the line
  // is set, directly in the caller's context.
  if ((msr & UartReg::kMsrDcd) != 0 && !dcdHook.isDefault()) dcdHook();
  // Reading MSR clears its change bits, so the byte is queued; the handler could not read the
  // changes from the chip again.
  if ((msr & UartReg::kMsrChanges) != 0) {
    modemRing->put(&msr, 1);
    _wake(modemTask, &Uart16x50Port::onModemStatus);
  }
  return msr;
}

void Uart16x50Port::onLineStatus() {
  uint8_t lsr;
  // One wake may stand for several queued bytes, so the ring is emptied. A byte with the break bit
  // goes to both closures.
  while (lineRing->get(&lsr, 1) == 1) {
    lineStatusClosure(lsr);
    if ((lsr & UartReg::kLsrBreak) != 0) breakClosure(lsr);
  }
}

void Uart16x50Port::onModemStatus() {
  uint8_t msr;
  while (modemRing->get(&msr, 1) == 1) modemStatusClosure(msr);
}

// ---- transmit ------------------------------------------------------------------------------------

void Uart16x50Port::setDirection(bool transmitting) {
  // directionHigh gives the level while transmitting, and receiving uses the opposite. If both DTR
  // and RTS are selected, only DTR is switched.
  const bool level = transmitting ? directionHigh != 0 : directionHigh == 0;
  if (directionDtr != 0) {
    changeModemControl(UartReg::kMcrDtr, level);
  } else if (directionRts != 0) {
    changeModemControl(UartReg::kMcrRts, level);
  }
}

// Moves values from the ring to the chip until one side has no more to give; true means values are
// still queued. The callers hold pumpLock, which protects xmitBudget, nineBitLevel and the order
// of the bytes on the line.
bool Uart16x50Port::pumpXmit() {
  if (_gone()) return false;
  if (directionDtr != 0 || directionRts != 0) setDirection(true);
  int32_t written = 0;
  bool more = true;
  for (;;) {
    const uint8_t lsr = _lineStatus();
    if ((lsr & UartReg::kLsrThrEmpty) != 0) {
      // An empty holding register means the whole FIFO is free. In FIFO mode with 20 values
      // queued, 16 may follow without another empty report; if none comes by then the loop ends
      // with 4 left. Outside FIFO mode each value needs its own empty report.
      xmitBudget = fifoDepth;
    } else if (fifoMode == 0 || xmitBudget <= 0) {
      break;
    }
    int32_t value;
    {
      // Held only for the get, so that callers can keep queueing while the chip is written or
      // waited for.
      _SpinHold hold(xmitRingLock);
      if (xmitRing->get(&value, 1) != 1) {
        more = false;
        break;
      }
    }
    --xmitBudget;
    const uint8_t bit8 = uint8_t(value >> 8 & 1);
    if (nineBit != 0 && bit8 != nineBitLevel) {
      // Changing the parity would also alter characters still in the FIFO or shift register, so
      // they must be out first. For example 0x141 after 0x42 waits, switches to mark parity and
      // then writes 0x41.
      _waitLineStatus(UartReg::kLsrThrEmpty | UartReg::kLsrIdle);
      chip->setLineFormat(bit8 != 0 ? 'm' : 's');
      nineBitLevel = bit8;
    }
    _write(UartReg::THR, uint8_t(value));
    __atomic_add_fetch(&xmitCount, 1, __ATOMIC_SEQ_CST);
    ++written;
  }
  _post(kParcelXmit, 1, uint32_t(written));
  // Leaving the loop because the chip is full does not prove that values remain: with exactly 16
  // queued in FIFO mode the budget can run out just as the ring empties. onXmit needs the exact
  // answer to detect completion.
  if (more) {
    _SpinHold hold(xmitRingLock);
    more = xmitRing->count() > 0;
  }
  return more;
}

void Uart16x50Port::onXmit() {
  if (_gone()) return;
  // Called before pumpLock is taken, so that values the closure queues are picked up by the pump
  // below.
  xmitReadyClosure();
  _SpinHold hold(pumpLock);
  const bool more = pumpXmit();
  if (more) return;
  // With no direction line to switch and no completion closure, nobody needs the moment the line
  // falls silent, and the wait is saved.
  if (directionDtr == 0 && directionRts == 0 && xmitCompleteClosure.isDefault()) return;
  // An empty ring only means that the chip has the last values. Switching the direction line
  // before the shift register is idle would cut off the last character.
  _waitLineStatus(UartReg::kLsrIdle);
  xmitCompleteClosure();
  if (directionDtr != 0 || directionRts != 0) setDirection(false);
}

int32_t Uart16x50Port::xmit(int32_t value, int32_t) {
  if (_gone()) return QXERROR_DEVICE_GONE;
  // With interrupts off nothing else empties the ring, so it is pumped first to make room for the
  // new value.
  if (interruptsEnabled == 0) {
    _SpinHold hold(pumpLock);
    pumpXmit();
  }
  {
    _SpinHold hold(xmitRingLock);
    if (xmitRing->put(&value, 1) != 1)
      return _reportError(QXERROR_NO_MEMORY, "Failed to xmit", kSource, __LINE__);
  }
  _SpinHold hold(pumpLock);
  // Starts an idle transmitter at once; a value the chip cannot take yet stays in the ring.
  pumpXmit();
  return 0;
}

// Queues bytes with a ninth bit of 0. With 10 places free and 12 bytes given, a caller passing
// count gets 10 queued and a result of 0, while one without count gets an error before anything is
// queued.
int32_t Uart16x50Port::xmitBlock(const uint8_t* bytes, int32_t length, int32_t* count) {
  if (_gone()) return QXERROR_DEVICE_GONE;
  if (interruptsEnabled == 0) {
    _SpinHold hold(pumpLock);
    pumpXmit();
  }
  // A null buffer turns the call into a query for the free places.
  if (bytes == nullptr) {
    if (count != nullptr) *count = xmitFree();
    return 0;
  }
  // Length 0 means a zero-terminated string; the terminator is not sent.
  if (length == 0) {
    while (bytes[length] != 0) ++length;
  }
  if (count == nullptr && length > 1 && xmitFree() < length)
    return _reportError(qxErrorCode(QXERROR_NO_MEMORY, 1), "Not enough space in xmit buffer", kSource, __LINE__);
  int32_t queued = 0;
  {
    _SpinHold hold(xmitRingLock);
    while (queued < length) {
      const int32_t value = bytes[queued];
      if (xmitRing->put(&value, 1) != 1) break;
      ++queued;
    }
  }
  if (queued > 0) {
    _SpinHold hold(pumpLock);
    pumpXmit();
  }
  if (count != nullptr) *count = queued;
  if (queued == 0 && length > 0) return _reportError(QXERROR_NO_MEMORY, "Xmit buffer full", kSource, __LINE__);
  return 0;
}

int32_t Uart16x50Port::xmitFree() {
  _SpinHold hold(xmitRingLock);
  return xmitRing->itemCount - xmitRing->count();
}

// ---- receive -----------------------------------------------------------------------------------------

bool Uart16x50Port::pumpRecv() {
  int32_t taken = 0;
  {
    // Held from the first status read to the last put, so that two pumps at once cannot mix up the
    // order of values or attach an error to the wrong one.
    _SpinHold hold(recvRingLock);
    uint8_t lsr = _lineStatus();
    // A gone device reads all ones, data always "ready": its stop ends the loop.
    while ((lsr & UartReg::kLsrData) != 0 && !_gone() && taken < kRecvPumpLimit) {
      // Taking and clearing the collected errors in one step gives each of them to a single value.
      // It has to come before RBR is read, because that read moves the FIFO on to the next value.
      const uint8_t errors = uint8_t(__atomic_exchange_n(&pendingLineErrors, 0, __ATOMIC_SEQ_CST) | (lsr & UartReg::kLsrErrors));
      int32_t lineError = _lineErrorOf(errors);
      int32_t bit8 = 0;
      if (nineBit != 0) {
        const bool parityError = (lineError & kUartLineParity) != 0;
        // The chip checks parity against the current transmit level, so an error means that the
        // ninth bit is the opposite. At level 0, byte 0x41 with a parity error becomes 0x141; at
        // level 1 the same error means a ninth bit of 0.
        bit8 = nineBitLevel == 0 ? parityError : !parityError;
        // The FIFO's error flag is set by the ninth bits waiting behind
        // this value too: in nine-bit mode only framing, overrun and break
        // count.
        lineError &= ~(kUartLineParity | kUartLineFifo);
      }
      RecvEntry entry{int32_t(_read(UartReg::RBR)) | bit8 << 8, lineError};
      // A full ring keeps what is unread and drops the newest value.
      if (recvRing->put(&entry, 1) != 1) {
        __atomic_add_fetch(&overflowCount, 1, __ATOMIC_SEQ_CST);
        _post(kParcelOverflow, 1, 1);
      }
      // Counts values taken from the chip, including those dropped because the ring was full.
      __atomic_add_fetch(&recvCount, 1, __ATOMIC_SEQ_CST);
      if (lineError != 0) __atomic_add_fetch(&errorCount, 1, __ATOMIC_SEQ_CST);
      ++taken;
      lsr = _lineStatus();
    }
  }
  _post(kParcelRecv, 1, uint32_t(taken));
  return taken > 0;
}

int32_t Uart16x50Port::recv(int32_t* value, int32_t* lineError) {
  if (_gone()) return QXERROR_DEVICE_GONE;
  // In FIFO mode values below the trigger level may still wait in the chip, so it is pumped even
  // with interrupts on.
  if (interruptsEnabled == 0 || fifoMode != 0) pumpRecv();
  RecvEntry entry;
  {
    _SpinHold hold(recvRingLock);
    if (recvRing->get(&entry, 1) != 1)
      return _reportError(QXERROR_NO_DATA, "No data available", kSource, __LINE__);
  }
  *value = entry.value;
  if (lineError != nullptr) *lineError = entry.lineError;
  return 0;
}

// Copies the low 8 bits of each entry, so a ninth bit is lost here. Without count, a request for
// more than one byte fails before anything is taken if the ring holds too few.
int32_t Uart16x50Port::recvBlock(uint8_t* bytes, int32_t length, int32_t* count) {
  if (_gone()) return QXERROR_DEVICE_GONE;
  if (interruptsEnabled == 0 || fifoMode != 0) pumpRecv();
  // Without a buffer or a length the call only reports how many values are waiting.
  if (bytes == nullptr || length == 0) {
    if (count != nullptr) *count = recvAvailable();
    return 0;
  }
  int32_t taken = 0;
  bool lineError = false;
  {
    _SpinHold hold(recvRingLock);
    if (count == nullptr && length > 1 && recvRing->count() < length)
      return _reportError(qxErrorCode(QXERROR_NO_DATA, 1), "Not enough data available", kSource, __LINE__);
    RecvEntry entry;
    while (taken < length && recvRing->get(&entry, 1) == 1) {
      bytes[taken++] = uint8_t(entry.value);
      lineError = lineError || entry.lineError != 0;
    }
  }
  if (count != nullptr) *count = taken;
  if (taken == 0) return QXERROR_NO_DATA;
  // Comes after the copy: the bytes and count are already delivered and gone from the ring, and
  // the code only says that at least one of them had an error.
  if (lineError) return _reportError(QXERROR_LINE, "Line Error occurred", kSource, __LINE__);
  return 0;
}

int32_t Uart16x50Port::recvAvailable() {
  _SpinHold hold(recvRingLock);
  return recvRing->count();
}

void Uart16x50Port::onRecv() {
  if (_gone()) return;
  // With no closure set the values stay in the ring for recv and recvBlock.
  if (dataClosure.isDefault() && lineErrorClosure.isDefault()) return;
  for (;;) {
    RecvEntry oldest;
    {
      _SpinHold hold(recvRingLock);
      if (recvRing->count() == 0) return;
      // The entry is only looked at, not removed, and the lock is dropped before the closures run,
      // so that a closure can fetch it with recv itself.
      const int32_t at = recvRing->readPosition;
      std::memcpy(&oldest, recvRing->data() + at, sizeof oldest);
    }
    if (oldest.lineError != 0) lineErrorClosure(oldest.value, oldest.lineError);
    if (dataClosure.isDefault()) return;
    dataClosure(oldest.value, oldest.lineError);
    // Without consumeReceived, removing the value is left to the closure or a later recv, and each
    // wake delivers one entry.
    if (consumeReceived == 0) return;
    _SpinHold hold(recvRingLock);
    RecvEntry now;
    if (recvRing->count() == 0) return;
    std::memcpy(&now, recvRing->data() + recvRing->readPosition, sizeof now);
    // The closure may have taken the entry meanwhile. If the head no longer reads the same,
    // nothing is removed and the loop ends.
    if (now.value != oldest.value || now.lineError != oldest.lineError) return;
    recvRing->get(nullptr, 1);
  }
}

// ---- settings ---------------------------------------------------------------------------------------

void Uart16x50Port::setBaudRate(int32_t baudRate) {
  if (baudRate != 0) settings.baudRate = baudRate;
  _chipTakesSettings();
  // Programming the stored parity overrides what pumpXmit last set for a ninth bit, so the
  // recorded level must follow, or the next value would go out with the wrong one.
  nineBitLevel = settings.parity == 'm' ? 1 : 0;
}

// Takes over parity, data bits and stop bits only; the baud rate in format is ignored.
void Uart16x50Port::setLineFormat(const QXUartProperties& format) {
  settings.parity = format.parity;
  settings.dataBits = format.dataBits;
  settings.stopBits = format.stopBits;
  chip->settings.parity = format.parity;
  chip->settings.dataBits = format.dataBits;
  chip->settings.stopBits = format.stopBits;
  chip->setLineFormat(0);
  nineBitLevel = settings.parity == 'm' ? 1 : 0;
}

void Uart16x50Port::setTriggerLevel(int32_t level) {
  // Stored even when it is not programmed now, so that a later enableFifo can use it.
  triggerLevel = level;
  if (noFifoProgramming != 0) return;
  chip->setFifo(fifoMode != 0 ? level : 1, 2);
  chip->resetFifo(3);
}

void Uart16x50Port::enableFifo() {
  fifoMode = 1;
  chip->setFifo(triggerLevel, 2);
  chip->setFifo(1, 1);
}

void Uart16x50Port::disableFifo() {
  fifoMode = 0;
  chip->setFifo(0, 3);
}

int32_t Uart16x50Port::purgeRecv() {
  // A pump holds this lock too, so it cannot carry old values from the chip into the ring between
  // the two steps.
  _SpinHold hold(recvRingLock);
  chip->resetFifo(2);
  recvRing->flush();
  return 0;
}

int32_t Uart16x50Port::purgeXmit() {
  // Same lock order as pumpXmit, pumpLock before xmitRingLock; reversing it could deadlock the
  // two.
  _SpinHold hold(pumpLock);
  chip->resetFifo(1);
  _SpinHold ring(xmitRingLock);
  xmitRing->flush();
  return 0;
}

void Uart16x50Port::enableInterrupts() {
  // Unlike _start this keeps the error bits for the next received value. The reads that follow
  // clear old causes before IER is set, and the RBR read discards a value waiting there.
  _lineStatus();
  _read(UartReg::RBR);
  _read(UartReg::IIR);
  _read(UartReg::MSR);
  _write(UartReg::IER, UartReg::kIerAll);
  interruptsEnabled = 1;
}

void Uart16x50Port::disableInterrupts() {
  // From now on xmit and recv see interruptsEnabled at 0 and pump the chip on each call.
  _write(UartReg::IER, 0);
  interruptsEnabled = 0;
}

void Uart16x50Port::changeModemControl(uint8_t bit, bool set) {
  const uint8_t mcr = _read(UartReg::MCR);
  _write(UartReg::MCR, set ? uint8_t(mcr | bit) : uint8_t(mcr & ~bit));
}

// Changes only the break bit, so the line format survives. The break lasts until it is cleared
// here or by the destructor.
void Uart16x50Port::changeBreak(bool set) {
  const uint8_t lcr = _read(UartReg::LCR);
  _write(UartReg::LCR, set ? uint8_t(lcr | UartReg::kLcrBreak) : uint8_t(lcr & ~UartReg::kLcrBreak));
}

}  // namespace QXC
