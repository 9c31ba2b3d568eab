// Driver memory: the memory root, the central free, the front doors of the
// general allocator, the system, NUMA, contiguous and device allocators, the
// memory-area registry, and the bootstrap, activation and teardown.
//
// Every block handed out carries the Bucket header (hw/bucket.h); the central
// free QXC::Memory::free returns any of them to the allocator that made it.
#pragma once

#include "cpl/bucket.h"
#include "klockfree_stack.h"
#include "hw/sysbasics.h"
#include "nt/dispatcher.h"
#include "nt/mm.h"
#include "nt/types.h"

#include <cstddef>
#include <cstdint>


namespace QXC {

class VeloraHeap;
class Pager;
class DmaAdapter;
class SpinLock;
class IrqlSpinLock;

// Pool tags are written as their four characters lie in memory.
constexpr ULONG _poolTag(const char (&t)[5]) {
  return ULONG(uint8_t(t[0])) | ULONG(uint8_t(t[1])) << 8 | ULONG(uint8_t(t[2])) << 16 |
         ULONG(uint8_t(t[3])) << 24;
}
constexpr ULONG kTagRegion = _poolTag("QrvM");    // heap regions
constexpr ULONG kTagSystem = _poolTag("QrvS");    // the memory manager's own blocks
constexpr ULONG kTagGlobal = _poolTag("QrvG");    // the machine-wide status record
constexpr ULONG kTagResource = _poolTag("QrvI");  // resource requirement lists

// The heap of each NUMA node, indexed by node; each element holds one reference.
struct NodeHeapArray {
  VeloraHeap** data;
  int32_t count;
};

class Memory {
 public:
  // The bootstrap. The caller places the root in storage from _allocSysPool.
  Memory();
  // The teardown; the caller frees the root's storage afterwards.
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Switches the real-time address space and the NUMA heaps on or off.
  int32_t doActivation(bool on);

  // ---- central free and the general allocator --------------------------
  // Returns any driver block; root is not used. Null does nothing.
  static void free(Memory* root, void* pointer);
  // The driver's operator new: never null, raises XMemoryError.
  static void* _operatorNew(size_t size);
  static void* tryAlloc(size_t size);
  static void* allocOnCurrentNode(size_t size);
  static int32_t _currentNode();

  // ---- memory-area registry --------------------------------------------
  static void _addArea(Bucket* header, bool map);
  static void _removeArea(Bucket* header);
  static void addArea(uint32_t kind, void* address, uint64_t length);
  static void releaseArea(uint32_t kind, void* address, uint64_t length);

  // ---- Windows-backed allocators --------------------------------------
  static void* _allocSys(int32_t node, uint64_t size, uint32_t tag, bool map);
  static void* _allocSysNuma(int32_t node, uint64_t size, uint32_t tag, bool map);
  static void _freeSys(void* pointer);
  static void* allocContiguous(uint64_t size, uint64_t highest);
  static void* allocDevice(Memory* root, DmaAdapter* adapter, uint64_t size);
  // Takes the first device block of adapter (in use or cached for reuse) out
  // of the registry: its common buffer's start and length; null when none.
  static void* _takeDeviceBlock(DmaAdapter* adapter, uint32_t* length);
  static int32_t lockMemory(void** address, MDL* mdl, bool readOnly);
  static void* mapPhysical(uint64_t physical, uint64_t length);
  static void* _allocSysPool(uint64_t size, int32_t node = 0);
  static void* _allocSysUnmapped8K();
  static void* allocPoolWithTag(size_t size, int32_t poolType, ULONG tag);
  static void* _allocResourceRequirements();
  static void* allocPool(size_t size);
  static void* _poolRoot();

  // ---- paging -----------------------------------------------------------
  // Takes a 4096-aligned page (a task stack's guard page) out of the
  // real-time address space, so that an access from a task faults; false
  // (nothing done) while real-time paging is off. The give-back undoes it.
  // physical receives the page's frame for the give-back.
  static bool removeGuardPage(void* page, uint64_t* physical);
  static void restoreGuardPage(void* page, uint64_t physical);

  static int32_t _enablePaging();
  static void _disablePaging();
  static int32_t _suspendPaging();

  // Fields of the root, in their order.
  VeloraHeap* rootHeap;  // holds one reference
  NodeHeapArray* nodeHeaps;
  uint8_t nodeHeapsOwned;
  uint8_t activated;
  uint8_t numaWanted;
  uint8_t numaHeapsActive;
  Mutex mutex;

  // The minimum region size of every VeloraHeap, chosen at bootstrap.
  static uint32_t _bucketSize;

 private:
  int32_t _createNumaHeaps();
  void _releaseNodeHeaps();
  void _releaseRootHeap();
};

// The memory root of the driver (null until the bootstrap ran).
extern Memory* _memoryRoot;

// The region source of the heaps: a system block of about size bytes for node,
// smaller by 4 KB steps until one fits; size says what was obtained.
void* allocateBiggestBlock(int32_t node, uint64_t& size);

// The system allocation routine: _allocSys, or _allocSysNuma once NUMA heaps exist.
using SysAllocRoutine = void* (*)(int32_t node, uint64_t size, uint32_t tag, bool map);
extern SysAllocRoutine _sysAllocRoutine;

// The processor whose NUMA node serves allocations while the scheduler is not
// active (the "current processor" marker until the scheduler sets one).
extern uint32_t _defaultTargetProcessor;

// Bucket size by the machine's physical page count.
uint32_t _bucketSizeForPages(uint64_t physicalPages);
uint64_t _physicalPageCount();

// ---- state of the area registry and the pools (hw/memory, kksyslib/sysalloc) --

constexpr int kStaticAreas = 100;
extern Bucket* _staticAreas[kStaticAreas];
extern uint8_t _staticMode;
extern SpinLock* _areaLock;
extern IrqlSpinLock* _pagerLock;
extern Pager* _currentPager;
extern Mutex* _memoryMutex;
// Every chunk record of the fixed-block pools sits on one of these (the heap
// family's: _chunkStack, kalloc.h).
extern volatile _TaggedPtr* _sysChunkStack;

// Allocated storage for one object of T from the system allocation routine,
// raising "Could not allocate system memory." when there is none.
template <typename T>
T* _sysStorage(int32_t node = 0) {
  return static_cast<T*>(Memory::_allocSysPool(sizeof(T), node));
}

}  // namespace QXC
