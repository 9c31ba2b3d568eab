// The scheduler component over the processor inventory of the simulated PC:
// a dispatcher for every processor, real-time ones on the dedicated processor
// with their vectors in its interrupt table, and a dedicated core that, once
// booted, runs its dispatcher's idle loop and so the tasks created on it.
#include "core_ticker.h"
#include "hw/coreboot.h"
#include "hw/descriptors.h"
#include "hw/ipi.h"
#include "hw/msr.h"
#include "hw/scheduler.h"
#include "hw/timer.h"
#include "kernel/faulthandler.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "kernel/tasktimer.h"
#include "krnl0lib/realtime/realtimer.h"
#include "machine/local_apic.h"
#include "memory_fixture.h"
#include "test_waits.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace QXC {

void _setTestTscFrequency(uint64_t frequency);

namespace {

class SchedulerFixture : public MemoryFixture {
 protected:
  void SetUp() override {
    MemoryFixture::SetUp();
    ASSERT_EQ(root_->doActivation(true), 0);
    activateCpus();
    core_ = static_cast<DedicatedCpu*>(cpus_->cpu(-1));
    ASSERT_TRUE(core_->isDedicated());
    ASSERT_EQ(core_->_activateTree(), 0);
    machineCore_ = &machine_->cpu(size_t(core_->index));
    _localTimerCalls = {nullptr, nullptr, nullptr};
    _measureTscOffsets = nullptr;
    // XSAVEOPT where the CPU has it, as the processor inventory chooses.
    _setFpuMethod(_fpuMethod(FpuMethod::Xsave, machine::cpuid(0xD, 0).ecx, machine::cpuid(0xD, 1).eax & 1), 7);
    LocalTaskTimers::_clock = [] { return int64_t(machine::current()->clock().now()); };
    _setTestTscFrequency(machine_->config().tscFrequency);
    // The tasks of this scheduler are the raise helpers' tasks, as the
    // Kernel wires them.
    _installRealTimeTaskOperations(true);
    scheduler_ = new Scheduler(nullptr);
    ASSERT_EQ(scheduler_->_activateTree(), 0);
  }

  // Without the clocks there is no one-shot timer object to enable: the
  // queue writes the core's TSC deadline itself.
  void withoutOneShotTimer() {
    _localTimerCalls.activate = nullptr;
    if (RealTimeDispatcher* d = coreDispatcher()) d->timers.hardwareTimer = nullptr;
  }
  void tscDeadlineOnVectorOfTheQueue() {
    machineCore_->apic().writeRegister(machine::apic::kLvtTimer,
                                       kVectorTimer | (machine::apic::kTimerTscDeadline << 17));
  }

  void TearDown() override {
    {
      CoreTicker ticker(*machine_, *machineCore_);
      for (RealTimeTask* task : tasks_) {
        task->kill(0);
        delete task;
      }
      tasks_.clear();
      if (scheduler_ != nullptr) scheduler_->_deactivateTree();
      if (core_ != nullptr && core_->isBooted()) core_->deactivate();
    }
    delete scheduler_;
    scheduler_ = nullptr;
    _installRealTimeTaskOperations(false);
    LocalTaskTimers::_clock = nullptr;
    // A core that has left its dispatcher parks a moment later: its record
    // waits for that in virtual time.
    whileCoreTicks(*machine_, machineCore_, [this] { _dropCpus(); });
    if (root_ != nullptr) root_->doActivation(false);
    MemoryFixture::TearDown();
  }

  int32_t boot() {
    CoreTicker ticker(*machine_, *machineCore_);
    return cpus_->boot(core_->index);
  }

  RealTimeDispatcher* coreDispatcher() {
    Dispatcher* d = scheduler_->dispatcher(core_->index);
    return d != nullptr && d->canSchedule() ? static_cast<RealTimeDispatcher*>(d) : nullptr;
  }

  static bool gateInstalled(Cpu* cpu, int32_t vector) {
    auto* idt = static_cast<Idt*>(cpu->idt.get());
    auto* entry = idt != nullptr ? static_cast<RealTimeIdtEntry*>(idt->entry(vector)) : nullptr;
    return entry != nullptr && entry->installed != 0;
  }

