// What the application's kernel32.dll answers to the calls that kernel DLLs
// forward to it: the system and Windows directories, the version records,
// the startup information, the command line, the main module and the debug
// output.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <string>
#include <vector>


uint32_t GetSystemDirectoryA(char* buffer, uint32_t size);
uint32_t GetSystemDirectoryW(WCHAR* buffer, uint32_t size);
uint32_t GetWindowsDirectoryA(char* buffer, uint32_t size);
uint32_t GetWindowsDirectoryW(WCHAR* buffer, uint32_t size);
// OSVERSIONINFO(EX)A/W, told apart by their first field.
BOOL GetVersionExA(void* info);
BOOL GetVersionExW(void* info);
// STARTUPINFOA/W, 104 bytes each.
void GetStartupInfoA(void* info);
void GetStartupInfoW(void* info);
const char* GetCommandLineA();
const WCHAR* GetCommandLineW();
// Only the main module (a null name) is answered.
HMODULE GetModuleHandleA(const char* name);
// A fresh copy of the environment per call; each must be freed.
char* GetEnvironmentStrings();
WCHAR* GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsA(char* block);
BOOL FreeEnvironmentStringsW(WCHAR* block);
// FORMAT_MESSAGE_FROM_SYSTEM for the common error codes (Windows' texts) and
// FORMAT_MESSAGE_FROM_STRING, both without inserts.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD id, DWORD language, char* buffer, DWORD size,
                     void* arguments);
DWORD FormatMessageW(DWORD flags, const void* source, DWORD id, DWORD language, WCHAR* buffer, DWORD size,
                     void* arguments);
void OutputDebugStringA(const char* text);
void OutputDebugStringW(const WCHAR* text);

namespace win32 {

// The texts given to OutputDebugStringA/W so far (wide ones narrowed).
std::vector<std::string> debugOutput();
void clearDebugOutput();

// The environment that GetEnvironmentStrings answers ("NAME=value" each),
// and how many blocks were handed out and freed so far.
void setEnvironmentStrings(const std::vector<std::string>& variables);
int environmentBlocksHandedOut();
int environmentBlocksFreed();

// The kernel32.dll exports of this file.
ModuleExports systemInfoExports();

}  // namespace win32
