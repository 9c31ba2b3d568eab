// The locale and code-page exports of kernel DLLs. The kernel holds no
// locale data: every answer is the application's kernel32's, on this call
// or, for the five cached exports, on the same call made before on this
// thread.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

struct LocaleExports {
  static QXC_W32_MS uint32_t GetACP();
  static QXC_W32_MS uint32_t GetOEMCP();
  static QXC_W32_MS uint32_t GetThreadLocale();
  static QXC_W32_MS uint32_t GetUserDefaultLCID();
  static QXC_W32_MS int32_t GetCPInfo(uint32_t codePage, void* info);
  static QXC_W32_MS int32_t GetLocaleInfoEx(const char16_t* localeName, uint32_t type, char16_t* data,
                                            int32_t count);
  static QXC_W32_MS int32_t GetLocaleInfoW(uint32_t locale, uint32_t type, char16_t* data, int32_t count);
  static QXC_W32_MS int32_t GetUserDefaultLocaleName(char16_t* name, int32_t count);
  static QXC_W32_MS int32_t IsValidCodePage(uint32_t codePage);
  static QXC_W32_MS int32_t IsValidLocale(uint32_t locale, uint32_t flags);
  static QXC_W32_MS int32_t IsValidLocaleName(const char16_t* localeName);
  static QXC_W32_MS int32_t LCMapStringW(uint32_t locale, uint32_t flags, const char16_t* source, int32_t sourceCount,
                                         char16_t* destination, int32_t destinationCount);
  static QXC_W32_MS int32_t LCMapStringEx(const char16_t* localeName, uint32_t flags, const char16_t* source,
                                          int32_t sourceCount, char16_t* destination, int32_t destinationCount,
                                          void* versionInformation, void* reserved, uint64_t sortHandle);
  static QXC_W32_MS uint32_t LocaleNameToLCID(const char16_t* name, uint32_t flags);
  static QXC_W32_MS int32_t LCIDToLocaleName(uint32_t locale, char16_t* name, int32_t count, uint32_t flags);
  static QXC_W32_MS int32_t CompareStringA(uint32_t locale, uint32_t flags, const char* first, int32_t firstCount,
                                           const char* second, int32_t secondCount);
};

}  // namespace QXC::W32

#define QXC_W32_BODY_locale(Self, name) (&::QXC::W32::LocaleExports::name)
// The core miscellaneous set's mapping, shared under the localization names.
#define QXC_W32_BODY_misc(Self, name) (&::QXC::W32::ApiCoreMisc::name)
