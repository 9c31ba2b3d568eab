// The subsystem's one float text reader, shared by formula literals and the
// numeric elements of descriptions so that both read a number alike.
#pragma once

#include <cstddef>

namespace QXC::GeniCam {

// Reads the text from its last character to its first, so that "1.5e2" is
// 150; any character other than digits, ".", "+", "-", "E" and "e" (a blank
// too) makes the whole result 0.
double _readFloatText(const char* text, size_t length);
double _readFloatText(const char* text);

}  // namespace QXC::GeniCam
