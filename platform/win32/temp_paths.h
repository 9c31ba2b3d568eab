// What the application's kernel32.dll answers about its files: the file-API
// code page, the temporary directory, temporary file names and the logical drives. The sandbox
// root stands for C:\, the only drive.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

BOOL AreFileApisANSI();
// The length without the terminator when size holds the path and its
// terminator, else the size needed; the buffer is not touched then.
uint32_t GetTempPathA(uint32_t size, char* buffer);
uint32_t GetTempPathW(uint32_t size, WCHAR* buffer);
// "C:\" and the empty string after it; the length without the last
// terminator, or the size needed when the buffer is too small.
uint32_t GetLogicalDriveStringsA(uint32_t size, char* buffer);

// "<path>\<up to 3 prefix characters><unique in hex>.TMP" for a non-zero
// unique, which it answers; no file is made. A zero unique (make a file of
// a free name) is not supported here.
uint32_t GetTempFileNameA(const char* path, const char* prefix, uint32_t unique, char* name);

namespace win32 {
ModuleExports tempPathExports();
}  // namespace win32
