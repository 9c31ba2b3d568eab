// The exports of the core API sets, one list of rows per provider (the rows'
// form is told in w32exports.h). The sets' own exports only: a versioned set
// also holds those of its previous version.
#pragma once

// Each list is a macro that applies the macro given as X to its rows, so it produces nothing until
// a registration expands it. The last number is the parameter count: WriteConsoleW has 5, namely
// console, text, count, written and reserved. Every row but the last needs its trailing backslash,
// or the list ends early.
#define QXC_W32_API_CORE_CONSOLE(X) \
  X(own, GetConsoleCP, 0)     \
  X(own, GetConsoleOutputCP, 0) \
  X(own, GetConsoleMode, 2)       \
  X(own, WriteConsoleA, 5)        \
  X(own, WriteConsoleW, 5)

#define QXC_W32_API_CORE_DATETIME_V110(X) \
  X(own, GetDateFormatA, 6)         \
  X(own, GetDateFormatW, 6)

// The counts differ because GetDateFormatEx takes a calendar argument that GetTimeFormatEx lacks.
#define QXC_W32_API_CORE_DATETIME_V111(X) \
  X(own, GetDateFormatEx, 7)        \
  X(own, GetTimeFormatEx, 6)

// A constant 0 from IsDebuggerPresent means that no debugger is attached, so DLLs skip code they
// reserve for one.
#define QXC_W32_API_CORE_DEBUG(X)      \
  X(own, OutputDebugStringA, 1)  \
  X(own, OutputDebugStringW, 1)  \
  X(returns0, IsDebuggerPresent, 0)

// SetErrorMode is specified to return the previous mode. The constant 0 reads as the system
// default, whatever mode was set before.
#define QXC_W32_API_CORE_ERROR(X)               \
  X(own, GetLastError, 0)                       \
  X(exceptions, RaiseException, 4)              \
  X(own, SetLastError, 1)                       \
  X(own, SetUnhandledExceptionFilter, 1)        \
  X(own, UnhandledExceptionFilter, 1)           \
  X(returns0, SetErrorMode, 1)

// The four functions work on the same slot indexes: one that FlsAlloc hands out must be understood
// by the other three, so they have to stay with one implementation.
#define QXC_W32_API_CORE_FIBERS_V110(X) \
  X(fibers, FlsAlloc, 1)                \
  X(fibers, FlsFree, 1)                 \
  X(fibers, FlsGetValue, 1)             \
  X(fibers, FlsSetValue, 2)

// TRUE tells the caller that its thread already is a fiber, so code that would otherwise convert
// the thread first skips that step.
#define QXC_W32_API_CORE_FIBERS_V111(X) \
  X(returnsTrue, IsThreadAFiber, 0)

#define QXC_W32_API_CORE_HANDLE(X) \
  X(own, DuplicateHandle, 7)     \
  X(own, CloseHandle, 1)

// HeapValidate's constant 1 reads as an intact heap and says nothing about the heap's real state.
// For HeapSetInformation, 1 reads as success.
#define QXC_W32_API_CORE_HEAP(X)      \
  X(own, GetProcessHeap, 0)           \
  X(own, HeapAlloc, 3)                \
  X(own, HeapCreate, 3)               \
  X(own, HeapDestroy, 1)              \
  X(own, HeapFree, 3)                 \
  X(own, HeapReAlloc, 4)              \
  X(returns1, HeapSetInformation, 4)  \
  X(own, HeapSize, 3)                 \
  X(returns1, HeapValidate, 3)

// By the Win32 contract, InterlockedIncrement and InterlockedDecrement return the new value, but
// InterlockedExchangeAdd returns the old one: starting from 5, an increment returns 6 and an
// exchange-add of 1 returns 5. The SList functions share one header layout, so they can only be
// changed together.
#define QXC_W32_API_CORE_INTERLOCKED(X)  \
  X(own, InitializeSListHead, 1)         \
  X(own, InterlockedCompareExchange, 3)  \
  X(own, InterlockedDecrement, 1)        \
  X(own, InterlockedExchange, 2)         \
  X(own, InterlockedExchangeAdd, 2)      \
  X(own, InterlockedFlushSList, 1)       \
  X(own, InterlockedIncrement, 1)        \
  X(own, InterlockedPopEntrySList, 1)    \
  X(own, InterlockedPushEntrySList, 2)   \
  X(own, QueryDepthSList, 1)

