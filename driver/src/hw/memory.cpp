// System, NUMA, contiguous and device memory; the memory bootstrap,
// activation and teardown; the non-paged pool routines of the machine-wide
// status record.
#include "hw/memory.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "cpl/winversion.h"
#include "hw/cpus.h"
#include "hw/heap.h"
#include "hw/memory_pools.h"
#include "hw/pager.h"
#include "hw/percpu.h"
#include "hw/standins.h"
#include "kalloc.h"
#include "klock.h"
#include "hw/debuglog.h"
#include "hw/processcontext.h"
#include "hw/sysreg.h"
#include "kscopeguard.h"
#include "nt/irql.h"
#include "nt/mm.h"
#include "nt/sysinfo.h"
#include "nt/seh.h"

#include <cstring>
#include <new>

namespace QXC {

namespace {
constexpr const char* kSourceFile = "hw\\memory";
// These constants fill the high bits of a size word and say how the block was obtained. The
// block's granule count is or-ed into the low bits, so the count must stay within
// Bucket::kGranuleMask.
constexpr uint32_t kSizeWordSystem = 0x40000000;
constexpr uint32_t kSizeWordContiguous = 0x60000000;
constexpr uint32_t kSizeWordDevice = 0xA0000000;
constexpr uint32_t kProcessorTableLimit = 0x8000;
}  // namespace

uint32_t Memory::_bucketSize = 0;
Mutex* _memoryMutex = nullptr;
volatile _TaggedPtr* _sysChunkStack = nullptr;

void _createRenewalQueue();
void _destroyRenewalQueue();
void _mapArea(Pager* pager, Bucket* h);
void _unmapArea(Pager* pager, Bucket* h);

// The machine's physical page count, as Windows reports it.
uint64_t _physicalPageCount() {
  SYSTEM_BASIC_INFORMATION info{};
  if (ZwQuerySystemInformation(SystemBasicInformation, &info, sizeof info, nullptr) != 0) return 0;
  return info.NumberOfPhysicalPages;
}

// Scales the bucket size with physical memory. With 4 KB pages, 16 GB is 0x400000 pages and gives
// 0x1000000, or 16 MB; above 0x800000 pages (32 GB) it jumps to 1 GB. A failed page query reports
// 0 pages and so gets the smallest size, 2 MB.
uint32_t _bucketSizeForPages(uint64_t pages) {
  if (pages <= 0x8000) return 0x200000;
  if (pages <= 0x10000) return 0x400000;
  if (pages <= 0x20000) return 0x800000;
  if (pages <= 0x30000) return 0xC00000;
  if (pages <= 0x800000) return 0x1000000;
  return 0x40000000;
}

// ---- delegation of Windows work from real-time levels ---------------------------

namespace {

// The system page routines below are not called from these levels; _allocSys, _allocSysNuma and
// _freeSys hand themselves to _inProcessContext instead.
bool _aboveDispatch() { return _executionLevel() > kLevelDispatch; }

// Keeps the thread on its processor for a scope, or does nothing when built with false. previous_
// is meaningful only while pinned_ is set, so the destructor tests the same flag before restoring.
class PinScope {
 public:
  explicit PinScope(bool pin) : pinned_(pin) {
    if (pinned_) previous_ = _pinToCurrentProcessor();
  }
  ~PinScope() {
    if (pinned_) _restoreAffinity(previous_);
  }

