/*
 * Models one network function at register level: register writes, command descriptors in guest
 * memory and frames from the wire go in, and memory writes, frames and interrupts come out. A
 * write of either command queue's tail wakes a firmware thread, which takes the descriptors, runs
 * them and writes the answers back, while a transmit doorbell is served within the register write
 * itself. The registers, queue heads and link state are shared under lock_, and methods ending in
 * Locked expect it held. What has to leave the model is gathered in an Outbox. Interrupt causes
 * pass through raiseLocked to sendPendingLocked, which sends, holds or leaves them pending.
 */
#include "devices/ice/ice_model.h"

#include "devices/ethernet_frame.h"
#include "devices/little_endian.h"
#include "machine/machine.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace devices::ice {

namespace {

constexpr uint32_t kPortNumber = 0;
constexpr uint16_t kSwitchId = 1;
constexpr uint16_t kPfNumber = 0;
constexpr uint32_t kQueueAllocation = kQallocValid | 63u << 16;  // queues 0 to 63
constexpr uint32_t kPortPacketBuffer = 0x3F000;
// How far ahead of a tail write the firmware's answer is due in virtual time.
constexpr uint64_t kFirmwareLatency = 100;  // 10 us

}  // namespace

machine::PciDeviceSpec pciSpec(uint8_t device, uint64_t bar0, uint64_t bar3, uint8_t interruptLine) {
  machine::PciDeviceSpec s = nicFunctionSpec({0x1592, kBar0Size, 3, 0x10000, 64, 0x8000}, device, bar0, bar3,
                                             interruptLine);
  s.subsystemId = 0x0002;
  return s;
}

IceModel::IceModel(machine::Machine& machine, uint8_t device, net::Switch* wire, const uint8_t (&mac)[6])
    : PciNicModel(machine, device, wire, mac, kBar0Size), throttle_(machine.clock(), [this] {
        // A message held back by the throttle goes out from here. sendPendingLocked tests the
        // pending flag and the enable bit again, because a reset or a masked vector may have
        // overtaken the wait.
        runLocked([this](Outbox& out) {
          throttle_.timerRanLocked();
          sendPendingLocked(out);
        });
      }) {
  std::memcpy(stationMac_, mac, 6);
  {
    std::lock_guard<std::mutex> guard(lock_);
    resetLocked();
  }
  connect();
  // The thread starts last, so that it finds the registers already reset.
  firmware_ = std::thread([this] { firmwareThread(); });
}

