// The driver's printf engine: see vsnprinter.h.
//
// Conversions:
//   d i u o x X b   integers (signed decimal, unsigned decimal, octal, hex, binary)
//   c               one character, put directly (no width, no flags)
//   s w S W         C text, 16-bit C text, _string<char>, _string<WCHAR>
//   B               "true" or "false" from the low byte of an int
//   H               a 32-bit handle: 4 or 8 upper-case hex digits
//   p P             a pointer: 16 upper-case hex digits as two groups of 8 joined by ':'
//   e E f g G       doubles in exponent or fixed form
//   D               hex dump: width bytes (16 when 0) from a pointer, a separator text between
//   F               a FilePath as it prints itself
//   T<letter>       one calendar field of a 64-bit time in 100-ns ticks since 1601
//   t               fill up to column width;  n  store the count;  L  stop here
// Flags: ' ' '#' '+' '-' '0', '\'' '_' ':' (grouping), '!c' (fill character c),
// '$n' or '$(name)' (references; a named reference prints its name and takes no
// argument).
#include "cpl/vsnprinter.h"

#include "cpl/errorreport.h"
#include "cpl/filepath.h"
#include "cpl/string.h"
#include "qxerror.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSourceFile = "cpl\\vsnprinter";
// The error report names this line of the original source for every format
// fault, so readers of old logs find the same place.
constexpr int kUnterminatedLine = 849;

constexpr const char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr const char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr const char* kWeekdays[7] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};
constexpr const char* kMonths[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};

// Converts one unit of source text into the printer's unit. 16-bit text going to
// 8-bit output, and 8-bit text going to 16-bit output, keep ASCII and show
// everything else as '?': the narrow text of the driver is UTF-8, and half a
// sequence must not pass for a character.
template <typename T, typename S>
T convertUnit(S c) {
  if constexpr (sizeof(T) == sizeof(S)) {
    return static_cast<T>(c);
  } else {
    using U = std::make_unsigned_t<S>;
    const U u = static_cast<U>(c);
    return u > 127 ? static_cast<T>('?') : static_cast<T>(u);
  }
}

