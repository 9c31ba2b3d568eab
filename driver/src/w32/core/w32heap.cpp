/*
 * Serves heap requests in granules of 16 bytes. W32GlobalMtHeap::alloc first asks the calling
 * thread's W32LocalMtHeap, found through a TLS slot, and takes a separate large block when that
 * declines. A local heap's bins and regions need no lock because its own thread allocates and
 * frees there; other threads push blocks onto its remoteFrees stack, which the owner drains at its
 * next small allocation or free. Large blocks are tracked in a set under heapLock. The 4-byte
 * header before each user pointer tells both kinds apart by its lowest bit.
 */
#include "w32/core/w32heap.h"

#include "w32/core/w32thread.h"

#include "cpl/blockalloc.h"
#include "cpl/bucket.h"
#include "hw/debuglog.h"
#include "hw/percpu.h"
#include "katomic.h"

#include <cstring>

using namespace QXC;

namespace {

constexpr int32_t kGranule = 16;
constexpr int32_t kWaitForever = 0;

using BlockHeader = W32LocalMtHeap::BlockHeader;
using FreeLinks = W32LocalMtHeap::FreeLinks;
using RegionHeader = W32LocalMtHeap::RegionHeader;

// Headers lie 4 bytes before a 16-byte boundary; stepping by whole granules keeps that offset, and
// so keeps user pointers aligned.
BlockHeader* _at(void* base, int64_t granules) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(base) + granules * kGranule);
}
BlockHeader* _next(BlockHeader* block) { return _at(block, block->granules()); }
// A free block keeps its bin links where user data was. Header and links take 20 bytes, so a free
// block needs at least 2 granules.
FreeLinks* _links(BlockHeader* block) { return reinterpret_cast<FreeLinks*>(block + 1); }
BlockHeader* _blockOfLinks(FreeLinks* links) { return reinterpret_cast<BlockHeader*>(links) - 1; }
// The shift leaves bit 0 clear, which marks the block as small; the large header in alloc sets
// that bit.
void _setGranules(BlockHeader* block, int32_t granules) { block->word0 = uint16_t(granules << 1); }

// value must not be 0, for which __builtin_clz is undefined; binOf passes 16 or more.
int32_t _highestBit(uint32_t value) { return 31 - __builtin_clz(value); }

// The heap lock where the caller can wait for it: a heap going with its
// process is torn down by a Windows thread, which no other user can meet.
class _HeapHold {
 public:
  // request is tried only at task level; a null mutex_ tells the destructor that nothing was
  // taken.
  explicit _HeapHold(TaskMutex& mutex)
      : mutex_(_executionLevel() == kLevelTask && mutex.request(kWaitForever) == 0 ? &mutex : nullptr) {}
  ~_HeapHold() {
    if (mutex_ != nullptr) mutex_->release();
  }
  _HeapHold(const _HeapHold&) = delete;
  _HeapHold& operator=(const _HeapHold&) = delete;

 private:
  TaskMutex* mutex_;
};

}  // namespace

// ---- W32LocalMtHeap -------------------------------------------------------

W32LocalMtHeap::W32LocalMtHeap(W32GlobalMtHeap* owner) : heap(owner) {
  // An empty bin points to itself, so linking and unlinking need no null tests.
  for (FreeLinks& bin : bins) bin = {&bin, &bin};
}

W32LocalMtHeap::~W32LocalMtHeap() {
  // Must come first: the check walks block headers inside the regions freed below.
  _validate();
  for (FreeLinks& bin : bins) bin = {&bin, &bin};
  std::memset(binBitmap, 0, sizeof binBitmap);
  while (regions != nullptr) {
    RegionHeader* region = regions;
    regions = region->next;
    _freeBlock(region->allocation);
  }
}

// Up to 30 granules each size has its own bin; above that, every 16 bins the width doubles. 15
// granules give b = 16, k = 0 and bin 14; 31 and 32 both give k = 1 and bin 30; 33 gives bin 31.
int32_t W32LocalMtHeap::binOf(int32_t granules) {
  const int32_t b = granules + 1;
  if (b < 16) return granules - 1;
  const int32_t k = _highestBit(uint32_t(b)) - 4;
  return 14 + 16 * k + ((b >> k) & 15);
}

