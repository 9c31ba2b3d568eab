// The answers a Windows 10 installation's kernel32.dll gives to the calls
// forwarded from kernel DLLs, as small as those calls need.
#include "win32/system_info.h"

#include "win32/device_io.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Fixed answers about the system are written into caller-supplied buffers, with the A and W
// variants sharing one template or helper. The directory calls report a short buffer through their
// return value, while the version and message calls return zero and set the last error. The debug
// output calls are the part with state: they append to a list guarded by debugLock, which
// debugOutput copies and clearDebugOutput empties.
constexpr uint32_t kVersionInfoA = 148, kVersionInfoExA = 156;
// Five 4-byte fields and 128 characters of text make 20 + 128 = 148 bytes narrow and 20 + 256 =
// 276 wide; the extended records add 8 bytes.
constexpr uint32_t kVersionInfoW = 276, kVersionInfoExW = 284;
constexpr uint32_t kMajor = 10, kMinor = 0, kBuild = 19045, kPlatformNt = 2;
constexpr uint32_t kStartupInfoSize = 104;
constexpr char kSystemDirectory[] = "C:\\windows\\system32";
constexpr char kWindowsDirectory[] = "C:\\windows";

// The directory functions: the text and its length when it fits with its
// terminator, else the size it needs; the buffer is not touched then.
template <typename Char>
uint32_t copyDirectory(const char* text, Char* buffer, uint32_t size) {
  const uint32_t length = uint32_t(std::strlen(text));
  // A caller tells the cases apart by comparing the result with its size. "C:\windows" has 10
  // characters: size 11 gets the text and 10, size 10 gets 11 and no text. A null buffer gets the
  // needed size whatever size says.
  if (buffer == nullptr || size <= length) return length + 1;
  for (uint32_t i = 0; i <= length; ++i) buffer[i] = Char(text[i]);
  return length;
}

BOOL fillVersion(void* info, bool wide) {
  if (info == nullptr) return FALSE;
  uint32_t size = 0;
  // The caller states the record's size in its first field, which is read by memcpy so that the
  // record need not be aligned.
  std::memcpy(&size, info, 4);
  const uint32_t plain = wide ? kVersionInfoW : kVersionInfoA;
  const uint32_t extended = wide ? kVersionInfoExW : kVersionInfoExA;
  // The size decides how much is cleared below, so a value other than the two known ones is
  // refused before anything is written.
  if (size != plain && size != extended) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* bytes = static_cast<uint8_t*>(info);
  // Starts after the size field, which the caller keeps. The four version fields then fill bytes 4
  // to 19, and what follows them stays zero.
  std::memset(bytes + 4, 0, size - 4);
  const uint32_t fields[] = {kMajor, kMinor, kBuild, kPlatformNt};
  std::memcpy(bytes + 4, fields, sizeof fields);
  return TRUE;
}

std::mutex debugLock;
// Held by pointer and not deleted, so the list outlives static destructors that may still log.
std::vector<std::string>* debugTexts = new std::vector<std::string>;
constexpr size_t kKeptDebugTexts = 4096;

constexpr DWORD kFromString = 0x400, kFromSystem = 0x1000, kIgnoreInserts = 0x200;
constexpr DWORD kMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND
struct SystemMessage {
  DWORD id;
  const char* text;
};
constexpr SystemMessage kSystemMessages[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {1460, "This operation returned because the timeout period expired."},
};