IceModel::~IceModel() {
  // Teardown order matters: the throttle stops first, then the firmware thread is joined, then the
  // sync timer is drained, and only then does the model disconnect. Both condition variables are
  // notified because a clock callback may be waiting on firmwareIdle_, and stop_ makes idleLocked
  // true for it.
  throttle_.stop(lock_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  firmwareWake_.notify_all();
  firmwareIdle_.notify_all();
  firmware_.join();
  // A sync timer still armed must not reach a model that is gone.
  while (true) {
    std::unique_lock<std::mutex> guard(lock_);
    // A successful cancel means the callback will not run. Otherwise it is due or already running
    // and needs lock_, so the loop lets go of the lock and sleeps. Both conditions are tested
    // because the callback clears syncTimerArmed_ before it waits and is then visible only through
    // syncRunning_.
    if (syncTimerArmed_ && machine_.clock().cancel(syncTimer_)) syncTimerArmed_ = false;
    if (!syncTimerArmed_ && syncRunning_ == 0) break;
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  disconnect();
}

// ---- reset, registers ------------------------------------------------------------------

void IceModel::resetLocked() {
  // Zeroed registers leave the command queues disabled and the vector masked. counters_, phy_, the
  // partner's presence and the answers set by tests are not touched here. The link goes down
  // without an event and stays down until kSetupLink enables it again.
  std::fill(regs_.begin(), regs_.end(), 0);
  reg(kPfFuncRid) = kPfNumber;
  reg(kPflanRxQalloc) = kQueueAllocation;
  reg(kPflanTxQalloc) = kQueueAllocation;
  for (uint32_t port = 0; port < 8; ++port) reg(kGlrpbSps + 4 * port) = kPortPacketBuffer;
  txQueues_.clear();
  rxHead_.clear();
  pending_ = false;
  everSent_ = false;
  linkEnabled_ = false;
  linkEventsOn_ = false;
  eventMask_ = 0;
  defaultRule_ = false;
  phyTimerStarted_ = false;
  maxFrame_ = 1518;
  lastLink_ = false;
  std::memcpy(stationMac_, mac_, 6);
}

uint32_t IceModel::readLocked(uint32_t offset) {
  // A counter is one 64-bit entry under an offset that is a multiple of 8, and bit 2 of the offset
  // picks the half: for a counter at 0x100, a read of 0x104 returns bits 32 and up.
  auto c = counters_.find(offset & ~7u);
  if (c != counters_.end()) return offset & 4 ? uint32_t(c->second >> 32) : uint32_t(c->second);
  return offset == kPfintOicr ? readToClear(kPfintOicr) : reg(offset);
}

void IceModel::writeLocked(uint32_t offset, uint32_t value, Outbox& out) {
  if (counters_.count(offset & ~7u) != 0) return;  // counters are read-only
  if (offset == kPfgenCtrl) {
    // The function reset completes at once; the request bit reads back 0.
    if (value & kPfgenCtrlReset) resetLocked();
    return;
  }
  // Writes to these are dropped: causes are cleared by reading, and the identity and queue
  // allocation come from the reset.
  if (offset == kPfintOicr || offset == kPfFuncRid || offset == kPflanRxQalloc || offset == kPflanTxQalloc) return;
  if (offset == kAdminRegisters.atqh || offset == kSidebandRegisters.atqh || offset == kAdminRegisters.arqh ||
      offset == kSidebandRegisters.arqh) {
    // Heads are the firmware's; software may only clear them while setting a queue up.
    reg(offset) = value;
    return;
  }
  // The value is stored before the dispatch because the handlers below read it back from the
  // register: the tail in pendingLocked, the enable bit in sendPendingLocked, the doorbell in
  // transmitLocked.
  reg(offset) = value;
  if (offset == kAdminRegisters.atqt || offset == kSidebandRegisters.atqt) {
    kick();
    return;
  }
  if (offset == kGlintDynCtl0) {
    // Enabling the vector sends at once what became pending while it was masked, unless the
    // throttle still holds it.
    sendPendingLocked(out);
    return;
  }
  if (offset >= kQrxCtrl && offset < kQrxCtrl + 4 * kQueues) {
    const uint32_t q = (offset - kQrxCtrl) / 4;
    // The status bit follows the request bit within the same write, so a driver's first poll sees
    // the change. An entry in rxHead_ is what marks a queue as enabled for receiveLocked, and
    // enabling starts it again at descriptor 0.
    if (value & kQrxCtrlRequest) {
      reg(offset) = value | kQrxCtrlStatus;
      rxHead_[q] = 0;
    } else {
      reg(offset) = value & ~kQrxCtrlStatus;
      rxHead_.erase(q);
    }
    return;
  }
  if (offset >= kQtxCommDbell && offset < kQtxCommDbell + 4 * kTxQueues) {
    transmitLocked((offset - kQtxCommDbell) / 4, out);
    return;
  }
}

uint64_t IceModel::readBar(uint32_t offset, unsigned width) {
  if (width != 8) return PciNicModel::readBar(offset, width);
  if (offset >= kBar0Size || (offset & 7) != 0) return ~uint64_t(0);
  // Both halves are read under one hold of the lock, so a 64-bit counter cannot change between
  // them. Misaligned or out-of-range reads return all ones.
  std::lock_guard<std::mutex> guard(lock_);
  return uint64_t(readLocked(offset)) | uint64_t(readLocked(offset + 4)) << 32;
}

void IceModel::writeBar(uint32_t offset, unsigned width, uint64_t value) {
  if (width != 8) {
    PciNicModel::writeBar(offset, width, value);
    return;
  }
  if (offset >= kBar0Size || (offset & 7) != 0) return;
  // A 64-bit write acts as two register writes, low half first, with the side effects of each, but
  // no other thread gets in between.
  runLocked([&](Outbox& out) {
    writeLocked(offset, uint32_t(value), out);
    writeLocked(offset + 4, uint32_t(value >> 32), out);
  });
}

uint64_t IceModel::peek(uint32_t offset) {
  std::lock_guard<std::mutex> guard(lock_);
  // Looks up the exact offset, so a counter is returned whole and only under its base offset.
  // Unlike readLocked, this does not clear the cause register.
  auto c = counters_.find(offset);
  if (c != counters_.end()) return c->second;
  return offset < kBar0Size ? reg(offset) : ~0u;
}

void IceModel::setCounter(uint32_t offset, uint64_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  // The offset must be a multiple of 8, or readLocked and writeLocked, which round down to 8, will
  // not find the counter.
  counters_[offset] = value & kCounterMask;
}

void IceModel::count(uint32_t base, uint64_t amount) {
  uint64_t& c = counter(base + 8 * kPortNumber);
  // The masked sum wraps to 0 past the counter's width, so a driver that takes differences can be
  // tested across the wrap.
  c = (c + amount) & kCounterMask;
}

// ---- interrupts -------------------------------------------------------------------------

void IceModel::raiseLocked(uint32_t causeControl, Outbox& out) {
  // The event bit is always shown, the queue bits only as far as the driver enabled them.
  reg(kPfintOicr) |= kOicrEvent | (reg(kPfintOicrEna) & kOicrQueue);
  const uint32_t index = (reg(causeControl) >> kCauseItrShift) & kItrIndexMask;
  const uint64_t intervalNs =
      index == kItrNone ? 0 : uint64_t(reg(kGlintItr0 + kGlintItrStride * index) & kItrIntervalMask) * kItrUnitNs;
  const uint64_t due = InterruptThrottle::dueTime(everSent_, lastSent_, intervalNs);
  // The earliest due time wins, so an urgent cause shortens the wait of a slower one: with 500
  // pending, a new cause due at 300 moves the message to 300, while one due at 700 changes
  // nothing.
  pendingDue_ = pending_ ? std::min(pendingDue_, due) : due;
  pending_ = true;
  sendPendingLocked(out);
}

void IceModel::sendPendingLocked(Outbox& out) {
  // Tried from three places: when a cause is raised, when the driver writes the vector's control
  // register, and when the throttle's timer runs. A masked vector keeps pending_ set, so nothing
  // is lost until the next try.
  if (!pending_ || (reg(kGlintDynCtl0) & kDynCtlEnable) == 0) return;
  const uint64_t now = machine_.clock().now();
  if (now < pendingDue_) {
    throttle_.holdUntilLocked(pendingDue_);
    return;
  }
  // The message shows its causes again even when the routine read them
  // (and cleared them) meanwhile. Vector 0 disables itself when it fires,
  // until the driver enables it again.
  reg(kPfintOicr) |= kOicrEvent | (reg(kPfintOicrEna) & kOicrQueue);
  reg(kGlintDynCtl0) &= ~kDynCtlEnable;
  pending_ = false;
  lastSent_ = now;
  everSent_ = true;
  out.interrupt = true;
}

// ---- firmware ---------------------------------------------------------------------------

void IceModel::setFirmwareRunning(bool running) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    firmwareRunning_ = running;
  }
  firmwareWake_.notify_all();
  // A stopped firmware counts as idle, so a clock callback waiting for it has to test again.
  firmwareIdle_.notify_all();
}

