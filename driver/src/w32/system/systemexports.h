// The exports of the system API sets and of the two aggregating libraries
// (their own exports only), one list of rows per provider (the rows' form is
// told in w32/core/w32exports.h).
#pragma once

#define QXC_W32_API_CORE_FILE_V110(X)           \
  X(forwarded, CreateDirectoryA, 2)             \
  X(forwarded, CreateDirectoryW, 2)             \
  X(forwarded, DeleteFileA, 1)                  \
  X(forwarded, DeleteFileW, 1)                  \
  X(forwarded, FindClose, 1)                    \
  X(forwarded, FindFirstFileA, 2)               \
  X(forwarded, FindFirstFileExA, 6)             \
  X(forwarded, FindFirstFileExW, 6)             \
  X(forwarded, FindFirstFileW, 2)               \
  X(forwarded, FindNextFileA, 2)                \
  X(forwarded, FindNextFileW, 2)                \
  X(forwarded, GetDriveTypeA, 1)                \
  X(forwarded, GetDriveTypeW, 1)                \
  X(forwarded, GetFileAttributesA, 1)           \
  X(forwarded, GetFileAttributesExA, 3)         \
  X(forwarded, GetFileAttributesExW, 3)         \
  X(forwarded, GetFileAttributesW, 1)           \
  X(forwarded, GetFileInformationByHandle, 2)   \
  X(forwarded, GetFullPathNameA, 4)             \
  X(forwarded, GetFullPathNameW, 4)             \
  X(forwarded, GetLogicalDriveStringsW, 2)      \
  X(forwarded, GetTempFileNameW, 4)             \
  X(forwarded, GetVolumeInformationW, 8)        \
  X(forwarded, QueryDosDeviceW, 3)              \
  X(forwarded, RemoveDirectoryA, 1)             \
  X(forwarded, RemoveDirectoryW, 1)             \
  X(forwarded, SetFileInformationByHandle, 4)   \
  X(cases, CreateFileA, 7)                      \
  X(cases, CreateFileW, 7)                      \
  X(cases, GetFileSize, 2)                      \
  X(cases, GetFileType, 1)                      \
  X(cases, ReadFile, 5)                         \
  X(cases, SetFilePointer, 4)                   \
  X(cases, SetFilePointerEx, 4)                 \
  X(cases, WriteFile, 5)                        \
  X(native, CompareFileTime, 2)                 \
  X(native, FileTimeToLocalFileTime, 2)         \
  X(native, FileTimeToSystemTime, 2)

#define QXC_W32_API_CORE_FILE_V210(X)             \
  X(forwarded, CreateSymbolicLinkW, 3)            \
  X(forwarded, GetFileInformationByHandleEx, 4)   \
  X(returns0, GetFileInformationByHandleExW, 4)   \
  X(returns0, GetFileInformationByHandleW, 2)

#define QXC_W32_API_CORE_IO(X)       \
  X(cases, DeviceIoControl, 8)       \
  X(native, GetOverlappedResult, 4)

#define QXC_W32_API_CORE_LOCALIZATION_V110(X) \
  X(forwarded, GetACP, 0)                     \
  X(forwarded, GetCPInfo, 2)                  \
  X(forwarded, GetLocaleInfoEx, 4)            \
  X(forwarded, GetLocaleInfoW, 4)             \
  X(forwarded, GetOEMCP, 0)                   \
  X(forwarded, GetThreadLocale, 0)            \
  X(forwarded, GetUserDefaultLCID, 0)         \
  X(forwarded, IsValidCodePage, 1)            \
  X(forwarded, IsValidLocale, 2)              \
  X(forwarded, IsValidLocaleName, 1)          \
  X(forwarded, LCMapStringW, 6)               \
  X(forwarded, LocaleNameToLCID, 2)           \
  X(cases, LCMapStringEx, 9)

