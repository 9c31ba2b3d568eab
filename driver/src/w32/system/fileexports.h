// The exports of the two file API sets, shared by both versions and by
// kernel32.dll: the handle-based natives over the driver's file service,
// with Windows handles of the application forwarded; the name-based
// functions, all forwarded to the application's kernel32.dll; and the file
// time conversions, native.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// Gives the emulated file functions one set of static entry points, with the value types and
// structure sizes they exchange with the caller. ApiCoreFile keeps no data of its own: a
// handle-based call looks its HANDLE up again and finds the state, such as a position, in the
// object behind it, so a successful CreateFileA or CreateFileW has to come first. The time
// functions need no handle and work on the caller's structures alone. The macro at the end turns a
// name from an export row into the address of the member so named, so renaming a member here
// breaks its row.
struct FileTime {
  // The two halves make one count of 100-nanosecond ticks, high half first: high 1 and low 0 is
  // 4294967296.
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
// FileTimeToSystemTime fills this on success and leaves it untouched when it returns 0.
struct SystemTime {
  // The day of the week sits between month and day and counts from Sunday as 0; 1601-01-01 gives
  // 1.
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
// The caller's code has its own compiled layout of both structures, so a size that drifted here
// would make a write miss its fields or run past them.
static_assert(sizeof(FileTime) == 8 && sizeof(SystemTime) == 16);

// The sizes of the Win32 structures that travel whole.
constexpr int32_t kFindDataASize = 320;
// The fixed part of 44 bytes is the same in both forms; 260 and 14 two-byte units add 548 and make
// 592, while single bytes add 274 and make 318, padded to 320.
constexpr int32_t kFindDataWSize = 592;
// Attributes take 4 bytes, three file times 24 and the two size halves 8.
constexpr int32_t kFileAttributeDataSize = 36;
// Attributes take 4 bytes, three file times 24 and six more 32-bit values 24. The row
// Handle_InOut52 of the forwarder signatures carries the same number.
constexpr int32_t kByHandleFileInformationSize = 52;

// No function here needs an instance. The members marked QXC_W32_MS are the exports;
// _helperFileToWinHandle lacks the mark and serves the C++ code.
struct ApiCoreFile {
  // Handles and their files.
  static QXC_W32_MS uint64_t CreateFileA(const char* name, uint32_t access, uint32_t share, void* security,
                                         uint32_t disposition, uint32_t flags, uint64_t templateFile);
  // Narrows the name and ends in CreateFileA, so both forms share one choice between a native and
  // a forwarded open.
  static QXC_W32_MS uint64_t CreateFileW(const char16_t* name, uint32_t access, uint32_t share, void* security,
                                         uint32_t disposition, uint32_t flags, uint64_t templateFile);
  static QXC_W32_MS int32_t ReadFile(uint64_t file, void* buffer, uint32_t bytes, uint32_t* read, void* overlapped);
  static QXC_W32_MS int32_t WriteFile(uint64_t file, const void* buffer, uint32_t bytes, uint32_t* written,
                                      void* overlapped);
  // A returned 0xFFFFFFFF can be an error or the low half of a real position; the last error, 0
  // after a native success, tells them apart.
  static QXC_W32_MS uint32_t SetFilePointer(uint64_t file, int32_t distance, int32_t* distanceHigh, uint32_t method);
  static QXC_W32_MS int32_t SetFilePointerEx(uint64_t file, int64_t distance, int64_t* newPosition, uint32_t method);
  // Returns the low half of the size; without sizeHigh a caller cannot tell 10 bytes from 4 GiB
  // and 10 bytes.
  static QXC_W32_MS uint32_t GetFileSize(uint64_t file, uint32_t* sizeHigh);
  static QXC_W32_MS uint32_t GetFileType(uint64_t file);
  static QXC_W32_MS int32_t GetFileInformationByHandle(uint64_t file, void* information);
  // The meaning of information depends on infoClass, so its length comes from the caller in bytes
  // and not from a constant.
  static QXC_W32_MS int32_t GetFileInformationByHandleEx(uint64_t file, uint32_t infoClass, void* information,
                                                         uint32_t bytes);
  static QXC_W32_MS int32_t SetFileInformationByHandle(uint64_t file, uint32_t infoClass, void* information,
                                                       uint32_t bytes);
  // The application's handle behind a HANDLE, or -1.
  static uint64_t _helperFileToWinHandle(uint64_t file);