void IceModel::setReturnValue(uint16_t opcode, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  returnValues_[opcode] = value;
}

void IceModel::ignoreOpcode(uint16_t opcode, bool ignore) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ignore) {
    ignored_.insert(opcode);
  } else {
    ignored_.erase(opcode);
  }
}

std::vector<uint32_t> IceModel::completedOpcodes() {
  std::lock_guard<std::mutex> guard(lock_);
  return completed_;
}

std::vector<uint8_t> IceModel::lastCommand(uint16_t opcode) {
  std::lock_guard<std::mutex> guard(lock_);
  // Empty when no such command has been taken; ignored opcodes are not recorded either.
  return lastCommand_[opcode];
}

std::vector<uint8_t> IceModel::lastBuffer(uint16_t opcode) {
  std::lock_guard<std::mutex> guard(lock_);
  return lastBuffer_[opcode];
}

void IceModel::setSwitchAnswer(uint16_t portWord, uint16_t vsiWord, uint16_t vsiFunction) {
  std::lock_guard<std::mutex> guard(lock_);
  switchAnswerSet_ = true;
  switchAnswer_[0] = portWord;
  switchAnswer_[1] = vsiWord;
  switchAnswer_[2] = vsiFunction;
}

void IceModel::clearSwitchAnswer() {
  std::lock_guard<std::mutex> guard(lock_);
  switchAnswerSet_ = false;
}

uint32_t IceModel::phyRegister(uint32_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  return phy_[address];
}

void IceModel::setPhyTimeOffset(uint64_t nanoseconds) {
  std::lock_guard<std::mutex> guard(lock_);
  phyTimeOffset_ = nanoseconds;
}

