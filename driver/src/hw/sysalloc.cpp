// The central free, the front doors of the general allocator, the region
// source of the heaps and the memory-area registry; switching the real-time
// address space on and off.
#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/cpus.h"
#include "hw/heap.h"
#include "hw/heapcache.h"
#include "hw/kernelsettings.h"
#include "hw/memory.h"
#include "hw/memory_pools.h"
#include "hw/msr.h"
#include "hw/pager.h"
#include "hw/processcontext.h"
#include "hw/percpu.h"
#include "hw/standins.h"
#include "klock.h"
#include "hw/debuglog.h"
#include "kscopeguard.h"
#include "machine/instructions.h"
#include "machine/page_access.h"
#include "nt/mm.h"
#include "nt/sysinfo.h"

namespace QXC {

namespace {
constexpr const char* kSourceFile = "kksyslib\\sysalloc";
}  // namespace

Memory* _memoryRoot = nullptr;
uint32_t _defaultTargetProcessor = kCurrentProcessor;
Bucket* _staticAreas[kStaticAreas] = {};
uint8_t _staticMode = 1;
SpinLock* _areaLock = nullptr;
IrqlSpinLock* _pagerLock = nullptr;
Pager* _currentPager = nullptr;
SysAllocRoutine _sysAllocRoutine = &Memory::_allocSys;
_AreaList* _areaList = nullptr;

// ---- central free ---------------------------------------------------------

namespace {

// Links the block back into its heap under the heap's lock. Where the caller
// could not take the lock (a Windows mutex from a real-time level) the block
// stays allocated rather than being linked into the free lists unguarded.
void _freeInHeap(Heap* heap, Bucket* h, void* pointer) {
  const bool took = heap->lock->lock(0);
  if (!took && !heap->lock->heldByCaller()) {
    _reportError(QXERROR_WRONG_CONTEXT, "Memory lock refused, block not freed (%p)", kSourceFile, __LINE__, pointer);
    return;
  }
  Heap::_freeBlock(heap, h);
  if (took) heap->lock->unlock();
}

}  // namespace

void Memory::free(Memory*, void* pointer) {
  if (pointer == nullptr) return;
  Bucket* h = Bucket::of(pointer);
  switch (h->kind()) {
    case kBucketFreed:
      _reportError(QXERROR_INTERNAL, "Memory allready freed (%p)", kSourceFile, __LINE__, pointer);
      // The Kernel's flag, set from the registry at activation; before the
      // Kernel exists and after it is gone a double free is only reported.
      if (_kernelBugChecksOnDoubleFree()) _bugCheck(uint32_t(QXERROR_INTERNAL), 2, 0, 0, 0);
      return;
    case kBucketHeap:
      if (_HeapCache::free(h)) return;
      _freeInHeap(h->owner, h, pointer);
      return;
    case kBucketSystem:
      _freeSys(pointer);
      return;
    case kBucketContiguous:
      _removeArea(h);
      MmFreeContiguousMemory(reinterpret_cast<char*>(h) - kBucketSkew);
      return;
    case kBucketProcess: {
      Heap* heap = _currentProcessHeap();
      // A block of another process's heap (freed from a foreign context) must
      // not be linked into this one.
      if (heap == nullptr || h->owner != heap) {
        _reportError(QXERROR_INTERNAL, "Memory non Freeable memory (%p)", kSourceFile, __LINE__, pointer);
        return;
      }
      _freeInHeap(heap, h, pointer);
      return;
    }
    case kBucketDevice: {
      _log("Memory: deviceAlloc: free: %p", pointer);
      _log("Memory: DeviceAlloc; free bucket: pDmaAdapter=%p, ptr=%p, size=%d", h->linkedBlock(), pointer,
           int(h->granules()));
      bool took = _areaLock->request();
      h->sizeWord &= ~Bucket::kInUse;
      if (took) _areaLock->release();
      return;
    }
    default:
      _reportError(QXERROR_INTERNAL, "Memory non Freeable memory (%p)", kSourceFile, __LINE__, pointer);
      return;
  }
}

// ---- the general allocator --------------------------------------------------

namespace {

VeloraHeap* _callerHeap() {
  Memory* root = _memoryRoot;
  if (root == nullptr) return nullptr;
  if (!root->numaHeapsActive) return root->rootHeap;
  NodeHeapArray* heaps = root->nodeHeaps;
  int32_t i = Memory::_currentNode();
  if (i < 0) i += heaps->count;
  if (i < 0 || i >= heaps->count) return root->rootHeap;
  return heaps->data[i];
}

}  // namespace

void* Memory::tryAlloc(size_t size) {
  VeloraHeap* heap = _callerHeap();
  if (heap == nullptr) return nullptr;
  if (size <= _HeapCache::kLargestRequest) {
    if (void* p = _HeapCache::alloc(heap, size)) return p;
    heap->_fileReturnedBlocks();
  }
  return heap->alloc(size);
}

void* Memory::allocOnCurrentNode(size_t size) { return tryAlloc(size); }

void* Memory::_operatorNew(size_t size) {
  void* p = tryAlloc(size);
  if (p == nullptr) {
    SourcePosition position("hw\\memory", 44);
    XMemoryError error("Could not allocate memory.");
    _throwException(position, error);
  }
  return p;
}

// Only plain fields of the inventory are read here, and the foundation
// library is linked without the hardware layer, whose type information the
// sanitizer's dynamic-type check would reference.
__attribute__((no_sanitize("vptr"))) int32_t Memory::_currentNode() {
  Cpus* cpus = Cpus::_current;
  if (cpus == nullptr || cpus->state != HwComponent::kActive) return 0;
  uint32_t target = Scheduler::active() ? Scheduler::getTargetProcessor() : _defaultTargetProcessor;
  int32_t index;
  if (target == kCurrentProcessor) {
    index = int32_t(KeGetCurrentProcessorNumberEx(nullptr));
  } else {
    index = int32_t(target);
  }
  const int32_t count = int32_t(cpus->cpus.size());
  if (index < 0) index += count;
  if (index < 0 || index >= count) return 0;
  return cpus->cpus[size_t(index)].get()->numaNode;
}

// ---- the region source -----------------------------------------------------

void* allocateBiggestBlock(int32_t node, uint64_t& size) {
  uint8_t level = _executionLevel();
  bool allowed = (level <= kLevelDispatch || level == kLevelTask) && _interruptsEnabled();
  if (!allowed) {
    _reportError(QXERROR_INTERNAL, "allocateBiggestBlock; cannot allocate above DPC level", kSourceFile, __LINE__);
    _bugCheck(0, 0, 0, 0, 0);
  }
  // The sizes are size - k * 4 KB. A failed attempt can cost as much as the
  // memory Windows has free, so they are not all tried from the top: a size
  // that fits means every smaller one fits, and the largest that fits is
  // found by doubling k until one does and halving the interval after.
  if (size == 0) return nullptr;
  const uint64_t steps = (size - 1) / 4096;  // largest k with a size above 0
  auto sizeAt = [size](uint64_t k) { return size - k * 4096; };
  auto attempt = [node](uint64_t n) { return _sysAllocRoutine(node, _blockBytesFor(n), kTagRegion, true); };
  void* p = attempt(size);
  uint64_t found = 0;
  if (p == nullptr) {
    uint64_t failed = 0, k = 1;
    bool fits = false;
    while (!fits) {
      if (k > steps) k = steps;
      if (k <= failed) break;
      void* probe = attempt(sizeAt(k));
      if (probe != nullptr) {
        Memory::free(_memoryRoot, probe);
        fits = true;
      } else {
        failed = k;
        k *= 2;
      }
    }
    if (fits) {
      while (k - failed > 1) {
        const uint64_t middle = failed + (k - failed) / 2;
        void* probe = attempt(sizeAt(middle));
        if (probe != nullptr) {
          Memory::free(_memoryRoot, probe);
          k = middle;
        } else {
          failed = middle;
        }
      }
      // Memory freed by others since only helps; memory taken by others
      // since makes the walk down go on from here as before.
      for (found = k; found <= steps && p == nullptr; ++found) p = attempt(sizeAt(found));
      --found;
    }
  }
  if (p != nullptr) {
    size = sizeAt(found);
    // The heap formats its first block 12 bytes in: that block's user
    // pointer, and every later one, then lies on a 32-byte boundary.
    return static_cast<char*>(p) + kBucketSkew;
  }
  _reportError(QXERROR_INTERNAL, "allocateBiggestBlock; failed to allocate block", kSourceFile, __LINE__);
  return nullptr;
}

// ---- the memory-area registry ---------------------------------------------

namespace {

struct AreaRange {
  void* address;
  uint64_t length;
  bool cacheable;
};

AreaRange _rangeOf(Bucket* h) {
  switch (h->kind()) {
    case kBucketLocked:
      return {reinterpret_cast<void*>(h->link), h->bytes(), true};
    case kBucketMapped:
      return {reinterpret_cast<void*>(h->link), h->bytes(), false};
    default:
      return {h, h->bytes(), true};
  }
}

class PagerLockScope {
 public:
  PagerLockScope() : taken_(_pagerLock != nullptr && _pagerLock->request()) {}
  ~PagerLockScope() {
    if (taken_) _pagerLock->release();
  }

