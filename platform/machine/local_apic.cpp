/*
 * Keeps one CPU's interrupt state in atomic bitmaps: a request sets a bit in irr_, accept() moves
 * it to isr_, and eoi() clears it there. Register accesses from memory or MSRs meet in read() and
 * write(), which also send interrupts to other CPUs. The timer runs either on a clock callback
 * that ends in expire() or on a host timer whose signal ends in onHostTimerSignal(). timerLock_
 * covers programming and expire(), while the signal path relies on atomics and the value of
 * timerDeadline_.
 */
#include "machine/local_apic.h"

#include "machine/dedicated_thread.h"

#include "machine/cpu.h"
#include "machine/machine.h"
#include "machine/msr.h"
#include "machine/thread_state.h"

#include <csignal>

namespace machine {

namespace {

constexpr int kLvtTimerIndex = 0;
constexpr uint32_t kLvtOffsets[6] = {apic::kLvtTimer, apic::kLvtThermal, apic::kLvtPerf,
                                     apic::kLvtLint0, apic::kLvtLint1,   apic::kLvtError};
constexpr uint32_t kLvtWritable[6] = {0x710FF, 0x107FF, 0x107FF, 0x1A7FF, 0x1A7FF, 0x100FF};
constexpr uint32_t kLvtCmci = 0x2F0;

// Scans from the top word down, since a higher vector has priority. Vector 0x61 (97) is bit 33 of
// word 1: 64 + 63 - 30 leading zeros = 97. The zero test is required because __builtin_clzll is
// undefined for 0. The four words are loaded one by one, so the result is not a snapshot of the
// whole bitmap.
int highestBit(const std::atomic<uint64_t> (&bits)[4]) {
  for (int word = 3; word >= 0; --word) {
    uint64_t value = bits[word].load(std::memory_order_acquire);
    if (value) {
      return word * 64 + 63 - __builtin_clzll(value);
    }
  }
  return -1;
}

int lvtIndex(uint32_t offset) {
  for (int i = 0; i < 6; ++i) {
    if (kLvtOffsets[i] == offset) {
      return i;
    }
  }
  return -1;
}

// Computes a * b / c rounded up, with a 128-bit product so that the multiplication cannot
// overflow: 1 * 10 / 4 gives 3. Rounding up keeps a timer from expiring before its count has run
// out. c must not be 0.
uint64_t mulDivUp(uint64_t a, uint64_t b, uint64_t c) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b + c - 1) / c);
}

}  // namespace

LocalApic::LocalApic(Cpu& cpu) : cpu_(cpu) {
  const MachineConfig& config = cpu.machine().config();
  uint64_t base = msr::kApicBaseDefault | msr::kApicBaseEnable;
  if (cpu.index() == 0) {
    base |= msr::kApicBaseBsp;
  }
  // Only a Windows CPU can start in x2APIC mode, and only if both the configuration and the CPUID
  // profile offer it. A dedicated CPU starts in xAPIC mode and has to switch through
  // writeBaseMsr().
  if (!cpu.isDedicated() && config.x2Apic && (config.cpuid.leaf1Ecx & cpuid_bits::kX2Apic)) {
    base |= msr::kApicBaseX2Apic;
  }
  base_ = base;
  // Windows runs its CPUs with the APIC software-enabled; a dedicated CPU is
  // in its reset state.
  svr_ = cpu.isDedicated() ? 0xFF : (apic::kSvrEnable | 0xFF);
  for (auto& lvt : lvt_) {
    lvt = apic::kLvtMasked;
  }
  for (int i = 0; i < 4; ++i) {
    irr_[i] = 0;
    isr_[i] = 0;
  }
}

// Returns the interrupt state to its power-up values but leaves base_ alone, so the APIC mode
// survives. The timer is stopped under its lock first, which makes a clock callback already on its
// way fail the generation check in expire().
void LocalApic::resetForInit() {
  {
    std::lock_guard<std::mutex> guard(timerLock_);
    disarmTimerLocked();
    initialCount_ = 0;
    tscDeadline_ = 0;
  }
  for (auto& lvt : lvt_) {
    lvt = apic::kLvtMasked;
  }
  for (int i = 0; i < 4; ++i) {
    irr_[i] = 0;
    isr_[i] = 0;
  }
  nmiPending_ = false;
  tpr_ = 0;
  svr_ = 0xFF;
  esr_ = 0;
  pendingEsr_ = 0;
}

