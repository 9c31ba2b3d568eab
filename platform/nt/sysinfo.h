// Processors, affinity, NUMA nodes, system information and version queries.
#pragma once

#include "nt/status.h"
#include "nt/types.h"

ULONG KeQueryActiveProcessorCountEx(USHORT groupNumber);
// The mask is written only when the pointer is not null; the count is returned either way.
ULONG KeQueryActiveProcessorCount(KAFFINITY* activeProcessors);
KAFFINITY KeQueryActiveProcessors();
ULONG KeQueryMaximumProcessorCountEx(USHORT groupNumber);
// May move the calling thread onto a Windows processor. The number may be null when the returned
// index is enough.
ULONG KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number);
ULONG KeGetCurrentProcessorNumber();
NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PROCESSOR_NUMBER* number);
ULONG KeGetProcessorIndexFromNumber(PROCESSOR_NUMBER* number);
// Cannot be mistaken for a real index, because processor numbers are held in a UCHAR.
constexpr ULONG INVALID_PROCESSOR_INDEX = 0xFFFFFFFF;

// The calling thread runs only on the processors of the mask (moving there
// at once); the previous system affinity comes back (0 when none was set).
KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY affinity);
// Takes the value that KeSetSystemAffinityThreadEx returned, so nested changes must be undone in
// reverse order.
void KeRevertToUserAffinityThreadEx(KAFFINITY affinity);
// The new affinity must not be null; previousAffinity may be.
void KeSetSystemGroupAffinityThread(GROUP_AFFINITY* affinity, GROUP_AFFINITY* previousAffinity);
void KeRevertToUserGroupAffinityThread(GROUP_AFFINITY* previousAffinity);

// This is the highest number, not a count: a loop over the nodes has to include it.
USHORT KeQueryHighestNodeNumber();
USHORT KeGetCurrentNodeNumber();
void KeQueryNodeActiveAffinity(USHORT nodeNumber, GROUP_AFFINITY* affinity, USHORT* count);

// Any other value is answered with STATUS_INVALID_INFO_CLASS.
enum SYSTEM_INFORMATION_CLASS : int32_t {
  SystemBasicInformation = 0,
  SystemCodeIntegrityInformation = 103,
};

struct SYSTEM_BASIC_INFORMATION {
  ULONG Reserved;
  ULONG TimerResolution;
  ULONG PageSize;
  ULONG NumberOfPhysicalPages;
  ULONG LowestPhysicalPageNumber;
  ULONG HighestPhysicalPageNumber;
  ULONG AllocationGranularity;
  ULONG_PTR MinimumUserModeAddress;
  ULONG_PTR MaximumUserModeAddress;
  KAFFINITY ActiveProcessorsAffinityMask;
  CCHAR NumberOfProcessors;
};
// Seven ULONGs take 28 bytes and 4 of padding follow, so the addresses start at 32 and 40 and the
// mask at 48; the CCHAR at 56 is padded to 64.
static_assert(sizeof(SYSTEM_BASIC_INFORMATION) == 64 &&
              offsetof(SYSTEM_BASIC_INFORMATION, MaximumUserModeAddress) == 40);

struct SYSTEM_CODEINTEGRITY_INFORMATION {
  ULONG Length;
  ULONG CodeIntegrityOptions;
};

NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                                  ULONG* returnLength);

enum PROCESSINFOCLASS : int32_t { ProcessBasicInformation = 0, ProcessWow64Information = 26 };
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  KPRIORITY BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
// The status and the priority are each padded to 8 bytes, which makes six slots of 8.
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);
NTSTATUS ZwQueryInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, PVOID buffer,
                                   ULONG length, ULONG* returnLength);

struct RTL_OSVERSIONINFOW {
  // RtlGetVersion neither reads nor writes this field.
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
};
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* version);
// Each output may be null and is then skipped.
BOOLEAN PsGetVersion(ULONG* majorVersion, ULONG* minorVersion, ULONG* buildNumber,
                     UNICODE_STRING* csdVersion);
// The extended processor features (XCR0 bits) of the mask that are enabled.
ULONG64 RtlGetEnabledExtendedFeatures(ULONG64 featureMask);
