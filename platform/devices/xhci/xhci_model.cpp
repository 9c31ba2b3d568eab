/*
 * Models an xHCI host controller whose registers sit behind BAR 0 and whose rings live in guest
 * memory. Doorbell 0 runs the command ring, the other doorbells run a slot's transfer rings
 * against the attached devices, and results return through postEvent() on the event ring. The
 * driver must load an event ring segment and set the run bit before events are delivered, and must
 * enable, address and configure a slot before its data endpoints move. Register accesses, device
 * kicks and test hooks share state under a Hold, which sends the interrupt once the outermost one
 * ends.
 */
#include "xhci_model.h"

#include "machine/device_access.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace devices {

namespace {
using namespace xhci_model;

// Operational registers (from kCapLength).
constexpr uint32_t kUsbCmd = kCapLength + 0x00;
constexpr uint32_t kUsbSts = kCapLength + 0x04;
constexpr uint32_t kPageSize = kCapLength + 0x08;
constexpr uint32_t kDnCtrl = kCapLength + 0x14;
constexpr uint32_t kCrcr = kCapLength + 0x18;
constexpr uint32_t kDcbaap = kCapLength + 0x30;
constexpr uint32_t kConfig = kCapLength + 0x38;
constexpr uint32_t kPorts = kCapLength + 0x400;
constexpr uint32_t kPortStride = 0x10;
// Interrupter 0.
constexpr uint32_t kIman = kRuntime + 0x20;
constexpr uint32_t kImod = kRuntime + 0x24;
constexpr uint32_t kErstsz = kRuntime + 0x28;
constexpr uint32_t kErstba = kRuntime + 0x30;
constexpr uint32_t kErdp = kRuntime + 0x38;

constexpr uint32_t kCmdRun = 1u << 0;
constexpr uint32_t kCmdReset = 1u << 1;
constexpr uint32_t kCmdInterrupts = 1u << 2;
constexpr uint32_t kStsHalted = 1u << 0;
constexpr uint32_t kStsEvent = 1u << 3;
constexpr uint32_t kStsPortChange = 1u << 4;
constexpr uint32_t kCrcrCycle = 1u << 0;
constexpr uint32_t kCrcrAbort = 1u << 2;
constexpr uint32_t kCrcrRunning = 1u << 3;
constexpr uint32_t kImanPending = 1u << 0;
constexpr uint32_t kImanEnable = 1u << 1;
constexpr uint32_t kErdpBusy = 1u << 3;

constexpr uint32_t kPortConnected = 1u << 0;
constexpr uint32_t kPortEnabled = 1u << 1;
constexpr uint32_t kPortReset = 1u << 4;
constexpr uint32_t kRouteMask = 0xFFFFF;  // slot context: route string
constexpr uint32_t kRouteTiers = 5;
constexpr uint32_t kPortPower = 1u << 9;
constexpr uint32_t kPortSpeedShift = 10;
constexpr uint32_t kPortLinkShift = 5;
// Bits 17 to 23, the port's change bits that are cleared by writing 1.
constexpr uint32_t kPortChangeMask = 0x7Fu << 17;
constexpr uint32_t kPortConnectChange = 1u << 17;
constexpr uint32_t kPortResetChange = 1u << 21;

// TRB types and completion codes.
constexpr uint8_t kTrbNormal = 1, kTrbSetup = 2, kTrbData = 3, kTrbStatus = 4, kTrbIsoch = 5, kTrbLink = 6;
constexpr uint8_t kTrbEnableSlot = 9, kTrbDisableSlot = 10, kTrbAddressDevice = 11, kTrbConfigureEndpoint = 12,
                  kTrbEvaluateContext = 13, kTrbResetEndpoint = 14, kTrbStopEndpoint = 15,
                  kTrbSetDequeue = 16, kTrbNoOp = 23;
constexpr uint8_t kTrbTransferEvent = 32, kTrbCommandEvent = 33, kTrbPortEvent = 34;
constexpr uint8_t kSuccess = 1, kTransactionError = 4, kTrbError = 5, kStall = 6, kNoSlots = 9,
                  kSlotNotEnabled = 11, kEndpointNotEnabled = 12, kShortPacket = 13, kContextState = 19,
                  kRingStopped = 24, kAborted = 25, kStopped = 26;
constexpr uint32_t kCycle = 1u << 0;
constexpr uint32_t kToggle = 1u << 1;
constexpr uint32_t kIsp = 1u << 2;
constexpr uint32_t kChain = 1u << 4;
constexpr uint32_t kIoc = 1u << 5;
constexpr uint32_t kDirIn = 1u << 16;
// Shares bit 9 with kBlockSetAddress; the command type decides which meaning applies.
constexpr uint32_t kDeconfigure = 1u << 9;
constexpr uint32_t kBlockSetAddress = 1u << 9;
constexpr uint32_t kContextSize = 32;

// writeEndpointState() stores these numbers directly in the low three bits of the endpoint
// context, so their values are fixed by the guest's view.
constexpr uint8_t kStateDisabled = 0, kStateRunning = 1, kStateHalted = 2, kStateStopped = 3;

uint8_t trbType(const uint32_t* trb) { return uint8_t((trb[3] >> 10) & 0x3F); }
uint64_t pointer(const uint32_t* trb) { return uint64_t(trb[0]) | uint64_t(trb[1]) << 32; }
}  // namespace

machine::PciDeviceSpec XhciModel::spec(uint8_t device, uint64_t bar0) {
  machine::PciDeviceSpec s;
  s.device = device;
  s.vendorId = 0x1033;  // a USB 3 host controller of the PCI device table
  s.deviceId = 0x0194;
  s.classCode = 0x0C0330;
  s.interruptLine = 16;
  s.bars[0] = {kBarSize, bar0, false, true};
  // One vector is enough for the single interrupter; its table and pending bits sit in BAR 0
  // beside the registers.
  s.msixEntries = 1;
  s.msixBar = 0;
  s.msixTableOffset = kMsixTable;
  s.msixPbaOffset = kMsixPba;
  s.pciExpress = true;
  return s;
}

