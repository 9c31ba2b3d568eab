// Fixed-block pools: the system family, whose chunks are system pages, and
// its renewal queue (the core and the heap family: cpl/poolcore.cpp).
#include "kalloc.h"

#include "cpl/blockalloc.h"
#include "cpl/exception.h"
#include "cpl/poolcore.h"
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

constexpr int kSystemFamilyLine = 183;

// Decides between allocating on the spot and leaving the work to Windows context. Disabled
// interrupts rule out a direct call even at a permitted level.
bool _mayCallWindows() {
  uint8_t level = _executionLevel();
  return (level <= kLevelDispatch || level == kLevelTask) && _interruptsEnabled();
}

}  // namespace

// ---- system family -----------------------------------------------------------

SysAllocationBlock::SysAllocationBlock(uint32_t areaSize, volatile _TaggedPtr* chunkStack)
    : link(0), memory(Memory::_allocSysPool(areaSize)), owned(1) {
  // A null chunkStack selects the common _sysChunkStack.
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
// One slot is always the queue's dummy, so 257 slots hold at most 256 waiting requests.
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

// head names the dummy slot, and the oldest request sits in the slot after it. count only feeds
// _pendingRenewals; no queue step depends on it.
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

// False means that the word changed since it was loaded, so the caller's view is stale.
bool _cas(uint64_t* word, IndexWord expected, int32_t index) {
  uint64_t e = _pack(expected);
  return __atomic_compare_exchange_n(word, &e, _pack({index, expected.version + 1}), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

int32_t _popFreeSlot(RenewalQueue* q) {
  for (;;) {
    IndexWord top = _load(&q->freeList);
    if (top.index == kEnd) return kEnd;
    // Another thread may already have taken this slot, making next stale; the exchange below then
    // fails on the version. The read itself stays valid because slots are not freed before
    // _destroyRenewalQueue.
    IndexWord next = _load(&q->slots[top.index].next);
    if (_cas(&q->freeList, top, next.index)) return top.index;
  }
}

void _pushFreeSlot(RenewalQueue* q, int32_t index) {
  for (;;) {
    IndexWord top = _load(&q->freeList);
    IndexWord mine = _load(&q->slots[index].next);
    // The link is changed by exchange rather than a plain store, so its version keeps rising
    // through each reuse of the slot.
    if (!_cas(&q->slots[index].next, mine, top.index)) continue;
    if (_cas(&q->freeList, top, index)) return;
  }
}

bool _enqueue(RenewalQueue* q, const SysAllocationBlock::RenewBackupRequest& request) {
  int32_t index = _popFreeSlot(q);
  if (index == kEnd) return false;
  RenewalSlot& slot = q->slots[index];
  // The request must be complete before the slot is linked, as a consumer may read it right after.
  slot.request = request;
  IndexWord own = _load(&slot.next);
  _cas(&slot.next, own, kEnd);
  for (;;) {
    IndexWord tail = _load(&q->tail);
    IndexWord next = _load(&q->slots[tail.index].next);
    // Confirms that next was read from the slot that is still the tail, not from one recycled in
    // between.
    if (_pack(tail) != __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE)) continue;
    // Another producer has linked its slot but not yet moved the tail. Moving it here keeps this
    // thread from depending on that one.
    if (next.index != kEnd) {
      _cas(&q->tail, tail, next.index);
      continue;
    }
    // This exchange puts the request into the queue. The tail move after it may fail, which only
    // means that another thread has already advanced the tail.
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
    // Equal indices mean an empty queue only if the dummy has no successor; otherwise the tail
    // lags and is moved on first.
    if (head.index == tail.index) {
      if (next.index == kEnd) return false;
      _cas(&q->tail, tail, next.index);
      continue;
    }
    // Copied before the head moves, because afterwards the slot can be consumed and reused. If the
    // exchange fails, the copy is discarded.
    SysAllocationBlock::RenewBackupRequest request = q->slots[next.index].request;
    if (_cas(&q->head, head, next.index)) {
      *out = request;
      __atomic_sub_fetch(&q->count, 1, __ATOMIC_ACQ_REL);
      // The slot just read becomes the new dummy and the old one is freed: the first request goes
      // into slot 1, and taking it moves head from 0 to 1 and frees slot 0.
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
    // Frees the raw record if building it, which also allocates the chunk, does not complete.
    ScopeGuard freeRaw([raw] { Memory::free(_memoryRoot, raw); });
    record = new (raw) SysAllocationBlock(request.areaSize, request.chunkStack);
    freeRaw.dismiss();
  });
  // The release order lets a thread that loads the pointer with acquire see a finished record.
  __atomic_store_n(request.target, record, __ATOMIC_RELEASE);
}

void _drainRenewals() {
  // Cleared before draining, so a request that arrives during the drain posts another one instead
  // of being left behind.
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
  // Slot 0 starts as the dummy; slots 1 to 256 form the free list, the last one ending it.
  for (int i = 1; i < kSlots; ++i) q->slots[i].next = _pack({i + 1 < kSlots ? i + 1 : kEnd, 0});
  q->head = _pack({0, 0});
  q->tail = _pack({0, 0});
  q->freeList = _pack({1, 0});
  q->count = 0;
  _renewalPending = _sysStorage<uint8_t>();
  *_renewalPending = 0;
  // Published last, since other routines test only this pointer before they use the slots and the
  // pending flag.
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
  // With no queue or no free slot the request is dropped and its target stays untouched.
  if (_renewalQueue == nullptr || !_enqueue(_renewalQueue, request)) return;
  // Only the request that turns the flag from 0 to 1 posts a drain; later ones are picked up by
  // that same drain.
  if (_atomicExchange8(_renewalPending, 1) != 0) return;
  _postToWindows(&_drainRenewals);
}

// The pool is itself the record of its first chunk: the base constructor allocates the area, and
// the creator carves it into nodes.
_SysAllocationBlockPool::_SysAllocationBlockPool(uint32_t nodeSize, uint32_t area, uint32_t align,
                                                 volatile _TaggedPtr* chunkStack)
    : SysAllocationBlock(area, chunkStack), instanceSlot(nullptr) {
  core._init(nodeSize, area, align, chunkStack);
}

_SysAllocationBlockPool::~_SysAllocationBlockPool() { _vacateInstanceSlot(instanceSlot, this); }

void _SysAllocationBlockPool::_requestBackup() {
  RenewBackupRequest request{reinterpret_cast<SysAllocationBlock**>(&core.backup), core.area, core.nodeSize, 1,
                             core.renewalTarget};
  _renewBackup(request);
}

// Pops a free node, or turns the backup chunk into nodes and tries again. Other threads may take
// those nodes first, hence the loop.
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
        // Covers the allocation done in place, during which threads that find Preparing wait
        // instead of failing.
        PreparerScope scope(core);
        _requestBackup();
        break;
      }
      case Refill::Refilled:
        break;
      case Refill::Preparing:
        // A wait that gives up ends like a missing backup, by raising.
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
  // The backup is requested and the first chunk carved before the pool becomes visible through
  // slot, so other threads find it ready to use.
  pool->_requestBackup();
  pool->core._carve(pool->memory);
  void* expected = nullptr;
  if (__atomic_compare_exchange_n(slot, &expected, static_cast<void*>(pool), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    pool->instanceSlot = slot;
    return pool;
  }
  // Another thread filled the slot first, and its pool is returned. The one built here keeps a
  // null instanceSlot and stays linked on the chunk stack.
  return expected;
}

}  // namespace QXC
