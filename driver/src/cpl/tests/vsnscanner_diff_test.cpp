// The driver's scanf against glibc's sscanf and strtoll over generated texts.
//
// The two agree on this subset, which is what the generators produce:
//   integers  d u o x i with the sizes none, h, hh and l and an optional width, on
//             texts that do not start with white space (glibc skips it, the dialect
//             does not), whose magnitude fits the conversion (below 2^63 for d and
//             i, below 2^64 for u, o and x: glibc saturates beyond, the dialect
//             wraps), without "0x" for x (glibc takes the prefix, the dialect does
//             not), without "0b" for i (glibc 2.36 has no binary prefix), without
//             an i prefix that no digit follows (glibc takes "0x" of "0x;") and
//             without a width that cuts an i prefix.
//   %i        also against strtoll(text, &end, 0): value and characters taken.
//   texts     s and c with a width that the text fills, and scansets of single
//             characters and ascending ranges ('-' first or last as a member, no ']'
//             member); the dialect's "%[...]s" is glibc's "%[...]".
//   floats    lf on decimal texts of at most 15 significant digits whose decimal
//             exponent lies within -22 and 22 (both then round once, exactly), and f
//             on values that a float holds exactly. No "inf", "nan" or hexadecimal
//             forms (glibc reads them, the dialect does not).
// Every text ends in a character the conversion does not take, so that the
// trailing %n is reached in both (the dialect ends a call at the end of the input).
#include "cpl/vsnscanner.h"

