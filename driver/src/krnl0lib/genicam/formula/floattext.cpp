#include "krnl0lib/genicam/formula/floattext.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace QXC::GeniCam {

namespace {

// sum × 10^power, where a zero sum stays 0 whatever the power (0 × inf would
// be NaN).
double _scale(double sum, double power) {
  if (sum == 0.0) return 0.0;
  return sum * std::pow(10.0, power);
}

}  // namespace

double _readFloatText(const char* text, size_t length) {
  double sum = 0.0;
  double exponent = 0.0;
  int32_t count = 0;
  for (size_t i = length; i-- > 0;) {
    const char c = text[i];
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

double _readFloatText(const char* text) {
  return _readFloatText(text, std::strlen(text));
}

}  // namespace QXC::GeniCam
