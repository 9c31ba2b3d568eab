// The exports of the system API sets and of the two aggregating libraries
// (their own exports only), one list of rows per provider (the rows' form is
// told in w32/core/w32exports.h).
#pragma once

// The third value of a row is the function's parameter count: CreateFileW has 7, just as its
// callers declare it. The rows here all take their bodies from coreFile. ApiCoreFileV210 is
// registered as derived from this set, so a row added here also reaches that later set and,
// through it, kernel32.dll.
#define QXC_W32_API_CORE_FILE_V110(X)         \
  X(coreFile, CreateDirectoryA, 2)            \
  X(coreFile, CreateDirectoryW, 2)            \
  X(coreFile, DeleteFileA, 1)                 \
  X(coreFile, DeleteFileW, 1)                 \
  X(coreFile, FindClose, 1)                   \
  X(coreFile, FindFirstFileA, 2)              \
  X(coreFile, FindFirstFileExA, 6)            \
  X(coreFile, FindFirstFileExW, 6)            \
  X(coreFile, FindFirstFileW, 2)              \
  X(coreFile, FindNextFileA, 2)               \
  X(coreFile, FindNextFileW, 2)               \
  X(coreFile, GetDriveTypeA, 1)               \
  X(coreFile, GetDriveTypeW, 1)               \
  X(coreFile, GetFileAttributesA, 1)          \
  X(coreFile, GetFileAttributesExA, 3)        \
  X(coreFile, GetFileAttributesExW, 3)        \
  X(coreFile, GetFileAttributesW, 1)          \
  X(coreFile, GetFileInformationByHandle, 2)  \
  X(coreFile, GetFullPathNameA, 4)            \
  X(coreFile, GetFullPathNameW, 4)            \
  X(coreFile, GetLogicalDriveStringsW, 2)     \
  X(coreFile, GetTempFileNameW, 4)            \
  X(coreFile, GetVolumeInformationW, 8)       \
  X(coreFile, QueryDosDeviceW, 3)             \
  X(coreFile, RemoveDirectoryA, 1)            \
  X(coreFile, RemoveDirectoryW, 1)            \
  X(coreFile, SetFileInformationByHandle, 4)  \
  X(coreFile, CreateFileA, 7)                 \
  X(coreFile, CreateFileW, 7)                 \
  X(coreFile, GetFileSize, 2)                 \
  X(coreFile, GetFileType, 1)                 \
  X(coreFile, ReadFile, 5)                    \
  X(coreFile, SetFilePointer, 4)              \
  X(coreFile, SetFilePointerEx, 4)            \
  X(coreFile, WriteFile, 5)                   \
  X(coreFile, CompareFileTime, 2)             \
  X(coreFile, FileTimeToLocalFileTime, 2)     \
  X(coreFile, FileTimeToSystemTime, 2)

// Only what V210 adds to V110 stands here, because the set is registered on top of
// ApiCoreFileV110. The two names ending in W are exports of their own; GetFileInformationByHandle
// without the letter stays a coreFile row of the V110 list.
#define QXC_W32_API_CORE_FILE_V210(X)         \
  X(coreFile, CreateSymbolicLinkW, 3)         \
  X(coreFile, GetFileInformationByHandleEx, 4)\
  X(returns0, GetFileInformationByHandleExW, 4)\
  X(returns0, GetFileInformationByHandleW, 2)

// An own row takes a static function of the provider class that registers it, here ApiCoreIo,
// which declares both. The counts must follow those declarations: DeviceIoControl has eight
// parameters and GetOverlappedResult four.
#define QXC_W32_API_CORE_IO(X)                \
  X(own, DeviceIoControl, 8)                  \
  X(own, GetOverlappedResult, 4)

