// The small libraries that run wholly here: winmm.dll's millisecond clock,
// shlwapi.dll's path helper and dbghelp.dll's walk of the loaded kernel DLLs.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiWinMM : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"winmm.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // UTC milliseconds since 1601, modulo 2^32: not the time since start.
  static QXC_W32_MS uint32_t timeGetTime();
};

class ApiShlwApi : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"shlwapi.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS char16_t* PathRemoveBackslashW(char16_t* path);
};

class ApiDbgHelp : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"dbghelp.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  using Callback32 = QXC_W32_MS int32_t (*)(const char* name, uint32_t base, uint32_t size, void* context);
  using Callback64 = QXC_W32_MS int32_t (*)(const char* name, uint64_t base, uint32_t size, void* context);
  // Only the calling process, named by its pseudo handle, is walked.
  static QXC_W32_MS int32_t EnumerateLoadedModules(void* process, Callback32 callback, void* context);
  static QXC_W32_MS int32_t EnumerateLoadedModules64(void* process, Callback64 callback, void* context);
};

}  // namespace QXC::W32
