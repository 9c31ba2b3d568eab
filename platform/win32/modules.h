// The libraries of an application: named export tables found by
// LoadLibraryA and GetProcAddress. The application's own code (a test)
// registers the libraries it has; kernel32.dll and advapi32.dll are there
// with the functions that calls forwarded to the application reach.
#pragma once

#include "win32/types.h"

#include <string>
#include <utility>
#include <vector>

using HMODULE = void*;
using FARPROC = void*;

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

namespace win32 {

using ModuleExports = std::vector<std::pair<std::string, void*>>;

// Names are matched without regard to case; a later registration replaces
// an earlier one.
void registerModule(const std::string& fileName, ModuleExports exports);
void unregisterModule(const std::string& fileName);

// What ExitThread throws: the thread's own function catches it and ends.
struct ThreadExit {
  DWORD code;
};

}  // namespace win32

HMODULE LoadLibraryA(const char* fileName);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);
DWORD GetCurrentThreadId();
[[noreturn]] void ExitThread(DWORD code);