uint64_t IceModel::phyTimeNs() const { return clockNs() + phyTimeOffset_; }

bool IceModel::pendingLocked(const CommandQueue& q) {
  const QueueRegisters& r = *q.registers;
  const uint32_t entries = reg(r.atqlen) & kQueueLenMask;
  if ((reg(r.atqlen) & kQueueLenEnable) == 0 || entries == 0) return false;
  // Head equal to tail means an empty ring. An index outside the ring also counts as nothing to
  // do: the head wraps at entries and would never reach such a tail, so serveLocked would not end.
  return reg(r.atqh) != reg(r.atqt) && reg(r.atqt) < entries && reg(r.atqh) < entries;
}

bool IceModel::idleLocked() {
  // With the firmware stopped nothing will drain the rings, and waiting for that would only use up
  // the callback's full time limit.
  if (!firmwareRunning_ || stop_) return true;
  return !pendingLocked({&kAdminRegisters, kPfintFwCtl, false}) &&
         !pendingLocked({&kSidebandRegisters, kPfintSbCtl, true});
}

void IceModel::kick() {
  firmwareWake_.notify_all();
  // Called with lock_ held. One armed timer covers several tail writes, since its callback waits
  // until both rings are drained.
  if (syncTimerArmed_) return;
  syncTimerArmed_ = true;
  // Ties the host thread to virtual time: for a tail written at 1000 the callback runs at 1100 and
  // holds the clock there until the firmware is idle, so a driver polling in virtual time does not
  // time out merely because the host was slow to schedule the thread.
  syncTimer_ = machine_.clock().addTimer(machine_.clock().now() + kFirmwareLatency, [this] {
    std::unique_lock<std::mutex> guard(lock_);
    // Cleared before the wait, which releases lock_, so that a tail write arriving meanwhile can
    // arm a timer of its own.
    syncTimerArmed_ = false;
    ++syncRunning_;
    // Bounded on the host: a firmware that cannot run must not stop the clock for good.
    firmwareIdle_.wait_for(guard, std::chrono::seconds(5), [this] { return idleLocked(); });
    --syncRunning_;
  });
}

void IceModel::firmwareThread() {
  const CommandQueue admin{&kAdminRegisters, kPfintFwCtl, false};
  const CommandQueue sideband{&kSidebandRegisters, kPfintSbCtl, true};
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    firmwareWake_.wait(guard, [&] {
      return stop_ || (firmwareRunning_ && (pendingLocked(admin) || pendingLocked(sideband)));
    });
    if (stop_) break;
    Outbox out;
    serveLocked(admin, out);
    serveLocked(sideband, out);
    firmwareIdle_.notify_all();
    // The outbox is delivered without the lock. A tail written in that gap is not missed, because
    // the wait tests the rings before it sleeps.
    guard.unlock();
    flush(out);
    guard.lock();
  }
}

bool IceModel::serveLocked(const CommandQueue& q, Outbox& out) {
  const QueueRegisters& r = *q.registers;
  bool cause = false;
  while (firmwareRunning_ && pendingLocked(q)) {
    const uint32_t entries = reg(r.atqlen) & kQueueLenMask;
    const uint32_t head = reg(r.atqh);
    const uint64_t base = uint64_t(reg(r.atqbah)) << 32 | reg(r.atqbal);
    uint8_t* d = guestBytes(base + 32ull * head, 32);
    // The head moves before the descriptor is examined, so an unreachable or ignored one is used
    // up without an answer instead of being met again forever. In a ring of 64, head 63 goes to 0.
    reg(r.atqh) = (head + 1) % entries;
    if (d == nullptr) continue;
    const uint16_t flags = load16(d);
    const uint16_t opcode = load16(d + 2);
    if (ignored_.count(opcode) != 0) continue;
    // Copied before the command runs, so tests see what the driver posted and not the answer
    // written over it.
    lastCommand_[opcode].assign(d, d + 32);
    uint8_t* buffer = nullptr;
    uint16_t length = load16(d + 4);
    uint16_t result = kReturnOk;
    if (flags & kFlagBuffer) {
      // The descriptor holds the upper half of the buffer address first, at byte 24, and the lower
      // half at byte 28.
      const uint64_t address = uint64_t(load32(d + 24)) << 32 | load32(d + 28);
      // A read answer may run 4 bytes past a sideband request (the data word).
      const uint32_t span = uint32_t(length) + (q.sideband ? 4 : 0);
      buffer = guestBytes(address, span);
      // A length of 0 or above 4096, or a buffer outside guest memory, is answered with
      // kReturnInvalid and the command is not executed.
      if (length == 0 || length > 4096 || buffer == nullptr) {
        buffer = nullptr;
        result = kReturnInvalid;
      } else {
        lastBuffer_[opcode].assign(buffer, buffer + length);
      }
    }
    if (result == kReturnOk) {
      auto forced = returnValues_.find(opcode);
      // A value set by a test replaces the execution altogether, so even a forced kReturnOk
      // changes no state and fills no buffer.
      result = forced != returnValues_.end() ? forced->second : executeLocked(d, buffer, length, q.sideband, out);
    }
    // The result and the answer's data are in place before the done flag, which a polling driver
    // takes as the sign that the rest is valid.
    store16(d + 6, result);
    store16(d, uint16_t(flags | kFlagDone | kFlagComplete | (result != kReturnOk ? kFlagError : 0)));
    // Bit 16 tells the queues apart: opcode 0x0001 is logged as 0x10001 when it came over the
    // sideband queue.
    completed_.push_back(opcode | (q.sideband ? 0x10000u : 0));
    if ((flags & kFlagInterrupt) && !(flags & kFlagNoInterrupt) && (reg(q.causeControl) & kCauseEnable)) cause = true;
  }
  // One interrupt covers the whole batch, however many descriptors asked for one.
  if (cause) raiseLocked(q.causeControl, out);
  return cause;
}

