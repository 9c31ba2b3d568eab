// The application's temporary directory, drives and file-API code page.
#include "win32/temp_paths.h"

#include "win32/device_io.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Fixed path texts and a composed temporary file name are copied into caller buffers without
// touching the host's file system. The two temporary directory calls share copyPath, and the drive
// list has its own copy because it contains a terminator in its middle. Sizes count characters,
// terminator included.
constexpr char kTempDirectory[] = "C:\\Windows\\Temp\\";
// Each drive's root with its terminator, then the list's own terminator.
constexpr char kDriveStrings[] = "C:\\\0";
constexpr uint32_t kDriveStringsLength = sizeof kDriveStrings - 1;  // without the list's terminator

template <typename Char>
uint32_t copyPath(const char* text, Char* buffer, uint32_t size) {
  const uint32_t length = uint32_t(std::strlen(text));
  if (buffer == nullptr || size <= length) return length + 1;
  for (uint32_t i = 0; i <= length; ++i) buffer[i] = Char(text[i]);
  return length;
}

}  // namespace

BOOL AreFileApisANSI() { return TRUE; }

uint32_t GetTempPathA(uint32_t size, char* buffer) { return copyPath(kTempDirectory, buffer, size); }
uint32_t GetTempPathW(uint32_t size, WCHAR* buffer) { return copyPath(kTempDirectory, buffer, size); }

uint32_t GetLogicalDriveStringsA(uint32_t size, char* buffer) {
  if (buffer == nullptr || size <= kDriveStringsLength) return kDriveStringsLength + 1;
  // A copy by count, as a string copy would stop at the first drive's terminator.
  std::memcpy(buffer, kDriveStrings, kDriveStringsLength + 1);
  return kDriveStringsLength;
}

uint32_t GetTempFileNameA(const char* path, const char* prefix, uint32_t unique, char* name) {
  constexpr size_t kMaxPath = 260;
  if (path == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Masked before the zero test, so 0x10000 is refused like 0. It also holds the number to four
  // hex digits.
  unique &= 0xFFFF;
  if (unique == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  std::string text(path);
  if (text.empty() || text.back() != '\\') text += '\\';
  // Path "C:\T", prefix "abcd" and unique 0x1A2B give "C:\T\abc1A2B.TMP".
  if (prefix != nullptr) text.append(prefix, strnlen(prefix, 3));
  char number[16];
  std::snprintf(number, sizeof number, "%X.TMP", unique);
  text += number;
  if (text.size() >= kMaxPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::memcpy(name, text.c_str(), text.size() + 1);
  return unique;
}

namespace win32 {

ModuleExports tempPathExports() {
  return {
      {"AreFileApisANSI", reinterpret_cast<void*>(&AreFileApisANSI)},
      {"GetTempPathA", reinterpret_cast<void*>(&GetTempPathA)},
      {"GetTempPathW", reinterpret_cast<void*>(&GetTempPathW)},
      {"GetLogicalDriveStringsA", reinterpret_cast<void*>(&GetLogicalDriveStringsA)},
      {"GetTempFileNameA", reinterpret_cast<void*>(&GetTempFileNameA)},
  };
}

}  // namespace win32
