// The clock table on hardware clocks whose counters the test sets: the ids
// and their bases, every derived reading one second after set-up (UTC, local
// time, epochs and PTP with and without leap seconds), conversions, the
// entry checks of the API and the adjust threshold.
#include "krnl0lib/realtime/clocksvc.h"
#include "set_clock_fixture.h"

#include <cstring>
#include <memory>
#include <string>

namespace QXC {
namespace {

// 2024-01-01 00:00:00 UTC in 100 ns since 1601.
constexpr int64_t kSetUpUtc = 133'485'408'000'000'000;
// Local time one hour and ten seconds ahead: the bias rounds to 60 minutes.
constexpr int64_t kLocalAhead = 3'610 * kUnitsPerSecond;

class ClockTest : public SetClockTest {
 protected:
  void TearDown() override {
    service_.reset();
    SetClockTest::TearDown();
  }
  // A 1 GHz TSC as master, a 24 MHz HPET and the performance counter at
  // counterFrequency, set up at master time 5 s.
  void build(int64_t counterFrequency = 10'000'000, int32_t leapSeconds = 0) {
    performance_.reset(new SetClock(4, counterFrequency));
    for (SetClock* clock : {&tsc_, &hpet_, performance_.get()}) clocks_->table[clock->index] = clock;
    clocks_->master = &tsc_;
    tsc_.value = 5'000'000'000;
    service_ = std::make_unique<ClockSvc>();
    service_->leapSeconds = leapSeconds;
    clocks_->state = HwComponent::kActive;
    service_->_setUpTable();
    service_->_updateOffsets(kSetUpUtc, kSetUpUtc + kLocalAhead);
  }
  int64_t read(int32_t id) {
    int64_t value = 0;
    EXPECT_EQ(QX_getClock(&value, id), 0) << id;
    return value;
  }
  std::string lastError() { return ReportedErrors::count() > 0 ? ReportedErrors::recent(0).message : ""; }

