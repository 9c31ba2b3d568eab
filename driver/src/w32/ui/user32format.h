// wsprintf's format in the driver's printf engine's dialect.
#pragma once

#include <cstddef>

namespace QXC::W32 {

// Rewrites a Win32 format (zero-terminated) into the engine's dialect in out
// (capacity units, terminator included; never more are written). Returns
// the length the whole rewrite needs, without the terminator.
size_t _engineFormat(const char* format, char* out, size_t capacity);
size_t _engineFormat(const char16_t* format, char16_t* out, size_t capacity);

}  // namespace QXC::W32
