// The pagers (see pager.h).
#include "hw/pager.h"

#include "cpl/exception.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "hw/standins.h"
#include "hw/processcontext.h"
#include "klock.h"
#include "kscopeguard.h"
#include "nt/mm.h"

#include <cstring>

namespace QXC {

// The memory-area registry enters a block into a pager by its area rule.
void _mapArea(Pager* pager, Bucket* h);

namespace {

constexpr uint64_t kPageMask = kPagerPageSize - 1;
constexpr uint64_t kEntriesMask = 511;
// Index shifts of the three upper levels, top first.
constexpr int kUpperShifts[] = {39, 30, 21};
constexpr int kLeafShift = 12;
constexpr uint64_t kBelow4G = 0xFFFFFFFF;
// Granules of the top-level block: 8224 bytes, room for one aligned page.
constexpr uint64_t kTopBlockRequest = 8192;

uint64_t* _alignedPage(void* block) {
  return reinterpret_cast<uint64_t*>((reinterpret_cast<uintptr_t>(block) + kPageMask) & ~uintptr_t(kPageMask));
}

uint64_t _index(uint64_t address, int shift) { return (address >> shift) & kEntriesMask; }

uint64_t _count(uint64_t entry) { return (entry & Pte::kCountMask) >> Pte::kCountShift; }

class _PagerLockScope {
 public:
  _PagerLockScope() : taken_(_pagerLock != nullptr && _pagerLock->request()) {}
  ~_PagerLockScope() {
    if (taken_) _pagerLock->release();
  }
  _PagerLockScope(const _PagerLockScope&) = delete;
  _PagerLockScope& operator=(const _PagerLockScope&) = delete;