uint16_t IceModel::executeLocked(uint8_t* d, uint8_t* buffer, uint16_t length, bool sideband, Outbox& out) {
  const uint16_t opcode = load16(d + 2);
  uint8_t* p = d + 16;
  if (sideband) return opcode == kNeighborDeviceRequest && buffer != nullptr ? sidebandLocked(buffer, length)
                                                                             : kReturnNotSupported;
  // A command that needs a buffer gets kReturnInvalid when it came without one or with one too
  // short for the bytes touched below.
  auto needs = [&](uint16_t bytes) { return buffer != nullptr && length >= bytes; };
  switch (opcode) {
    case kGetVersion:
      store32(p, 0x00010005);       // firmware 1.5
      store32(p + 4, 0x00040001);   // API 1.4
      return kReturnOk;
    case kQueueShutdown:
    case kSetPfContext:
    case kClearPxeMode:
    case kSetPortParams:
      return kReturnOk;
    case kListFunctionCaps:
    case kListDeviceCaps:
      if (!needs(16)) return kReturnInvalid;
      std::memset(buffer, 0, length);
      store32(p, 0);  // no capability records
      return kReturnOk;
    case kManageMacRead:
      if (!needs(8)) return kReturnInvalid;
      std::memset(buffer, 0, length);
      buffer[1] = uint8_t(kPortNumber);
      // Reports the address given at construction, not stationMac_, which kManageMacWrite changes
      // for the receive filter.
      std::memcpy(buffer + 2, mac_, 6);
      return kReturnOk;
    case kManageMacWrite:
      std::memcpy(stationMac_, p + 2, 6);
      return kReturnOk;
    case kGetSwitchConfig:
      if (!needs(12)) return kReturnInvalid;
      std::memset(buffer, 0, length);
      store16(buffer, switchAnswerSet_ ? switchAnswer_[0] : uint16_t(kPortNumber));  // type 0: physical port
      store16(buffer + 2, kSwitchId);
      store16(buffer + 4, kPfNumber);
      // The element's type sits in bits 14 and 15 above its number, so VSI 5 is reported as
      // 0x8005.
      store16(buffer + 6, switchAnswerSet_ ? switchAnswer_[1] : uint16_t(vsi_ | 2u << 14));  // type 2: VSI
      store16(buffer + 8, kSwitchId);
      store16(buffer + 10, switchAnswerSet_ ? switchAnswer_[2] : kPfNumber);
      store16(p, 2);
      return kReturnOk;
    case kGetVsiParams:
      if (!needs(1)) return kReturnInvalid;
      if ((load16(p) & 0x3FF) != vsi_) return kReturnNoEntry;
      std::memset(buffer, 0, length);
      return kReturnOk;
    case kAddSwitchRules: {
      if (!needs(16)) return kReturnInvalid;
      const uint32_t action = load32(buffer + 8);
      // Only a rule of type 5 from this port to the model's own VSI is taken. The VSI is in bits 4
      // to 13 of the action, so 0x50 names VSI 5. Once accepted, acceptLocked stops filtering by
      // address.
      if (load16(buffer + 4) != 5 || load16(buffer + 6) != kPortNumber || ((action >> 4) & 0x3FF) != vsi_) {
        return kReturnInvalid;
      }
      defaultRule_ = true;
      return kReturnOk;
    }
    case kQueryDefaultSchedTree:
      if (!needs(40)) return kReturnInvalid;
      std::memset(buffer, 0, length);
      store32(buffer + 36, schedulerParent_);
      return kReturnOk;
    case kGetPhyAbilities:
      if (!needs(24)) return kReturnInvalid;
      std::memset(buffer, 0, length);
      store64(buffer, 0x0000000000F00000ull);      // 100GBASE types
      store64(buffer + 8, 0x0000000000000003ull);
      buffer[16] = 0x17;                            // pauses, low power, link
      store16(buffer + 18, 0x0000);
      store16(buffer + 20, 0x0000);
      buffer[22] = 0x00;
      buffer[23] = 0x3D;                            // FEC options
      return kReturnOk;
    case kSetPhyConfig:
      if (!needs(24)) return kReturnInvalid;
      if (load32(p) != kPortNumber) return kReturnInvalid;
      phyCapabilities_ = buffer[16];
      return kReturnOk;
    case kSetMacConfig:
      maxFrame_ = load16(p);
      return kReturnOk;
    case kSetupLink: {
      if (p[0] != kPortNumber) return kReturnInvalid;
      linkEnabled_ = (p[2] & 0x4) != 0;
      updateLinkLocked(out);
      return kReturnOk;
    }
    case kGetLinkStatus: {
      const uint16_t events = load16(p) & 3;
      // 3 turns link events on and 2 turns them off; 0 and 1 leave the setting alone, so a plain
      // status query does not disturb it.
      if (events == 3) linkEventsOn_ = true;
      if (events == 2) linkEventsOn_ = false;
      if (buffer != nullptr) fillLinkStatus(buffer, length);
      return kReturnOk;
    }
    case kSetEventMask:
      eventMask_ = load16(d + 24);
      return kReturnOk;
    case kAddTxLanQueue: {
      if (!needs(38) || buffer[4] != 1 || p[0] != 1) return kReturnInvalid;
      // The parent must be the one kQueryDefaultSchedTree returned, which makes a driver that
      // skipped the query fail here.
      if (load32(buffer) != schedulerParent_) return kReturnInvalid;
      const uint8_t* context = buffer + 16;
      TxQueue q;
      // The context holds the ring base in units of 128 bytes: a field of 0x20 means address
      // 0x1000.
      q.base = bitField(context, 0, 57) * 128;
      q.length = uint32_t(bitField(context, 135, 13));
      if (q.length == 0) return kReturnInvalid;
      q.enabled = true;
      txQueues_[load16(buffer + 8)] = q;
      return kReturnOk;
    }
    case kDisableTxLanQueue: {
      if (!needs(12)) return kReturnInvalid;
      auto it = txQueues_.find(load16(buffer + 8) & 0x7FFF);
      if (it == txQueues_.end()) return kReturnNoEntry;
      txQueues_.erase(it);
      return kReturnOk;
    }
    default:
      return kReturnNotSupported;
  }
}

