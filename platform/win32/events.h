// Win32 events and the waits on them, for the user-mode programs and
// libraries (the GenTL producer) that run in the application's process.
//
// Waits count in the host's time: a user-mode library runs before any
// simulated machine exists (the producer brings its driver up later).
// CloseHandle closes an event as it closes a device handle.
#pragma once

#include "win32/types.h"

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD INFINITE = 0xFFFFFFFF;

HANDLE CreateEventA(LPVOID securityAttributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// waitAll is not offered (FALSE only); the lowest signalled index wins.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds);

namespace win32 {
// True when the handle named an event, which is then closed.
bool closeEvent(HANDLE object);
}  // namespace win32
