// Memory: pool, memory descriptor lists, contiguous memory, mappings into
// system space and into processes, the physical-memory section, DMA adapters
// and the probe-and-copy helpers for user memory.
//
// All of it comes from the machine's physical memory, so physical addresses,
// contiguity and address limits are real. Pool and contiguous memory live in
// the kernel view; an MDL mapped again (into system space or into a process)
// is a second mapping of the same pages at another address.
#pragma once

#include "nt/status.h"
#include "nt/types.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct EPROCESS;
struct IRP;
struct DEVICE_OBJECT;

using PFN_NUMBER = ULONG_PTR;
constexpr ULONG PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;
// The highest address a user-mode pointer may reach.
constexpr ULONG_PTR MM_USER_PROBE_ADDRESS = 0x7FFFFFFF0000ull;
constexpr ULONG_PTR MM_HIGHEST_USER_ADDRESS = 0x7FFFFFFEFFFFull;
constexpr ULONG_PTR MM_LOWEST_USER_ADDRESS = 0x10000;

inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(-1); }
inline HANDLE ZwCurrentProcess() { return NtCurrentProcess(); }

// ---- Pool -------------------------------------------------------------------

constexpr ULONG64 POOL_FLAG_NON_PAGED = 0x40;
constexpr ULONG64 POOL_FLAG_NON_PAGED_EXECUTE = 0x80;
constexpr ULONG64 POOL_FLAG_PAGED = 0x100;
constexpr ULONG64 POOL_FLAG_UNINITIALIZED = 0x2;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size);
// Zero-filled unless POOL_FLAG_UNINITIALIZED. POOL_FLAG_NON_PAGED_EXECUTE
// blocks hold machine code that runs natively: they are host pages that allow
// execution, outside the machine's physical memory (no physical address, no
// pool accounting), and need no Windows stand-in to exist.
PVOID ExAllocatePool2(ULONG64 flags, SIZE_T size, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// ---- MDLs -------------------------------------------------------------------

struct MDL {
  MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  EPROCESS* Process;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
};
static_assert(sizeof(MDL) == 48 && offsetof(MDL, MappedSystemVa) == 24 &&
              offsetof(MDL, ByteCount) == 40);
using PMDL = MDL*;

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr CSHORT MDL_PARTIAL = 0x0010;
constexpr CSHORT MDL_WRITE_OPERATION = 0x0080;
constexpr CSHORT MDL_IO_SPACE = 0x0800;

enum LOCK_OPERATION : int32_t { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MM_PAGE_PRIORITY : int32_t { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
constexpr ULONG MdlMappingNoWrite = 0x80000000;
constexpr ULONG MdlMappingNoExecute = 0x40000000;

constexpr ULONG MM_DONT_ZERO_ALLOCATION = 0x1;
constexpr ULONG MM_ALLOCATE_FROM_LOCAL_NODE_ONLY = 0x2;
constexpr ULONG MM_ALLOCATE_FULLY_REQUIRED = 0x4;

inline PFN_NUMBER* MmGetMdlPfnArray(MDL* mdl) { return reinterpret_cast<PFN_NUMBER*>(mdl + 1); }
inline PVOID MmGetMdlVirtualAddress(MDL* mdl) {
  return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(MDL* mdl) { return mdl->ByteOffset; }
// Pages spanned by [va, va + size).
inline ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(const void* va, SIZE_T size) {
  ULONG_PTR offset = reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1);
  return static_cast<ULONG>((offset + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

MDL* IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer,
                   BOOLEAN chargeQuota, IRP* irp);
void IoFreeMdl(MDL* mdl);
void MmBuildMdlForNonPagedPool(MDL* mdl);
// Raises STATUS_ACCESS_VIOLATION for pages that do not exist.
void MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
void MmUnlockPages(MDL* mdl);
MDL* MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                             PHYSICAL_ADDRESS skipBytes, SIZE_T totalBytes,
                             MEMORY_CACHING_TYPE cacheType, ULONG flags);
MDL* MmAllocateNodePagesForMdlEx(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                                 PHYSICAL_ADDRESS skipBytes, SIZE_T totalBytes,
                                 MEMORY_CACHING_TYPE cacheType, ULONG idealNode, ULONG flags);
MDL* MmAllocatePagesForMdl(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                           PHYSICAL_ADDRESS skipBytes, SIZE_T totalBytes);
// Frees the pages only; the MDL itself goes with ExFreePool or IoFreeMdl.
void MmFreePagesFromMdl(MDL* mdl);
// KernelMode maps into system space; UserMode into the current process.
PVOID MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE accessMode,
                                   MEMORY_CACHING_TYPE cacheType, PVOID requestedAddress,
                                   ULONG bugCheckOnFailure, ULONG priority);
PVOID MmMapLockedPages(MDL* mdl, KPROCESSOR_MODE accessMode);
void MmUnmapLockedPages(PVOID baseAddress, MDL* mdl);
PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG priority);

// ---- Contiguous and physical memory ---------------------------------------------

PVOID MmAllocateContiguousMemory(SIZE_T numberOfBytes, PHYSICAL_ADDRESS highestAcceptableAddress);
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T numberOfBytes, PHYSICAL_ADDRESS lowest,
                                             PHYSICAL_ADDRESS highest, PHYSICAL_ADDRESS boundary,
                                             MEMORY_CACHING_TYPE cacheType);
void MmFreeContiguousMemory(PVOID baseAddress);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID baseAddress);
PVOID MmGetVirtualForPhysical(PHYSICAL_ADDRESS physicalAddress);
BOOLEAN MmIsAddressValid(PVOID virtualAddress);
// Physical memory is mapped through the kernel view; addresses outside the
// machine's memory (device registers) give null.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType);
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);
PVOID MmGetSystemRoutineAddress(UNICODE_STRING* systemRoutineName);

