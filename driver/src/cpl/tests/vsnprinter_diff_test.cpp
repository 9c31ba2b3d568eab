// The driver's printf against glibc's snprintf over generated formats and values.
//
// The two agree on this subset, which is what the generators produce:
//   integers  d i u o x X b with the flags '-' and '0', a width and a precision
//             (digits or '*'), and the sizes none, h, hh, l and z; '+' and ' ' only
//             for d and i (the dialect signs every base); '#' only for x, b and o
//             (glibc writes "0X" for X, the dialect's '#' on decimals is an ordinal
//             suffix, and glibc's '#' on octal merges with the precision, so not
//             with a precision for o); signed h and hh only with values that fit
//             (the dialect cuts after taking the sign off).
//   texts     s with '-', a width and a precision, never null (glibc prints
//             "(null)" only when the precision leaves room for it).
//   chars     c without width or flags (the dialect puts it directly).
//   floats    f with '-' and '0', a width and a precision, any finite double except
//             -0.0, inf and nan; e and E for 0 and magnitudes in [1, 10) (the
//             dialect keeps exponent 0 below 10 and rounds at the value's decimals);
//             no '+', ' ' or '#' (no effect in the dialect). Exact ties at the last
//             printed digit are left out: glibc rounds them to even, the dialect up.
//   literal text, "%%" and "%n".
#include "cpl/vsnprinter.h"