template <typename S>
int64_t measure(const S* text, int64_t max) {
  int64_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kTicksPerDay = 864000000000;
constexpr int64_t kDaysPer400Years = 146097;
constexpr int64_t kDaysPer100Years = 36524;
constexpr int64_t kDaysPer4Years = 1461;

// The exact decimal digits of a finite, non-negative double, rounded half up at
// the n-th fractional digit.
//
// A double is m * 2^e: its integer part is a big integer of at most 1024 bits and
// its fraction a big binary fraction of at most 1074 bits, so every digit can be
// produced exactly. Adding half a unit in floating point and dividing back would
// lose that half again (0.25 to one decimal would come out as 0.2).
class DecimalDigits {
 public:
  static constexpr int kMaxInteger = 310;   // 309 digits of the largest double, one carry
  static constexpr int kMaxFraction = 1075;  // 2^-1074 has 1074 fractional digits

  DecimalDigits(double value, int64_t n) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int e2;
    if (biased == 0) {
      e2 = -1074;
    } else {
      mantissa |= uint64_t{1} << 52;
      e2 = biased - 1075;
    }

    // Integer part.
    uint32_t words[34] = {};
    uint64_t fraction = 0;
    int fractionBits = 0;
    if (e2 >= 0) {
      const int shift = e2 % 32, base = e2 / 32;
      const unsigned __int128 shifted = static_cast<unsigned __int128>(mantissa) << shift;
      for (int i = 0; i < 3; ++i) words[base + i] = static_cast<uint32_t>(shifted >> (32 * i));
    } else if (e2 > -53) {
      const uint64_t integer = mantissa >> -e2;
      words[0] = static_cast<uint32_t>(integer);
      words[1] = static_cast<uint32_t>(integer >> 32);
      fraction = mantissa & ((uint64_t{1} << -e2) - 1);
      fractionBits = -e2;
    } else {
      fraction = mantissa;
      fractionBits = -e2;
    }
    integerDigits_ = integerToDecimal(words, 34);

    // Fractional digits: multiply the binary fraction by ten, the bits that rise
    // above the binary point are the next digit.
    fractionDigits_ = 0;
    bool roundUp = false;
    if (fraction != 0) {
      uint32_t f[36] = {};
      const int fw = (fractionBits + 4 + 31) / 32;
      f[0] = static_cast<uint32_t>(fraction);
      f[1] = static_cast<uint32_t>(fraction >> 32);
      const int wi = fractionBits / 32, bi = fractionBits % 32;
      bool nonZero = true;
      while (nonZero && fractionDigits_ <= n && fractionDigits_ < kMaxFraction) {
        uint64_t carry = 0;
        for (int i = 0; i < fw; ++i) {
          const uint64_t t = uint64_t{f[i]} * 10 + carry;
          f[i] = static_cast<uint32_t>(t);
          carry = t >> 32;
        }
        const uint64_t window = f[wi] | (wi + 1 < fw ? uint64_t{f[wi + 1]} << 32 : 0);
        const int digit = static_cast<int>((window >> bi) & 0xF);
        f[wi] &= bi ? ((uint32_t{1} << bi) - 1) : 0;
        nonZero = false;
        for (int i = 0; i < fw; ++i) {
          if (i > wi) f[i] = 0;
          nonZero |= f[i] != 0;
        }
        if (fractionDigits_ == n) {
          roundUp = digit >= 5;  // the digit after the last one kept
          break;
        }
        digits_[integerDigits_ + fractionDigits_++] = static_cast<char>('0' + digit);
      }
    }
    if (roundUp) increment();
  }

  int integerDigits() const { return integerDigits_; }
  // Digit i of the whole sequence (integer digits first); digits beyond those
  // produced are 0.
  char digit(int64_t i) const {
    return i < integerDigits_ + fractionDigits_ ? digits_[i] : '0';
  }

 private:
  // Writes the decimal digits of the big integer (destroyed) at the start of
  // digits_; returns their count (1 for zero).
  int integerToDecimal(uint32_t* w, int count) {
    char reversed[kMaxInteger + 9];
    int nd = 0;
    int top = count - 1;
    while (top >= 0 && w[top] == 0) --top;
    while (top >= 0) {
      uint64_t rem = 0;
      for (int i = top; i >= 0; --i) {
        const uint64_t cur = (rem << 32) | w[i];
        w[i] = static_cast<uint32_t>(cur / 1000000000);
        rem = cur % 1000000000;
      }
      while (top >= 0 && w[top] == 0) --top;
      for (int k = 0; k < 9 && (top >= 0 || rem != 0); ++k) {
        reversed[nd++] = static_cast<char>('0' + rem % 10);
        rem /= 10;
      }
    }
    if (nd == 0) reversed[nd++] = '0';
    for (int i = 0; i < nd; ++i) digits_[i] = reversed[nd - 1 - i];
    return nd;
  }

  void increment() {
    int i = integerDigits_ + fractionDigits_ - 1;
    while (i >= 0) {
      if (digits_[i] != '9') {
        ++digits_[i];
        return;
      }
      digits_[i--] = '0';
    }
    std::memmove(digits_ + 1, digits_, static_cast<size_t>(integerDigits_ + fractionDigits_));
    digits_[0] = '1';
    ++integerDigits_;
  }

  char digits_[kMaxInteger + kMaxFraction + 1];
  int integerDigits_;
  int fractionDigits_;
};

}  // namespace

// --- printer -------------------------------------------------------------------

template <typename T>
_VsnPrinter<T>::_VsnPrinter(T* out, int32_t limit)
    : fill(' '),
      flags(0),
      modes(0),
      base(10),
      size(32),
      width(0),
      precision(-1),
      exponentForm(0),
      reference(0),
      count(0),
      out(out),
      limit(out != nullptr && limit > 0 ? limit : 0),
      wide(sizeof(T) == 2 ? 1 : 0),
      sink(this, &_VsnPrinter::_putChar),
      name_(nullptr),
      nameLength_(0),
      narrowText_(false) {}

template <typename T>
_VsnPrinter<T>::~_VsnPrinter() = default;

template <typename T>
void _VsnPrinter<T>::_putChar(T c) {
  // The count saturates rather than wrap; nothing is stored past limit - 1.
  if (count < INT32_MAX) ++count;
  if (count < limit) *out++ = c;
}

template <typename T>
void _VsnPrinter<T>::_putRepeated(T c, int64_t n) {
  for (; n > 0; --n) _put(c);
}

