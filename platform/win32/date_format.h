// The application's date and time formatting (en-US pictures), as far as
// the calls forwarded from kernel DLLs need them (case mapping is locales.h's).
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

namespace win32 {
ModuleExports dateFormatExports();
}  // namespace win32