  DedicatedCpu* core_ = nullptr;
  machine::Cpu* machineCore_ = nullptr;
  Scheduler* scheduler_ = nullptr;
  std::vector<RealTimeTask*> tasks_;
};

TEST_F(SchedulerFixture, EveryProcessorGetsADispatcherOfItsKind) {
  ASSERT_EQ(scheduler_->dispatchers.size(), size_t(cpus_->cpuCount()));
  EXPECT_TRUE(Scheduler::active());
  for (int32_t index = 0; index < cpus_->cpuCount(); ++index) {
    SCOPED_TRACE(index);
    Cpu* cpu = cpus_->cpu(index);
    Dispatcher* d = scheduler_->dispatcher(index);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getCpu(), cpu);
    EXPECT_EQ(d->parentComponent(), scheduler_);
    EXPECT_EQ(d->state, HwComponent::kActive);
    EXPECT_EQ(d->canSchedule(), cpu->isRealTimeCapable());
    EXPECT_STREQ(d->getName(), cpu->isRealTimeCapable() ? "RealTimeDispatcher" : "DummyDispatcher");
    EXPECT_EQ(d->getId(), cpu->isRealTimeCapable() ? 35 : 34);
    if (!cpu->isRealTimeCapable()) {
      EXPECT_EQ(d->getCurrentTask(), nullptr);
    }
  }
  // Negative indices count from the end; the marker names the default
  // real-time processor, whose dispatcher takes tasks created without one.
  EXPECT_EQ(scheduler_->dispatcher(-1), scheduler_->dispatcher(cpus_->cpuCount() - 1));
  EXPECT_EQ(scheduler_->dispatcher(-cpus_->cpuCount()), scheduler_->dispatcher(0));
  EXPECT_EQ(scheduler_->dispatcher(-cpus_->cpuCount() - 1), nullptr);
  EXPECT_EQ(scheduler_->dispatcher(cpus_->cpuCount()), nullptr);
  EXPECT_EQ(scheduler_->dispatcher(int32_t(kCurrentProcessor)), scheduler_->dispatcher(cpus_->defaultCpu));
  ASSERT_NE(coreDispatcher(), nullptr);
  EXPECT_EQ(_targetDispatcher(), coreDispatcher());
  // The real-time timer gave the dispatcher's queue its one-shot timer.
  ASSERT_TRUE(scheduler_->realTimer);
  EXPECT_STREQ(scheduler_->realTimer->getName(), "RealTimer");
  EXPECT_EQ(scheduler_->realTimer->parentComponent(), scheduler_);
  EXPECT_NE(coreDispatcher()->timers.hardwareTimer, nullptr);

  // The reschedule and timer vectors are in the dedicated processor's own
  // table until the scheduler lets go of its dispatchers.
  EXPECT_TRUE(gateInstalled(core_, kVectorReschedule));
  EXPECT_TRUE(gateInstalled(core_, kVectorTimer));
  scheduler_->_deactivateTree();
  EXPECT_FALSE(gateInstalled(core_, kVectorReschedule));
  EXPECT_FALSE(gateInstalled(core_, kVectorTimer));
  EXPECT_TRUE(scheduler_->dispatchers.empty());
  EXPECT_EQ(_targetDispatcher(), nullptr);
  EXPECT_FALSE(Scheduler::active());
}