uint16_t IceModel::sidebandLocked(uint8_t* message, uint16_t length) {
  const uint8_t opcode = message[2];
  // Address bits 0 to 15 come from bytes 6 and 7, the upper ones from the word at byte 8: 0x1234
  // and 0x0002 give 0x21234.
  const uint32_t address = uint32_t(load16(message + 6)) | load32(message + 8) << 16;
  if (message[0] != 2) return kReturnInvalid;
  if (opcode == 0 && length >= 12) {
    // The data word lies just past a 12-byte request, which is why serveLocked maps 4 bytes more
    // for this queue.
    store32(message + 12, phy_[address]);
    return kReturnOk;
  }
  if (opcode == 1 && length >= 16) {
    const uint32_t value = load32(message + 12);
    phy_[address] = value;
    // Only a written 1 starts the timer, and transmitLocked records no timestamps before that.
    if (address == kPhyTimerStart && value == 1) phyTimerStarted_ = true;
    return kReturnOk;
  }
  return kReturnInvalid;
}

// ---- link ---------------------------------------------------------------------------------

bool IceModel::linkUp() {
  std::lock_guard<std::mutex> guard(lock_);
  return partner_ && linkEnabled_;
}

void IceModel::setSpeedCode(uint16_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  speedCode_ = code;
}