// The inverse of binOf for a bin's lower end: bin 30 gives (0 + 16) << 1, less 1, which is 31, and
// bin 31 gives 33.
int32_t W32LocalMtHeap::smallestOfBin(int32_t bin) {
  if (bin <= 15) return bin + 1;
  return ((((bin + 2) % 16) + 16) << ((bin + 2) / 16 - 1)) - 1;
}

// Rounds n plus the 4-byte header up to granules, but never below the 2 that the free links need:
// 12 bytes would fit in 1 granule and get 2, 28 bytes fill 2 exactly, and 29 need 3.
int32_t W32LocalMtHeap::granulesFor(int32_t n) {
  int32_t c = int32_t((int64_t(n) + 19) / 16);
  if (uint32_t(n) + 3u < 16u) ++c;
  return c;
}

void W32LocalMtHeap::_insert(BlockHeader* block) {
  const int32_t bin = binOf(block->granules());
  FreeLinks* head = &bins[bin];
  FreeLinks* links = _links(block);
  links->next = head->next;
  links->previous = head;
  head->next->previous = links;
  head->next = links;
  binBitmap[bin >> 5] |= 1u << (bin & 31);
}

// The bin is computed from the current size, so a block must be unlinked before its granules are
// changed; otherwise the wrong bitmap bit would be tested.
void W32LocalMtHeap::_unlink(BlockHeader* block) {
  FreeLinks* links = _links(block);
  links->previous->next = links->next;
  links->next->previous = links->previous;
  const int32_t bin = binOf(block->granules());
  if (bins[bin].next == &bins[bin]) binBitmap[bin >> 5] &= ~(1u << (bin & 31));
}

void W32LocalMtHeap::_newRegion() {
  void* allocation = _allocBlock(kRegionBytes);
  // The first 16-byte boundary with room for a header before it: an allocation ending in hex 0
  // puts the header at offset 12. The original address is kept in region->allocation for
  // _freeBlock.
  const uintptr_t base = (reinterpret_cast<uintptr_t>(allocation) + 4 + 15) & ~uintptr_t(15);
  auto* headerBlock = reinterpret_cast<BlockHeader*>(base - 4);
  *headerBlock = {6, 1};  // 3 granules, in use
  auto* region = reinterpret_cast<RegionHeader*>(base);
  region->next = regions;
  // Holds the address of whichever pointer leads to this region, so _releaseRegion can unlink it
  // without a walk and regionOf can check it.
  region->pointerToThis = &regions;
  region->owner = this;
  region->allocation = allocation;
  region->granules = kRegionGranules;
  if (regions != nullptr) regions->pointerToThis = &region->next;
  regions = region;

  BlockHeader* body = _at(headerBlock, 3);
  *body = {uint16_t(kBodyGranules << 1), 0};
  // The second word holds the preceding block's offset from the region start, shifted by one, with
  // the in-use bit below: here the body at granule 3. Header block and trailer stay in use, so
  // merging stops at both ends of the region.
  BlockHeader* trailer = _at(body, kBodyGranules);
  *trailer = {2, uint16_t((3 << 1) | 1)};
  _insert(body);
  freeGranules += kBodyGranules;
  totalGranules += kRegionGranules;
}

// The body must be wholly free and already out of its bin, since the bins are not touched here.
void W32LocalMtHeap::_releaseRegion(RegionHeader* region) {
  totalGranules -= kRegionGranules;
  freeGranules -= kBodyGranules;
  *region->pointerToThis = region->next;
  if (region->next != nullptr) region->next->pointerToThis = region->pointerToThis;
  _freeBlock(region->allocation);
}

