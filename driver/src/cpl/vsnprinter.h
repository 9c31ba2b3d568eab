// The driver's printf engine.
//
// The dialect is C's printf with what the driver needs on top: booleans (%B),
// binary numbers (%b), digit grouping (' _ :), handles (%H) and pointers (%p) in
// fixed widths, hexadecimal dumps (%D), the driver's strings (%S %W), file paths
// (%F), calendar fields of 100-ns time stamps (%T), padding to a column (%t) and
// an early stop (%L). See vsnprinter.cpp for the conversions.
//
// Arguments are read from a host va_list. Integer conversions of size 8, 16 and
// 32 read an int, size 64 reads a 64-bit integer and size 128 reads a pointer to
// the 64-bit value to print. A driver string is passed as its one representation
// pointer (str.rep()): a C++ class cannot travel through "..." here.
//
// The wide printer works in 16-bit units. On Windows these are wchar_t; on this
// host wchar_t has 32 bits, so the wide printer is _VsnPrinter<WCHAR> (char16_t)
// and _VsnPrinterW names it.
#pragma once

#include "kclosure.h"
#include "nt/types.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace QXC {

template <typename T>
class _VsnPrinter {
 public:
  // Flags: cleared at the start of every conversion.
  enum : uint8_t {
    _LEFT = 0x01,        // '-'
    _SIGNED = 0x02,      // signed conversion
    _PLUS = 0x04,        // '+'
    _ZERO = 0x08,        // '0'
    _ALTERNATE = 0x10,   // '#'
    _SPACE = 0x20,       // ' '
    _UNDERSCORE = 0x40,  // '_' grouping
    _APOSTROPHE = 0x80,  // '\'' grouping
  };
  // Modes: cleared at the start of every conversion.
  enum : uint8_t {
    _NEGATIVE = 0x01,
    _LONG = 0x02,         // 'l' seen
    _UPPER = 0x08,
    _PRECISION = 0x10,    // precision given
    _COLON = 0x20,        // ':' grouping
    _FLAGS_DONE = 0x40,   // end of the flag characters
    _NAMED = 0x80,        // a named '$' reference was given
  };

  // Prints into out, storing at most limit - 1 characters; limit 0 only measures.
  _VsnPrinter(T* out, int32_t limit);
  _VsnPrinter(const _VsnPrinter&) = delete;
  _VsnPrinter& operator=(const _VsnPrinter&) = delete;
  ~_VsnPrinter();

  // Formats, terminates the text (unless limit is 0) and returns the length of
  // the complete text, including what did not fit.
  int print(const T* format, va_list args);

  uint8_t fill;
  uint8_t flags;
  uint8_t modes;
  int32_t base;
  int32_t size;
  int32_t width;
  int32_t precision;
  uint8_t exponentForm;
  int32_t reference;
  int32_t count;
  T* out;
  int32_t limit;
  va_list args;
  uint8_t wide;
  _Delegate<void(T)> sink;

  // The put-character operation the sink is bound to.
  void _putChar(T c);

 private:
  void _put(T c) { sink(c); }
  void _putRepeated(T c, int64_t n);
  void _resetConversion();
  // Returns false when the format ended inside the conversion.
  bool _scanConversion(const T*& p);
  // Returns false when formatting must end here.
  bool _convert(T letter, const T*& p);
  uint64_t _integerArgument(bool isSigned, bool* isNull);
  void _printInteger(uint64_t value);
  void _printFloat(double value);
  template <typename S>
  void _printText(const S* text);
  void _printNamed();
  void _printDump(const uint8_t* data, const T* separator);
  void _printFilePath(const void* path);
  void _printTimeField(int64_t ticks, T letter);
  void _reportUnterminated();

  const T* name_;      // a named reference: its text and length
  int32_t nameLength_;
  bool narrowText_;   // wide printer: 'h' right before 's' or 'S'
};

using _VsnPrinterW = _VsnPrinter<WCHAR>;

// Formats into buffer (size characters, terminator included). Returns the length
// of the complete text; a null buffer with size 0 only measures. Unless size is 0
// the stored text is always terminated.
int _vsnprintf(char* buffer, size_t size, const char* format, va_list args);

// Fixed-field helpers: _vsnprintf into a buffer of the size in the name.
int printToBuffer16(char* buffer, const char* format, ...);
int printToBuffer18(char* buffer, const char* format, ...);  // MAC address texts
int printToBuffer32(char* buffer, const char* format, ...);
int printToBuffer48(char* buffer, const char* format, ...);
int printToBuffer64(char* buffer, const char* format, ...);
int printToBuffer80(char* buffer, const char* format, ...);
int printToBuffer256(char* buffer, const char* format, ...);

// Calendar fields of a time in 100-ns ticks since 1601-01-01 00:00:00 in the
// proleptic Gregorian calendar.
struct _TimeFields {
  int32_t year;
  int32_t month;        // 1-12
  int32_t day;          // 1-31
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t millisecond;
  int32_t remainder;    // 100-ns ticks within the millisecond, 0-9999
  int32_t dayOfYear;    // 0-365, 1 January is 0
  int32_t weekday;      // 0 Monday ... 6 Sunday
};

// Times before 1601 (negative ticks) are counted backwards in the same calendar.
_TimeFields _timeToFields(int64_t ticks);
// The inverse, without the remainder. Months outside 1-12 carry into the year
// and the other fields count on linearly; a result beyond the 64-bit range is
// held at the nearest end.
int64_t _fieldsToTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      int32_t second, int32_t millisecond);

}  // namespace QXC
