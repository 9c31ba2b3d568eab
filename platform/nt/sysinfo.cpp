/*
 * Answers processor, affinity, NUMA, system, process and version queries from two sources: the
 * machine linked to the nt layer and the configuration of the running Windows instance. Processors
 * form a single group, number 0, so the group routines wrap the plain mask routines and an index
 * equals its number in the group. The affinity calls store a mask in the current ETHREAD and then
 * move the thread if it stands outside that mask. The two Zw queries choose by information class
 * and require the exact buffer length. MmGetSystemRoutineAddress hands out some of these routines
 * by name.
 */
#include "nt/sysinfo.h"

#include "nt/dpc.h"
#include "nt/io.h"
#include "nt/machine_link.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/registry.h"
#include "nt/system.h"

#include "machine/machine.h"

#include <cstring>
#include <map>
#include <string>

namespace {

// Sets one bit per processor: 4 processors give (1 << 4) - 1 = 0xF. From 64 up the mask is all
// ones, because shifting a 64-bit value by 64 is undefined.
KAFFINITY allProcessors() {
  ULONG count = nt::windowsCpuCount();
  return count >= 64 ? ~KAFFINITY{0} : (KAFFINITY{1} << count) - 1;
}

// Moves the calling thread onto its affinity when it is outside it.
void applyAffinity(KAFFINITY affinity) {
  // A mask of 0 means no restriction. Otherwise the bits of absent processors drop out: with 4
  // processors, 0x30 & 0xF leaves 0, and the thread stays where it is.
  KAFFINITY allowed = affinity == 0 ? allProcessors() : affinity & allProcessors();
  if (allowed == 0) return;
  int current = nt::currentWindowsCpu();
  // A thread already on an allowed processor is not moved. A negative index, meaning it is on no
  // Windows processor, goes on to the move below.
  if (current >= 0 && (allowed >> current & 1)) return;
  // Picks the lowest allowed processor, so 0xC leads to processor 2. The count of trailing zeros
  // is undefined for 0, which the check above has excluded.
  nt::moveToWindowsCpu(static_cast<uint32_t>(__builtin_ctzll(allowed)));
}

}  // namespace

// A group other than 0 has no processors and reports 0, which is an answer here and not an error.
ULONG KeQueryActiveProcessorCountEx(USHORT groupNumber) {
  return groupNumber == 0 || groupNumber == ALL_PROCESSOR_GROUPS ? nt::windowsCpuCount() : 0;
}

ULONG KeQueryActiveProcessorCount(KAFFINITY* activeProcessors) {
  if (activeProcessors != nullptr) *activeProcessors = allProcessors();
  return nt::windowsCpuCount();
}

KAFFINITY KeQueryActiveProcessors() { return allProcessors(); }

ULONG KeQueryMaximumProcessorCountEx(USHORT groupNumber) { return KeQueryActiveProcessorCountEx(groupNumber); }

ULONG KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number) {
  // The thread is first put on a Windows processor so that there is an index to report; should it
  // still be negative, 0 is reported.
  nt::ensureOnWindowsCpu();
  int index = nt::currentWindowsCpu();
  ULONG value = index < 0 ? 0 : static_cast<ULONG>(index);
  if (number != nullptr) *number = PROCESSOR_NUMBER{0, static_cast<UCHAR>(value), 0};
  return value;
}

ULONG KeGetCurrentProcessorNumber() { return KeGetCurrentProcessorNumberEx(nullptr); }

NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PROCESSOR_NUMBER* number) {
  if (number == nullptr || index >= nt::windowsCpuCount()) return STATUS_INVALID_PARAMETER;
  *number = PROCESSOR_NUMBER{0, static_cast<UCHAR>(index), 0};
  return STATUS_SUCCESS;
}

