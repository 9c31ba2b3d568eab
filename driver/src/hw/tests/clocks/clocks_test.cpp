// Hardware clocks: counter extension, conversion across recalibration,
// calibration against the master on the simulated machine, the master
// choice and the waiting functions, all in virtual time.
#include "clock_fixture.h"
#include "hw/coreboot.h"
#include "kclosure.h"

#include <vector>

namespace QXC {
namespace {

// A counter whose raw value the test sets.
class SetClock : public HardwareClock {
 public:
  explicit SetClock(int32_t width) : HardwareClock(nullptr, width) {}
  const char* getName() const override { return "SetClock"; }
  int32_t getId() const override { return 99; }
  int32_t getIndex() const override { return 3; }
  int64_t read() override { return value; }
  void setFrequency(int64_t frequency, int64_t offset) { _publish({frequency, offset, 0, frequency, offset}); }
  int64_t value = 0;
};

TEST(ClockExtension, WrapsOnlyOnStepsBackOfMoreThanHalfAPeriod) {
  // An 8-bit counter: period 256, steps back of up to 127 are not wraps.
  struct Step {
    int64_t raw, extended;
  } steps[] = {
      {10, 10},
      {250, 250},   // a forward step of 240
      {5, 261},     // back by 245: wrapped
      {200, 456},   // forward by 195
      {144, 400},   // back by 56: a step back, not a wrap
      {17, 273},    // back by 127: still a step back
      {16, 272},
      {145, 401},
      {17, 529},    // back by 128: wrapped
      {0x1FF, 767}, // bits above the width are ignored
  };
  SetClock clock(8);
  EXPECT_EQ(clock.mask, 255);
  EXPECT_EQ(clock.backTolerance, 127);
  for (const Step& s : steps) EXPECT_EQ(clock.extendCounter(s.raw), s.extended) << s.raw;
  clock.resetCalibration();
  EXPECT_EQ(clock.extendCounter(3), 3) << "a reset starts the extension again";
  SetClock wide(64);
  EXPECT_EQ(wide.extendCounter(-5), -5) << "64-bit counters are taken as they are";
}

TEST(ClockConversion, ValuesOlderThanARecalibrationUseThePreviousParameters) {
  SetClock clock(64);
  EXPECT_EQ(clock.ticksToUnits(12345, kUnitsPerSecond), 0) << "not calibrated";
  clock.setFrequency(1'000'000, 0);
  clock._publish({2'000'000, 1000, 5'000'000, 1'000'000, 0});
  struct Case {
    int64_t value, units;
  } cases[] = {
      {4'999'999, 49'999'990},  // 10 units a tick before the switch
      {5'000'000, 25'005'000},  // 5 units a tick from the switch on
      {6'000'000, 30'005'000},
  };
  for (const Case& c : cases) EXPECT_EQ(clock.ticksToUnits(c.value, kUnitsPerSecond), c.units) << c.value;
  // Products beyond 64 bits stay exact.
  clock.setFrequency(3'000'000'000, 0);
  EXPECT_EQ(clock.ticksToUnits(int64_t(3'000'000'000) * 1'000'000, kUnitsPerSecond), int64_t(1'000'000) * kUnitsPerSecond);
}

TEST(ClockConversion, MissingPreviousParametersFallBackToTheCurrentOnes) {
  SetClock clock(64);
  clock._publish({1'000'000, 0, 100, 0, 0});
  EXPECT_EQ(clock.ticksToUnits(50, kUnitsPerSecond), 500);
}

TEST(ClockCalibration, PointsSetTheRateWithoutAJumpAndCorrectByAtMostAMillisecondASecond) {
  SetClock clock(64);
  // The first point only records; the second sets the rate without a limit.
  clock.addCalibrationPoint(1'000'000, 10'000'000);
  EXPECT_EQ(clock.frequency(), 0);
  clock.addCalibrationPoint(3'000'000, 20'000'000);  // 2 M ticks in 1 s
  ASSERT_EQ(clock.frequency(), 2'000'000);
  EXPECT_EQ(clock.ticksToUnits(3'000'000, kUnitsPerSecond), 20'000'000);
  EXPECT_EQ(clock.sequence, 1);

  // The reference is 0.5 ms ahead: within the limit, the rate is slewed
  // and the switch value keeps its time.
  const int64_t before = clock.ticksToUnits(5'000'000, kUnitsPerSecond);
  clock.addCalibrationPoint(5'000'000, 30'005'000);
  EXPECT_EQ(clock.ticksToUnits(5'000'000, kUnitsPerSecond), before) << "no jump within the limit";
  const ClockCalibration c = clock.parameters();
  EXPECT_EQ(c.switchValue, 5'000'000);
  EXPECT_EQ(c.previousFrequency, 2'000'000);
  const int64_t factor = 100'000'000'000'000 / 10'005'000;
  EXPECT_EQ(c.frequency, factor * 2'000'000 / 10'005'000);
  EXPECT_EQ(clock.ticksToUnits(4'000'000, kUnitsPerSecond), 25'000'000) << "older values keep their time";

  // 20 ms ahead: the slewed part is held to 1 ms (the frequency moves by at
  // most 0.1 %), the excess is taken at once.
  const int64_t opinion = clock.ticksToUnits(7'000'000, kUnitsPerSecond);
  const int64_t previousFrequency = clock.frequency();
  clock.addCalibrationPoint(7'000'000, opinion + 200'000);
  EXPECT_NEAR(double(clock.ticksToUnits(7'000'000, kUnitsPerSecond)), double(opinion + 200'000 - 10'000), 1.0);
  const int64_t slewFactor = 100'000'000'000'000 / 10'010'000;
  EXPECT_EQ(clock.frequency(), slewFactor * 2'000'000 / (opinion + 200'000 - 30'005'000));
  EXPECT_LT(clock.frequency(), previousFrequency);

  // Points that do not move forward only record.
  clock.addCalibrationPoint(4'000'000, 90'000'000);
  EXPECT_EQ(clock.sequence, 3);
  EXPECT_EQ(clock.lastValue, 4'000'000);
}

TEST(ClockExtension, StaysContinuousAcrossRecalibrationAndWraps) {
  // A 16-bit counter at 65536 Hz wraps every second; it is read every
  // 0.3 s and recalibrated against an exact reference every 0.9 s while its
  // true rate is 65540 Hz.
  SetClock clock(16);
  const int64_t rate = 65540;
  int64_t previous = 0, previousTime = -1;
  int64_t ticks = 0;
  for (int64_t step = 1; step <= 200; ++step) {
    const int64_t time = step * 3'000'000;
    ticks = rate * time / kUnitsPerSecond;
    clock.value = ticks & 0xFFFF;
    const int64_t extended = clock.readExtended();
    ASSERT_EQ(extended, ticks) << "step " << step;
    if (step % 3 == 0) clock.addCalibrationPoint(extended, time);
    const int64_t converted = clock.ticksToUnits(extended, kUnitsPerSecond);
    if (clock.frequency() != 0 && previousTime >= 0) {
      EXPECT_GT(converted, previous) << "step " << step;
      // Within 0.1 ms of the truth once calibrated.
      if (step > 9) {
        EXPECT_NEAR(double(converted), double(time), 1000.0) << "step " << step;
      }
    }
    if (clock.frequency() != 0) {
      previous = converted;
      previousTime = time;
    }
  }
  EXPECT_NEAR(double(clock.frequency()), double(rate), 1.0);
  EXPECT_EQ(clock.wrapPeriod(), 65536 * kUnitsPerSecond / clock.frequency());
}

// ---- on the machine ------------------------------------------------------

class ClocksTest : public ClockFixture {};

// The TSC runs off its nominal 3 GHz by a number of parts per million.
class TscDriftTest : public ClockFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    const int64_t nominal = 3'000'000'000;
    tscFrequency_ = uint64_t(nominal + nominal / 1'000'000 * GetParam());
    ClockFixture::SetUp();
  }
};

TEST_P(TscDriftTest, IsCalibratedAgainstTheHpetWithinAPartPerMillion) {
  prepareClocks(true);
  ASSERT_EQ(activateClocks(), 0);
  HardwareClock* tsc = clocks_->clock(0);
  ASSERT_NE(tsc, nullptr);
  EXPECT_EQ(clocks_->masterClock(), tsc);
  const double truth = double(tscFrequency_);
  EXPECT_NEAR(double(tsc->frequency()), truth, truth * 1e-6);
  // The HPET keeps its stated rate and agrees with the master.
  HardwareClock* hpet = clocks_->clock(1);
  EXPECT_EQ(hpet->frequency(), int64_t(machine_->hpet()->frequency()));
  const int64_t masterTime = tsc->ticksToUnits(tsc->readExtended(), kUnitsPerSecond);
  EXPECT_NEAR(double(hpet->ticksToUnits(hpet->readExtended(), kUnitsPerSecond)), double(masterTime), 10.0);
}

INSTANTIATE_TEST_SUITE_P(Ppm, TscDriftTest, ::testing::Values(-150, 0, 20, 500));

TEST_F(ClocksTest, HpetStaysContinuousAcrossWrapsAndRecalibration) {
  prepareClocks(true);
  ASSERT_EQ(activateClocks(), 0);
  HardwareClock* master = clocks_->masterClock();
  HardwareClock* hpet = clocks_->clock(1);
  {
    // The test makes the adjuster's passes itself. The adjuster's own thread
    // would make one at the same moments, and a clock's calibration has one
    // writer: its readers' sequence count cannot keep two apart.
    Ticker ticker(machine_->clock(), Ticker::kDeadlines);
    clocks_->stopThreads();
  }
  // 1000 s, three wraps of the 32-bit HPET counter, with the adjuster's
  // recalibration every second.
  int64_t previous = hpet->ticksToUnits(hpet->readExtended(), kUnitsPerSecond);
  for (int n = 0; n < 1000; ++n) {
    machine_->clock().advance(10'000'000);
    clocks_->clockAdjuster->_pass();
    const int64_t now = hpet->ticksToUnits(hpet->readExtended(), kUnitsPerSecond);
    EXPECT_NEAR(double(now - previous), 10'000'000.0, 10.0) << n;
    EXPECT_NEAR(double(now), double(master->ticksToUnits(master->readExtended(), kUnitsPerSecond)), 10.0) << n;
    previous = now;
  }
  EXPECT_GT(hpet->sequence, 900);
  EXPECT_GT(hpet->lastFull, int64_t(3) << 32) << "three wraps";
}

TEST_F(ClocksTest, OverrunProtectionIntervalIsHalfTheShortestWrap) {
  prepareClocks(true);
  ASSERT_EQ(activateClocks(), 0);
  Ticker ticker(machine_->clock(), Ticker::kDeadlines);
  ASSERT_EQ(clocks_->overrunProtector->startProtection(), 0);
  // The HPET wraps after 2^32 / 14.31818 MHz, about 300 s: beyond the
  // 120 s cap.
  EXPECT_EQ(clocks_->overrunProtector->interval, 600'000'000);
  clocks_->stopThreads();
  EXPECT_FALSE(clocks_->overrunProtector->running());
  // Held exclusively: the protector cannot start.
  clocks_->usage.lockExclusive();
  EXPECT_EQ(clocks_->overrunProtector->startProtection(), 0x10370000);
  clocks_->usage.unlock();
}

struct MasterCase {
  const char* name;
  bool withHpet, disableTscMaster;
  int32_t master;
};

class MasterChoiceTest : public ClockFixture, public ::testing::WithParamInterface<MasterCase> {};

TEST_P(MasterChoiceTest, FirstCalibratedClockInIndexOrder) {
  const MasterCase& c = GetParam();
  if (c.disableTscMaster) setClockValue("DisableTscMaster", 1);
  prepareClocks(c.withHpet, false, true);
  ASSERT_EQ(activateClocks(), 0);
  EXPECT_EQ(clocks_->masterClock()->getIndex(), c.master);
  auto* tsc = static_cast<TscClock*>(clocks_->clock(0));
  ASSERT_NE(tsc, nullptr);
  EXPECT_EQ(tsc->adjusting, c.master == 0) << "the TSC adjustment runs while the TSC is master";
  EXPECT_NE(tsc->frequency(), 0) << "calibrated even when not master";
  // The boot of a dedicated processor measures the offsets of an adjusting
  // TSC: a pass over the last round's samples, then a new round.
  EXPECT_EQ(_measureTscOffsets != nullptr, c.master == 0);
  if (_measureTscOffsets != nullptr) {
    constexpr int kOther = 63;
    TscClock::samples[cpus_->defaultCpu] = 5'000'000;
    TscClock::samples[kOther] = 4'999'000;
    tsc->initialised[kOther] = 0;
    _measureTscOffsets();
    EXPECT_EQ(TscClock::offsets[kOther], 1000);
    EXPECT_EQ(tsc->initialised[kOther], 1);
    bool sampled = false;
    for (int i = 0; i < 64; ++i) sampled = sampled || TscClock::samples[i] != 0;
    EXPECT_TRUE(sampled) << "a new round was sampled";
  }
  {
    Ticker ticker(machine_->clock(), Ticker::kDeadlines);
    tsc->stopAdjustment();
  }
  EXPECT_FALSE(tsc->adjusting);
  EXPECT_EQ(_measureTscOffsets, nullptr) << "nothing left to measure";
}

INSTANTIATE_TEST_SUITE_P(Clocks, MasterChoiceTest,
                         ::testing::Values(MasterCase{"tsc", true, false, 0}, MasterCase{"hpet", true, true, 1},
                                           MasterCase{"counter", false, true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClocksTest, WindowsClocksReadZeroInRealTimeTasks) {
  prepareClocks(false);
  ASSERT_EQ(activateClocks(), 0);
  machine_->clock().advance(1000);
  for (int32_t index : {4, 6}) {
    HardwareClock* clock = clocks_->clock(index);
    EXPECT_NE(clock->read(), 0) << clock->getName();
    int64_t inTask = -1;
    onDedicated(kLevelTask, nullptr, [&] { inTask = clock->read(); });
    EXPECT_EQ(inTask, 0) << clock->getName();
  }
}

TEST_F(ClocksTest, WaitingFunctionsWaitOnTheMachineClock) {
  // The Windows performance counter as master, known without calibration.
  prepareClocks(false);
  ASSERT_EQ(clocks_->prepare(), 0);
  ASSERT_EQ(clocks_->clock(4)->prepare(), 0);
  clocks_->master = clocks_->clock(4);
  machine::Clock& clock = machine_->clock();
  {
    Ticker ticker(clock, Ticker::kDeadlines);
    const uint64_t start = clock.now();
    _delay(50'000);  // long: a sleep
    EXPECT_EQ(clock.now() - start, 50'000u);
  }
  {
    Ticker ticker(clock, Ticker::kSteps, 50);
    const uint64_t start = clock.now();
    clocks_->masterClock()->busyWait(20'000);  // on the performance counter
    EXPECT_GE(clock.now() - start, 20'000u);
    const uint64_t again = clock.now();
    _delay(5'000);  // short: a busy wait
    EXPECT_GE(clock.now() - again, 5'000u);
  }
  // Outside Windows threads and tasks a sleep returns at once.
  const uint64_t start = clock.now();
  onDedicated(kLevelDispatcher, nullptr, [] { _sleep(1'000'000); });
  EXPECT_EQ(clock.now(), start);
}

TEST_F(ClocksTest, PollingSleepsBetweenTries) {
  prepareClocks(false);
  machine::Clock& clock = machine_->clock();
  Ticker ticker(clock, Ticker::kDeadlines);
  struct Case {
    int32_t trueOnCall, count;
    bool result;
    int32_t calls;
  } cases[] = {{1, 3, true, 1}, {3, 3, true, 3}, {0, 4, false, 4}};
  for (const Case& c : cases) {
    int32_t calls = 0;
    auto condition = [&calls, &c] { return ++calls == c.trueOnCall; };
    const uint64_t before = clock.now();
    _Delegate<bool()> delegate(condition);
    EXPECT_EQ(_pollUntil(delegate.closure(), c.count, 10'000), c.result);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(clock.now() - before, uint64_t(c.result ? c.calls - 1 : c.calls) * 10'000);
  }
}

TEST_F(ClocksTest, TscAdjustmentStepsOffsetsByAtMostMaxStep) {
  prepareClocks(true);
  TscClock tsc(clocks_);
  tsc.maxStep = 300;
  cpus_->defaultCpu = 0;
  struct Pass {
    uint64_t sample0, sample1, sample2;
    int32_t offset1, offset2;
    uint8_t initialised2;
  } passes[] = {
      {1'000'000, 999'000, 1'002'000, 1000, -2000, 1},  // first time: taken whole
      {2'000'000, 1'998'000, 2'002'000, 1300, -2000, 1},  // moves by 300 at most
      {3'000'000, 2'999'200, 0, 1000, -2000, 0},          // back by 300; no sample clears the flag
      {0, 5, 5, 1000, -2000, 0},                          // no reference: the pass ends
  };
  for (const Pass& p : passes) {
    TscClock::samples[0] = p.sample0;
    TscClock::samples[1] = p.sample1;
    TscClock::samples[2] = p.sample2;
    tsc._adjustPass();
    EXPECT_EQ(TscClock::offsets[1], p.offset1);
    EXPECT_EQ(TscClock::offsets[2], p.offset2);
    EXPECT_EQ(tsc.initialised[2], p.initialised2);
    EXPECT_EQ(TscClock::samples[1], 0u) << "samples are cleared after a pass";
  }
}

}  // namespace
}  // namespace QXC
