#include "hw/heapcache.h"

#include "hw/heap.h"
#include "klockfree_stack.h"
#include "kthreadcache.h"

namespace QXC {

namespace {

constexpr uint32_t kKindBits = 0xE0000000;
constexpr uint32_t kHeapKindBits = uint32_t(kBucketHeap) << Bucket::kKindShift;

// One per host thread. Plain data, zero at thread start, so the hot paths
// reach it without an initialisation check.
struct ThreadCache {
  volatile uint8_t busy;  // an operation on this cache is under way
  uint8_t exitHookArmed;
  uint8_t counts[_HeapCache::kLargestGranules + 1];
  VeloraHeap* heap;  // whose blocks the lists hold; null: none yet
  uint64_t serial;   // heap's serial when it was taken
  uint64_t epoch;    // the heap epoch when it was taken
  Bucket* lists[_HeapCache::kLargestGranules + 1];  // linked through the first user word
};

thread_local constinit ThreadCache _threadCache{};

// Changes whenever a heap goes away: a cache taken in an older epoch checks
// that its heap still exists before it uses or gives back its blocks.
volatile uint64_t _epoch = 1;
uint64_t _lastSerial = 0;
VeloraHeap* _liveHeaps = nullptr;
volatile uint32_t _registryWord = 0;

// Only the block's holder writes its size word (its neighbours' heap only
// reads it), so a plain load and store do, as single 32-bit accesses.
inline void _setKindBits(Bucket* b, uint32_t kindBits) {
  uint32_t* word = _sizeWordOf(b);
  __atomic_store_n(word, (__atomic_load_n(word, __ATOMIC_RELAXED) & ~kKindBits) | kindBits, __ATOMIC_RELAXED);
}

inline bool _enter(ThreadCache& c) { return _enterThreadCache(c.busy); }
inline void _leave(ThreadCache& c) { _leaveThreadCache(c.busy); }

// The registry's lock is held only for a few instructions, never across a
// heap lock request, and always with the caller's cache busy, so that no
// interrupt handler of the holder's thread ever asks for it.
class RegistryScope {
 public:
  RegistryScope() {
    while (__atomic_exchange_n(&_registryWord, 1u, __ATOMIC_ACQUIRE) != 0) {
      while (__atomic_load_n(&_registryWord, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
    }
  }
  ~RegistryScope() { __atomic_store_n(&_registryWord, 0u, __ATOMIC_RELEASE); }
  RegistryScope(const RegistryScope&) = delete;
  RegistryScope& operator=(const RegistryScope&) = delete;
};

// The live heap at heap, or null. Only the registry's own pointers are
// followed: heap may name a heap of another kind, or one that is gone.
VeloraHeap* _liveHeapAt(const Heap* heap) {
  for (VeloraHeap* h = _liveHeaps; h != nullptr; h = h->nextLive) {
    if (static_cast<Heap*>(h) == heap) return h;
  }
  return nullptr;
}

bool _isLive(const VeloraHeap* heap, uint64_t serial) {
  const VeloraHeap* h = _liveHeapAt(heap);
  return h != nullptr && h->serial == serial;
}

// Links every cached block into one chain; its last block in *tail.
Bucket* _chainAll(ThreadCache& c, Bucket** tail) {
  Bucket* first = nullptr;
  Bucket* last = nullptr;
  for (uint32_t g = 1; g <= _HeapCache::kLargestGranules; ++g) {
    Bucket* b = c.lists[g];
    if (b == nullptr) continue;
    if (last != nullptr) {
      _setBinNext(last, b);
    } else {
      first = b;
    }
    while (_binNext(b) != nullptr) b = _binNext(b);
    last = b;
    c.lists[g] = nullptr;
    c.counts[g] = 0;
  }
  *tail = last;
  return first;
}

// Gives every block back to the heap the cache holds them for, if that heap
// still exists (else they are dropped: their region went with it), and
// leaves the cache empty and bound to no heap. The caller owns the cache.
void _giveBack(ThreadCache& c) {
  if (c.heap != nullptr) {
    // The blocks are not touched before the heap is known to exist.
    RegistryScope registry;
    if (_isLive(c.heap, c.serial)) {
      Bucket* tail;
      if (Bucket* chain = _chainAll(c, &tail)) {
        // Filed by the heap under its lock on its next miss: nothing here
        // waits for the heap's lock, so this works at every level and while
        // the thread is ending.
        _TaggedPtr top = _loadTagged(&c.heap->returnedBlocks);
        for (;;) {
          _setBinNext(tail, static_cast<Bucket*>(top.pointer));
          if (_casTagged(&c.heap->returnedBlocks, top, chain, top.counter + 1)) break;
        }
      }
    }
  }
  for (uint32_t g = 0; g <= _HeapCache::kLargestGranules; ++g) {
    c.lists[g] = nullptr;
    c.counts[g] = 0;
  }
  c.heap = nullptr;
}

struct ExitHook {
  ~ExitHook() { _HeapCache::returnThisThread(); }
};

// Takes the cache for heap: what it held for another heap (or in an older
// epoch) goes back first. The caller owns the cache.
void _bind(ThreadCache& c, VeloraHeap* heap) {
  _giveBack(c);
  if (!c.exitHookArmed) {
    c.exitHookArmed = 1;
    static thread_local ExitHook hook;
    (void)&hook;
  }
  c.heap = heap;
  c.serial = heap->serial;
  c.epoch = __atomic_load_n(&_epoch, __ATOMIC_ACQUIRE);
}

inline bool _boundTo(const ThreadCache& c, const Heap* heap) {
  return c.heap != nullptr && static_cast<Heap*>(c.heap) == heap &&
         c.epoch == __atomic_load_n(&_epoch, __ATOMIC_RELAXED);
}

// Gives the older half of a full size class back to the heap under one lock
// (or under the caller's own hold of it). False when the lock is refused; the
// class then stays full.
bool _trim(ThreadCache& c, uint32_t g) {
  VeloraHeap* heap = c.heap;
  const bool took = heap->lock->lock(0);
  if (!took && !heap->lock->heldByCaller()) return false;
  Bucket* keep = c.lists[g];
  for (uint32_t i = 1; i < _HeapCache::kBlocksPerClass / 2; ++i) keep = _binNext(keep);
  Bucket* b = _binNext(keep);
  _setBinNext(keep, nullptr);
  c.counts[g] = _HeapCache::kBlocksPerClass / 2;
  while (b != nullptr) {
    Bucket* next = _binNext(b);
    Heap::_freeBlock(heap, b);
    b = next;
  }
  heap->_fileReturnedBlocksLocked();
  if (took) heap->lock->unlock();
  return true;
}

}  // namespace

void* _HeapCache::alloc(VeloraHeap* heap, size_t size) {
  const uint32_t g = _granulesFor(size);
  ThreadCache& c = _threadCache;
  if (!_enter(c)) return nullptr;
  Bucket* b = nullptr;
  if (_boundTo(c, heap)) {
    b = c.lists[g];
    if (b != nullptr) {
      c.lists[g] = _binNext(b);
      --c.counts[g];
      _setKindBits(b, kHeapKindBits);
    }
  } else {
    _bind(c, heap);
  }
  _leave(c);
  return b != nullptr ? b->user() : nullptr;
}

bool _HeapCache::free(Bucket* block) {
  const uint32_t g = block->granules();
  if (g > kLargestGranules) return false;
  ThreadCache& c = _threadCache;
  if (!_enter(c)) return false;
  Heap* owner = block->owner;
  bool kept = false;
  if (!_boundTo(c, owner)) {
    // Only a heap that hands out through the caches is taken, and only
    // when the cache holds nothing valid: blocks of several heaps freed in
    // turn must not make it change hands on every free.
    if (c.heap == nullptr || c.epoch != __atomic_load_n(&_epoch, __ATOMIC_RELAXED)) {
      VeloraHeap* live;
      {
        RegistryScope registry;
        live = _liveHeapAt(owner);
      }
      if (live != nullptr) _bind(c, live);
    }
  }
  if (_boundTo(c, owner) && (c.counts[g] < kBlocksPerClass || _trim(c, g))) {
    // Kind 0 marks it freed for the central free; bit 28 keeps it out of
    // its neighbours' merges.
    _setKindBits(block, 0);
    _setBinNext(block, c.lists[g]);
    c.lists[g] = block;
    ++c.counts[g];
    kept = true;
  }
  _leave(c);
  return kept;
}

void _HeapCache::returnThisThread() {
  ThreadCache& c = _threadCache;
  if (!_enter(c)) return;
  _giveBack(c);
  _leave(c);
}

uint32_t _HeapCache::heldByThisThread(const VeloraHeap* heap, uint32_t granules) {
  const ThreadCache& c = _threadCache;
  if (granules > kLargestGranules || !_boundTo(c, heap)) return 0;
  return c.counts[granules];
}

void _HeapCache::_registerHeap(VeloraHeap* heap) {
  ThreadCache& c = _threadCache;
  const bool owned = _enter(c);
  {
    RegistryScope registry;
    heap->serial = ++_lastSerial;
    heap->nextLive = _liveHeaps;
    _liveHeaps = heap;
  }
  if (owned) _leave(c);
}

void _HeapCache::_unregisterHeap(VeloraHeap* heap) {
  ThreadCache& c = _threadCache;
  const bool owned = _enter(c);
  {
    RegistryScope registry;
    for (VeloraHeap** link = &_liveHeaps; *link != nullptr; link = &(*link)->nextLive) {
      if (*link == heap) {
        *link = heap->nextLive;
        break;
      }
    }
    __atomic_add_fetch(&_epoch, 1, __ATOMIC_RELEASE);
  }
  if (owned) _leave(c);
}

}  // namespace QXC
