// Calendar fields of 100-ns time stamps since 1601: leap-year edges, the round
// trip over generated tick values, and glibc's gmtime as the oracle.
#include "cpl/vsnprinter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <random>

namespace QXC {
namespace {

// Converts dates to ticks with _fieldsToTime, splits them again with _timeToFields, and compares
// the results with hand-made tables, with gmtime_r and with strftime. Ticks are signed and count
// from the start of 1601, so earlier dates are negative. The part below a millisecond comes back
// as remainder, which _fieldsToTime has no parameter for; tests that need it add or subtract it
// themselves. The tests share only the constants and small helpers, so they can run in any order.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = 11644473600;

// Division in C++ truncates toward zero, which would put the ticks just before 1601 on day 0. Here
// floorDiv(-1, kTicksPerDay) has q = 0, a remainder and differing signs, so it gives -1. b must
// not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The remainders are only compared with zero, so the rule holds for negative years too: -4 % 4 is
// 0.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table unchecked.
int daysInMonth(int y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

struct Date {
  int year, month, day;
};

TEST(TimeFields, LeapYearEdges) {
  const struct {
    Date date;
    // Counted from 0: 29 February is 31 + 28 = 59, and 31 December is 365 in a leap year.
    int dayOfYear;
    Date next;
  } cases[] = {
      {{1601, 1, 1}, 0, {1601, 1, 2}},       {{1601, 12, 31}, 364, {1602, 1, 1}},
      {{1604, 2, 28}, 58, {1604, 2, 29}},    {{1604, 2, 29}, 59, {1604, 3, 1}},
      {{1604, 12, 31}, 365, {1605, 1, 1}},   {{1700, 2, 28}, 58, {1700, 3, 1}},
      {{1700, 12, 31}, 364, {1701, 1, 1}},   {{1800, 2, 28}, 58, {1800, 3, 1}},
      {{1900, 2, 28}, 58, {1900, 3, 1}},     {{2000, 2, 28}, 58, {2000, 2, 29}},
      {{2000, 2, 29}, 59, {2000, 3, 1}},     {{2000, 12, 31}, 365, {2001, 1, 1}},
      {{2024, 2, 29}, 59, {2024, 3, 1}},     {{2100, 2, 28}, 58, {2100, 3, 1}},
      {{2400, 2, 29}, 59, {2400, 3, 1}},     {{2400, 12, 31}, 365, {2401, 1, 1}},
      {{1600, 12, 31}, 365, {1601, 1, 1}},   {{1600, 2, 29}, 59, {1600, 3, 1}},
      {{1500, 2, 28}, 58, {1500, 3, 1}},
  };
  for (const auto& c : cases) {
    // A millisecond has 10000 ticks, so 999 ms plus 9999 ticks is the last tick of the day.
    const int64_t t = _fieldsToTime(c.date.year, c.date.month, c.date.day, 23, 59, 59, 999) + 9999;
    const _TimeFields f = _timeToFields(t);
    EXPECT_EQ(f.year, c.date.year);
    EXPECT_EQ(f.month, c.date.month) << c.date.year;
    EXPECT_EQ(f.day, c.date.day) << c.date.year << "-" << c.date.month;
    EXPECT_EQ(f.dayOfYear, c.dayOfYear) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    EXPECT_EQ(f.hour, 23);
    EXPECT_EQ(f.minute, 59);
    EXPECT_EQ(f.second, 59);
    EXPECT_EQ(f.millisecond, 999);
    EXPECT_EQ(f.remainder, 9999);
    // One tick later is midnight of the next day.
    const _TimeFields n = _timeToFields(t + 1);
    EXPECT_EQ(n.year, c.next.year);
    EXPECT_EQ(n.month, c.next.month);
    EXPECT_EQ(n.day, c.next.day) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    // One sum can stand for five checks because no field is negative, which the round-trip test
    // asserts.
    EXPECT_EQ(n.hour + n.minute + n.second + n.millisecond + n.remainder, 0);
    EXPECT_EQ(n.weekday, (f.weekday + 1) % 7);
  }
}

TEST(TimeFields, KnownInstants) {
  EXPECT_EQ(_fieldsToTime(1601, 1, 1, 0, 0, 0, 0), 0);
  // The Unix epoch in Windows file time.
  EXPECT_EQ(_fieldsToTime(1970, 1, 1, 0, 0, 0, 0), 116444736000000000);
  // This is kUnixEpochSeconds * kTicksPerSecond. Weekdays count from Monday as 0, so Thursday is
  // 3.
  const _TimeFields epoch = _timeToFields(116444736000000000);
  EXPECT_EQ(epoch.weekday, 3) << "a Thursday";
  const _TimeFields first = _timeToFields(0);
  EXPECT_EQ(first.weekday, 0) << "1601-01-01 was a Monday";
  // Times before 1601 must round down: tick -1 is the last one of 31 December 1600, with remainder
  // 9999 and not -1.
  const _TimeFields before = _timeToFields(-1);
  EXPECT_EQ(before.year, 1600);
  EXPECT_EQ(before.month, 12);
  EXPECT_EQ(before.day, 31);
  EXPECT_EQ(before.remainder, 9999);
  EXPECT_EQ(before.weekday, 6);
  const _TimeFields last = _timeToFields(INT64_MAX);
  EXPECT_EQ(last.year, 30828);
  EXPECT_EQ(last.month, 9);
  EXPECT_EQ(last.day, 14);
}

// Month 25 of 2024 lies 24 months after its January and so gives January 2026; month -11 lies 12
// months before it and gives January 2023. Day 0 is the last day of the month before, 29 or 28
// February depending on the year.
TEST(TimeFields, FieldsOutsideTheirRangesCarry) {
  const struct {
    int y, mo, d, h, mi, s, ms;
    Date expected;
    int hour;
  } cases[] = {
      {2023, 13, 1, 0, 0, 0, 0, {2024, 1, 1}, 0},
      {2024, 0, 1, 0, 0, 0, 0, {2023, 12, 1}, 0},
      {2024, -11, 1, 0, 0, 0, 0, {2023, 1, 1}, 0},
      {2024, 25, 1, 0, 0, 0, 0, {2026, 1, 1}, 0},
      {2024, 3, 0, 0, 0, 0, 0, {2024, 2, 29}, 0},
      {2023, 3, 0, 0, 0, 0, 0, {2023, 2, 28}, 0},
      {2023, 1, 32, 0, 0, 0, 0, {2023, 2, 1}, 0},
      {2023, 12, 31, 24, 0, 0, 0, {2024, 1, 1}, 0},
      {2023, 12, 31, 23, 60, 0, 0, {2024, 1, 1}, 0},
      {2023, 12, 31, 23, 59, 59, 1000, {2024, 1, 1}, 0},
      {2024, 1, 1, -1, 0, 0, 0, {2023, 12, 31}, 23},
  };
  for (const auto& c : cases) {
    const _TimeFields f = _timeToFields(_fieldsToTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms));
    EXPECT_EQ(f.year, c.expected.year) << c.y << "-" << c.mo << "-" << c.d;
    EXPECT_EQ(f.month, c.expected.month) << c.y << "-" << c.mo << "-" << c.d;
    EXPECT_EQ(f.day, c.expected.day) << c.y << "-" << c.mo << "-" << c.d;
    EXPECT_EQ(f.hour, c.hour);
  }
  // Results beyond the 64-bit range are held at its ends.
  EXPECT_EQ(_fieldsToTime(INT32_MAX, 12, 31, 23, 59, 59, 999), INT64_MAX);
  EXPECT_EQ(_fieldsToTime(INT32_MIN, 1, 1, 0, 0, 0, 0), INT64_MIN);
  // The hours alone come to 2147483647 * 36000000000 ticks, about 7.7e19, well past 64 bits, so
  // the clamping has to cover the time fields as well as the year.
  EXPECT_EQ(_fieldsToTime(30828, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX),
            INT64_MAX);
}

TEST(TimeFields, RoundTripOverGeneratedTicks) {
  std::mt19937_64 rng(0x5eed2001);
  std::uniform_int_distribution<int64_t> anyTick(INT64_MIN, INT64_MAX);
  // Around every leap day and year end from 1596 to 2404, and over the full range.
  std::vector<int64_t> ticks = {0, -1, 1, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
  for (int y = 1596; y <= 2404; ++y) {
    // On 28 February the delta of a whole day lands on the 29th or on 1 March, depending on the
    // year. The range takes in 1700, 1800 and 1900 as well as 1600, 2000 and 2400.
    for (const Date d : {Date{y, 2, 28}, Date{y, 3, 1}, Date{y, 12, 31}, Date{y, 1, 1}}) {
      const int64_t midnight = _fieldsToTime(d.year, d.month, d.day, 0, 0, 0, 0);
      for (int64_t delta : {int64_t{0}, int64_t{-1}, int64_t{1}, kTicksPerDay - 1, kTicksPerDay}) {
        ticks.push_back(midnight + delta);
      }
    }
  }
  // Spread over some 58,000 years, random ticks seldom hit a day's edge, hence the chosen ones
  // above.
  for (int i = 0; i < 200000; ++i) ticks.push_back(anyTick(rng));

  for (const int64_t t : ticks) {
    const _TimeFields f = _timeToFields(t);
    // The month is asserted before the day because daysInMonth indexes its table with it, and a
    // failed ASSERT leaves the test.
    ASSERT_GE(f.month, 1) << t;
    ASSERT_LE(f.month, 12) << t;
    ASSERT_GE(f.day, 1) << t;
    ASSERT_LE(f.day, daysInMonth(f.year, f.month)) << t;
    ASSERT_LT(f.hour, 24);
    ASSERT_LT(f.minute, 60);
    ASSERT_LT(f.second, 60);
    ASSERT_LT(f.millisecond, 1000);
    ASSERT_LT(f.remainder, 10000);
    // The OR is negative as soon as one of the fields is, which checks five lower bounds at once.
    ASSERT_GE(f.hour | f.minute | f.second | f.millisecond | f.remainder, 0);
    // For 1 March 2000 this gives 0 + 31 + 29 = 60.
    int dayOfYear = f.day - 1;
    for (int m = 1; m < f.month; ++m) dayOfYear += daysInMonth(f.year, m);
    ASSERT_EQ(f.dayOfYear, dayOfYear) << t;
    // Without the remainder the earliest times lie below the 64-bit range: held at its end.
    const __int128 whole = static_cast<__int128>(t) - f.remainder;
    const int64_t expected = whole < INT64_MIN ? INT64_MIN : static_cast<int64_t>(whole);
    ASSERT_EQ(_fieldsToTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond),
              expected)
        << t;
  }
}

TEST(TimeFields, AgreesWithGmtime) {
  std::mt19937_64 rng(0x5eed2002);
  // Years -20000 to 30000, in the proleptic Gregorian calendar of both.
  std::uniform_int_distribution<int64_t> seconds(-692000000000, 884000000000);
  for (int i = 0; i < 100000; ++i) {
    // The first 1000 rounds cluster around 1970, 1601 and the point as far before 1601. A step of
    // 86399 seconds, one short of a day, shifts the time of day as well as the date. Round 500 is
    // exactly the Unix epoch: 0 + kUnixEpochSeconds * (2 - 1).
    const int64_t s = i < 1000 ? (i - 500) * 86399 + kUnixEpochSeconds * (i % 3 - 1) : seconds(rng);
    const int64_t unixSeconds = s - kUnixEpochSeconds;
    const time_t tt = static_cast<time_t>(unixSeconds);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr) << unixSeconds;
    // Adds 2345678 ticks, a fraction of a second that must not change any field compared below,
    // even for negative times.
    const _TimeFields f = _timeToFields(s * kTicksPerSecond + 12345678 % kTicksPerSecond);
    ASSERT_EQ(f.year, tm.tm_year + 1900) << s;
    ASSERT_EQ(f.month, tm.tm_mon + 1) << s;
    ASSERT_EQ(f.day, tm.tm_mday) << s;
    ASSERT_EQ(f.hour, tm.tm_hour) << s;
    ASSERT_EQ(f.minute, tm.tm_min) << s;
    ASSERT_EQ(f.second, tm.tm_sec) << s;
    ASSERT_EQ(f.dayOfYear, tm.tm_yday) << s;
    // tm_wday counts from Sunday as 0, so Monday's 0 becomes 1 and Sunday's 6 becomes 0.
    ASSERT_EQ((f.weekday + 1) % 7, tm.tm_wday) << s;
    // Midnight of the split date must fall on the same day number as the time itself; floorDiv
    // keeps that true before 1601.
    ASSERT_EQ(floorDiv(s * kTicksPerSecond, kTicksPerDay),
              floorDiv(_fieldsToTime(f.year, f.month, f.day, 0, 0, 0, 0), kTicksPerDay));
  }
}

TEST(TimeFields, WeekNumbersAgreeWithStrftime) {
  // %TU and %TW count weeks as strftime's %U and %W do.
  for (int64_t day = 0; day < 3 * 366; ++day) {
    const int64_t s = day * 86400 + 1700000000;  // from November 2023 on
    const time_t tt = static_cast<time_t>(s);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char expected[16];
    std::strftime(expected, sizeof expected, "%U %W %a %j", &tm);
    char ours[16];
    const int64_t ticks = (s + kUnixEpochSeconds) * kTicksPerSecond;
    const _TimeFields f = _timeToFields(ticks);
    // Each %T conversion takes its own tick argument. %j counts days from 1, hence the + 1. The
    // first day gives "46 46 Tue 318", 13 characters, which fits the 16-byte buffers.
    printToBuffer16(ours, "%TU %TW %Ta %03d", ticks, ticks, ticks, f.dayOfYear + 1);
    ASSERT_STREQ(ours, expected) << s;
  }
}

}  // namespace
}  // namespace QXC