 private:
  bool pinned_;
  _Affinity previous_{-1};
};

// The system address of the pages of an MDL.
void* _systemAddress(MDL* mdl, MM_PAGE_PRIORITY priority) {
  // Such an MDL already has a system address, and mapping it again would create a second mapping
  // that nobody undoes. Otherwise the pages are mapped with FALSE for the bug-check argument, so a
  // shortage comes back as null.
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

// Writes the bucket header kBucketSkew bytes into the mapping and registers the block. The link
// keeps the MDL because _freeSys has no other way to find the pages again.
void* _stampSystemBlock(MDL* mdl, void* address, uint64_t size, bool map) {
  auto* h = reinterpret_cast<Bucket*>(static_cast<char*>(address) + kBucketSkew);
  h->owner = nullptr;
  h->sizeWord = kSizeWordSystem | _granulesFor(size);
  h->link = reinterpret_cast<uint64_t>(mdl);
  Memory::_addArea(h, map);
  return h->user();
}

void* _allocSysPages(int32_t node, uint64_t size, bool map, bool numa) {
  // A larger size would need more granules than the size word can count, and the excess would run
  // into the kind bits.
  if (size > uint64_t(Bucket::kGranuleMask) * Bucket::kGranule - 51) return nullptr;
  PinScope pin(_executionLevel() == kLevelWindows && !_interruptsEnabled());
  PHYSICAL_ADDRESS low{}, high{}, skip{};
  // All bits set means no upper bound on the physical address.
  high.QuadPart = -1;
  // The skew in front of the header is part of the allocation, so it is added to the bytes the
  // block itself needs.
  SIZE_T total = _blockBytesFor(size) + kBucketSkew;
  MDL* mdl;
  if (numa) {
    // With these flags the call fails rather than return fewer pages or pages of another node, so
    // a null test is enough. The pages are not zeroed, and users of the block must not expect
    // zeros.
    mdl = MmAllocateNodePagesForMdlEx(low, high, skip, total, MmCached, ULONG(node),
                                      MM_DONT_ZERO_ALLOCATION | MM_ALLOCATE_FROM_LOCAL_NODE_ONLY |
                                          MM_ALLOCATE_FULLY_REQUIRED);
    if (mdl == nullptr) {
      long used = 0;
      Memory* root = _memoryRoot;
      if (root != nullptr && root->nodeHeaps != nullptr && root->nodeHeaps->count > 0) {
        // A negative node counts from the end: with 4 heaps, -1 becomes 3. The index only selects
        // the usage figure for the report, and one out of range leaves that figure at 0.
        int32_t i = node < 0 ? node + root->nodeHeaps->count : node;
        if (i >= 0 && i < root->nodeHeaps->count) used = long(root->nodeHeaps->data[i]->used);
      }
      _reportError(QXERROR_INTERNAL, "Failed to allocate node pages (size=%u, bucketSize=%u, used=%ld)", kSourceFile,
                   __LINE__, unsigned(size), unsigned(_granulesFor(size)), used);
      return nullptr;
    }
  } else {
    mdl = MmAllocatePagesForMdlEx(low, high, skip, total, MmCached,
                                  MM_DONT_ZERO_ALLOCATION | MM_ALLOCATE_FULLY_REQUIRED);
    if (mdl == nullptr) {
      _reportError(QXERROR_INTERNAL, "Failed to allocate pages", kSourceFile, __LINE__);
      return nullptr;
    }
  }
  void* address = _systemAddress(mdl, HighPagePriority);
  if (address == nullptr) {
    // MmFreePagesFromMdl gives back the pages but not the MDL describing them, which needs its own
    // ExFreePool.
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    return nullptr;
  }
  return _stampSystemBlock(mdl, address, size, map);
}

}  // namespace

// The node has no influence here, since plain pages are requested; the parameter gives the
// function the same shape as _allocSysNuma, so that _sysAllocRoutine can point to either.
void* Memory::_allocSys(int32_t node, uint64_t size, uint32_t tag, bool map) {
  if (_aboveDispatch()) {
    void* result = nullptr;
    // The lambda writes to a local by reference, so the delegated call must be finished when
    // _inProcessContext returns.
    _inProcessContext([&] { result = _allocSys(node, size, tag, map); });
    return result;
  }
  return _allocSysPages(node, size, map, false);
}

// Takes pages from the given node only. When that node has none left the result is null, without a
// retry on other nodes.
void* Memory::_allocSysNuma(int32_t node, uint64_t size, uint32_t tag, bool map) {
  if (_aboveDispatch()) {
    void* result = nullptr;
    _inProcessContext([&] { result = _allocSysNuma(node, size, tag, map); });
    return result;
  }
  return _allocSysPages(node, size, map, true);
}

void Memory::_freeSys(void* pointer) {
  if (_aboveDispatch()) {
    _inProcessContext([&] { _freeSys(pointer); });
    return;
  }
  Bucket* h = Bucket::of(pointer);
  // The header lies inside the pages being freed, so the MDL is read from it before they are
  // unmapped.
  auto* mdl = reinterpret_cast<MDL*>(h->link);
  // The block leaves the area list while its header is still readable; a list walk after the
  // unmapping would touch an address that is gone.
  _removeArea(h);
  MmUnmapLockedPages(reinterpret_cast<char*>(h) - kBucketSkew, mdl);
  MmFreePagesFromMdl(mdl);
  ExFreePool(mdl);
}

// The second argument is the highest acceptable physical address: 0xFFFFFFFF keeps the block below
// 4 GB. Failure returns null without a report, unlike the page allocations above.
void* Memory::allocContiguous(uint64_t size, uint64_t highest) {
  if (size > uint64_t(Bucket::kGranuleMask) * Bucket::kGranule - 51) return nullptr;
  PHYSICAL_ADDRESS limit{};
  limit.QuadPart = LONGLONG(highest);
  void* memory = MmAllocateContiguousMemory(_blockBytesFor(size) + kBucketSkew, limit);
  if (memory == nullptr) return nullptr;
  auto* h = reinterpret_cast<Bucket*>(static_cast<char*>(memory) + kBucketSkew);
  h->owner = nullptr;
  h->sizeWord = kSizeWordContiguous | _granulesFor(size);
  // There is no MDL behind contiguous memory, so the link stays empty and the kind in the size
  // word has to tell the block apart from a system block.
  h->link = 0;
  _addArea(h, true);
  return h->user();
}

// ---- device memory -------------------------------------------------------------

namespace {

// A common buffer of length bytes from the adapter; null when there is none.
void* _adapterAllocate(DmaAdapter* adapter, ULONG length, PHYSICAL_ADDRESS* logical) {
  void* buffer = nullptr;
  if (DMA_ADAPTER* windows = adapter->windowsAdapter) {
    DMA_OPERATIONS* ops = windows->DmaOperations;
    Memory* root = _memoryRoot;
    // With NUMA heaps active the buffer is first sought on the current node. If that yields null,
    // the plain call below still gets its chance; an operations table too short for the Ex routine
    // ends the request at once.
    if (root != nullptr && root->numaHeapsActive) {
      // Size is the length of the operations table. On x64 the AllocateCommonBufferEx pointer
      // occupies 0x98 to 0x9F, so a table shorter than 0xA0 does not contain it. The 0x18 and 0x20
      // tests guard the older entries in the same way.
      if (ops->Size < 0xA0) {
        _reportError(QXERROR_INTERNAL, "AllocateCommonBufferEx not available", kSourceFile, __LINE__);
        return nullptr;
      }
      buffer = ops->AllocateCommonBufferEx(windows, nullptr, length, logical, TRUE,
                                           ULONG(Memory::_currentNode()));
    }
    if (buffer == nullptr) {
      if (ops->Size < 0x18) {
        _reportError(QXERROR_INTERNAL, "AllocateCommonBuffer not available", kSourceFile, __LINE__);
        return nullptr;
      }
      buffer = ops->AllocateCommonBuffer(windows, length, logical, TRUE);
    }
  } else if (DMA_ADAPTER* alternative = adapter->alternativeAdapter) {
    buffer = alternative->DmaOperations->AllocateCommonBuffer(alternative, length, logical, TRUE);
  }
  return buffer;
}

// Chooses the adapter in the same order as _adapterAllocate, so a buffer returns to the one that
// supplied it. Length, logical address and the cached flag must match the allocation.
void _adapterFree(DmaAdapter* adapter, ULONG length, PHYSICAL_ADDRESS logical, void* buffer) {
  if (DMA_ADAPTER* windows = adapter->windowsAdapter) {
    if (windows->DmaOperations->Size >= 0x20) {
      windows->DmaOperations->FreeCommonBuffer(windows, length, logical, buffer, TRUE);
    }
  } else if (DMA_ADAPTER* alternative = adapter->alternativeAdapter) {
    alternative->DmaOperations->FreeCommonBuffer(alternative, length, logical, buffer, TRUE);
  }
}

void* _newDeviceBlock(DmaAdapter* adapter, uint32_t g) {
  // The length can be recomputed from the granule count alone, which is how _takeDeviceBlock and
  // _freeLeftover obtain it later.
  ULONG length = ULONG(g) * Bucket::kGranule + ULONG(kBucketSkew);
  PHYSICAL_ADDRESS logical{};
  void* buffer = _adapterAllocate(adapter, length, &logical);
  if (buffer == nullptr) return nullptr;
  _log("DmaAdapter allocate; physicalAddress=%016lx", static_cast<unsigned long>(logical.QuadPart));
  // Each page must lie at the logical start plus its offset: the third page, at offset 8192, must
  // be at logical + 0x2000. This also rules out logical addresses that differ from physical ones,
  // and _freeLeftover relies on that when it recomputes the address from the buffer.
  for (ULONG offset = 0; offset < length; offset += 4096) {
    PHYSICAL_ADDRESS page = PhysicalAddress::init(static_cast<char*>(buffer) + offset);
    if (page.QuadPart != logical.QuadPart + LONGLONG(offset)) {
      _reportError(QXERROR_INTERNAL, "DMA memory not contiguous", kSourceFile, __LINE__);
      _adapterFree(adapter, length, logical, buffer);
      return nullptr;
    }
  }
  auto* h = reinterpret_cast<Bucket*>(static_cast<char*>(buffer) + kBucketSkew);
  h->owner = nullptr;
  // The block is marked in use before it enters the area list, so a concurrent allocDevice cannot
  // claim it as a free cached one.
  h->sizeWord = kSizeWordDevice | Bucket::kInUse | g;
  h->link = reinterpret_cast<uint64_t>(adapter);
  Memory::_addArea(h, true);
  _log("Memory: deviceAlloc: alloc: %p", h->user());
  return h->user();
}

}  // namespace

// Reuses a cached buffer before asking the adapter for a new one. Only a free block of the same
// adapter with exactly the same granule count fits; a larger one is passed over, so the recorded
// size stays true.
void* Memory::allocDevice(Memory*, DmaAdapter* adapter, uint64_t size) {
  if (size > uint64_t(Bucket::kGranuleMask) * Bucket::kGranule - 51) return nullptr;
  uint32_t g = _granulesFor(size);
  _log("Memory: deviceAlloc: request: pDmaAdapter=%p, size=%d", static_cast<void*>(adapter), int(size));
  {
    bool took = _areaLock->request();
    for (Bucket* h : *_areaList) {
      if (h->kind() == kBucketDevice && h->linkedBlock() == reinterpret_cast<Bucket*>(adapter) &&
          h->granules() == g && !h->inUse()) {
        _log("Memory: DeviceAlloc; found bucket: pDmaAdapter=%p, ptr=%p, size=%d", static_cast<void*>(adapter),
             h->user(), int(g));
        // The claim is made under the area lock, so two callers cannot both pick this block.
        h->sizeWord |= Bucket::kInUse;
        // The lock is given back only if this call took it; when request returned false, the
        // release is not this function's to do. The other list walks follow the same rule.
        if (took) _areaLock->release();
        return h->user();
      }
    }
    if (took) _areaLock->release();
  }
  if (_executionLevel() == kLevelTask) {
    void* result = nullptr;
    _inProcessContext([&] { result = _newDeviceBlock(adapter, g); });
    return result;
  }
  return _newDeviceBlock(adapter, g);
}

// Unregisters one buffer of the adapter and hands back its raw start and full length for the
// caller to free. Each call yields one block, and null means none is left, so draining an adapter
// takes repeated calls.
void* Memory::_takeDeviceBlock(DmaAdapter* adapter, uint32_t* length) {
  Bucket* found = nullptr;
  {
    bool took = _areaLock->request();
    for (Bucket* h : *_areaList) {
      // The in-use bit is not consulted here, so the adapter's buffers must no longer be needed
      // when this is called.
      if (h->kind() == kBucketDevice && h->linkedBlock() == reinterpret_cast<Bucket*>(adapter)) {
        found = h;
        break;
      }
    }
    if (took) _areaLock->release();
  }
  if (found == nullptr) return nullptr;
  _removeArea(found);
  *length = uint32_t(found->bytes() + kBucketSkew);
  return reinterpret_cast<char*>(found) - kBucketSkew;
}

// ---- locked and mapped areas -----------------------------------------------------

int32_t Memory::lockMemory(void** address, MDL* mdl, bool readOnly) {
  // MmProbeAndLockPages reports failure by raising an exception, not by a return value; the guard
  // turns that into a status.
  NTSTATUS status = SehGuard([&] { MmProbeAndLockPages(mdl, KernelMode, readOnly ? IoReadAccess : IoModifyAccess); });
  if (status != 0)
    return _reportError(qxErrorCode(QXERROR_NO_MEMORY, 3), "Failed to lock memory.", kSourceFile, __LINE__);
  void* system = _systemAddress(mdl, NormalPagePriority);
  if (system == nullptr) {
    // The pages are already locked at this point and would stay locked if only the error were
    // returned.
    MmUnlockPages(mdl);
    return _reportError(qxErrorCode(QXERROR_NO_MEMORY, 3), "Failed to lock memory.", kSourceFile, __LINE__);
  }
  // The length recorded is the MDL's byte count; releaseArea must be given a length that rounds to
  // the same granules, or zero.
  addArea(kBucketLocked, system, mdl->ByteCount);
  *address = system;
  return 0;
}

void* Memory::mapPhysical(uint64_t physical, uint64_t length) {
  PHYSICAL_ADDRESS address{};
  address.QuadPart = LONGLONG(physical);
  void* mapping = MmMapIoSpace(address, length, MmNonCached);
  if (mapping == nullptr) {
    _reportError(qxErrorCode(QXERROR_NO_MEMORY, 0xC), "Failed to map physical memory", kSourceFile, __LINE__);
    return nullptr;
  }
  // The mapping must keep the offset within the page: physical 0xFED00010 has to map to an address
  // ending in 0x010.
  if ((reinterpret_cast<uintptr_t>(mapping) & 0xFFF) != (physical & 0xFFF)) {
    // A mapping that lost the page offset is useless; it is given back.
    MmUnmapIoSpace(mapping, length);
    _reportError(QXERROR_INTERNAL, "Failed to map physical memory", kSourceFile, __LINE__);
    return nullptr;
  }
  addArea(kBucketMapped, mapping, length);
  return mapping;
}

// Registers memory that has no room for a header of its own. A separate heap record carries the
// address in its link and the length in 32-byte units, rounded up: 4096 gives 128 and 33 gives 2.
void Memory::addArea(uint32_t kind, void* address, uint64_t length) {
  auto* record = static_cast<Bucket*>(_operatorNew(sizeof(Bucket)));
  record->owner = nullptr;
  record->sizeWord = kind << Bucket::kKindShift | uint32_t((length + 31) >> 5);
  record->link = reinterpret_cast<uint64_t>(address);
  _addArea(record, true);
}

void Memory::releaseArea(uint32_t kind, void* address, uint64_t length) {
  uint32_t g = uint32_t((length + 31) >> 5);
  Bucket* found = nullptr;
  {
    bool took = _areaLock->request();
    for (Bucket* h : *_areaList) {
      // A length of zero matches on kind and address alone. Otherwise the rounded units are
      // compared, so 4070 and 4096 both count as 128 and find the same record.
      if (h->kind() == kind && h->link == reinterpret_cast<uint64_t>(address) && (g == 0 || h->granules() == g)) {
        found = h;
        break;
      }
    }
    if (took) _areaLock->release();
  }
  // An area that is not registered is ignored, so releasing it a second time has no effect on the
  // list.
  if (found == nullptr) return;
  _removeArea(found);
  // The record is itself the user part of a heap block.
  free(_memoryRoot, found);
}

// ---- pool allocations --------------------------------------------------------------

void* Memory::_allocSysPool(uint64_t size, int32_t node) {
  // The call goes through a pointer: it reaches _allocSys at first and _allocSysNuma once
  // _createNumaHeaps has switched it. Shortage raises XMemoryError, so callers need no null test.
  void* p = _sysAllocRoutine(node, size, kTagSystem, true);
  if (p == nullptr) {
    SourcePosition position(kSourceFile, 57);
    XMemoryError error("Could not allocate system memory.");
    _throwException(position, error);
  }
  return p;
}

void* Memory::_allocSysUnmapped8K() {
  // Calls _allocSys directly, so the block comes from plain pages even while _sysAllocRoutine
  // points to the NUMA variant. The false is handed on to _addArea as its map argument.
  void* p = _allocSys(0, 8192, kTagSystem, false);
  if (p == nullptr) {
    SourcePosition position(kSourceFile, 71);
    XMemoryError error("Could not allocate system memory.");
    _throwException(position, error);
  }
  return p;
}

void* Memory::allocPoolWithTag(size_t size, int32_t poolType, ULONG tag) {
  void* p = ExAllocatePoolWithTag(POOL_TYPE(poolType), size, tag);
  if (p == nullptr) {
    SourcePosition position(kSourceFile, 91);
    XMemoryError error("Could not allocate pool memory.");
    _throwException(position, error);
  }
  return p;
}

// As a POOL_TYPE, 1 is PagedPool, so the resource block must not be touched at DISPATCH_LEVEL or
// above.
int32_t _resourcePoolType = 1;

void* Memory::_allocResourceRequirements() {
  void* p = allocPoolWithTag(72, _resourcePoolType, kTagResource);
  std::memset(p, 0, 72);
  return p;
}

void* Memory::allocPool(size_t size) { return allocPoolWithTag(size, NonPagedPool, kTagGlobal); }

// Returns the pool record kept in the status record, setting it up on first use. The magic tells a
// filled record from a fresh one; a filled record whose list head or marker is off gets those
// fields reset while its pool record is kept.
void* Memory::_poolRoot() {
  if (_systemStatus == nullptr) {
    _Affinity previous = _pinToCurrentProcessor();
    // The control region is looked up on processor 0, whichever processor the caller runs on. The
    // address found is cached, so later calls skip the move, and the previous affinity is put
    // back.
    _setThreadProcessor(0);
    _systemStatus = reinterpret_cast<SystemStatus*>(static_cast<char*>(_controlRegion()) + kStatusRecordOffset);
    _restoreAffinity(previous);
  }
  SystemStatus* s = _systemStatus;
  if (s->magic != kStatusMagic) {
    auto* record = static_cast<Bucket*>(allocPool(sizeof(Bucket)));
    auto** sentinel = static_cast<void**>(allocPool(32));
    // The first two words point at the sentinel itself, which is the empty state of a circular
    // list.
    sentinel[0] = sentinel;
    sentinel[1] = sentinel;
    sentinel[2] = nullptr;
    sentinel[3] = nullptr;
    record->owner = nullptr;
    record->sizeWord = 0;
    record->link = reinterpret_cast<uint64_t>(sentinel);
    s->flags = 0;
    s->listHead = &s->words;
    s->words[0] = 0;
    s->words[1] = 0;
    s->marker = kStatusMarker;
    s->poolRecord = record;
    // The magic is set after the other fields. If an allocation above raises, the record stays
    // unmarked and the next call starts the set-up again.
    s->magic = kStatusMagic;
    return record;
  }
  // Only the upper 16 bits of the marker are compared, so a different lower half does not trigger
  // the reset.
  if (s->listHead == nullptr || (s->marker >> 16) != (kStatusMarker >> 16)) {
    s->listHead = &s->words;
    s->words[0] = 0;
    s->words[1] = 0;
    s->flags = 0;
    s->marker = kStatusMarker;
  }
  return s->poolRecord;
}

}  // namespace QXC

// ---- bootstrap, activation and teardown -------------------------------------------

namespace QXC {

namespace {

// Areas that the teardown could not keep in the static table (it has 100
// slots): they are kept here so that they are freed as well.
Bucket** _staticOverflow = nullptr;
int32_t _staticOverflowCount = 0;
int32_t _staticOverflowCapacity = 0;

template <typename T, typename... Args>
T* _newSys(Args&&... args) {
  return new (Memory::_allocSysPool(sizeof(T))) T(std::forward<Args>(args)...);
}

// Undoes _newSys: the object sits in a block obtained by placement, so its destructor is run by
// hand and the storage goes back through Memory::free. Null is accepted.
template <typename T>
void _deleteSys(T* object) {
  if (object == nullptr) return;
  object->~T();
  Memory::free(_memoryRoot, object);
}

volatile _TaggedPtr* _newChunkStack() {
  auto* stack = static_cast<_TaggedPtr*>(Memory::_allocSysPool(sizeof(_TaggedPtr)));
  stack->pointer = nullptr;
  stack->counter = 0;
  return stack;
}

// Grows the array by one through a full copy, which suits a list built once per activation. The
// array takes its own reference on the heap, and _releaseNodeHeaps gives it back.
void _appendNodeHeap(NodeHeapArray* array, VeloraHeap* heap) {
  auto** data = static_cast<VeloraHeap**>(Memory::_operatorNew(sizeof(VeloraHeap*) * size_t(array->count + 1)));
  for (int32_t i = 0; i < array->count; ++i) data[i] = array->data[i];
  data[array->count] = heap;
  heap->addRef();
  Memory::free(_memoryRoot, array->data);
  array->data = data;
  array->count += 1;
}

VeloraHeap* _newHeapWithRegion(Memory* root, int32_t node) {
  void* storage = _sysAllocRoutine(node, sizeof(VeloraHeap), kTagSystem, true);
  if (storage == nullptr) {
    SourcePosition position(kSourceFile, 57);
    XMemoryError error("Could not allocate system memory.");
    _throwException(position, error);
  }
  // Covers the constructor alone: if it raises, the raw storage is returned. Once it has succeeded
  // the heap owns its storage, and delete is the way to undo it.
  ScopeGuard freeStorage([storage] { Memory::free(_memoryRoot, storage); });
  VeloraHeap* heap = new (storage) VeloraHeap(root, node);
  freeStorage.dismiss();
  uint64_t size = heap->minimumRegionSize;
  void* region = allocateBiggestBlock(node, size);
  if (region == nullptr) {
    delete heap;
    SourcePosition position(kSourceFile, 57);
    XMemoryError error("Could not allocate system memory.");
    _throwException(position, error);
  }
  // A heap leaves this function with one region already in it, so it can serve its first request.
  heap->addRegion(region, size);
  return heap;
}

void _freeDriverBlock(void* block) { Memory::free(_memoryRoot, block); }

// The general allocator's blocks come from the root's heaps while the root
// exists.
const BlockAllocBackEnd _driverHeap{&Memory::tryAlloc, &_freeDriverBlock};

class RootMutexScope {
 public:
  explicit RootMutexScope(Mutex* mutex) : mutex_(mutex), held_(Mutex::request(mutex, 0)) {}
  ~RootMutexScope() {
    if (held_) mutex_->release();
  }