BlockHeader* W32LocalMtHeap::allocSmall(int32_t n) {
  if (remoteFreesPending()) drainRemoteFrees();
  const int32_t c = granulesFor(n);
  if (c < 2 || c > kLargestSmall) return nullptr;
  int32_t e = binOf(c);
  // A bin can hold blocks smaller than c, so the search starts one higher, where any block fits
  // and no list must be walked. For c = 32, bin 30 starts at 31, so e becomes 31, which starts at
  // 33.
  if (smallestOfBin(e) < c) ++e;
  if (e > kBins - 1 || e < 0) return nullptr;

  int32_t found = -1;
  while (true) {
    for (int32_t word = e >> 5; word < 6 && found < 0; ++word) {
      uint32_t bits = binBitmap[word];
      // Hides the bins below e in the first word only: e = 37 clears bits 0 to 4 of word 1.
      if (word == (e >> 5)) bits &= ~0u << (e & 31);
      if (bits != 0) found = word * 32 + __builtin_ctz(bits);
    }
    if (found >= 0) break;
    // The search then repeats and finds the new body, which relies on kLargestSmall staying small
    // enough for a fresh body to serve it.
    _newRegion();
  }

  BlockHeader* block = _blockOfLinks(bins[found].next);
  _unlink(block);
  block->word1 |= 1;
  const int32_t s = block->granules();
  BlockHeader* following = _next(block);
  // Splits only if at least 2 granules remain, the least a free block can have; otherwise the
  // caller gets the one spare granule too.
  if (s >= c + 2) {
    BlockHeader* rest = _at(block, c);
    _setGranules(rest, s - c);
    // The following block used to record this block's offset. The rest takes that over, and the
    // following block's record grows by c to point at the rest.
    rest->word1 = uint16_t(following->word1 & ~1u);
    following->word1 = uint16_t(following->word1 + (c << 1));
    _setGranules(block, c);
    _insert(rest);
  }
  freeGranules -= block->granules();
  return block;
}

// Merges x with free neighbours at once, so two free blocks never stay side by side. Only x is
// added to freeGranules, as the neighbours were counted when they became free.
void W32LocalMtHeap::freeSmall(BlockHeader* x) {
  freeGranules += x->granules();
  x->word1 &= uint16_t(~1u);
  BlockHeader* n = _next(x);
  // n records x's offset and x records p's, so their difference is p's size. With p at 10 and x at
  // 14, p lies 4 granules back.
  BlockHeader* p = _at(x, -int64_t(n->precedingDistance() - x->precedingDistance()));
  BlockHeader* merged = x;
  if (!p->inUse()) {
    _unlink(p);
    int32_t granules = p->granules() + x->granules();
    if (!n->inUse()) {
      _unlink(n);
      granules += n->granules();
    }
    _setGranules(p, granules);
    BlockHeader* after = _next(p);
    // x recorded p's offset, which is now what the block after the merged one must record; that
    // block's own in-use bit is kept.
    after->word1 = uint16_t((x->word1 & ~1u) | (after->word1 & 1u));
    merged = p;
  } else if (!n->inUse()) {
    _unlink(n);
    _setGranules(x, x->granules() + n->granules());
    BlockHeader* after = _next(x);
    after->word1 = uint16_t((n->word1 & ~1u) | (after->word1 & 1u));
  }
  // A wholly free region is given back only while the heap holds more than 0x3FFF0 granules and
  // over half of them are free, which avoids releasing and reallocating regions in small heaps.
  if (merged->granules() == kBodyGranules && totalGranules > 0x3FFF0 && freeGranules > (2 * totalGranules) / 4) {
    // The body starts 3 granules after the header block, and the region record follows that
    // block's 4-byte header.
    auto* region = reinterpret_cast<RegionHeader*>(_at(merged, -3) + 1);
    _releaseRegion(region);
    return;
  }
  _insert(merged);
}

bool W32LocalMtHeap::remoteFreesPending() const {
  return __atomic_load_n(&remoteFrees.top, __ATOMIC_ACQUIRE) != nullptr;
}

