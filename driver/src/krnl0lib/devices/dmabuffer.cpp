// DMA buffers: zeroed, aligned device memory of a node's DMA adapter.
#include "kernel/pcinode.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "krnl0lib/frame/debuglog.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
// Takes one block from a node's DMA adapter and hands out an aligned, zeroed address inside it
// together with its physical address.
constexpr const char* kSource = "krnl0lib\\pcinodesvc";
}

int32_t _allocateDmaBuffer(PciNode* node, int32_t size, uint32_t alignment, void** block, void** address,
                           uint64_t* physicalAddress) {
  if (block == nullptr) return _reportError(QXERROR_ALREADY_IN_USE, "Buffer is already allocated", kSource, __LINE__);
  DmaAdapter* adapter = node != nullptr ? node->dmaAdapter : nullptr;
  // A negative size, a null node and a node without an adapter all end in the no-memory answer.
  void* memory = size < 0 || adapter == nullptr ? nullptr
                                                : Memory::allocDevice(nullptr, adapter, uint64_t(size) + alignment);
  if (memory == nullptr)
    return _reportError(QXERROR_NO_MEMORY, "Failed to allocate dma buffer memory", kSource, __LINE__);
  *block = memory;
  // The mask needs a power-of-two alignment: block 0x1003 with alignment 16 gives 0x1010. The
  // extra alignment bytes requested leave room for this shift.
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(memory) + alignment - 1) & ~uintptr_t(alignment - 1);
  *address = reinterpret_cast<void*>(aligned);
  std::memset(*address, 0, size_t(size));
  *physicalAddress = uint64_t(PhysicalAddress::init(*address).QuadPart);
  _log("_DmaBuffer allocate; physicalAddress=%016lx", static_cast<unsigned long>(*physicalAddress));
  return 0;
}

// Takes the pointer stored in *block; the aligned *address may lie inside the allocation.
void _freeDmaBlock(void* block) { Memory::free(nullptr, block); }

}  // namespace QXC