LocalApic::~LocalApic() {
  // Disarming cancels a pending clock timer, whose callback holds a pointer to this object.
  std::lock_guard<std::mutex> guard(timerLock_);
  disarmTimerLocked();
  if (hostTimerValid_) {
    timer_delete(hostTimer_);
  }
}

bool LocalApic::x2ApicMode() const {
  uint64_t base = base_.load();
  return (base & msr::kApicBaseX2Apic) && (base & msr::kApicBaseEnable);
}

bool LocalApic::globallyEnabled() const { return base_.load() & msr::kApicBaseEnable; }

bool LocalApic::writeBaseMsr(uint64_t value) {
  const CpuidProfile& profile = cpu_.machine().config().cpuid;
  // Bits from 12 up to the physical address width may hold the base; with 36 address bits that is
  // bits 12 to 35. Any other bit outside the three flags makes the write fail.
  const uint64_t addressMask = ((1ull << profile.physicalAddressBits) - 1) & ~0xFFFull;
  if (value & ~(addressMask | msr::kApicBaseBsp | msr::kApicBaseX2Apic | msr::kApicBaseEnable)) {
    return false;
  }
  const bool x2 = value & msr::kApicBaseX2Apic;
  const bool enable = value & msr::kApicBaseEnable;
  if (x2 && !enable) {
    return false;
  }
  if (x2 && !(profile.leaf1Ecx & cpuid_bits::kX2Apic)) {
    return false;
  }
  if (x2ApicMode() && enable && !x2) {
    return false;  // x2APIC goes back to xAPIC only through disabled
  }
  uint64_t old = base_.load();
  // The bootstrap flag is taken from the old value, so software cannot change which CPU carries
  // it.
  base_ = (value & ~msr::kApicBaseBsp) | (old & msr::kApicBaseBsp);
  if (!enable) {
    // A disabled APIC loses its state, as after a reset.
    std::lock_guard<std::mutex> guard(timerLock_);
    disarmTimerLocked();
    for (auto& lvt : lvt_) {
      lvt = apic::kLvtMasked;
    }
    svr_ = 0xFF;
    tpr_ = 0;
  }
  return true;
}

// The class is the upper four bits of a vector. With 0x51 in service and a TPR of 0x80 the result
// is 8, so 0x8F has to wait while 0x91 may interrupt.
uint32_t LocalApic::priorityClass() const {
  int inService = highestBit(isr_);
  uint32_t isrClass = inService < 0 ? 0 : static_cast<uint32_t>(inService) >> 4;
  uint32_t tprClass = tpr_.load() >> 4;
  return isrClass > tprClass ? isrClass : tprClass;
}

int LocalApic::deliverable() const {
  int vector = highestBit(irr_);
  // The class must be strictly higher: a request in the same class as the one in service waits for
  // its EOI. Testing the highest request is enough, because the others cannot have a higher class.
  if (vector < 0 || (static_cast<uint32_t>(vector) >> 4) <= priorityClass()) {
    return -1;
  }
  return vector;
}

int LocalApic::accept() {
  for (;;) {
    int vector = deliverable();
    if (vector < 0) {
      return -1;
    }
    uint64_t bit = 1ull << (vector & 63);
    // The bit can vanish between the scan and this exchange, for example through a reset. Only the
    // caller that actually cleared it owns the interrupt; otherwise the choice is made again.
    if (irr_[vector >> 6].fetch_and(~bit) & bit) {
      isr_[vector >> 6].fetch_or(bit);
      return vector;
    }
  }
}

bool LocalApic::pending(uint8_t vector) const {
  return irr_[vector >> 6].load() >> (vector & 63) & 1;
}

bool LocalApic::inService(uint8_t vector) const {
  return isr_[vector >> 6].load() >> (vector & 63) & 1;
}

bool LocalApic::takeNmi() { return nmiPending_.exchange(false); }

