#include "krnl0lib/genicam/numbertext.h"

#include "krnl0lib/genicam/formula/floattext.h"

#include <cmath>
#include <cstdint>

namespace QXC::GeniCam {

int64_t _textToInt64(const GString& text) {
  return _strToInt64(text.c_str(), 0, false);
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
