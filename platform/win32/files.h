// Windows files of the user-mode side: the drive C:\ is a host directory,
// the file root, and nothing outside it can be named. CreateFileA and
// CreateFileW hand every name that is no device name to openHostFile.
//
// Names: "C:\a\b", "\a\b" and "a\b" all name <root>/a/b ('/' works as '\'
// too), each component found without regard to case as on Windows.
// Refused with ERROR_ACCESS_DENIED: other drives, "\\server" and "\\?\"
// names, "..", device names (CON, NUL, COM1, ...) as any component,
// alternate streams, and host links that lead out of the root.
#pragma once

#include "win32/modules.h"
#include "win32/path_text.h"
#include "win32/types.h"

#include <string>

struct EPROCESS;

constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

// FILETIME of a host time: 100-ns units since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
// BY_HANDLE_FILE_INFORMATION.
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh, nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh, nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL SetEndOfFile(HANDLE file);
BOOL DeleteFileA(LPCSTR fileName);
// The low 32 bits of the new position (the high ones in *distanceHigh), or
// INVALID_SET_FILE_POINTER with the last error set.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
// FILE_TYPE_DISK for every file of the root.
DWORD GetFileType(HANDLE file);
BOOL GetFileInformationByHandle(HANDLE file, LPVOID information);
// FileBasicInfo (0) and FileStandardInfo (1); ERROR_BAD_LENGTH for a
// buffer too small for the class.
BOOL GetFileInformationByHandleEx(HANDLE file, DWORD infoClass, LPVOID information, DWORD size);
// FileEndOfFileInfo (6) only.
BOOL SetFileInformationByHandle(HANDLE file, DWORD infoClass, LPVOID information, DWORD size);

namespace win32 {

// The host directory that stands for C:\ (empty: no drive, every open
// fails with ERROR_PATH_NOT_FOUND). Starts as $ORVANE_FILE_ROOT.
void setFileRoot(const std::string& hostDirectory);
std::string fileRoot();


HANDLE openHostFile(LPCSTR fileName, DWORD desiredAccess, DWORD creationDisposition);
// CloseHandle of a host file: false when handle is not one of the
// calling process's files.
bool closeHostFile(HANDLE handle);
// Closes every file of process, as its exit does.
void closeHostFilesOf(EPROCESS* process);

// Opens relative (as pathBelowRoot gives it, "." for the root itself)
// beneath the file root with open flags, its components found without
// regard to case: links may not lead out of it. -1
// with errno set on failure.
int openBelowRoot(const std::string& relative, int flags);
// relative with its components in the case the host's folders hold them
// (those not there as given).
std::string inHostCase(const std::string& relative);
// The Win32 error of an errno.
DWORD errorOfErrno(int error);

// A host time as a FILETIME.
FILETIME fileTimeOf(int64_t seconds, int64_t nanoseconds);
// The serial number of the one volume, C:.
constexpr DWORD kVolumeSerialNumber = 0x4F52564E;

// The kernel32.dll exports of the handle-based file functions.
ModuleExports fileExports();

}  // namespace win32