void IceModel::setPartner(bool present) {
  runLocked([&](Outbox& out) {
    partner_ = present;
    updateLinkLocked(out);
  });
}

void IceModel::fillLinkStatus(uint8_t* buffer, uint16_t length) {
  uint8_t status[32] = {};
  uint32_t word = 0;
  if (partner_ && linkEnabled_) {
    word |= 1u << 16;
    if (phyCapabilities_ & 0x80) word |= 1u << 27;  // FEC in use
    if (phyCapabilities_ & 0x01) word |= 1u << 29;  // transmit pause
    if (phyCapabilities_ & 0x02) word |= 1u << 30;  // receive pause
    store16(status + 10, speedCode_);
  }
  store32(status, word);
  // A shorter buffer gets a cut-off status, and bytes past 32 are left as they were. With the link
  // down the status is all zeros, speed included.
  std::memcpy(buffer, status, length < 32 ? length : 32);
}

void IceModel::updateLinkLocked(Outbox& out) {
  const bool link = partner_ && linkEnabled_;
  if (link == lastLink_) return;
  // Remembered even when no event is sent, so a change that was masked is not reported later. The
  // frame paths test this same flag.
  lastLink_ = link;
  // Event mask bit 1 masks link up/down events.
  if (linkEventsOn_ && !(eventMask_ & 0x2)) postLinkEventLocked(out);
}

void IceModel::postLinkEventLocked(Outbox& out) {
  const QueueRegisters& r = kAdminRegisters;
  const uint32_t entries = reg(r.arqlen) & kQueueLenMask;
  if ((reg(r.arqlen) & kQueueLenEnable) == 0 || entries == 0) return;
  const uint32_t head = reg(r.arqh);
  // The slot at the tail stays empty: a full receive queue loses the event.
  if (head == reg(r.arqt) || head >= entries) return;
  const uint64_t base = uint64_t(reg(r.arqbah)) << 32 | reg(r.arqbal);
  uint8_t* d = guestBytes(base + 32ull * head, 32);
  if (d == nullptr) return;
  std::memset(d, 0, 32);
  // The event names only the opcode and carries no link state; the driver has to ask with
  // kGetLinkStatus.
  store16(d + 2, kGetLinkStatus);
  store16(d, kFlagDone | kFlagComplete);
  reg(r.arqh) = (head + 1) % entries;
  ++linkEvents_;
  if (reg(kPfintFwCtl) & kCauseEnable) raiseLocked(kPfintFwCtl, out);
}

// ---- queue engine -------------------------------------------------------------------------

void IceModel::transmitLocked(uint32_t queue, Outbox& out) {
  auto it = txQueues_.find(queue);
  if (it == txQueues_.end() || !it->second.enabled) return;
  TxQueue& q = it->second;
  const uint32_t tail = reg(kQtxCommDbell + 4 * queue);
  if (tail >= q.length) return;
  // Fragments are gathered for the length of this call only, so a doorbell has to cover whole
  // frames.
  std::vector<uint8_t> frame;
  bool sent = false;
  while (q.head != tail) {
    uint8_t* d = guestBytes(q.base + 16ull * q.head, 16);
    if (d == nullptr) break;
    const uint64_t address = load64(d);
    const uint64_t word = load64(d + 8);
    const uint64_t type = word & kTxTypeMask;
    if (type == kTxTypeContext) {
      if (word & kTxContextTimestamp) q.timestampNext = true;
    } else if (type == kTxTypeData) {
      gatherFragment(frame, address, uint32_t(word >> kTxLengthShift) & 0x3FFF);
      if (word & kTxCommandEop) {
        if (q.timestampNext && (reg(kGltsynEna0) & 1) && phyTimerStarted_) {
          const uint64_t ns = phyTimeNs() & kCounterMask;
          // The timestamp goes to two words in phy_, low then high, where the driver reads it
          // through the sideband queue.
          phy_[phyTxTimestamp(kPortNumber)] = uint32_t(ns);
          phy_[phyTxTimestamp(kPortNumber) + 4] = uint32_t(ns >> 32);
        }
        q.timestampNext = false;
        // With the link down the frame is dropped and not counted, yet its descriptors still
        // complete, so the driver's ring keeps moving.
        if (!frame.empty() && lastLink_) {
          // The 4 added bytes stand for the frame check sequence, which the buffer lacks: a
          // 60-byte frame counts as 64. Counting comes before the move, which gives the frame's
          // bytes away.
          count(kGlprtGotc, frame.size() + 4);
          count(packetCounter(destinationOf(frame.data(), uint32_t(frame.size())), kGlprtUptc, kGlprtMptc,
                              kGlprtBptc),
                1);
          ++framesSent_;
          out.frames.push_back(std::move(frame));
        }
        frame.clear();
      }
      // Completion is reported by replacing the type in the low four bits of the descriptor's byte
      // 8; the other bits stay.
      if (word & kTxCommandRs) d[8] = uint8_t((d[8] & 0xF0) | kTxDoneType);
    }
    q.head = (q.head + 1) % q.length;
    sent = true;
  }
  if (sent && (reg(kQintTqctl + 4 * queue) & kCauseEnable)) raiseLocked(kQintTqctl + 4 * queue, out);
}

