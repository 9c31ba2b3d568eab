// The one-shot timers: arming arithmetic, the registers they program and
// their enable decisions.
#include "hw/apic.h"
#include "hw/timer.h"
#include "machine/local_apic.h"
#include "clock_fixture.h"

namespace QXC {
namespace {

// Times are in units of 0.1 us, so the count is time x frequency / 10'000'000, held between 1 and
// 0xFFFFFFFF. For 429'496'730 at 100 MHz that gives 4'294'967'300, five above the 32-bit limit, so
// it saturates; one unit of time less gives 4'294'967'290 and fits. The minimum matters because an
// initial count of 0 stops a local APIC timer, and an arm for time 0 would then never fire.
TEST(TimerArithmetic, CountDownCountIsClampedAndTakenIn128Bits) {
  struct Case {
    uint32_t time;
    uint64_t frequency;
    uint32_t count;
  } cases[] = {
      {0, 100'000'000, 1},                   // the minimum
      {1, 10'000'000, 1},                    // one count is still the minimum
      {2, 10'000'000, 2},
      {3, 5'000'000, 1},                     // 1.5 counts round down
      {10'000, 100'000'000, 100'000},        // 1 ms
      {0xFFFFFFFEu, 10'000'000, 0xFFFFFFFEu},  // just below the limit
      {0xFFFFFFFFu, 10'000'000, 0xFFFFFFFFu},  // the product at the limit
      {0xFFFFFFFFu, 100'000'000, 0xFFFFFFFFu}, // far beyond: saturated
      {429'496'730, 100'000'000, 0xFFFFFFFFu},  // 4294967300 counts
      {429'496'729, 100'000'000, 4'294'967'290u},
      {0xFFFFFFFFu, 5'000'000'000, 0xFFFFFFFFu},  // the product leaves signed 64 bits
      {1, 0, 1},                                  // not calibrated: the minimum
  };
  for (const Case& c : cases)
    EXPECT_EQ(OneShotLocalApicTimer::_count(c.time, c.frequency), c.count) << c.time << " at " << c.frequency;
}

// The deadline is tsc + time x frequency / 10'000'000, with the quotient rounded down before the
// addition: 3 units at 33'333'333 Hz are 99'999'999 / 10'000'000, so 9 ticks, and 7 + 9 = 16. In
// the last case the sum reaches UINT64_MAX exactly, without wrapping.
TEST(TimerArithmetic, DeadlineIsTakenIn128BitsAndSaturates) {
  struct Case {
    uint64_t tsc;
    uint32_t time;
    uint64_t frequency;
    uint64_t deadline;
  } cases[] = {
      {1000, 0, 3'000'000'000, 1000},
      {0, 10'000, 3'000'000'000, 3'000'000},
      {7, 1, 3'000'000'000, 307},
      {7, 3, 33'333'333, 16},  // 9.9999999 ticks round down
      // 0xFFFFFFFF x 5 GHz is about 2^64.2: the product needs more than 64 bits.
      {5, 0xFFFFFFFFu, 5'000'000'000, 5 + 0xFFFFFFFFull * 500},
      {UINT64_MAX - 10, 1000, 3'000'000'000, UINT64_MAX},  // would wrap into the past
      {UINT64_MAX - 300, 1, 3'000'000'000, UINT64_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OneShotTscDeadlineTimer::_deadline(c.tsc, c.time, c.frequency), c.deadline) << c.tsc << " + " << c.time;
}

// The timer serves processor 1; the test thread runs on processor 0 and
// reaches processor 1 through its deferred call, as a Windows thread does.
class TimerTest : public ClockFixture {
 protected:
  // The processor numbers are set before the base set-up runs, so that it can already use them.
  void SetUp() override {
    windowsCpus_ = 2;
    testCpu_ = 0;
    ClockFixture::SetUp();
  }
  // Reads the timer entry of processor 1's local vector table from whichever thread calls, through
  // the model rather than through the driver. Should the read fail, the value stays 0, which also
  // fails every check for the mask bit.
  uint64_t lvtTimer() {
    uint64_t value = 0;
    EXPECT_TRUE(machine_->cpu(1).apic().readMsr(0x832, value));
    return value;
  }
  // Runs work on a thread of processor 1, where arm is called.
  template <typename Work>
  void onTimerCpu(Work&& work) {
    // The processor a thread runs on is a property of the thread, so the work needs a thread of
    // its own attached to processor 1. It is joined before returning, which keeps the caller's
    // locals captured by reference valid.
    std::thread thread([&] {
      machine::attachCurrentThread(1);
      work();
      machine::detachCurrentThread();
    });
    thread.join();
  }
  // Both frequencies are static and outlive the timers, so they are zeroed here; otherwise the
  // next test would start with this machine's values.
  void TearDown() override {
    HardwareTimer::_tscFrequency = 0;
    HardwareTimer::_localApicTimerFrequency = 0;
    ClockFixture::TearDown();
  }
};

TEST_F(TimerTest, TscDeadlineArmsTheDeadlineMsrAndFiresOnTime) {
  prepareClocks(true);
  ASSERT_EQ(activateClocks(), 0);
  OneShotTscDeadlineTimer timer(cpus_->cpu(1));
  ASSERT_TRUE(timer.enable(true));
  EXPECT_EQ(HardwareTimer::_tscFrequency, uint64_t(clocks_->clock(0)->frequency()));
  EXPECT_EQ(lvtTimer(), 0x40000u | kVectorTimer) << "TSC-deadline mode, unmasked";

  machine::LocalApic& apic = machine_->cpu(1).apic();
  // The expiry count is cumulative, so the checks compare against its value before arming.
  const uint64_t before = apic.timerExpiries();
  uint64_t tsc = 0;
  // The counter is read on the same processor right before arming. The test runs no ticker, so
  // virtual time stands still between this read and the timer's own, and the deadline can be
  // compared exactly.
  onTimerCpu([&] {
    tsc = machine::rdtsc();
    EXPECT_TRUE(timer.arm(10'000));
  });
  EXPECT_EQ(apic.tscDeadline(), OneShotTscDeadlineTimer::_deadline(tsc, 10'000, HardwareTimer::_tscFrequency));
  // One unit short of the 10'000 armed nothing may have fired; the two units that follow end at
  // 10'001, just past the deadline.
  machine_->clock().advance(9'999);
  EXPECT_EQ(apic.timerExpiries(), before);
  machine_->clock().advance(2);
  EXPECT_EQ(apic.timerExpiries(), before + 1);

  ASSERT_TRUE(timer.enable(false));
  EXPECT_EQ(lvtTimer() & kLvtMasked, kLvtMasked);
  EXPECT_EQ(timer.enabled, 0);
}

TEST_F(TimerTest, EnableInTheRequestedStateTouchesNoRegister) {
  prepareClocks(true);
  ASSERT_EQ(activateClocks(), 0);
  OneShotTscDeadlineTimer timer(cpus_->cpu(1));
  ASSERT_TRUE(timer.enable(true));
  int writes = 0;
  // Counts the writes to processor 1's APIC registers: none for a repeated enable, one for the
  // disable, and none for a repeated disable.
  machine_->cpu(1).apic().setWriteObserver([&](uint32_t, uint64_t) { ++writes; });
  EXPECT_TRUE(timer.enable(true));
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(timer.enable(false));
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(timer.enable(false));
  EXPECT_EQ(writes, 1);
  // The observer holds a reference to the local counter and must be gone before the test returns.
  machine_->cpu(1).apic().setWriteObserver(nullptr);
}

TEST_F(TimerTest, TscDeadlineEnableFailures) {
  struct Case {
    const char* name;
    bool withoutDeadlineFeature, realTimeOff, withoutClocks, uncalibrated;
    int32_t code;  // 0: nothing reported
    const char* logText;
  } cases[] = {
      {"no TSC deadline", true, false, false, false, 0, "TSC-Deadline/Realtime not available"},
      {"real time off", false, true, false, false, 0, "TSC-Deadline/Realtime not available"},
      {"no clocks", false, false, true, false, 0x101F0000, nullptr},
      {"not calibrated", false, false, false, true, 0x10210000, nullptr},
  };
  // Only the processors are brought up here, because each case creates its own clocks or does
  // without them.
  bringUpCpus();
  setClockValue("DisablePmTimer", 1);
  for (const Case& c : cases) {
    ReportedErrors::clear();
    // The mask and the sink are set again after the reset, so that the text looked for below comes
    // from this case's enable.
    _resetLog();
    _logState.currentMask = logMask_;
    _logState.sink = logSink_;
    if (c.withoutDeadlineFeature) cpus_->info->features &= ~kFeatureTscDeadline;
    HwComponent::_realTimeError = c.realTimeOff ? 0x1040C000 : 0;
    std::unique_ptr<Clocks> clocks;
    if (!c.withoutClocks) {
      // The clocks are prepared but not activated, so the TSC clock exists without a frequency.
      // That is the state the last case needs.
      clocks = std::make_unique<Clocks>(nullptr, inventoryBios_, cpus_, nullptr);
      ASSERT_EQ(clocks->prepare(), 0);
      if (!c.realTimeOff) {
        ASSERT_NE(clocks->clock(0), nullptr) << c.name;
      }
    }
    OneShotTscDeadlineTimer timer(cpus_->cpu(1));
    EXPECT_FALSE(timer.enable(true)) << c.name;
    EXPECT_EQ(timer.enabled, 0) << c.name;
    if (c.code != 0) {
      EXPECT_GE(ReportedErrors::count(), 1) << c.name;
      // Index 0 is the newest report.
      EXPECT_EQ(ReportedErrors::recent(0).code, c.code) << c.name;
    }
    if (c.logText != nullptr) {
      EXPECT_TRUE(logged(c.logText)) << c.name;
    }
    // Whatever the reason for the refusal, the timer interrupt must stay masked.
    EXPECT_EQ(lvtTimer() & kLvtMasked, kLvtMasked) << c.name;
    cpus_->info->features |= kFeatureTscDeadline;
    HwComponent::_realTimeError = 0;
  }
}

class LocalApicTimerTest : public TimerTest {
 protected:
  void SetUp() override {
    // The feature bit is cleared in the processor profile before the base set-up, so that the
    // driver finds a processor without TSC deadline from the start.
    profile_.leaf1Ecx &= ~machine::cpuid_bits::kTscDeadline;
    TimerTest::SetUp();
  }
};

TEST_F(LocalApicTimerTest, FirstEnableCalibratesAndArmCountsDown) {
  prepareClocks(true);
  ASSERT_EQ(activateClocks(), 0);
  auto* clock = static_cast<LocalApicTimerClock*>(clocks_->clock(2));
  ASSERT_NE(clock, nullptr) << "a processor without TSC deadline has the APIC timer clock";
  // The free-running timer of the clock's preparation stays masked; the
  // timer takes it over.
  OneShotLocalApicTimer timer(cpus_->cpu(1));
  {
    // The calibration measures over virtual time, which needs a ticker to move it. The ticker ends
    // with this block, so time stands still again for the register checks below.
    Ticker ticker(machine_->clock(), Ticker::kSteps, 50);
    ASSERT_TRUE(timer.enable(true));
  }
  // Sampled while time moved in 5 us steps over 500 ms: within 0.01 %.
  const double expected = double(machine_->config().apicTimerFrequency);
  // One 5 us step in 500 ms is 0.001 %, so the tolerance leaves room for ten steps.
  EXPECT_NEAR(double(HardwareTimer::_localApicTimerFrequency), expected, expected * 1e-4);
  EXPECT_EQ(lvtTimer(), uint64_t(kVectorTimer)) << "one-shot, unmasked";

  for (uint32_t time : {0u, 1u, 10'000u, 0xFFFFFFFFu}) {
    onTimerCpu([&] {
      EXPECT_TRUE(timer.arm(time));
      // The initial count keeps the value written while the current count runs down, so it can be
      // compared exactly. It is read on processor 1's thread, as each processor has its own APIC.
      EXPECT_EQ(cpus_->apic->readTimerInitialCount(),
                OneShotLocalApicTimer::_count(time, HardwareTimer::_localApicTimerFrequency));
    });
    uint64_t divide = 0;
    ASSERT_TRUE(machine_->cpu(1).apic().readMsr(0x83E, divide));
    EXPECT_EQ(divide, kDivideBy1);
  }
  // The frequency is measured once and kept for every later enable.
  const uint64_t frequency = HardwareTimer::_localApicTimerFrequency;
  // The first timer is disabled before the second takes over the same processor's timer. No ticker
  // runs for the second enable, so it has to manage with the stored frequency.
  ASSERT_TRUE(timer.enable(false));
  OneShotLocalApicTimer second(cpus_->cpu(1));
  ASSERT_TRUE(second.enable(true));
  EXPECT_EQ(HardwareTimer::_localApicTimerFrequency, frequency);
  ASSERT_TRUE(second.enable(false));
}

TEST_F(LocalApicTimerTest, EnableFailures) {
  bringUpCpus();
  setClockValue("DisablePmTimer", 1);
  {
    HwComponent::_realTimeError = 0x1040C000;
    OneShotLocalApicTimer timer(cpus_->cpu(1));
    EXPECT_FALSE(timer.enable(true));
    EXPECT_TRUE(logged("Realtime not available"));
    HwComponent::_realTimeError = 0;
  }
  {
    ReportedErrors::clear();
    OneShotLocalApicTimer timer(cpus_->cpu(1));
    EXPECT_FALSE(timer.enable(true)) << "no clocks at all";
    ASSERT_GE(ReportedErrors::count(), 1);
    EXPECT_EQ(ReportedErrors::recent(0).code, 0x101F0000);
  }
  {
    // The clock exists but cannot be claimed: the timer is already running.
    Clocks clocks(nullptr, inventoryBios_, cpus_, nullptr);
    ASSERT_EQ(clocks.prepare(), 0);
    ASSERT_NE(clocks.clock(2), nullptr);
    // Activation, which would choose a master, is not run here, so the performance counter is
    // prepared and made master by hand.
    clocks.master = clocks.clock(4);  // the performance counter
    ASSERT_EQ(clocks.clock(4)->prepare(), 0);
    onTimerCpu([&] {
      cpus_->apic->setupTimer(kVectorTimer, true, false);
      cpus_->apic->unmaskTimer();
    });
    ReportedErrors::clear();
    OneShotLocalApicTimer timer(cpus_->cpu(1));
    EXPECT_FALSE(timer.enable(true));
    // The claim fails before anything is measured, so the shared frequency stays 0 and a later
    // enable would have to calibrate again.
    EXPECT_EQ(HardwareTimer::_localApicTimerFrequency, 0u);
    ASSERT_GE(ReportedErrors::count(), 3);
    // The reports run from cause to consequence: the failed calibration comes first, and the
    // newest one carries the same code as an uncalibrated TSC.
    EXPECT_EQ(ReportedErrors::recent(0).code, 0x10210000);
    EXPECT_NE(std::strstr(ReportedErrors::recent(1).text, "Local apic timer calibration failed"), nullptr);
    // The test started this timer itself, so it masks it again on the processor it belongs to.
    onTimerCpu([&] { cpus_->apic->maskTimer(); });
  }
}

}  // namespace
}  // namespace QXC
