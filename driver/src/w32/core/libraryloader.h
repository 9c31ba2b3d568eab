// The Win32 library loader of kernel DLLs: LoadLibrary, GetModuleHandle,
// GetProcAddress, GetModuleFileName and FreeLibrary answered inside the
// real-time kernel. A module handle is the image base of a kernel DLL of the
// calling process, the address of an export set that the process's module
// lookup resolves (a virtual module), -1 for the driver's own library, or the
// pseudo image of GetModuleHandle(NULL).
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiCoreLibraryLoader : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-libraryloader-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS int32_t FreeLibrary(uint64_t module);
  [[noreturn]] static QXC_W32_MS void FreeLibraryAndExitThread(uint64_t module, uint32_t exitCode);
  static QXC_W32_MS uint32_t GetModuleFileNameA(uint64_t module, char* buffer, uint32_t size);
  static QXC_W32_MS uint32_t GetModuleFileNameW(uint64_t module, char16_t* buffer, uint32_t size);
  static QXC_W32_MS uint64_t GetModuleHandleA(const char* name);
  static QXC_W32_MS uint64_t GetModuleHandleW(const char16_t* name);
  static QXC_W32_MS int32_t GetModuleHandleExA(uint32_t flags, const char* name, uint64_t* module);
  static QXC_W32_MS int32_t GetModuleHandleExW(uint32_t flags, const char16_t* name, uint64_t* module);
  static QXC_W32_MS uint64_t GetProcAddress(uint64_t module, const char* procName);
  static QXC_W32_MS uint64_t LoadLibraryExA(const char* name, uint64_t file, uint32_t flags);
  static QXC_W32_MS uint64_t LoadLibraryExW(const char16_t* name, uint64_t file, uint32_t flags);

  // Registered by kernel32.dll itself.
  static QXC_W32_MS uint64_t LoadLibraryA(const char* name);
  static QXC_W32_MS uint64_t LoadLibraryW(const char16_t* name);
};

// The module handle of the driver's own library.
constexpr uint64_t kDriverModuleHandle = ~0ull;

// The image base of the calling process's kernel DLL that holds address, or 0.
uint64_t _imageBaseContaining(uint64_t address);

// Sets the calling task's Win32 last-error value.
void _setLastError(uint32_t value);

}  // namespace QXC::W32
