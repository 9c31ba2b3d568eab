/*
 * Cuts large regions into blocks counted in granules and merges neighbours again on free. Free
 * blocks wait in bins of one exact size, found through a bit mask, or in a set ordered by size. An
 * allocation tries the bins, the set, the reserve region and last allocateRegion, and splits off
 * what it does not need. The derived heap refills the reserve from a timer and files given-back
 * blocks from a tagged stack. The helpers that move blocks expect the heap's lock to be held.
 */
#include "hw/heap.h"

#include "hw/heapcache.h"
#include "hw/memory.h"

#include <cstring>

namespace QXC {

namespace {

// The lock of a heap, taken only when this processor does not hold it
// already: a heap may be re-entered by its own processor (the set's node pool
// renewing its backup, for example), and the lock tells which frame took it.
class HeapLockScope {
 public:
  explicit HeapLockScope(GenericLock* lock) : lock_(lock), taken_(lock->lock(0)) {}
  ~HeapLockScope() { unlock(); }
  void unlock() {
    if (taken_) lock_->unlock();
    taken_ = false;
  }
  void relock() { taken_ = lock_->lock(0); }

 private:
  GenericLock* lock_;
  bool taken_;
};

constexpr uint32_t kKindBits = 0xE0000000;

// A free block's owner word is not needed while it is free: in a bin it holds
// the block before it, so that a block leaves its bin without a walk.
Bucket* _binPrevious(const Bucket* b) { return reinterpret_cast<Bucket*>(b->owner); }
void _setBinPrevious(Bucket* b, Bucket* previous) { b->owner = reinterpret_cast<Heap*>(previous); }

}  // namespace

Heap::Heap(uint32_t kind, GenericLock* lock, uint64_t minimumRegionSize)
    : minimumRegionSize(minimumRegionSize), kind(kind), used(0), total(0), lock(lock), reserve(nullptr) {
  std::memset(bins, 0, sizeof bins);
  std::memset(binMask, 0, sizeof binMask);
}

// The set gives its nodes back to their pool; the regions themselves are system
// blocks that the memory teardown returns.
Heap::~Heap() = default;

// One free block fills the region. Link 0 and the last-of-region flag stop merges at both ends, so
// a block cannot grow past its region.
void Heap::_formatRegion(Bucket* region, uint32_t granules) {
  region->owner = nullptr;
  region->link = 0;
  region->sizeWord = granules | Bucket::kLastOfRegion;
  _setBinNext(region, nullptr);
}

void* Heap::alloc(uint64_t size) {
  // A size the header cannot describe would wrap the granule arithmetic.
  if (size > kLargestRequest) return nullptr;
  uint32_t g = _granulesFor(size);
  HeapLockScope scope(lock);
  // Another processor may take the new region's space before the lock is back, so the search
  // starts again instead of using the region directly.
  for (;;) {
    if (Bucket* b = _takeFree(g)) return b->user();
    scope.unlock();
    uint64_t r = _blockBytesFor(size);
    if (r < minimumRegionSize) r = minimumRegionSize;
    void* region = allocateRegion(r);
    if (region == nullptr) return nullptr;
    uint32_t rg = _granulesFor(r);
    auto* b = static_cast<Bucket*>(region);
    _formatRegion(b, rg);
    scope.relock();
    total += rg;
    freeSizeSet.insert(b);
  }
}

void Heap::addRegion(void* region, uint64_t size) {
  auto* b = static_cast<Bucket*>(region);
  uint32_t g = _granulesFor(size);
  _formatRegion(b, g);
  HeapLockScope scope(lock);
  // The reserve stays out of total and out of the set until _takeFree opens it.
  if (reserve == nullptr) {
    reserve = b;
  } else {
    total += g;
    freeSizeSet.insert(b);
  }
}

void Heap::addFreeRegion(void* region, uint64_t size) {
  auto* b = static_cast<Bucket*>(region);
  uint32_t g = _granulesFor(size);
  _formatRegion(b, g);
  HeapLockScope scope(lock);
  total += g;
  freeSizeSet.insert(b);
}

uint32_t Heap::_firstBinFrom(uint32_t g) const {
  for (uint32_t word = g / 64; word < kBins / 64; ++word) {
    uint64_t bits = binMask[word];
    // Hides the smaller sizes in the first word: for g = 70 bits 0 to 5 of word 1 go, and a set
    // bit 10 then gives bin 74.
    if (word == g / 64) bits &= ~uint64_t(0) << (g % 64);
    if (bits != 0) return word * 64 + uint32_t(__builtin_ctzll(bits));
  }
  return kBins;
}

Bucket* Heap::_takeFree(uint32_t g) {
  for (;;) {
    if (g < kBins) {
      const uint32_t k = _firstBinFrom(g);
      if (k < kBins) {
        Bucket* b = bins[k];
        _unfile(b);
        _split(b, g);
        used += g;
        b->owner = this;
        return b;
      }
    }
    Bucket probe{nullptr, g, 0};
    auto it = freeSizeSet.lowerBound(&probe);
    if (it != freeSizeSet.end()) {
      Bucket* b = *it;
      // Leaves the set before _split changes its size, since the set is ordered by that size.
      freeSizeSet.erase(it);
      _split(b, g);
      used += g;
      b->owner = this;
      return b;
    }
    if (reserve == nullptr || reserve->granules() < g) return nullptr;
    Bucket* r = reserve;
    total += r->granules();
    freeSizeSet.insert(r);
    reserve = nullptr;
    startMaintenance();
  }
}

void Heap::_split(Bucket* b, uint32_t g) {
  uint32_t k = b->granules();
  b->sizeWord = (b->sizeWord & ~kKindBits) | Bucket::kInUse | (kind << Bucket::kKindShift);
  if (k == g) return;
  // Taking 30 of 100 granules leaves a remainder of 70 that starts 30 granules in and inherits the
  // last-of-region flag.
  auto* r = reinterpret_cast<Bucket*>(reinterpret_cast<char*>(b) + size_t(g) * Bucket::kGranule);
  r->owner = nullptr;
  r->sizeWord = (k - g) | (b->sizeWord & Bucket::kLastOfRegion);
  r->link = reinterpret_cast<uint64_t>(b);
  b->sizeWord &= ~(Bucket::kLastOfRegion | Bucket::kGranuleMask);
  b->sizeWord |= g;
  // Without this, freeing the block behind would look for its neighbour at b and miss the
  // remainder between them.
  if (!r->isLast()) r->next()->link = reinterpret_cast<uint64_t>(r);
  _file(r);
}

void Heap::_file(Bucket* b) {
  uint32_t g = b->granules();
  if (g < kBins) {
    Bucket* first = bins[g];
    _setBinNext(b, first);
    _setBinPrevious(b, nullptr);
    if (first != nullptr) _setBinPrevious(first, b);
    bins[g] = b;
    binMask[g / 64] |= uint64_t(1) << (g % 64);
  } else {
    freeSizeSet.insert(b);
  }
}

// The block must still have the size it was filed under, because the size picks the bin or the
// place in the set.
void Heap::_unfile(Bucket* b) {
  uint32_t g = b->granules();
  if (g < kBins) {
    Bucket* previous = _binPrevious(b);
    Bucket* next = _binNext(b);
    if (next != nullptr) _setBinPrevious(next, previous);
    if (previous != nullptr) {
      _setBinNext(previous, next);
    } else {
      bins[g] = next;
      // A bit left set on an empty bin would make _takeFree use a null block.
      if (next == nullptr) binMask[g / 64] &= ~(uint64_t(1) << (g % 64));
    }
    return;
  }
  Bucket probe{nullptr, g, 0};
  for (auto it = freeSizeSet.lowerBound(&probe); it != freeSizeSet.end() && (*it)->granules() == g; ++it) {
    if (*it == b) {
      freeSizeSet.erase(it);
      return;
    }
  }
}

// A block of 10 granules with 20 free behind it and 5 free in front grows to 30, then to 35, while
// used falls by 10 alone.
void Heap::_freeBlock(Heap* heap, Bucket* b) {
  b->sizeWord &= ~(kKindBits | Bucket::kInUse);
  heap->used -= b->granules();
  if (!b->isLast()) {
    Bucket* n = b->next();
    if (!_neighbourInUse(n)) {
      heap->_unfile(n);
      if (!n->isLast()) n->next()->link = reinterpret_cast<uint64_t>(b);
      b->sizeWord = (b->sizeWord & ~(Bucket::kLastOfRegion | Bucket::kGranuleMask)) |
                    (n->sizeWord & Bucket::kLastOfRegion) | (b->granules() + n->granules());
    }
  }
  Bucket* p = b->linkedBlock();
  if (p != nullptr && !_neighbourInUse(p)) {
    heap->_unfile(p);
    if (!b->isLast()) b->next()->link = reinterpret_cast<uint64_t>(p);
    p->sizeWord = (p->sizeWord & ~(Bucket::kLastOfRegion | Bucket::kGranuleMask)) |
                  (b->sizeWord & Bucket::kLastOfRegion) | (p->granules() + b->granules());
    b = p;
  }
  heap->_file(b);
}

// ---- VeloraHeap ----------------------------------------------------------

VeloraHeap::VeloraHeap(Memory* root, int32_t node)
    : Heap(kBucketHeap, &lockObject, Memory::_bucketSize),
      refCount(0),
      node(node),
      timer(_Delegate<void()>(_MethodClosure<VeloraHeap, void()>(this, &VeloraHeap::refill))),
      memoryRoot(root),
      returnedBlocks{nullptr, 0},
      serial(0),
      nextLive(nullptr) {
  _HeapCache::_registerHeap(this);
}

// Blocks still in thread caches or given back are not touched: their regions
// are returned by the memory teardown.
VeloraHeap::~VeloraHeap() { _HeapCache::_unregisterHeap(this); }

void VeloraHeap::_fileReturnedBlocks() {
  if (__atomic_load_n(&returnedBlocks.pointer, __ATOMIC_RELAXED) == nullptr) return;
  HeapLockScope scope(lock);
  // The scope does not tell a failed lock from one already held, so this asks; on failure the
  // blocks stay on the stack for a later call.
  if (!lock->heldByCaller()) return;
  _fileReturnedBlocksLocked();
}

void VeloraHeap::_fileReturnedBlocksLocked() {
  if (__atomic_load_n(&returnedBlocks.pointer, __ATOMIC_RELAXED) == nullptr) return;
  _TaggedPtr top = _loadTagged(&returnedBlocks);
  // Takes the whole stack in one exchange; the raised counter makes an exchange based on an older
  // top fail even if the same block is on top again.
  while (!_casTagged(&returnedBlocks, top, nullptr, top.counter + 1)) {
  }
  auto* b = static_cast<Bucket*>(top.pointer);
  while (b != nullptr) {
    // Read first, as _freeBlock reuses the link for the bins.
    Bucket* next = _binNext(b);
    _freeBlock(this, b);
    b = next;
  }
}

void VeloraHeap::operator delete(void* object) { Memory::free(nullptr, object); }

void VeloraHeap::release() {
  if (__atomic_sub_fetch(&refCount, 1, __ATOMIC_SEQ_CST) == 0) delete this;
}

// _takeFree calls this under the lock, so the new region is fetched later, by the timer's refill.
void VeloraHeap::startMaintenance() { timer.start(10, false); }

void* VeloraHeap::allocateRegion(uint64_t& size) { return allocateBiggestBlock(node, size); }

void VeloraHeap::free(void* pointer) { Memory::free(memoryRoot, pointer); }

// Holds no lock until addRegion takes it. Without a region the reserve stays empty and alloc asks
// for regions itself.
void VeloraHeap::refill() {
  uint64_t size = minimumRegionSize;
  void* region = allocateBiggestBlock(node, size);
  if (region != nullptr) addRegion(region, size);
}

}  // namespace QXC