bool IceModel::acceptLocked(const uint8_t* frame, uint32_t length) {
  if (length < 14) return false;
  if (defaultRule_) return true;
  return std::memcmp(frame, stationMac_, 6) == 0 || destinationOf(frame, length) == Destination::kBroadcast;
}

void IceModel::receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) {
  if (!lastLink_ || rxHead_.empty() || !acceptLocked(frame, length)) return;
  // Each frame goes to the first entry of rxHead_; there is no spreading over several queues.
  const uint32_t queue = rxHead_.begin()->first;
  uint32_t& head = rxHead_.begin()->second;
  uint8_t context[32];
  for (uint32_t w = 0; w < kRxContextWords; ++w) {
    // The context is put together from its registers for each frame, so a change by the driver
    // applies from the next frame on.
    store32(context + 4 * w, reg(kRxContext + 4 * queue + kRxContextWordStride * w));
  }
  const uint64_t base = bitField(context, 32, 57) * 128;
  const uint32_t ringSize = uint32_t(bitField(context, 89, 13));
  // The buffer size is in units of 128 bytes, so a field of 16 means 2048.
  const uint32_t bufferSize = uint32_t(bitField(context, 102, 7)) * 128;
  const uint32_t largest = uint32_t(bitField(context, 174, 14));
  const bool longDescriptors = bitField(context, 116, 1) != 0;
  const uint32_t tail = reg(kQrxTail + 4 * queue);
  // The limit leaves 8 bytes above maxFrame_: at the reset value of 1518 a frame of 1526 passes
  // and one of 1527 counts as oversized.
  if (length > largest || length > maxFrame_ + 4 + 4) {
    count(kGlprtRoc, 1);
    ++framesDropped_;
    return;
  }
  // Head equal to tail means the driver has posted no free descriptor.
  if (!longDescriptors || ringSize == 0 || head == tail || head >= ringSize || tail >= ringSize) {
    ++framesDropped_;
    return;
  }
  uint8_t* d = guestBytes(base + 32ull * head, 32);
  if (d == nullptr) return;
  uint8_t* target = guestBytes(load64(d), length);
  uint64_t status = kRxDone | kRxEop;
  // A frame that does not fit, or whose buffer is unreachable, is not copied, but its descriptor
  // still completes with the error bit so that the driver gets it back.
  if (length > bufferSize || target == nullptr) {
    status |= kRxBufferError;
  } else {
    std::memcpy(target, frame, length);
    if (badIpv4Checksum(frame, length, 12)) status |= kRxIpChecksumError;
  }
  uint32_t reported = length, headerLength = 0;
  bool endOfPacket = true;
  applyMisreport(reported, endOfPacket, headerLength);
  if (!endOfPacket) status &= ~kRxEop;
  // The completion overwrites the buffer address the driver posted, so the address has to be read
  // before this.
  std::memset(d, 0, 32);
  // Packet length (14 bits), then the header length (11 bits).
  store64(d + 8, status | uint64_t(reported & 0x3FFF) << kRxLengthShift | uint64_t(headerLength & 0x7FF) << 52);
  head = (head + 1) % ringSize;
  count(kGlprtGorc, length + 4);
  count(packetCounter(destinationOf(frame, length), kGlprtUprc, kGlprtMprc, kGlprtBprc), 1);
  ++framesReceived_;
  if (reg(kQintRqctl + 4 * queue) & kCauseEnable) raiseLocked(kQintRqctl + 4 * queue, out);
}

}  // namespace devices::ice