 private:
  bool taken_;
};

}  // namespace

bool Memory::removeGuardPage(void* page, uint64_t* physical) {
  {
    PagerLockScope scope;
    if (_currentPager == nullptr || _currentPager->mode() == 0) return false;
    *physical = _currentPager->translate(uint64_t(uintptr_t(page)));
    _currentPager->unmapPage(uint64_t(uintptr_t(page)));
    __atomic_add_fetch(&_currentPager->changeCounter, 1, __ATOMIC_SEQ_CST);
  }
  // The dedicated processors here run on the host's mappings of the page.
  machine::setPageAccessible(page, false);
  return true;
}

void Memory::restoreGuardPage(void* page, uint64_t physical) {
  // Paging may have ended since: the host's mapping comes back regardless,
  // before the stack's memory goes back to its heap.
  machine::setPageAccessible(page, true);
  PagerLockScope scope;
  if (_currentPager == nullptr || _currentPager->mode() == 0 || physical == kNotMapped) return;
  _currentPager->mapPage(uint64_t(uintptr_t(page)), physical, true);
  __atomic_add_fetch(&_currentPager->changeCounter, 1, __ATOMIC_SEQ_CST);
}

void _mapArea(Pager* pager, Bucket* h) {
  AreaRange r = _rangeOf(h);
  pager->map(r.address, r.length, r.cacheable);
}

void _unmapArea(Pager* pager, Bucket* h) {
  AreaRange r = _rangeOf(h);
  pager->unmap(r.address, r.length);
}

void Memory::_addArea(Bucket* h, bool map) {
  if (_staticMode) {
    for (Bucket*& slot : _staticAreas) {
      if (slot == nullptr) {
        slot = h;
        return;
      }
    }
    return;
  }
  {
    bool took = _areaLock->request();
    ScopeGuard release([took] {
      if (took) _areaLock->release();
    });
    _areaList->append(h);
  }
  if (map) {
    PagerLockScope scope;
    _mapArea(_currentPager, h);
    __atomic_add_fetch(&_currentPager->changeCounter, 1, __ATOMIC_SEQ_CST);
  }
}

bool _removeFromStaticOverflow(Bucket* h);

void Memory::_removeArea(Bucket* h) {
  if (_staticMode) {
    for (Bucket*& slot : _staticAreas) {
      if (slot == h) {
        slot = nullptr;
        return;
      }
    }
    _removeFromStaticOverflow(h);
    return;
  }
  bool found = false;
  {
    bool took = _areaLock->request();
    for (auto it = _areaList->begin(); it != _areaList->end(); ++it) {
      if (*it == h) {
        _areaList->erase(it);
        found = true;
        break;
      }
    }
    if (took) _areaLock->release();
  }
  if (!found) return;
  PagerLockScope scope;
  _unmapArea(_currentPager, h);
}

// ---- the real-time address space ------------------------------------------

namespace {

class MemoryMutexScope {
 public:
  MemoryMutexScope() : held_(_memoryMutex != nullptr && Mutex::request(_memoryMutex, 0)) {}
  ~MemoryMutexScope() {
    if (held_) _memoryMutex->release();
  }