XhciModel::Hold::Hold(XhciModel& model) : model_(model) {
  model_.lock_.lock();
  ++model_.holdDepth_;
}

// Holds can nest, for instance when a device kicks from within a transfer. Only the outermost one
// takes interruptDue_, so several events posted under it lead to one signal. The decision is made
// under the lock, the signal sent after it.
XhciModel::Hold::~Hold() {
  const bool signal = --model_.holdDepth_ == 0 && std::exchange(model_.interruptDue_, false);
  model_.lock_.unlock();
  // A routine that runs on this thread now, or on a Windows processor's
  // interrupt thread, finds the registers free.
  if (signal) model_.function_.signalMsi(0);
}

XhciModel::XhciModel(machine::Machine& machine, machine::PciFunctionModel& function)
    : machine_(machine), function_(function) {
  function_.setBarHandlers(0, [this](uint64_t offset, unsigned width) { return read(offset, width); },
                           [this](uint64_t offset, unsigned width, uint64_t value) { write(offset, width, value); });
}

// The handlers and the kick hooks capture this, so both are removed before the model goes away.
XhciModel::~XhciModel() {
  function_.setBarHandlers(0, nullptr, nullptr);
  for (Port& p : ports_) {
    if (p.device != nullptr) p.device->setKick(nullptr);
  }
}

void XhciModel::attach(uint32_t port, UsbDeviceModel* device) {
  Hold hold(*this);
  if (port == 0 || port > kMaxPorts) return;
  Port& p = ports_[port - 1];
  if (p.device != nullptr) p.device->setKick(nullptr);
  p.device = device;
  p.enabled = false;
  // The change bit outlives a lost event: while the controller is halted postEvent() drops it, and
  // setting the run bit posts it again.
  p.changes |= kPortConnectChange;
  // A device that has data runs the controller on its own thread, which may
  // be a CPU's: as for a register access, no interrupt of that CPU cuts in
  // while the model holds its locks and the device's.
  if (device != nullptr) device->setKick([this] {
    machine::detail::DeviceAccess access;
    kicked();
  });
  postPortChange(port - 1);
}

// The next count commands are logged and completed with code, but execute() does none of their
// work.
void XhciModel::failCommands(uint32_t count, uint8_t code) {
  Hold hold(*this);
  failCount_ = count;
  failCode_ = code;
}

// The command ring stops at a held command without an event. An abort through CRCR, or a
// controller reset, ends the hold.
void XhciModel::holdCommands(uint32_t count) {
  Hold hold(*this);
  holdCount_ = count;
}

// Matches the exact offset passed to readRegister() and wins over the model's own value. Writes
// are unaffected, and reset() leaves overrides in place.
void XhciModel::overrideCapability(uint32_t offset, uint32_t value) {
  Hold hold(*this);
  capabilityOverrides_[offset] = value;
}

// Each held control TD stays on its ring until a later doorbell; kicks do not retry it, as
// kicked() starts at DCI 3.
void XhciModel::holdControl(uint32_t count) {
  Hold hold(*this);
  controlHoldCount_ = count;
}

// While set, an abort written to a running command ring is dropped, so CRCR goes on reading as
// running and no event is posted.
void XhciModel::ignoreAborts(bool ignore) {
  Hold hold(*this);
  ignoreAborts_ = ignore;
}

std::vector<uint8_t> XhciModel::controlLog() {
  Hold hold(*this);
  return controlLog_;
}

std::vector<uint8_t> XhciModel::commandLog() {
  Hold hold(*this);
  return commandLog_;
}

std::vector<std::pair<uint32_t, uint32_t>> XhciModel::doorbellLog() {
  Hold hold(*this);
  return doorbellLog_;
}

uint64_t XhciModel::read(uint64_t offset, unsigned width) {
  Hold hold(*this);
  if (width == 8) return uint64_t(readRegister(uint32_t(offset))) | uint64_t(readRegister(uint32_t(offset + 4))) << 32;
  const uint32_t dword = readRegister(uint32_t(offset & ~3ull));
  // Narrow reads are cut from the aligned dword: two bytes at offset 2 shift 0x01000000 |
  // kCapLength right by 16 and yield 0x0100.
  const uint32_t shifted = dword >> ((offset & 3) * 8);
  return width == 4 ? shifted : shifted & ((1u << (width * 8)) - 1);
}

void XhciModel::write(uint64_t offset, unsigned width, uint64_t value) {
  Hold hold(*this);
  if (width == 8) {
    // The low half goes first. The high half of ERSTBA triggers the segment load, which needs the
    // complete address.
    writeRegister(uint32_t(offset), uint32_t(value));
    writeRegister(uint32_t(offset + 4), uint32_t(value >> 32));
  } else if (width == 4) {
    writeRegister(uint32_t(offset), uint32_t(value));
  }
  // Narrow writes reach no register of this model.
}

