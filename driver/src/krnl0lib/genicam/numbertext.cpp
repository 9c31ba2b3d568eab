#include "krnl0lib/genicam/numbertext.h"

#include "krnl0lib/genicam/formula/floattext.h"

#include <cmath>
#include <cstdint>

namespace QXC::GeniCam {

int64_t _textToInt64(const GString& text) {
  const char* c = text.c_str();
  // A leading zero before digits that include 8 or 9 is no octal number but
  // a decimal one with a zero in front ("08" is 8).
  const char* digits = c;
  while (*digits == ' ' || *digits == '\t') ++digits;
  if (*digits == '+' || *digits == '-') ++digits;
  if (digits[0] == '0' && digits[1] >= '0' && digits[1] <= '9') {
    for (const char* d = digits; *d >= '0' && *d <= '9'; ++d) {
      if (*d >= '8') return _strToInt64(c, 10, false);
    }
  }
  return _strToInt64(c, 0, false);
}

double _textToDouble(const GString& text) {
  return _readFloatText(text.c_str(), static_cast<size_t>(text.length()));
}

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

int64_t _saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= kTwo63) return INT64_MAX;
  if (value < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(value);
}

}  // namespace

int64_t _roundHalfAway(double value) {
  return _saturate(std::round(value));
}

int64_t _truncateToInt64(double value) {
  return _saturate(std::trunc(value));
}

}  // namespace QXC::GeniCam
