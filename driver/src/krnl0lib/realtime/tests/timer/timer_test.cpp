// Timer objects on two dedicated CPUs in virtual time: a periodic task timer
// signals every period for 1,000 periods at the exact period boundaries, a
// one-shot timer signals once, cancelling expires a periodic timer at once
// and stops a one-shot one with its error, a failing handler disables the
// timer until it is enabled, the tick task's priority follows the handler,
// and a Windows timer runs at Windows' granularity.
#include "kernel/handle.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "krnl0lib/realtime/timersvc.h"
#include "realtime_fixture.h"

#include <atomic>

namespace QXC {
namespace {

// A signal object that counts its signals and keeps what the last one
// carried.
class CountingSignal final : public KrnlSignal {
 public:
  explicit CountingSignal(uint32_t flags = 0) : KrnlSignal(kTypeRing0CallBack, _string<char>(), flags) {}
  int32_t signal(CallContext* context, int32_t) override {
    TimerUserContext record{};
    context->getContext(&record);
    context->release();
    kind = record.kind;
    handle = record.handle;
    period = record.period;
    at = int64_t(machine::current()->clock().now());
    if (fromTask) priority = Task::current()->effectivePriority;
    count.fetch_add(1);
    return result;
  }

  std::atomic<int> count{0};
  std::atomic<int32_t> kind{0}, handle{-1}, period{0}, priority{0};
  std::atomic<int64_t> at{0};
  std::atomic<int32_t> result{0};
  bool fromTask = true;  // signalled by a real-time task
};

class TimerTest : public RealTimeFixture {
 protected:
  void TearDown() override {
    // Quiet first, so that no expiry is armed while the clock runs below.
    for (KrnlTimer* timer : timers_) timer->stop();
    EXPECT_TRUE(idle(kCpuA));
    // Deleting a timer ends its task, which may wait on the virtual clock.
    whileAdvancing([this] {
      for (KrnlTimer* timer : timers_) _close(timer, true);
    });
    timers_.clear();
    for (CountingSignal* signal : signals_) delete signal;
    signals_.clear();
    RealTimeFixture::TearDown();
  }
  // A signal object that outlives every timer of the test.
  CountingSignal& newSignal(uint32_t flags = 0) {
    signals_.push_back(new CountingSignal(flags));
    return *signals_.back();
  }
  template <typename T>
  T* make(KrnlObject& signal) {
    T* timer = nullptr;
    EXPECT_EQ(_allocHandle(&timer, _string<char>(), 0u, &signal), 0);
    if (timer != nullptr) timers_.push_back(timer);
    return timer;
  }
  // CPU A's one-shot timer is programmed for due (a timer started from this
  // thread is queued through an interrupt of that CPU: time must not pass
  // before it has been programmed).
  bool armedFor(int64_t due) {
    machine::Cpu& cpu = machine_->cpu(size_t(kCpuA));
    return eventually([&] { return int64_t(cpu.apic().timerDeadline()) == due; });
  }
  // For an expiry due now: whether the CPU has programmed it yet or already
  // taken it, time stands still while the clock fires what is due.
  bool countAtOnce(CountingSignal& signal, int n) {
    return eventually([&] {
      if (signal.count >= n) return true;
      advance(0);
      return false;
    }) && signal.count == n;
  }
  bool count(CountingSignal& signal, int n) {
    return eventually([&] { return signal.count >= n; }) && signal.count == n;
  }