uint32_t XhciModel::readRegister(uint32_t offset) {
  if (const auto found = capabilityOverrides_.find(offset); found != capabilityOverrides_.end()) return found->second;
  switch (offset) {
    case 0x00: return 0x01000000 | kCapLength;  // HCIVERSION 1.0
    // Slot count in the low byte, one interrupter from bit 8, port count from bit 24.
    case 0x04: return kMaxSlots | 1u << 8 | kMaxPorts << 24;
    case 0x08: return 0;  // one event ring segment, no scratchpads
    case 0x0C: return 0;
    case 0x10: return 1;  // 64-bit addressing, 32-byte contexts
    case 0x14: return kDoorbells;
    case 0x18: return kRuntime;
    case kUsbCmd: return usbcmd_;
    case kUsbSts: return usbsts_;
    case kPageSize: return 1;  // 4 KB
    case kDnCtrl: return dnctrl_;
    // Only the running bit can be read back; the ring pointer reads as zero.
    case kCrcr: return commandRunning_ ? kCrcrRunning : 0;
    case kCrcr + 4: return 0;
    case kDcbaap: return uint32_t(dcbaap_);
    case kDcbaap + 4: return uint32_t(dcbaap_ >> 32);
    case kConfig: return config_;
    case kIman: return iman_;
    case kImod: return imod_;
    case kErstsz: return erstsz_;
    case kErstba: return uint32_t(erstba_);
    case kErstba + 4: return uint32_t(erstba_ >> 32);
    case kErdp: return uint32_t(erdp_);
    case kErdp + 4: return uint32_t(erdp_ >> 32);
    default: break;
  }
  // Only the first dword of each 16-byte port block is a register; the others read as zero.
  if (offset >= kPorts && offset < kPorts + kMaxPorts * kPortStride && (offset - kPorts) % kPortStride == 0)
    return portStatus((offset - kPorts) / kPortStride);
  return 0;
}

void XhciModel::writeRegister(uint32_t offset, uint32_t value) {
  if (offset >= kDoorbells && offset < kDoorbells + 4 * (kMaxSlots + 1)) {
    const uint32_t index = (offset - kDoorbells) / 4;
    // Logged before any check, so rings on a halted controller or a disabled slot show up as well.
    doorbellLog_.emplace_back(index, value);
    if ((usbcmd_ & kCmdRun) == 0) return;
    if (index == 0) {
      // A held command blocks the ring: further doorbells do nothing until it is aborted.
      if (!holding_) {
        commandRunning_ = true;
        runCommands();
      }
      return;
    }
    // The low byte names the endpoint context to run. Index 0 is no endpoint, and values above 31
    // lie outside the slot's table.
    const uint32_t dci = value & 0xFF;
    if (dci == 0 || dci > 31 || !slots_[index].enabled) return;
    Endpoint& ep = slots_[index].endpoints[dci];
    // A doorbell restarts a stopped endpoint but not a halted one, which needs a Reset Endpoint
    // command first.
    if (ep.state == kStateStopped) ep.state = kStateRunning;
    if (ep.state == kStateRunning) runEndpoint(uint8_t(index), dci);
    return;
  }
  if (offset >= kPorts && offset < kPorts + kMaxPorts * kPortStride && (offset - kPorts) % kPortStride == 0) {
    writePort((offset - kPorts) / kPortStride, value);
    return;
  }
  switch (offset) {
    case kUsbCmd:
      // The reset finishes inside this write, so a driver polling USBCMD finds the bit clear at
      // once.
      if ((value & kCmdReset) != 0) {
        reset();
        return;
      }
      usbcmd_ = value & (kCmdRun | kCmdInterrupts);
      if ((usbcmd_ & kCmdRun) != 0) {
        usbsts_ &= ~kStsHalted;
        // Devices attached while halted could not post their events. They are announced now, after
        // the run bit is stored, because postEvent() checks it.
        for (uint32_t i = 0; i < kMaxPorts; ++i) {
          if ((ports_[i].changes & kPortConnectChange) != 0) postPortChange(i);
        }
      } else {
        usbsts_ |= kStsHalted;
        commandRunning_ = false;
      }
      return;
    case kUsbSts:
      // Writing 1 clears a bit; the halted flag follows the run bit and cannot be written.
      usbsts_ &= ~(value & (kStsEvent | kStsPortChange));
      return;
    case kDnCtrl: dnctrl_ = value; return;
    case kCrcr:
      if ((value & kCrcrAbort) != 0 && commandRunning_ && ignoreAborts_) return;
      if ((value & kCrcrAbort) != 0 && commandRunning_) {
        // The held command is completed as aborted and skipped, then the stop is reported at the
        // new position. A command held at 0x1000 gives Aborted for 0x1000 and Ring Stopped for
        // 0x1010.
        if (holding_) {
          uint32_t trb[4];
          readTrb(commandDequeue_, trb);
          postEvent(commandDequeue_, uint32_t(kAborted) << 24, uint32_t(kTrbCommandEvent) << 10);
          commandDequeue_ += 16;
          holding_ = false;
        }
        commandRunning_ = false;
        postEvent(commandDequeue_, uint32_t(kRingStopped) << 24, uint32_t(kTrbCommandEvent) << 10);
        return;
      }
      // commandRunning_ stays set after runCommands() drains the ring, so a new pointer or cycle
      // is taken only before the first doorbell, or after an abort, a halt or a reset.
      if (!commandRunning_) {
        commandDequeue_ = (commandDequeue_ & ~0xFFFFFFFFull) | (value & ~0x3Fu);
        commandCycle_ = (value & kCrcrCycle) != 0;
      }
      return;
    case kCrcr + 4:
      if (!commandRunning_) commandDequeue_ = (commandDequeue_ & 0xFFFFFFFFull) | uint64_t(value) << 32;
      return;
    case kDcbaap: dcbaap_ = (dcbaap_ & ~0xFFFFFFFFull) | (value & ~0x3Fu); return;
    case kDcbaap + 4: dcbaap_ = (dcbaap_ & 0xFFFFFFFFull) | uint64_t(value) << 32; return;
    case kConfig: config_ = value & 0xFF; return;
    case kIman:
      // Pending is cleared by writing 1, while enable takes the written value. From 3, writing 3
      // leaves 2; writing 2 leaves 3.
      iman_ = (iman_ & ~(value & kImanPending) & kImanPending) | (value & kImanEnable);
      // A line-based interrupt is held until the driver acknowledges it.
      if ((iman_ & kImanPending) == 0) function_.deassertIntx();
      return;
    case kImod: imod_ = value; return;
    case kErstsz: erstsz_ = value & 0xFFFF; return;
    case kErstba: erstba_ = (erstba_ & ~0xFFFFFFFFull) | (value & ~0x3Fu); return;
    case kErstba + 4: {
      erstba_ = (erstba_ & 0xFFFFFFFFull) | uint64_t(value) << 32;
      // Writing the segment table's address takes up its first segment.
      const uint8_t* entry = at(erstba_, 16);
      // ERSTSZ and the low half of ERSTBA must already be written, otherwise no segment is loaded.
      if (entry == nullptr || erstsz_ == 0) return;
      uint64_t base;
      uint32_t size;
      std::memcpy(&base, entry, 8);
      std::memcpy(&size, entry + 8, 4);
      eventBase_ = base & ~0x3Full;
      eventSize_ = size & 0xFFFF;
      // The producer starts at the first entry with cycle 1, which sets new events apart from the
      // entries of a zeroed ring.
      eventIndex_ = 0;
      eventCycle_ = true;
      return;
    }
    // The low four bits, the busy flag among them, are dropped, leaving a plain address for the
    // ring-full check in postEvent().
    case kErdp: erdp_ = (erdp_ & ~0xFFFFFFFFull) | (value & ~0xFu & ~kErdpBusy); return;
    case kErdp + 4: erdp_ = (erdp_ & 0xFFFFFFFFull) | uint64_t(value) << 32; return;
    default: return;
  }
}

