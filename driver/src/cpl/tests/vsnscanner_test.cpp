// The driver's scanf dialect: integer, floating-point, boolean, character,
// string and scanset conversions, sizes, widths, suppression and the ends of a call.
#include "cpl/vsnscanner.h"

#include "cpl/errorreport.h"
#include "cpl/string.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace QXC {
namespace {

// Every integer field is read into a 64-bit slot filled with this pattern, so a
// store of the wrong width shows in the bytes above the field.
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ull;

uint64_t storedAs(int bits, uint64_t value) {
  if (bits >= 64) return value;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  return (kSentinel & ~mask) | (value & mask);
}

struct Field {
  int bits;  // 0: not stored
  uint64_t value;
};

struct IntegerCase {
  const char* text;
  const char* format;
  int converted;
  Field fields[4];
};

TEST(VsnScanner, IntegerConversions) {
  const IntegerCase cases[] = {
      {"192.168.1.20", "%d.%d.%d.%d", 4, {{32, 192}, {32, 168}, {32, 1}, {32, 20}}},
      // x takes no prefix; i does.
      {"0x1F", "%x%n", 1, {{32, 0}, {32, 1}}},
      {"0x1F", "%i", 1, {{32, 31}}},
      {"0X1f", "%i", 1, {{32, 31}}},
      {"0b101", "%i", 1, {{32, 5}}},
      {"017", "%i", 1, {{32, 15}}},
      {"-0x10", "%i", 1, {{32, static_cast<uint32_t>(-16)}}},
      {"42", "%i", 1, {{32, 42}}},
      // A prefix without a digit of its base behind it leaves the '0' as the number.
      {"0x;", "%i%n", 1, {{32, 0}, {32, 1}}},
      {"0bz", "%i%n", 1, {{32, 0}, {32, 1}}},
      {"08", "%i%n", 1, {{32, 0}, {32, 1}}},
      {"0x1F", "%2i%n", 1, {{32, 0}, {32, 1}}},
      {"0x1F", "%3i%n", 1, {{32, 1}, {32, 3}}},
      {"00:1b:21:0a:0b:0c", "%p", 1, {{64, 0x001B210A0B0Cull}}},
      {"00:1B:21:0A:0B:0C;", "%P%n", 1, {{64, 0x001B210A0B0Cull}, {32, 17}}},
      {"-1", "%p", 0, {{0, 0}}},
      {":12", "%p", 0, {{0, 0}}},
      {"12ab", "%hp", 1, {{64, 0x12ab}}},
      {"-12", "%d", 1, {{32, static_cast<uint32_t>(-12)}}},
      {"+7", "%u", 1, {{32, 7}}},
      {"-1", "%u", 1, {{32, 0xFFFFFFFF}}},
      {"777", "%o", 1, {{32, 511}}},
      {"789", "%o%n", 1, {{32, 7}, {32, 1}}},
      {"101", "%b", 1, {{32, 5}}},
      {"-101", "%b", 1, {{32, static_cast<uint32_t>(-5)}}},
      {"1012", "%b%n", 1, {{32, 5}, {32, 3}}},
      {"ff", "%x", 1, {{32, 255}}},
      {"FF", "%x", 1, {{32, 255}}},
      {"fg", "%x%n", 1, {{32, 15}, {32, 1}}},
      {"12345", "%3d%d", 2, {{32, 123}, {32, 45}}},
      {"-12345", "%3d%n", 1, {{32, static_cast<uint32_t>(-12)}, {32, 3}}},
      {"300", "%hhd", 1, {{8, 44}}},
      {"70000", "%hd", 1, {{16, 4464}}},
      {"-1", "%hd", 1, {{16, 0xFFFF}}},
      {"5", "%ld", 1, {{64, 5}}},
      {"5", "%zu", 1, {{64, 5}}},
      {"18446744073709551615", "%lu", 1, {{64, UINT64_MAX}}},
      {"18446744073709551617", "%lu", 1, {{64, 1}}},  // accumulates modulo 2^64
      {"4294967296", "%d", 1, {{32, 0}}},
      {"12abc", "%d%n", 1, {{32, 12}, {32, 2}}},
      {"12;34", "%d;%d", 2, {{32, 12}, {32, 34}}},
      {"12 34", "%d %d", 2, {{32, 12}, {32, 34}}},
      {"12 \t\n 34", "%d %d", 2, {{32, 12}, {32, 34}}},
      {"12 34", "%d%d", 1, {{32, 12}}},  // nothing skips white space unasked
      {" 12", "%d", 0, {{0, 0}}},
      {" 12", " %d", 1, {{32, 12}}},
      {"abc", "%d", 0, {{0, 0}}},
      {"-", "%d", 0, {{0, 0}}},  // a sign alone is no number
      {"-x", "%d", 0, {{0, 0}}},
      {"+", "%u", 0, {{0, 0}}},
      {"12;x", "%*d;%n", 1, {{32, 3}}},  // suppressed fields count but take no argument
      {"5%x", "%d%%%n", 1, {{32, 5}, {32, 2}}},
      {"ab", "a%n", 0, {{32, 1}}},
      {"abc", "abd%d", 0, {{0, 0}}},
      {"x1", "%hhn%d", 0, {{8, 0}, {0, 0}}},
      // The call ends when the input is used up, before a trailing %n.
      {"12", "%d%n", 1, {{32, 12}, {0, 0}}},
      // B: one byte from a word.
      {"true", "%B", 1, {{8, 1}}},
      {"false", "%B", 1, {{8, 0}}},
      {"1", "%B", 1, {{8, 1}}},
      {"0", "%B", 1, {{8, 0}}},
      {"yes", "%B", 0, {{0, 0}}},
      {"tru", "%B", 0, {{0, 0}}},
      {"true1;", "%B%d", 2, {{8, 1}, {32, 1}}},
      {"10;", "%B%n", 1, {{8, 1}, {32, 1}}},
      {"true", "%2B", 0, {{0, 0}}},
      {"0", "%2B", 1, {{8, 0}}},
  };
  for (const IntegerCase& c : cases) {
    uint64_t slots[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    const int n = _sscanf(c.text, c.format, &slots[0], &slots[1], &slots[2], &slots[3]);
    EXPECT_EQ(n, c.converted) << c.format << " on " << c.text;
    for (int i = 0; i < 4; ++i) {
      const Field& f = c.fields[i];
      const uint64_t expected = f.bits ? storedAs(f.bits, f.value) : kSentinel;
      EXPECT_EQ(slots[i], expected) << c.format << " on " << c.text << ", field " << i;
    }
  }
}

TEST(VsnScanner, OneHundredTwentyEightBitTargets) {
  uint64_t wide[3] = {kSentinel, kSentinel, kSentinel};
  EXPECT_EQ(_sscanf("-1", "%lld", wide), 1);
  EXPECT_EQ(wide[0], UINT64_MAX);
  EXPECT_EQ(wide[1], 0u) << "the high half is zero";
  EXPECT_EQ(wide[2], kSentinel);
}

TEST(VsnScanner, FloatingPoint) {
  const struct {
    const char* text;
    const char* format;
    int converted;
    double value;
    int consumed;  // -1: no %n in the format
  } cases[] = {
      {"3.25", "%lf", 1, 3.25, -1},
      {"  -1.5e2x", "%lf%n", 1, -150.0, 8},
      {"+2E-3;", "%le%n", 1, 0.002, 5},
      {".5", "%lg", 1, 0.5, -1},
      {"5.;", "%lf%n", 1, 5.0, 2},
      {"1e;", "%lf%n", 1, 1.0, 1},   // an 'e' without digits is not taken
      {"1e+;", "%lf%n", 1, 1.0, 1},
      {"0e600", "%lf", 0, 0, -1},    // the exponent lies beyond 511 whatever the digits
      {"0e500", "%lf", 1, 0.0, -1},
      {"1e600", "%le", 0, 0, -1},
      {"1e-600", "%le", 0, 0, -1},
      {"1e511", "%lf", 0, 0, -1},    // infinite
      {"1e308", "%lf", 1, 1e308, -1},
      {"0.0e300", "%lf", 1, 0.0, -1},
      {"123e-2", "%lf", 1, 1.23, -1},
      {".", "%lf", 0, 0, -1},
      {"-", "%lf", 0, 0, -1},
      {"e5", "%lf", 0, 0, -1},
      {"", "%lf", 0, 0, -1},
  };
  for (const auto& c : cases) {
    double value = -999;
    int consumed = -1;
    const int n = _sscanf(c.text, c.format, &value, &consumed);
    EXPECT_EQ(n, c.converted) << c.format << " on " << c.text;
    if (c.converted) {
      // Powers of ten by repeated squaring may end a few units in the last place off.
      EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    } else {
      EXPECT_EQ(value, -999) << c.text;
    }
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }

  float f = 0;
  EXPECT_EQ(_sscanf("3.25", "%f", &f), 1);
  EXPECT_EQ(f, 3.25f);
  EXPECT_EQ(_sscanf("1e39", "%f", &f), 0) << "beyond float";
  EXPECT_EQ(f, 3.25f);
  double d = 0;
  EXPECT_EQ(_sscanf("1e39", "%lf", &d), 1);
  EXPECT_DOUBLE_EQ(d, 1e39);

  // More digits than a 64-bit integer holds keep their magnitude.
  EXPECT_EQ(_sscanf("123456789012345678901234567890", "%lf", &d), 1);
  EXPECT_NEAR(d / 1.2345678901234568e29, 1.0, 1e-15);
  EXPECT_EQ(_sscanf("0.000000000000000000000000000001234", "%lf", &d), 1);
  EXPECT_NEAR(d / 1.234e-30, 1.0, 1e-15);
  // Below 1e-308 the value is still reached.
  EXPECT_EQ(_sscanf("1e-320", "%lf", &d), 1);
  EXPECT_GT(d, 0.0);
  EXPECT_NEAR(d / 1e-320, 1.0, 1e-2);
}

TEST(VsnScanner, CharactersAndStrings) {
  using namespace std::string_view_literals;
  // The arguments: two char arrays, or a char array and the %n target, or only
  // the %n target (when the text field is suppressed).
  enum Args { kTwoTexts, kTextAndCount, kCountOnly };
  const struct {
    const char* text;
    const char* format;
    Args args;
    int converted;
    std::string_view first;  // the first bytes of the first array ('#' = untouched)
    const char* second;      // the second array as C text (nullptr: untouched)
    int consumed;            // the %n target (-1: untouched)
  } cases[] = {
      {"abcdefgh", "%5s%n", kTextAndCount, 1, "abcde\0#"sv, nullptr, 5},
      {"ab cd", "%s %s", kTwoTexts, 2, "ab\0"sv, "cd", -1},
      {" ab", "%s", kTwoTexts, 0, "#"sv, nullptr, -1},
      {"abc", "%c%n", kTextAndCount, 1, "a#"sv, nullptr, 1},  // no terminator after %c
      {"abc", "%2c%n", kTextAndCount, 1, "ab#"sv, nullptr, 2},
      {" a", "%c", kTwoTexts, 1, " #"sv, nullptr, -1},
      {"ab", "%5c", kTwoTexts, 1, "ab#"sv, nullptr, -1},
      {"hello world", "%[a-z]s%n", kTextAndCount, 1, "hello\0"sv, nullptr, 5},
      {"hello world", "%[^ ]s %s", kTwoTexts, 2, "hello\0"sv, "world", -1},
      {"a-b;", "%[-ab]s%n", kTextAndCount, 1, "a-b\0"sv, nullptr, 3},
      {"a-b;", "%[ab-]s%n", kTextAndCount, 1, "a-b\0"sv, nullptr, 3},
      {"ace-;", "%[a-ce-]s%n", kTextAndCount, 1, "ace-\0"sv, nullptr, 4},
      {"abcdef", "%3[a-z]s%s", kTwoTexts, 2, "abc\0"sv, "def", -1},
      {"ABC", "%[^A-Z]s", kTwoTexts, 0, "#"sv, nullptr, -1},
      {"abc", "%[z-a]s", kTwoTexts, 0, "#"sv, nullptr, -1},  // a range that runs backwards
      {"abc", "%[abc]x", kTwoTexts, 0, "#"sv, nullptr, -1},  // the set must end in s or S
      {"\xe9t\xe9", "%[\xe0-\xff]s%n", kTextAndCount, 1, "\xe9\0"sv, nullptr, 1},
      {"a b", "%*s %s", kTwoTexts, 2, "b\0"sv, nullptr, -1},
      {"xy", "%*c%n", kCountOnly, 1, "#"sv, nullptr, 1},
      {"x", "%*c%n", kCountOnly, 1, "#"sv, nullptr, -1},  // input used up: %n is not reached
  };
  for (const auto& c : cases) {
    char first[32], second[32];
    std::memset(first, '#', sizeof first);
    std::memset(second, '#', sizeof second);
    int consumed = -1;
    int n = 0;
    switch (c.args) {
      case kTwoTexts: n = _sscanf(c.text, c.format, first, second); break;
      case kTextAndCount: n = _sscanf(c.text, c.format, first, &consumed); break;
      case kCountOnly: n = _sscanf(c.text, c.format, &consumed); break;
    }
    EXPECT_EQ(n, c.converted) << c.format << " on " << c.text;
    EXPECT_EQ(std::string_view(first, c.first.size()), c.first) << c.format << " on " << c.text;
    if (c.second != nullptr) {
      EXPECT_STREQ(second, c.second) << c.format;
    } else {
      EXPECT_EQ(second[0], '#') << c.format;
    }
    EXPECT_EQ(consumed, c.consumed) << c.format << " on " << c.text;
  }
}

TEST(VsnScanner, DriverStrings) {
  _string<char> a, b;
  int consumed = -1;
  EXPECT_EQ(_sscanf("word rest", "%S %S", &a, &b), 2);
  EXPECT_STREQ(a.c_str(), "word");
  EXPECT_EQ(a.length(), 4);
  EXPECT_STREQ(b.c_str(), "rest");
  EXPECT_EQ(_sscanf("ABCdef", "%[A-Z]S%n", &a, &consumed), 1);
  EXPECT_STREQ(a.c_str(), "ABC");
  EXPECT_EQ(consumed, 3);
  EXPECT_EQ(_sscanf("abcdef", "%4S", &a), 1);
  EXPECT_STREQ(a.c_str(), "abcd");

  // At most 16383 characters go into a driver string; the rest stays in the input.
  const std::string longText(20000, 'x');
  const std::string input = longText + ";";
  EXPECT_EQ(_sscanf(input.c_str(), "%S%n", &a, &consumed), 1);
  EXPECT_EQ(a.length(), 16383);
  EXPECT_EQ(consumed, 16383);
  EXPECT_EQ(_sscanf(input.c_str(), "%[x]S%n", &b, &consumed), 1);
  EXPECT_EQ(b.length(), 16383);
  EXPECT_EQ(consumed, 16383);
  EXPECT_EQ(_sscanf(input.c_str(), "%99999S%n", &b, &consumed), 1);
  EXPECT_EQ(b.length(), 16383);
}

TEST(VsnScanner, FormatErrorsAreReported) {
  const struct {
    const char* text;
    const char* format;
    int converted;
  } cases[] = {
      {"1", "%q", 0},
      {"12x", "%d%", 1},
      {"1", "%", 0},
      {"1", "%l", 0},
      {"1", "%5h", 0},
      {"1", "%*", 0},
      {"abc", "%[abc", 0},
      {"abc", "%[^", 0},
      {"abc", "%[abc]", 0},
      {"7 8", "%d %y %d", 1},
  };
  for (const auto& c : cases) {
    ReportedErrors::clear();
    int a = 0, b = 0;
    EXPECT_EQ(_sscanf(c.text, c.format, &a, &b), c.converted) << c.format;
    ASSERT_EQ(ReportedErrors::count(), 1) << c.format;
    const ReportedError e = ReportedErrors::recent(0);
    EXPECT_EQ(e.code, 0x10210000);
    EXPECT_STREQ(e.message, "Unterminated format string");
    EXPECT_STREQ(e.sourceFile, "cpl\\vsnscanner");
  }

  // Mismatches, failed fields and bad sets end the call quietly.
  ReportedErrors::clear();
  int a = 0;
  EXPECT_EQ(_sscanf("x", "%d", &a), 0);
  EXPECT_EQ(_sscanf("abc", "%[z-a]s", &a), 0);
  EXPECT_EQ(_sscanf("1e999", "%lf", &a), 0);
  EXPECT_EQ(_sscanf("ab", "ac", &a), 0);
  EXPECT_EQ(ReportedErrors::count(), 0);
}

TEST(VsnScanner, EmptyAndMissingInputs) {
  int a = 7;
  EXPECT_EQ(_sscanf("", "%d", &a), 0);
  EXPECT_EQ(_sscanf("", "%n", &a), 0);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(_sscanf(nullptr, "%d", &a), 0);
  EXPECT_EQ(_sscanf("1", nullptr, &a), 0);
  EXPECT_EQ(_sscanf("1", "", &a), 0);
  EXPECT_EQ(a, 7);
}

}  // namespace
}  // namespace QXC
