// wsprintf and CharUpperBuff, done here without the application: formatting
// by the driver's printf engine in its Win32 mode into at most 1024
// characters, upper-casing of the 26 ASCII letters only.
#include "w32/ui/user32exports.h"

#include "cpl/vsnprinter.h"
#include "w32/ui/user32format.h"

#include <cstdarg>
#include <cstring>
#include <new>

namespace QXC::W32 {

namespace {

// The most wsprintf stores, terminator included.
constexpr int32_t kFormatCapacity = 1024;
// Formats up to this length are rewritten on the stack.
constexpr size_t kStackFormat = 2048;

// The host's va_list record. With both register areas used up, every
// argument comes from the overflow area in 8-byte slots, which is the layout
// of a Microsoft x64 argument list.
struct _HostVaList {
  uint32_t gpOffset;
  uint32_t fpOffset;
  void* overflowArea;
  void* registerArea;
};
static_assert(sizeof(va_list) == sizeof(_HostVaList));
constexpr uint32_t kGpRegistersUsed = 48;
constexpr uint32_t kFpRegistersUsed = 176;

template <typename T>
bool _isFlagOrWidth(T c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '*' || c == '.' || c == '\'' || c == '_' ||
         c == ':' || (c >= '0' && c <= '9');
}

// Rewrites a Win32 format into the engine's own dialect: the narrow engine
// takes "l" as 64 bits and knows neither "hs" nor "ws"; the wide engine
// takes "s" as a wide string, where wsprintf takes a narrow one. Returns the
// length written (capacity counts the terminator), or the length needed.
template <typename T>
size_t _rewriteFormat(const T* format, T* out, size_t capacity) {
  constexpr bool kWide = sizeof(T) == 2;
  size_t n = 0;
  auto put = [&](T c) {
    if (n + 1 < capacity) out[n] = c;
    ++n;
  };
  for (const T* p = format; *p != 0;) {
    if (*p != '%') {
      put(*p++);
      continue;
    }
    put(*p++);
    if (*p == '%') {
      put(*p++);
      continue;
    }
    while (*p != 0 && _isFlagOrWidth(*p)) put(*p++);
    int32_t hs = 0, ls = 0, zs = 0;
    for (; *p == 'h' || *p == 'l' || *p == 'z'; ++p) {
      if (*p == 'h') ++hs;
      else if (*p == 'l') ++ls;
      else ++zs;
    }
    const T letter = *p;
    if (letter == 0) break;
    ++p;
    if ((letter == 's' || letter == 'S') && hs > 0) {
      if (kWide) put('h');
      put('s');
      continue;
    }
    if (letter == 'w') {
      if (*p == 's') ++p;
      put('w');
      continue;
    }
    if (letter == 's') {
      if (kWide) put('h');
      put('s');
      continue;
    }
    for (int32_t i = 0; i < hs; ++i) put('h');
    for (int32_t i = 0; i < zs; ++i) put('z');
    // Win32 widths: one "l" is 32 bits, "ll" 64.
    const int32_t engineLs = kWide ? ls : (ls >= 2 ? 1 : 0);
    for (int32_t i = 0; i < engineLs; ++i) put('l');
    put(letter);
    // The date conversion's field letter belongs to it.
    if (letter == 'T' && *p != 0) put(*p++);
  }
  if (capacity != 0) out[n < capacity ? n : capacity - 1] = 0;
  return n;
}

template <typename T>
int32_t _wvsprintf(T* buffer, const T* format, __builtin_ms_va_list arguments) {
  if (format == nullptr) {
    if (buffer != nullptr) buffer[0] = 0;
    return 0;
  }
  T onStack[kStackFormat];
  T* rewritten = onStack;
  const size_t needed = _rewriteFormat(format, onStack, kStackFormat) + 1;
  if (needed > kStackFormat) {
    rewritten = static_cast<T*>(::operator new(needed * sizeof(T)));
    _rewriteFormat(format, rewritten, needed);
  }
  va_list host;
  const _HostVaList record{kGpRegistersUsed, kFpRegistersUsed, reinterpret_cast<void*>(arguments), nullptr};
  std::memcpy(static_cast<void*>(&host), &record, sizeof record);
  _VsnPrinter<T> printer(buffer, kFormatCapacity);
  const int32_t count = printer.print(rewritten, host);
  if (rewritten != onStack) ::operator delete(rewritten);
  return count;
}

template <typename T>
uint32_t _upper(T* buffer, uint32_t length) {
  if (buffer == nullptr) return length;
  for (uint32_t i = 0; i < length; ++i) {
    if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = T(buffer[i] - 0x20);
  }
  return length;
}

}  // namespace

size_t _engineFormat(const char* format, char* out, size_t capacity) { return _rewriteFormat(format, out, capacity); }
size_t _engineFormat(const char16_t* format, char16_t* out, size_t capacity) {
  return _rewriteFormat(format, out, capacity);
}

QXC_W32_MS int32_t User32Exports::wvsprintfA(char* buffer, const char* format, __builtin_ms_va_list arguments) {
  return _wvsprintf(buffer, format, arguments);
}

QXC_W32_MS int32_t User32Exports::wvsprintfW(char16_t* buffer, const char16_t* format,
                                             __builtin_ms_va_list arguments) {
  return _wvsprintf(buffer, format, arguments);
}

QXC_W32_MS int32_t User32Exports::wsprintfA(char* buffer, const char* format, ...) {
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, format);
  const int32_t count = _wvsprintf(buffer, format, arguments);
  __builtin_ms_va_end(arguments);
  return count;
}

QXC_W32_MS int32_t User32Exports::wsprintfW(char16_t* buffer, const char16_t* format, ...) {
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, format);
  const int32_t count = _wvsprintf(buffer, format, arguments);
  __builtin_ms_va_end(arguments);
  return count;
}

QXC_W32_MS uint32_t User32Exports::CharUpperBuffA(char* buffer, uint32_t length) { return _upper(buffer, length); }
QXC_W32_MS uint32_t User32Exports::CharUpperBuffW(char16_t* buffer, uint32_t length) {
  return _upper(buffer, length);
}

}  // namespace QXC::W32
