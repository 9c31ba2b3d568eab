// kernel32.dll's own exports that the application's kernel32 answers: the
// file-API mode, the temporary path and the logical drives.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

struct Kernel32Forwarded {
  static QX_MSABI int32_t AreFileApisANSI();
  static QX_MSABI uint32_t GetTempPathA(uint32_t size, char* buffer);
  static QX_MSABI uint32_t GetTempPathW(uint32_t size, char16_t* buffer);
  static QX_MSABI uint32_t GetLogicalDriveStringsA(uint32_t size, char* buffer);
  static QX_MSABI uint32_t GetTempFileNameA(const char* path, const char* prefix, uint32_t unique, char* name);
};

}  // namespace QXC::W32
