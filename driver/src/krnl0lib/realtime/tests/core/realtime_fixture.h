// A simulated PC with one Windows CPU and two dedicated CPUs, each running a
// real-time dispatcher in its idle context, on a virtual clock that the test
// advances. The test thread is a Windows thread on CPU 0.
#pragma once

#include "cpl/errorreport.h"
#include "hw/context.h"
#include "hw/gates.h"
#include "krnl0lib/realtime/interrupthandler.h"
#include "hw/percpu.h"
#include "hw/timer.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "kernel/tasktimer.h"
#include "machine/cpu.h"
#include "machine/interrupts.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "nt/system.h"
#include "test_waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QXC {

// What tasks write while they run: appended without locks, read by the test
// once the tasks have gone quiet. A slot is counted when it is reserved and
// written just after, so a reader waits for the slots it was told about.
class Journal {
 public:
  Journal() {
    for (auto& entry : entries_) entry.store(kUnwritten, std::memory_order_relaxed);
  }
  void add(int value) {
    int at = count_.fetch_add(1);
    if (at < kSize) entries_[at].store(value, std::memory_order_release);
  }
  std::vector<int> entries() const {
    int n = count_.load();
    std::vector<int> values;
    for (int i = 0; i < (n < kSize ? n : kSize); ++i) {
      int value;
      while ((value = entries_[i].load(std::memory_order_acquire)) == kUnwritten) std::this_thread::yield();
      values.push_back(value);
    }
    return values;
  }
  int size() const { return count_.load(); }

 private:
  static constexpr int kSize = 256;
  static constexpr int kUnwritten = INT32_MIN;
  std::atomic<int> count_{0};
  std::atomic<int> entries_[kSize];
};

// One of the errors the driver reported lately has this code and message.
inline bool reportedText(int32_t code, const std::string& text) {
  int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) {
    ReportedError e = ReportedErrors::recent(i);
    if (e.code == code && text == e.message) return true;
  }
  return false;
}

class RealTimeFixture : public ::testing::Test {
 protected:
  static constexpr int kCpuA = 1;
  // Above every test task: settle's look at the processor.
  static constexpr int kSettlePriority = 250;
  static constexpr int kCpuB = 2;

  void SetUp() override {
    machine_ = std::make_unique<machine::Machine>(machineConfig());
    windows_ = std::make_unique<nt::Windows>();
    machine::attachCurrentThread(0);
    ASSERT_TRUE(initPerCpuStorage());
    // What the Kernel wires in for its lifetime: a raise inside a task ends
    // the task, and a task that polls sleeps on its own wait.
    _installRealTimeTaskOperations(true);
    ReportedErrors::clear();
    // XSAVEOPT where the CPU has it, as the processor inventory chooses.
    _setFpuMethod(_fpuMethod(FpuMethod::Xsave, machine::cpuid(0xD, 0).ecx, machine::cpuid(0xD, 1).eax & 1), 7);
    LocalTaskTimers::_clock = [] { return int64_t(machine::current()->clock().now()); };
    HardwareTimer::_tscFrequency = machine_->config().tscFrequency;
    for (int index : {kCpuA, kCpuB}) {
      machine::Cpu& cpu = machine_->cpu(size_t(index));
      auto& gates = idts_[index];
      gates.reset(new machine::IdtGate[256]());
      cpu.setIdtr({uint16_t(256 * 16 - 1), reinterpret_cast<uint64_t>(gates.get())});
      _setProcessorTable(index, reinterpret_cast<uint64_t>(gates.get()), uint16_t(256 * 16 - 1));
      cpu.apic().writeRegister(machine::apic::kSvr, machine::apic::kSvrEnable | 0xFF);
      cpu.apic().writeRegister(machine::apic::kLvtTimer, kVectorTimer | (machine::apic::kTimerTscDeadline << 17));
      auto* d = new RealTimeDispatcher(nullptr, nullptr, index, cpu.apicId());
      dispatchers_[index] = d;
      ASSERT_EQ(d->prepare(), 0);
      if (serves(index)) cpu.post([d] { d->runIdle(); });
    }
    _setDefaultDispatcher(dispatchers_[kCpuA]);
  }