  SetClock tsc_{0, 1'000'000'000};
  SetClock hpet_{1, 24'000'000};
  std::unique_ptr<SetClock> performance_;
  std::unique_ptr<ClockSvc> service_;
};

TEST_F(ClockTest, TableHoldsEachIdOnItsBaseAtItsFrequency) {
  build();
  struct Case {
    int32_t id, base;
    int64_t frequency;
    uint32_t kindFlags;  // delegate and convert bits
  } cases[] = {
      {0, 2, 1'000'000'000, 0x1}, {1, 0, 10'000'000, 0},   {2, 0, 1'000'000'000, 0},
      {6, 0, 0, 0},               {7, 0, 24'000'000, 0},   {8, 0, 1'000'000'000, 0x1},
      {9, 8, 10'000'000, 0x3},    {10, 0, 1'193'182, 0x1}, {11, 0, 10'000'000, 0x1},
      {12, 0, 10'000'000, 0},     {13, 12, 10'000'000, 0x1}, {14, 11, 1'000'000, 0x1},
      {15, 12, 1'000'000, 0x1},   {16, 15, 1'000'000, 0x1}, {17, 11, 1'000, 0x1},
      {18, 12, 1'000, 0x1},       {19, 18, 1'000, 0x1},    {20, 24, 1'000'000'000, 0x1},
      {21, 24, 1'000'000'000, 0x3}, {22, 24, 1'000, 0x1},  {23, 22, 1'000, 0x1},
      {24, 0, 1'000'000'000, 0},
  };
  for (const Case& c : cases) {
    QXClockSource source{28, 0, 0, 0, -1};
    ASSERT_EQ(QX_getClockSource(&source, c.id), 0) << c.id;
    EXPECT_EQ(source.baseClockId, c.base) << c.id;
    EXPECT_EQ(source.frequency, c.frequency) << c.id;
    EXPECT_EQ(source.flags & 0x3, c.kindFlags) << c.id;
  }
  QXClockSource missing{28, 0, 0, 0, 0};
  ASSERT_EQ(QX_getClockSource(&missing, 6), 0);
  EXPECT_EQ(missing.flags & kClockNotAvailable, kClockNotAvailable) << "no interval counter on this machine";
  for (int32_t id : {3, 4}) {
    ASSERT_EQ(QX_getClockSource(&missing, id), 0) << "hardware entries exist whether or not their clock does";
    EXPECT_EQ(missing.flags, kClockNotAvailable) << id;
    EXPECT_EQ(missing.frequency, 0) << id;
  }
  for (int32_t id : {5, 25, 63}) EXPECT_EQ(QX_getClockSource(&missing, id), 0x10062000) << id;
}

TEST_F(ClockTest, ReadingsOneSecondAfterSetUpOnEveryTimeBaseAndEpoch) {
  struct Case {
    int32_t id;
    int64_t value;
    int64_t withLeap;  // the same reading with 37 leap seconds known
  } cases[] = {
      {0, 6'000'000'000, 6'000'000'000},
      {2, 6'000'000'000, 6'000'000'000},
      {8, 6'000'000'000, 6'000'000'000},
      {10, 7'159'092, 7'159'092},  // PIT rate: 1,193,182 * 6 s
      {11, 60'000'000, 60'000'000},
      {12, 133'485'408'010'000'000, 133'485'408'010'000'000},  // 2024-01-01 00:00:01 UTC since 1601
      {13, 133'485'444'010'000'000, 133'485'444'010'000'000},  // + 1 h local bias
      {14, 6'000'000, 6'000'000},
      {15, 1'704'067'201'000'000, 1'704'067'201'000'000},  // Unix µs
      {16, 1'704'070'801'000'000, 1'704'070'801'000'000},
      {17, 6'000, 6'000},
      {18, 1'388'534'401'000, 1'388'534'401'000},  // ms since 1980
      {19, 1'388'538'001'000, 1'388'538'001'000},
      {24, 1'704'067'201'000'000'000, 1'704'067'238'000'000'000},  // PTP ns since 1970: UTC + leap seconds
      {20, 757'382'401'000'000'000, 757'382'438'000'000'000},      // PTP ns since 2000
      {22, 1'262'303'966'000, 1'262'304'003'000},                  // PTP ms
      {23, 1'262'307'566'000, 1'262'307'603'000},
  };
  for (int32_t leap : {0, 37}) {
    SCOPED_TRACE(leap);
    build(10'000'000, leap);
    tsc_.value = 6'000'000'000;
    for (const Case& c : cases) EXPECT_EQ(read(c.id), leap == 0 ? c.value : c.withLeap) << c.id;
    service_.reset();
  }
}

TEST_F(ClockTest, ConvertingClocksClockNineAndTwentyOneTakeTheCallersValue) {
  build();
  struct Case {
    int32_t from, to;
    int64_t value, expected;
  } cases[] = {
      {11, 17, 123'456'789, 12'345},                            // 100 ns to ms
      {15, 12, 1'704'067'201'000'000, 133'485'408'010'000'000},  // Unix µs to the 1601 scale
      {12, 18, 133'485'408'010'000'000, 1'388'534'401'000},
      {24, 20, 946'684'800'000'000'000, 0},  // 2000-01-01 on the PTP scale
      {2, 11, 3'000'000'000, 30'000'000},
  };
  for (const Case& c : cases) {
    int64_t value = c.value;
    ASSERT_EQ(QX_convertClock(&value, c.from, c.to, 0), 0) << c.from << "->" << c.to;
    EXPECT_EQ(value, c.expected) << c.from << "->" << c.to;
  }
  for (int32_t id : {9, 21}) {
    int64_t value = 2'500'000'000;  // a clock-8 reading: 2.5 s
    ASSERT_EQ(QX_getClock(&value, id), 0);
    EXPECT_EQ(value, 25'000'000) << id;
  }
}

TEST_F(ClockTest, EntryChecksAndTheirCodes) {
  build();
  int64_t value = 0;
  struct Case {
    int result;
    int32_t code;
    const char* message;
  } cases[] = {
      {QX_getClock(nullptr, 2), 0x10061000, "Bad value for 1st parameter 'pClock' (pClock == null)"},
      {QX_getClock(&value, 64), 0x10062000, "Bad value for 2nd parameter 'clockId' (clockId > MAX_CLOCK)"},
      {QX_getClock(&value, 63), 0x10062000, "Clock source not found"},
      {QX_getClock(&value, 6), 0x100AD000, nullptr},
      {QX_convertClock(&value, 64, 11, 0), 0x10062000, "Clock source not found"},
      {QX_convertClock(&value, 11, 40, 0), 0x10063000, "Clock source not found"},
      {QX_convertClock(nullptr, 11, 12, 0), 0x10061000, "Bad value for 1st parameter 'pValue' (pValue == null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.code);
  // The messages in the order the calls above reported them.
  std::vector<std::string> reported;
  for (int i = ReportedErrors::count() - 1; i >= 0; --i) reported.push_back(ReportedErrors::recent(i).message);
  std::vector<std::string> expected;
  for (const Case& c : cases)
    if (c.message != nullptr) expected.push_back(c.message);
  EXPECT_EQ(reported, expected);

  QXClockSource bad{24, 0, 0, 0, 0};
  EXPECT_EQ(QX_getClockSource(&bad, 2), 0x10061000);
  EXPECT_EQ(lastError(),
            "Member 'structSize' in QXClockSource must be set correctly for 1st parameter 'pClockSource' or kernel "
            "version too old");
}

TEST_F(ClockTest, SettingClockSourcesOnlyOnDelegatesFromIdEightUp) {
  build();
  QXClockSource source{28, 0, 1'000, 500, 11};
  EXPECT_EQ(QX_setClockSource(&source, 5), 0x10062000) << "below 8";
  EXPECT_EQ(QX_setClockSource(&source, 24), 0x10160000);
  EXPECT_EQ(lastError(), "ClockSource is not a clock delegate");
  ASSERT_EQ(QX_setClockSource(&source, 30), 0) << "an empty entry becomes a delegate first";
  EXPECT_EQ(read(30), 5'000 + 500) << "ms of machine time (5 s) plus the offset";
  ASSERT_EQ(QX_setClockSource(&source, 8), 0);
  EXPECT_EQ(read(8), 5'500);
  // A base that leads back to the entry would make every reading loop.
  QXClockSource loop{28, 0, 0, 0, 9};
  EXPECT_EQ(QX_setClockSource(&loop, 8), 0x10062000);
  QXClockSource absent{28, 0, 0, 0, 41};
  EXPECT_EQ(QX_setClockSource(&absent, 31), 0x10062000);
}

// Times from the ends of the 64-bit range would overflow the conversion's
// arithmetic (value - origin, scaled, + origin); they are refused.
TEST_F(ClockTest, TimesOutOfRangeAreRefused) {
  build();
  for (const int64_t time : {INT64_MIN, -(int64_t(1) << 62) - 1, (int64_t(1) << 62) + 1, INT64_MAX}) {
    int64_t value = time;
    EXPECT_EQ(QX_convertClock(&value, 2, 11, 0), 0x10061000) << time;
    EXPECT_EQ(lastError(), "Bad value for 1st parameter 'pValue' (*pValue out of range)");
    EXPECT_EQ(value, time) << "left as it was";
    QXClockSource source{28, 0, 1'000, time, 11};
    EXPECT_EQ(QX_setClockSource(&source, 30), 0x10061000) << time;
    EXPECT_EQ(lastError(), "Bad value for 1st parameter 'pClockSource' (offset out of range)");
  }
}

// Each offset is in range, but a chain of delegates scales and adds them up
// past 64 bits: readings and conversions stop at the end of the range
// instead of wrapping round to the other sign.
TEST_F(ClockTest, OriginsAlongAChainOfDelegatesStopAtTheEndOfTheRange) {
  build();
  constexpr int64_t kFar = int64_t(1) << 62;
  // 30 on the 10 MHz clock 11 at a 1000 times higher rate, 29 on 30, 28 on 29.
  QXClockSource fast{28, 0, 10'000'000'000, kFar, 11};
  ASSERT_EQ(QX_setClockSource(&fast, 30), 0);
  for (const int32_t id : {29, 28}) {
    QXClockSource next{28, 0, 0, kFar, id + 1};
    ASSERT_EQ(QX_setClockSource(&next, id), 0) << id;
  }
  QXClockSource down{28, 0, 0, -kFar, 30};
  ASSERT_EQ(QX_setClockSource(&down, 27), 0);
  for (const int32_t id : {29, 28}) EXPECT_EQ(read(id), INT64_MAX) << id;
  EXPECT_GT(read(27), 0) << "an origin past the top, brought back by a negative offset, stays high";
  struct Case {
    int32_t from, to;
    int64_t value, expected;
  } cases[] = {
      {11, 28, 0, INT64_MAX},
      {11, 28, -kFar, INT64_MIN},  // scaled a thousand times below the origin
      {11, 27, kFar, INT64_MAX},
  };
  for (const Case& c : cases) {
    int64_t value = c.value;
    ASSERT_EQ(QX_convertClock(&value, c.from, c.to, 0), 0) << c.from << "->" << c.to;
    EXPECT_EQ(value, c.expected) << c.from << "->" << c.to << " from " << c.value;
  }
}

TEST_F(ClockTest, PerformanceCounterBaseAndThePitAndPmClocksItBrings) {
  struct Case {
    int64_t frequency;
    int32_t runsOn;
    bool hasPit;
  } cases[] = {
      {1'193'182, 5, true},
      {3'579'545, 4, true},
      {24'000'000, 7, false},       // within master / 16 (62.5 MHz) of the HPET
      {80'000'000, 7, false},
      {90'000'000, 0, false},       // farther from the HPET, not above 1 GHz
      {3'000'000'000, 2, false},
  };
  for (const Case& c : cases) {
    build(c.frequency);
    auto* counter = static_cast<ClockPerformanceCounter*>(service_->table[1]);
    EXPECT_EQ(counter->runsOn, c.runsOn) << c.frequency;
    EXPECT_EQ(service_->table[5] != nullptr, c.hasPit) << c.frequency;
    if (c.runsOn == 4) {
      ASSERT_NE(service_->table[4], nullptr);
      EXPECT_EQ(service_->table[4]->getFrequency(), 3'579'545) << "the PM clock on the performance counter";
      EXPECT_EQ(service_->table[4]->getBaseId(), 1);
    }
    service_.reset();
  }
}

TEST_F(ClockTest, ActivationSetsTheTableUpAndDeactivationDeletesEveryEntry) {
  build();
  ClockSvc* service = service_.get();
  service->activate(false);
  for (int32_t id = 0; id < kClockCount; ++id) EXPECT_EQ(service->table[id], nullptr) << id;
  int64_t value = 0;
  EXPECT_EQ(QX_getClock(&value, 12), 0x10062000);
  service->activate(true);
  tsc_.value = 6'000'000'000;
  EXPECT_EQ(read(11), 60'000'000);
  EXPECT_EQ(read(12), kSetUpUtc + kUnitsPerSecond) << "the offsets come from Windows' time at activation";
}

TEST(ClockAdjust, WindowsTimeIsSetOnlyFromTwentyMillisecondsAndATenthOfAMicrosecond) {
  struct Case {
    int64_t driver, windows;
    bool adjust;
  } cases[] = {
      {1'000'200'000, 1'000'000'000, false}, {1'000'200'001, 1'000'000'000, true},
      {1'000'000'000, 1'000'200'000, false}, {1'000'000'000, 1'000'200'001, true},
      {5, 5, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ClockSvc::_needsAdjust(c.driver, c.windows), c.adjust) << c.driver - c.windows;
}

}  // namespace
}  // namespace QXC