// Inverse of KeGetProcessorNumberFromIndex. Failure is told by INVALID_PROCESSOR_INDEX, since the
// return value has no room for a status.
ULONG KeGetProcessorIndexFromNumber(PROCESSOR_NUMBER* number) {
  if (number == nullptr || number->Group != 0 || number->Number >= nt::windowsCpuCount()) {
    return INVALID_PROCESSOR_INDEX;
  }
  return number->Number;
}

KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY affinity) {
  ETHREAD* thread = PsGetCurrentThread();
  KAFFINITY previous = thread->systemAffinity;
  // The mask is kept as passed, absent processors included, so that a later caller gets back
  // exactly this value as the previous one.
  thread->systemAffinity = affinity;
  applyAffinity(affinity);
  return previous;
}

// Stores and applies the mask as the setter does, but returns nothing. A mask of 0 lifts the
// restriction, and a thread on any Windows processor then stays there.
void KeRevertToUserAffinityThreadEx(KAFFINITY affinity) {
  ETHREAD* thread = PsGetCurrentThread();
  thread->systemAffinity = affinity;
  applyAffinity(affinity);
}

void KeSetSystemGroupAffinityThread(GROUP_AFFINITY* affinity, GROUP_AFFINITY* previousAffinity) {
  // A mask meant for another group becomes 0, which means no restriction, and is not applied to
  // group 0.
  KAFFINITY previous = KeSetSystemAffinityThreadEx(affinity->Group == 0 ? affinity->Mask : 0);
  if (previousAffinity != nullptr) *previousAffinity = GROUP_AFFINITY{previous, 0, {0, 0, 0}};
}

void KeRevertToUserGroupAffinityThread(GROUP_AFFINITY* previousAffinity) {
  // Only the mask is read. Null counts as 0 and so lifts the restriction.
  KeRevertToUserAffinityThreadEx(previousAffinity == nullptr ? 0 : previousAffinity->Mask);
}

USHORT KeQueryHighestNodeNumber() { return static_cast<USHORT>(nt::highestNumaNode()); }

USHORT KeGetCurrentNodeNumber() {
  // Does not move the thread, unlike the processor number query; a thread on no Windows processor
  // reports node 0.
  int index = nt::currentWindowsCpu();
  return static_cast<USHORT>(index < 0 ? 0 : nt::numaNodeOfWindowsCpu(static_cast<uint32_t>(index)));
}

// Scans the processors and collects those of the node. If processors 2 and 3 belong to node 1,
// that node gives mask 0xC and count 2; a node without processors gives 0 for both.
void KeQueryNodeActiveAffinity(USHORT nodeNumber, GROUP_AFFINITY* affinity, USHORT* count) {
  KAFFINITY mask = 0;
  USHORT n = 0;
  for (uint32_t i = 0; i < nt::windowsCpuCount(); ++i) {
    if (nt::numaNodeOfWindowsCpu(i) == nodeNumber) {
      mask |= KAFFINITY{1} << i;
      ++n;
    }
  }
  if (affinity != nullptr) *affinity = GROUP_AFFINITY{mask, 0, {0, 0, 0}};
  if (count != nullptr) *count = n;
}

NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                                  ULONG* returnLength) {
  switch (infoClass) {
    case SystemBasicInformation: {
      // Written before the length check, so a caller with the wrong length still learns the right
      // one. A longer buffer is refused as well as a shorter one.
      if (returnLength != nullptr) *returnLength = sizeof(SYSTEM_BASIC_INFORMATION);
      if (length != sizeof(SYSTEM_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      // Filled in a zeroed local and copied at the end, so Reserved and the other fields not set
      // here go out as 0 and the buffer needs no particular alignment.
      SYSTEM_BASIC_INFORMATION info{};
      info.TimerResolution = kTimeIncrement;
      info.PageSize = PAGE_SIZE;
      uint64_t pages = nt::currentMachine() != nullptr ? nt::physicalMemory().size() / PAGE_SIZE : 0;
      info.NumberOfPhysicalPages = static_cast<ULONG>(pages);
      info.LowestPhysicalPageNumber = 1;
      // Without a machine there are 0 pages, and 0 - 1 would wrap to a huge page number. With 4
      // KiB pages, 1 GiB gives 262144 pages and 262143 as the highest.
      info.HighestPhysicalPageNumber = pages == 0 ? 0 : static_cast<ULONG>(pages - 1);
      info.AllocationGranularity = kAllocationGranularity;
      info.MinimumUserModeAddress = MM_LOWEST_USER_ADDRESS;
      info.MaximumUserModeAddress = MM_HIGHEST_USER_ADDRESS;
      info.ActiveProcessorsAffinityMask = allProcessors();
      info.NumberOfProcessors = static_cast<CCHAR>(nt::windowsCpuCount());
      std::memcpy(buffer, &info, sizeof(info));
      return STATUS_SUCCESS;
    }
    case SystemCodeIntegrityInformation: {
      if (returnLength != nullptr) *returnLength = sizeof(SYSTEM_CODEINTEGRITY_INFORMATION);
      if (length != sizeof(SYSTEM_CODEINTEGRITY_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      auto* info = static_cast<SYSTEM_CODEINTEGRITY_INFORMATION*>(buffer);
      // The buffer is input too: the caller must fill in Length before the call, and only the
      // options are written back.
      if (info->Length != sizeof(SYSTEM_CODEINTEGRITY_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      info->CodeIntegrityOptions = nt::windows().config().codeIntegrityOptions;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS ZwQueryInformationProcess(HANDLE processHandle, PROCESSINFOCLASS infoClass, PVOID buffer,
                                   ULONG length, ULONG* returnLength) {
  EPROCESS* process = nullptr;
  void* referenced = nullptr;
  // The pseudo handle of the current process takes no reference, so referenced stays null and
  // nothing is released at the end.
  if (processHandle == NtCurrentProcess()) {
    process = nt::currentProcess();
  } else {
    NTSTATUS status = nt::windows().objects().referenceByHandle(processHandle, 0, &nt::processObjectType, &referenced);
    if (!NT_SUCCESS(status)) return status;
    process = static_cast<EPROCESS*>(referenced);
  }
  NTSTATUS status = STATUS_SUCCESS;
  switch (infoClass) {
    case ProcessBasicInformation: {
      if (returnLength != nullptr) *returnLength = sizeof(PROCESS_BASIC_INFORMATION);
      if (length != sizeof(PROCESS_BASIC_INFORMATION)) {
        // Leaves through break, not return, so that the reference taken from the handle is dropped
        // below.
        status = STATUS_INFO_LENGTH_MISMATCH;
        break;
      }
      // PebBaseAddress is not set and goes out as null; the affinity covers all processors,
      // whatever masks the threads have.
      PROCESS_BASIC_INFORMATION info{};
      info.ExitStatus = process->exitStatus;
      info.AffinityMask = allProcessors();
      info.BasePriority = 8;
      info.UniqueProcessId = reinterpret_cast<ULONG_PTR>(process->UniqueProcessId);
      info.InheritedFromUniqueProcessId = reinterpret_cast<ULONG_PTR>(process->InheritedFromUniqueProcessId);
      std::memcpy(buffer, &info, sizeof(info));
      break;
    }
    case ProcessWow64Information: {
      if (returnLength != nullptr) *returnLength = sizeof(ULONG_PTR);
      if (length != sizeof(ULONG_PTR)) {
        status = STATUS_INFO_LENGTH_MISMATCH;
        break;
      }
      // The answer has pointer size although it is only a flag: 1 for a 32-bit process, 0
      // otherwise.
      ULONG_PTR wow64 = process->is32Bit ? 1 : 0;
      std::memcpy(buffer, &wow64, sizeof(wow64));
      break;
    }
    default:
      status = STATUS_INVALID_INFO_CLASS;
  }
  if (referenced != nullptr) nt::windows().objects().dereference(referenced);
  return status;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* version) {
  const auto& config = nt::windows().config();
  version->dwMajorVersion = config.majorVersion;
  version->dwMinorVersion = config.minorVersion;
  version->dwBuildNumber = config.buildNumber;
  version->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
  // Only the first character is cleared, which ends the text; the rest of the array keeps what the
  // caller had there.
  version->szCSDVersion[0] = 0;
  return STATUS_SUCCESS;
}

BOOLEAN PsGetVersion(ULONG* majorVersion, ULONG* minorVersion, ULONG* buildNumber,
                     UNICODE_STRING* csdVersion) {
  const auto& config = nt::windows().config();
  if (majorVersion != nullptr) *majorVersion = config.majorVersion;
  if (minorVersion != nullptr) *minorVersion = config.minorVersion;
  if (buildNumber != nullptr) *buildNumber = config.buildNumber;
  // Empties the string by its length alone and leaves the caller's buffer as it is.
  if (csdVersion != nullptr) csdVersion->Length = 0;
  return FALSE;
}

ULONG64 RtlGetEnabledExtendedFeatures(ULONG64 featureMask) {
  machine::Machine* m = nt::currentMachine();
  if (m == nullptr || m->windowsCpuCount() == 0) return 0;
  // Processor 0 answers for all. With XCR0 at 0x7, a mask of 0x6 returns 0x6 and a mask of 0xE0
  // returns 0.
  return featureMask & m->windowsCpu(0).xcr0();
}

// Looks the name up in a fixed table that is built on the first call. A routine that is not listed
// gives null even if it exists, as KeQueryActiveProcessors does, so a routine that drivers look up
// this way has to be added here.
PVOID MmGetSystemRoutineAddress(UNICODE_STRING* systemRoutineName) {
  // The routines a driver may look up at run time because older Windows
  // versions lack them.
  static const std::map<std::string, PVOID> routines = {
      {"RtlGetEnabledExtendedFeatures", reinterpret_cast<PVOID>(&RtlGetEnabledExtendedFeatures)},
      {"ZwQueryDirectoryObject", reinterpret_cast<PVOID>(&ZwQueryDirectoryObject)},
      {"ZwQueryInformationProcess", reinterpret_cast<PVOID>(&ZwQueryInformationProcess)},
      {"KeQueryActiveProcessorCountEx", reinterpret_cast<PVOID>(&KeQueryActiveProcessorCountEx)},
      {"KeGetProcessorNumberFromIndex", reinterpret_cast<PVOID>(&KeGetProcessorNumberFromIndex)},
      {"KeSetSystemGroupAffinityThread", reinterpret_cast<PVOID>(&KeSetSystemGroupAffinityThread)},
      {"KeRevertToUserGroupAffinityThread", reinterpret_cast<PVOID>(&KeRevertToUserGroupAffinityThread)},
      {"KeQueryHighestNodeNumber", reinterpret_cast<PVOID>(&KeQueryHighestNodeNumber)},
      {"MmAllocateNodePagesForMdlEx", reinterpret_cast<PVOID>(&MmAllocateNodePagesForMdlEx)},
      {"ExAllocatePool2", reinterpret_cast<PVOID>(&ExAllocatePool2)},
      {"ExAllocateTimer", reinterpret_cast<PVOID>(&ExAllocateTimer)},
      {"ExSetTimer", reinterpret_cast<PVOID>(&ExSetTimer)},
      {"ExCancelTimer", reinterpret_cast<PVOID>(&ExCancelTimer)},
      {"ExDeleteTimer", reinterpret_cast<PVOID>(&ExDeleteTimer)},
      {"RtlGetVersion", reinterpret_cast<PVOID>(&RtlGetVersion)},
  };
  if (systemRoutineName == nullptr) return nullptr;
  // Routine names are compared exactly, as Windows does.
  auto it = routines.find(nt::toNarrow(nt::fromCounted(systemRoutineName)));
  return it == routines.end() ? nullptr : it->second;
}