// Built afresh on each read. An enabled high-speed port without pending changes reads 0x200 +
// 0xC00 + 0x3 = 0xE03; power always reads as on.
uint32_t XhciModel::portStatus(uint32_t index) {
  const Port& p = ports_[index];
  uint32_t v = kPortPower | p.changes;
  if (p.device != nullptr) {
    v |= kPortConnected | uint32_t(p.device->speed()) << kPortSpeedShift;
    if (p.enabled) v |= kPortEnabled;
    v |= uint32_t(p.enabled ? 0 : 7) << kPortLinkShift;  // U0 or Polling
  } else {
    v |= 5u << kPortLinkShift;  // RxDetect
  }
  return v;
}

void XhciModel::writePort(uint32_t index, uint32_t value) {
  Port& p = ports_[index];
  // Acknowledged changes go first, so a write that also starts a reset cannot clear the reset
  // change set below.
  p.changes &= ~(value & kPortChangeMask);
  if ((value & kPortEnabled) != 0) p.enabled = false;  // writing PED disables the port
  // The reset completes at once and comes after the disable, so a write with both bits leaves the
  // port enabled. Without a device it does nothing.
  if ((value & kPortReset) != 0 && p.device != nullptr) {
    p.enabled = true;
    p.changes |= kPortResetChange;
    postPortChange(index);
  }
}

// Slots and rings are forgotten, but attached devices, logs, overrides and the test hooks'
// counters remain. Occupied ports show a connect change again, which is posted when the driver
// next sets the run bit.
void XhciModel::reset() {
  usbcmd_ = 0;
  usbsts_ = kStsHalted;
  dnctrl_ = 0;
  config_ = 0;
  dcbaap_ = 0;
  commandDequeue_ = 0;
  commandCycle_ = true;
  commandRunning_ = false;
  holding_ = false;
  iman_ = imod_ = erstsz_ = 0;
  erstba_ = erdp_ = eventBase_ = 0;
  eventSize_ = eventIndex_ = 0;
  eventCycle_ = true;
  slots_ = {};
  for (Port& p : ports_) {
    p.enabled = false;
    p.changes = p.device != nullptr ? kPortConnectChange : 0;
  }
}

// Turns a guest physical address into a pointer for size bytes. Address 0 and ranges past the end
// of memory give null, which callers must check.
uint8_t* XhciModel::at(uint64_t physical, uint64_t size) {
  if (physical == 0 || physical + size > machine_.memory().size()) return nullptr;
  return static_cast<uint8_t*>(machine_.memory().toKernel(physical));
}

// An unreadable TRB comes back as zeros. On a ring whose expected cycle is 1 it therefore looks
// like one the driver has not handed over yet.
void XhciModel::readTrb(uint64_t physical, uint32_t trb[4]) {
  const uint8_t* p = at(physical, 16);
  if (p == nullptr) {
    std::memset(trb, 0, 16);
    return;
  }
  std::memcpy(trb, p, 16);
}

void XhciModel::postEvent(uint64_t parameter, uint32_t status, uint32_t control) {
  if (eventSize_ == 0 || (usbcmd_ & kCmdRun) == 0) return;
  // ERDP gives the entry the driver will read next. One entry stays unused so that a full ring
  // differs from an empty one: with 16 entries, producer index 15 and dequeue index 0, (15 + 1) %
  // 16 equals 0 and the ring is full.
  const uint64_t dequeueIndex = (erdp_ - eventBase_) / 16;
  if ((eventIndex_ + 1) % eventSize_ == dequeueIndex) return;  // event ring full: the event is lost
  uint8_t* slot = at(eventBase_ + uint64_t(eventIndex_) * 16, 16);
  if (slot == nullptr) return;
  // The cycle bit comes from the producer state alone, whatever the caller put in control.
  const uint32_t trb[4] = {uint32_t(parameter), uint32_t(parameter >> 32), status,
                           (control & ~kCycle) | (eventCycle_ ? kCycle : 0)};
  std::memcpy(slot, trb, 16);
  // Flipping the cycle at each wrap lets the driver tell new entries from those of the previous
  // round.
  if (++eventIndex_ == eventSize_) {
    eventIndex_ = 0;
    eventCycle_ = !eventCycle_;
  }
  // Pending and status bits are set even with interrupts off, so a polling driver sees them. The
  // signal itself waits for the Hold to end.
  iman_ |= kImanPending;
  usbsts_ |= kStsEvent;
  if ((iman_ & kImanEnable) != 0 && (usbcmd_ & kCmdInterrupts) != 0) interruptDue_ = true;
}