void LocalApic::eoi() {
  // EOI names no vector, so it ends the highest one in service. If 0x61 interrupted the handler of
  // 0x41, the first EOI ends 0x61 and the second 0x41. With nothing in service it does nothing.
  int vector = highestBit(isr_);
  if (vector >= 0) {
    isr_[vector >> 6].fetch_and(~(1ull << (vector & 63)));
  }
}

void LocalApic::setTpr(uint32_t value) { tpr_ = value & 0xFF; }

void LocalApic::requestInterrupt(uint8_t vector) {
  if (vector < 16) {
    pendingEsr_.fetch_or(0x40);  // received illegal vector
    return;
  }
  // The bit is set before the CPU is notified, so that the CPU finds it when it looks. Repeated
  // requests for a vector merge into one until accept() takes it.
  irr_[vector >> 6].fetch_or(1ull << (vector & 63));
  if (cpu_.isDedicated()) {
    cpu_.kick();
  } else {
    cpu_.machine().notifyWindowsInterrupt(cpu_, vector);
  }
}

void LocalApic::requestNmi() {
  nmiPending_ = true;
  if (cpu_.isDedicated()) {
    cpu_.kick();
  } else {
    cpu_.machine().notifyWindowsInterrupt(cpu_, 2);
  }
}

// ---- registers ------------------------------------------------------------------

uint32_t LocalApic::read(uint32_t offset, bool& ok) {
  ok = true;
  const bool x2 = x2ApicMode();
  if (offset >= apic::kIsr && offset < apic::kIsr + 0x80) {
    // The 256 bits appear as eight 32-bit registers 16 bytes apart, two to each stored word.
    // Offset 0x30 into the block gives i = 3: the upper half of word 1, vectors 96 to 127.
    uint32_t i = (offset - apic::kIsr) >> 4;
    return static_cast<uint32_t>(isr_[i / 2].load() >> (32 * (i % 2)));
  }
  if (offset >= apic::kTmr && offset < apic::kTmr + 0x80) {
    return 0;  // every interrupt here is edge-triggered
  }
  if (offset >= apic::kIrr && offset < apic::kIrr + 0x80) {
    uint32_t i = (offset - apic::kIrr) >> 4;
    return static_cast<uint32_t>(irr_[i / 2].load() >> (32 * (i % 2)));
  }
  int lvt = lvtIndex(offset);
  if (lvt >= 0) {
    return lvt_[lvt].load();
  }
  switch (offset) {
    case apic::kId:
      return x2 ? cpu_.apicId() : cpu_.apicId() << 24;
    case apic::kVersion:
      return apic::kVersionValue;
    case apic::kTpr:
      return tpr_.load();
    case apic::kPpr: {
      uint32_t cls = priorityClass();
      // With TPR 0x35 and vector 0x61 in service this reads 0x60; once that vector has ended it
      // reads 0x35 again.
      return cls > (tpr_.load() >> 4) ? cls << 4 : tpr_.load();
    }
    case apic::kLdr:
      if (x2) {
        // The logical ID follows from the APIC ID: 0x23 becomes cluster 2, member bit 3, or
        // 0x00020008. sendIpi() uses the same split when it matches logical destinations.
        return ((cpu_.apicId() >> 4) << 16) | (1u << (cpu_.apicId() & 0xF));
      }
      return ldr_.load();
    case apic::kDfr:
      if (x2) {
        break;
      }
      return dfr_.load();
    case apic::kSvr:
      return svr_.load();
    case apic::kEsr:
      return esr_.load();
    case kLvtCmci:
      return apic::kLvtMasked;
    case apic::kIcrLow:
      return icrLow_.load();
    case apic::kIcrHigh:
      if (x2) {
        break;
      }
      return icrHigh_.load();
    case apic::kTimerInitial:
      return initialCount_.load();
    case apic::kTimerCurrent:
      return currentCount();
    case apic::kTimerDivide:
      return divide_.load();
    case apic::kEoi:
    case apic::kSelfIpi:
      if (x2) {
        break;  // write-only
      }
      return 0;
    default:
      break;
  }
  ok = false;
  return 0;
}

uint32_t LocalApic::readRegister(uint32_t offset) {
  bool ok;
  uint32_t value = read(offset, ok);
  return ok ? value : 0;
}

void LocalApic::writeRegister(uint32_t offset, uint32_t value) { write(offset, value, false); }