// Called by threads that do not own this heap. The block stays marked in use until the owner
// drains it, so no neighbour merges with it meanwhile.
void W32LocalMtHeap::pushRemoteFree(BlockHeader* block) {
  // The two halves are read separately and may not match; the 128-bit exchange then fails and
  // refreshes seen.
  RemoteStack seen{__atomic_load_n(&remoteFrees.top, __ATOMIC_ACQUIRE), remoteFrees.changes};
  while (true) {
    __atomic_store_n(reinterpret_cast<BlockHeader**>(block + 1), seen.top, __ATOMIC_RELAXED);
    // The counter changes with each push and pop, so a top that left and came back is not taken
    // for an unchanged stack.
    const RemoteStack desired{block, seen.changes + 1};
    if (_atomicCompareExchange128(&remoteFrees, &seen, &desired)) return;
  }
}

void W32LocalMtHeap::drainRemoteFrees() {
  RemoteStack seen{nullptr, 0};
  // Serves as an atomic 16-byte read: on a mismatch seen receives the current value, and on a
  // match the same value is written back.
  _atomicCompareExchange128(&remoteFrees, &seen, &seen);
  while (seen.top != nullptr) {
    // Must be read before freeSmall, which reuses these bytes for bin links.
    BlockHeader* next = __atomic_load_n(reinterpret_cast<BlockHeader**>(seen.top + 1), __ATOMIC_RELAXED);
    const RemoteStack desired{next, seen.changes + 1};
    BlockHeader* popped = seen.top;
    if (_atomicCompareExchange128(&remoteFrees, &seen, &desired)) {
      freeSmall(popped);
      seen = {nullptr, 0};
      _atomicCompareExchange128(&remoteFrees, &seen, &seen);
    }
  }
}

// Finds the region from the block alone: the following header records the block's own offset, and
// going back that far must reach a header block with words 6 and 1. The owner in the result tells
// free which local heap takes the block.
RegionHeader* W32LocalMtHeap::regionOf(BlockHeader* block, const W32GlobalMtHeap* heap) {
  // Everything read here is checked against the region's own records before
  // the next read goes further, so a stray pointer stops at the first
  // mismatch instead of steering a free into foreign memory.
  const int32_t granules = block->granules();
  if (granules < 2 || granules > kBodyGranules) return nullptr;
  const int32_t distanceToPreceding = block->precedingDistance();
  BlockHeader* following = _next(block);
  const int32_t distance = following->precedingDistance();
  // The offset must lie past the 3 header granules, leave room for 2 granules and the trailer, and
  // exceed the offset of the block before.
  if (distance < 3 || distance > kRegionGranules - 3 || distance <= distanceToPreceding) return nullptr;
  if (distance + granules > kRegionGranules - 1) return nullptr;
  BlockHeader* headerBlock = _at(block, -distance);
  if (headerBlock->word0 != 6 || headerBlock->word1 != 1) return nullptr;
  auto* region = reinterpret_cast<RegionHeader*>(headerBlock + 1);
  if (region->granules != kRegionGranules || region->owner == nullptr) return nullptr;
  if (*region->pointerToThis != region) return nullptr;
  if (region->owner->heap != heap) return nullptr;
  return region;
}

// Only logs. Each region is walked header by header, and the sums must equal the running counters;
// blocks waiting in remoteFrees still count as in use on both sides.
void W32LocalMtHeap::_validate() {
  int32_t total = 0, free = 0;
  for (RegionHeader* region = regions; region != nullptr; region = region->next) {
    BlockHeader* block = reinterpret_cast<BlockHeader*>(region) - 1;
    int32_t walked = 0;
    while (walked < kRegionGranules) {
      const int32_t granules = block->granules();
      if (block->large()) _logWarning("W32::Heap...; Validation failed, large block in local heap.");
      // A size of 0 would keep the walk on the same block for ever.
      if (granules <= 0) break;
      walked += granules;
      total += granules;
      if (!block->inUse()) free += granules;
      block = _at(block, granules);
    }
    if (walked != kRegionGranules) {
      _logWarning("W32::Heap...; Validation failed, incomplete run %d of %d", walked, kRegionGranules);
    }
  }
  if (totalGranules != total) {
    _logWarning("W32::Heap...; Validation failed, size mismatch %d vs %d (R)", totalGranules, total);
  }
  if (freeGranules != free) {
    _logWarning("W32::Heap...; Validation failed, size mismatch %d vs %d (F)", freeGranules, free);
  }
}

