/*
 * Models a 40-gigabit-class Ethernet controller at register level: writes to its register file
 * start transmission, resets and interrupts, and frames from the wire are copied into guest memory
 * through a receive ring. Queue layouts come from context objects the driver places in guest
 * memory. A separate thread plays the firmware, serving admin commands when the send queue's tail
 * is written and posting link events to a receive queue. Registers, queue positions and fault
 * settings are shared under lock_, which the methods ending in Locked expect to be held. Those
 * methods collect frames and interrupts in an Outbox for delivery afterwards.
 */
#include "devices/i40e/i40e_model.h"

#include "devices/ethernet_frame.h"
#include "devices/little_endian.h"
#include "machine/machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace devices::i40e {

namespace {

// {name, device id, PHY type, link speed code, module type}
const I40eProfile kProfiles[] = {
    {"X710", 0x1572, 0x0D, 0x08, 3},     // 10GBASE-SR behind an SFP+ cage
    {"XL710", 0x1583, 0x1A, 0x10, 13},   // 40GBASE-SR4 behind a QSFP+ cage
    {"XXV710", 0x158B, 0x1F, 0x40, 3},   // 25GBASE-SR behind an SFP28 cage
    {"X722", 0x37D0, 0x0D, 0x08, 3},
};

// Admin command descriptor fields.
constexpr uint16_t kFlagDone = 0x1, kFlagError = 0x4, kFlagIndirect = 0x1000, kFlagInterrupt = 0x4000;
// Firmware return value for an opcode the firmware does not know.
constexpr uint16_t kReturnNoSystem = 9;

// Identity after reset: queues 0 to 63 of the device, a 625,000-byte receive
// packet buffer, 128-byte transmit and 32-byte receive queue objects.
constexpr uint32_t kQueueAllocation = 0x80000000u | 63u << 16;
constexpr uint32_t kPacketBuffer = 0x98968;
// Base-2 logarithms: 1 << 7 = 128 and 1 << 5 = 32 bytes, the same lengths txContextLocked and
// rxContextLocked request, so the values must change together.
constexpr uint32_t kTxObjectSizeLog = 7, kRxObjectSizeLog = 5;
// Get Switch Configuration hands out kVsiId, and Get VSI Parameters then accepts no other id.
constexpr uint16_t kVsiId = 390, kStatisticsIndex = 7;
constexpr uint32_t kQueueSetHandle = 0x1A5;
// The reach of the single segment descriptor that hmcLocked consults, 2 MiB.
constexpr uint32_t kHmcBytes = 0x200000;
constexpr uint64_t kCounter48Mask = (uint64_t(1) << 48) - 1;

// True for an offset within the kQueues consecutive 4-byte registers that start at bank; the end
// is exclusive.
bool isLenOrTail(uint32_t offset, uint32_t bank) { return offset >= bank && offset < bank + 4 * uint32_t(kQueues); }

}  // namespace

const I40eProfile* findProfile(uint16_t deviceId) { return findByDeviceId(kProfiles, deviceId); }
// The lookup result is dereferenced unchecked here and below, so the rows for 0x1572 and 0x158B
// must stay in kProfiles.
const I40eProfile& x710Profile() { return *findProfile(0x1572); }
const I40eProfile& xxv710Profile() { return *findProfile(0x158B); }

machine::PciDeviceSpec pciSpec(const I40eProfile& profile, uint8_t device, uint64_t bar0, uint64_t bar3,
                               uint8_t interruptLine) {
  return nicFunctionSpec({profile.deviceId, kBar0Size, 3, 0x8000, 129, 0x1000}, device, bar0, bar3, interruptLine);
}

I40eModel::I40eModel(machine::Machine& machine, uint8_t device, const I40eProfile& profile, net::Switch* wire,
                     const uint8_t (&mac)[6])
    : PciNicModel(machine, device, wire, mac, kBar0Size), profile_(profile), throttle_(machine.clock(), [this] {
        // Runs when a held interrupt may be due. The check works out the due time afresh from the
        // current registers, so a changed interval or mask is respected.
        runLocked([this](Outbox& out) {
          throttle_.timerRanLocked();
          checkInterruptLocked(out);
        });
      }) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    resetLocked();
  }
  // Started after the reset, so the thread first sees a filled-in register file.
  firmware_ = std::thread([this] { firmwareLoop(); });
  connect();
}