#include "test_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace QXC {
namespace {

constexpr int kRounds = 20000;
constexpr int kMaxReported = 10;
constexpr uint64_t kSentinel = 0x5A5A5A5A5A5A5A5Aull;

class Generator : public TestGenerator {
 public:
  using TestGenerator::TestGenerator;
  std::string digitsOf(uint64_t v, int base, bool upper) {
    const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    do {
      s.insert(s.begin(), table[v % static_cast<uint64_t>(base)]);
      v /= static_cast<uint64_t>(base);
    } while (v != 0);
    return s;
  }
};

struct IntegerText {
  std::string text;
  bool prefixed;  // an i text with a base prefix
};

IntegerText integerText(Generator& g, char conv) {
  const bool isSigned = conv == 'd' || conv == 'i';
  const uint64_t v = g.magnitude(isSigned ? 63 : 64);
  std::string sign = g.chance(15) ? "-" : g.chance(10) ? "+" : "";
  std::string zeros(g.chance(20) ? static_cast<size_t>(g.below(4)) : 0u, '0');
  switch (conv) {
    case 'o': return {sign + zeros + g.digitsOf(v, 8, false), false};
    case 'x': return {sign + zeros + g.digitsOf(v, 16, g.chance(50)), false};
    case 'i':
      switch (g.below(5)) {
        case 0: return {sign + (g.chance(50) ? "0x" : "0X") + g.digitsOf(v, 16, g.chance(50)), true};
        case 1: return {sign + "0" + g.digitsOf(v, 8, false), true};
        case 2: return {sign + (g.chance(50) ? "0x" : "0X"), true};  // no digit behind the prefix
        case 3: return {sign + "0", false};
        default: return {sign + g.digitsOf(v == 0 ? 1 : v, 10, false), false};
      }
    default: return {sign + zeros + g.digitsOf(v, 10, false), false};
  }
}

TEST(VsnScannerDifferential, IntegersAgreeWithGlibc) {
  Generator g(0x5eed1001);
  const char conversions[] = "duoxi";
  const char* sizes[] = {"", "h", "hh", "l"};
  int mismatches = 0;
  for (int round = 0; round < kRounds && mismatches < kMaxReported; ++round) {
    const char conv = conversions[g.below(5)];
    const char* size = sizes[g.below(4)];
    const IntegerText t = integerText(g, conv);
    // glibc takes a prefix without digits behind it ("0x;" reads as 0 and stops
    // after the x); the dialect and strtoll leave the x in the input.
    if (t.text.back() == 'x' || t.text.back() == 'X') continue;
    const std::string text = t.text + (g.chance(50) ? ";rest" : "g");
    std::string format = "%";
    if (g.chance(40) && !(conv == 'i' && t.prefixed)) format += std::to_string(1 + g.below(24));
    format += size;
    format += conv;
    format += "%n";

    uint64_t ours = kSentinel, theirs = kSentinel;
    int oursN = -1, theirsN = -1;
    const int oursCount = _sscanf(text.c_str(), format.c_str(), &ours, &oursN);
    const int theirsCount = std::sscanf(text.c_str(), format.c_str(), &theirs, &theirsN);
    if (oursCount != theirsCount || ours != theirs || oursN != theirsN) {
      ++mismatches;
      ADD_FAILURE() << format << " on \"" << text << "\": ours " << oursCount << "/" << std::hex
                    << ours << std::dec << "/" << oursN << ", glibc " << theirsCount << "/"
                    << std::hex << theirs << std::dec << "/" << theirsN;
    }
  }
}

TEST(VsnScannerDifferential, PrefixedIntegersAgreeWithStrtoll) {
  Generator g(0x5eed1002);
  int mismatches = 0;
  for (int round = 0; round < kRounds && mismatches < kMaxReported; ++round) {
    const IntegerText t = integerText(g, 'i');
    const std::string text = t.text + (g.chance(50) ? ";" : "z9");
    char* end = nullptr;
    const long long expected = std::strtoll(text.c_str(), &end, 0);
    const int expectedTaken = static_cast<int>(end - text.c_str());
    int64_t value = static_cast<int64_t>(kSentinel);
    int taken = -1;
    const int count = _sscanf(text.c_str(), "%li%n", &value, &taken);
    if (expectedTaken == 0) {
      // strtoll found no number: the dialect's field fails too.
      if (count != 0) {
        ++mismatches;
        ADD_FAILURE() << "\"" << text << "\": strtoll takes nothing, ours converted " << value;
      }
      continue;
    }
    if (count != 1 || value != expected || taken != expectedTaken) {
      ++mismatches;
      ADD_FAILURE() << "\"" << text << "\": ours " << count << "/" << value << "/" << taken
                    << ", strtoll " << expected << "/" << expectedTaken;
    }
  }
}

std::string randomWord(Generator& g, const char* alphabet, int maxLength) {
  std::string s;
  const size_t n = std::strlen(alphabet);
  const int length = 1 + g.below(maxLength);
  for (int i = 0; i < length; ++i) s += alphabet[g.below(static_cast<int>(n))];
  return s;
}

TEST(VsnScannerDifferential, TextsAndScansetsAgreeWithGlibc) {
  Generator g(0x5eed1003);
  int mismatches = 0;
  for (int round = 0; round < kRounds && mismatches < kMaxReported; ++round) {
    std::string ours_format, theirs_format, text;
    const int kind = g.below(3);
    if (kind == 0) {  // %s
      text = randomWord(g, "abcXYZ019.-_", 20) + (g.chance(50) ? " tail" : "\tt");
      const std::string width = g.chance(50) ? std::to_string(1 + g.below(25)) : "";
      ours_format = theirs_format = "%" + width + "s%n";
    } else if (kind == 1) {  // %c with a width the text fills
      text = randomWord(g, "ab c\td;", 20) + ";";
      const int width = 1 + g.below(static_cast<int>(text.size()) - 1);
      ours_format = theirs_format = "%" + std::to_string(width) + "c%n";
    } else {  // scansets
      std::string set;
      const bool negate = g.chance(30);
      if (g.chance(20)) set += '-';
      const int pieces = 1 + g.below(3);
      for (int i = 0; i < pieces; ++i) {
        const char a = static_cast<char>('a' + g.below(8));
        if (g.chance(40)) {
          const char b = static_cast<char>(a + 1 + g.below(4));
          set += a;
          set += '-';
          set += b;
        } else {
          set += a;
        }
      }
      if (g.chance(20)) set += '-';
      // The text ends in a character that stops the conversion.
      text = randomWord(g, "abcdefghij-", 20) + (negate ? std::string(1, set.back()) : "|");
      const std::string width = g.chance(40) ? std::to_string(1 + g.below(25)) : "";
      const std::string head = "%" + width + "[" + (negate ? "^" : "") + set + "]";
      ours_format = head + "s%n";
      theirs_format = head + "%n";
    }
    char ours[64], theirs[64];
    std::memset(ours, '#', sizeof ours);
    std::memset(theirs, '#', sizeof theirs);
    int oursN = -1, theirsN = -1;
    const int oursCount = _sscanf(text.c_str(), ours_format.c_str(), ours, &oursN);
    const int theirsCount = std::sscanf(text.c_str(), theirs_format.c_str(), theirs, &theirsN);
    if (oursCount != theirsCount || std::memcmp(ours, theirs, sizeof ours) != 0 || oursN != theirsN) {
      ++mismatches;
      ADD_FAILURE() << ours_format << " on \"" << text << "\": ours " << oursCount << "/"
                    << std::string(ours, 30) << "/" << oursN << ", glibc " << theirsCount << "/"
                    << std::string(theirs, 30) << "/" << theirsN;
    }
  }
}

TEST(VsnScannerDifferential, FloatsAgreeWithGlibc) {
  Generator g(0x5eed1004);
  int mismatches = 0;
  for (int round = 0; round < kRounds && mismatches < kMaxReported; ++round) {
    std::string text = g.chance(20) ? " \t" : "";
    text += g.chance(30) ? "-" : g.chance(10) ? "+" : "";
    const bool single = g.chance(30);
    int exponent10;
    if (!single) {
      // Up to 15 significant digits around a decimal point, and an exponent.
      const int digits = 1 + g.below(15);
      std::string mantissa;
      for (int i = 0; i < digits; ++i) mantissa += static_cast<char>('0' + g.below(10));
      const int point = g.below(digits + 1);
      const int fraction = digits - point;
      const int written = g.below(45) - 22;
      exponent10 = written - fraction;
      if (exponent10 < -22 || exponent10 > 22) continue;
      text += mantissa.substr(0, static_cast<size_t>(point)) + "." + mantissa.substr(static_cast<size_t>(point));
      if (written != 0 || g.chance(30)) text += (g.chance(50) ? "e" : "E") + std::to_string(written);
    } else {
      // Values a float holds exactly: integers below 2^24 and halves to eighths.
      const uint64_t whole = g.magnitude(20);
      const char* fractions[] = {"", ".5", ".25", ".75", ".125", ".375", ".625", ".875"};
      text += std::to_string(whole) + fractions[g.below(8)];
      exponent10 = 0;
    }
    text += g.chance(50) ? ";" : "z";  // not "x": glibc would take "0x" as a hexadecimal float

    // Both readers into the same type, compared bit for bit with the characters taken.
    const auto compare = [&](auto zero, const char* format) {
      decltype(zero) ours = -1, theirs = -1;
      int oursN = -1, theirsN = -1;
      const int oursCount = _sscanf(text.c_str(), format, &ours, &oursN);
      const int theirsCount = std::sscanf(text.c_str(), format, &theirs, &theirsN);
      if (oursCount != theirsCount || std::memcmp(&ours, &theirs, sizeof ours) != 0 || oursN != theirsN) {
        ++mismatches;
        ADD_FAILURE() << format << " on \"" << text << "\": ours " << ours << "/" << oursN
                      << ", glibc " << theirs << "/" << theirsN;
      }
    };
    if (single) {
      compare(0.0f, "%f%n");
    } else {
      compare(0.0, "%lf%n");
    }
  }
}

}  // namespace
}  // namespace QXC