// ---- W32GlobalMtHeap ------------------------------------------------------

void* W32GlobalMtHeap::operator new(size_t size) { return _allocBlock(size); }
void W32GlobalMtHeap::operator delete(void* heap) { _freeBlock(heap); }

W32GlobalMtHeap::W32GlobalMtHeap(W32ProcessHeaps& owner, int32_t index) : process(&owner), tlsIndex(index) {}

// Returns null, with nothing registered, when no TLS index is left. heapList holds the reference;
// live stores only the bare pointer, which the destructor must erase.
W32GlobalMtHeap* W32GlobalMtHeap::create(W32ProcessHeaps& owner) {
  const uint32_t index = owner.threads->tlsAlloc(W32ThreadMgr::kTls);
  if (index == W32ThreadMgr::kNoIndex) return nullptr;
  auto* heap = new W32GlobalMtHeap(owner, int32_t(index));
  {
    _SpinGuard guard(owner.liveLock);
    owner.live[static_cast<const W32ValidatedObject*>(heap)] = heap;
  }
  _HeapHold hold(owner.heapListMutex);
  owner.heapList.append(_Ptr<W32GlobalMtHeap>(heap));
  return heap;
}

W32GlobalMtHeap* W32GlobalMtHeap::processHeap(W32ProcessHeaps& owner) {
  // The acquire load pairs with the release store below, so a caller that sees the pointer also
  // sees the finished heap, without the mutex.
  if (W32GlobalMtHeap* heap = __atomic_load_n(&owner.processHeapSeen, __ATOMIC_ACQUIRE)) return heap;
  _HeapHold hold(owner.heapListMutex);
  // Tested again under the mutex, because another task may have created the heap since the load
  // above.
  if (owner.processHeap.get() == nullptr) {
    W32GlobalMtHeap* heap = create(owner);
    if (heap == nullptr) return nullptr;
    owner.processHeap = heap;
    __atomic_store_n(&owner.processHeapSeen, heap, __ATOMIC_RELEASE);
  }
  return owner.processHeap.get();
}

W32GlobalMtHeap::~W32GlobalMtHeap() {
  {
    _SpinGuard guard(process->liveLock);
    process->live.eraseKey(static_cast<const W32ValidatedObject*>(this));
  }
  // Dropping the local heaps frees their regions; large blocks belong to this object and are freed
  // below.
  localHeaps.clear();
  bool damaged = false;
  for (uint32_t* header : largeBlocks) {
    if ((*header & 1) == 0) {
      _logWarning("W32::Heap...; Validation failed, small block in global heap.");
      damaged = true;
    }
  }
  if (damaged) _logWarning("W32::Heap...; Validation failed");
  for (uint32_t* header : largeBlocks) {
    _freeBlock(reinterpret_cast<char*>(header) - ((*header >> 1) & 15));
  }
  if (!process->tearingDown) process->threads->tlsFree(uint32_t(tlsIndex), W32ThreadMgr::kTls);
  largeBlocks.clear();
}

W32LocalMtHeap* W32GlobalMtHeap::_localHeap() {
  // The slot belongs to the calling thread, so it is read and set without a lock; localHeaps is
  // shared and needs heapLock. The list owns the local heap and the slot borrows it.
  void** slots = _currentTlsSlots();
  if (slots == nullptr) return nullptr;
  if (slots[tlsIndex] != nullptr) return static_cast<W32LocalMtHeap*>(slots[tlsIndex]);
  auto* local = new W32LocalMtHeap(this);
  {
    _HeapHold hold(heapLock);
    localHeaps.append(_Ptr<W32LocalMtHeap>(local));
  }
  slots[tlsIndex] = local;
  return local;
}