bool LocalApic::readMsr(uint32_t number, uint64_t& value) {
  if (!x2ApicMode()) {
    return false;
  }
  // MSRs are numbered consecutively where memory registers lie 16 bytes apart: the MSR 0x0B past
  // the first maps to offset 0xB0.
  uint32_t offset = (number - msr::kX2ApicFirst) << 4;
  bool ok;
  // The x2APIC command register is a single 64-bit MSR, so both halves are joined here instead of
  // going through the 32-bit read().
  if (offset == apic::kIcrLow) {
    value = (static_cast<uint64_t>(icrHigh_.load()) << 32) | icrLow_.load();
    return true;
  }
  value = read(offset, ok);
  return ok;
}

bool LocalApic::writeMsr(uint32_t number, uint64_t value) {
  if (!x2ApicMode()) {
    return false;
  }
  return write((number - msr::kX2ApicFirst) << 4, value, true);
}

bool LocalApic::write(uint32_t offset, uint64_t value, bool x2) {
  // The observer sees each write before it is decoded, including those that are then refused or
  // ignored.
  if (writeObserver_) writeObserver_(offset, value);
  const auto low = static_cast<uint32_t>(value);
  int lvt = lvtIndex(offset);
  if (lvt >= 0) {
    uint32_t v = low & kLvtWritable[lvt];
    // While the APIC is software-disabled, entries are stored masked. Enabling it later does not
    // unmask them, so software has to write them again after setting the enable bit.
    if (!(svr_.load() & apic::kSvrEnable)) {
      v |= apic::kLvtMasked;
    }
    if (lvt == kLvtTimerIndex) {
      std::lock_guard<std::mutex> guard(timerLock_);
      uint32_t oldMode = (lvt_[lvt].load() >> 17) & 3;
      uint32_t newMode = (v >> 17) & 3;
      lvt_[lvt] = v;
      // Bits 17 and 18 select the timer mode. Changing the mode stops the timer and forgets its
      // count and deadline, while rewriting the same mode, say with a new vector or mask bit,
      // leaves it running. The lock keeps expire() from seeing the new mode with the old deadline.
      if (oldMode != newMode) {
        disarmTimerLocked();
        initialCount_ = 0;
        tscDeadline_ = 0;
      }
    } else {
      lvt_[lvt] = v;
    }
    return true;
  }
  switch (offset) {
    case apic::kTpr:
      setTpr(low);
      return true;
    case apic::kEoi:
      if (x2 && value != 0) {
        return false;
      }
      eoi();
      return true;
    case apic::kLdr:
      if (x2) {
        return false;  // read-only in x2APIC mode
      }
      ldr_ = low & 0xFF000000;
      return true;
    case apic::kDfr:
      if (x2) {
        return false;
      }
      dfr_ = low | 0x0FFFFFFF;
      return true;
    case apic::kSvr:
      svr_ = low & 0x11FF;
      // Disabling masks all local entries, and setting the enable bit again does not undo that.
      if (!(low & apic::kSvrEnable)) {
        for (auto& entry : lvt_) {
          entry.fetch_or(apic::kLvtMasked);
        }
      }
      return true;
    case apic::kEsr:
      if (x2 && value != 0) {
        return false;
      }
      // Errors collect in pendingEsr_ and become readable only through this write. A second write
      // with no new error in between makes the register read 0.
      esr_ = pendingEsr_.exchange(0);
      return true;
    case apic::kIcrLow:
      if (x2) {
        icrHigh_ = static_cast<uint32_t>(value >> 32);
        // Bit 12, the delivery status, is kept clear: sendIpi() has finished by the time the write
        // returns, so software polling the bit sees the command as done.
        icrLow_ = low & ~(1u << 12);
        sendIpi(low, static_cast<uint32_t>(value >> 32));
      } else {
        icrLow_ = low & ~(1u << 12);
        sendIpi(low, icrHigh_.load() >> 24);
      }
      return true;
    case apic::kIcrHigh:
      if (x2) {
        return false;
      }
      icrHigh_ = low & 0xFF000000;
      return true;
    case apic::kTimerInitial: {
      std::lock_guard<std::mutex> guard(timerLock_);
      if (((lvt_[kLvtTimerIndex].load() >> 17) & 3) == apic::kTimerTscDeadline) {
        return true;  // ignored in TSC-deadline mode
      }
      // The count has to be stored before arming, since armTimerLocked() computes the deadline
      // from it. Zero just stops the timer.
      initialCount_ = low;
      disarmTimerLocked();
      if (low != 0) {
        armTimerLocked();
      }
      return true;
    }
    case apic::kTimerDivide: {
      std::lock_guard<std::mutex> guard(timerLock_);
      divide_ = low & 0xB;
      return true;
    }
    case apic::kSelfIpi:
      if (!x2) {
        return false;
      }
      requestInterrupt(static_cast<uint8_t>(low));
      return true;
    case apic::kId:
      return !x2;  // writable in xAPIC mode only; the id stays the firmware's
    default:
      return false;
  }
}