// The root of a chain of three versions: V120 is registered on this list and V121 on V120. A name
// put here is therefore offered by all three sets, and need not be repeated in the later lists.
#define QXC_W32_API_CORE_LOCALIZATION_V110(X) \
  X(locale, GetACP, 0)                        \
  X(locale, GetCPInfo, 2)                     \
  X(locale, GetLocaleInfoEx, 4)               \
  X(locale, GetLocaleInfoW, 4)                \
  X(locale, GetOEMCP, 0)                      \
  X(locale, GetThreadLocale, 0)               \
  X(locale, GetUserDefaultLCID, 0)            \
  X(locale, IsValidCodePage, 1)               \
  X(locale, IsValidLocale, 2)                 \
  X(locale, IsValidLocaleName, 1)             \
  X(locale, LCMapStringW, 6)                  \
  X(locale, LocaleNameToLCID, 2)              \
  X(locale, LCMapStringEx, 9)

// LCMapStringA takes its body from misc, while LCMapStringW and LCMapStringEx of the V110 list
// take theirs from locale. A change to the mapping of strings has to look at both places.
#define QXC_W32_API_CORE_LOCALIZATION_V120(X)   \
  X(locale, GetUserDefaultLocaleName, 2)        \
  X(misc, LCMapStringA, 6)

// This set stands outside the version chain: its provider has no earlier set as its base, so
// kernel32.dll must take it in by a step of its own. CompareStringA goes to locale here, although
// CompareStringW goes to string.
#define QXC_W32_API_CORE_LOCALIZATION_OBSOLETE_V120(X) \
  X(locale, CompareStringA, 6)                         \
  X(locale, LCIDToLocaleName, 4)

// One row is enough because the rest comes from the sets below it: 13 names of V110, 2 of V120 and
// this one make 16 for a program that asks for V121.
#define QXC_W32_API_CORE_LOCALIZATION_V121(X) \
  X(returns0, EnumSystemLocalesEx, 4)

// Apart from RegCloseKey, each function comes as a pair for narrow and wide text, and the two must
// keep the same parameter count. advapi32.dll takes in this set, so a row added here appears there
// too; kernel32.dll does not take it in.
#define QXC_W32_API_CORE_LOCAL_REGISTRY(X) \
  X(registry, RegCloseKey, 1)              \
  X(registry, RegCreateKeyExA, 9)          \
  X(registry, RegCreateKeyExW, 9)          \
  X(registry, RegEnumKeyExA, 8)            \
  X(registry, RegEnumKeyExW, 8)            \
  X(registry, RegOpenKeyExA, 5)            \
  X(registry, RegOpenKeyExW, 5)            \
  X(registry, RegQueryInfoKeyA, 12)        \
  X(registry, RegQueryInfoKeyW, 12)        \
  X(registry, RegQueryValueExA, 6)         \
  X(registry, RegQueryValueExW, 6)         \
  X(registry, RegSetValueExA, 6)           \
  X(registry, RegSetValueExW, 6)

// A string row becomes the address of the StringExports member of the same name, so a row without
// such a member does not compile. The counts follow the declarations there: CompareStringEx has
// nine parameters, WideCharToMultiByte eight.
#define QXC_W32_API_CORE_STRING(X)       \
  X(string, CompareStringEx, 9)          \
  X(string, CompareStringW, 6)           \
  X(string, GetStringTypeW, 4)           \
  X(string, MultiByteToWideChar, 6)      \
  X(string, WideCharToMultiByte, 8)

// The whole list shares the body kind returns0, so no exports struct has to declare these names.
// advapi32.dll takes in the set, which is how a program that links to that library finds them.
#define QXC_W32_API_SECURITY_BASE(X)              \
  X(returns0, AllocateAndInitializeSid, 11)       \
  X(returns0, FreeSid, 1)                         \
  X(returns0, GetLengthSid, 1)                    \
  X(returns0, InitializeSecurityDescriptor, 2)    \
  X(returns0, SetSecurityDescriptorDacl, 4)

// Just the rows that advapi32.dll adds itself. Its registry and security names come from the two
// API sets it imports beforehand, and belong in those lists, where programs that load the sets
// directly find them too.
#define QXC_W32_API_ADVAPI(X)               \
  X(returns0, RegisterTraceGuidsW, 8)       \
  X(returns0, UnregisterTraceGuids, 1)