#define QXC_W32_API_CORE_LOCALIZATION_V120(X)   \
  X(forwarded, GetUserDefaultLocaleName, 2)     \
  X(forwarded, LCMapStringA, 6)

#define QXC_W32_API_CORE_LOCALIZATION_OBSOLETE_V120(X) \
  X(forwarded, CompareStringA, 6)                      \
  X(forwarded, LCIDToLocaleName, 4)

#define QXC_W32_API_CORE_LOCALIZATION_V121(X) \
  X(returns0, EnumSystemLocalesEx, 4)

#define QXC_W32_API_CORE_LOCAL_REGISTRY(X) \
  X(forwarded, RegCloseKey, 1)             \
  X(forwarded, RegCreateKeyExA, 9)         \
  X(forwarded, RegCreateKeyExW, 9)         \
  X(forwarded, RegEnumKeyExA, 8)           \
  X(forwarded, RegEnumKeyExW, 8)           \
  X(forwarded, RegOpenKeyExA, 5)           \
  X(forwarded, RegOpenKeyExW, 5)           \
  X(forwarded, RegQueryInfoKeyA, 12)       \
  X(forwarded, RegQueryInfoKeyW, 12)       \
  X(forwarded, RegQueryValueExA, 6)        \
  X(forwarded, RegQueryValueExW, 6)        \
  X(forwarded, RegSetValueExA, 6)          \
  X(forwarded, RegSetValueExW, 6)

#define QXC_W32_API_CORE_STRING(X)       \
  X(forwarded, CompareStringEx, 9)       \
  X(forwarded, CompareStringW, 6)        \
  X(forwarded, GetStringTypeW, 4)        \
  X(forwarded, MultiByteToWideChar, 6)   \
  X(cases, WideCharToMultiByte, 8)

#define QXC_W32_API_SECURITY_BASE(X)              \
  X(returns0, AllocateAndInitializeSid, 11)       \
  X(returns0, FreeSid, 1)                         \
  X(returns0, GetLengthSid, 1)                    \
  X(returns0, InitializeSecurityDescriptor, 2)    \
  X(returns0, SetSecurityDescriptorDacl, 4)

#define QXC_W32_API_ADVAPI(X)               \
  X(returns0, RegisterTraceGuidsW, 8)       \
  X(returns0, UnregisterTraceGuids, 1)

// Its own registrations after its 24 API sets; CompareStringW, which the
// string set brought already, keeps that set's record.
#define QXC_W32_API_KERNEL32(X)                   \
  X(kernel32Forwarded, AreFileApisANSI, 0)        \
  X(forwarded, CompareStringW, 6)                 \
  X(forwarded, GetLocaleInfoA, 4)                 \
  X(kernel32Forwarded, GetLogicalDriveStringsA, 2) \
  X(kernel32Forwarded, GetTempFileNameA, 4)       \
  X(kernel32Forwarded, GetTempPathA, 2)           \
  X(kernel32Forwarded, GetTempPathW, 2)           \
  X(forwarded, GetVolumeInformationA, 8)          \
  X(cases, EnumSystemLocalesW, 2)                 \
  X(cases, GetConsoleScreenBufferInfo, 2)         \
  X(cases, SetConsoleTextAttribute, 2)            \
  X(native, CreateFileMappingA, 6)                \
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
  X(native, OpenSemaphoreA, 3)                    \
  X(threadpool, RegisterWaitForSingleObject, 6)   \
  X(exceptions, RtlLookupFunctionEntry, 3)        \
  X(exceptions, RtlPcToFileHeader, 2)             \
  X(exceptions, RtlUnwindEx, 6)                   \
  X(exceptions, RtlVirtualUnwind, 8)              \
  X(native, SetProcessAffinityMask, 2)            \
  X(native, SetThreadAffinityMask, 2)             \
  X(native, SetThreadGroupAffinity, 3)            \
  X(native, WaitForMultipleObjects, 4)            \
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
