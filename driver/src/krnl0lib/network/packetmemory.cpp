// Packet memory from the contiguous memory of the machine, so every frame
// buffer has a physical address a controller can reach by DMA.
#include "krnl0lib/network/packetmemory.h"

#include "kernel/packet.h"
#include "nt/mm.h"
#include "qxerror.h"

namespace QXC {

namespace {
// A chunk never passes 4 MB, so large pools do not need one huge contiguous
// range; controllers address below 4 GB.
constexpr uint64_t kChunkBytes = 4ull << 20;
constexpr uint64_t kHighestAddress = 0xFFFFFFFFull;
}  // namespace

int PacketMemory::allocate(int count, uint32_t bufferSize, DeviceNode*, const Creator& creator) {
  const uint32_t stride = (kPacketHeaderBytes + bufferSize + 63) & ~63u;
  int left = count;
  while (left > 0) {
    const int perChunk = int(kChunkBytes / stride) > 0 ? int(kChunkBytes / stride) : 1;
    const int n = left < perChunk ? left : perChunk;
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = int64_t(kHighestAddress);
    auto* base = static_cast<uint8_t*>(MmAllocateContiguousMemory(SIZE_T(n) * stride, highest));
    if (base == nullptr) return QXERROR_NO_MEMORY;
    chunks.append(Chunk{base, stride, n});
    for (int i = 0; i < n; ++i) {
      uint8_t* packet = base + uint64_t(i) * stride;
      const uint64_t physical = uint64_t(MmGetPhysicalAddress(packet + kPacketHeaderBytes).QuadPart);
      creator(packet, 0, physical, bufferSize);
    }
    left -= n;
  }
  return 0;
}

void PacketMemory::freeAll() {
  for (int32_t i = 0; i < chunks.size(); ++i) MmFreeContiguousMemory(chunks[i].base);
  chunks.clear();
}

}  // namespace QXC
