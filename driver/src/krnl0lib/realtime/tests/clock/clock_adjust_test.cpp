// The clock-adjust thread on the virtual clock: Windows' time follows the
// driver's UTC clock from a drift of 20.0001 ms, a time change made by
// another program or a system sleep moves the driver's UTC offset instead,
// "DisableAdjustClocks" keeps the thread from starting, and deactivation
// never lets go of a thread that still runs.
#include "krnl0lib/realtime/clocksvc.h"
#include "nt/callback.h"
#include "nt/dispatcher.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/registry.h"
#include "nt/rtl_string.h"
#include "nt/status.h"
#include "nt/systime.h"
#include "krnl0lib/realtime/tests/core/test_waits.h"
#include "set_clock_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace QXC {
namespace {

constexpr const char16_t* kClockModuleKey = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
// The master clock counts nanoseconds: 100 ticks per unit.
constexpr int64_t kTicksPerUnit = 100;

class ClockAdjustTest : public SetClockTest {
 protected:
  void TearDown() override {
    service_.reset();
    SetClockTest::TearDown();
  }
  // A 1 GHz TSC as master at the machine's time, then activation.
  void activate() {
    clocks_->table[0] = &tsc_;
    clocks_->master = &tsc_;
    clocks_->state = HwComponent::kActive;
    tsc_.value = int64_t(machine_->clock().now()) * kTicksPerUnit;
    service_ = std::make_unique<ClockSvc>();
    ASSERT_EQ(service_->activate(true), 0);
  }
  int64_t windowsTime() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
  }
  // Half a second passes: the master clock runs drift units further than the
  // machine clock, and the thread makes one pass.
  void pass(int64_t drift = 0) {
    ASSERT_TRUE(eventually([&] { return nt::waiterCount(&service_->event) == 1; })) << "thread waits for its turn";
    const uint32_t before = service_->adjustPasses;
    tsc_.value += (kAdjustInterval + drift) * kTicksPerUnit;
    machine_->clock().advance(uint64_t(kAdjustInterval));
    ASSERT_TRUE(eventually([&] { return service_->adjustPasses > before; }));
  }
  int64_t driverUtc() {
    int64_t value = 0;
    EXPECT_EQ(QX_getClock(&value, 12), 0);
    return value;
  }