  std::vector<KrnlTimer*> timers_;
  std::vector<CountingSignal*> signals_;
};

TEST_F(TimerTest, PeriodicTimerSignalsEveryPeriodForAThousandPeriods) {
  constexpr int32_t kPeriod = 10000;
  CountingSignal& signal = newSignal();
  TaskKrnlTimer* timer = make<TaskKrnlTimer>(signal);
  ASSERT_NE(timer, nullptr);
  const int64_t start = now();
  ASSERT_TRUE(timer->start(-kPeriod, kPeriod, 0));
  for (int n = 1; n <= 1000; ++n) {
    ASSERT_TRUE(armedFor(start + int64_t(n) * kPeriod)) << n;
    advance(kPeriod);
    ASSERT_TRUE(count(signal, n)) << "period " << n << " saw " << signal.count;
    ASSERT_EQ(signal.at, start + int64_t(n) * kPeriod) << "late or early at period " << n;
    ASSERT_TRUE(idle(kCpuA)) << n;
  }
  EXPECT_EQ(signal.kind, kTimerContextKind);
  EXPECT_EQ(signal.period, kPeriod);
  EXPECT_EQ(signal.handle, timer->handle);
  EXPECT_EQ(timer->error, 0);
}

TEST_F(TimerTest, StartTimeZeroSignalsAtOnceAndAdjustingChangesTheRunningPeriod) {
  CountingSignal& signal = newSignal();
  TaskKrnlTimer* timer = make<TaskKrnlTimer>(signal);
  const int64_t start = now();
  ASSERT_TRUE(timer->start(0, 10000, 0));
  ASSERT_TRUE(countAtOnce(signal, 1));
  EXPECT_EQ(signal.at, start);
  ASSERT_TRUE(idle(kCpuA) && armedFor(start + 10000));
  ASSERT_TRUE(timer->setPeriod(25000));
  advance(10000);  // the expiry already queued keeps its time
  ASSERT_TRUE(count(signal, 2));
  ASSERT_TRUE(idle(kCpuA) && armedFor(start + 35000));
  advance(24999);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(signal.count, 2);
  advance(1);
  ASSERT_TRUE(count(signal, 3));
  EXPECT_EQ(signal.at, start + 35000);
  EXPECT_EQ(signal.period, 25000);
  EXPECT_TRUE(timer->setPeriod(0));
  EXPECT_EQ(timer->period, 25000) << "a zero period keeps the stored one";
}

TEST_F(TimerTest, OneShotTimerSignalsOnceAfterItsDelay) {
  CountingSignal& signal = newSignal();
  TaskKrnlTimer* timer = make<TaskKrnlTimer>(signal);
  const int64_t start = now();
  ASSERT_TRUE(timer->start(0, 30000, kTimerOneShot));
  ASSERT_TRUE(armedFor(start + 30000));
  advance(29999);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(signal.count, 0);
  advance(1);
  ASSERT_TRUE(count(signal, 1));
  EXPECT_EQ(signal.at, start + 30000);
  ASSERT_TRUE(idle(kCpuA));
  for (int i = 0; i < 10; ++i) advance(30000);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(signal.count, 1);
  // An absolute start: one expiry a period after it.
  const int64_t absolute = now() + 5000;
  ASSERT_TRUE(timer->start(absolute, 30000, kTimerOneShot));
  ASSERT_TRUE(armedFor(absolute + 30000));
  advance(34999);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(signal.count, 1);
  advance(1);
  ASSERT_TRUE(count(signal, 2));
}

TEST_F(TimerTest, PeriodicStartWithoutAPeriodIsRefused) {
  CountingSignal& signal = newSignal();
  TaskKrnlTimer* timer = make<TaskKrnlTimer>(signal);
  EXPECT_FALSE(timer->start(0, 0, 0));
  EXPECT_TRUE(timer->setPeriod(5000));
  EXPECT_TRUE(timer->start(-5000, 0, 0)) << "the stored period serves";
}

TEST_F(TimerTest, CancellingFiresAPeriodicTimerAndStopsAOneShotWithItsError) {
  CountingSignal& periodicSignal = newSignal();
  CountingSignal& oneShotSignal = newSignal();
  TaskKrnlTimer* periodic = make<TaskKrnlTimer>(periodicSignal);
  TaskKrnlTimer* oneShot = make<TaskKrnlTimer>(oneShotSignal);
  const int64_t start = now();
  ASSERT_TRUE(periodic->start(-100000, 100000, 0));
  ASSERT_TRUE(oneShot->start(0, 30000, kTimerOneShot));
  ASSERT_TRUE(armedFor(start + 30000));
  advance(1000);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_TRUE(periodic->cancel());
  ASSERT_TRUE(countAtOnce(periodicSignal, 1)) << "expires at once";
  EXPECT_EQ(periodicSignal.at, start + 1000);
  EXPECT_TRUE(oneShot->cancel());
  EXPECT_EQ(oneShot->error, QXERROR_CANCELLED);
  ASSERT_TRUE(idle(kCpuA));
  advance(100000);
  ASSERT_TRUE(count(periodicSignal, 2)) << "the periodic timer runs on from the cancel";
  EXPECT_EQ(periodicSignal.at, start + 101000);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(oneShotSignal.count, 0);
  EXPECT_EQ(periodic->error, 0);
}

TEST_F(TimerTest, AFailingHandlerDisablesTheTimerUntilItIsEnabled) {
  CountingSignal& signal = newSignal();
  signal.result = 0x10220000;
  TaskKrnlTimer* timer = make<TaskKrnlTimer>(signal);
  const int64_t start = now();
  ASSERT_TRUE(timer->start(-10000, 10000, 0));
  ASSERT_TRUE(armedFor(start + 10000));
  advance(10000);
  ASSERT_TRUE(count(signal, 1));
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_NE(timer->flags & kObjectDisabled, 0u);
  EXPECT_EQ(timer->error, 0x10220000);
  for (int i = 0; i < 3; ++i) {
    advance(10000);
    ASSERT_TRUE(idle(kCpuA));
  }
  EXPECT_EQ(signal.count, 1) << "a disabled timer signals nothing";
  signal.result = 0;
  EXPECT_TRUE(timer->enable());
  EXPECT_FALSE(timer->enable()) << "already enabled";
  EXPECT_EQ(timer->error, 0);
  advance(10000);
  ASSERT_TRUE(count(signal, 2));
  EXPECT_TRUE(timer->disable());
  EXPECT_FALSE(timer->disable());
}

TEST_F(TimerTest, TheTickTaskRunsAtTheHandlersPriority) {
  struct Case {
    uint32_t signalFlags;
    int32_t priority;
  } cases[] = {{0x4 | 0x8, 128}, {0x4, 1}, {0x8, 1}, {0, 1}};
  // One timer per case, each due a step after the one before.
  std::vector<CountingSignal*> signals;
  const int64_t start = now();
  int64_t due = start;
  for (const Case& c : cases) {
    signals.push_back(&newSignal(c.signalFlags));
    TaskKrnlTimer* timer = make<TaskKrnlTimer>(*signals.back());
    due += 10000;
    // An absolute start (relative from now when it is 0): one expiry at due.
    ASSERT_TRUE(timer->start(due - 10000, 10000, kTimerOneShot));
  }
  ASSERT_TRUE(armedFor(start + 10000));
  for (size_t i = 0; i < std::size(cases); ++i) {
    advance(10000);
    ASSERT_TRUE(count(*signals[i], 1)) << cases[i].signalFlags;
    EXPECT_EQ(signals[i]->priority, cases[i].priority) << cases[i].signalFlags;
    ASSERT_TRUE(idle(kCpuA));
  }
}

std::atomic<int> taskCalls{0};
int32_t _countCall(void*, void*) {
  taskCalls.fetch_add(1);
  return 0;
}

TEST_F(TimerTest, ATimerOnATaskTriggersThatTaskAndLeavesItAliveWhenRemoved) {
  HandleSvc handles;
  TaskSvc service;
  taskCalls = 0;
  Ring0CallBack* callBack = nullptr;
  ASSERT_EQ(_allocHandle(&callBack, _string<char>(), 0u, &_countCall, static_cast<void*>(nullptr)), 0);
  KrnlTask* object = nullptr;
  ASSERT_EQ(_allocHandle(&object, _string<char>(), 0u, static_cast<KrnlCallBack*>(callBack), int32_t(60),
                         int32_t(0x10000), dispatcher(kCpuA)),
            0);
  TaskKrnlTimer* timer = make<TaskKrnlTimer>(*object);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->getTask(), object->getTask()) << "no task of its own";
  EXPECT_EQ(timer->ownsTask, 0);
  const int64_t start = now();
  ASSERT_TRUE(timer->start(-10000, 10000, 0));
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(armedFor(start + n * 10000)) << n;
    advance(10000);
    ASSERT_TRUE(eventually([&] { return taskCalls.load() >= n; })) << n;
    ASSERT_TRUE(idle(kCpuA));
  }
  EXPECT_EQ(taskCalls.load(), 3);
  timer->stop();  // as QX_removeTimer does before it closes the timer
  whileAdvancing([&] { _close(timer, true); });
  timers_.clear();
  advance(50000);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(taskCalls.load(), 3) << "the task's trigger timer went with the timer";
  EXPECT_EQ(object->signal(nullptr, 1), 0);
  ASSERT_TRUE(eventually([&] { return taskCalls.load() == 4; })) << "the task lives on";
  ASSERT_TRUE(idle(kCpuA));
  whileAdvancing([&] {
    _close(object, true);
    _close(callBack, true);
  });
}

