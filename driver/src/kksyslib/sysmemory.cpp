// Memory mapped into applications, the system-information record and driver
// objects by name (see sysmemory.h).
#include "kksyslib/sysmemory.h"

#include "cpl/errorreport.h"
#include "cpl/string.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "machine/instructions.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/rtl_string.h"
#include "nt/seh.h"
#include "nt/sysinfo.h"
#include "qxerror.h"

namespace QXC {

namespace {

// Gives applications views of memory in two ways: a physical range through the
// \Device\PhysicalMemory section, or a driver block through an MDL that is mapped a second time in
// user mode. Each public entry point first looks at the execution level, then either runs its
// private worker in place or hands it to _inProcessContext, because the workers act on the current
// process. A view of physical memory leaves no record of its owner, while a mapped block carries
// its view, process and MDL in front of the system address. The system-information record is built
// without a lock and supplies the address limit that _unmapView checks against.
constexpr const char* kSourceFile = "kksyslib\\sysmemory";
// The second argument tells the failing step of _allocMapped: 1 for the block, 2 for its MDL; a
// failed view folds in 3.
constexpr QXError kMappedBlockNoMemory = qxErrorCode(QXERROR_MAPPING_MEMORY, 1);
constexpr QXError kMappedBlockNoMdl = qxErrorCode(QXERROR_MAPPING_MEMORY, 2);
// Clears bits 14, 15 and 28 to 31, which CPUID leaf 1 reserves in EAX; stepping, model, family and
// type stay.
constexpr uint32_t kSignatureMask = 0x0FFF3FFF;

int32_t _noActionThread(int line) {
  return _reportError(QXERROR_WRONG_CONTEXT, "No action thread to run the call.", kSourceFile, line);
}

// Maps into whatever process is current, so the caller settles the context first. On failure
// *applicationAddress is not written.
int32_t _mapView(PHYSICAL_ADDRESS physical, uint32_t size, void** applicationAddress, bool cached) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
  OBJECT_ATTRIBUTES attributes;
  // A kernel handle stays out of the application's handle table while the view is being made.
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE section = nullptr;
  NTSTATUS status = ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes);
  if (status < 0)
    return _reportError(qxFoldStatus(status, QXERROR_MAP_VIEW, 1), "Cannot open section.", kSourceFile, 51);

  // Windows rounds the offset down to its allocation granularity and says
  // where the view really starts.
  LARGE_INTEGER offset = physical;
  PVOID base = nullptr;
  // The lead inside the first page is added to the request: physical 0x0123F678 with size 0x2000
  // asks for 0x2678 bytes. Widening size first keeps the sum from wrapping at 32 bits.
  SIZE_T viewSize = SIZE_T(size) + (uint64_t(physical.QuadPart) & (PAGE_SIZE - 1));
  ULONG protection = PAGE_READWRITE | (cached ? 0 : PAGE_NOCACHE);
  // The null base lets Windows pick the address. With a 64 KB granularity, offset 0x0123F678 comes
  // back as 0x01230000, and the application address becomes base + 0xF678.
  status = ZwMapViewOfSection(section, ZwCurrentProcess(), &base, 0, size, &offset, &viewSize, ViewShare, 0,
                              protection);
  if (status < 0) {
    ZwClose(section);
    return _reportError(qxFoldStatus(status, QXERROR_MAP_VIEW, 3), "Cannot map view.", kSourceFile, 64);
  }
  *applicationAddress = static_cast<uint8_t*>(base) + (physical.QuadPart - offset.QuadPart);
  // The view holds its own reference to the section, so it outlives the handle.
  ZwClose(section);
  return 0;
}

int32_t _unmapView(void* applicationAddress) {
  const SystemInfo* info = _getSystemInfo();
  // Without a record or a limit from Windows, highest is 0 and every nonzero address is refused.
  uint64_t highest = info != nullptr ? info->highestApplicationAddress : 0;
  if (reinterpret_cast<uint64_t>(applicationAddress) > highest) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Invalid application address.", kSourceFile, 89);
  }
  void* base = reinterpret_cast<void*>(reinterpret_cast<uint64_t>(applicationAddress) & ~uint64_t(63));
  // Windows accepts an address anywhere inside the view, so the caller may pass the address with
  // its page offset.
  NTSTATUS status = ZwUnmapViewOfSection(ZwCurrentProcess(), base);
  if (status < 0) {
    return _reportError(qxFoldStatus(status, QXERROR_FAILED, 0), "Failed to unmap application memory.",
                        kSourceFile, 96);
  }
  return 0;
}