void XhciModel::postPortChange(uint32_t index) {
  usbsts_ |= kStsPortChange;
  // Port ids count from 1 and sit in the top byte of the first dword: index 0 gives 0x01000000.
  postEvent(uint64_t(index + 1) << 24, uint32_t(kSuccess) << 24, uint32_t(kTrbPortEvent) << 10);
}

void XhciModel::runCommands() {
  // The bound ends the loop even if link TRBs lead in a circle.
  for (int guard = 0; guard < 4096 && commandRunning_; ++guard) {
    uint32_t trb[4];
    readTrb(commandDequeue_, trb);
    // A cycle mismatch marks the end of the driver's work. The ring stays running and waits here
    // for the next doorbell.
    if (((trb[3] & kCycle) != 0) != commandCycle_) return;
    if (trbType(trb) == kTrbLink) {
      // The toggle bit marks the link where the ring wraps, from which the driver writes the
      // opposite cycle value.
      if ((trb[3] & kToggle) != 0) commandCycle_ = !commandCycle_;
      commandDequeue_ = pointer(trb) & ~0xFull;
      continue;
    }
    if (holdCount_ != 0) {
      // The dequeue pointer stays on the held command, so an abort can name it in its event.
      --holdCount_;
      holding_ = true;
      return;
    }
    uint8_t slotId = uint8_t(trb[3] >> 24);
    // slotId goes by reference because Enable Slot replaces it with the slot it picked, which the
    // event must report.
    uint8_t code = execute(trb, slotId);
    // Posted before the pointer moves, since the event carries the address of the command it
    // completes.
    postEvent(commandDequeue_, uint32_t(code) << 24, uint32_t(kTrbCommandEvent) << 10 | uint32_t(slotId) << 24);
    commandDequeue_ += 16;
  }
}

uint8_t XhciModel::execute(const uint32_t trb[4], uint8_t& slotId) {
  const uint8_t type = trbType(trb);
  // Logged ahead of the injected failure, so failed commands appear in the log too.
  commandLog_.push_back(type);
  if (failCount_ != 0) {
    --failCount_;
    return failCode_;
  }
  const uint32_t dci = (trb[3] >> 16) & 0x1F;
  const bool slotValid = slotId != 0 && slotId <= kMaxSlots && slots_[slotId].enabled;
  switch (type) {
    case kTrbNoOp: return kSuccess;
    case kTrbEnableSlot:
      // The lowest free slot wins and starts from a blank state. When all are taken, the event
      // reports slot 0 with the no-slots code.
      for (uint8_t i = 1; i <= kMaxSlots; ++i) {
        if (!slots_[i].enabled) {
          slots_[i] = Slot{};
          slots_[i].enabled = true;
          slotId = i;
          return kSuccess;
        }
      }
      slotId = 0;
      return kNoSlots;
    case kTrbDisableSlot:
      if (!slotValid) return kSlotNotEnabled;
      slots_[slotId] = Slot{};
      return kSuccess;
    case kTrbAddressDevice:
      if (!slotValid) return kSlotNotEnabled;
      return addressDevice(slotId, pointer(trb), (trb[3] & kBlockSetAddress) != 0);
    case kTrbConfigureEndpoint:
      if (!slotValid) return kSlotNotEnabled;
      return configureEndpoints(slotId, pointer(trb), (trb[3] & kDeconfigure) != 0);
    // Accepted without reading the input context.
    case kTrbEvaluateContext: return slotValid ? kSuccess : kSlotNotEnabled;
    case kTrbResetEndpoint: {
      if (!slotValid) return kSlotNotEnabled;
      Endpoint& ep = slots_[slotId].endpoints[dci];
      if (ep.state != kStateHalted) return kContextState;
      // The dequeue pointer still names the TD that failed. Without a Set TR Dequeue command, the
      // next doorbell would run that TD again.
      ep.state = kStateStopped;
      writeEndpointState(slotId, dci);
      return kSuccess;
    }
    case kTrbStopEndpoint: {
      if (!slotValid) return kSlotNotEnabled;
      Endpoint& ep = slots_[slotId].endpoints[dci];
      if (ep.state == kStateDisabled) return kEndpointNotEnabled;
      if (ep.state != kStateRunning) return kContextState;
      ep.state = kStateStopped;
      writeEndpointState(slotId, dci);
      // A TD handed over but not done (an IN transfer the device NAKs)
      // ends with a Stopped event.
      uint32_t pending[4];
      // The event goes to the first TRB with its whole length as residual: a waiting 512-byte IN
      // reports 512 bytes left. Nothing is posted if the ring is empty or stands at a link.
      readTrb(ep.dequeue, pending);
      if (((pending[3] & kCycle) != 0) == ep.cycle && trbType(pending) != kTrbLink)
        transferEvent(ep.dequeue, kStopped, pending[2] & 0x1FFFF, slotId, dci);
      return kSuccess;
    }
    case kTrbSetDequeue: {
      if (!slotValid) return kSlotNotEnabled;
      Endpoint& ep = slots_[slotId].endpoints[dci];
      // The pointer may move only while the endpoint is stopped. Bit 0 of the new pointer carries
      // the cycle value expected there.
      if (ep.state != kStateStopped) return kContextState;
      ep.dequeue = pointer(trb) & ~0xFull;
      ep.cycle = (trb[0] & kCycle) != 0;
      writeEndpointState(slotId, dci);
      return kSuccess;
    }
    default: return kTrbError;
  }
}