TEST_F(TimerTest, AWindowsTimerRunsAtWindowsGranularity) {
  CountingSignal& signal = newSignal();
  signal.fromTask = false;
  WinKrnlTimer* timer = make<WinKrnlTimer>(signal);
  ASSERT_NE(timer, nullptr);
  EXPECT_FALSE(timer->start(5, 20000, 0)) << "Windows timers start from now";
  const int64_t start = now();
  ASSERT_TRUE(timer->start(0, 20000, 0));
  EXPECT_EQ(timer->getPeriod(), 19530);
  for (int n = 1; n <= 3; ++n) {
    advance(19530);
    ASSERT_TRUE(count(signal, n)) << n;
    EXPECT_EQ(signal.at, start + n * 19530);
  }
  EXPECT_EQ(signal.period, 19530);
  EXPECT_TRUE(timer->cancel()) << "periodic: starts over";
  advance(19530);
  ASSERT_TRUE(count(signal, 4));
  timer->stop();
  advance(100000);
  EXPECT_EQ(signal.count, 4);
  ASSERT_TRUE(timer->start(0, 0, kTimerOneShot));
  ASSERT_TRUE(timer->cancel());
  EXPECT_EQ(timer->error, QXERROR_CANCELLED);
  advance(100000);
  EXPECT_EQ(signal.count, 4);
}

TEST(WindowsTimerPeriods, CreationAndStartRoundToWindowsGranularity) {
  struct Case {
    int32_t delay, minimum, runs;
  } cases[] = {
      {5000, 9765, 9765},       {10000, 9765, 9765},      {20000, 9765, 19530},     {200000, 9765, 195300},
      {210000, 9765, 210000},   {10000, 50000, 48825},    {15000, 9765, 15000},     {1, 9765, 9765},
      {9765, 9765, 9765},
  };
  for (const Case& c : cases) {
    const int32_t created = WinKrnlTimer::_creationDelay(c.delay, c.minimum);
    EXPECT_EQ(WinKrnlTimer::_roundPeriod(created), c.runs) << c.delay << " with minimum " << c.minimum;
  }
}

}  // namespace
}  // namespace QXC
