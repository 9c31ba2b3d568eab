#include "krnl0lib/genicam/numbertext.h"

#include <cmath>
#include <cstdint>

namespace QXC::GeniCam {

int64_t _textToInt64(const GString& text) {
  return _strToInt64(text.c_str(), 0, false);
}

namespace {

// sum × 10^power, where a zero sum stays 0 whatever the power (0 × inf would
// be NaN).
double _scale(double sum, double power) {
  if (sum == 0.0) return 0.0;
  return sum * std::pow(10.0, power);
}

}  // namespace

double _textToDouble(const GString& text) {
  double sum = 0.0;
  double exponent = 0.0;
  int32_t count = 0;
  const char* s = text.c_str();
  for (int32_t i = text.length() - 1; i >= 0; --i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      sum = sum * 0.1 + (c - '0');
      ++count;
    } else if (c == '.') {
      count = 0;
    } else if (c == '-') {
      sum = -sum;
    } else if (c == '+') {
      // ignored
    } else if (c == 'E' || c == 'e') {
      exponent = _scale(sum, count - 1);
      sum = 0.0;
      count = 0;
    } else {
      return 0.0;
    }
  }
  return _scale(sum, count - 1 + exponent);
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