// The constants read differently to a caller: 0 from DisableThreadLibraryCalls means failure, and
// 1 from SetDefaultDllDirectories means success. For loading, only the Ex forms are listed.
#define QXC_W32_API_CORE_LIBRARY_LOADER(X)      \
  X(returns0, DisableThreadLibraryCalls, 1)     \
  X(own, FreeLibrary, 1)                        \
  X(own, FreeLibraryAndExitThread, 2)           \
  X(ownCases, GetModuleFileNameA, 3)            \
  X(ownCases, GetModuleFileNameW, 3)            \
  X(own, GetModuleHandleA, 1)                   \
  X(own, GetModuleHandleExA, 3)                 \
  X(own, GetModuleHandleExW, 3)                 \
  X(own, GetModuleHandleW, 1)                   \
  X(own, GetProcAddress, 2)                     \
  X(own, LoadLibraryExA, 3)                     \
  X(own, LoadLibraryExW, 3)                     \
  X(returns1, SetDefaultDllDirectories, 1)

#define QXC_W32_API_CORE_MEMORY(X)      \
  X(own, CreateFileMappingW, 6)      \
  X(own, MapViewOfFile, 5)           \
  X(own, UnmapViewOfFile, 1)       \
  X(own, VirtualAlloc, 4)               \
  X(own, VirtualFree, 3)                \
  X(own, VirtualProtect, 4)             \
  X(own, VirtualQuery, 3)

// FormatMessage can allocate its output buffer itself, and the caller then frees it with
// LocalFree, so those rows must agree on the allocator. Sleep is also in the synch V120 list, so
// DLLs find it under either library name.
#define QXC_W32_API_CORE_MISC(X)       \
  X(forwarded, EnumSystemLocalesA, 2)  \
  X(own, FormatMessageA, 7)      \
  X(own, FormatMessageW, 7)      \
  X(own, LCMapStringA, 6)        \
  X(own, LocalAlloc, 2)             \
  X(own, LocalFree, 1)              \
  X(own, SetHandleCount, 1)         \
  X(own, Sleep, 1)                  \
  X(own, lstrcmpA, 2)               \
  X(own, lstrcmpW, 2)               \
  X(own, lstrlenA, 1)               \
  X(own, lstrlenW, 1)

// GetEnvironmentStrings without a suffix is the ANSI form: its block goes back through
// FreeEnvironmentStringsA, and that of GetEnvironmentStringsW through FreeEnvironmentStringsW.
#define QXC_W32_API_CORE_PROCESS_ENVIRONMENT(X) \
  X(own, GetCurrentDirectoryA, 2)         \
  X(own, GetCurrentDirectoryW, 2)         \
  X(own, GetEnvironmentVariableA, 3)      \
  X(own, GetEnvironmentVariableW, 3)      \
  X(own, GetStdHandle, 1)                 \
  X(own, SetCurrentDirectoryA, 1)         \
  X(own, SetCurrentDirectoryW, 1)         \
  X(own, SetEnvironmentVariableA, 2)      \
  X(own, SetEnvironmentVariableW, 2)      \
  X(own, FreeEnvironmentStringsA, 1)         \
  X(own, FreeEnvironmentStringsW, 1)         \
  X(own, GetCommandLineA, 0)                 \
  X(own, GetCommandLineW, 0)                 \
  X(own, GetEnvironmentStrings, 0)           \
  X(own, GetEnvironmentStringsW, 0)