 private:
  Mutex* mutex_;
  bool held_;
};

}  // namespace

// Builds the allocator from system pages upwards. The locks, stacks and first heap come from
// _allocSysPool and _sysAllocRoutine, which need no root; only after that is the root published.
// The reference taken for rootHeap is given back by _releaseRootHeap.
Memory::Memory()
    : rootHeap(nullptr), nodeHeaps(nullptr), nodeHeapsOwned(0), activated(0), numaWanted(0), numaHeapsActive(0) {
  _bucketSize = _bucketSizeForPages(_physicalPageCount());
  _sysChunkStack = _newChunkStack();
  _chunkStack = _newChunkStack();
  _areaLock = _newSys<SpinLock>();
  _createRenewalQueue();
  _AreaNodePool::pool();
  _HeapSetNodePool::pool();
  _BucketPointerPool::pool();

  VeloraHeap* heap = _newHeapWithRegion(this, 0);
  heap->addRef();
  rootHeap = heap;
  _memoryRoot = this;
  // From here general allocations go to Memory::tryAlloc, so the root heap and _memoryRoot have to
  // be in place first.
  _installBlockAllocBackEnd(&_driverHeap);

  _memoryMutex = _newSys<Mutex>();
  bool held = Mutex::request(_memoryMutex, 0);
  _areaList = _newSys<_AreaList>();
  _pagerLock = _newSys<IrqlSpinLock>();
  _pagerLock->level = DISPATCH_LEVEL;
  {
    bool took = _pagerLock->request();
    _currentPager = new (_allocSysPool(sizeof(DummyPager))) DummyPager();
    if (took) _pagerLock->release();
  }
  _staticMode = 0;
  // Blocks registered before the area list existed were parked in the static table. They move into
  // the list now, and the emptied slots are ready for the teardown.
  for (Bucket*& slot : _staticAreas) {
    if (slot == nullptr) continue;
    _areaList->append(slot);
    slot = nullptr;
  }
  if (held) _memoryMutex->release();
}

int32_t Memory::doActivation(bool on) {
  if (uint8_t(on) == activated) return 0;
  RootMutexScope scope(&mutex);
  if (!on) {
    // Switching off ends paging only. Node heaps built earlier stay until a later _createNumaHeaps
    // or the destructor releases them.
    _disablePaging();
    activated = 0;
    return 0;
  }
  int32_t result = _enablePaging();
  if (result != 0) return _reportError(result, "Failed to enable paging", kSourceFile, 204);
  _AllocationBlock<_List<Task::ChainNode, 0>::Node, 0x40000, 1>::pool();
  _AllocationBlock<_List<Task::SyncObjectNode, 0>::Node, 0x40000, 1>::pool();
  _AllocationBlock<_List<SyncObject::SyncNode, 0>::Node, 0x40000, 1>::pool();
  numaWanted = 1;
  const int keepNuma = 0;
  // A nonzero DisableNuma setting leaves the node heaps unbuilt; activation still succeeds and the
  // root heap serves alone.
  if (_readDriverDword(_string<char>("DisableNuma"), &keepNuma) != 0) {
    _log("Memory::doActivation; DisableNuma");
    numaWanted = 0;
  }
  if (numaWanted) {
    // A failed set-up raises; it becomes the result here so that the mutex is
    // given back and the caller sees the code.
    NTSTATUS raised = SehGuard([&] { result = _createNumaHeaps(); });
    // When the set-up raises, the assignment inside the guard did not happen and result still
    // holds 0, so the raised code has to replace it.
    if (raised != 0) result = raised;
    if (result != 0) {
      // Paging goes off again, so that a later activation can start over.
      _disablePaging();
      return _reportError(result, "Failed to create NUMA heaps", kSourceFile, 220);
    }
  }
  activated = 1;
  return 0;
}

int32_t Memory::_createNumaHeaps() {
  // An older Windows family or a highest node number of 0 is no error: there is nothing to divide,
  // and activation goes on with the root heap.
  if (_getWindowsVersion().family < 2) return 0;
  USHORT highest = KeQueryHighestNodeNumber();
  if (highest == 0) return 0;
  auto* array = static_cast<NodeHeapArray*>(_operatorNew(sizeof(NodeHeapArray)));
  array->data = nullptr;
  array->count = 0;
  _releaseNodeHeaps();
  nodeHeaps = array;
  nodeHeapsOwned = 1;
  // The array is indexed by node number, so the root heap goes in first as node 0. With a highest
  // node of 1 the result is the root heap and one new heap, logged as nodeCount=2.
  _appendNodeHeap(array, rootHeap);
  // Switched before the loop, so that each further heap and its first region come from the heap's
  // own node.
  _sysAllocRoutine = &Memory::_allocSysNuma;
  for (int32_t node = 1; node <= int32_t(highest); ++node) {
    VeloraHeap* heap = _newHeapWithRegion(this, node);
    _appendNodeHeap(array, heap);
  }
  // Set after the loop, so that _adapterAllocate does not ask for node memory before the heaps are
  // complete.
  numaHeapsActive = 1;
  _log("NUMA active: nodeCount=%d", int(highest) + 1);
  return 0;
}

void Memory::_releaseNodeHeaps() {
  NodeHeapArray* array = nodeHeaps;
  // The member is cleared before anything is released. A second call then finds null and returns,
  // which the destructor relies on when it calls this twice.
  nodeHeaps = nullptr;
  if (array == nullptr) return;
  for (int32_t i = 0; i < array->count; ++i) array->data[i]->release();
  free(_memoryRoot, array->data);
  free(_memoryRoot, array);
}

void Memory::_releaseRootHeap() {
  VeloraHeap* heap = rootHeap;
  rootHeap = nullptr;
  if (heap != nullptr) heap->release();
}

namespace {

void _keepInStaticTable(Bucket* h) {
  for (Bucket*& slot : _staticAreas) {
    if (slot == nullptr) {
      slot = h;
      return;
    }
  }
  // Used when the static table is full. The capacity is 0 if the overflow array could not be
  // allocated, so this test also prevents a write through null.
  if (_staticOverflowCount < _staticOverflowCapacity) _staticOverflow[_staticOverflowCount++] = h;
}

// Returns a block that the teardown found still registered.
void _freeLeftover(Bucket* h) {
  if (h->kind() == kBucketDevice) {
    // A cached device buffer goes back to its adapter: nothing else would.
    auto* adapter = reinterpret_cast<DmaAdapter*>(h->link);
    void* buffer = reinterpret_cast<char*>(h) - kBucketSkew;
    ULONG length = ULONG(h->bytes() + kBucketSkew);
    // The logical address was not stored with the block. It is derived from the buffer, which
    // works because _newDeviceBlock accepts only buffers whose logical and physical addresses
    // agree.
    _adapterFree(adapter, length, PhysicalAddress::init(buffer), buffer);
    return;
  }
  Memory::free(_memoryRoot, h->user());
}

// The records of locked pages and of mapped I/O space are heap blocks. One
// that its owner never released is dropped while the heaps still exist: read
// after them, it would lie in memory already given back.
void _dropAreaRecords() {
  auto inHeap = [](const Bucket* h) { return h->kind() == kBucketLocked || h->kind() == kBucketMapped; };
  for (Bucket*& slot : _staticAreas) {
    Bucket* h = slot;
    if (h == nullptr || !inHeap(h)) continue;
    slot = nullptr;
    Memory::free(_memoryRoot, h);
  }
  // Walks downwards because a removal moves the last entry into the gap. With 3 entries, dropping
  // index 1 moves entry 2 there, which has already been checked; an upward walk would skip it.
  for (int32_t i = _staticOverflowCount; i-- > 0;) {
    Bucket* h = _staticOverflow[i];
    if (!inHeap(h)) continue;
    _staticOverflow[i] = _staticOverflow[--_staticOverflowCount];
    Memory::free(_memoryRoot, h);
  }
}

}  // namespace

// Takes a block off the overflow list and tells whether it was there. The last entry fills the
// gap, so the order of the list is not kept.
bool _removeFromStaticOverflow(Bucket* h) {
  for (int32_t i = 0; i < _staticOverflowCount; ++i) {
    if (_staticOverflow[i] == h) {
      _staticOverflow[i] = _staticOverflow[--_staticOverflowCount];
      return true;
    }
  }
  return false;
}

Memory::~Memory() {
  _disablePaging();

  if (_memoryMutex != nullptr) {
    _memoryMutex->release();
    _deleteSys(_memoryMutex);
    _memoryMutex = nullptr;
  }

  int32_t areas = _areaList != nullptr ? _areaList->count : 0;
  if (areas > 0) {
    // Sized for the whole area list, so each block finds a place even if the static table has no
    // free slot. It comes from the Windows pool because the heaps are about to go.
    _staticOverflow = static_cast<Bucket**>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Bucket*) * size_t(areas), kTagSystem));
    _staticOverflowCapacity = _staticOverflow != nullptr ? areas : 0;
    _staticOverflowCount = 0;
  }
  // Empties the list into the static table and the overflow array, since the list is itself
  // destroyed below while blocks are still registered.
  while (_areaList != nullptr && _areaList->count > 0) {
    auto first = _areaList->begin();
    _keepInStaticTable(*first);
    _areaList->erase(first);
  }
  _staticMode = 1;
  _dropAreaRecords();

  while (AllocationBlock* record = _LockFreeStackEx<AllocationBlock>::pop(_chunkStack)) delete record;
  free(_memoryRoot, const_cast<_TaggedPtr*>(_chunkStack));
  _chunkStack = nullptr;

  numaHeapsActive = 0;
  _releaseNodeHeaps();
  _releaseRootHeap();
  // The node heaps are gone, so system allocations return to the plain routine that the next root
  // will start with.
  _sysAllocRoutine = &Memory::_allocSys;

  _deleteSys(_areaList);
  _areaList = nullptr;
  delete _currentPager;
  _currentPager = nullptr;
  _deleteSys(_areaLock);
  _areaLock = nullptr;
  _deleteSys(_pagerLock);
  _pagerLock = nullptr;
  _destroyRenewalQueue();

  while (SysAllocationBlock* record = _LockFreeStackEx<SysAllocationBlock>::pop(_sysChunkStack)) delete record;
  free(_memoryRoot, const_cast<_TaggedPtr*>(_sysChunkStack));
  _sysChunkStack = nullptr;

  // The block holding this object may be registered too. Freeing it here would pull the memory
  // away under the running destructor, so both loops below leave it alone.
  Bucket* own = Bucket::of(this);
  for (Bucket*& slot : _staticAreas) {
    Bucket* h = slot;
    if (h == nullptr || h == own) continue;
    // The slot is cleared before the block is freed, so the table does not refer to memory already
    // given back.
    slot = nullptr;
    _freeLeftover(h);
  }
  while (_staticOverflowCount > 0) {
    // Taking the entry off first means that a removal through _removeFromStaticOverflow during the
    // free no longer finds it, and the count drops only once.
    Bucket* h = _staticOverflow[--_staticOverflowCount];
    if (h != own) _freeLeftover(h);
  }
  if (_staticOverflow != nullptr) ExFreePoolWithTag(_staticOverflow, kTagSystem);
  _staticOverflow = nullptr;
  _staticOverflowCapacity = 0;

  mutex.release();
  _releaseNodeHeaps();
  _releaseRootHeap();
  _installBlockAllocBackEnd(nullptr);
  // Cleared last, because the frees above still pass _memoryRoot.
  _memoryRoot = nullptr;
}

}  // namespace QXC
