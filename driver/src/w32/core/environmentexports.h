// The process-environment functions of kernel DLLs: the application's
// command lines and environment blocks from kernel copies, and its
// variables, current directory and standard handles through calls
// forwarded to its kernel32.dll.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiCoreProcessEnvironment : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-processenvironment-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS int32_t FreeEnvironmentStringsA(char* block);
  static QXC_W32_MS int32_t FreeEnvironmentStringsW(char16_t* block);
  static QXC_W32_MS char* GetCommandLineA();
  static QXC_W32_MS char16_t* GetCommandLineW();
  static QXC_W32_MS uint32_t GetCurrentDirectoryA(uint32_t length, char* buffer);
  static QXC_W32_MS uint32_t GetCurrentDirectoryW(uint32_t length, char16_t* buffer);
  static QXC_W32_MS char* GetEnvironmentStrings();
  static QXC_W32_MS char16_t* GetEnvironmentStringsW();
  static QXC_W32_MS uint32_t GetEnvironmentVariableA(const char* name, char* buffer, uint32_t size);
  static QXC_W32_MS uint32_t GetEnvironmentVariableW(const char16_t* name, char16_t* buffer, uint32_t size);
  static QXC_W32_MS uint64_t GetStdHandle(uint32_t which);
  static QXC_W32_MS int32_t SetCurrentDirectoryA(const char* path);
  static QXC_W32_MS int32_t SetCurrentDirectoryW(const char16_t* path);
  static QXC_W32_MS int32_t SetEnvironmentVariableA(const char* name, const char* value);
  static QXC_W32_MS int32_t SetEnvironmentVariableW(const char16_t* name, const char16_t* value);
};

}  // namespace QXC::W32
