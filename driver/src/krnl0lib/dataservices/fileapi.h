// The driver's internal file interface: seven functions on file handles,
// used by the kernel-DLL loader, the XML files and the Win32 file
// emulation. They have neither a dispatch code nor an ordinal. A handle
// names a memory file, a Windows file (both made by the application's file
// agent) or a disk file (opened here on a partition handle).
#pragma once

#include <cstdint>

namespace QXC {

// Modes of QX_openFile.
constexpr uint32_t QX_FILE_CREATE = 0x01;
constexpr uint32_t QX_FILE_OPEN = 0x02;
constexpr uint32_t QX_FILE_APPEND = 0x04;
constexpr uint32_t QX_FILE_TRUNCATE = 0x08;
constexpr uint32_t QX_FILE_READ = 0x10;
constexpr uint32_t QX_FILE_WRITE = 0x20;

// Seek modes.
constexpr int32_t QX_FILE_BEGIN = 0;
constexpr int32_t QX_FILE_CURRENT = 1;
constexpr int32_t QX_FILE_END = 2;

// Results of disk files: the partition holds no file system; the file to
// create exists; the file is open through another disk file.
constexpr int32_t QXERROR_NO_FILESYSTEM = 0x2C000000;
constexpr int32_t QXERROR_FILE_EXISTS = 0x2C020000;
constexpr int32_t QXERROR_FILE_IN_USE = 0x2C030000;

// Open the file for this caller alone.
constexpr uint32_t QXF_FILE_EXCLUSIVE = 0x00008000;
// QX_closeFile: cut the file at the current position.
constexpr uint32_t QXF_FILE_CUT = 0x00000004;

// hPartition 0 opens a Windows file through the application's file agent.
int QX_openFile(int32_t* phFile, int32_t hPartition, const char* pathName, int32_t mode, int64_t maxSize,
                int32_t flags);
int QX_closeFile(int32_t hFile, int32_t flags);
int QX_readFile(int32_t hFile, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags);
int QX_writeFile(int32_t hFile, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags);
int QX_setFileOffset(int32_t hFile, int64_t offset, int32_t seekMode, int32_t flags);
int QX_getFileOffset(int32_t hFile, int64_t* pOffset, int32_t flags);
int QX_getFileSize(int32_t hFile, int64_t* pSize, int32_t flags);

}  // namespace QXC
