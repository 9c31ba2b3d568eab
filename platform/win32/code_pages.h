// What the application's kernel32.dll answers about code pages: the ANSI
// (1252) and OEM (437) code pages, their descriptions and the conversions
// between UTF-16 and the code pages 1252, 437, 932 (Shift-JIS) and 65001
// (UTF-8). The single- and double-byte tables are read from the host's
// iconv converters, not written here; what Windows answers for bytes that
// iconv does not map (and for invalid input) follows the reference.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD MB_PRECOMPOSED = 0x1;
constexpr DWORD MB_COMPOSITE = 0x2;
constexpr DWORD MB_USEGLYPHCHARS = 0x4;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr DWORD WC_COMPOSITECHECK = 0x200;
constexpr DWORD WC_DISCARDNS = 0x10;
constexpr DWORD WC_SEPCHARS = 0x20;
constexpr DWORD WC_DEFAULTCHAR = 0x40;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;
constexpr uint32_t CP_ACP = 0;
constexpr uint32_t CP_OEMCP = 1;
constexpr uint32_t CP_UTF8 = 65001;

uint32_t GetACP();
uint32_t GetOEMCP();
BOOL IsValidCodePage(uint32_t codePage);
// CPINFO: MaxCharSize, DefaultChar[2], LeadByte[12].
BOOL GetCPInfo(uint32_t codePage, void* info);
int32_t MultiByteToWideChar(uint32_t codePage, DWORD flags, const char* input, int32_t inputLength, WCHAR* output,
                            int32_t outputCapacity);
int32_t WideCharToMultiByte(uint32_t codePage, DWORD flags, const WCHAR* input, int32_t inputLength, char* output,
                            int32_t outputCapacity, const char* defaultChar, BOOL* usedDefault);

namespace win32 {
// The code page that CP_ACP, CP_OEMCP and the others name; 0 when none.
uint32_t resolvedCodePage(uint32_t codePage);
ModuleExports codePageExports();
}  // namespace win32