  // Names: directories, attributes, searches, paths, drives and volumes.
  static QXC_W32_MS int32_t CreateDirectoryA(const char* path, void* security);
  static QXC_W32_MS int32_t CreateDirectoryW(const char16_t* path, void* security);
  static QXC_W32_MS int32_t DeleteFileA(const char* name);
  static QXC_W32_MS int32_t DeleteFileW(const char16_t* name);
  static QXC_W32_MS int32_t RemoveDirectoryA(const char* path);
  static QXC_W32_MS int32_t RemoveDirectoryW(const char16_t* path);
  static QXC_W32_MS uint32_t GetDriveTypeA(const char* root);
  static QXC_W32_MS uint32_t GetDriveTypeW(const char16_t* root);
  static QXC_W32_MS uint32_t GetFileAttributesA(const char* name);
  static QXC_W32_MS uint32_t GetFileAttributesW(const char16_t* name);
  static QXC_W32_MS int32_t GetFileAttributesExA(const char* name, uint32_t level, void* information);
  static QXC_W32_MS int32_t GetFileAttributesExW(const char16_t* name, uint32_t level, void* information);
  static QXC_W32_MS uint64_t FindFirstFileA(const char* name, void* findData);
  static QXC_W32_MS uint64_t FindFirstFileW(const char16_t* name, void* findData);
  static QXC_W32_MS uint64_t FindFirstFileExA(const char* name, uint32_t level, void* findData, uint32_t searchOp,
                                              uint64_t filter, uint32_t flags);
  static QXC_W32_MS uint64_t FindFirstFileExW(const char16_t* name, uint32_t level, void* findData, uint32_t searchOp,
                                              uint64_t filter, uint32_t flags);
  static QXC_W32_MS int32_t FindNextFileA(uint64_t search, void* findData);
  static QXC_W32_MS int32_t FindNextFileW(uint64_t search, void* findData);
  static QXC_W32_MS int32_t FindClose(uint64_t search);
  static QXC_W32_MS uint32_t GetFullPathNameA(const char* name, uint32_t length, char* buffer, char** filePart);
  static QXC_W32_MS uint32_t GetFullPathNameW(const char16_t* name, uint32_t length, char16_t* buffer,
                                              char16_t** filePart);
  static QXC_W32_MS uint32_t GetLogicalDriveStringsW(uint32_t length, char16_t* buffer);
  static QXC_W32_MS uint32_t GetTempFileNameW(const char16_t* path, const char16_t* prefix, uint32_t unique,
                                              char16_t* name);
  static QXC_W32_MS int32_t GetVolumeInformationW(const char16_t* root, char16_t* volumeName, uint32_t volumeNameSize,
                                                  uint32_t* serialNumber, uint32_t* maximumComponentLength,
                                                  uint32_t* fileSystemFlags, char16_t* fileSystemName,
                                                  uint32_t fileSystemNameSize);
  static QXC_W32_MS uint32_t QueryDosDeviceW(const char16_t* device, char16_t* targetPath, uint32_t size);
  // The result is a one-byte BOOLEAN, unlike the 32-bit BOOL of its neighbours.
  static QXC_W32_MS uint8_t CreateSymbolicLinkW(const char16_t* link, const char16_t* target, uint32_t flags);

  // File times.
  static QXC_W32_MS int32_t CompareFileTime(const FileTime* first, const FileTime* second);
  // Copies the time unchanged and returns 1, as local time equals UTC here.
  static QXC_W32_MS int32_t FileTimeToLocalFileTime(const FileTime* time, FileTime* local);
  // Returns 0 for a time whose top bit is set, before it writes any field.
  static QXC_W32_MS int32_t FileTimeToSystemTime(const FileTime* time, SystemTime* fields);
};

}  // namespace QXC::W32

// The rows of the file API sets name these bodies.
#define QXC_W32_BODY_coreFile(Self, name) (&::QXC::W32::ApiCoreFile::name)
