// Fixed-block pools: the core every pool shares, and the heap family, whose
// chunks come from the general allocator.
#include "cpl/poolcore.h"

#include "cpl/blockalloc.h"
#include "cpl/exception.h"
#include "cpl/executioncontext.h"
#include "kscopeguard.h"
#include "nt/dispatcher.h"

#include <new>

namespace QXC {

namespace {

constexpr const char* kSourceFile = "hdr\\kalloc";
constexpr int kHeapFamilyLine = 370;

}  // namespace

volatile _TaggedPtr* _chunkStack = nullptr;

[[noreturn]] void _raiseNoBackup(int line) {
  SourcePosition position(kSourceFile, line);
  XMemoryError error("Kernel memory requested before backup available!");
  _throwException(position, error);
}

// ---- the core of every pool -----------------------------------------------

void _PoolCore::_init(uint32_t size, uint32_t areaSize, uint32_t alignment, volatile _TaggedPtr* chunkStack) {
  backup = nullptr;
  renewalTarget = chunkStack;
  freeList.pointer = nullptr;
  freeList.counter = 0;
  nodeSize = size;
  area = areaSize;
  align = alignment;
  chunks = 0;
  preparer = nullptr;
}

// The nodes lie back to back from the chunk's start, rounded up to 16 bytes
// for 16-aligned pools.
void _PoolCore::_carve(void* chunk) {
  auto start = reinterpret_cast<uintptr_t>(chunk);
  if (align == 0x10) start = (start + 15) & ~uintptr_t(15);
  for (uint32_t i = _nodesPerChunk(area, nodeSize); i-- > 0;) {
    release(reinterpret_cast<void*>(start + uintptr_t(i) * nodeSize));
  }
}

bool _waitForPreparer(uint32_t& waits) {
  if (_callerLevel() == kLevelWindows) {
    ZwYieldExecution();
    return true;
  }
  constexpr uint32_t kMaximumWaits = 1u << 22;
  if (++waits > kMaximumWaits) return false;
  __builtin_ia32_pause();
  return true;
}

// A node of a heap-family pool. Without a backup the raising form raises;
// the other tries once more to prepare one, so that a passing shortage does
// not leave the pool dry for good, and answers null when that fails too.
static void* _takeNode(_PoolCore& core, bool raising) {
  uint32_t waits = 0;
  for (;;) {
    if (void* node = _LockFreeStack::pop(&core.freeList)) return node;
    switch (_carveBackup<AllocationBlock>(core, true)) {
      case Refill::Carved: {
        PreparerScope scope(core);
        if (raising) {
          AllocationBlock::_prepareBackup(&core);
        } else {
          AllocationBlock::_tryPrepareBackup(&core);
        }
        break;
      }
      case Refill::Refilled:
        break;
      case Refill::Preparing:
        if (_waitForPreparer(waits)) break;
        [[fallthrough]];
      case Refill::NoBackup:
        if (raising) _raiseNoBackup(kHeapFamilyLine);
        if (!AllocationBlock::_tryPrepareBackup(&core)) return nullptr;
        break;
    }
  }
}

void* _PoolCore::_take() { return _takeNode(*this, true); }

void* _PoolCore::_tryTake() { return _takeNode(*this, false); }

// ---- heap family -------------------------------------------------------------

namespace {

// Chunk records of heap-family pools made while no memory root exists (the
// support library used on its own) stay here for the life of the process.
volatile _TaggedPtr _hostChunkStack{nullptr, 0};

volatile _TaggedPtr* _heapFamilyStack(const _PoolCore* pool) {
  if (pool != nullptr && pool->renewalTarget != nullptr) return pool->renewalTarget;
  return _chunkStack != nullptr ? _chunkStack : &_hostChunkStack;
}

// Takes a chunk and the storage of its record together: both or neither. The
// raising form raises when either allocation fails, the other answers false.
bool _allocChunkWithRecord(uint32_t area, size_t recordSize, bool raising, void*& chunk, void*& storage) {
  chunk = raising ? _allocBlock(area) : _tryAllocBlock(area);
  if (chunk == nullptr) return false;
  if (raising) {
    ScopeGuard freeChunk([chunk] { _freeBlock(chunk); });
    storage = _allocBlock(recordSize);
    freeChunk.dismiss();
    return true;
  }
  storage = _tryAllocBlock(recordSize);
  if (storage == nullptr) {
    _freeBlock(chunk);
    return false;
  }
  return true;
}

AllocationBlock* _newChunkRecord(const _PoolCore* pool, bool raising) {
  void* chunk = nullptr;
  void* storage = nullptr;
  if (!_allocChunkWithRecord(pool->area, sizeof(AllocationBlock), raising, chunk, storage)) return nullptr;
  auto* record = new (storage) AllocationBlock(chunk, true);
  _LockFreeStackEx<AllocationBlock>::push(_heapFamilyStack(pool), record);
  __atomic_add_fetch(&const_cast<_PoolCore*>(pool)->chunks, 1, __ATOMIC_RELAXED);
  return record;
}

}  // namespace

AllocationBlock::~AllocationBlock() {
  if (owned) _freeBlock(memory);
}

void* AllocationBlock::operator new(size_t size) { return _allocBlock(size); }

void AllocationBlock::operator delete(void* record) { _freeBlock(record); }

void AllocationBlock::_prepareBackup(_PoolCore* pool) {
  __atomic_store_n(&pool->backup, static_cast<void*>(_newChunkRecord(pool, true)), __ATOMIC_RELEASE);
}

bool AllocationBlock::_tryPrepareBackup(_PoolCore* pool) {
  AllocationBlock* record = _newChunkRecord(pool, false);
  __atomic_store_n(&pool->backup, static_cast<void*>(record), __ATOMIC_RELEASE);
  return record != nullptr;
}

_AllocationBlockPool::_AllocationBlockPool(void* firstChunk, uint32_t nodeSize, uint32_t area, uint32_t align,
                                           volatile _TaggedPtr* chunkStack)
    : AllocationBlock(firstChunk, true), instanceSlot(nullptr) {
  core._init(nodeSize, area, align, chunkStack);
}

_AllocationBlockPool::~_AllocationBlockPool() { _vacateInstanceSlot(instanceSlot, this); }

void* _createAllocationBlockPool(void** slot, uint32_t nodeSize, uint32_t area, uint32_t align, bool raising) {
  volatile _TaggedPtr* stack = _heapFamilyStack(nullptr);
  void* chunk = nullptr;
  void* storage = nullptr;
  if (!_allocChunkWithRecord(area, sizeof(_AllocationBlockPool), raising, chunk, storage)) return nullptr;
  auto* pool = new (storage) _AllocationBlockPool(chunk, nodeSize, area, align, stack);
  static uint64_t poolSerials = 0;
  pool->serial = __atomic_add_fetch(&poolSerials, 1, __ATOMIC_RELAXED);
  pool->core.chunks = 1;
  _LockFreeStackEx<AllocationBlock>::push(stack, pool);
  if (raising) {
    AllocationBlock::_prepareBackup(&pool->core);
  } else {
    AllocationBlock::_tryPrepareBackup(&pool->core);
  }
  pool->core._carve(chunk);
  void* expected = nullptr;
  if (__atomic_compare_exchange_n(slot, &expected, static_cast<void*>(pool), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    pool->instanceSlot = slot;
    return pool;
  }
  return expected;
}

}  // namespace QXC
