// The driver's scanf: see vsnscanner.h.
//
// Conversions: d u (decimal), o (octal), b (binary), x (hexadecimal, no "0x"
// prefix), i (the prefix "0x", "0b" or "0" decides the base), p P (hexadecimal
// with ':' skipped, 64-bit), e f g (float, or double with 'l'), B ("1", "true",
// "0", "false" into one byte), c, s, S, [set]s, [set]S, n. Size modifiers: h, hh,
// l, ll, z. A '*' suppresses the store, a number gives the width.
#include "cpl/vsnscanner.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/string.h"
#include "qxerror.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSourceFile = "cpl\\vsnscanner";
// The driver strings are read through one buffer of this size.
constexpr int32_t kStringBuffer = 0x4000;
constexpr int32_t kStringMax = kStringBuffer - 1;

bool isSpace(char c) { return _charClassOf(static_cast<unsigned char>(c)) & _CC_SPACE; }
bool isDecimal(char c) { return _charClassOf(static_cast<unsigned char>(c)) & _CC_DIGIT; }

// The value of c as a digit of any base up to 36; 99 when it is none.
int digitValue(char c) {
  const uint16_t cls = _charClassOf(static_cast<unsigned char>(c));
  if (cls & _CC_DIGIT) return c - '0';
  if (cls & (_CC_UPPER | _CC_LOWER)) return _toLowerAscii(c) - 'a' + 10;
  return 99;
}

class VsnScanner {
 public:
  enum : uint8_t {
    _SUPPRESS = 0x01,
    _NEGATIVE = 0x02,
    _LONG = 0x04,
    _COLON = 0x08,     // no sign; ':' inside the number is skipped
    _CONVERSION = 0x20,
  };

  VsnScanner(const char* text, va_list args) : cur(text), start(text) { va_copy(args_, args); }
  ~VsnScanner() {
    va_end(args_);
    if (stringBuffer_ != nullptr) _freeBlock(stringBuffer_);
  }
  VsnScanner(const VsnScanner&) = delete;
  VsnScanner& operator=(const VsnScanner&) = delete;

  int scan(const char* format);

  uint8_t flags = 0;
  int32_t base = 10;
  int32_t size = 32;
  int32_t width = -1;
  int32_t count = 0;
  const char* cur;
  const char* start;
  uint8_t altSize = 0;

 private:
  // One more input character is available to the current conversion.
  bool available() const { return width != 0 && *cur != 0; }
  void take() {
    ++cur;
    if (width > 0) --width;
  }
  // The pointer argument of a storing conversion; null when suppressed.
  void* target() { return (flags & _SUPPRESS) ? nullptr : va_arg(args_, void*); }

  bool readInteger(uint64_t* value);
  bool readFloat(double* value);
  bool readBoolean(uint8_t* value);
  // Reads characters while accept(c) holds (at least one); returns their count.
  template <typename Accept>
  int32_t readRun(Accept accept);
  bool storeText(const char* from, int32_t length, char letter);
  enum ScansetResult { kScanned, kFailed, kUnterminated };
  ScansetResult readScanset(const char*& f);
  void storeInteger(void* p, uint64_t value, int32_t bits);

  va_list args_;
  char* stringBuffer_ = nullptr;
};

