// The application's code-page conversions on arbitrary bytes: the first
// byte picks the code page and the flags, the rest is the text. Every
// buffer length is honoured (guard units after it stay as they were), a
// size query agrees with the conversion, and strict UTF-8 that converts
// comes back as the same bytes.
#include "win32/code_pages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kCodePages[] = {1252, 437, 932, CP_UTF8};
constexpr WCHAR kGuard = 0xA5A5;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint32_t codePage = kCodePages[data[0] & 3];
  const DWORD flags = (data[0] & 4) != 0 ? MB_ERR_INVALID_CHARS : 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int32_t length = int32_t(size - 1);
  if (length == 0) return 0;

  const int32_t needed = MultiByteToWideChar(codePage, flags, text, length, nullptr, 0);
  check(needed >= 0 && needed <= 2 * length);
  std::vector<WCHAR> wide(size_t(needed) + 8, kGuard);
  if (needed > 0) {
    check(MultiByteToWideChar(codePage, flags, text, length, wide.data(), needed) == needed);
    for (size_t i = size_t(needed); i < wide.size(); ++i) check(wide[i] == kGuard);
  }
  // A destination one short writes no more than it holds.
  if (needed > 1) {
    std::vector<WCHAR> shorter(size_t(needed) + 7, kGuard);
    MultiByteToWideChar(codePage, flags, text, length, shorter.data(), needed - 1);
    for (size_t i = size_t(needed - 1); i < shorter.size(); ++i) check(shorter[i] == kGuard);
  }
  if (needed <= 0) return 0;

  const int32_t bytes = WideCharToMultiByte(codePage, 0, wide.data(), needed, nullptr, 0, nullptr, nullptr);
  check(bytes > 0);
  std::vector<char> back(size_t(bytes) + 8, char(0x5A));
  BOOL usedDefault = FALSE;
  check(WideCharToMultiByte(codePage, 0, wide.data(), needed, back.data(), bytes, nullptr,
                            codePage == CP_UTF8 ? nullptr : &usedDefault) == bytes);
  for (size_t i = size_t(bytes); i < back.size(); ++i) check(back[i] == char(0x5A));
  if (codePage == CP_UTF8 && flags != 0) {
    check(bytes == length && std::memcmp(back.data(), text, size_t(length)) == 0);
  }
  return 0;
}
