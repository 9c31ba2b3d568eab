// The process environment of an application as kernel32.dll keeps it: its
// variables, current directory, command line, standard handles and console.
// Every simulated process has its own; the console is a text that tests
// read back.
#pragma once

#include "win32/types.h"

#include <string>
#include <vector>

constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD STD_INPUT_HANDLE = DWORD(-10);
constexpr DWORD STD_OUTPUT_HANDLE = DWORD(-11);
constexpr DWORD STD_ERROR_HANDLE = DWORD(-12);

using LPSTR = char*;
using LPWSTR = WCHAR*;
using UINT = uint32_t;

namespace win32 {

// What WriteConsole wrote in the calling thread's process so far.
std::string consoleOutput();

// Replaces the calling thread's process's variables ("NAME=value" each);
// how many environment blocks all processes were handed and freed so far.
void setEnvironmentStrings(const std::vector<std::string>& variables);
int environmentBlocksHandedOut();
int environmentBlocksFreed();

}  // namespace win32

LPSTR GetCommandLineA();
LPWSTR GetCommandLineW();
LPSTR GetEnvironmentStrings();
LPWSTR GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsA(LPSTR block);
BOOL FreeEnvironmentStringsW(LPWSTR block);
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
DWORD GetCurrentDirectoryA(DWORD length, LPSTR buffer);
DWORD GetCurrentDirectoryW(DWORD length, LPWSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);
BOOL SetCurrentDirectoryW(LPCWSTR path);
HANDLE GetStdHandle(DWORD which);
UINT GetConsoleCP();
UINT GetConsoleOutputCP();
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);
BOOL WriteConsoleA(HANDLE console, LPCVOID text, DWORD count, LPDWORD written, LPVOID reserved);
BOOL WriteConsoleW(HANDLE console, LPCVOID text, DWORD count, LPDWORD written, LPVOID reserved);