template <typename T>
void _VsnPrinter<T>::_resetConversion() {
  fill = ' ';
  flags = 0;
  modes = 0;
  base = 10;
  size = 32;
  width = 0;
  precision = -1;
  exponentForm = 0;
  name_ = nullptr;
  nameLength_ = 0;
  narrowText_ = false;
}

template <typename T>
void _VsnPrinter<T>::_reportUnterminated() {
  _reportError(QXERROR_FAILED, "Unterminated format string", kSourceFile, kUnterminatedLine);
}

namespace {

template <typename T>
bool isDigit(T c) {
  return c >= '0' && c <= '9';
}

// Decimal digits at p, held at INT32_MAX.
template <typename T>
int32_t readNumber(const T*& p) {
  int64_t v = 0;
  while (isDigit(*p)) {
    v = v * 10 + (*p++ - '0');
    if (v > INT32_MAX) v = INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

template <typename T>
T closingBracket(T c) {
  switch (c) {
    case '(': return ')';
    case '<': return '>';
    case '[': return ']';
    case '{': return '}';
    default: return 0;
  }
}

}  // namespace

template <typename T>
bool _VsnPrinter<T>::_scanConversion(const T*& p) {
  for (bool more = true; more;) {
    switch (*p) {
      case ' ': flags |= _SPACE; break;
      case '#': flags |= _ALTERNATE; break;
      case '+': flags |= _PLUS; break;
      case '-': flags |= _LEFT; break;
      case '0': flags |= _ZERO; break;
      case '\'': flags |= _APOSTROPHE; break;
      case '_': flags |= _UNDERSCORE; break;
      case ':': modes |= _COLON; break;
      case '!': {
        const T c = *++p;
        if (c == 0) return false;
        // The fill character has 8 bits; a wider unit cannot be one.
        fill = static_cast<std::make_unsigned_t<T>>(c) <= 0xFF ? static_cast<uint8_t>(c) : '?';
        break;
      }
      case '$': {
        ++p;
        if (isDigit(*p)) {
          reference = readNumber(p);
          continue;  // p is already past the number
        }
        const T close = closingBracket(*p);
        if (close == 0) continue;  // a bare '$' has no effect
        const T* start = ++p;
        while (*p != close) {
          if (*p == 0) return false;
          ++p;
        }
        name_ = start;
        nameLength_ = static_cast<int32_t>(p - start);
        modes |= _NAMED;
        break;
      }
      default: more = false; continue;
    }
    ++p;
  }
  modes |= _FLAGS_DONE;

  if (*p == '*') {
    ++p;
    const int w = va_arg(args, int);
    if (w < 0) {
      flags |= _LEFT;
      width = w == INT_MIN ? INT32_MAX : -w;
    } else {
      width = w;
    }
  } else {
    width = readNumber(p);
  }

  if (*p == '.') {
    ++p;
    modes |= _PRECISION;
    if (*p == '*') {
      ++p;
      const int pr = va_arg(args, int);
      // As in C, a negative precision from the argument list means none.
      if (pr < 0) {
        modes &= ~_PRECISION;
        precision = -1;
      } else {
        precision = pr;
      }
    } else {
      precision = readNumber(p);
    }
  }

  for (;;) {
    if (*p == 'h') {
      if (wide && (p[1] == 's' || p[1] == 'S')) narrowText_ = true;
      if (size > 8) size /= 2;
    } else if (*p == 'l') {
      // The wide printer follows the Windows widths: one 'l' is a 32-bit long.
      if (wide && !(modes & _LONG)) {
        modes |= _LONG;
      } else {
        modes |= _LONG;
        if (size < 128) size *= 2;
      }
    } else if (*p == 'z') {
      size = 64;
    } else {
      break;
    }
    ++p;
  }
  return *p != 0;
}

template <typename T>
uint64_t _VsnPrinter<T>::_integerArgument(bool isSigned, bool* isNull) {
  *isNull = false;
  if (size == 128) {
    const uint64_t* value = va_arg(args, const uint64_t*);
    if (value == nullptr) {
      *isNull = true;
      return 0;
    }
    return *value;
  }
  if (size == 64) return va_arg(args, uint64_t);
  const int v = va_arg(args, int);
  return isSigned ? static_cast<uint64_t>(static_cast<int64_t>(v))
                  : static_cast<uint64_t>(static_cast<uint32_t>(v));
}

template <typename T>
bool _VsnPrinter<T>::_convert(T letter, const T*& p) {
  if (modes & _NAMED) {
    // A named reference takes no argument: it prints its name in the place of
    // the value. Conversions without an argument keep their own effect.
    switch (letter) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'b': case 'c':
      case 's': case 'S': case 'W': case 'B': case 'H': case 'p': case 'P': case 'e':
      case 'E': case 'f': case 'g': case 'G': case 'D': case 'F':
        _printNamed();
        return true;
      case 'w':
        if (wide && *p == 's') ++p;
        _printNamed();
        return true;
      case 'T':
        if (*p == 0) {
          _reportUnterminated();
          return false;
        }
        ++p;
        _printNamed();
        return true;
      case 'n':
        return true;
      default:
        break;
    }
  }

  bool isNull = false;
  switch (letter) {
    case 'd':
    case 'i': {
      flags |= _SIGNED;
      const uint64_t v = _integerArgument(true, &isNull);
      if (isNull) _printText("(null)");
      else _printInteger(v);
      return true;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'b': {
      base = letter == 'u' ? 10 : letter == 'o' ? 8 : letter == 'b' ? 2 : 16;
      if (letter == 'X') modes |= _UPPER;
      const uint64_t v = _integerArgument(false, &isNull);
      if (isNull) _printText("(null)");
      else _printInteger(v);
      return true;
    }
    case 'c':
      _put(static_cast<T>(va_arg(args, int)));
      return true;
    case 's':
      if (narrowText_ || !wide) {
        _printText(va_arg(args, const char*));
      } else {
        _printText(va_arg(args, const WCHAR*));
      }
      return true;
    case 'w':
      if (wide && *p == 's') ++p;
      _printText(va_arg(args, const WCHAR*));
      return true;
    case 'S':
      if (narrowText_ || !wide) {
        const auto* rep = va_arg(args, const _StringRep<char>*);
        _printText(rep ? rep->text : static_cast<const char*>(nullptr));
      } else {
        const auto* rep = va_arg(args, const _StringRep<WCHAR>*);
        _printText(rep ? rep->text : static_cast<const WCHAR*>(nullptr));
      }
      return true;
    case 'W': {
      const auto* rep = va_arg(args, const _StringRep<WCHAR>*);
      _printText(rep ? rep->text : static_cast<const WCHAR*>(nullptr));
      return true;
    }
    case 'B':
      _printText((va_arg(args, int) & 0xFF) ? "true" : "false");
      return true;
    case 'H': {
      const uint32_t v = va_arg(args, unsigned);
      base = 16;
      size = 32;
      modes |= _UPPER | _PRECISION;
      precision = v < 0x10000 ? 4 : 8;
      flags &= ~(_SIGNED | _PLUS | _SPACE);
      _printInteger(v);
      return true;
    }
    case 'p':
    case 'P': {
      const void* v = va_arg(args, const void*);
      base = 16;
      size = 64;
      modes |= _UPPER | _PRECISION | _COLON;
      precision = 16;
      _printInteger(reinterpret_cast<uintptr_t>(v));
      return true;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      exponentForm = (letter == 'e' || letter == 'E') ? 1 : 0;
      if (letter == 'E' || letter == 'G') modes |= _UPPER;
      _printFloat(va_arg(args, double));
      return true;
    case 'F':
      _printFilePath(va_arg(args, const void*));
      return true;
    case 'D': {
      const auto* data = va_arg(args, const uint8_t*);
      const T* separator = va_arg(args, const T*);
      _printDump(data, separator);
      return true;
    }
    case 'T': {
      const int64_t ticks = va_arg(args, int64_t);
      const T field = *p;
      if (field == 0) {
        _reportUnterminated();
        return false;
      }
      ++p;
      _printTimeField(ticks, field);
      return true;
    }
    case 't':
      while (count < width) _put(static_cast<T>(fill));
      return true;
    case 'n': {
      int32_t* target = va_arg(args, int32_t*);
      if (target != nullptr) *target = count;
      return true;
    }
    default:
      // Unknown letters are dropped without taking an argument.
      _reportUnterminated();
      return true;
  }
}

template <typename T>
int _VsnPrinter<T>::print(const T* format, va_list a) {
  va_copy(args, a);
  const T* p = format;
  static const T kEmpty[1] = {0};
  if (p == nullptr) p = kEmpty;
  while (*p != 0) {
    const T c = *p++;
    if (c != '%') {
      _put(c);
      continue;
    }
    if (*p == '%') {
      _put(c);
      ++p;
      continue;
    }
    _resetConversion();
    if (!_scanConversion(p)) {
      _reportUnterminated();
      break;
    }
    const T letter = *p++;
    if (letter == 'L') break;
    if (!_convert(letter, p)) break;
  }
  if (limit != 0) *out = 0;
  va_end(args);
  return count;
}

// --- integers --------------------------------------------------------------------

template <typename T>
void _VsnPrinter<T>::_printInteger(uint64_t value) {
  if ((flags & _SIGNED) && static_cast<int64_t>(value) < 0) {
    value = 0 - value;
    modes |= _NEGATIVE;
  }
  if (precision < 0) {
    precision = 1;
  } else {
    flags &= ~_ZERO;
  }
  if (flags & _LEFT) flags &= ~_ZERO;
  if (flags & _ZERO) fill = '0';
  if (size == 8) value &= 0xFF;
  else if (size == 16) value &= 0xFFFF;

  const char* table = (modes & _UPPER) ? kUpperDigits : kLowerDigits;
  char own[64];
  int nd = 0;
  for (uint64_t v = value; v != 0; v /= static_cast<uint64_t>(base)) {
    own[nd++] = table[v % static_cast<uint64_t>(base)];
  }
  const int64_t digits = precision > nd ? precision : nd;

  int group = 0;
  T separator = 0;
  if (modes & _COLON) {
    group = 8;
    separator = ':';
  } else if (flags & (_UNDERSCORE | _APOSTROPHE)) {
    group = base == 16 ? 4 : base == 10 ? 3 : base == 2 ? 8 : 0;
    separator = (flags & _UNDERSCORE) ? '_' : '\'';
  }
  const int64_t separators = (group && digits > 0) ? (digits - 1) / group : 0;

  const bool alternate = (flags & _ALTERNATE) && value != 0;
  const bool sign = (modes & _NEGATIVE) || (flags & (_PLUS | _SPACE));
  const int64_t length =
      digits + separators + (alternate ? (base == 8 ? 1 : 2) : 0) + (sign ? 1 : 0);
  const int64_t pad = width > length ? width - length : 0;
  const bool left = flags & _LEFT;

  if (!left && fill != '0') _putRepeated(static_cast<T>(fill), pad);
  if (modes & _NEGATIVE) _put('-');
  else if (flags & _PLUS) _put('+');
  else if (flags & _SPACE) _put(' ');
  if (alternate) {
    if (base == 2) {
      _put('0');
      _put('b');
    } else if (base == 8) {
      _put('0');
    } else if (base == 16) {
      _put('0');
      _put('x');
    }
  }
  if (!left && fill == '0') _putRepeated('0', pad);
  for (int64_t i = digits - 1; i >= 0; --i) {
    _put(static_cast<T>(i < nd ? own[i] : '0'));
    if (group && i > 0 && i % group == 0) _put(separator);
  }
  if (alternate && base == 10) {
    uint64_t v = value;
    if (v >= 101) v %= 100;
    if (v >= 21 && v <= 100) v %= 10;
    const char* suffix = v == 1 ? "st" : v == 2 ? "nd" : v == 3 ? "rd" : "th";
    _put(static_cast<T>(suffix[0]));
    _put(static_cast<T>(suffix[1]));
  }
  if (left) _putRepeated(' ', pad);
}

// --- floating point ----------------------------------------------------------------

template <typename T>
void _VsnPrinter<T>::_printFloat(double value) {
  const int64_t n = precision < 0 ? 6 : precision;
  const bool left = flags & _LEFT;
  const bool upper = modes & _UPPER;

  if (!std::isfinite(value)) {
    const char* text = std::isnan(value) ? (upper ? "NAN" : "nan")
                       : value < 0       ? (upper ? "-INF" : "-inf")
                                         : (upper ? "INF" : "inf");
    const int64_t length = static_cast<int64_t>(std::strlen(text));
    const int64_t pad = width > length ? width - length : 0;
    const T padChar = static_cast<T>(fill == '0' ? ' ' : fill);
    if (!left) _putRepeated(padChar, pad);
    for (const char* c = text; *c; ++c) _put(static_cast<T>(*c));
    if (left) _putRepeated(' ', pad);
    return;
  }

  const bool negative = value < 0;
  const DecimalDigits digits(std::fabs(value), n);
  const int integerDigits = digits.integerDigits();

  // The exponent form keeps one integer digit; values below 10 keep exponent 0.
  const bool scaled = exponentForm && integerDigits >= 2;
  const int exponent = scaled ? integerDigits - 1 : 0;
  const int64_t shownInteger = scaled ? 1 : integerDigits;
  const T separator = (flags & _UNDERSCORE) ? '_' : (flags & _APOSTROPHE) ? '\'' : 0;
  const int64_t separators = separator ? (shownInteger - 1) / 3 : 0;
  const int exponentDigits = exponent >= 100 ? 3 : 2;

  const int64_t length = (negative ? 1 : 0) + shownInteger + separators + (n > 0 ? 1 + n : 0) +
                         (exponentForm ? 2 + exponentDigits : 0);
  if ((flags & _ZERO) && !left) fill = '0';
  const int64_t pad = width > length ? width - length : 0;

  if (!left && fill != '0') _putRepeated(static_cast<T>(fill), pad);
  if (negative) _put('-');
  if (!left && fill == '0') _putRepeated('0', pad);
  for (int64_t i = 0; i < shownInteger; ++i) {
    _put(static_cast<T>(digits.digit(i)));
    const int64_t remaining = shownInteger - 1 - i;
    if (separator && remaining > 0 && remaining % 3 == 0) _put(separator);
  }
  if (n > 0) {
    _put('.');
    // In the scaled form the digits after the point continue the same sequence.
    const int64_t first = scaled ? 1 : integerDigits;
    for (int64_t i = 0; i < n; ++i) _put(static_cast<T>(digits.digit(first + i)));
  }
  if (exponentForm) {
    _put(upper ? 'E' : 'e');
    _put('+');
    if (exponentDigits == 3) _put(static_cast<T>('0' + exponent / 100));
    _put(static_cast<T>('0' + exponent / 10 % 10));
    _put(static_cast<T>('0' + exponent % 10));
  }
  if (left) _putRepeated(' ', pad);
}

// --- text ---------------------------------------------------------------------------

template <typename T>
template <typename S>
void _VsnPrinter<T>::_printText(const S* text) {
  if (text == nullptr) {
    _printText("(null)");
    return;
  }
  // With a precision the text need not be terminated within it.
  const int64_t printed = measure(text, precision >= 0 ? precision : INT64_MAX);
  const int64_t pad = width > printed ? width - printed : 0;
  const bool left = flags & _LEFT;
  if (!left) _putRepeated(static_cast<T>(fill), pad);
  for (int64_t i = 0; i < printed; ++i) _put(convertUnit<T>(text[i]));
  if (left) _putRepeated(static_cast<T>(fill), pad);
}

template <typename T>
void _VsnPrinter<T>::_printNamed() {
  const int64_t printed =
      precision >= 0 && precision < nameLength_ ? precision : nameLength_;
  const int64_t pad = width > printed ? width - printed : 0;
  const bool left = flags & _LEFT;
  if (!left) _putRepeated(static_cast<T>(fill), pad);
  for (int64_t i = 0; i < printed; ++i) _put(name_[i]);
  if (left) _putRepeated(static_cast<T>(fill), pad);
}

template <typename T>
void _VsnPrinter<T>::_printDump(const uint8_t* data, const T* separator) {
  if (data == nullptr) {
    for (const char* c = "(null)"; *c; ++c) _put(static_cast<T>(*c));
    return;
  }
  const int32_t bytes = width != 0 ? width : 16;
  for (int32_t i = 0; i < bytes; ++i) {
    if (i != 0 && separator != nullptr) {
      for (const T* s = separator; *s; ++s) _put(*s);
    }
    _put(static_cast<T>(kLowerDigits[data[i] >> 4]));
    _put(static_cast<T>(kLowerDigits[data[i] & 0xF]));
  }
}

// --- file paths -------------------------------------------------------------------------

template <typename T>
void _VsnPrinter<T>::_printFilePath(const void* path) {
  if (path == nullptr) {
    _printText("(null)");
    return;
  }
  // The path writes itself character by character into this printer's sink; no
  // stream buffer is needed for that.
  static_cast<const FilePath*>(path)->printTo(
      [](void* context, char c) {
        static_cast<const _Delegate<void(T)>*>(context)->operator()(convertUnit<T>(c));
      },
      &sink);
}

// --- calendar ------------------------------------------------------------------------------

template <typename T>
void _VsnPrinter<T>::_printTimeField(int64_t ticks, T letter) {
  const _TimeFields f = _timeToFields(ticks);
  const int sundayWeekday = (f.weekday + 1) % 7;
  const bool zero = ticks == 0;
  char b[64];
  b[0] = 0;
  switch (letter) {
    case 'A': printToBuffer64(b, "%s", kWeekdays[f.weekday]); break;
    case 'a': printToBuffer64(b, "%.3s", kWeekdays[f.weekday]); break;
    case 'B': printToBuffer64(b, "%s", kMonths[f.month - 1]); break;
    case 'b': printToBuffer64(b, "%.3s", kMonths[f.month - 1]); break;
    case 'c': printToBuffer64(b, "%Ta %Tb %Td %TT %TY", ticks, ticks, ticks, ticks, ticks); break;
    case 'C': printToBuffer64(b, "%02d", f.year / 100); break;
    case 'D': printToBuffer64(b, "%02d/%02d/%02d", f.month, f.day, f.year % 100); break;
    case 'x': printToBuffer64(b, "%02d.%02d.%02d", f.day, f.month, f.year % 100); break;
    case 'd': printToBuffer64(b, "%02d", f.day); break;
    // The day padded with a space to two places (a space-sign format would give
    // three for days from 10 on).
    case 'e': printToBuffer64(b, "%2d", f.day); break;
    case 'H': printToBuffer64(b, "%02d", f.hour); break;
    case 'I': printToBuffer64(b, "%02d", (f.hour + 23) % 12 + 1); break;
    case 'M': printToBuffer64(b, "%02d", f.minute); break;
    case 'S': printToBuffer64(b, "%02d", f.second); break;
    case 'T':
    case 'X': printToBuffer64(b, "%02d:%02d:%02d", f.hour, f.minute, f.second); break;
    case 'j': printToBuffer64(b, "%03d", f.dayOfYear); break;
    case 'm': printToBuffer64(b, "%02d", f.month); break;
    case 'p':
    case 'r': printToBuffer64(b, "%s", f.hour < 12 ? "AM" : "PM"); break;
    case 'u': printToBuffer64(b, "%02d", f.weekday + 1); break;
    case 'w': printToBuffer64(b, "%02d", sundayWeekday); break;
    case 'y': printToBuffer64(b, "%02d", f.year % 100); break;
    case 'Y': printToBuffer64(b, "%d", f.year); break;
    case 'Z': printToBuffer64(b, "MET"); break;
    case 'G':
    case 'V':
    case 'g': printToBuffer64(b, "(n/a)"); break;
    // Weeks as strftime counts them: week 1 starts on the year's first Sunday (U)
    // or Monday (W); the days before it are week 0.
    case 'U': printToBuffer64(b, "%02d", (f.dayOfYear + 7 - sundayWeekday) / 7); break;
    case 'W': printToBuffer64(b, "%02d", (f.dayOfYear + 7 - f.weekday) / 7); break;
    // Dates and times of the time value 0 stand for "no time" and stay empty.
    case 'i':
      if (!zero) printToBuffer64(b, "%d-%02d-%02d", f.year, f.month, f.day);
      break;
    case 't':
      if (!zero) printToBuffer64(b, "%02d:%02d:%02d", f.hour, f.minute, f.second);
      break;
    case 's':
      if (!zero) {
        printToBuffer64(b, "%02d:%02d:%02d.%03d.%04d", f.hour, f.minute, f.second,
                        f.millisecond, f.remainder);
      }
      break;
    case 'f':
      if (zero) printToBuffer64(b, "T");
      else printToBuffer64(b, "%d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                           f.minute, f.second);
      break;
    case 'q':
      if (!zero) {
        printToBuffer64(b, "%d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                        f.minute, f.second);
      }
      break;
    case 'Q':
      if (zero) printToBuffer64(b, " ");
      else printToBuffer64(b, "%d-%02d-%02d %02d:%02d:%02d.%03d.%04d", f.year, f.month, f.day,
                           f.hour, f.minute, f.second, f.millisecond, f.remainder);
      break;
    default: break;
  }
  _printText(static_cast<const char*>(b));
}

template class _VsnPrinter<char>;
template class _VsnPrinter<WCHAR>;

// --- entries ---------------------------------------------------------------------------------

int _vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  const int32_t limit = size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
  _VsnPrinter<char> printer(buffer, limit);
  return printer.print(format, args);
}

#define ORVANE_PRINT_TO_BUFFER(n)                                   \
  int printToBuffer##n(char* buffer, const char* format, ...) {     \
    va_list args;                                                   \
    va_start(args, format);                                         \
    const int length = _vsnprintf(buffer, n, format, args);         \
    va_end(args);                                                   \
    return length;                                                  \
  }
ORVANE_PRINT_TO_BUFFER(16)
ORVANE_PRINT_TO_BUFFER(18)
ORVANE_PRINT_TO_BUFFER(32)
ORVANE_PRINT_TO_BUFFER(48)
ORVANE_PRINT_TO_BUFFER(64)
ORVANE_PRINT_TO_BUFFER(80)
ORVANE_PRINT_TO_BUFFER(256)
#undef ORVANE_PRINT_TO_BUFFER

template <typename T>
_string<T> _string<T>::format(const char* fmt, ...)
  requires std::is_same_v<T, char>
{
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int length = _vsnprintf(nullptr, 0, fmt, args);
  va_end(args);

  _string<char> result;
  // The count saturates at INT32_MAX, so the room cannot overflow.
  Rep* rep = result._makeUnique(length < INT32_MAX ? length + 1 : length);
  _vsnprintf(rep->text, static_cast<size_t>(length) + 1, fmt, again);
  va_end(again);
  rep->length = length;
  rep->tag = 0;
  return result;
}

template _string<char> _string<char>::format(const char* fmt, ...);

// --- calendar conversion -----------------------------------------------------------------------

_TimeFields _timeToFields(int64_t ticks) {
  _TimeFields f{};
  const int64_t days = floorDiv(ticks, kTicksPerDay);
  // Not ticks - days * kTicksPerDay: near INT64_MIN that product overflows.
  int64_t rest = floorMod(ticks, kTicksPerDay);
  f.remainder = static_cast<int32_t>(rest % kTicksPerMillisecond);
  rest /= kTicksPerMillisecond;
  f.millisecond = static_cast<int32_t>(rest % 1000);
  rest /= 1000;
  f.second = static_cast<int32_t>(rest % 60);
  rest /= 60;
  f.minute = static_cast<int32_t>(rest % 60);
  f.hour = static_cast<int32_t>(rest / 60);
  f.weekday = static_cast<int32_t>(floorMod(days, 7));  // 1601-01-01 was a Monday

  const int64_t n400 = floorDiv(days, kDaysPer400Years);
  int64_t d = days - n400 * kDaysPer400Years;
  int64_t n100 = d / kDaysPer100Years;
  if (n100 == 4) n100 = 3;  // the last day of a 400-year cycle
  d -= n100 * kDaysPer100Years;
  const int64_t n4 = d / kDaysPer4Years;
  d -= n4 * kDaysPer4Years;
  int64_t n1 = d / 365;
  if (n1 == 4) n1 = 3;  // the last day of a leap year
  d -= n1 * 365;

  const int64_t year = 1601 + 400 * n400 + 100 * n100 + 4 * n4 + n1;
  f.year = static_cast<int32_t>(year);
  f.dayOfYear = static_cast<int32_t>(d);
  const int* table = kDaysBeforeMonth[isLeapYear(year) ? 1 : 0];
  int month = 1;
  while (d >= table[month]) ++month;
  f.month = month;
  f.day = static_cast<int32_t>(d - table[month - 1] + 1);
  return f;
}

int64_t _fieldsToTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      int32_t second, int32_t millisecond) {
  int64_t y = year;
  const int64_t m = int64_t{month} - 1;
  y += floorDiv(m, 12);
  const int64_t monthIndex = floorMod(m, 12);
  const int64_t yy = y - 1601;
  const int64_t days = 365 * yy + floorDiv(yy, 4) - floorDiv(yy, 100) + floorDiv(yy, 400) +
                       kDaysBeforeMonth[isLeapYear(y) ? 1 : 0][monthIndex] + (int64_t{day} - 1);
  const __int128 seconds = static_cast<__int128>(days) * 86400 + int64_t{hour} * 3600 +
                           int64_t{minute} * 60 + second;
  const __int128 ticks = (seconds * 1000 + millisecond) * kTicksPerMillisecond;
  if (ticks > INT64_MAX) return INT64_MAX;
  if (ticks < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(ticks);
}

}  // namespace QXC