void VsnScanner::storeInteger(void* p, uint64_t value, int32_t bits) {
  if (p == nullptr) return;
  switch (bits) {
    case 8: {
      const uint8_t v = static_cast<uint8_t>(value);
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case 16: {
      const uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case 32: {
      const uint32_t v = static_cast<uint32_t>(value);
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case 64:
      std::memcpy(p, &value, sizeof value);
      break;
    default: {  // 128: the 64-bit value and a zero high half
      const uint64_t v[2] = {value, 0};
      std::memcpy(p, v, sizeof v);
      break;
    }
  }
}

bool VsnScanner::readInteger(uint64_t* value) {
  if (!(flags & _COLON) && available() && (*cur == '+' || *cur == '-')) {
    if (*cur == '-') flags |= _NEGATIVE;
    take();
  }
  if (base == 0) {
    base = 10;
    if (available() && *cur == '0') {
      base = 8;
      // A prefix counts only with a digit of its base behind it within the width;
      // otherwise the '0' is the number.
      const bool room = width < 0 || width >= 3;
      const char x = cur[1];
      if (room && (x == 'x' || x == 'X') && digitValue(cur[2]) < 16) {
        base = 16;
      } else if (room && (x == 'b' || x == 'B') && digitValue(cur[2]) < 2) {
        base = 2;
      }
      if (base != 8) {
        take();
        take();
      }
    }
  }
  uint64_t v = 0;
  int digits = 0;
  while (available()) {
    const char c = *cur;
    if ((flags & _COLON) && c == ':' && digits > 0) {
      take();
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) break;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    ++digits;
    take();
  }
  // A sign alone is not a number.
  if (digits == 0) return false;
  *value = (flags & _NEGATIVE) ? 0 - v : v;
  return true;
}

bool VsnScanner::readFloat(double* value) {
  while (isSpace(*cur)) ++cur;
  bool negative = false;
  if (*cur == '+' || *cur == '-') {
    negative = *cur == '-';
    ++cur;
  }
  // Up to 19 significant digits are kept; later integer digits only scale the
  // value and later fraction digits are dropped.
  uint64_t mantissa = 0;
  int significant = 0;
  int64_t exponent = 0;
  int digits = 0;
  for (; isDecimal(*cur); ++cur, ++digits) {
    if (significant < 19) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*cur - '0');
      if (mantissa != 0) ++significant;
    } else {
      ++exponent;
    }
  }
  if (*cur == '.') {
    ++cur;
    for (; isDecimal(*cur); ++cur, ++digits) {
      if (significant < 19) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*cur - '0');
        if (mantissa != 0) ++significant;
        --exponent;
      }
    }
  }
  if (digits == 0) return false;
  if (*cur == 'e' || *cur == 'E') {
    // An 'e' without exponent digits is not part of the number.
    const char* mark = cur++;
    bool negativeExponent = false;
    if (*cur == '+' || *cur == '-') {
      negativeExponent = *cur == '-';
      ++cur;
    }
    if (!isDecimal(*cur)) {
      cur = mark;
    } else {
      int64_t written = 0;
      for (; isDecimal(*cur); ++cur) {
        if (written < 100000) written = written * 10 + (*cur - '0');
      }
      exponent += negativeExponent ? -written : written;
    }
  }
  if (exponent < -511 || exponent > 511) return false;

  double result = 0;
  if (mantissa != 0) {
    // 10^|exponent| by repeated squaring.
    uint64_t e = static_cast<uint64_t>(exponent < 0 ? -exponent : exponent);
    double power = 1, square = 10;
    for (uint64_t k = e; k != 0; k >>= 1, square *= square) {
      if (k & 1) power *= square;
    }
    const double m = static_cast<double>(mantissa);
    if (exponent >= 0) {
      result = m * power;
    } else if (std::isfinite(power)) {
      result = m / power;
    } else {
      // Below 1e-308 the power itself overflows; dividing step by step reaches the
      // small values it stands for.
      result = m;
      square = 10;
      for (uint64_t k = e; k != 0; k >>= 1, square *= square) {
        if (k & 1) result /= square;
      }
    }
    if (std::isinf(result)) return false;
  }
  *value = negative ? -result : result;
  return true;
}

bool VsnScanner::readBoolean(uint8_t* value) {
  static const struct {
    const char* word;
    uint8_t value;
  } kWords[] = {{"true", 1}, {"false", 0}, {"1", 1}, {"0", 0}};
  for (const auto& w : kWords) {
    const int32_t n = static_cast<int32_t>(std::strlen(w.word));
    if ((width < 0 || width >= n) && std::strncmp(cur, w.word, static_cast<size_t>(n)) == 0) {
      for (int32_t i = 0; i < n; ++i) take();
      *value = w.value;
      return true;
    }
  }
  return false;
}

template <typename Accept>
int32_t VsnScanner::readRun(Accept accept) {
  int32_t n = 0;
  while (available() && accept(static_cast<unsigned char>(*cur))) {
    take();
    ++n;
  }
  return n;
}

// Stores length characters at from as a char array ('s') or a driver string ('S').
bool VsnScanner::storeText(const char* from, int32_t length, char letter) {
  void* p = target();
  if (p == nullptr) return true;
  if (letter == 's') {
    std::memcpy(p, from, static_cast<size_t>(length));
    static_cast<char*>(p)[length] = 0;
    return true;
  }
  if (stringBuffer_ == nullptr) stringBuffer_ = static_cast<char*>(_allocBlock(kStringBuffer));
  std::memcpy(stringBuffer_, from, static_cast<size_t>(length));
  stringBuffer_[length] = 0;
  *static_cast<_string<char>*>(p) = stringBuffer_;
  return true;
}

// f points just after '['; on success it points after the 's' or 'S'.
VsnScanner::ScansetResult VsnScanner::readScanset(const char*& f) {
  uint64_t set[4] = {};
  auto add = [&set](unsigned c) { set[c >> 6] |= uint64_t{1} << (c & 63); };
  bool negate = false;
  if (*f == '^') {
    negate = true;
    ++f;
  }
  bool haveMember = false;
  while (*f != ']') {
    if (*f == 0) return kUnterminated;
    const unsigned char c = static_cast<unsigned char>(*f++);
    if (c == '-' && haveMember && *f != ']' && *f != 0) {
      const unsigned char from = static_cast<unsigned char>(f[-2]);
      const unsigned char to = static_cast<unsigned char>(*f++);
      if (to < from) return kFailed;
      for (unsigned k = from; k <= to; ++k) add(k);
      haveMember = false;  // "a-c-e": the second '-' is a member
      continue;
    }
    add(c);
    haveMember = true;
  }
  ++f;  // ']'
  const char letter = *f;
  if (letter == 0) return kUnterminated;
  if (letter != 's' && letter != 'S') return kFailed;
  ++f;
  if (letter == 'S' && (width < 0 || width > kStringMax)) width = kStringMax;
  const char* from = cur;
  const int32_t n = readRun([&](unsigned c) {
    const bool member = (set[c >> 6] >> (c & 63)) & 1;
    return member != negate;
  });
  if (n == 0) return kFailed;
  return storeText(from, n, letter) ? kScanned : kFailed;
}