// ---- Sections and process memory ------------------------------------------------

constexpr ACCESS_MASK SECTION_QUERY = 0x0001;
constexpr ACCESS_MASK SECTION_MAP_WRITE = 0x0002;
constexpr ACCESS_MASK SECTION_MAP_READ = 0x0004;
constexpr ACCESS_MASK SECTION_MAP_EXECUTE = 0x0008;
constexpr ACCESS_MASK SECTION_ALL_ACCESS = 0xF001F;
constexpr ULONG PAGE_NOACCESS = 0x01;
constexpr ULONG PAGE_READONLY = 0x02;
constexpr ULONG PAGE_READWRITE = 0x04;
constexpr ULONG PAGE_NOCACHE = 0x200;
constexpr ULONG MEM_COMMIT = 0x1000;
constexpr ULONG MEM_RESERVE = 0x2000;
constexpr ULONG MEM_RELEASE = 0x8000;
// Views of a section start at multiples of this.
constexpr ULONG kAllocationGranularity = 0x10000;

enum SECTION_INHERIT : int32_t { ViewShare = 1, ViewUnmap = 2 };

NTSTATUS ZwOpenSection(HANDLE* sectionHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes);
NTSTATUS ZwMapViewOfSection(HANDLE sectionHandle, HANDLE processHandle, PVOID* baseAddress,
                            ULONG_PTR zeroBits, SIZE_T commitSize, LARGE_INTEGER* sectionOffset,
                            SIZE_T* viewSize, SECTION_INHERIT inheritDisposition,
                            ULONG allocationType, ULONG win32Protect);
// Takes any address inside the view.
NTSTATUS ZwUnmapViewOfSection(HANDLE processHandle, PVOID baseAddress);
NTSTATUS ZwAllocateVirtualMemory(HANDLE processHandle, PVOID* baseAddress, ULONG_PTR zeroBits,
                                 SIZE_T* regionSize, ULONG allocationType, ULONG protect);
NTSTATUS ZwFreeVirtualMemory(HANDLE processHandle, PVOID* baseAddress, SIZE_T* regionSize,
                             ULONG freeType);

// ---- DMA adapters ---------------------------------------------------------------

struct DMA_ADAPTER;
using PPUT_DMA_ADAPTER = void (*)(DMA_ADAPTER* adapter);
using PALLOCATE_COMMON_BUFFER = PVOID (*)(DMA_ADAPTER* adapter, ULONG length,
                                          PHYSICAL_ADDRESS* logicalAddress, BOOLEAN cacheEnabled);
using PFREE_COMMON_BUFFER = void (*)(DMA_ADAPTER* adapter, ULONG length,
                                     PHYSICAL_ADDRESS logicalAddress, PVOID virtualAddress,
                                     BOOLEAN cacheEnabled);
using PALLOCATE_COMMON_BUFFER_EX = PVOID (*)(DMA_ADAPTER* adapter,
                                             PHYSICAL_ADDRESS* maximumAddress, ULONG length,
                                             PHYSICAL_ADDRESS* logicalAddress,
                                             BOOLEAN cacheEnabled, ULONG preferredNode);

// The operations table; Size tells how far a caller may read it. Slots the
// stand-in does not offer stay null.
struct DMA_OPERATIONS {
  ULONG Size;
  PPUT_DMA_ADAPTER PutDmaAdapter;
  PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
  PFREE_COMMON_BUFFER FreeCommonBuffer;
  PVOID NotOffered[15];
  PALLOCATE_COMMON_BUFFER_EX AllocateCommonBufferEx;
};
static_assert(offsetof(DMA_OPERATIONS, AllocateCommonBuffer) == 0x10);
static_assert(offsetof(DMA_OPERATIONS, FreeCommonBuffer) == 0x18);
static_assert(offsetof(DMA_OPERATIONS, AllocateCommonBufferEx) == 0x98);
static_assert(sizeof(DMA_OPERATIONS) == 0xA0);