TEST_F(SchedulerFixture, BootedCoreRunsTheTasksOfItsDispatcher) {
  RealTimeDispatcher* d = coreDispatcher();
  ASSERT_NE(d, nullptr);
  withoutOneShotTimer();
  ASSERT_EQ(boot(), 0);
  tscDeadlineOnVectorOfTheQueue();
  ASSERT_TRUE(eventually([d] { return d->idling != 0; })) << "the core entered its dispatcher's idle loop";

  std::atomic<int> ranOn{-1};
  std::atomic<Task*> ranAs{nullptr};
  tasks_.push_back(new RealTimeTask(
      [&] {
        ranAs = Task::current();
        ranOn = machine::currentCpuIndex();
      },
      100, 0x10000, nullptr, d));
  tasks_.back()->trigger();
  ASSERT_TRUE(eventually([&] { return ranOn.load() >= 0; }));
  EXPECT_EQ(ranOn.load(), core_->index);
  EXPECT_EQ(ranAs.load(), tasks_.back());
  ASSERT_TRUE(eventually([d] { return d->getCurrentTask() == &d->idleTask; })) << "back in the idle loop";
  // The switch back counts itself once it is done, just after the current
  // task is the idle task again.
  EXPECT_TRUE(eventually([d] { return d->cooperativeSwitches + d->interruptSwitches >= 2u; }))
      << "into the task and back";

  // The core's one-shot timer ends a task's timed wait.
  std::atomic<int32_t> slept{1};
  int64_t wokeAt = 0;
  tasks_.push_back(new RealTimeTask([&] { slept = Task::current()->waitForWakeup(10000); }, 100, 0x10000, nullptr, d));
  const int64_t start = int64_t(machine_->clock().now());
  {
    CoreTicker ticker(*machine_, *machineCore_);
    tasks_.back()->trigger();
    ASSERT_TRUE(eventually([&] { return slept.load() != 1; }));
    wokeAt = int64_t(machine_->clock().now());
  }
  EXPECT_EQ(slept.load(), QXERROR_TIMEOUT);
  EXPECT_GE(wokeAt - start, 10000) << "not before its time";

  // Without its dispatcher the core goes on idling where the boot left it
  // and still takes inter-processor calls.
  {
    CoreTicker ticker(*machine_, *machineCore_);
    for (RealTimeTask* task : tasks_) delete task;
    tasks_.clear();
    scheduler_->_deactivateTree();
  }
  EXPECT_TRUE(core_->isBooted());
  std::atomic<int> called{-1};
  static_cast<_CpuCall*>(core_->ipi.get())
      ->run(_Delegate<void()>([&called] { called = machine::currentCpuIndex(); }).closure(), false);
  ASSERT_TRUE(eventually([&] { return called.load() >= 0; }));
  EXPECT_EQ(called.load(), core_->index);
}

// A task that waits for an inter-processor call blocks on a task event of
// its own: the call runs at the handler's level on the target, and the task
// goes on once it has run, with its activation intact.
TEST_F(SchedulerFixture, AWaitedCallFromATaskReturnsAfterTheTargetRanIt) {
  RealTimeDispatcher* d = coreDispatcher();
  ASSERT_NE(d, nullptr);
  withoutOneShotTimer();
  ASSERT_EQ(boot(), 0);
  tscDeadlineOnVectorOfTheQueue();
  ASSERT_TRUE(eventually([d] { return d->idling != 0; }));
  auto* ipi = static_cast<_CpuCall*>(core_->ipi.get());

  std::atomic<int> calls{0};
  std::atomic<int> ranOn{-1};
  std::atomic<int> ranAtLevel{-1};
  std::atomic<int> seenAfterReturn{-1};
  std::atomic<bool> finished{false};
  auto* t = new RealTimeTask(
      [&] {
        for (int i = 0; i < 2; ++i) {
          ipi->run(_Delegate<void()>([&] {
                     ranOn = machine::currentCpuIndex();
                     ranAtLevel = _executionLevel();
                     ++calls;
                   }).closure(),
                   true);
        }
        seenAfterReturn = calls.load();
        finished = true;
      },
      100, 0x10000, nullptr, d);
  tasks_.push_back(t);
  t->trigger();
  // Either the body finishes or the task is ended with an exit code.
  ASSERT_TRUE(eventually([&] { return finished.load() || t->exitCode != 0; }));
  EXPECT_TRUE(finished.load()) << "the task was not ended by its call";
  EXPECT_EQ(t->exitCode, 0u);
  EXPECT_EQ(seenAfterReturn.load(), 2) << "each call ran before run returned";
  EXPECT_EQ(ranOn.load(), core_->index);
  EXPECT_EQ(ranAtLevel.load(), int(kLevelIpi));
  EXPECT_EQ(static_cast<RealTimeIpi*>(ipi)->pending, 0);
}

