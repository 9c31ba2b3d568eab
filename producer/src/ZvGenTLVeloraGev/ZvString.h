// The producer's counted string, used for every text of the modules, and its
// printf-style formatter.
#pragma once

#include <cstdarg>
#include <string>

class ZvString {
 public:
  ZvString() = default;
  ZvString(const char* text) : text_(text != nullptr ? text : "") {}  // NOLINT: texts convert freely
  ZvString(std::string text) : text_(std::move(text)) {}              // NOLINT

  const char* c_str() const { return text_.c_str(); }
  int Length() const { return static_cast<int>(text_.size()); }
  int Capacity() const { return Length() + 1; }
  bool IsEmpty() const { return text_.empty(); }
  const std::string& str() const { return text_; }
  bool EqualsNoCase(const ZvString& other) const;
  ZvString ToLower() const;

 private:
  std::string text_;
};

// Formats into a 4096-byte work area: a longer result is cut to 4095 characters.
ZvString ZvStringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
ZvString ZvStringFormatV(const char* format, va_list arguments);