#include "test_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace QXC {
namespace {

constexpr int kRounds = 20000;
constexpr int kMaxReported = 10;

struct Outputs {
  std::string ours;
  std::string theirs;
  int oursLength;
  int theirsLength;
};

Outputs both(const char* format, ...) {
  char ours[4096], theirs[4096];
  va_list a, b;
  va_start(a, format);
  va_copy(b, a);
  Outputs o;
  o.oursLength = _vsnprintf(ours, sizeof ours, format, a);
  o.theirsLength = std::vsnprintf(theirs, sizeof theirs, format, b);
  va_end(b);
  va_end(a);
  o.ours = ours;
  o.theirs = theirs;
  return o;
}

using Generator = TestGenerator;

// Appends the width ("" , digits or '*') and the precision; returns how many
// '*' arguments come first.
std::string widthAndPrecision(Generator& g, bool allowPrecision, int* stars, int starValues[2]) {
  std::string s;
  *stars = 0;
  if (g.chance(50)) {
    if (g.chance(20)) {
      s += '*';
      starValues[(*stars)++] = g.below(41) - 20;
    } else {
      s += std::to_string(g.below(25));
    }
  }
  if (allowPrecision && g.chance(50)) {
    s += '.';
    if (g.chance(20)) {
      s += '*';
      starValues[(*stars)++] = g.below(30) - 5;
    } else if (g.chance(90)) {
      s += std::to_string(g.below(25));
    }
  }
  return s;
}

TEST(VsnPrinterDifferential, IntegersAgreeWithGlibc) {
  Generator g(0x5eed0001);
  int mismatches = 0;
  const char conversions[] = "diuoxXb";
  const char* sizes[] = {"", "h", "hh", "l", "z"};
  for (int round = 0; round < kRounds && mismatches < kMaxReported; ++round) {
    const char conv = conversions[g.below(7)];
    const char* size = sizes[g.below(5)];
    const bool isSigned = conv == 'd' || conv == 'i';
    std::string flags;
    if (g.chance(30)) flags += '-';
    if (g.chance(30)) flags += '0';
    if (isSigned && g.chance(20)) flags += '+';
    if (isSigned && g.chance(20)) flags += ' ';
    int stars, starValues[2];
    const std::string wp = widthAndPrecision(g, true, &stars, starValues);
    const bool hasPrecision = wp.find('.') != std::string::npos;
    if ((conv == 'x' || conv == 'b' || (conv == 'o' && !hasPrecision)) && g.chance(30)) flags += '#';
    const std::string format = "<%" + flags + wp + size + conv + ">";

    int64_t value;
    const bool wide = size[0] == 'l' || size[0] == 'z';
    if (wide) {
      value = static_cast<int64_t>(g.magnitude(64));
    } else {
      value = static_cast<int32_t>(g.magnitude(32));
      if (isSigned && std::strcmp(size, "h") == 0) value = static_cast<int16_t>(value);
      if (isSigned && std::strcmp(size, "hh") == 0) value = static_cast<int8_t>(value);
    }
    Outputs o;
    if (wide) {
      o = stars == 0   ? both(format.c_str(), value)
          : stars == 1 ? both(format.c_str(), starValues[0], value)
                       : both(format.c_str(), starValues[0], starValues[1], value);
    } else {
      const int v = static_cast<int>(value);
      o = stars == 0   ? both(format.c_str(), v)
          : stars == 1 ? both(format.c_str(), starValues[0], v)
                       : both(format.c_str(), starValues[0], starValues[1], v);
    }
    if (o.ours != o.theirs || o.oursLength != o.theirsLength) {
      ++mismatches;
      ADD_FAILURE() << format << " of " << value << " (stars " << starValues[0] << ", "
                    << starValues[1] << "): ours \"" << o.ours << "\", glibc \"" << o.theirs << "\"";
    }
  }
}

std::string randomText(Generator& g) {
  std::string s;
  const int n = g.below(30);
  for (int i = 0; i < n; ++i) s += static_cast<char>(32 + g.below(95));
  return s;
}

TEST(VsnPrinterDifferential, TextsCharactersAndLiteralsAgreeWithGlibc) {
  Generator g(0x5eed0002);
  int mismatches = 0;
  for (int round = 0; round < kRounds && mismatches < kMaxReported; ++round) {
    const std::string text = randomText(g);
    std::string flags = g.chance(40) ? "-" : "";
    int stars, starValues[2];
    const std::string wp = widthAndPrecision(g, true, &stars, starValues);
    const int c = 32 + g.below(95);
    const std::string format = "x%%" + std::string("%") + flags + wp + "s|%c%n|";
    int ourCount = -1, theirCount = -1;
    char ours[512], theirs[512];
    int ourLength, theirLength;
    if (stars == 0) {
      ourLength = printToBuffer256(ours, format.c_str(), text.c_str(), c, &ourCount);
      theirLength = std::snprintf(theirs, 256, format.c_str(), text.c_str(), c, &theirCount);
    } else if (stars == 1) {
      ourLength = printToBuffer256(ours, format.c_str(), starValues[0], text.c_str(), c, &ourCount);
      theirLength =
          std::snprintf(theirs, 256, format.c_str(), starValues[0], text.c_str(), c, &theirCount);
    } else {
      ourLength = printToBuffer256(ours, format.c_str(), starValues[0], starValues[1], text.c_str(),
                                   c, &ourCount);
      theirLength = std::snprintf(theirs, 256, format.c_str(), starValues[0], starValues[1],
                                  text.c_str(), c, &theirCount);
    }
    if (std::string(ours) != theirs || ourLength != theirLength || ourCount != theirCount) {
      ++mismatches;
      ADD_FAILURE() << format << " of \"" << text << "\": ours \"" << ours << "\", glibc \""
                    << theirs << "\"";
    }
  }
}

// True when the exact decimal expansion of |v| is a tie at the given number of
// fractional digits: glibc rounds such values to even, the dialect up.
bool isTie(double v, int precision) {
  char exact[2048];
  std::snprintf(exact, sizeof exact, "%.1100f", std::fabs(v));
  const char* point = std::strchr(exact, '.');
  const char* rest = point + 1 + precision;
  if (*rest != '5') return false;
  for (const char* p = rest + 1; *p; ++p) {
    if (*p != '0') return false;
  }
  return true;
}

double randomDouble(Generator& g) {
  switch (g.below(4)) {
    case 0: {  // any finite bit pattern
      double v;
      do {
        const uint64_t b = g.bits();
        std::memcpy(&v, &b, sizeof v);
      } while (!std::isfinite(v));
      return v;
    }
    case 1:  // dyadic values, many of them ties
      return static_cast<double>(static_cast<int64_t>(g.magnitude(40)) - (int64_t{1} << 39)) / static_cast<double>(1 << g.below(12));
    case 2:  // ordinary magnitudes
      return (g.chance(50) ? -1 : 1) * std::ldexp(static_cast<double>(g.bits() >> 11), -53 + g.below(80) - 30);
    default:  // decimal-looking values
      return static_cast<double>(g.magnitude(30)) / std::pow(10.0, g.below(8));
  }
}

TEST(VsnPrinterDifferential, FixedFormAgreesWithGlibc) {
  Generator g(0x5eed0003);
  int mismatches = 0;
  int compared = 0;
  for (int round = 0; round < kRounds && mismatches < kMaxReported; ++round) {
    const double v = randomDouble(g);
    if (v == 0 && std::signbit(v)) continue;
    std::string flags;
    if (g.chance(30)) flags += '-';
    if (g.chance(30)) flags += '0';
    const int width = g.below(40);
    const int precision = g.chance(20) ? -1 : g.below(30);
    std::string format = "%" + flags + (g.chance(50) ? std::to_string(width) : "");
    if (precision >= 0) format += "." + std::to_string(precision);
    format += 'f';
    if (isTie(v, precision < 0 ? 6 : precision)) continue;
    ++compared;
    const Outputs o = both(format.c_str(), v);
    if (o.ours != o.theirs || o.oursLength != o.theirsLength) {
      ++mismatches;
      char exact[64];
      std::snprintf(exact, sizeof exact, "%a", v);
      ADD_FAILURE() << format << " of " << exact << ": ours \"" << o.ours << "\", glibc \""
                    << o.theirs << "\"";
    }
  }
  EXPECT_GT(compared, kRounds / 2);
}

TEST(VsnPrinterDifferential, ExponentFormBelowTenAgreesWithGlibc) {
  Generator g(0x5eed0004);
  int mismatches = 0;
  for (int round = 0; round < kRounds && mismatches < kMaxReported; ++round) {
    double v = g.chance(2) ? 0.0 : std::ldexp(static_cast<double>(g.bits() >> 11), -53);  // [0, 1)
    v = v == 0 ? 0 : 1 + v * 9;                                                            // [1, 10)
    if (v != 0 && g.chance(30)) v = -v;  // glibc signs -0.0, the dialect does not
    const int precision = g.chance(20) ? -1 : g.below(20);
    if (v != 0 && isTie(v, precision < 0 ? 6 : precision)) continue;
    std::string format = std::string("%") + (g.chance(30) ? "-" : "") + (g.chance(30) ? "0" : "");
    if (g.chance(50)) format += std::to_string(g.below(30));
    if (precision >= 0) format += "." + std::to_string(precision);
    format += g.chance(50) ? 'e' : 'E';
    const Outputs o = both(format.c_str(), v);
    if (o.ours != o.theirs) {
      ++mismatches;
      ADD_FAILURE() << format << " of " << v << ": ours \"" << o.ours << "\", glibc \"" << o.theirs
                    << "\"";
    }
  }
}

}  // namespace
}  // namespace QXC