UsbDeviceModel* XhciModel::routed(uint32_t port, uint32_t route) {
  if (port == 0 || port > kMaxPorts || !ports_[port - 1].enabled) return nullptr;
  UsbDeviceModel* device = ports_[port - 1].device;
  // Each 4-bit digit of the route names a hub port, lowest digit first, and 0 ends the path. Route
  // 0x21 means port 1 of the first hub, then port 2 of the hub plugged in there. A disabled port
  // on the way yields null.
  for (uint32_t tier = 0; device != nullptr && tier < kRouteTiers; ++tier) {
    const uint8_t hubPort = uint8_t((route >> (4 * tier)) & 0xF);
    if (hubPort == 0) break;
    device = device->downstream(hubPort);
  }
  return device;
}

uint8_t XhciModel::addressDevice(uint8_t slotId, uint64_t input, bool blockSetAddress) {
  // The input holds a control context, the slot context at byte 32 and the endpoint 0 context at
  // byte 64. The output context is found through the slot's 8-byte entry in the table at DCBAAP.
  const uint8_t* in = at(input, kContextSize * 3);
  uint8_t* out = nullptr;
  if (const uint8_t* entry = at(dcbaap_ + 8u * slotId, 8)) {
    uint64_t output;
    std::memcpy(&output, entry, 8);
    out = at(output, kContextSize * 32);
  }
  if (in == nullptr || out == nullptr) return kTrbError;
  uint32_t slotContext[8];
  std::memcpy(slotContext, in + kContextSize, sizeof slotContext);
  const uint32_t port = (slotContext[1] >> 16) & 0xFF;
  UsbDeviceModel* device = routed(port, slotContext[0] & kRouteMask);
  // The failure checks all come before the slot is touched, so a failed command leaves it as it
  // was.
  if (device == nullptr) return kTransactionError;
  Slot& slot = slots_[slotId];
  if (slot.port == 0 && !blockSetAddress) {
    std::vector<uint8_t> none;
    // The slot ID doubles as the USB address, and the output slot context reports the same number.
    device->control({0, usb::kRequestSetAddress, slotId, 0, 0}, none);
  }
  // A nonzero port is what lets runEndpoint() serve this slot.
  slot.port = port;
  slot.device = device;
  uint32_t ep0[8];
  std::memcpy(ep0, in + 2 * kContextSize, sizeof ep0);
  Endpoint& ep = slot.endpoints[1];
  ep.dequeue = (uint64_t(ep0[2]) | uint64_t(ep0[3]) << 32) & ~0xFull;
  ep.cycle = (ep0[2] & kCycle) != 0;
  ep.state = kStateRunning;
  slotContext[3] = slotId | 2u << 27;  // USB address, Addressed
  std::memcpy(out, slotContext, sizeof slotContext);
  std::memcpy(out + kContextSize, ep0, sizeof ep0);
  // Comes after the copies, so the live state and dequeue pointer replace those of the input
  // context.
  writeEndpointState(slotId, 1);
  return kSuccess;
}

uint8_t XhciModel::configureEndpoints(uint8_t slotId, uint64_t input, bool deconfigure) {
  Slot& slot = slots_[slotId];
  if (deconfigure) {
    // Endpoint 0 (DCI 1) is kept, so control transfers still work after a deconfigure.
    for (uint32_t dci = 2; dci < 32; ++dci) slot.endpoints[dci] = Endpoint{};
    return kSuccess;
  }
  const uint8_t* in = at(input, kContextSize * 33);
  if (in == nullptr) return kTrbError;
  uint32_t drop, add;
  std::memcpy(&drop, in, 4);
  std::memcpy(&add, in + 4, 4);
  // Drops are done before adds, so an endpoint named in both masks starts afresh from its new
  // context.
  for (uint32_t dci = 2; dci < 32; ++dci) {
    if ((drop & (1u << dci)) != 0) slot.endpoints[dci] = Endpoint{};
  }
  for (uint32_t dci = 2; dci < 32; ++dci) {
    if ((add & (1u << dci)) == 0) continue;
    uint32_t context[8];
    // The leading control context shifts the input by one: DCI 3 is read at 32 * 4 = 128 but
    // stored in the output context at 32 * 3 = 96.
    std::memcpy(context, in + kContextSize * (dci + 1), sizeof context);
    if (((context[1] >> 3) & 7) == 0) return kTrbError;  // no endpoint type
    Endpoint& ep = slot.endpoints[dci];
    ep.dequeue = (uint64_t(context[2]) | uint64_t(context[3]) << 32) & ~0xFull;
    ep.cycle = (context[2] & kCycle) != 0;
    ep.state = kStateRunning;
    if (const uint8_t* entry = at(dcbaap_ + 8u * slotId, 8)) {
      uint64_t output;
      std::memcpy(&output, entry, 8);
      if (uint8_t* out = at(output, kContextSize * 32)) std::memcpy(out + kContextSize * dci, context, sizeof context);
    }
    writeEndpointState(slotId, dci);
  }
  return kSuccess;
}

// Publishes the model's endpoint state to the guest: state in the low three bits of dword 0,
// dequeue pointer at byte 8 with the cycle in bit 0. Other fields keep their contents, and a
// missing output context is skipped.
void XhciModel::writeEndpointState(uint8_t slotId, uint32_t dci) {
  const uint8_t* entry = at(dcbaap_ + 8u * slotId, 8);
  if (entry == nullptr) return;
  uint64_t output;
  std::memcpy(&output, entry, 8);
  uint8_t* context = at(output + uint64_t(kContextSize) * dci, kContextSize);
  if (context == nullptr) return;
  const Endpoint& ep = slots_[slotId].endpoints[dci];
  uint32_t dw0;
  std::memcpy(&dw0, context, 4);
  dw0 = (dw0 & ~7u) | ep.state;
  std::memcpy(context, &dw0, 4);
  const uint64_t dequeue = ep.dequeue | (ep.cycle ? 1 : 0);
  std::memcpy(context + 8, &dequeue, 8);
}