// A mapped block, as it lies in its system allocation:
//   +0   the application view of the block, and the process that holds it
//   +16  the block's own address and its MDL
//   +32  what the caller uses (the system address)
// The view and its process are kept so that the block can be freed from any
// process: the view is removed in the process that received it.
struct MappedBlockPrefix {
  void* view;
  PEPROCESS process;
};
// Ends exactly at the system address, so _freeMapped finds it by stepping back 16 bytes and
// reaches the prefix through block.
struct MappedBlockHeader {
  void* block;
  MDL* mdl;
};
static_assert(sizeof(MappedBlockPrefix) == 16 && sizeof(MappedBlockHeader) == kMappedBlockHeader);
constexpr uint32_t kMappedBlockOverhead = sizeof(MappedBlockPrefix) + sizeof(MappedBlockHeader);

bool _allocMapped(void** applicationAddress, void** systemAddress, uint32_t size) {
  // Checked before the addition: 0xFFFFFFF0 + 32 would wrap to 0x10 and yield a tiny block.
  if (size > UINT32_MAX - kMappedBlockOverhead) {
    _reportError(kMappedBlockNoMemory, "Failed to allocate memory", kSourceFile, 355);
    return false;
  }
  const uint32_t total = size + kMappedBlockOverhead;
  auto* block = static_cast<uint8_t*>(_sysAllocRoutine(0, total, kTagSystem, true));
  if (block == nullptr) {
    _reportError(kMappedBlockNoMemory, "Failed to allocate memory", kSourceFile, 355);
    return false;
  }
  // The MDL spans the prefix and header too, so the same 32-byte step leads from block to
  // systemAddress and from view to applicationAddress.
  MDL* mdl = IoAllocateMdl(block, total, FALSE, FALSE, nullptr);
  if (mdl == nullptr) {
    _reportError(kMappedBlockNoMdl, "Failed to allocate memory", kSourceFile, 361);
    Memory::free(_memoryRoot, block);
    return false;
  }
  // Fills in the page list without locking anything, which requires the block to be resident for
  // as long as the MDL is used.
  MmBuildMdlForNonPagedPool(mdl);
  void* view = nullptr;
  // For UserMode this call raises an exception on failure instead of returning null, hence the
  // guard; both outcomes are tested below.
  NTSTATUS status = SehGuard([&] {
    view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  });
  if (status != 0 || view == nullptr) {
    _reportError(qxFoldStatus(status != 0 ? status : STATUS_INSUFFICIENT_RESOURCES, QXERROR_MAPPING_MEMORY, 3),
                 "Failed to map memory into the application", kSourceFile, __LINE__);
    IoFreeMdl(mdl);
    Memory::free(_memoryRoot, block);
    return false;
  }
  PEPROCESS process = PsGetCurrentProcess();
  // Keeps the process object valid until _freeMapped, which may have to attach to it.
  ObReferenceObject(process);
  *reinterpret_cast<MappedBlockPrefix*>(block) = {view, process};
  *reinterpret_cast<MappedBlockHeader*>(block + sizeof(MappedBlockPrefix)) = {block, mdl};
  *applicationAddress = static_cast<uint8_t*>(view) + kMappedBlockOverhead;
  *systemAddress = block + kMappedBlockOverhead;
  return true;
}

void _freeMapped(void* systemAddress) {
  const auto* header =
      reinterpret_cast<const MappedBlockHeader*>(static_cast<uint8_t*>(systemAddress) - kMappedBlockHeader);
  void* block = header->block;
  MDL* mdl = header->mdl;
  MappedBlockPrefix prefix = *static_cast<const MappedBlockPrefix*>(block);
  const bool elsewhere = prefix.process != PsGetCurrentProcess();
  KAPC_STATE attachment;
  if (elsewhere) KeStackAttachProcess(prefix.process, &attachment);
  // The view must go while its process is attached, and before the MDL and the pages under it are
  // freed.
  MmUnmapLockedPages(prefix.view, mdl);
  if (elsewhere) KeUnstackDetachProcess(&attachment);
  ObDereferenceObject(prefix.process);
  IoFreeMdl(mdl);
  Memory::free(_memoryRoot, block);
}

// User-mode mapping and unmapping must run below dispatch level, so at kLevelDispatch and above
// the block functions go through _inProcessContext.
bool _atWindowsThreadLevel() { return _executionLevel() < kLevelDispatch; }

// Published only after its fields are filled in, and not modified afterwards.
SystemInfo* volatile _systemInfo = nullptr;

}  // namespace