  SetClock tsc_{0, 1'000'000'000};
  std::unique_ptr<ClockSvc> service_;
};

TEST_F(ClockAdjustTest, ActivationWaitsForTheThreadsSetUpAndFirstPass) {
  activate();
  ASSERT_NE(service_->thread, nullptr);
  EXPECT_NE(service_->table[12], nullptr) << "the thread set the table up";
  EXPECT_GE(service_->adjustPasses, 1u);
  EXPECT_EQ(driverUtc(), windowsTime());
  EXPECT_EQ(KeQueryPriorityThread(static_cast<PKTHREAD>(service_->thread)), 8) << "back from 31 after the set-up";
  EXPECT_EQ(nt::systemTimeSets(), 0u);
}

TEST_F(ClockAdjustTest, WindowsTimeFollowsTheDriversUtcFromTwentyMillisecondsOfDrift) {
  activate();
  struct Case {
    int64_t drift;
    bool set;
  } cases[] = {
      {200'000, false}, {-200'000, false}, {200'001, true}, {-200'001, true}, {30'000'000, true}, {0, false},
  };
  int64_t drifted = 0;
  for (const Case& c : cases) {
    const uint64_t sets = nt::systemTimeSets();
    pass(c.drift);
    if (!c.set) drifted += c.drift;
    EXPECT_EQ(nt::systemTimeSets() - sets, c.set ? 1u : 0u) << c.drift;
    if (c.set) {
      EXPECT_EQ(windowsTime(), driverUtc()) << c.drift;
      drifted = 0;
    } else {
      EXPECT_EQ(driverUtc() - windowsTime(), drifted) << c.drift;
    }
    EXPECT_EQ(service_->timeSetByThread, 0) << "its own change came back through the callback";
    EXPECT_EQ(service_->recomputeUtcOffset, 0) << "and did not move the UTC offset";
  }
}

TEST_F(ClockAdjustTest, ATimeChangeByAnotherProgramMovesTheDriversUtcInstead) {
  activate();
  const int64_t before = driverUtc();
  LARGE_INTEGER later;
  later.QuadPart = windowsTime() + 3600 * kUnitsPerSecond;
  ASSERT_EQ(ZwSetSystemTime(&later, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(service_->recomputeUtcOffset, 1);
  pass();
  EXPECT_EQ(nt::systemTimeSets(), 1u) << "Windows' time is not set back";
  EXPECT_EQ(windowsTime(), later.QuadPart + kAdjustInterval);
  EXPECT_EQ(driverUtc(), windowsTime());
  EXPECT_EQ(driverUtc() - before, 3600 * kUnitsPerSecond + kAdjustInterval);
}

TEST_F(ClockAdjustTest, AfterASleepTheUtcOffsetIsRecomputedRatherThanWindowsTimeSet) {
  activate();
  nt::notifyPowerTransition(true);
  EXPECT_EQ(service_->recomputeUtcOffset, 1);
  // The master clock stood still for most of the sleep: 0.4 s behind.
  pass(-4'000'000);
  nt::notifyPowerTransition(false);
  EXPECT_EQ(nt::systemTimeSets(), 0u);
  EXPECT_EQ(driverUtc(), windowsTime());
}

TEST_F(ClockAdjustTest, DisableAdjustClocksLeavesWindowsTimeAlone) {
  windows_->registry().setDword(kClockModuleKey, u"DisableAdjustClocks", 1);
  activate();
  EXPECT_EQ(service_->thread, nullptr);
  EXPECT_NE(service_->table[12], nullptr) << "activation set the table up itself";
  tsc_.value += 10 * kUnitsPerSecond * kTicksPerUnit;
  machine_->clock().advance(uint64_t(10 * kAdjustInterval));
  EXPECT_EQ(service_->adjustPasses, 0u);
  EXPECT_EQ(nt::systemTimeSets(), 0u);
  EXPECT_EQ(driverUtc() - windowsTime(), 5 * kUnitsPerSecond);
}

TEST_F(ClockAdjustTest, DeactivationStopsTheThreadAndUnregistersTheCallbacks) {
  activate();
  EXPECT_EQ(nt::callbackRegistrations(u"\\Callback\\SetSystemTime"), 1u);
  EXPECT_EQ(nt::callbackRegistrations(u"\\Callback\\PowerState"), 1u);
  void* thread = service_->thread;
  ObReferenceObject(thread);
  service_->activate(false);  // no virtual time passes: the stop wakes it
  EXPECT_NE(static_cast<PKTHREAD>(thread)->Header.SignalState, 0) << "the thread has ended";
  ObDereferenceObject(thread);
  EXPECT_EQ(service_->thread, nullptr);
  EXPECT_EQ(nt::callbackRegistrations(u"\\Callback\\SetSystemTime"), 0u);
  EXPECT_EQ(nt::callbackRegistrations(u"\\Callback\\PowerState"), 0u);
  for (ClockSource* entry : service_->table) EXPECT_EQ(entry, nullptr);
}

// Another driver's routine on the time callback blocks the thread inside a
// pass: the stop must not give up on the thread after its 5 s while the
// thread still works on the service.
TEST_F(ClockAdjustTest, AStopThatTimesOutKeepsWaitingForTheThread) {
  activate();
  std::mutex lock;
  std::condition_variable changed;
  bool blocked = false, release = false;
  struct Blocker {
    std::mutex* lock;
    std::condition_variable* changed;
    bool *blocked, *release;
  } blocker{&lock, &changed, &blocked, &release};
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Callback\\SetSystemTime");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  PCALLBACK_OBJECT object = nullptr;
  ASSERT_EQ(ExCreateCallback(&object, &attributes, FALSE, TRUE), STATUS_SUCCESS);
  PVOID registration = ExRegisterCallback(
      object,
      [](PVOID context, PVOID, PVOID) {
        auto* b = static_cast<Blocker*>(context);
        std::unique_lock guard(*b->lock);
        *b->blocked = true;
        b->changed->notify_all();
        b->changed->wait(guard, [b] { return *b->release; });
      },
      &blocker);
  ASSERT_NE(registration, nullptr);

  ASSERT_TRUE(eventually([&] { return nt::waiterCount(&service_->event) == 1; }));
  tsc_.value += (kAdjustInterval + kUnitsPerSecond) * kTicksPerUnit;
  machine_->clock().advance(uint64_t(kAdjustInterval));
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return blocked; });
  }
  void* thread = service_->thread;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    machine::attachCurrentThread(0);
    service_->activate(false);
    machine::detachCurrentThread();
    stopped = true;
  });
  const uint64_t limit = machine_->clock().now() + 50'000'000;
  ASSERT_TRUE(eventually([&] {
    return nt::waiterCount(thread) == 1 && machine_->clock().nextDeadline() == std::optional<uint64_t>(limit);
  }));
  machine_->clock().advance(50'000'000);
  ASSERT_TRUE(eventually([&] { return nt::waiterCount(thread) == 1; })) << "waits on without a limit";
  EXPECT_FALSE(stopped);
  EXPECT_EQ(service_->thread, thread);
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  stopper.join();
  EXPECT_EQ(service_->thread, nullptr);
  ExUnregisterCallback(registration);
  ObDereferenceObject(object);
}

}  // namespace
}  // namespace QXC