void* W32GlobalMtHeap::alloc(int32_t size) {
  if (size < 0 || size > kW32LargestRequest) return nullptr;
  W32LocalMtHeap* local = _localHeap();
  if (local == nullptr) return nullptr;
  if (BlockHeader* block = local->allocSmall(size)) return block + 1;

  const int32_t g = (size + 19) / 16;
  // The extra granule pays for alignment. If a size of 100000 gets here, g is 6251 and 100032
  // bytes are requested; with the user pointer 16 bytes in, 100016 remain.
  void* allocation = _tryAllocBlock(size_t(g + 1) * 16);
  if (allocation == nullptr) return nullptr;
  const uintptr_t user = (reinterpret_cast<uintptr_t>(allocation) + 4 + 15) & ~uintptr_t(15);
  auto* header = reinterpret_cast<uint32_t*>(user - 4);
  // The distance is 0 to 15 and fits the 4 bits above the large flag; free and the destructor
  // subtract it to get back to the allocation.
  const uint32_t distance = uint32_t(reinterpret_cast<uintptr_t>(header) - reinterpret_cast<uintptr_t>(allocation));
  *header = 1u | (distance << 1) | (uint32_t(g) << 5);
  _HeapHold hold(heapLock);
  largeBlocks.insert(header);
  return reinterpret_cast<void*>(user);
}

bool W32GlobalMtHeap::_holdsLarge(uint32_t* header) {
  _HeapHold hold(heapLock);
  return largeBlocks.find(header) != largeBlocks.end();
}

// The large flag alone proves nothing, so a large header must also be in the set, and a small
// block must lead to a region of this heap.
bool W32GlobalMtHeap::owns(void* pointer) {
  if (pointer == nullptr || (reinterpret_cast<uintptr_t>(pointer) & 15) != 0) return false;
  auto* header = static_cast<uint32_t*>(pointer) - 1;
  if ((*header & 1) != 0) return _holdsLarge(header);
  auto* block = reinterpret_cast<BlockHeader*>(header);
  return block->inUse() && W32LocalMtHeap::regionOf(block, this) != nullptr;
}

bool W32GlobalMtHeap::free(void* pointer) {
  if (pointer == nullptr || (reinterpret_cast<uintptr_t>(pointer) & 15) != 0) return false;
  auto* header = static_cast<uint32_t*>(pointer) - 1;
  if ((*header & 1) != 0) {
    {
      _HeapHold hold(heapLock);
      // Erasing under the lock lets just one of two competing frees go on to _freeBlock.
      if (largeBlocks.eraseKey(header) == 0) return false;
    }
    _freeBlock(reinterpret_cast<char*>(header) - ((*header >> 1) & 15));
    return true;
  }
  W32LocalMtHeap* local = _localHeap();
  if (local == nullptr) return false;
  // Draining first marks this heap's own blocks that other threads returned as free, so freeing
  // one of them again fails the inUse test below.
  if (local->remoteFreesPending()) local->drainRemoteFrees();
  auto* block = reinterpret_cast<BlockHeader*>(header);
  // A block already free, of another heap or no block at all is refused:
  // freeing it would link live memory into a bin.
  if (!block->inUse()) return false;
  RegionHeader* region = W32LocalMtHeap::regionOf(block, this);
  if (region == nullptr) return false;
  if (region->owner == local) {
    local->freeSmall(block);
  } else {
    region->owner->pushRemoteFree(block);
  }
  return true;
}

// Gives the usable size, which may exceed the request: 20 bytes take 2 granules and report 28. The
// pointer is not checked, so it must be a live block.
uint32_t W32GlobalMtHeap::size(void* pointer) {
  auto* header = static_cast<uint32_t*>(pointer) - 1;
  if ((*header & 1) == 0) return uint32_t(reinterpret_cast<BlockHeader*>(header)->granules() * kGranule - 4);
  const uint32_t distance = (*header >> 1) & 15;
  void* allocation = reinterpret_cast<char*>(header) - distance;
  // A large block reports what its bucket holds after the bucket header, the alignment distance
  // and the 4-byte header.
  return uint32_t(Bucket::of(allocation)->bytes() - Bucket::kHeaderSize - distance - 4);
}