I40eModel::~I40eModel() {
  throttle_.stop(lock_);
  disconnect();
  {
    // Setting stop_ under the lock keeps the firmware thread from missing it between testing its
    // condition and going to sleep. The lock must be free again before join, because the loop
    // needs it to wake and leave.
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  firmwareWake_.notify_all();
  firmwareDone_.notify_all();
  firmware_.join();
}

// ---- registers ---------------------------------------------------------------------

void I40eModel::resetLocked() {
  // The port counters run on through a function reset.
  std::vector<uint32_t> counters(regs_.begin() + (0x300000 >> 2), regs_.begin() + (0x318000 >> 2));
  // The fill wipes the whole file, so the saved counters and the identity values must follow it.
  // Vector indices are byte offsets divided by four.
  std::fill(regs_.begin(), regs_.end(), 0);
  std::copy(counters.begin(), counters.end(), regs_.begin() + (0x300000 >> 2));
  reg(kPflanQalloc) = kQueueAllocation;
  reg(kPrtrpbSps) = kPacketBuffer;
  reg(kHmcLanQmax) = uint32_t(kQueues);
  reg(kHmcLanTxObjSz) = kTxObjectSizeLog;
  reg(kHmcLanRxObjSz) = kRxObjectSizeLog;
  reg(kPrtglSal) = addressLow(mac_);
  reg(kPrtglSah) = addressHigh(mac_);
  // Link state (partner_, linkStarted_) and the firmware's fault settings outlive the reset, but
  // event reporting does not: the driver has to ask for link events again.
  rxHead_ = 0;
  everSent_ = false;
  linkEvents_ = false;
  eventMask_ = 0;
  promiscuous_ = false;
}

// Reads the stored value without the side effects of readLocked, so no cause is cleared and no
// latch released. The offset is rounded down: 0x1003 reads 0x1000.
uint32_t I40eModel::peek(uint32_t offset) {
  std::lock_guard<std::mutex> guard(lock_);
  return reg(offset & ~3u);
}

// Stores past writeLocked, so poking a tail register starts no transmission and no firmware pass.
void I40eModel::poke(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  reg(offset & ~3u) = value;
}

uint32_t I40eModel::readLocked(uint32_t offset) {
  switch (offset) {
    case kIcr0: {
      // Reading takes all pending causes at once and drops the legacy interrupt line with them.
      const uint32_t value = readToClear(kIcr0);
      function_.deassertIntx();
      return value;
    }
    case kTsynTimeL: {
      // The low half samples the clock and parks the upper 32 bits in the high register, so
      // reading low and then high yields one consistent time.
      const uint64_t now = clockNs();
      reg(kTsynTimeH) = uint32_t(now >> 32);
      return uint32_t(now);
    }
    case kRxTimeHigh:
    case kRxTimeHigh + kRxTimeStride:
    case kRxTimeHigh + 2 * kRxTimeStride:
    case kRxTimeHigh + 3 * kRxTimeStride:
      // Reading the high half releases the latch.
      reg(kTsynStat1) &= ~(1u << ((offset - kRxTimeHigh) / kRxTimeStride));
      // The value itself stays until receiveLocked reuses the latch, so a reader must take the low
      // half before this one.
      return reg(offset);
    case kTsynTxTimeH: {
      // Reading the high half releases the latch.
      const uint32_t value = reg(kTsynTxTimeH);
      reg(kTsynStat0) &= ~0x10u;
      return value;
    }
    default: return reg(offset);
  }
}

// Offsets outside the register file are ignored. A write to the admin send tail waits for the
// firmware thread, so it must not come from that thread or from a caller holding lock_.
void I40eModel::writeRegister(uint32_t offset, uint32_t value) {
  if (!inRegisterFile(offset)) return;
  uint64_t ticket = 0;
  runLocked([&](Outbox& out) {
    writeLocked(offset, value, out);
    // Tickets are drawn under the lock. If writes take tickets 5 and 6 before the thread runs, one
    // pass sets taken_ to 6 and releases both writers.
    if (offset == kAtqT) ticket = ++posted_;
  });
  if (ticket != 0) {
    firmwareWake_.notify_one();
    // The write completes once the firmware has looked at the ring; the
    // bound only keeps a broken test from hanging.
    std::unique_lock<std::mutex> guard(lock_);
    // A stalled firmware also advances taken_, so the writer is released though its command is
    // unanswered. The interrupt may arrive after the write returns, since the thread flushes
    // later.
    firmwareDone_.wait_for(guard, std::chrono::seconds(5), [&] { return taken_ >= ticket || stop_; });
  }
}

void I40eModel::writeLocked(uint32_t offset, uint32_t value, Outbox& out) {
  switch (offset) {
    case kPfgenCtrl:
      if (value & kPfgenCtrlPfSwReset) resetLocked();
      return;
    // Writes do not touch the causes; they are cleared by reading or by a reset.
    case kIcr0: return;
    case kDynCtl0:
      reg(offset) = value;
      // Enabling the vector can release a cause that was latched while it was masked.
      checkInterruptLocked(out);
      return;
    case kIcr0Ena:
    case kRxCauseControl:
    case kTxCauseControl:
      reg(offset) = value;
      checkInterruptLocked(out);
      return;
    case kHmcSdCmd:
      reg(offset) = value & ~kSdCmdWrite;  // the command completes at once
      return;
    case kArqT:
      reg(offset) = value;
      return;
    default: break;
  }
  // Receiving restarts at descriptor 0 on the off-to-on edge alone. This compares with the old
  // register value, so it must precede the store below.
  if (offset == kRxEnable && (value & kQueueRequest) && !(reg(offset) & kQueueRequest)) rxHead_ = 0;
  if (isLenOrTail(offset, kRxEnable) || isLenOrTail(offset, kTxEnable)) {
    // The status bit follows the request.
    reg(offset) = (value & kQueueRequest) ? (value | kQueueStatus) : (value & ~kQueueStatus);
    return;
  }
  // Stored before the calls below, because transmitLocked and the interrupt check read the new
  // value from the register file.
  reg(offset) = value;
  if (offset == kTxTail) transmitLocked(out);
  // A shorter throttle interval may let a held cause go now.
  if (offset >= kItr0 && offset < kItr0 + kItrStride * kItrNone && (offset - kItr0) % kItrStride == 0) {
    checkInterruptLocked(out);
  }
}

// Causes are latched even when masked, so enabling them later still delivers the interrupt.
void I40eModel::raiseLocked(uint32_t causes, Outbox& out) {
  reg(kIcr0) |= causes;
  checkInterruptLocked(out);
}

uint64_t I40eModel::causeDueLocked(uint32_t cause) const {
  // Admin queue and HMC error causes use the interval index in kStatCtl0; the two queue causes
  // replace it with the index in their own control registers.
  uint32_t index = (reg(kStatCtl0) >> kStatCtlItrShift) & kItrIndexMask;
  if (cause == kIcr0Rx) index = (reg(kRxCauseControl) >> kCauseItrShift) & kItrIndexMask;
  if (cause == kIcr0Tx) index = (reg(kTxCauseControl) >> kCauseItrShift) & kItrIndexMask;
  // This index means no throttling, and a due time of 0 has always passed.
  if (index == kItrNone) return 0;
  const uint64_t intervalNs = uint64_t(reg(kItr0 + kItrStride * index) & kItrIntervalMask) * kItrUnitNs;
  return InterruptThrottle::dueTime(everSent_, lastSent_, intervalNs);
}

void I40eModel::checkInterruptLocked(Outbox& out) {
  // Admin and HMC causes are enabled in kIcr0Ena, while each queue cause has an enable bit in its
  // own control register.
  uint32_t enabled = reg(kIcr0Ena) & (kIcr0AdminQueue | kIcr0HmcError);
  if (reg(kRxCauseControl) & kCauseEnable) enabled |= kIcr0Rx;
  if (reg(kTxCauseControl) & kCauseEnable) enabled |= kIcr0Tx;
  const uint32_t pending = reg(kIcr0) & enabled;
  // This summary bit stays set until the cause register is read or reset, so a vector that is
  // masked now can still send once enabled.
  if (pending != 0) reg(kIcr0) |= kIcr0Interrupt;
  if ((reg(kIcr0) & kIcr0Interrupt) == 0 || (reg(kDynCtl0) & kDynCtlIntEna) == 0) return;
  // The vector sends once the first of its pending causes has waited out
  // its throttle interval.
  const uint64_t now = machine_.clock().now();
  // Starts at the maximum so that the earliest pending cause wins: with receive due at 8000 and
  // transmit at 5000, the vector goes at 5000. With just the summary bit left, 0 sends at once.
  uint64_t due = pending != 0 ? ~uint64_t(0) : 0;
  for (uint32_t cause : {kIcr0Rx, kIcr0Tx, kIcr0AdminQueue, kIcr0HmcError}) {
    if (pending & cause) due = std::min(due, causeDueLocked(cause));
  }
  if (now < due) {
    // Nothing is lost by returning: the causes stay latched and the timer callback repeats this
    // check.
    throttle_.holdUntilLocked(due);
    return;
  }
  lastSent_ = now;
  everSent_ = true;
  // One message, then masked until the driver enables again.
  reg(kDynCtl0) &= ~kDynCtlIntEna;
  out.interrupt = true;
}

// ---- host memory cache and queues ------------------------------------------------------

uint8_t* I40eModel::hmcLocked(uint64_t offset, uint32_t length) {
  // Translates an offset in the driver's context memory to a host pointer. It gives null when the
  // descriptor is not valid or the range passes 2 MiB; the 64-bit offset keeps the sum from
  // wrapping for 32-bit base registers scaled by 512.
  const uint32_t low = reg(kHmcSdDataLow);
  if ((low & kSdValid) == 0 || offset + length > kHmcBytes) return nullptr;
  const uint64_t base = uint64_t(reg(kHmcSdDataHigh)) << 32 | (low & 0xFFFFF000u);
  return guestBytes(base + offset, length);
}

const uint8_t* I40eModel::hmcBytes(uint32_t offset, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  return hmcLocked(offset, length);
}

I40eModel::QueueContext I40eModel::txContextLocked() {
  QueueContext q;
  const uint32_t pf = reg(kPfFuncRid) & 7;
  // The base register counts 512-byte units, so 3 means offset 1536. The object found there is the
  // first one, that of queue 0.
  const uint8_t* c = hmcLocked(uint64_t(reg(kHmcTxBase + 4 * pf)) * 512, 128);
  if (c == nullptr || reg(kHmcTxCount + 4 * pf) == 0) return q;
  // The ring address is held in 128-byte units: 0x20 stands for 0x1000. The 57 bits and the factor
  // of 2^7 together span 64 bits.
  q.ringBase = bitField(c, 32, 57) * 128;
  q.ringLength = uint32_t(bitField(c, 161, 13));
  q.valid = q.ringLength != 0;
  return q;
}

I40eModel::QueueContext I40eModel::rxContextLocked() {
  QueueContext q;
  const uint32_t pf = reg(kPfFuncRid) & 7;
  const uint8_t* c = hmcLocked(uint64_t(reg(kHmcRxBase + 4 * pf)) * 512, 32);
  if (c == nullptr || reg(kHmcRxCount + 4 * pf) == 0) return q;
  q.ringBase = bitField(c, 32, 57) * 128;
  q.ringLength = uint32_t(bitField(c, 89, 13));
  // Also in 128-byte units, so 16 gives 2048 bytes, whereas maxFrame is taken in bytes.
  q.bufferSize = uint32_t(bitField(c, 102, 7)) * 128;
  q.maxFrame = uint32_t(bitField(c, 174, 14));
  q.valid = q.ringLength != 0 && q.bufferSize != 0;
  return q;
}

void I40eModel::addCounter48Locked(uint32_t lowOffset, uint64_t amount) {
  // Each counter is a low/high register pair repeated every 8 bytes per port: port 2 lies 16 bytes
  // past the first.
  const uint32_t port = reg(kPfgenPortnum) & 3;
  addCounter64(lowOffset + 8 * port, amount, kCounter48Mask);
}

// Takes the port from the caller instead of kPfgenPortnum, and drops bits 48 and up of the value.
void I40eModel::setCounter48(uint32_t lowOffset, uint32_t port, uint64_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  reg(lowOffset + 8 * port) = uint32_t(value);
  reg(lowOffset + 8 * port + 4) = uint32_t(value >> 32) & 0xFFFF;
}

void I40eModel::transmitLocked(Outbox& out) {
  if ((reg(kTxEnable) & kQueueStatus) == 0) return;
  const QueueContext q = txContextLocked();
  if (!q.valid) return;
  bool sent = false;
  uint32_t head = reg(kTxHead);
  const uint32_t tail = reg(kTxTail);
  std::vector<uint8_t> frame;
  // Equal head and tail mean an empty ring. An index at or past the ring length ends the loop
  // before a descriptor outside the ring is touched.
  while (head != tail && head < q.ringLength && tail < q.ringLength) {
    uint8_t* d = guestBytes(q.ringBase + uint64_t(head) * 16, 16);
    if (d == nullptr) break;
    const uint64_t qword1 = load64(d + 8);
    const uint32_t type = uint32_t(qword1 & 0xF);
    if (type == 1) {
      // A context descriptor: the time-stamp command latches the send time
      // of the next packet.
      if ((qword1 >> 4) & 0x2) {
        const uint64_t now = clockNs();
        reg(kTsynTxTimeL) = uint32_t(now);
        reg(kTsynTxTimeH) = uint32_t(now >> 32);
        reg(kTsynStat0) |= 0x10;
      }
    } else if (type == 0) {
      // Bits 47:34 hold this fragment's length. Fragments collect in frame until a descriptor with
      // the end-of-packet bit completes it.
      gatherFragment(frame, load64(d), uint32_t(qword1 >> 34) & 0x3FFF);
      if ((qword1 >> 4) & 0x1) {  // end of packet
        if (!frame.empty()) {
          // The counters need the frame's bytes and size, so they are updated before the move
          // below gives them away.
          addCounter48Locked(kGotcl, frame.size());
          addCounter48Locked(packetCounter(destinationOf(frame.data(), uint32_t(frame.size())), kUptcl, kMptcl,
                                           kBptcl),
                             1);
          out.frames.push_back(std::move(frame));
          ++framesSent_;
        }
        frame.clear();
      }
    }
    // The low four bits held the descriptor type, which is overwritten: 0x30 becomes 0x3F.
    // Descriptors of other types are consumed and marked the same way.
    d[8] = uint8_t((d[8] & 0xF0) | 0xF);  // descriptor done
    head = (head + 1) % q.ringLength;
    reg(kTxHead) = head;
    sent = true;
  }
  // One cause covers the whole batch, however many descriptors were completed.
  if (sent) raiseLocked(kIcr0Tx, out);
}

void I40eModel::receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) {
  // Group frames all pass, with no multicast filter. Frames under 6 bytes have no full address and
  // pass in promiscuous mode alone; filtered frames do not count as dropped.
  const bool group = length >= 6 && (frame[0] & 1) != 0;
  const bool ours = length >= 6 && std::memcmp(frame, mac_, 6) == 0;
  if (!group && !ours && !promiscuous_) return;
  const QueueContext q = rxContextLocked();
  if ((reg(kRxEnable) & kQueueStatus) == 0 || !q.valid) {
    ++framesDropped_;
    return;
  }
  const uint32_t head = rxHead_;
  const uint32_t tail = reg(kRxTail);
  // Head equal to tail means no free descriptor. A frame has to fit one buffer, as it is not
  // spread over several descriptors.
  if (head == tail || head >= q.ringLength || length > q.bufferSize || length > q.maxFrame) {
    ++framesDropped_;
    return;
  }
  uint8_t* d = guestBytes(q.ringBase + uint64_t(head) * 16, 16);
  if (d == nullptr) return;
  uint8_t* buffer = guestBytes(load64(d), length);
  if (buffer == nullptr) {
    ++framesDropped_;
    return;
  }
  std::memcpy(buffer, frame, length);
  uint32_t reported = length, headerLength = 0;
  bool endOfPacket = true;
  // Takes its arguments by reference and so can alter what the descriptor reports; the copy above
  // and the counters below use the true length.
  applyMisreport(reported, endOfPacket, headerLength);
  // Packet length (14 bits), header length (11 bits), end of packet, done.
  uint64_t status = uint64_t(reported & 0x3FFF) << 38 | uint64_t(headerLength & 0x7FF) << 52 |
                    (endOfPacket ? 0x2 : 0) | 0x1;
  // With receive time stamps on, a PTP frame latches the time in the first
  // free of the four receive latches.
  const bool ptp = length >= 14 && frame[12] == 0x88 && frame[13] == 0xF7;
  if (ptp && (reg(kTsynCtl1) & 0x80000000u)) {
    for (uint32_t i = 0; i < 4; ++i) {
      // A set bit marks a latch the driver has not read yet. With all four taken, the frame is
      // still delivered, without a time stamp.
      if (reg(kTsynStat1) & (1u << i)) continue;
      const uint64_t now = clockNs();
      reg(kRxTimeLow + kRxTimeStride * i) = uint32_t(now);
      reg(kRxTimeHigh + kRxTimeStride * i) = uint32_t(now >> 32);
      reg(kTsynStat1) |= 1u << i;
      // Bit 7 says a time was latched and bits 6:5 say where: latch 2 adds 0xC0.
      status |= 0x80 | uint64_t(i) << 5;
      break;
    }
  }
  // Written after the buffer and the latch are filled, because its bit 0 tells the driver that
  // both can be read.
  store64(d + 8, status);
  rxHead_ = (head + 1) % q.ringLength;
  addCounter48Locked(kGorcl, length);
  addCounter48Locked(packetCounter(destinationOf(frame, length), kUprcl, kMprcl, kBprcl), 1);
  ++framesReceived_;
  raiseLocked(kIcr0Rx, out);
}

