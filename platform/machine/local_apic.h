// The local APIC of one simulated CPU: xAPIC register window (offsets) and
// x2APIC MSRs over one register set, the interrupt request and in-service
// registers with task-priority masking, EOI, the interrupt command register
// (fixed, NMI, INIT and start-up IPIs) and the timer in one-shot, periodic and
// TSC-deadline modes.
//
// The timer follows the machine clock. In real mode the timer of a dedicated
// CPU is a host POSIX timer aimed at the CPU's thread (SIGEV_THREAD_ID), so
// the expiry reaches that thread without a detour through another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <time.h>

namespace machine {

class Cpu;

namespace apic {
// xAPIC register offsets; the x2APIC MSR is 0x800 + (offset >> 4).
constexpr uint32_t kId = 0x20;
constexpr uint32_t kVersion = 0x30;
constexpr uint32_t kTpr = 0x80;
constexpr uint32_t kPpr = 0xA0;
constexpr uint32_t kEoi = 0xB0;
constexpr uint32_t kLdr = 0xD0;
constexpr uint32_t kDfr = 0xE0;
constexpr uint32_t kSvr = 0xF0;
constexpr uint32_t kIsr = 0x100;  // 8 registers, 0x10 apart
constexpr uint32_t kTmr = 0x180;
constexpr uint32_t kIrr = 0x200;
constexpr uint32_t kEsr = 0x280;
constexpr uint32_t kIcrLow = 0x300;
constexpr uint32_t kIcrHigh = 0x310;
constexpr uint32_t kLvtTimer = 0x320;
constexpr uint32_t kLvtThermal = 0x330;
constexpr uint32_t kLvtPerf = 0x340;
constexpr uint32_t kLvtLint0 = 0x350;
constexpr uint32_t kLvtLint1 = 0x360;
constexpr uint32_t kLvtError = 0x370;
constexpr uint32_t kTimerInitial = 0x380;
constexpr uint32_t kTimerCurrent = 0x390;
constexpr uint32_t kTimerDivide = 0x3E0;
constexpr uint32_t kSelfIpi = 0x3F0;  // x2APIC only

constexpr uint32_t kVersionValue = 0x00060015;  // six LVT entries above 0, integrated
constexpr uint32_t kLvtMasked = 1u << 16;
constexpr uint32_t kSvrEnable = 1u << 8;
constexpr uint32_t kTimerOneShot = 0;
constexpr uint32_t kTimerPeriodic = 1;
constexpr uint32_t kTimerTscDeadline = 2;
}  // namespace apic

class LocalApic {
 public:
  explicit LocalApic(Cpu& cpu);
  ~LocalApic();
  LocalApic(const LocalApic&) = delete;
  LocalApic& operator=(const LocalApic&) = delete;

  // IA32_APIC_BASE. Invalid transitions (x2APIC without global enable,
  // x2APIC back to xAPIC directly) return false (#GP).
  uint64_t baseMsr() const { return base_.load(); }
  bool writeBaseMsr(uint64_t value);
  bool x2ApicMode() const;
  bool globallyEnabled() const;

  // xAPIC register window, 32-bit accesses at 16-byte aligned offsets.
  uint32_t readRegister(uint32_t offset);
  void writeRegister(uint32_t offset, uint32_t value);
  // x2APIC MSRs; false where the access raises #GP (xAPIC mode, reserved or
  // read-only register, write-only register read).
  bool readMsr(uint32_t msr, uint64_t& value);
  bool writeMsr(uint32_t msr, uint64_t value);
  uint64_t tscDeadline() const { return tscDeadline_.load(); }
  void writeTscDeadline(uint64_t tsc);

  // INIT: the timer stops; pending and in-service vectors, the task priority,
  // the local vector table and the spurious-vector register go back to their
  // reset values. IA32_APIC_BASE (and with it the mode) stays.
  void resetForInit();

