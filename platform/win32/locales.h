// What the application's kernel32.dll answers about locales: a few named
// locales (en-US, the user's default, de-DE and ja-JP, and the invariant
// one), their names and identifiers and some of their data; comparison and
// case mapping of strings (the same in every locale of the list, as the
// reference answers) and the character types, with the host's Unicode
// character data.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

using LCID = uint32_t;

constexpr DWORD NORM_IGNORECASE = 0x1;
constexpr DWORD LCMAP_LOWERCASE = 0x100;
constexpr DWORD LCMAP_UPPERCASE = 0x200;
constexpr DWORD LOCALE_USE_CP_ACP = 0x40000000;
constexpr DWORD LOCALE_NOUSEROVERRIDE = 0x80000000;
constexpr DWORD LOCALE_SNAME = 0x5C;
constexpr DWORD LOCALE_SENGLANGUAGE = 0x1001;
constexpr DWORD LOCALE_IDEFAULTCODEPAGE = 0xB;
constexpr DWORD LOCALE_IDEFAULTANSICODEPAGE = 0x1004;
constexpr DWORD LCID_INSTALLED = 1;
constexpr DWORD LCID_SUPPORTED = 2;
constexpr DWORD CT_CTYPE1 = 1;
constexpr int32_t CSTR_LESS_THAN = 1;
constexpr int32_t CSTR_EQUAL = 2;
constexpr int32_t CSTR_GREATER_THAN = 3;

LCID GetThreadLocale();
LCID GetUserDefaultLCID();
int32_t GetUserDefaultLocaleName(WCHAR* name, int32_t count);
BOOL IsValidLocale(LCID locale, DWORD flags);
BOOL IsValidLocaleName(const WCHAR* name);
LCID LocaleNameToLCID(const WCHAR* name, DWORD flags);
int32_t LCIDToLocaleName(LCID locale, WCHAR* name, int32_t count, DWORD flags);
int32_t GetLocaleInfoW(LCID locale, DWORD type, WCHAR* data, int32_t count);
int32_t GetLocaleInfoEx(const WCHAR* name, DWORD type, WCHAR* data, int32_t count);
int32_t CompareStringW(LCID locale, DWORD flags, const WCHAR* first, int32_t firstCount, const WCHAR* second,
                       int32_t secondCount);
int32_t CompareStringEx(const WCHAR* name, DWORD flags, const WCHAR* first, int32_t firstCount, const WCHAR* second,
                        int32_t secondCount, void* version, void* reserved, uintptr_t parameter);
int32_t CompareStringA(LCID locale, DWORD flags, const char* first, int32_t firstCount, const char* second,
                       int32_t secondCount);
int32_t LCMapStringW(LCID locale, DWORD flags, const WCHAR* source, int32_t sourceCount, WCHAR* destination,
                     int32_t destinationCount);
int32_t LCMapStringEx(const WCHAR* name, DWORD flags, const WCHAR* source, int32_t sourceCount, WCHAR* destination,
                      int32_t destinationCount, void* version, void* reserved, uintptr_t sortHandle);
int32_t LCMapStringA(LCID locale, DWORD flags, const char* source, int32_t sourceCount, char* destination,
                     int32_t destinationCount);
BOOL GetStringTypeW(DWORD type, const WCHAR* source, int32_t count, WORD* types);

namespace win32 {
ModuleExports localeExports();
}  // namespace win32