// ---- firmware ------------------------------------------------------------------------

void I40eModel::failOpcode(uint16_t opcode, uint16_t returnValue) {
  // Applies to each later command with this opcode until clearFaults. The command's normal effects
  // are skipped, even if returnValue is 0.
  std::lock_guard<std::mutex> guard(lock_);
  failing_[opcode] = returnValue;
}

// Such commands are logged and the head moves past them, but their done flag is not set, as if the
// firmware never answered.
void I40eModel::ignoreOpcode(uint16_t opcode) {
  std::lock_guard<std::mutex> guard(lock_);
  ignored_.insert(opcode);
}

void I40eModel::stallFirmware(bool stalled) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stalled_ = stalled;
    // No tail was written, so this bump is what makes the thread's wait condition true.
    ++posted_;
  }
  // Commands posted while stalled are taken now.
  firmwareWake_.notify_one();
}

// Does not wake the thread: commands left in the ring by a stall wait for the next tail write or
// stallFirmware call.
void I40eModel::clearFaults() {
  std::lock_guard<std::mutex> guard(lock_);
  failing_.clear();
  ignored_.clear();
  stalled_ = false;
}

std::vector<uint16_t> I40eModel::commandLog() {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

// The 32 bytes as the driver posted them, before any answer was written; all zero if the opcode
// has not been seen.
std::array<uint8_t, 32> I40eModel::lastCommand(uint16_t opcode) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = lastCommand_.find(opcode);
  return it != lastCommand_.end() ? it->second : std::array<uint8_t, 32>{};
}

