// Fixed-block pools: chunk records, carving, backups and the renewal queue of
// the system-family pools.
#include "kalloc.h"

#include "cpl/blockalloc.h"
#include "cpl/exception.h"
#include "hw/cpus.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "kscopeguard.h"
#include "machine/instructions.h"
#include "nt/dispatcher.h"
#include "nt/seh.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSourceFile = "hdr\\kalloc";
constexpr int kHeapFamilyLine = 370;
constexpr int kSystemFamilyLine = 183;

[[noreturn]] void _raiseNoBackup(int line) {
  SourcePosition position(kSourceFile, line);
  XMemoryError error("Kernel memory requested before backup available!");
  _throwException(position, error);
}

bool _mayCallWindows() {
  uint8_t level = _executionLevel();
  return (level <= kLevelDispatch || level == kLevelTask) && _interruptsEnabled();
}

}  // namespace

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

namespace {

// A pool whose list is empty: carves the backup under the lock. Answers
// whether a backup was carved, whether the list was refilled meanwhile, and
// whether another context is preparing the next backup right now.
enum class Refill { Carved, Refilled, NoBackup, Preparing };

template <typename Record>
Refill _carveBackup(_PoolCore& core, bool preparesAtOnce) {
  const void* me = _LockOwner::current().thread;
  bool took = core.lock.request();
  if (_loadTagged(&core.freeList).pointer != nullptr) {
    if (took) core.lock.release();
    return Refill::Refilled;
  }
  auto* backup = static_cast<Record*>(__atomic_load_n(&core.backup, __ATOMIC_ACQUIRE));
  if (backup == nullptr) {
    const void* preparer = __atomic_load_n(&core.preparer, __ATOMIC_ACQUIRE);
    if (took) core.lock.release();
    return preparer != nullptr && preparer != me ? Refill::Preparing : Refill::NoBackup;
  }
  core.backup = nullptr;
  core._carve(backup->memory);
  if (preparesAtOnce) __atomic_store_n(&core.preparer, me, __ATOMIC_RELEASE);
  if (took) core.lock.release();
  return Refill::Carved;
}

// Waits for another context's preparation. A Windows thread gives up its time
// slice and waits as long as it takes: the preparer is another thread that
// can always run on. At any higher level the preparer may be stuck behind the
// caller on this processor, so the wait is a bounded spin, after which the
// caller fails as without a backup.
bool _waitForPreparer(uint32_t& waits) {
  if (_executionLevel() == kLevelWindows) {
    ZwYieldExecution();
    return true;
  }
  constexpr uint32_t kMaximumWaits = 1u << 22;
  if (++waits > kMaximumWaits) return false;
  __builtin_ia32_pause();
  return true;
}

// Clears the preparer mark when the preparation ends, raised or not.
class PreparerScope {
 public:
  explicit PreparerScope(_PoolCore& core) : core_(core) {}
  ~PreparerScope() { __atomic_store_n(&core_.preparer, static_cast<const void*>(nullptr), __ATOMIC_RELEASE); }

 private:
  _PoolCore& core_;
};

}  // namespace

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