int VsnScanner::scan(const char* f) {
  while (*f != 0 && *cur != 0) {
    if (*f != '%' || f[1] == '%') {
      if (*f == '%') ++f;  // "%%" stands for a literal '%'
      if (isSpace(*f)) {
        ++f;
        while (isSpace(*cur)) ++cur;
        continue;
      }
      if (*cur != *f) break;
      ++cur;
      ++f;
      continue;
    }

    ++f;
    flags = _CONVERSION;
    size = 32;
    base = 10;
    if (*f == '*') {
      flags |= _SUPPRESS;
      ++f;
    }
    int64_t w = 0;
    while (isDecimal(*f)) {
      w = w * 10 + (*f++ - '0');
      if (w > INT32_MAX) w = INT32_MAX;
    }
    width = w > 0 ? static_cast<int32_t>(w) : -1;
    for (;; ++f) {
      if (*f == 'h') {
        size = size == 16 ? 8 : 16;
      } else if (*f == 'l') {
        if (flags & _LONG) {
          size = altSize ? 64 : 128;
        } else {
          size = altSize ? 32 : 64;
          flags |= _LONG;
        }
      } else if (*f == 'z') {
        size = 64;
      } else {
        break;
      }
    }

    const char letter = *f;
    if (letter == 0) {
      _reportError(QXERROR_FAILED, "Unterminated format string", kSourceFile, __LINE__);
      break;
    }
    ++f;
    bool ok = true;
    bool counted = true;
    switch (letter) {
      case 'd':
      case 'u':
      case 'o':
      case 'b':
      case 'x':
      case 'i':
      case 'p':
      case 'P': {
        base = letter == 'o' ? 8 : letter == 'b' ? 2 : letter == 'i' ? 0
             : (letter == 'x' || letter == 'p' || letter == 'P') ? 16 : 10;
        const bool colon = letter == 'p' || letter == 'P';
        if (colon) flags |= _COLON;
        uint64_t value;
        ok = readInteger(&value);
        if (ok) storeInteger(target(), value, colon ? 64 : size);
        break;
      }
      case 'e':
      case 'f':
      case 'g': {
        double value;
        ok = readFloat(&value);
        // A value beyond the range of float is as infinite as one beyond double.
        if (ok && !(flags & _LONG) && std::fabs(value) > FLT_MAX) ok = false;
        if (ok) {
          void* p = target();
          if (p != nullptr && (flags & _LONG)) {
            std::memcpy(p, &value, sizeof value);
          } else if (p != nullptr) {
            const float narrow = static_cast<float>(value);
            std::memcpy(p, &narrow, sizeof narrow);
          }
        }
        break;
      }
      case 'B': {
        uint8_t value;
        ok = readBoolean(&value);
        if (ok) storeInteger(target(), value, 8);
        break;
      }
      case 'c': {
        if (width < 0) width = 1;
        const char* from = cur;
        const int32_t n = readRun([](unsigned) { return true; });
        ok = n > 0;
        void* p = ok ? target() : nullptr;
        if (p != nullptr) std::memcpy(p, from, static_cast<size_t>(n));
        break;
      }
      case 's':
      case 'S': {
        if (letter == 'S' && (width < 0 || width > kStringMax)) width = kStringMax;
        const char* from = cur;
        const int32_t n = readRun([](unsigned c) { return !isSpace(static_cast<char>(c)); });
        ok = n > 0 && storeText(from, n, letter);
        break;
      }
      case '[': {
        const ScansetResult result = readScanset(f);
        if (result == kUnterminated) {
          _reportError(QXERROR_FAILED, "Unterminated format string", kSourceFile, __LINE__);
        }
        ok = result == kScanned;
        break;
      }
      case 'n':
        storeInteger(target(), static_cast<uint64_t>(cur - start), size);
        counted = false;
        break;
      default:
        _reportError(QXERROR_FAILED, "Unterminated format string", kSourceFile, __LINE__);
        ok = false;
        break;
    }
    if (!ok) break;
    if (counted) ++count;
  }
  return count;
}

}  // namespace

int _sscanf(const char* text, const char* format, ...) {
  if (text == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int converted;
  {
    VsnScanner scanner(text, args);
    converted = scanner.scan(format);
  }
  va_end(args);
  return converted;
}

}  // namespace QXC