// Gathers one whole TD without moving the endpoint. The position after it comes back in next and
// nextCycle, which the caller stores once the TD is done; false means the TD is not complete yet.
bool XhciModel::collectTd(Endpoint& ep, std::vector<Trb>& td, uint64_t& next, bool& nextCycle, bool control) {
  next = ep.dequeue;
  nextCycle = ep.cycle;
  for (int guard = 0; guard < 4096; ++guard) {
    Trb t;
    t.address = next;
    readTrb(next, t.dw);
    // Also hit in the middle of a TD when the driver has handed over only part of it; the TRBs
    // gathered so far are read again next time.
    if (((t.dw[3] & kCycle) != 0) != nextCycle) return false;
    if (trbType(t.dw) == kTrbLink) {
      if ((t.dw[3] & kToggle) != 0) nextCycle = !nextCycle;
      next = pointer(t.dw) & ~0xFull;
      continue;
    }
    td.push_back(t);
    next += 16;
    // Control stages are separate TRBs without a chain between them, so a control TD runs up to
    // its status stage. Other TDs end at the first TRB whose chain bit is clear.
    if (control ? trbType(t.dw) == kTrbStatus : (t.dw[3] & kChain) == 0) return true;
  }
  return false;
}

void XhciModel::kicked() {
  Hold hold(*this);
  if ((usbcmd_ & kCmdRun) == 0) return;
  for (uint8_t slotId = 1; slotId <= kMaxSlots; ++slotId) {
    if (!slots_[slotId].enabled) continue;
    // Odd DCIs from 3 up are the IN endpoints: DCI 3 is address 0x81. A kick does not say which
    // device has data, so the running IN endpoints of all enabled slots are tried.
    for (uint32_t dci = 3; dci < 32; dci += 2) {
      if (slots_[slotId].endpoints[dci].state == kStateRunning) runEndpoint(slotId, dci);
    }
  }
}

void XhciModel::runEndpoint(uint8_t slotId, uint32_t dci) {
  Slot& slot = slots_[slotId];
  // A slot whose root port lost its device (a hub with all behind it) is dead.
  if (slot.port == 0 || ports_[slot.port - 1].device == nullptr || slot.device == nullptr) return;
  Endpoint& ep = slot.endpoints[dci];
  // Takes TD after TD until the ring runs dry, the device has nothing, or the endpoint halts; the
  // bound limits the work done by one doorbell or kick.
  for (int guard = 0; guard < 4096 && ep.state == kStateRunning; ++guard) {
    std::vector<Trb> td;
    uint64_t next;
    bool nextCycle;
    if (!collectTd(ep, td, next, nextCycle, dci == 1)) return;
    if (dci == 1) {
      if (controlHoldCount_ != 0) {
        --controlHoldCount_;
        return;  // the TD stays at the dequeue pointer
      }
      runControl(slotId, ep, td);
    } else if (!runData(slotId, dci, ep, td)) {
      return;  // the device has nothing yet
    }
    // Leaves the dequeue pointer on the failed TD and publishes the halt, so the driver can see
    // where the ring stopped.
    if (ep.state == kStateHalted) {
      writeEndpointState(slotId, dci);
      return;
    }
    ep.dequeue = next;
    ep.cycle = nextCycle;
  }
}

// The low 24 status bits carry the bytes not transferred. The control word for slot 1 and DCI 3 is
// 0x01038000 before the cycle bit is added.
void XhciModel::transferEvent(uint64_t trb, uint8_t code, uint32_t residual, uint8_t slotId, uint32_t dci) {
  postEvent(trb, uint32_t(code) << 24 | (residual & 0xFFFFFF),
            uint32_t(kTrbTransferEvent) << 10 | dci << 16 | uint32_t(slotId) << 24);
}

void XhciModel::setCapture(UsbmonCapture* capture) {
  Hold hold(*this);
  capture_ = capture;
}