// The pool goes with the memory teardown; a later bootstrap creates it anew.
_AllocationBlockPool::~_AllocationBlockPool() {
  if (instanceSlot != nullptr) {
    void* self = this;
    __atomic_compare_exchange_n(instanceSlot, &self, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
}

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

// ---- system family -----------------------------------------------------------

SysAllocationBlock::SysAllocationBlock(uint32_t areaSize, volatile _TaggedPtr* chunkStack)
    : link(0), memory(Memory::_allocSysPool(areaSize)), owned(1) {
  _LockFreeStackEx<SysAllocationBlock>::push(chunkStack != nullptr ? chunkStack : _sysChunkStack, this);
}

SysAllocationBlock::~SysAllocationBlock() {
  if (owned) Memory::free(_memoryRoot, memory);
}

void* SysAllocationBlock::operator new(size_t size) { return Memory::_allocSysPool(size); }

void* SysAllocationBlock::operator new(size_t size, const std::nothrow_t&) noexcept {
  return _sysAllocRoutine(0, size, kTagSystem, true);
}

void SysAllocationBlock::operator delete(void* record) { Memory::free(_memoryRoot, record); }

// ---- renewal queue -----------------------------------------------------------
//
// A lock-free FIFO of slot indices. Each index word is {index, version},
// changed with a 64-bit compare-exchange that increments the version, so an
// index that left and came back never compares equal to a stale read.

namespace {

constexpr int32_t kEnd = -1;
constexpr int kSlots = 257;

struct IndexWord {
  int32_t index;
  uint32_t version;
};
static_assert(sizeof(IndexWord) == 8);

uint64_t _pack(IndexWord w) {
  uint64_t v;
  std::memcpy(&v, &w, sizeof v);
  return v;
}
IndexWord _unpack(uint64_t v) {
  IndexWord w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}

// The next word leads the slot so that it stays 8-byte aligned for its
// compare-exchange.
struct RenewalSlot {
  uint64_t next;
  SysAllocationBlock::RenewBackupRequest request;
  uint32_t spare;
};
static_assert(sizeof(RenewalSlot) == 40);

struct RenewalQueue {
  uint64_t head;
  uint64_t tail;
  uint64_t freeList;
  int32_t count;
  RenewalSlot* slots;
};

RenewalQueue* _renewalQueue = nullptr;
uint8_t* _renewalPending = nullptr;

IndexWord _load(uint64_t* word) { return _unpack(__atomic_load_n(word, __ATOMIC_ACQUIRE)); }

bool _cas(uint64_t* word, IndexWord expected, int32_t index) {
  uint64_t e = _pack(expected);
  return __atomic_compare_exchange_n(word, &e, _pack({index, expected.version + 1}), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

int32_t _popFreeSlot(RenewalQueue* q) {
  for (;;) {
    IndexWord top = _load(&q->freeList);
    if (top.index == kEnd) return kEnd;
    IndexWord next = _load(&q->slots[top.index].next);
    if (_cas(&q->freeList, top, next.index)) return top.index;
  }
}

void _pushFreeSlot(RenewalQueue* q, int32_t index) {
  for (;;) {
    IndexWord top = _load(&q->freeList);
    IndexWord mine = _load(&q->slots[index].next);
    if (!_cas(&q->slots[index].next, mine, top.index)) continue;
    if (_cas(&q->freeList, top, index)) return;
  }
}

bool _enqueue(RenewalQueue* q, const SysAllocationBlock::RenewBackupRequest& request) {
  int32_t index = _popFreeSlot(q);
  if (index == kEnd) return false;
  RenewalSlot& slot = q->slots[index];
  slot.request = request;
  IndexWord own = _load(&slot.next);
  _cas(&slot.next, own, kEnd);
  for (;;) {
    IndexWord tail = _load(&q->tail);
    IndexWord next = _load(&q->slots[tail.index].next);
    if (_pack(tail) != __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE)) continue;
    if (next.index != kEnd) {
      _cas(&q->tail, tail, next.index);
      continue;
    }
    if (_cas(&q->slots[tail.index].next, next, index)) {
      _cas(&q->tail, tail, index);
      __atomic_add_fetch(&q->count, 1, __ATOMIC_ACQ_REL);
      return true;
    }
  }
}

bool _dequeue(RenewalQueue* q, SysAllocationBlock::RenewBackupRequest* out) {
  for (;;) {
    IndexWord head = _load(&q->head);
    IndexWord tail = _load(&q->tail);
    IndexWord next = _load(&q->slots[head.index].next);
    if (_pack(head) != __atomic_load_n(&q->head, __ATOMIC_ACQUIRE)) continue;
    if (head.index == tail.index) {
      if (next.index == kEnd) return false;
      _cas(&q->tail, tail, next.index);
      continue;
    }
    SysAllocationBlock::RenewBackupRequest request = q->slots[next.index].request;
    if (_cas(&q->head, head, next.index)) {
      *out = request;
      __atomic_sub_fetch(&q->count, 1, __ATOMIC_ACQ_REL);
      _pushFreeSlot(q, head.index);
      return true;
    }
  }
}

// Step 1 of a renewal: a record with a fresh chunk, stored through the target;
// null there when no memory was to be had.
void _renewNow(const SysAllocationBlock::RenewBackupRequest& request) {
  SysAllocationBlock* record = nullptr;
  SehGuard([&] {
    void* raw = SysAllocationBlock::operator new(sizeof(SysAllocationBlock), std::nothrow);
    if (raw == nullptr) return;
    ScopeGuard freeRaw([raw] { Memory::free(_memoryRoot, raw); });
    record = new (raw) SysAllocationBlock(request.areaSize, request.chunkStack);
    freeRaw.dismiss();
  });
  __atomic_store_n(request.target, record, __ATOMIC_RELEASE);
}

void _drainRenewals() {
  __atomic_store_n(_renewalPending, uint8_t(0), __ATOMIC_RELEASE);
  SysAllocationBlock::RenewBackupRequest request;
  while (_renewalQueue != nullptr && _dequeue(_renewalQueue, &request)) _renewNow(request);
}

}  // namespace

void _createRenewalQueue() {
  auto* q = _sysStorage<RenewalQueue>();
  q->slots = static_cast<RenewalSlot*>(Memory::_allocSysPool(sizeof(RenewalSlot) * kSlots));
  std::memset(q->slots, 0, sizeof(RenewalSlot) * kSlots);
  q->slots[0].next = _pack({kEnd, 0});
  for (int i = 1; i < kSlots; ++i) q->slots[i].next = _pack({i + 1 < kSlots ? i + 1 : kEnd, 0});
  q->head = _pack({0, 0});
  q->tail = _pack({0, 0});
  q->freeList = _pack({1, 0});
  q->count = 0;
  _renewalPending = _sysStorage<uint8_t>();
  *_renewalPending = 0;
  _renewalQueue = q;
}

void _destroyRenewalQueue() {
  if (_renewalPending != nullptr) Memory::free(_memoryRoot, _renewalPending);
  _renewalPending = nullptr;
  if (_renewalQueue != nullptr) {
    Memory::free(_memoryRoot, _renewalQueue->slots);
    Memory::free(_memoryRoot, _renewalQueue);
  }
  _renewalQueue = nullptr;
}

int32_t _pendingRenewals() { return _renewalQueue != nullptr ? _renewalQueue->count : 0; }

void SysAllocationBlock::_renewBackup(const RenewBackupRequest& request) {
  if (_mayCallWindows()) {
    _renewNow(request);
    return;
  }
  if (_renewalQueue == nullptr || !_enqueue(_renewalQueue, request)) return;
  if (_atomicExchange8(_renewalPending, 1) != 0) return;
  _postToWindows(&_drainRenewals);
}

_SysAllocationBlockPool::_SysAllocationBlockPool(uint32_t nodeSize, uint32_t area, uint32_t align,
                                                 volatile _TaggedPtr* chunkStack)
    : SysAllocationBlock(area, chunkStack), instanceSlot(nullptr) {
  core._init(nodeSize, area, align, chunkStack);
}

_SysAllocationBlockPool::~_SysAllocationBlockPool() {
  if (instanceSlot != nullptr) {
    void* self = this;
    __atomic_compare_exchange_n(instanceSlot, &self, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
}

void _SysAllocationBlockPool::_requestBackup() {
  RenewBackupRequest request{reinterpret_cast<SysAllocationBlock**>(&core.backup), core.area, core.nodeSize, 1,
                             core.renewalTarget};
  _renewBackup(request);
}

void* _SysAllocationBlockPool::_take() {
  uint32_t waits = 0;
  for (;;) {
    if (void* node = _LockFreeStack::pop(&core.freeList)) return node;
    // Where Windows may not be called the next backup comes later, from
    // Windows context: nobody waits for it then.
    bool atOnce = _mayCallWindows();
    switch (_carveBackup<SysAllocationBlock>(core, atOnce)) {
      case Refill::Carved: {
        if (!atOnce) {
          _requestBackup();
          break;
        }
        PreparerScope scope(core);
        _requestBackup();
        break;
      }
      case Refill::Refilled:
        break;
      case Refill::Preparing:
        if (_waitForPreparer(waits)) break;
        [[fallthrough]];
      case Refill::NoBackup:
        _raiseNoBackup(kSystemFamilyLine);
    }
  }
}

void* _createSysAllocationBlockPool(void** slot, uint32_t nodeSize, uint32_t area, uint32_t align) {
  void* raw = SysAllocationBlock::operator new(sizeof(_SysAllocationBlockPool));
  ScopeGuard freeRaw([raw] { Memory::free(_memoryRoot, raw); });
  _SysAllocationBlockPool* pool = new (raw) _SysAllocationBlockPool(nodeSize, area, align, nullptr);
  freeRaw.dismiss();
  pool->_requestBackup();
  pool->core._carve(pool->memory);
  void* expected = nullptr;
  if (__atomic_compare_exchange_n(slot, &expected, static_cast<void*>(pool), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    pool->instanceSlot = slot;
    return pool;
  }
  return expected;
}

}  // namespace QXC
