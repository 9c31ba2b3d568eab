// The DMA packet allocator: large physically contiguous data blocks carved
// into packet data areas, each block mapped once into the calling
// application, with the packet records in a kernel block beside it.
#include "kernel/pcinode.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "hw/percpu.h"
#include "kksyslib/sysmemory.h"
#include "krnl0lib/frame/process.h"
#include "qxerror.h"

namespace QXC {

namespace {
// Carves blocks into packet slots and reports each slot's record, data, application and physical
// addresses through a delegate. allocate and free move to process context when called at task
// level, then _allocate or _free does the work. Each block is linked into the list before it is
// mapped, so blocks made before a failure stay there for free to release.
constexpr const char* kSource = "krnl0lib\\pcinodesvc";
constexpr uint64_t kAnyAddress = ~0ull;
constexpr uint64_t kPage = 4096;

// Callers capture locals by reference and use them straight afterwards, so the work has to be
// complete when this returns.
template <typename Work>
void _atPassiveLevel(Work&& work) {
  if (_executionLevel() == kLevelTask) {
    _inProcessContext(work);
  } else {
    work();
  }
}

uint64_t _roundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
}  // namespace

template <uint32_t HeaderRoom, uint32_t Alignment>
int32_t _DmaPacketAllocator<HeaderRoom, Alignment>::allocate(PciNode* node, int32_t size, int32_t slots,
                                                             Option option, const SlotDelegate& slot) {
  int32_t code = 0;
  _atPassiveLevel([&] { code = _allocate(node, size, slots, option, slot); });
  return code;
}

template <uint32_t HeaderRoom, uint32_t Alignment>
int32_t _DmaPacketAllocator<HeaderRoom, Alignment>::_allocate(PciNode* node, int32_t size, int32_t slots,
                                                              Option option, const SlotDelegate& slot) {
  if (size <= 0 || slots <= 0) return QXERROR_BAD_PARAMETER;
  // The stride keeps every data area aligned: 1500 bytes with alignment 512 gives 1536, and eight
  // slots fill 12288 bytes, exactly three pages.
  const uint64_t dataStride = _roundUp(uint64_t(size), Alignment);
  int64_t n = slots;
  int64_t made = 0;
  while (made < slots) {
    // Whole pages of data from a page boundary: a mapped page then holds
    // nothing but packet data, not even the block's own header.
    const uint64_t dataBytes = _roundUp(uint64_t(n) * dataStride, kPage);
    void* memory = node != nullptr && node->dmaAdapter != nullptr
                       ? Memory::allocDevice(nullptr, node->dmaAdapter, dataBytes + kPage - 1)
                       : Memory::allocContiguous(dataBytes + kPage - 1, kAnyAddress);
    // Records are tried only when the data block exists, so one null check covers both failures.
    void* records = memory != nullptr ? Memory::tryAlloc(uint64_t(n) * HeaderRoom + Alignment - 1) : nullptr;
    if (records == nullptr) {
      Memory::free(nullptr, memory);
      // Halves the slots per block and tries again: if 8 slots fail and 4 succeed, the loop makes
      // two blocks of 4. The smaller n is kept for later blocks, and the call gives up when n
      // reaches 0.
      n /= 2;
      if (n == 0)
        return _reportError(qxErrorCode(QXERROR_NO_MEMORY, 2), "Failed to allocate DMA memory", kSource, __LINE__);
      continue;
    }
    auto* entry = static_cast<Block*>(_allocBlock(sizeof(Block)));
    *entry = Block{nullptr, last, nullptr, memory, records};
    (last != nullptr ? last->next : first) = entry;
    last = entry;
    ++count;
    const uint64_t dataStart = _roundUp(reinterpret_cast<uint64_t>(memory), kPage);
    const uint64_t recordStart = _roundUp(reinterpret_cast<uint64_t>(records), Alignment);
    // One translation serves the whole block because it is physically contiguous; each slot just
    // adds its offset.
    const uint64_t physicalStart = uint64_t(PhysicalAddress::init(reinterpret_cast<void*>(dataStart)).QuadPart);
    uint64_t applicationStart = 0;
    if (option == kOptionMapIntoApp) {
      void* view = nullptr;
      PHYSICAL_ADDRESS physical;
      physical.QuadPart = LONGLONG(physicalStart);
      // The size is checked before it is narrowed to 32 bits. On failure the entry keeps a null
      // application address, so _free skips the unmapping.
      if (dataBytes > UINT32_MAX || _mapIntoApp(physical, uint32_t(dataBytes), &view, true) != 0 || view == nullptr)
        return _reportError(qxErrorCode(QXERROR_NO_MEMORY, 3), "Failed to map into user space", kSource, __LINE__);
      entry->applicationAddress = view;
      applicationStart = reinterpret_cast<uint64_t>(view);
    }
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t offset = uint64_t(i) * dataStride;
      uint64_t dataPhysical = physicalStart + offset;
      void* application = applicationStart != 0 ? reinterpret_cast<void*>(applicationStart + offset) : nullptr;
      slot(reinterpret_cast<void*>(recordStart + uint64_t(i) * HeaderRoom), reinterpret_cast<void*>(dataStart + offset),
           application, dataPhysical, size);
    }
    made += n;
  }
  return 0;
}

template <uint32_t HeaderRoom, uint32_t Alignment>
void _DmaPacketAllocator<HeaderRoom, Alignment>::free() {
  // An empty list returns before any change of context, which also makes a repeated free harmless.
  if (first == nullptr) return;
  _atPassiveLevel([&] { _free(); });
}

template <uint32_t HeaderRoom, uint32_t Alignment>
void _DmaPacketAllocator<HeaderRoom, Alignment>::_free() {
  for (Block* entry = first; entry != nullptr;) {
    // Read before _freeBlock releases the entry that holds it. The application view is unmapped
    // before the memory behind it is freed.
    Block* next = entry->next;
    if (entry->applicationAddress != nullptr) _unmapFromApp(entry->applicationAddress);
    Memory::free(nullptr, entry->kernelBlock);
    Memory::free(nullptr, entry->recordBlock);
    _freeBlock(entry);
    entry = next;
  }
  first = last = nullptr;
  count = 0;
}

// The member definitions live in this source file, so other files can link only against this
// instantiation. With both values 512, consecutive records stay aligned.
template class _DmaPacketAllocator<512, 512>;

}  // namespace QXC
