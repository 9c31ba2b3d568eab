// CPU 1 of a one-plus-one simulated machine on the host clock, pinned and
// under SCHED_FIFO at cyclictest's priority (where the host permits it),
// with a real-time dispatcher idling on it: the ground of the benchmarks that
// time real-time tasks. The calling thread is attached as CPU 0 meanwhile.
#pragma once

#include "hw/context.h"
#include "hw/gates.h"
#include "hw/percpu.h"
#include "hw/timer.h"
#include "kernel/taskdispatcher.h"
#include "kernel/tasktimer.h"
#include "machine/cpu.h"
#include "machine/interrupts.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "nt/system.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace bench {

class DedicatedCpu {
 public:
  // Holds the host's CPU wake-up latency request at 0 us while it exists, as
  // cyclictest does for its own run, so that both wake from the same idle
  // states.
  DedicatedCpu()
      : wakeLatency_(holdWakeLatencyAtZero()),
        machine_(std::make_unique<machine::Machine>(config())),
        windows_(std::make_unique<nt::Windows>()) {}
  DedicatedCpu(const DedicatedCpu&) = delete;
  DedicatedCpu& operator=(const DedicatedCpu&) = delete;

  // The dispatcher running on the CPU, or null when it could not be set up.
  QXC::RealTimeDispatcher* start() {
    using namespace QXC;
    machine::attachCurrentThread(0);
    if (!initPerCpuStorage()) {
      fprintf(stderr, "no per-CPU storage\n");
      return nullptr;
    }
    // As the processor inventory chooses: XSAVEOPT where the CPU has it.
    _setFpuMethod(_fpuMethod(FpuMethod::Xsave, machine::cpuid(0xD, 0).ecx, machine::cpuid(0xD, 1).eax & 1), 7);
    LocalRealTimer::_clock = [] { return int64_t(machine::current()->clock().now()); };
    HardwareTimer::_tscFrequency = machine_->clock().tscFrequency();

    machine::Cpu& cpu = machine_->cpu(1);
    idt_.reset(new machine::IdtGate[256]());
    cpu.setIdtr({uint16_t(256 * 16 - 1), reinterpret_cast<uint64_t>(idt_.get())});
    _setProcessorTable(1, reinterpret_cast<uint64_t>(idt_.get()), uint16_t(256 * 16 - 1));
    cpu.apic().writeRegister(machine::apic::kSvr, machine::apic::kSvrEnable | 0xFF);
    cpu.apic().writeRegister(machine::apic::kLvtTimer,
                             kVectorTimer | (machine::apic::kTimerTscDeadline << 17));
    auto* dispatcher = new RealTimeDispatcher(nullptr, nullptr, 1, cpu.apicId());
    if (dispatcher->prepare() != 0) return nullptr;
    cpu.post([dispatcher] { dispatcher->runIdle(); });
    dispatcher_ = dispatcher;
    return dispatcher;
  }

  // Stops the dispatcher and takes the machine down; every task on the CPU
  // is gone by then.
  ~DedicatedCpu() {
    if (dispatcher_ == nullptr) return;
    dispatcher_->stop();
    machine_->cpu(1).runAndWait([] {});
    delete dispatcher_;
    QXC::_setProcessorTable(1, 0, 0);
    QXC::LocalRealTimer::_clock = nullptr;
    QXC::_exitPerCpuStorage();
    machine::detachCurrentThread();
    windows_.reset();
    machine_.reset();
    if (wakeLatency_ >= 0) close(wakeLatency_);
  }

  machine::Machine& machine() { return *machine_; }

  // The host core the dedicated CPU's thread is pinned to, -1 when it may
  // run on several.
  int hostCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(machine_->cpu(1).hostThreadId(), sizeof set, &set) != 0 || CPU_COUNT(&set) != 1) {
      return -1;
    }
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) return i;
    }
    return -1;
  }

  // What the dedicated CPU counted so far: interrupts delivered, interrupts
  // held back while it ran host runtime code (each tried again later by a
  // host timer), and instructions its fault handler emulated.
  std::string counters() {
    const machine::CpuStats& stats = machine_->cpu(1).stats();
    return "dedicated CPU: " + std::to_string(stats.interruptsDelivered.load()) + " interrupts delivered, " +
           std::to_string(stats.interruptsHeldInHostCode.load()) + " held in host code, " +
           std::to_string(stats.emulatedInstructions.load()) + " instructions emulated";
  }

  // The dedicated CPU thread's policy as the host reports it, and the host's
  // real-time throttling, which the set-up leaves as it is: the CPU's idle
  // loop waits (HLT sleeps until an interrupt), so it never spins under
  // SCHED_FIFO.
  std::string setUp() {
    const pid_t tid = machine_->cpu(1).hostThreadId();
    sched_param param{};
    const int policy = sched_getscheduler(tid);
    sched_getparam(tid, &param);
    std::string text = "dedicated CPU thread: ";
    text += policy == SCHED_FIFO ? "SCHED_FIFO " + std::to_string(param.sched_priority) : std::string("SCHED_OTHER");
    text += "; its idle loop waits (HLT sleeps until an interrupt); host RT throttling left at ";
    long runtime = 0, period = 0;
    if (FILE* f = fopen("/proc/sys/kernel/sched_rt_runtime_us", "r")) {
      if (fscanf(f, "%ld", &runtime) != 1) runtime = 0;
      fclose(f);
    }
    if (FILE* f = fopen("/proc/sys/kernel/sched_rt_period_us", "r")) {
      if (fscanf(f, "%ld", &period) != 1) period = 0;
      fclose(f);
    }
    text += std::to_string(runtime) + " of " + std::to_string(period) + " us; ";
    text += wakeLatency_ >= 0 ? "host wake-up latency held at 0 us" : "host wake-up latency not held (no access)";
    return text;
  }

 private:
  static machine::MachineConfig config() {
    machine::MachineConfig config = machine::MachineConfig::standard(1, 1);
    config.clockMode = machine::ClockMode::Real;
    config.pinDedicatedCpus = true;
    config.dedicatedPriority = 80;  // cyclictest's in the same run
    return config;
  }

  // /dev/cpu_dma_latency with 0 written, open for as long as the request
  // holds; -1 where the host does not permit it.
  static int holdWakeLatencyAtZero() {
    const int fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int32_t zero = 0;
    if (write(fd, &zero, sizeof zero) != ssize_t(sizeof zero)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  int wakeLatency_ = -1;
  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  std::unique_ptr<machine::IdtGate[]> idt_;
  QXC::RealTimeDispatcher* dispatcher_ = nullptr;
};

}  // namespace bench