  void TearDown() override {
    stopTasks();
    // Deleting a task waits until its CPU has let go of it, on the virtual
    // clock.
    whileAdvancing([this] { tasks_.clear(); });
    for (int index : {kCpuA, kCpuB}) {
      if (dispatchers_[index] == nullptr) continue;
      dispatchers_[index]->stop();
      machine_->cpu(size_t(index)).runAndWait([] {});
      delete dispatchers_[index];
      dispatchers_[index] = nullptr;
    }
    for (int index : {kCpuA, kCpuB}) _setProcessorTable(index, 0, 0);
    _setDefaultDispatcher(nullptr);
    LocalTaskTimers::_clock = nullptr;
    _parcelRing = nullptr;
    _installRealTimeTaskOperations(false);
    _exitPerCpuStorage();
    machine::detachCurrentThread();
    windows_.reset();
    machine_.reset();
  }

  RealTimeDispatcher* dispatcher(int index) { return dispatchers_[index]; }

  // One Windows CPU and two dedicated ones; a fixture may add devices.
  virtual machine::MachineConfig machineConfig() { return machine::MachineConfig::standard(1, 2); }

  // Whether the dedicated CPU runs its dispatcher's idle loop; a fixture
  // may leave one with its dispatcher prepared but never entered.
  virtual bool serves(int index) { return true; }

  // Ends every task; a test whose tasks still wait on its own objects calls
  // it before those objects go. Killing from this Windows thread may wait on
  // the virtual clock.
  void stopTasks() {
    whileAdvancing([this] {
      for (auto& t : tasks_) t->kill(0);
    });
  }

  // A task owned by the fixture (deleted before the dispatchers go).
  RealTimeTask* task(int priority, const _Delegate<void()>& body, int cpu = kCpuA) {
    tasks_.emplace_back(new RealTimeTask(body, priority, 0x10000, nullptr, dispatchers_[cpu]));
    return tasks_.back().get();
  }

  // True once the processor has run a task of the fixture's after this call:
  // whatever it was in the middle of (an interrupt, the save of a context
  // it switched away from) has ended by then.
  bool settle(int cpu = kCpuA) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    task(kSettlePriority, [ran] { *ran = true; }, cpu)->trigger();
    return eventually([&] { return ran->load(); });
  }

  // Waits for a condition that the dedicated CPUs bring about on their own
  // (a hang guard only: the condition never depends on how long it took).
  template <typename Condition>
  bool eventually(Condition condition) {
    return QXC::eventually(condition);
  }

  // The CPU runs its idle context and has nothing ready above it (a task
  // readied from here is queued before this call, so it cannot be missed).
  bool idle(int index) {
    RealTimeDispatcher* d = dispatchers_[index];
    return eventually([d] {
      if (d->getCurrentTask() != &d->idleTask) return false;
      for (int word = 0; word < 8; ++word) {
        if (__atomic_load_n(&d->bitmap[word], __ATOMIC_ACQUIRE) != (word == 0 ? 1u : 0u)) return false;
      }
      return true;
    });
  }

  // Right now every dedicated CPU runs its idle context with nothing ready
  // above it, and its local APIC holds no interrupt pending or in service:
  // an expiry that the last advance raised has been taken and handled.
  bool quiet() {
    for (int index : {kCpuA, kCpuB}) {
      RealTimeDispatcher* d = dispatchers_[index];
      if (d == nullptr) continue;
      if (d->getCurrentTask() != &d->idleTask) return false;
      for (int word = 0; word < 8; ++word) {
        if (__atomic_load_n(&d->bitmap[word], __ATOMIC_ACQUIRE) != (word == 0 ? 1u : 0u)) return false;
      }
      const machine::LocalApic& apic = machine_->cpu(size_t(index)).apic();
      for (int vector = 16; vector < 256; ++vector) {
        if (apic.pending(uint8_t(vector)) || apic.inService(uint8_t(vector))) return false;
      }
    }
    return true;
  }

  // Runs body on a helper Windows thread while this thread advances the
  // virtual clock in steps, for waits that time passes.
  template <typename Body>
  void whileAdvancing(Body body, int64_t step = 10000) {
    QXC::whileAdvancing(*machine_, body, step);
  }

  // The CPU has programmed its one-shot timer (time must not pass before).
  bool armed(int index) {
    return eventually([&] { return machine_->cpu(size_t(index)).apic().timerDeadline() != 0; });
  }

  void advance(int64_t units) { machine_->clock().advance(uint64_t(units)); }
  int64_t now() { return int64_t(machine_->clock().now()); }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  std::unique_ptr<machine::IdtGate[]> idts_[3];
  RealTimeDispatcher* dispatchers_[3] = {};
  std::vector<std::unique_ptr<RealTimeTask>> tasks_;
};

}  // namespace QXC
