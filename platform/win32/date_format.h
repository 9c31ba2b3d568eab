// The application's date and time formatting (en-US pictures) and case
// mapping, as far as the calls forwarded from kernel DLLs need them.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

// SYSTEMTIME: year, month, day of week, day, hour, minute, second, milliseconds.
int32_t GetDateFormatA(DWORD locale, DWORD flags, const uint16_t* date, const char* format, char* out, int32_t size);
int32_t GetDateFormatW(DWORD locale, DWORD flags, const uint16_t* date, const WCHAR* format, WCHAR* out,
                       int32_t size);
int32_t GetDateFormatEx(const WCHAR* locale, DWORD flags, const uint16_t* date, const WCHAR* format, WCHAR* out,
                        int32_t size, const WCHAR* calendar);
int32_t GetTimeFormatEx(const WCHAR* locale, DWORD flags, const uint16_t* time, const WCHAR* format, WCHAR* out,
                        int32_t size);

// LCMAP_LOWERCASE and LCMAP_UPPERCASE of ASCII text; a negative source
// length takes the text with its terminator.
int32_t LCMapStringA(DWORD locale, DWORD flags, const char* source, int32_t sourceLength, char* out, int32_t size);

namespace win32 {
ModuleExports dateFormatExports();
}  // namespace win32