int32_t _mapIntoApp(PHYSICAL_ADDRESS physical, uint32_t size, void** applicationAddress, bool cached) {
  if (_executionLevel() != kLevelTask) return _mapView(physical, size, applicationAddress, cached);
  int32_t result = 0;
  // The lambda writes to this stack frame, so the call has to finish before returning. A false
  // return becomes an error rather than the 0 that result starts with.
  if (!_inProcessContext([&] { result = _mapView(physical, size, applicationAddress, cached); })) {
    return _noActionThread(__LINE__);
  }
  return result;
}

// Must be called for the same application that was mapped: the view is looked up in the process
// the worker runs in.
int32_t _unmapFromApp(void* applicationAddress) {
  if (_executionLevel() != kLevelTask) return _unmapView(applicationAddress);
  int32_t result = 0;
  if (!_inProcessContext([&] { result = _unmapView(applicationAddress); })) return _noActionThread(__LINE__);
  return result;
}

bool _allocMappedMem(void** applicationAddress, void** systemAddress, uint32_t size) {
  // Refused silently, with neither a report nor an allocation.
  if (applicationAddress == nullptr || systemAddress == nullptr || size == 0) return false;
  if (_atWindowsThreadLevel()) return _allocMapped(applicationAddress, systemAddress, size);
  bool result = false;
  if (!_inProcessContext([&] { result = _allocMapped(applicationAddress, systemAddress, size); })) {
    _noActionThread(__LINE__);
  }
  return result;
}

void _freeMappedMem(void* systemAddress) {
  if (systemAddress == nullptr) return;
  if (_atWindowsThreadLevel()) return _freeMapped(systemAddress);
  if (!_inProcessContext([&] { _freeMapped(systemAddress); })) _noActionThread(__LINE__);
}

const SystemInfo* _getSystemInfo() {
  if (SystemInfo* info = __atomic_load_n(&_systemInfo, __ATOMIC_ACQUIRE)) return info;
  auto* info = static_cast<SystemInfo*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SystemInfo), kTagSystem));
  if (info == nullptr) return nullptr;
  info->pageSize = PAGE_SIZE;
  SYSTEM_BASIC_INFORMATION basic{};
  if (ZwQuerySystemInformation(SystemBasicInformation, &basic, sizeof basic, nullptr) >= 0) {
    info->lowestApplicationAddress = basic.MinimumUserModeAddress;
    info->highestApplicationAddress = basic.MaximumUserModeAddress;
  } else {
    info->lowestApplicationAddress = 0;
    info->highestApplicationAddress = 0;
  }
  info->activeProcessorCount = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
  // One bit per processor of a single group, at most 64, so it can show fewer processors than the
  // count above.
  info->activeProcessorMask = KeQueryActiveProcessors();
  info->processorSignature = machine::cpuid(1).eax & kSignatureMask;
  // Two first callers may build it at once: one record wins, the other goes.
  SystemInfo* expected = nullptr;
  // A failed exchange loads the winner's pointer into expected, which is what the losing caller
  // returns.
  if (!__atomic_compare_exchange_n(&_systemInfo, &expected, info, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    ExFreePoolWithTag(info, kTagSystem);
    return expected;
  }
  return info;
}

void _releaseSystemInfo() {
  // The pointer is taken out before the memory is freed, so a second call finds null. Pointers
  // handed out earlier become invalid here.
  SystemInfo* info = __atomic_exchange_n(&_systemInfo, nullptr, __ATOMIC_ACQ_REL);
  if (info != nullptr) ExFreePoolWithTag(info, kTagSystem);
}

int32_t _referenceDriverByName(const char* name, DRIVER_OBJECT** driverObject) {
  if (name == nullptr || driverObject == nullptr) return QXERROR_BAD_PARAMETER;
  UNICODE_STRING wide{};
  _toUnicodeString(&wide, name);
  PVOID object = nullptr;
  NTSTATUS status = ObReferenceObjectByName(&wide, OBJ_CASE_INSENSITIVE, nullptr, 0, *IoDriverObjectType,
                                            KernelMode, nullptr, &object);
  RtlFreeUnicodeString(&wide);
  // Reached after the name buffer is freed on either outcome. Status 0xC0000034 comes back as
  // 0xD0211034, and *driverObject keeps its old value.
  if (uint32_t(status) >= 0xC0000000u) return qxFoldStatus(status, QXERROR_FAILED, 1);
  *driverObject = static_cast<DRIVER_OBJECT*>(object);
  return 0;
}

}  // namespace QXC
