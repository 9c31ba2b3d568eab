// The driver's scanf: reads fields from a NUL-terminated narrow text under a
// format in the dialect of the driver's printf.
//
// Besides the usual integer, floating-point, character, string and scanset
// conversions it reads binary numbers (%b), booleans written as words (%B),
// colon-separated hexadecimal values (%p, a MAC address reads as one number) and
// the driver's string (%S, %[...]S, stored through a _string<char>*). It has no
// locale and skips white space only where the format has white space (and before
// a floating-point number).
#pragma once

namespace QXC {

// Returns the number of fields converted, suppressed fields included ("%n" is
// not counted). A mismatch or a field without characters ends the call; an
// unknown conversion letter is also reported as an error.
int _sscanf(const char* text, const char* format, ...);

}  // namespace QXC