void LocalApic::sendIpi(uint32_t low, uint32_t destination) {
  const uint32_t mode = (low >> 8) & 7;
  const bool logical = (low >> 11) & 1;
  const bool assert = (low >> 14) & 1;
  const bool levelTriggered = (low >> 15) & 1;
  const uint32_t shorthand = (low >> 18) & 3;
  const auto vector = static_cast<uint8_t>(low);
  const bool x2 = x2ApicMode();
  // The broadcast ID depends on the sender's mode, because xAPIC destinations have 8 bits and
  // x2APIC ones 32.
  const uint32_t broadcastId = x2 ? 0xFFFFFFFF : 0xFF;
  Machine& machine = cpu_.machine();

  for (size_t i = 0; i < machine.cpuCount(); ++i) {
    Cpu& target = machine.cpu(i);
    bool selected = false;
    switch (shorthand) {
      case 1: selected = &target == &cpu_; break;
      case 2: selected = true; break;
      case 3: selected = &target != &cpu_; break;
      default:
        if (!logical) {
          selected = destination == broadcastId || target.apicId() == destination;
        } else if (x2) {
          selected = (destination >> 16) == (target.apicId() >> 4) &&
                     (destination & (1u << (target.apicId() & 0xF)));
        } else {
          LocalApic& other = target.apic();
          uint32_t ldr = other.ldr_.load() >> 24;
          // Each target is matched by its own format and logical ID. In the flat model each bit
          // stands for a CPU. Otherwise the upper four bits name a cluster: destination 0x13
          // reaches the CPUs of cluster 1 that have member bit 0 or 1 set.
          if ((other.dfr_.load() >> 28) == 0xF) {
            selected = (ldr & destination) != 0;  // flat model
          } else {
            selected = (destination >> 4) == (ldr >> 4) && (destination & ldr & 0xF);
          }
        }
        break;
    }
    if (!selected) {
      continue;
    }
    switch (mode) {
      case 0:  // fixed
      case 1:  // lowest priority: every selected CPU takes it here
        target.apic().requestInterrupt(vector);
        break;
      case 4:
        target.apic().requestNmi();
        break;
      case 5:
        if (assert || !levelTriggered) {  // INIT de-assert does nothing
          ++target.stats().initIpis;
          if (target.dedicatedThread() != nullptr) {
            target.dedicatedThread()->init();
          }
          machine.notifyStartup(target, true, 0);
        }
        break;
      case 6:
        ++target.stats().startupIpis;
        target.stats().lastStartupVector = vector;
        if (target.dedicatedThread() != nullptr) {
          target.dedicatedThread()->startup(vector);
        }
        machine.notifyStartup(target, false, vector);
        break;
      default:
        break;
    }
  }
}

// ---- timer ---------------------------------------------------------------------

uint64_t LocalApic::timerFrequency() const {
  uint32_t d = divide_.load();
  // The divisor is coded in bits 0, 1 and 3, and bit 3 is moved down to bit 2. 0x0 divides by 2,
  // 0xA gives code 6 and divides by 128, and 0xB gives code 7 and divides by 1.
  uint32_t encoded = (d & 3) | ((d >> 1) & 4);
  uint32_t divisor = encoded == 7 ? 1 : 2u << encoded;
  uint64_t frequency = cpu_.machine().config().apicTimerFrequency / divisor;
  // Never 0, because armTimerLocked() divides by this value.
  return frequency ? frequency : 1;
}

