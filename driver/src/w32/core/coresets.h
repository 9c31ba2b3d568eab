// The core API sets whose exports are built here: error handling, handles,
// debug output, miscellaneous functions, the performance counter and system
// information (their rows in coreexports.h).
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// Exports are static, so each can be entered in an export table as a plain function address
// without an object. A date arrives as a Win32 SYSTEMTIME, eight 16-bit words, hence the uint16_t
// pointer.
class ApiCoreDatetimeV110 : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-datetime-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // A size of 0 asks how many characters the text needs. A result of 0 means failure, also when an
  // argument could not be put into its transfer buffer.
  static QXC_W32_MS int32_t GetDateFormatA(uint32_t locale, uint32_t flags, const uint16_t* date, const char* format,
                                           char* out, int32_t size);
  static QXC_W32_MS int32_t GetDateFormatW(uint32_t locale, uint32_t flags, const uint16_t* date,
                                           const char16_t* format, char16_t* out, int32_t size);
};

// Inherits the two functions that take a numeric locale and adds those that take a locale name.
class ApiCoreDatetimeV111 : public ApiCoreDatetimeV110 {
 public:
  // Hides the base's kLibrary. The base's dllName() is bound to the base's own constant, so a
  // derived set has to override dllName() as well or it would report the older DLL name.
  static constexpr FixedText kLibrary{"api-ms-win-core-datetime-l1-1-1.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS int32_t GetDateFormatEx(const char16_t* locale, uint32_t flags, const uint16_t* date,
                                            const char16_t* format, char16_t* out, int32_t size,
                                            const char16_t* calendar);
  // Takes no calendar, so it has six arguments where GetDateFormatEx has seven.
  static QXC_W32_MS int32_t GetTimeFormatEx(const char16_t* locale, uint32_t flags, const uint16_t* time,
                                            const char16_t* format, char16_t* out, int32_t size);
};

// The two states have different owners: the last error belongs to the calling task, the filter to
// the whole process, where tasks can replace it concurrently.
class ApiCoreError : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-errorhandling-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // Also answers 0 outside a task, so 0 alone does not prove that a call succeeded.
  static QXC_W32_MS uint32_t GetLastError();
  static QXC_W32_MS void SetLastError(uint32_t value);
  // The filter travels as a plain address. The result is the filter it replaces, or 0 when there
  // was none or no process is current.
  static QXC_W32_MS uint64_t SetUnhandledExceptionFilter(uint64_t filter);
  // Calls the stored filter directly and hands back its answer; 0 without a filter lets the search
  // go on.
  static QXC_W32_MS int32_t UnhandledExceptionFilter(void* pointers);
};

class ApiCoreHandle : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-handle-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS int32_t CloseHandle(uint64_t handle);
  static QXC_W32_MS int32_t DuplicateHandle(uint64_t sourceProcess, uint64_t source, uint64_t targetProcess,
                                            uint64_t* target, uint32_t access, int32_t inherit, uint32_t options);
};

class ApiCoreDebug : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-debug-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS void OutputDebugStringA(const char* text);
  static QXC_W32_MS void OutputDebugStringW(const char16_t* text);
};

class ApiCoreMisc : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-misc-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // By the Win32 contract, FORMAT_MESSAGE_ALLOCATE_BUFFER turns buffer into the address of a
  // pointer, so flags must be read before buffer is treated as character storage.
  static QXC_W32_MS uint32_t FormatMessageA(uint32_t flags, const void* source, uint32_t id, uint32_t language,
                                            char* buffer, uint32_t size, void* arguments);
  static QXC_W32_MS uint32_t FormatMessageW(uint32_t flags, const void* source, uint32_t id, uint32_t language,
                                            char16_t* buffer, uint32_t size, void* arguments);
  // In Win32 a negative sourceLength means that source ends at its null character.
  static QXC_W32_MS int32_t LCMapStringA(uint32_t locale, uint32_t flags, const char* source, int32_t sourceLength,
                                         char* out, int32_t size);
  static QXC_W32_MS void* LocalAlloc(uint32_t flags, uint64_t bytes);
  // Win32 reports success here with null and failure with the pointer passed in, the reverse of
  // the usual nonzero success.
  static QXC_W32_MS void* LocalFree(void* memory);
  static QXC_W32_MS int32_t lstrcmpA(const char* first, const char* second);
  static QXC_W32_MS int32_t lstrcmpW(const char16_t* first, const char16_t* second);
  static QXC_W32_MS int32_t lstrlenA(const char* text);
  static QXC_W32_MS int32_t lstrlenW(const char16_t* text);
  static QXC_W32_MS uint32_t SetHandleCount(uint32_t count);
  static QXC_W32_MS void Sleep(uint32_t milliseconds);
};

class ApiCoreProfile : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-profile-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // Ticks mean nothing without the frequency: a difference of 5000 at 10,000,000 ticks per second
  // is 500 microseconds.
  static QXC_W32_MS int32_t QueryPerformanceCounter(int64_t* count);
  static QXC_W32_MS int32_t QueryPerformanceFrequency(int64_t* frequency);
};

class ApiCoreSysinfoV110 : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-sysinfo-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS void GetLocalTime(uint16_t* systemTime);
  // length goes both ways in Win32: the buffer's bytes in, the bytes used or needed out.
  static QXC_W32_MS int32_t GetLogicalProcessorInformationEx(uint32_t relationship, uint8_t* buffer,
                                                             uint32_t* length);
  // Win32 returns the length without the null character when the path fits, and the size needed
  // including it when it does not.
  static QXC_W32_MS uint32_t GetSystemDirectoryA(char* buffer, uint32_t size);
  static QXC_W32_MS uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size);
  static QXC_W32_MS void GetSystemInfo(uint8_t* info);
  static QXC_W32_MS void GetSystemTime(uint16_t* systemTime);
  // A FILETIME is two 32-bit halves, low half first, and is only guaranteed 4-byte alignment, so
  // it is not passed as a uint64_t pointer.
  static QXC_W32_MS void GetSystemTimeAsFileTime(uint32_t* fileTime);
  // Milliseconds in 32 bits wrap to 0 after about 49.7 days; differences stay right in unsigned
  // arithmetic.
  static QXC_W32_MS uint32_t GetTickCount();
  static QXC_W32_MS uint64_t GetTickCount64();
  static QXC_W32_MS uint32_t GetVersion();
  // In Win32 the structure's first 32-bit field holds its size, set by the caller.
  static QXC_W32_MS int32_t GetVersionExA(uint8_t* info);
  static QXC_W32_MS int32_t GetVersionExW(uint8_t* info);
  static QXC_W32_MS uint32_t GetWindowsDirectoryA(char* buffer, uint32_t size);
  static QXC_W32_MS uint32_t GetWindowsDirectoryW(char16_t* buffer, uint32_t size);
  static QXC_W32_MS int32_t SystemTimeToFileTime(const uint16_t* systemTime, uint32_t* fileTime);
  static QXC_W32_MS int32_t SystemTimeToTzSpecificLocalTime(const void* zone, const uint16_t* in, uint16_t* out);
};

class ApiCoreSysinfoV120 : public ApiCoreSysinfoV110 {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-sysinfo-l1-2-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS void GetSystemTimePreciseAsFileTime(uint32_t* fileTime);
};

// Declares no function of its own: it differs from its base in the DLL name and the registration.
class ApiCoreSysinfoV121 : public ApiCoreSysinfoV120 {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-sysinfo-l1-2-1.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;
};

}  // namespace QXC::W32