void I40eModel::setPartner(bool present) {
  runLocked([&](Outbox& out) {
    // An event follows a change of link state alone, so a partner appearing before the driver has
    // started the link posts none.
    const bool before = linkUpLocked();
    partner_ = present;
    if (before != linkUpLocked()) postLinkEventLocked(out);
  });
}

void I40eModel::setModuleByte(uint8_t device, uint32_t reg, uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  // Device and register share one key: device 0x50, register 0x12 is stored under 0x500012, the
  // form Get PHY Register looks up.
  module_[uint32_t(device) << 16 | (reg & 0xFFFF)] = value;
}

void I40eModel::firmwareLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    firmwareWake_.wait(guard, [this] { return stop_ || posted_ != taken_; });
    if (stop_) break;
    Outbox out;
    // The lock is held from here through the pass, so every ticket up to seen is covered. A tail
    // write during the unlocked flush makes posted_ differ again and the next wait returns at
    // once.
    const uint64_t seen = posted_;
    firmwareServeLocked(out);
    taken_ = seen;
    firmwareDone_.notify_all();
    guard.unlock();
    // Delivery runs unlocked, since a call back into the model would otherwise block on lock_.
    flush(out);
    guard.lock();
  }
}

void I40eModel::firmwareServeLocked(Outbox& out) {
  if (stalled_ || (reg(kAtqLen) & kQueueLenEnable) == 0) return;
  const uint32_t entries = reg(kAtqLen) & kQueueLenMask;
  if (entries == 0) return;
  const uint64_t base = uint64_t(reg(kAtqBah)) << 32 | reg(kAtqBal);
  while (reg(kAtqH) != reg(kAtqT) && reg(kAtqH) < entries && reg(kAtqT) < entries) {
    uint8_t* d = guestBytes(base + uint64_t(reg(kAtqH)) * 32, 32);
    if (d == nullptr) break;
    const uint16_t opcode = load16(d + 2);
    log_.push_back(opcode);
    std::array<uint8_t, 32> copy;
    std::memcpy(copy.data(), d, 32);
    // Saved before the answer overwrites the descriptor; fillLinkStatus later reads the copy of
    // Set PHY Config.
    lastCommand_[opcode] = copy;
    if (ignored_.count(opcode) == 0) {
      const uint16_t flags = load16(d);
      uint8_t* buffer = nullptr;
      uint32_t bufferLength = 0;
      if (flags & kFlagIndirect) {
        const uint64_t address = uint64_t(load32(d + 24)) << 32 | load32(d + 28);
        bufferLength = load16(d + 4);
        buffer = guestBytes(address, bufferLength);
        // A zero length stands for no buffer, so the length tests in answerLocked also guard
        // against a null pointer. Keep such a test in any new command that uses the buffer.
        if (buffer == nullptr) bufferLength = 0;
      }
      answerLocked(d, buffer, bufferLength, out);
      std::atomic_thread_fence(std::memory_order_release);
      // A nonzero return value adds the error flag: flags 0x1000 with return value 9 become
      // 0x1005.
      const uint16_t done = uint16_t(flags | kFlagDone | (load16(d + 6) != 0 ? kFlagError : 0));
      // The flags go last, with release ordering, so a driver that sees the done bit also sees the
      // answer.
      __atomic_store_n(reinterpret_cast<uint16_t*>(d), done, __ATOMIC_RELEASE);
      if (flags & kFlagInterrupt) raiseLocked(kIcr0AdminQueue, out);
    }
    reg(kAtqH) = (reg(kAtqH) + 1) % entries;
  }
}