// The activation walk gives a booted core its fault handlers: a task that
// divides by zero ends its activation (it has no handle object) and the core
// goes on running, the next trigger included.
TEST_F(SchedulerFixture, AFaultOfATaskEndsOnlyThatTaskOnABootedCore) {
  RealTimeDispatcher* d = coreDispatcher();
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->faultHandlers, nullptr) << "made by the dispatcher's preparation";
  for (int32_t vector : {0, 6, 13, 14}) {
    FaultHandler* handler = d->faultHandlers->forVector(vector);
    ASSERT_NE(handler, nullptr) << vector;
    EXPECT_EQ(handler->parentComponent(), d) << vector;
    EXPECT_EQ(handler->state, HwComponent::kActive) << vector;
  }
  EXPECT_STREQ(d->faultHandlers->forVector(13)->getName(), "ProtectionFaultHandler");
  withoutOneShotTimer();
  ASSERT_EQ(boot(), 0);
  tscDeadlineOnVectorOfTheQueue();
  ASSERT_TRUE(eventually([d] { return d->idling != 0; }));
  std::atomic<int> runs{0};
  std::atomic<bool> wentOn{false};
  auto* t = new RealTimeTask(
      [&] {
        ++runs;
        asm volatile("xor %%ecx, %%ecx\n\tmov $1, %%eax\n\txor %%edx, %%edx\n\tdiv %%ecx" ::: "eax", "ecx", "edx");
        wentOn = true;
      },
      100, 0x10000, nullptr, d);
  tasks_.push_back(t);
  for (int activation = 1; activation <= 2; ++activation) {
    t->trigger();
    ASSERT_TRUE(eventually([&] { return runs.load() == activation && (t->state & TASK_DORMANT) != 0; }));
    ASSERT_TRUE(eventually([d] { return d->getCurrentTask() == &d->idleTask; }));
    EXPECT_EQ(t->exitCode, 0x3F000000u);
  }
  EXPECT_FALSE(wentOn.load());
  EXPECT_EQ(d->faultHandlers->forVector(0)->faults, 2u);
}

// With real-time paging on, a task's guard page is out of the real-time
// address space: a write below the stack's limit faults (nothing here
// protects the page by hand) and is reported as a stack overflow.
TEST_F(SchedulerFixture, AStackOverrunFaultsOnTheGuardPage) {
  RealTimeDispatcher* d = coreDispatcher();
  ASSERT_NE(d, nullptr);
  withoutOneShotTimer();
  ASSERT_EQ(boot(), 0);
  tscDeadlineOnVectorOfTheQueue();
  ASSERT_TRUE(eventually([d] { return d->idling != 0; }));
  std::atomic<int> steps{0};
  auto* t = new RealTimeTask(
      [&] {
        ++steps;
        auto* self = static_cast<RealTimeTask*>(Task::current());
        // What a stack that ran over its end writes.
        *reinterpret_cast<volatile uint64_t*>(self->guardPage + 128) = 1;
        ++steps;
      },
      100, 0x10000, nullptr, d);
  tasks_.push_back(t);
  EXPECT_EQ(t->guardRemoved, 1);
  ReportedErrors::clear();
  t->trigger();
  ASSERT_TRUE(eventually([&] { return steps.load() == 1 && (t->state & TASK_DORMANT) != 0; }));
  ASSERT_TRUE(eventually([d] { return d->getCurrentTask() == &d->idleTask; }));
  EXPECT_EQ(steps.load(), 1) << "the write never completed";
  EXPECT_EQ(t->exitCode, 0x3F0E0000u);
  bool overflow = false;
  for (int i = 0; i < std::min(ReportedErrors::count(), int(ReportedErrors::kKept)); ++i) {
    ReportedError e = ReportedErrors::recent(i);
    overflow = overflow || (e.code == 0x3F0E0000 && std::string(e.message) == "Stack overflow");
  }
  EXPECT_TRUE(overflow);
}