uint32_t LocalApic::currentCount() const {
  uint64_t deadline = timerDeadline_.load();
  uint32_t initial = initialCount_.load();
  uint32_t mode = (lvt_[kLvtTimerIndex].load() >> 17) & 3;
  if (deadline == 0 || initial == 0 || mode == apic::kTimerTscDeadline) {
    return 0;
  }
  uint64_t now = cpu_.machine().clock().now();
  uint64_t start = timerStart_.load();
  uint64_t elapsed = now > start ? static_cast<uint64_t>(static_cast<unsigned __int128>(now - start) *
                                                         timerFrequency() / Clock::kUnitsPerSecond)
                                 : 0;
  // timerStart_ stays at the first arming, so the remainder finds the place in the current period:
  // an initial count of 1000 and 2300 elapsed ticks leave 700. A one-shot timer reads 0 by then.
  if (mode == apic::kTimerPeriodic) {
    return initial - static_cast<uint32_t>(elapsed % initial);
  }
  return elapsed >= initial ? 0 : initial - static_cast<uint32_t>(elapsed);
}

void LocalApic::armTimerLocked() {
  uint64_t now = cpu_.machine().clock().now();
  uint64_t length = mulDivUp(initialCount_.load(), Clock::kUnitsPerSecond, timerFrequency());
  if (length == 0) {
    length = 1;
  }
  timerStart_ = now;
  uint32_t mode = (lvt_[kLvtTimerIndex].load() >> 17) & 3;
  timerPeriod_ = mode == apic::kTimerPeriodic ? length : 0;
  scheduleLocked(now + length);
}

void LocalApic::writeTscDeadline(uint64_t tsc) {
  uint64_t passed = 0;
  {
    std::lock_guard<std::mutex> guard(timerLock_);
    if (((lvt_[kLvtTimerIndex].load() >> 17) & 3) != apic::kTimerTscDeadline) {
      return;  // ignored in the other modes
    }
    disarmTimerLocked();
    tscDeadline_ = tsc;
    if (tsc == 0) {
      return;
    }
    // The CPU's TSC runs at the clock's TSC plus the CPU's offset.
    uint64_t offset = cpu_.tsc() - cpu_.machine().clock().tsc();
    // The offset turns the CPU's deadline into the clock's TSC: if the CPU reads 1050 while the
    // clock reads 1000, a deadline of 1250 means 1200 on the clock.
    uint64_t deadline = cpu_.machine().clock().tscToTime(tsc - offset);
    uint64_t now = cpu_.machine().clock().now();
    timerPeriod_ = 0;
    scheduleLocked(deadline > now ? deadline : now);
    passed = takePassedLocked();
  }
  // As on a processor, a deadline the TSC has reached fires at once.
  if (passed != 0) {
    expire(passed);
  }
}

uint64_t LocalApic::takePassedLocked() {
  // A virtual clock fires a timer whose deadline has passed only in its
  // next advance, and may have moved past this one while it was computed:
  // one that the clock still holds is taken back and fired by the caller.
  Clock& clock = cpu_.machine().clock();
  // If the cancel fails, the callback is no longer the clock's to give back, and returning 0 keeps
  // the caller from firing the same deadline twice.
  if (hostTimerValid_ || clockTimer_ == 0 || clock.mode() != ClockMode::Virtual ||
      timerDeadline_.load() > clock.now() || !clock.cancel(clockTimer_)) {
    return 0;
  }
  clockTimer_ = 0;
  return generation_.load();
}

void LocalApic::scheduleLocked(uint64_t deadline) {
  if (deadline == 0) {
    deadline = 1;  // 0 means idle
  }
  // The callback carries the generation it was armed with. Any later arming or disarming raises
  // the counter, so a callback that could not be cancelled in time is ignored by expire().
  uint64_t generation = ++generation_;
  timerDeadline_ = deadline;
  Clock& clock = cpu_.machine().clock();
  if (hostTimerValid_) {
    itimerspec spec{};
    int64_t ns = clock.hostNanoseconds(deadline);
    spec.it_value.tv_sec = ns / 1'000'000'000;
    spec.it_value.tv_nsec = ns % 1'000'000'000;
    timer_settime(hostTimer_, TIMER_ABSTIME, &spec, nullptr);
    return;
  }
  clockTimer_ = clock.addTimer(deadline, [this, generation] { expire(generation); });
}