void XhciModel::runControl(uint8_t slotId, Endpoint& ep, const std::vector<Trb>& td) {
  UsbDeviceModel* device = slots_[slotId].device;
  const Trb& setupTrb = td.front();
  const Trb& statusTrb = td.back();
  // A data stage counts only as the middle one of exactly three TRBs; a two-stage request has
  // none.
  const Trb* dataTrb = td.size() == 3 && trbType(td[1].dw) == kTrbData ? &td[1] : nullptr;
  if (trbType(setupTrb.dw) != kTrbSetup || trbType(statusTrb.dw) != kTrbStatus) {
    transferEvent(setupTrb.address, kTrbError, 0, slotId, 1);
    return;
  }
  // The setup packet lies in the TRB itself. Dwords 0x01000680 and 0x00120000 decode to type 0x80,
  // request 6, value 0x0100, index 0 and length 18.
  UsbSetup setup{uint8_t(setupTrb.dw[0]), uint8_t(setupTrb.dw[0] >> 8), uint16_t(setupTrb.dw[0] >> 16),
                 uint16_t(setupTrb.dw[1]), uint16_t(setupTrb.dw[1] >> 16)};
  std::vector<uint8_t> data;
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
  bool in = false;
  if (dataTrb != nullptr) {
    length = dataTrb->dw[2] & 0x1FFFF;
    in = (dataTrb->dw[3] & kDirIn) != 0;
    buffer = at(pointer(dataTrb->dw), length);
    if (buffer == nullptr) {
      transferEvent(dataTrb->address, kTrbError, length, slotId, 1);
      return;
    }
    if (!in) data.assign(buffer, buffer + length);
  }
  // Copied before the call because the device replaces data with its answer, while the capture
  // needs what was sent.
  const std::vector<uint8_t> sent = in ? std::vector<uint8_t>() : data;
  controlLog_.push_back(setup.request);
  // Nak counts as a stall here too; a control TD is not kept for a later try.
  const bool stalled = device->control(setup, data) != UsbResult::Ok;
  if (capture_ != nullptr) {
    std::vector<uint8_t> answer;
    if (in && !stalled) answer.assign(data.begin(), data.begin() + long(std::min<size_t>(data.size(), length)));
    capture_->control(slotId, setup, sent, answer, stalled);
  }
  if (stalled) {
    ep.state = kStateHalted;
    // The stall is reported on the data stage if there is one, otherwise on the status stage, with
    // the full length as residual.
    transferEvent(dataTrb != nullptr ? dataTrb->address : statusTrb.address, kStall, length, slotId, 1);
    return;
  }
  if (dataTrb != nullptr && in) {
    const uint32_t n = std::min<uint32_t>(uint32_t(data.size()), length);
    std::memcpy(buffer, data.data(), n);
    // An 18-byte answer to a 255-byte request leaves a residual of 237. The data stage then
    // reports a short packet if it asked for an event on completion or on short packets.
    const uint32_t residual = length - n;
    if ((dataTrb->dw[3] & kIoc) != 0 || (residual != 0 && (dataTrb->dw[3] & kIsp) != 0))
      transferEvent(dataTrb->address, residual != 0 ? kShortPacket : kSuccess, residual, slotId, 1);
  } else if (dataTrb != nullptr && (dataTrb->dw[3] & kIoc) != 0) {
    transferEvent(dataTrb->address, kSuccess, 0, slotId, 1);
  }
  if ((statusTrb.dw[3] & kIoc) != 0) transferEvent(statusTrb.address, kSuccess, 0, slotId, 1);
}

// Returns false only when the device NAKs, which keeps the TD queued for the next doorbell or
// kick. A finished TD and one that halted the endpoint both return true.
bool XhciModel::runData(uint8_t slotId, uint32_t dci, Endpoint& ep, const std::vector<Trb>& td) {
  UsbDeviceModel* device = slots_[slotId].device;
  // DCI 3 becomes 0x81 and DCI 4 becomes 0x02.
  const uint8_t address = uint8_t(dci / 2 | ((dci & 1) != 0 ? 0x80 : 0));
  uint32_t total = 0;
  // All TRBs are checked before the device is called, so a bad one halts the endpoint with no data
  // moved.
  for (const Trb& t : td) {
    const uint8_t type = trbType(t.dw);
    if ((type != kTrbNormal && type != kTrbIsoch) || at(pointer(t.dw), t.dw[2] & 0x1FFFF) == nullptr) {
      transferEvent(t.address, kTrbError, 0, slotId, dci);
      ep.state = kStateHalted;
      return true;
    }
    total += t.dw[2] & 0x1FFFF;
  }
  std::vector<uint8_t> data;
  if ((address & 0x80) == 0) {
    // The pieces are joined so that the device sees one transfer, however the driver split the
    // buffer.
    for (const Trb& t : td) {
      const uint8_t* p = at(pointer(t.dw), t.dw[2] & 0x1FFFF);
      data.insert(data.end(), p, p + (t.dw[2] & 0x1FFFF));
    }
    // Written before the device runs, because a kick from within bulkOut() can put an IN
    // transfer's records in between.
    const uint64_t captured = capture_ != nullptr ? capture_->bulkSubmit(slotId, address, total, data) : 0;
    const bool stalled = device->bulkOut(address, data) != UsbResult::Ok;
    if (capture_ != nullptr) capture_->bulkComplete(captured, slotId, address, data, stalled);
    if (stalled) {
      ep.state = kStateHalted;
      transferEvent(td.front().address, kStall, total, slotId, dci);
      return true;
    }
    for (const Trb& t : td) {
      if ((t.dw[3] & kIoc) != 0) transferEvent(t.address, kSuccess, 0, slotId, dci);
    }
    return true;
  }
  const UsbResult result = device->bulkIn(address, total, data);
  if (result == UsbResult::Nak) return false;
  if (capture_ != nullptr) {
    // IN submissions are written only after the device has answered, so polls that end in a NAK
    // leave no records.
    const uint64_t captured = capture_->bulkSubmit(slotId, address, total, {});
    capture_->bulkComplete(captured, slotId, address, data, result == UsbResult::Stall);
  }
  if (result == UsbResult::Stall) {
    ep.state = kStateHalted;
    transferEvent(td.front().address, kStall, total, slotId, dci);
    return true;
  }
  size_t taken = 0;
  bool shortSeen = false;
  for (const Trb& t : td) {
    const uint32_t length = t.dw[2] & 0x1FFFF;
    // Spreads the answer over the buffers in order. With 600 bytes and two 512-byte TRBs, the
    // first takes 512 and leaves none, the second takes 88 and leaves 424.
    const uint32_t n = uint32_t(std::min<size_t>(length, data.size() - taken));
    if (n != 0) std::memcpy(at(pointer(t.dw), length), data.data() + taken, n);
    taken += n;
    const uint32_t residual = length - n;
    // Only the first TRB that comes up short honours the short-packet flag; later ones report only
    // if they ask for an event on completion.
    const bool shortHere = residual != 0 && !shortSeen;
    if (residual != 0) shortSeen = true;
    if ((t.dw[3] & kIoc) != 0 || (shortHere && (t.dw[3] & kIsp) != 0))
      transferEvent(t.address, shortSeen ? kShortPacket : kSuccess, residual, slotId, dci);
  }
  return true;
}

}  // namespace devices
