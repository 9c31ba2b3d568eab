// Windows files of the user-mode side: the drive C:\ is a host directory,
// the file root, and nothing outside it can be named. CreateFileA and
// CreateFileW hand every name that is no device name to openHostFile.
//
// Names: "C:\a\b", "\a\b" and "a\b" all name <root>/a/b ('/' works as '\'
// too). Refused with ERROR_ACCESS_DENIED: other drives, "\\server" and
// "\\?\" names, "..", device names (CON, NUL, COM1, ...) as any component,
// alternate streams, and host links that lead out of the root.
#pragma once

#include "win32/types.h"

#include <string>

struct EPROCESS;

constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL SetEndOfFile(HANDLE file);
BOOL DeleteFileA(LPCSTR fileName);

namespace win32 {

// The host directory that stands for C:\ (empty: no drive, every open
// fails with ERROR_PATH_NOT_FOUND). Starts as $ORVANE_FILE_ROOT.
void setFileRoot(const std::string& hostDirectory);
std::string fileRoot();

// The path below the root that a Windows name stands for, or false when the
// name may not be opened.
bool pathBelowRoot(std::string_view name, std::string* relative);

HANDLE openHostFile(LPCSTR fileName, DWORD desiredAccess, DWORD creationDisposition);
// CloseHandle of a host file: false when handle is not one of the
// calling process's files.
bool closeHostFile(HANDLE handle);
// Closes every file of process, as its exit does.
void closeHostFilesOf(EPROCESS* process);

}  // namespace win32
