// The file of a loaded library and debug output, for user-mode libraries.
#pragma once

#include "win32/modules.h"
#include "win32/system_info.h"
#include "win32/types.h"

// The library that holds address (its instance handle); null when none does.
HMODULE win32ModuleOfAddress(const void* address);
// The host path of the library file of the instance, cut to size - 1
// characters; the number of characters written.
DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size);
// Removes the last path component ("\" or "/"); TRUE when one was removed.
BOOL PathRemoveFileSpecA(char* path);
// Debug output: OutputDebugStringA of win32/system_info.h.