// Its own registrations after its 24 API sets; CompareStringW, which the
// string set brought already, keeps that set's record.
#define QXC_W32_API_KERNEL32(X)                   \
  X(kernel32Forwarded, AreFileApisANSI, 0)        \
  X(string, CompareStringW, 6)                    \
  X(forwarded, GetLocaleInfoA, 4)                 \
  X(kernel32Forwarded, GetLogicalDriveStringsA, 2) \
  X(kernel32Forwarded, GetTempFileNameA, 4)       \
  X(kernel32Forwarded, GetTempPathA, 2)           \
  X(kernel32Forwarded, GetTempPathW, 2)           \
  X(forwarded, GetVolumeInformationA, 8)          \
  X(cases, EnumSystemLocalesW, 2)                 \
  X(cases, GetConsoleScreenBufferInfo, 2)         \
  X(cases, SetConsoleTextAttribute, 2)            \
  X(kernel32Process, CreateFileMappingA, 6)       \
  X(kernel32Process, CreateSemaphoreA, 4)         \
  X(kernel32Process, CreateSemaphoreW, 4)         \
  X(threadpool, CreateThreadpoolWait, 3)          \
  X(kernel32Natives, GetCurrentPackageId, 2)      \
  X(kernel32Natives, GetCurrentProcessorNumber, 0) \
  X(kernel32Natives, GetCurrentProcessorNumberEx, 1) \
  X(kernel32Process, GetNativeSystemInfo, 1)      \
  X(kernel32Natives, GetNumaHighestNodeNumber, 1) \
  X(kernel32Natives, GetPrivateProfileIntA, 4)    \
  X(profileIntW, GetPrivateProfileIntW, 4)        \
  X(kernel32Natives, GetPrivateProfileStringA, 6) \
  X(kernel32Natives, GetPrivateProfileStringW, 6) \
  X(kernel32Process, GetProcessAffinityMask, 3)   \
  X(kernel32Process, GetStartupInfoA, 1)          \
  X(native, GetThreadGroupAffinity, 2)            \
  X(own, LoadLibraryA, 1)                         \
  X(own, LoadLibraryW, 1)                         \
  X(kernel32Process, OpenSemaphoreA, 3)           \
  X(threadpool, RegisterWaitForSingleObject, 6)   \
  X(exceptions, RtlLookupFunctionEntry, 3)        \
  X(exceptions, RtlPcToFileHeader, 2)             \
  X(exceptions, RtlUnwindEx, 6)                   \
  X(exceptions, RtlVirtualUnwind, 8)              \
  X(native, SetProcessAffinityMask, 2)            \
  X(native, SetThreadAffinityMask, 2)             \
  X(native, SetThreadGroupAffinity, 3)            \
  X(kernel32Waits, WaitForMultipleObjects, 4)     \
  X(missing, CreateUmsCompletionList, 1)          \
  X(missing, CreateUmsThreadContext, 1)           \
  X(missing, DeleteUmsCompletionList, 1)          \
  X(missing, DeleteUmsThreadContext, 1)           \
  X(missing, DequeueUmsCompletionListItems, 3)    \
  X(missing, EnterUmsSchedulingMode, 1)           \
  X(missing, ExecuteUmsThread, 1)                 \
  X(missing, GetNextUmsListItem, 1)               \
  X(missing, GetUmsCompletionListEvent, 2)        \
  X(missing, QueryUmsThreadInformation, 5)        \
  X(missing, SetUmsThreadInformation, 4)          \
  X(missing, UmsThreadYield, 1)                   \
  X(returns0, GetCurrentUmsThread, 0)             \
  X(returns0, GetThreadTimes, 5)                  \
  X(returns0, IsProcessorFeaturePresent, 1)       \
  X(returns0, K32EnumProcessModules, 4)           \
  X(returns0, VerifyVersionInfoA, 3)              \
  X(returns0, VerifyVersionInfoW, 3)              \
  X(returns1, CancelIo, 1)                        \
  X(returns1, FlushInstructionCache, 3)