// Fills bytes 18 to 21 of a descriptor, for the Get Link Status answer and the link event alike.
// Link needs both a partner and a started link.
void I40eModel::fillLinkStatus(uint8_t* d) const {
  const bool up = partner_ && linkStarted_;
  d[18] = profile_.phyType;
  d[19] = up ? profile_.linkSpeed : 0;
  d[20] = up ? 0x01 : 0x00;
  // Pause and FEC as the last Set PHY Config asked for them.
  auto it = lastCommand_.find(0x0601);
  uint8_t negotiated = 0;
  if (up && it != lastCommand_.end()) {
    // Abilities 0x03 in the last Set PHY Config yield 0x60, both pause directions; without such a
    // command none is reported.
    const uint8_t abilities = it->second[21];
    if (abilities & 0x01) negotiated |= 0x20;  // transmit pause
    if (abilities & 0x02) negotiated |= 0x40;  // receive pause
    if (it->second[30] & 0x10) negotiated |= 0x08;
  }
  d[21] = negotiated;
}

void I40eModel::answerLocked(uint8_t* d, uint8_t* buffer, uint32_t bufferLength, Outbox& out) {
  const uint16_t opcode = load16(d + 2);
  // An injected failure is checked before the switch, so the command changes no state.
  auto failing = failing_.find(opcode);
  if (failing != failing_.end()) {
    store16(d + 6, failing->second);
    return;
  }
  // Success is the default; cases that fail overwrite it, and firmwareServeLocked derives the
  // error flag from it.
  store16(d + 6, 0);
  switch (opcode) {
    case 0x0001:  // Get Version: firmware 9.20, API 1.15
      store16(d + 16, 9), store16(d + 18, 20), store16(d + 20, 1), store16(d + 22, 15);
      break;
    case 0x0003:  // Queue Shutdown
    case 0x0004:  // Set PF Context
    case 0x0110:  // Clear PXE Mode
    case 0x0203:  // Set Port Parameters
    case 0x0400:  // Configure VSI Bandwidth Limit
    case 0x0601:  // Set PHY Config
    case 0x0603:  // Set MAC Config
      break;
    case 0x000A:  // List Function Capabilities
    case 0x000B:  // List Device Capabilities: one element, the LAN queues
      if (bufferLength >= 32) {
        std::memset(buffer, 0, 32);
        store16(buffer, 0x0041);
        store32(buffer + 8, uint32_t(kQueues));
        store32(d + 16, 1);
      }
      break;
    case 0x0107:  // Manage MAC Read: the LAN address first
      if (bufferLength >= 6) std::memcpy(buffer, mac_, 6);
      break;
    case 0x0200:  // Get Switch Configuration: one element, the PF's VSI
      if (bufferLength >= 32) {
        std::memset(buffer, 0, 32);
        store16(buffer, 1);
        store16(buffer + 2, 1);
        store16(buffer + 16, 0x0210);
        store16(buffer + 18, kVsiId);
      }
      break;
    case 0x0212:  // Get VSI Parameters
      // A buffer under 128 bytes gets the same error as a wrong id.
      if (bufferLength >= 128 && load16(d + 16) == kVsiId) {
        std::memset(buffer, 0, 128);
        store32(buffer + 96, kQueueSetHandle);
        store16(buffer + 112, kStatisticsIndex);
      } else {
        store16(d + 6, 2);  // no such VSI
      }
      break;
    case 0x0254:  // Set VSI Promiscuous Mode: unicast bit with its valid bit
      // Without the valid bit the mode stays as it was; with it, a clear unicast bit turns the
      // mode off.
      if (load16(d + 18) & 0x1) promiscuous_ = (load16(d + 16) & 0x1) != 0;
      break;
    case 0x0600:  // Get PHY Abilities
      if (bufferLength >= 24) {
        std::memset(buffer, 0, 24);
        // One bit per PHY type: 0x0D gives 0x2000. The type must stay below 32; the table's
        // largest, 0x1F, takes the top bit.
        store32(buffer, 1u << profile_.phyType);
        buffer[4] = profile_.linkSpeed;
        buffer[5] = 0x04 | 0x03;  // auto-negotiation, both pauses
        buffer[13] = 0x1F;
        buffer[20] = profile_.moduleType;
      }
      break;
    case 0x0605:  // Setup Link
      if (d[16] & 0x2) {
        const bool before = linkUpLocked();
        linkStarted_ = true;
        if (before != linkUpLocked()) postLinkEventLocked(out);
      }
      break;
    case 0x0607: {  // Get Link Status
      // 3 turns link events on and 1 turns them off; 0 and 2 leave the setting alone. The status
      // is answered in each case.
      const uint32_t events = load32(d + 16) & 3;
      if (events == 3) linkEvents_ = true;
      if (events == 1) linkEvents_ = false;
      fillLinkStatus(d);
      break;
    }
    case 0x0613:  // Set Event Mask
      eventMask_ = load16(d + 24);
      break;
    case 0x0629: {  // Get PHY Register from the module
      if (profile_.moduleType == 0) {
        store16(d + 6, 5);
        break;
      }
      const auto it = module_.find(uint32_t(d[17]) << 16 | (load32(d + 20) & 0xFFFF));
      // A module byte that was not set reads as 0 and is not an error.
      d[24] = it != module_.end() ? it->second : 0;
      break;
    }
    default: store16(d + 6, kReturnNoSystem); break;
  }
}

void I40eModel::postLinkEventLocked(Outbox& out) {
  // Without a prior Get Link Status asking for events, the change goes unreported.
  if (!linkEvents_) return;
  uint8_t event[32] = {};
  store16(event + 2, 0x0607);
  fillLinkStatus(event);
  postEventLocked(event, out);
}

void I40eModel::postEventLocked(const uint8_t* descriptor, Outbox& out) {
  if ((reg(kArqLen) & kQueueLenEnable) == 0) return;
  const uint32_t entries = reg(kArqLen) & kQueueLenMask;
  const uint32_t head = reg(kArqH);
  if (entries == 0 || head >= entries || head == reg(kArqT)) return;  // no room: the event is lost
  uint8_t* d = guestBytes((uint64_t(reg(kArqBah)) << 32 | reg(kArqBal)) + uint64_t(head) * 32, 32);
  if (d == nullptr) return;
  std::memcpy(d, descriptor, 32);
  // Replaces the flags of the copied descriptor with done alone, before the head moves past it.
  store16(d, kFlagDone);
  reg(kArqH) = (head + 1) % entries;
  raiseLocked(kIcr0AdminQueue, out);
}

}  // namespace devices::i40e
