// Simulated processors and the register accessors of code that runs on them.
//
// Each CPU has a register file (MSRs, CR0/CR2/CR3/CR4, XCR0, GDTR/IDTR/TR), a
// local APIC and a 4 KiB processor control region that GS points at.
//
// A Windows CPU is the host scheduler: Windows threads are ordinary host
// threads that carry a current CPU, an IRQL (their CR8) and a virtual
// interrupt flag. A dedicated CPU is one host thread of its own that runs the
// jobs handed to it and takes interrupts (see interrupts.h); its CR8 and
// interrupt flag belong to that thread.
//
// C++ code that runs on a CPU reaches the registers only through the
// accessors of instructions.h, which act on the calling thread's current CPU;
// the Cpu object is for the machine, device models and test set-up.
#pragma once

#include "machine/cpuid.h"
#include "machine/fault.h"
#include "machine/instructions.h"
#include "machine/interrupts.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace machine {

class Machine;
class LocalApic;
class DedicatedThread;

constexpr size_t kControlRegionSize = 4096;

struct CpuStats {
  std::atomic<uint64_t> interruptsDelivered{0};
  std::atomic<uint64_t> exceptionsDelivered{0};
  std::atomic<uint64_t> undeliverable{0};  // vector without a present gate: dropped
  std::atomic<uint64_t> interruptsHeldInHostCode{0};  // tried again once that code returns
  std::atomic<uint64_t> emulatedInstructions{0};
  std::atomic<uint64_t> initIpis{0};
  std::atomic<uint64_t> startupIpis{0};
  std::atomic<uint32_t> lastStartupVector{0};
};

class Cpu {
 public:
  Cpu(Machine& machine, uint32_t index, uint32_t apicId, int windowsIndex, uint32_t numaNode);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  Machine& machine() const { return machine_; }
  uint32_t index() const { return index_; }        // firmware order
  uint32_t apicId() const { return apicId_; }
  int windowsIndex() const { return windowsIndex_; }  // -1 for a dedicated CPU
  bool isDedicated() const { return windowsIndex_ < 0; }
  uint32_t numaNode() const { return numaNode_; }

  uint8_t* controlRegion() const { return controlRegion_; }
  uint64_t controlRegionPhysical() const { return controlRegionPhysical_; }
  LocalApic& apic() const { return *apic_; }
  CpuStats& stats() { return stats_; }

  // Register file. Direct access for the machine, device models and test
  // set-up; false where the instruction would raise #GP.
  bool readMsr(uint32_t msr, uint64_t& value);
  bool writeMsr(uint32_t msr, uint64_t value);
  uint64_t cr0() const { return cr0_.load(); }
  // The CR0 word itself, which paravirtual CR0 accesses read and write.
  std::atomic<uint64_t>* cr0Register() { return &cr0_; }
  uint64_t cr2() const { return cr2_.load(); }
  uint64_t cr3() const { return cr3_.load(); }
  uint64_t cr4() const { return cr4_.load(); }
  uint64_t xcr0() const { return xcr0_.load(); }
  bool setCr0(uint64_t value);
  void setCr2(uint64_t value) { cr2_ = value; }
  void setCr3(uint64_t value) { cr3_ = value; }
  bool setCr4(uint64_t value);
  bool setXcr0(uint64_t value);
  // Debug registers DR0-DR3, DR6 and DR7 (4 and 5 name 6 and 7). They are
  // kept as written; the simulated CPU raises no debug exceptions from them.
  uint64_t dr(uint32_t index) const { return dr_[_drSlot(index)].load(); }
  void setDr(uint32_t index, uint64_t value) { dr_[_drSlot(index)] = value; }
  DescriptorTableRegister gdtr() const;
  DescriptorTableRegister idtr() const;
  uint16_t tr() const { return tr_.load(); }
  void setGdtr(const DescriptorTableRegister& value);
  void setIdtr(const DescriptorTableRegister& value);
  void setTr(uint16_t selector) { tr_ = selector; }

