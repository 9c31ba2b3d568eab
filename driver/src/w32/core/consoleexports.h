// The console functions of kernel DLLs: the application's console, reached
// through calls forwarded to its kernel32.dll with the application handles
// that GetStdHandle wrapped.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiCoreConsole : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-console-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS uint32_t GetConsoleCP();
  static QXC_W32_MS int32_t GetConsoleMode(uint64_t console, uint32_t* mode);
  static QXC_W32_MS uint32_t GetConsoleOutputCP();
  static QXC_W32_MS int32_t WriteConsoleA(uint64_t console, const void* text, uint32_t count, uint32_t* written,
                                          void* reserved);
  static QXC_W32_MS int32_t WriteConsoleW(uint64_t console, const void* text, uint32_t count, uint32_t* written,
                                          void* reserved);
};

}  // namespace QXC::W32