// Thread priority is answered with constants: a DLL that sets priority 2 is told 1, success, yet
// reads back 0, which is the normal priority. The missing rows keep CreateRemoteThreadEx together
// with the attribute-list functions that prepare its argument. FlushProcessWriteBuffers has no
// return value, hence its separate kind.
#define QXC_W32_API_CORE_PROCESS_THREADS(X)         \
  X(own, CreateThread, 6)                        \
  X(own, ExitProcess, 1)                         \
  X(own, ExitThread, 1)                          \
  X(own, GetCurrentProcess, 0)                   \
  X(own, GetCurrentProcessId, 0)                 \
  X(own, GetCurrentThread, 0)                    \
  X(own, GetCurrentThreadId, 0)                  \
  X(own, GetExitCodeThread, 2)                   \
  X(own, GetPriorityClass, 1)                    \
  X(own, GetProcessId, 1)                        \
  X(own, GetStartupInfoW, 1)                     \
  X(own, GetThreadId, 1)                         \
  X(own, OpenThread, 3)                          \
  X(own, ResumeThread, 1)                        \
  X(own, SuspendThread, 1)                       \
  X(own, SwitchToThread, 0)                      \
  X(own, TerminateProcess, 2)                    \
  X(own, TlsAlloc, 0)                            \
  X(own, TlsFree, 1)                             \
  X(own, TlsGetValue, 1)                         \
  X(own, TlsSetValue, 2)                         \
  X(missing, CreateRemoteThreadEx, 8)               \
  X(missing, DeleteProcThreadAttributeList, 1)      \
  X(missing, InitializeProcThreadAttributeList, 4)  \
  X(missing, UpdateProcThreadAttribute, 7)          \
  X(returns0, GetThreadPriority, 1)                 \
  X(returns1, SetThreadPriority, 2)                 \
  X(returns1, SetThreadStackGuarantee, 1)           \
  X(nothing, FlushProcessWriteBuffers, 0)

// Callers divide a difference of counters by the frequency, so both must describe the same clock:
// 30,000 ticks at 10,000,000 per second are 3 ms.
#define QXC_W32_API_CORE_PROFILE(X)        \
  X(own, QueryPerformanceCounter, 1)    \
  X(own, QueryPerformanceFrequency, 1)

// RtlCaptureContext shares the exceptions kind with RaiseException in the error set.
#define QXC_W32_API_CORE_RTL_SUPPORT(X) \
  X(exceptions, RtlCaptureContext, 1)   \
  X(notAvailable, RtlUnwind, 4)

// Equal counts do not mean equal parameters. CreateEventW and CreateEventExW both take 4, but the
// first has manual reset, initial state and name after the security attributes, while the second
// has name, flags and access mask. The three critical-section initialisers take 1, 2 and 3 because
// they add a spin count and then flags; all prepare the same structure for the one set of enter,
// leave and delete functions.
#define QXC_W32_API_CORE_SYNCH_V110(X)                  \
  X(own, AcquireSRWLockExclusive, 1)                 \
  X(own, AcquireSRWLockShared, 1)                    \
  X(own, CreateEventA, 4)                            \
  X(own, CreateEventExA, 4)                          \
  X(own, CreateEventExW, 4)                          \
  X(own, CreateEventW, 4)                            \
  X(own, CreateMutexA, 3)                            \
  X(own, CreateMutexW, 3)                            \
  X(own, CreateSemaphoreExW, 6)                      \
  X(own, DeleteCriticalSection, 1)                   \
  X(own, EnterCriticalSection, 1)                    \
  X(own, InitializeCriticalSection, 1)               \
  X(own, InitializeCriticalSectionAndSpinCount, 2)   \
  X(own, InitializeCriticalSectionEx, 3)             \
  X(own, InitializeSRWLock, 1)                       \
  X(own, LeaveCriticalSection, 1)                    \
  X(own, OpenSemaphoreW, 3)                          \
  X(own, ReleaseMutex, 1)                            \
  X(own, ReleaseSRWLockExclusive, 1)                 \
  X(own, ReleaseSRWLockShared, 1)                    \
  X(own, ReleaseSemaphore, 3)                        \
  X(own, ResetEvent, 1)                              \
  X(own, SetEvent, 1)                                \
  X(own, SleepEx, 2)                                 \
  X(own, TryAcquireSRWLockExclusive, 1)              \
  X(own, TryAcquireSRWLockShared, 1)                 \
  X(own, TryEnterCriticalSection, 1)                 \
  X(own, WaitForSingleObject, 2)                     \
  X(own, WaitForSingleObjectEx, 3)