// The boot brings the core's timer up through the tree walks, so that the
// scheduler's deactivation takes it down again, and probes it on the
// running core: the scheduler's own calibration ran while the core was down.
TEST_F(SchedulerFixture, BootActivatesWakesAndProbesTheCoreTimer) {
  RealTimeDispatcher* d = coreDispatcher();
  ASSERT_NE(d, nullptr);
  LocalRealTimer& timer = d->timers;
  EXPECT_EQ(timer.state, HwComponent::kPrepared) << "left for the boot while the core was down";
  // The queue's programming on the core's own APIC, vector and mode
  // included: the boot's INIT cleared them.
  static machine::Cpu* timerCore;
  timerCore = machineCore_;
  timer.hardwareTimer = nullptr;
  LocalRealTimer::_startOneShot = [](int64_t delay) {
    timerCore->apic().writeRegister(machine::apic::kLvtTimer,
                                    kVectorTimer | (machine::apic::kTimerTscDeadline << 17));
    machine::wrmsr(kMsrTscDeadline, OneShotTscDeadlineTimer::_deadline(machine::rdtsc(), uint32_t(delay),
                                                                       HardwareTimer::_tscFrequency));
  };
  const int32_t booted = boot();
  ASSERT_EQ(booted, 0);
  EXPECT_EQ(timer.state, HwComponent::kActive);
  EXPECT_EQ(timer.installed, 1);
  EXPECT_EQ(timer.calibrationTask, nullptr) << "the probe's task is gone";
  EXPECT_EQ(timer.calibrating, 0);
  // The boot's calls into the timer (their order: coreboot's tests).
  EXPECT_NE(_localTimerCalls.wake, nullptr);
  EXPECT_NE(_localTimerCalls.probe, nullptr);
  ASSERT_TRUE(eventually([d] { return d->idling != 0; }));

  // What the probe measures: its task's shots on the running core.
  {
    CoreTicker ticker(*machine_, *machineCore_);
    timer.latency = kMaxTimerLatency;
    EXPECT_EQ(timer.probe(true), 0);
    EXPECT_NE(timer.calibrationTask, nullptr);
    EXPECT_TRUE(eventually([&timer] { return timer.calibrationTicks >= 3; }));
    EXPECT_LT(timer.probe(false), kMaxTimerLatency);
    EXPECT_EQ(timer.probe(false), timer.latency) << "a stop without a start keeps the value";
  }
  LocalRealTimer::_startOneShot = nullptr;
  EXPECT_EQ(timer.calibrationTask, nullptr);
  EXPECT_LT(timer.latency, kMaxTimerLatency);
  // The scheduler lets its dispatchers go when it comes down: the test keeps
  // this one to look at its timer afterwards.
  _Ptr<Dispatcher> kept(d);
  {
    CoreTicker ticker(*machine_, *machineCore_);
    scheduler_->_deactivateTree();
  }
  EXPECT_EQ(timer.installed, 0) << "taken down with the tree";
}

TEST_F(SchedulerFixture, WakeBootsOnlyTheCoresThatRanBeforeTheSleep) {
  withoutOneShotTimer();
  ASSERT_EQ(boot(), 0);
  {
    CoreTicker ticker(*machine_, *machineCore_);
    core_->prepareSleep();
  }
  ASSERT_FALSE(core_->isBooted());
  ASSERT_EQ(core_->bootAgain, 1);
  const uint64_t startups = machineCore_->stats().startupIpis.load();
  {
    CoreTicker ticker(*machine_, *machineCore_);
    ASSERT_EQ(scheduler_->wake(), 0);
  }
  EXPECT_TRUE(core_->isBooted());
  EXPECT_GT(machineCore_->stats().startupIpis.load(), startups);
  RealTimeDispatcher* d = coreDispatcher();
  ASSERT_TRUE(eventually([d] { return d->idling != 0; })) << "booted again into its dispatcher";

  // A core that was down before the sleep stays down.
  {
    CoreTicker ticker(*machine_, *machineCore_);
    core_->prepareSleep();
    core_->prepareSleep();
  }
  ASSERT_EQ(core_->bootAgain, 0);
  const uint64_t before = machineCore_->stats().startupIpis.load();
  EXPECT_EQ(scheduler_->wake(), 0);
  EXPECT_FALSE(core_->isBooted());
  EXPECT_EQ(machineCore_->stats().startupIpis.load(), before);
}

}  // namespace
}  // namespace QXC