 private:
  bool held_;
};

// What besides the areas the real-time address space holds: the driver
// image's module record and its image, and the machine-wide status record.
// Only the record's address is read here: switching paging off runs in the
// memory teardown, after the last Kernel freed the pool root, and must not
// build a new one.
template <typename Op>
void _forEachFixedRange(Op op) {
  const DriverImage& image = _driverImage();
  if (image.moduleRecord != nullptr) op(image.moduleRecord, uint64_t(kModuleRecordSize), true);
  if (image.base != nullptr) op(image.base, image.size, true);
  if (void* status = _systemStatusRecord()) op(status, uint64_t(kSystemStatusSize), true);
}

}  // namespace

int32_t Memory::_enablePaging() {
  MemoryMutexScope scope;
  if (_currentPager->mode() != 0) {
    return _reportError(qxErrorCode(QXERROR_INTERNAL, 0xB, 0xE), "Paging already enabled", kSourceFile, 754);
  }
  if (machine::readCr4() & kCr4La57) {
    return _reportError(qxErrorCode(QXERROR_INTERNAL, 0xB, 0x57), "LA57 not supported", kSourceFile, 763);
  }
  void* storage = _allocSysPool(sizeof(Amd64Pager));
  ScopeGuard freeStorage([storage] { free(_memoryRoot, storage); });
  Amd64Pager* pager = new (storage) Amd64Pager();
  freeStorage.dismiss();
  // The status record is reachable from here on (the Kernel registered with
  // its pool root long before; a memory-only driver sets it up now).
  _poolRoot();
  Pager* previous = _currentPager;
  {
    // A block that enters meanwhile maps itself into the current pager under
    // the pager lock: the new pager is made current and filled under it too,
    // so no two writers change its tables at once and no area is missed.
    PagerLockScope pagerScope;
    _currentPager = pager;
    bool took = _areaLock->request();
    for (Bucket* h : *_areaList) _mapArea(pager, h);
    if (took) _areaLock->release();
    _forEachFixedRange([&](void* address, uint64_t length, bool cacheable) { pager->map(address, length, cacheable); });
    __atomic_add_fetch(&pager->changeCounter, 1, __ATOMIC_SEQ_CST);
  }
  delete previous;
  return 0;
}

void Memory::_disablePaging() {
  MemoryMutexScope scope;
  if (_currentPager == nullptr || _currentPager->mode() == 0) return;
  Pager* dummy = new (_allocSysPool(sizeof(DummyPager))) DummyPager();
  Pager* active = _currentPager;
  {
    // Under the pager lock, as blocks entering or leaving meanwhile change the
    // current pager under it.
    PagerLockScope pagerScope;
    _forEachFixedRange([&](void* address, uint64_t length, bool) { active->unmap(address, length); });
    bool took = _areaLock->request();
    for (Bucket* h : *_areaList) _unmapArea(active, h);
    if (took) _areaLock->release();
    _currentPager = dummy;
  }
  delete active;
}

int32_t Memory::_suspendPaging() {
  MemoryMutexScope scope;
  return _currentPager->suspend();
}

}  // namespace QXC