// The condition variable sleeps release and retake a critical section or SRW lock, so they depend
// on the lock functions of the V110 list and must match their layout.
#define QXC_W32_API_CORE_SYNCH_V120(X)          \
  X(own, InitOnceBeginInitialize, 4)         \
  X(own, InitOnceComplete, 3)                \
  X(own, InitOnceExecuteOnce, 4)             \
  X(own, InitializeConditionVariable, 1)     \
  X(own, SignalObjectAndWait, 4)             \
  X(own, Sleep, 1)                           \
  X(own, SleepConditionVariableCS, 3)        \
  X(own, SleepConditionVariableSRW, 4)       \
  X(own, WakeAllConditionVariable, 1)        \
  X(own, WakeConditionVariable, 1)

// For GetTimeZoneInformation, 0 is not an error: it is the answer for a zone without daylight
// saving. GetTickCount is 32 bits wide and wraps after about 49.7 days; GetTickCount64 does not.
#define QXC_W32_API_CORE_SYSINFO_V110(X)                \
  X(own, GetSystemDirectoryA, 2)                  \
  X(own, GetSystemDirectoryW, 2)                  \
  X(own, GetVersionExA, 1)                        \
  X(own, GetVersionExW, 1)                        \
  X(own, GetWindowsDirectoryA, 2)                 \
  X(own, GetWindowsDirectoryW, 2)                 \
  X(own, GetLocalTime, 1)                            \
  X(own, GetLogicalProcessorInformationEx, 3)        \
  X(own, GetSystemInfo, 1)                           \
  X(own, GetSystemTime, 1)                           \
  X(own, GetSystemTimeAsFileTime, 1)                 \
  X(own, GetTickCount, 0)                            \
  X(own, GetTickCount64, 0)                          \
  X(own, GetVersion, 0)                              \
  X(own, SystemTimeToFileTime, 2)                    \
  X(own, SystemTimeToTzSpecificLocalTime, 3)         \
  X(returns0, GetTimeZoneInformation, 1)

// Callers chain VerSetConditionMask, passing each result into the next call. With a constant 0 the
// chain ends in an empty mask, whatever conditions were asked for.
#define QXC_W32_API_CORE_SYSINFO_V120(X)        \
  X(own, GetSystemTimePreciseAsFileTime, 1)  \
  X(returns0, VerSetConditionMask, 3)

// Deliberately expands to nothing: this version adds no exports of its own, but its provider can
// still be registered in the same way as the others.
#define QXC_W32_API_CORE_SYSINFO_V121(X)

// CreateThreadpoolWork's 0 is a null work object, which means failure, so a caller that checks it
// has nothing to submit or close. The timer and wait rows are separate from this and have their
// own functions.
#define QXC_W32_API_CORE_THREADPOOL(X)                  \
  X(own, CloseThreadpoolTimer, 1)                    \
  X(own, CloseThreadpoolWait, 1)                     \
  X(own, CreateThreadpoolTimer, 3)                   \
  X(own, CreateTimerQueueTimer, 7)                   \
  X(own, DeleteTimerQueueTimer, 3)                   \
  X(own, SetThreadpoolTimer, 4)                      \
  X(own, SetThreadpoolWait, 3)                       \
  X(own, UnregisterWaitEx, 2)                        \
  X(own, WaitForThreadpoolTimerCallbacks, 2)         \
  X(returns0, CreateThreadpoolWork, 3)                  \
  X(nothing, CloseThreadpoolWork, 1)                    \
  X(nothing, FreeLibraryWhenCallbackReturns, 2)         \
  X(nothing, SubmitThreadpoolWork, 1)

// Encoding leaves the pointer as it is, so decoding gives back the same value: 0x1000 stays 0x1000
// both ways, and null stays null.
#define QXC_W32_API_CORE_UTIL(X)         \
  X(returnsArgument, DecodePointer, 1)   \
  X(returnsArgument, EncodePointer, 1)
