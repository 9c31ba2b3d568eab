/*
 * Compares and lowers text byte by byte under the C locale, and formats through a fixed stack
 * buffer.
 */
#include "ZvString.h"

#include <cctype>
#include <cstdio>

bool ZvString::EqualsNoCase(const ZvString& other) const {
  if (text_.size() != other.text_.size()) return false;
  for (size_t i = 0; i < text_.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a signed char above 0x7F
    // would give.
    if (std::tolower(static_cast<unsigned char>(text_[i])) != std::tolower(static_cast<unsigned char>(other.text_[i])))
      return false;
  }
  return true;
}

ZvString ZvString::ToLower() const {
  std::string lower = text_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ZvString(std::move(lower));
}

ZvString ZvStringFormatV(const char* format, va_list arguments) {
  char work[4096];
  int written = std::vsnprintf(work, sizeof work, format, arguments);
  // Negative means a formatting error; a cut result reports its full length instead.
  if (written < 0) return ZvString();
  return ZvString(work);
}

ZvString ZvStringFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ZvString text = ZvStringFormatV(format, arguments);
  va_end(arguments);
  return text;
}
