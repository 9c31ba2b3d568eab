// What the application's kernel32.dll answers about names on its one drive,
// C:\ (the file root): directories, deletion, attributes, searches, full
// path names, drive types and the volume. Names are checked as
// pathBelowRoot checks them: nothing outside the root can be named, and a
// refused name fails with ERROR_ACCESS_DENIED. A call that succeeds leaves
// the last error as it was, as Windows's do.
#pragma once

#include "win32/files.h"
#include "win32/modules.h"
#include "win32/types.h"

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
constexpr DWORD DRIVE_FIXED = 3;

// WIN32_FILE_ATTRIBUTE_DATA.
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  DWORD nFileSizeHigh, nFileSizeLow;
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);

// WIN32_FIND_DATAA and WIN32_FIND_DATAW.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  DWORD nFileSizeHigh, nFileSizeLow;
  DWORD dwReserved0, dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAA) == 320);
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  DWORD nFileSizeHigh, nFileSizeLow;
  DWORD dwReserved0, dwReserved1;
  WCHAR cFileName[260];
  WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);

BOOL CreateDirectoryA(LPCSTR path, LPVOID security);
BOOL CreateDirectoryW(LPCWSTR path, LPVOID security);
BOOL RemoveDirectoryA(LPCSTR path);
BOOL RemoveDirectoryW(LPCWSTR path);
BOOL DeleteFileW(LPCWSTR name);
DWORD GetFileAttributesA(LPCSTR name);
DWORD GetFileAttributesW(LPCWSTR name);
// Only GetFileExInfoStandard (0) is known.
BOOL GetFileAttributesExA(LPCSTR name, DWORD level, LPVOID information);
BOOL GetFileAttributesExW(LPCWSTR name, DWORD level, LPVOID information);
// A search of one folder for a last component with * and ? (case does not
// matter); "." and ".." come first in a folder other than the root, the
// other names in their sorted order.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
HANDLE FindFirstFileExA(LPCSTR pattern, DWORD level, WIN32_FIND_DATAA* data, DWORD searchOp, LPVOID filter,
                        DWORD flags);
HANDLE FindFirstFileExW(LPCWSTR pattern, DWORD level, WIN32_FIND_DATAW* data, DWORD searchOp, LPVOID filter,
                        DWORD flags);
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data);
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE search);
// The name made absolute on C:\ (from the current directory C:\) with "."
// and ".." folded; pure text, nothing is looked up.
DWORD GetFullPathNameA(LPCSTR name, DWORD length, char* buffer, char** filePart);
DWORD GetFullPathNameW(LPCWSTR name, DWORD length, WCHAR* buffer, WCHAR** filePart);
DWORD GetDriveTypeA(LPCSTR root);
DWORD GetDriveTypeW(LPCWSTR root);
DWORD GetLogicalDriveStringsW(DWORD length, WCHAR* buffer);
BOOL GetVolumeInformationW(LPCWSTR root, WCHAR* volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, WCHAR* fileSystemName,
                           DWORD fileSystemNameSize);

// "<path>\<up to 3 prefix characters><unique in hex>.tmp" for a non-zero
// unique, which it answers; no file is made (a zero unique, make a file of
// a free name, is not supported here).
DWORD GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, DWORD unique, WCHAR* name);
// "C:" names \Device\HarddiskVolume1; a null name lists "C:".
DWORD QueryDosDeviceW(LPCWSTR device, WCHAR* target, DWORD size);
// Refused as Windows refuses a program without the privilege: links could
// lead out of the drive.
BOOL CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags);

namespace win32 {
ModuleExports fileNameExports();
// Ends the searches of process, as its exit does.
void closeSearchesOf(EPROCESS* process);
}  // namespace win32