  // The task-priority register. CR8 on a dedicated CPU is its upper nibble.
  uint32_t tpr() const { return tpr_.load(); }
  void setTpr(uint32_t value);

  // Makes vector pending (IRR) and wakes the CPU. Vectors below 16 are
  // illegal as interrupts and are dropped with a send-accept error.
  void requestInterrupt(uint8_t vector);
  void requestNmi();
  // The highest pending vector that the task priority and the in-service
  // vectors let through, or -1.
  int deliverable() const;
  // Moves the deliverable vector from IRR to ISR and returns it, or -1.
  int accept();
  bool takeNmi();
  bool nmiPending() const { return nmiPending_.load(); }
  bool pending(uint8_t vector) const;
  bool inService(uint8_t vector) const;
  void eoi();

  // Timer expiry: from the clock (virtual mode, Windows CPUs) or from the
  // host timer signal on the CPU's own thread (real mode, dedicated CPUs; must
  // not block).
  void onHostTimerSignal();
  uint64_t timerExpiries() const { return timerExpiries_.load(); }
  // Clock time (100 ns) of the next timer expiry; 0 when the timer is idle.
  uint64_t timerDeadline() const { return timerDeadline_.load(); }

  // Sees every register write, by xAPIC offset (an x2APIC MSR as
  // (msr - 0x800) << 4), with the full 64-bit value of an x2APIC ICR write.
  // For tests that check the order of register programming; set it while
  // nothing else uses this APIC.
  using WriteObserver = std::function<void(uint32_t offset, uint64_t value)>;
  void setWriteObserver(WriteObserver observer) { writeObserver_ = std::move(observer); }

  // Internal: creates the host timer once the CPU's thread exists.
  void attachHostTimer(pid_t threadId);

 private:
  uint32_t read(uint32_t offset, bool& ok);
  bool write(uint32_t offset, uint64_t value, bool x2);
  void sendIpi(uint32_t low, uint32_t destination);
  uint32_t priorityClass() const;
  uint64_t timerFrequency() const;  // ticks per second after the divider
  uint32_t currentCount() const;
  void armTimerLocked();
  void disarmTimerLocked();
  void scheduleLocked(uint64_t deadline);
  // The generation to expire at once when the deadline just scheduled has
  // passed already; 0 otherwise.
  uint64_t takePassedLocked();
  void expire(uint64_t generation);
  void raiseTimerVector();

  Cpu& cpu_;
  WriteObserver writeObserver_;
  std::atomic<uint64_t> base_;
  std::atomic<uint32_t> tpr_{0};
  std::atomic<uint32_t> svr_{0xFF};
  std::atomic<uint32_t> ldr_{0};
  std::atomic<uint32_t> dfr_{0xFFFFFFFF};
  std::atomic<uint32_t> esr_{0};
  std::atomic<uint32_t> pendingEsr_{0};
  std::atomic<uint32_t> icrHigh_{0};
  std::atomic<uint32_t> icrLow_{0};
  std::atomic<uint32_t> lvt_[6];  // timer, thermal, perf, LINT0, LINT1, error
  std::atomic<uint64_t> irr_[4];
  std::atomic<uint64_t> isr_[4];
  std::atomic<bool> nmiPending_{false};

  // Timer. Written under timerLock_ by the owning thread or the clock; the
  // host timer signal only reads the atomics.
  std::mutex timerLock_;
  std::atomic<uint32_t> divide_{0};
  std::atomic<uint32_t> initialCount_{0};
  std::atomic<uint64_t> timerStart_{0};     // clock time the count started
  std::atomic<uint64_t> timerDeadline_{0};  // next expiry, 0 = idle
  std::atomic<uint64_t> timerPeriod_{0};    // periodic mode, 100 ns units (exact: see periodNs_)
  std::atomic<uint64_t> tscDeadline_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> timerExpiries_{0};
  uint64_t clockTimer_ = 0;
  bool hostTimerValid_ = false;
  timer_t hostTimer_{};
};

}  // namespace machine