  // INIT: control registers, EFER and descriptor-table registers as after
  // reset (the MSRs of memory types and the APIC keep their values).
  void resetRegisters();
  // Sees every MSR write that code on this CPU makes (WRMSR, emulated or
  // interpreted), in order. For tests; set it while the CPU is idle.
  using MsrWriteObserver = std::function<void(uint32_t msr, uint64_t value)>;
  void setMsrWriteObserver(MsrWriteObserver observer) { msrWriteObserver_ = std::move(observer); }
  void observeMsrWrite(uint32_t msr, uint64_t value) {
    if (msrWriteObserver_) msrWriteObserver_(msr, value);
  }

  CpuidResult cpuid(uint32_t leaf, uint32_t subleaf) const;
  uint64_t tsc() const;

  // Dedicated CPUs: the host thread and its work. post queues job and returns;
  // runAndWait returns after job ran (rethrowing what it threw).
  void post(std::function<void()> job);
  void runAndWait(const std::function<void()>& job);
  pid_t hostThreadId() const;
  // Makes vector pending at this CPU's local APIC and wakes the CPU.
  void raiseInterrupt(uint8_t vector);
  // Internal: interrupts the CPU's thread so that it looks at what is pending.
  void kick();
  DedicatedThread* dedicatedThread() const { return thread_.get(); }
  // Internal: starts a dedicated CPU's thread (by the Machine, once all CPUs
  // exist), pinned to hostCore unless it is negative.
  void startThread(int hostCore);
  uint64_t idtBase() const { return idtBase_.load(std::memory_order_acquire); }
  uint16_t idtLimit() const { return idtLimit_.load(std::memory_order_acquire); }

 private:
  Machine& machine_;
  const uint32_t index_;
  const uint32_t apicId_;
  const int windowsIndex_;
  const uint32_t numaNode_;
  uint8_t* controlRegion_ = nullptr;
  uint64_t controlRegionPhysical_ = 0;
  std::unique_ptr<LocalApic> apic_;
  CpuStats stats_;

  std::mutex msrLock_;
  std::map<uint32_t, uint64_t> msrs_;
  std::atomic<int64_t> tscOffset_{0};
  std::atomic<uint64_t> cr0_{0}, cr2_{0}, cr3_{0}, cr4_{0}, xcr0_{1};
  std::atomic<uint64_t> dr_[8]{};
  static uint32_t _drSlot(uint32_t index) { return index == 4 || index == 5 ? (index + 2) & 7 : index & 7; }
  mutable std::mutex tablesLock_;
  DescriptorTableRegister gdtr_{0, 0};
  DescriptorTableRegister idtr_{0, 0};
  std::atomic<uint16_t> tr_{0};
  // IDTR as the interrupt entry reads it: without a lock, in signal context.
  std::atomic<uint64_t> idtBase_{0};
  std::atomic<uint16_t> idtLimit_{0};

  std::unique_ptr<DedicatedThread> thread_;
  MsrWriteObserver msrWriteObserver_;
};

// ---- The calling thread's CPU -------------------------------------------

// The calling thread's current CPU; nullptr when it is on none (its index is
// currentCpuIndex(), instructions.h).
Cpu* currentCpu();
// Puts the calling (Windows) thread on CPU cpuIndex of the current machine,
// or moves it there: its GS base follows. IRQL and interrupt flag stay.
// Throws std::logic_error for a dedicated CPU (it has its own thread) or an
// index out of range.
void attachCurrentThread(uint32_t cpuIndex);
// Takes the calling thread off its CPU (GS base 0).
void detachCurrentThread();

class ThreadAttachment {
 public:
  explicit ThreadAttachment(uint32_t cpuIndex) { attachCurrentThread(cpuIndex); }
  ~ThreadAttachment() { detachCurrentThread(); }
  ThreadAttachment(const ThreadAttachment&) = delete;
  ThreadAttachment& operator=(const ThreadAttachment&) = delete;
};

// The register accessors that act on the current CPU are in instructions.h.

}  // namespace machine
