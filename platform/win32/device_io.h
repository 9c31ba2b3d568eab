// Device access from user mode: CreateFile on a device name, DeviceIoControl
// and CloseHandle, answered by the kernel's I/O manager for the calling
// thread's process.
//
// Names: "\\.\X" is the DOS device X (\??\X), "\\?\X" likewise, and
// "\\.\GLOBALROOT\Device\X" names \Device\X directly. When a name does not
// exist yet, the drivers of devices that are waiting for their driver are
// loaded first (the first open of the driver's device loads it).
#pragma once

#include "win32/types.h"

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPVOID overlapped);
BOOL CloseHandle(HANDLE object);
DWORD GetLastError();
void SetLastError(DWORD error);

namespace win32 {
// The Win32 error for a kernel status.
DWORD errorOf(NTSTATUS status);
}  // namespace win32