void LocalApic::disarmTimerLocked() {
  ++generation_;
  timerDeadline_ = 0;
  if (hostTimerValid_) {
    itimerspec spec{};
    // A zero timer value disarms the host timer. A signal that was already queued then finds
    // timerDeadline_ at 0 and is dropped.
    timer_settime(hostTimer_, 0, &spec, nullptr);
  } else if (clockTimer_) {
    cpu_.machine().clock().cancel(clockTimer_);
    clockTimer_ = 0;
  }
}

void LocalApic::raiseTimerVector() {
  // Expiries are counted even when the entry is masked; the interrupt itself is then lost, not
  // held back.
  ++timerExpiries_;
  uint32_t lvt = lvt_[kLvtTimerIndex].load();
  if (!(lvt & apic::kLvtMasked)) {
    requestInterrupt(static_cast<uint8_t>(lvt));
  }
}

void LocalApic::expire(uint64_t generation) {
  {
    std::lock_guard<std::mutex> guard(timerLock_);
    if (generation != generation_.load()) {
      return;  // re-armed or stopped since
    }
    clockTimer_ = 0;
    uint64_t deadline = timerDeadline_.load();
    uint32_t mode = (lvt_[kLvtTimerIndex].load() >> 17) & 3;
    if (mode == apic::kTimerPeriodic && timerPeriod_.load()) {
      // The next deadline builds on the previous one and not on the current time, so late
      // callbacks do not make the period drift.
      scheduleLocked(deadline + timerPeriod_.load());
    } else {
      timerDeadline_ = 0;
      if (mode == apic::kTimerTscDeadline) {
        tscDeadline_ = 0;
      }
    }
  }
  // Outside the lock: a Windows CPU's interrupt runs its handler in this very
  // thread, and that handler may program the timer again.
  raiseTimerVector();
}

void LocalApic::onHostTimerSignal() {
  // Signal context on the CPU's own thread: atomics only, no locks.
  uint64_t deadline = timerDeadline_.load();
  Clock& clock = cpu_.machine().clock();
  uint64_t now = clock.now();
  if (deadline == 0 || now < deadline) {
    return;  // a stale expiry of a timer that was re-armed or stopped
  }
  uint32_t mode = (lvt_[kLvtTimerIndex].load() >> 17) & 3;
  uint64_t period = timerPeriod_.load();
  if (mode == apic::kTimerPeriodic && period) {
    // Missed periods collapse into one interrupt: with deadline 100, period 10 and the time at
    // 135, next becomes 140. The timer keeps its original phase.
    uint64_t next = deadline + period;
    while (next <= now) {
      next += period;
    }
    // The exchange succeeds only if the deadline is still the one read above, so a timer that was
    // reprogrammed meanwhile is not overwritten. Taking timerLock_ here could deadlock, since the
    // signal may have interrupted this same thread while it held the lock.
    if (!timerDeadline_.compare_exchange_strong(deadline, next)) {
      return;
    }
    itimerspec spec{};
    int64_t ns = clock.hostNanoseconds(next);
    spec.it_value.tv_sec = ns / 1'000'000'000;
    spec.it_value.tv_nsec = ns % 1'000'000'000;
    timer_settime(hostTimer_, TIMER_ABSTIME, &spec, nullptr);
  } else {
    if (!timerDeadline_.compare_exchange_strong(deadline, 0)) {
      return;
    }
    if (mode == apic::kTimerTscDeadline) {
      tscDeadline_ = 0;
    }
  }
  raiseTimerVector();
}

// With a real clock, expiry is signalled to the CPU's own thread, given by threadId. If the host
// timer cannot be created, hostTimerValid_ stays false and scheduleLocked() uses clock callbacks,
// as it does with a virtual clock.
void LocalApic::attachHostTimer(pid_t threadId) {
  if (cpu_.machine().clock().mode() != ClockMode::Real) {
    return;
  }
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = detail::timerSignal();
  event._sigev_un._tid = threadId;
  std::lock_guard<std::mutex> guard(timerLock_);
  hostTimerValid_ = timer_create(CLOCK_MONOTONIC, &event, &hostTimer_) == 0;
}

}  // namespace machine
