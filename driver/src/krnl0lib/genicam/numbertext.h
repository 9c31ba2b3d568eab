// The numeric texts of description elements, and the rounding that turns a
// double into an integer wherever one node reads another.
#pragma once

#include "interfaces.h"

#include <cstdint>

namespace QXC::GeniCam {

// strtoll rules with base 0 ("0x" hexadecimal, leading "0" octal, else
// decimal; overflow saturates); an empty text reads 0.
int64_t _textToInt64(const GString& text);

// The node map's own float reader: walks the text from its last character to
// its first; any character other than digits, ".", "+", "-", "E" and "e"
// (a blank too) makes the whole result 0.
double _textToDouble(const GString& text);

// Nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3). Values
// outside the int64 range saturate and NaN gives 0, so that no description
// value reaches an undefined conversion.
int64_t _roundHalfAway(double value);

// x converted to int64 by truncation, saturating as _roundHalfAway does.
int64_t _truncateToInt64(double value);

}  // namespace QXC::GeniCam
