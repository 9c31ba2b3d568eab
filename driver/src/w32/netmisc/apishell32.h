// shell32.dll for kernel DLLs: the shell folders are the application's, so
// every call travels to the application's shell32.dll; a known folder's
// path comes back as a copy in driver memory, released by CoTaskMemFree.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiShell32 : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"shell32.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS int32_t SHGetFolderPathA(uint64_t window, int32_t csidl, uint64_t token, uint32_t flags,
                                             char* path);
  static QXC_W32_MS int32_t SHGetFolderPathW(uint64_t window, int32_t csidl, uint64_t token, uint32_t flags,
                                             char16_t* path);
  static QXC_W32_MS int32_t SHGetFolderPathAndSubDirA(uint64_t window, int32_t csidl, uint64_t token,
                                                      uint32_t flags, const char* subDir, char* path);
  static QXC_W32_MS int32_t SHGetFolderPathAndSubDirW(uint64_t window, int32_t csidl, uint64_t token,
                                                      uint32_t flags, const char16_t* subDir, char16_t* path);
  static QXC_W32_MS int32_t SHGetKnownFolderPath(const void* folder, uint32_t flags, uint64_t token,
                                                 char16_t** path);
};

}  // namespace QXC::W32