struct DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  DMA_OPERATIONS* DmaOperations;
};
static_assert(sizeof(DMA_ADAPTER) == 16);

enum INTERFACE_TYPE : int32_t {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa = 1,
  Eisa = 2,
  MicroChannel = 3,
  TurboChannel = 4,
  PCIBus = 5,
  PNPBus = 15,
};

struct DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  int32_t DmaWidth;
  int32_t DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
  ULONG DmaAddressWidth;
  ULONG DmaControllerInstance;
  ULONG DmaRequestLine;
  PHYSICAL_ADDRESS DeviceAddress;
};
static_assert(offsetof(DEVICE_DESCRIPTION, BusNumber) == 12);

DMA_ADAPTER* IoGetDmaAdapter(DEVICE_OBJECT* physicalDeviceObject, DEVICE_DESCRIPTION* description,
                             ULONG* numberOfMapRegisters);

// ---- User memory ----------------------------------------------------------------

// Raise STATUS_ACCESS_VIOLATION (range outside user space) or
// STATUS_DATATYPE_MISALIGNMENT; the checked copies below find pages that
// are not there.
void ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
void ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);

namespace nt {

// The only way kernel code touches memory a user-mode caller named: checked
// copies that answer STATUS_ACCESS_VIOLATION for a bad pointer instead of
// faulting.
NTSTATUS copyFromUser(void* kernelDestination, const void* userSource, size_t length);
NTSTATUS copyToUser(void* userDestination, const void* kernelSource, size_t length);
// Called after every successful copy from user memory: a test stands in for
// another application thread that changes a record between two of the
// driver's reads. Null (the default) for none.
using UserReadObserver = void (*)(const void* userSource, size_t length);
void setUserReadObserver(UserReadObserver observer);

struct MemoryUsage {
  size_t poolBlocks = 0;
  size_t poolBytes = 0;
  size_t contiguousBlocks = 0;
  size_t mdlPageSets = 0;
  size_t systemMappings = 0;
  size_t userViews = 0;
  size_t dmaAdapters = 0;
  std::map<ULONG, size_t> poolBlocksByTag;
};

class MemoryManager {
 public:
  MemoryManager();
  ~MemoryManager();

  void* poolAllocate(SIZE_T size, ULONG tag, bool zero);
  void poolFree(void* block, ULONG tag, bool checkTag);
  bool isPoolBlock(const void* block) const;

  void* contiguousAllocate(SIZE_T size, uint64_t lowest, uint64_t highest, uint64_t boundary);
  bool contiguousFree(void* address, SIZE_T* size);

  // Pages of an MDL made by MmAllocatePagesForMdlEx.
  void notePageSet(MDL* mdl);
  bool forgetPageSet(MDL* mdl);

  // Maps whole pages (frame numbers) at a fresh address; owner is the MDL or
  // section, process null for system space.
  void* mapFrames(const std::vector<PFN_NUMBER>& frames, EPROCESS* process, void* owner);
  // Removes the mapping that contains address; false when there is none.
  bool unmap(const void* address, EPROCESS* process, std::vector<PFN_NUMBER>* frames = nullptr);
  void* mappingOf(void* owner, EPROCESS* process) const;
  // Unmaps whatever is still mapped into process (it exits).
  void releaseProcessViews(EPROCESS* process);

  // Physical address of any address the stand-in knows: kernel view, views
  // and mappings. False for host memory that is not simulated memory.
  bool physicalOf(const void* address, uint64_t* physical) const;
  // True when [start, start + length) meets a mapping that is not a view in
  // process: system space, or a view of another process.
  bool meetsMappingOutside(uintptr_t start, size_t length, const EPROCESS* process) const;

  void noteAdapter(DMA_ADAPTER* adapter, bool add);

  MemoryUsage usage() const;
  // Describes what is still allocated, one item per line (for test output).
  std::string describeUsage() const;

 private:
  struct PoolBlock {
    SIZE_T size;
    ULONG tag;
    uint64_t physical;
    uint64_t bytes;  // whole pages for large blocks, slot size for small ones
  };
  struct Mapping {
    size_t size;
    std::vector<PFN_NUMBER> frames;
    EPROCESS* process;
    void* owner;
  };
  struct Slab {
    uint32_t slotSize;
    uint32_t used;
  };

  mutable std::mutex lock_;
  std::map<uintptr_t, PoolBlock> pool_;
  std::map<uint32_t, std::vector<uintptr_t>> freeSlots_;  // by slot size
  std::map<uint64_t, Slab> slabs_;                        // by page physical address
  std::map<uintptr_t, uint64_t> contiguous_;              // address -> size
  std::map<MDL*, bool> pageSets_;
  std::map<uintptr_t, Mapping> mappings_;
  std::map<DMA_ADAPTER*, bool> adapters_;
};

}  // namespace nt