template <typename Char>
DWORD formatMessage(DWORD flags, const void* source, DWORD id, Char* buffer, DWORD size, void* arguments) {
  std::string text;
  // A source string wins when both flags are set, but it needs kIgnoreInserts. Without that, a
  // call that also has kFromSystem can still be answered from the table if it passes no arguments.
  if ((flags & kFromString) != 0 && source != nullptr && (flags & kIgnoreInserts) != 0) {
    for (const Char* p = static_cast<const Char*>(source); *p != 0; ++p) text.push_back(char(*p));
  } else if ((flags & kFromSystem) != 0 && ((flags & kIgnoreInserts) != 0 || arguments == nullptr)) {
    const SystemMessage* found = nullptr;
    for (const SystemMessage& m : kSystemMessages) {
      if (m.id == id) found = &m;
    }
    if (found == nullptr) {
      SetLastError(kMessageNotFound);
      return 0;
    }
    // The table holds the texts without the line end that system messages carry.
    text = std::string(found->text) + "\r\n";
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The size counts characters, terminator included. Message 5 has 17 characters and the line end
  // adds 2, so it needs a size of 20 and returns 19.
  if (buffer == nullptr || size < text.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = Char(text[i]);
  buffer[text.size()] = 0;
  return DWORD(text.size());
}

// The main module's handle: an address of this image, never a real module.
const uint8_t mainModule[16] = {};

}  // namespace

uint32_t GetSystemDirectoryA(char* buffer, uint32_t size) { return copyDirectory(kSystemDirectory, buffer, size); }
uint32_t GetSystemDirectoryW(WCHAR* buffer, uint32_t size) { return copyDirectory(kSystemDirectory, buffer, size); }
uint32_t GetWindowsDirectoryA(char* buffer, uint32_t size) { return copyDirectory(kWindowsDirectory, buffer, size); }
uint32_t GetWindowsDirectoryW(WCHAR* buffer, uint32_t size) { return copyDirectory(kWindowsDirectory, buffer, size); }

BOOL GetVersionExA(void* info) { return fillVersion(info, false); }
BOOL GetVersionExW(void* info) { return fillVersion(info, true); }

void GetStartupInfoA(void* info) {
  if (info == nullptr) return;
  std::memset(info, 0, kStartupInfoSize);
  // The record's first field is its own size. The wide variant can share this function because the
  // two records differ in pointer types, not in layout.
  std::memcpy(info, &kStartupInfoSize, 4);
}
void GetStartupInfoW(void* info) { GetStartupInfoA(info); }

HMODULE GetModuleHandleA(const char* name) {
  // The cast drops const for the handle's type alone; the address serves as an identity and must
  // not be written through.
  if (name == nullptr) return const_cast<uint8_t*>(mainModule);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD FormatMessageA(DWORD flags, const void* source, DWORD id, DWORD, char* buffer, DWORD size, void* arguments) {
  return formatMessage(flags, source, id, buffer, size, arguments);
}

DWORD FormatMessageW(DWORD flags, const void* source, DWORD id, DWORD, WCHAR* buffer, DWORD size, void* arguments) {
  return formatMessage(flags, source, id, buffer, size, arguments);
}

void OutputDebugStringA(const char* text) {
  // A debugger would show it: here the host's standard error.
  if (text != nullptr) std::fprintf(stderr, "%s", text);
  // Taken after the text went to standard error, so slow output does not hold up other threads.
  // With concurrent callers the list's order may differ from the printed one.
  std::lock_guard guard(debugLock);
  // The newest texts only: a long-running program logs here without end.
  if (debugTexts->size() >= kKeptDebugTexts) debugTexts->erase(debugTexts->begin());
  debugTexts->push_back(text != nullptr ? text : "");
}

void OutputDebugStringW(const WCHAR* text) {
  std::string narrow;
  // The null test in the loop condition makes a null text an empty entry.
  for (const WCHAR* p = text; p != nullptr && *p != 0; ++p) narrow.push_back(*p < 0x80 ? char(*p) : '?');
  std::lock_guard guard(debugLock);
  debugTexts->push_back(narrow);
}

namespace win32 {

std::vector<std::string> debugOutput() {
  // The copy is made before the guard is released, so the caller can walk it while other threads
  // log.
  std::lock_guard guard(debugLock);
  return *debugTexts;
}

void clearDebugOutput() {
  std::lock_guard guard(debugLock);
  debugTexts->clear();
}

ModuleExports systemInfoExports() {
  return {
      {"GetSystemDirectoryA", reinterpret_cast<void*>(&GetSystemDirectoryA)},
      {"GetSystemDirectoryW", reinterpret_cast<void*>(&GetSystemDirectoryW)},
      {"GetWindowsDirectoryA", reinterpret_cast<void*>(&GetWindowsDirectoryA)},
      {"GetWindowsDirectoryW", reinterpret_cast<void*>(&GetWindowsDirectoryW)},
      {"GetVersionExA", reinterpret_cast<void*>(&GetVersionExA)},
      {"GetVersionExW", reinterpret_cast<void*>(&GetVersionExW)},
      {"GetStartupInfoA", reinterpret_cast<void*>(&GetStartupInfoA)},
      {"GetStartupInfoW", reinterpret_cast<void*>(&GetStartupInfoW)},
      {"GetModuleHandleA", reinterpret_cast<void*>(&GetModuleHandleA)},
      {"FormatMessageA", reinterpret_cast<void*>(&FormatMessageA)},
      {"FormatMessageW", reinterpret_cast<void*>(&FormatMessageW)},
      {"OutputDebugStringA", reinterpret_cast<void*>(&OutputDebugStringA)},
      {"OutputDebugStringW", reinterpret_cast<void*>(&OutputDebugStringW)},
      {"CloseHandle", reinterpret_cast<void*>(&CloseHandle)},
  };
}

}  // namespace win32
