// Texts an application names by pointer: copied into the driver with a bound
// before anything reads them, never read in place.
#pragma once

#include "cpl/string.h"

#include <cstdint>

namespace QXC {

enum class UserTextResult {
  kCopied,      // out holds the text and its zero
  kBadAddress,  // a byte before the zero cannot be read (null included)
  kTooLong,     // no zero within capacity - 1 characters
};

// Copies the zero-terminated text at user into out[0..capacity); reads no
// page beyond the one that holds the zero, and nothing beyond the bound. out is always zero-terminated (empty
// unless the copy succeeded).
UserTextResult _copyUserText(const char* user, char* out, int32_t capacity);

// Copies a caller's text of at most 1024 characters; false for a bad
// pointer or a text without its end.
bool _copyUserText(const char* text, _string<char>* out);

}  // namespace QXC