 private:
  bool taken_;
};

}  // namespace

PHYSICAL_ADDRESS PhysicalAddress::init(const void* address) {
  PHYSICAL_ADDRESS result{};
  auto translate = [&] { result = MmGetPhysicalAddress(const_cast<void*>(address)); };
  if (_executionLevel() == kLevelTask && _inProcessContext(translate)) return result;
  translate();
  return result;
}

void Pager::operator delete(void* pager) { Memory::free(_memoryRoot, pager); }

uint64_t DummyPager::translate(uint64_t address) const {
  return uint64_t(PhysicalAddress::init(reinterpret_cast<void*>(address)).QuadPart);
}

// ---- Amd64Pager -------------------------------------------------------------

Amd64Pager::Amd64Pager() {
  void* block = Memory::allocContiguous(kTopBlockRequest, kBelow4G);
  if (block == nullptr) {
    SourcePosition position("hw\\memory", 98);
    XMemoryError error("Could not allocate contiguous memory.");
    _throwException(position, error);
  }
  topBlock_ = block;
  topTable_ = _alignedPage(block);
  std::memset(topTable_, 0, kPagerPageSize);
  root = uint64_t(PhysicalAddress::init(topTable_).QuadPart);
}

Amd64Pager::~Amd64Pager() {
  // Freeing a table block takes it out of the current pager; when that is
  // this one, its tables are going away and nothing is to be unmapped.
  destroying_ = true;
  for (auto& item : tables) Memory::free(_memoryRoot, item.value.second);
  tables.clear();
  Memory::free(_memoryRoot, topBlock_);
}

uint64_t* Amd64Pager::_tableAt(uint64_t entry) const {
  PhysicalAddress frame;
  frame.value = entry & Pte::kFrameMask;
  auto it = tables.find(frame);
  return it != tables.end() ? static_cast<uint64_t*>(it->value.first) : nullptr;
}

uint64_t* Amd64Pager::_newTable(uint64_t* parentEntry) {
  void* block = Memory::_allocSysUnmapped8K();
  uint64_t* page = _alignedPage(block);
  std::memset(page, 0, kPagerPageSize);
  PhysicalAddress physical;
  physical.windows = PhysicalAddress::init(page);
  ScopeGuard freeBlock([block] { Memory::free(_memoryRoot, block); });
  tables.insert(physical, _Pair<void*, void*>{page, block});
  freeBlock.dismiss();
  // The block and the map node may have come from memory that was entered
  // into this pager meanwhile, and that may have made the same table.
  if (*parentEntry & Pte::kPresent) {
    tables.eraseKey(physical);
    Memory::free(_memoryRoot, block);
    return _tableAt(*parentEntry);
  }
  *parentEntry = physical.value | Pte::kPresent | Pte::kWritable;
  // The table pages themselves must be reachable in the real-time address
  // space. The entry is written first: when the current pager is this one,
  // the walk for the block's own pages passes through it.
  // Entering an area is a change under the pager lock; a caller that holds
  // it already (an area entered into the current pager) is not stopped.
  if (_currentPager != nullptr) {
    _PagerLockScope scope;
    _mapArea(_currentPager, Bucket::of(block));
  }
  return page;
}

uint64_t* Amd64Pager::_leafEntry(uint64_t address, bool create) {
  uint64_t* table = topTable_;
  for (int shift : kUpperShifts) {
    uint64_t* entry = &table[_index(address, shift)];
    uint64_t* next = nullptr;
    if (*entry & Pte::kPresent) {
      next = _tableAt(*entry);
    } else if (create) {
      next = _newTable(entry);
    }
    if (next == nullptr) return nullptr;
    table = next;
  }
  return &table[_index(address, kLeafShift)];
}

const uint64_t* Amd64Pager::_findLeaf(uint64_t address) const {
  const uint64_t* table = topTable_;
  for (int shift : kUpperShifts) {
    uint64_t entry = table[_index(address, shift)];
    if ((entry & Pte::kPresent) == 0) return nullptr;
    table = _tableAt(entry);
    if (table == nullptr) return nullptr;
  }
  return &table[_index(address, kLeafShift)];
}

void Amd64Pager::mapPage(uint64_t address, uint64_t physical, bool cacheable) {
  uint64_t* slot = _leafEntry(address, true);
  if (slot == nullptr) return;
  uint64_t old = *slot;
  uint64_t count = _count(old);
  if (count != Pte::kStickyCount) ++count;
  uint64_t entry = old & ~(Pte::kFrameMask | Pte::kCountMask);
  if (!cacheable) entry |= Pte::kUncached;
  entry |= (physical & Pte::kFrameMask) | Pte::kPresent | Pte::kWritable | count << Pte::kCountShift;
  *slot = entry;
}

void Amd64Pager::unmapPage(uint64_t address) {
  if (destroying_) return;
  uint64_t* slot = _leafEntry(address, false);
  if (slot == nullptr) return;
  uint64_t count = _count(*slot);
  // A page nobody mapped has nothing to take away; one mapped seven times
  // or more stays.
  if (count == 0 || count == Pte::kStickyCount) return;
  --count;
  if (count == 0) {
    *slot &= ~(Pte::kFrameMask | Pte::kPresent | Pte::kCountMask);
  } else {
    *slot = (*slot & ~Pte::kCountMask) | count << Pte::kCountShift;
  }
}

namespace {

// The pages of [address, address + length), clipped at the top of the
// address space; nothing when the length leaves nothing.
template <typename Op>
void _forEachPage(void* address, uint64_t length, Op op) {
  if (length == 0) return;
  uint64_t start = reinterpret_cast<uint64_t>(address);
  uint64_t last = length - 1 > ~0ull - start ? ~0ull : start + (length - 1);
  for (uint64_t page = start & ~kPageMask;; page += kPagerPageSize) {
    op(page);
    if (last - page < kPagerPageSize) break;
  }
}

}  // namespace

void Amd64Pager::map(void* address, uint64_t length, bool cacheable) {
  _forEachPage(address, length, [&](uint64_t page) {
    mapPage(page, uint64_t(PhysicalAddress::init(reinterpret_cast<void*>(page)).QuadPart), cacheable);
  });
}

void Amd64Pager::unmap(void* address, uint64_t length) {
  if (destroying_) return;
  _forEachPage(address, length, [&](uint64_t page) { unmapPage(page); });
}

bool Amd64Pager::isReachableFromLowMemory(uint64_t address) const {
  if (address == 0) return true;
  if (address >= 1ull << 48 || _index(address, 39) != 0) return false;
  return _index(address, 30) <= 3;
}

bool Amd64Pager::isAllowedKernelAddress(uint64_t address) const {
  if (address == 0) return true;
  if ((address >> 48) != 0xFFFF) return false;
  uint64_t top = _index(address, 39);
  if (top == 496 || top == 497 || top == 499) return true;
  return top == 501 && _index(address, 30) <= 1;
}

uint64_t Amd64Pager::translate(uint64_t address) const {
  const uint64_t* slot = _findLeaf(address);
  if (slot == nullptr || (*slot & Pte::kPresent) == 0) return kNotMapped;
  return (*slot & Pte::kFrameMask) | (address & kPageMask);
}

int Amd64Pager::mappingCount(const void* address) const {
  const uint64_t* slot = _findLeaf(reinterpret_cast<uint64_t>(address));
  if (slot == nullptr || (*slot & Pte::kPresent) == 0) return 0;
  return int(_count(*slot));
}

}  // namespace QXC
