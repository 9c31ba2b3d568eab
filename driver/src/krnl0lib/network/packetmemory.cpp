// Packet memory from the contiguous memory of the machine, so every frame
// buffer has a physical address a controller can reach by DMA. Every frame
// block is entered in one table, by which a frame address leads back to its
// packet and by which the application views find and pin what they map.
#include "krnl0lib/network/packetmemory.h"

#include "kernel/packet.h"
#include "klock.h"
#include "nt/mm.h"
#include "qxerror.h"

namespace QXC {

namespace {
// A chunk never passes 4 MB, so large pools do not need one huge contiguous
// range; controllers address below 4 GB.
constexpr uint64_t kChunkBytes = 4ull << 20;
constexpr uint64_t kHighestAddress = 0xFFFFFFFFull;
constexpr uint64_t kPageBytes = 4096;
// Frame blocks that exist at once, over every adapter.
constexpr int32_t kMaxFrameBlocks = 512;

static_assert(PacketMemory::kHeaderStride == kPacketHeaderBytes);
static_assert(kFrameHeadroom >= kPacketControllerHeadroom && kFrameHeadroom % 64 == 0);

struct FrameBlockEntry {
  uint8_t* frames;      // null: a free entry
  uint64_t bytes;       // page-rounded
  uint8_t* headers;
  uint32_t stride;
  int32_t count;
  const void* owner;
  int32_t pins;         // application views of the block
  uint8_t retired;      // freed by its memory while pinned: the last unpin frees it
};

SpinLock tableLock;
FrameBlockEntry table[kMaxFrameBlocks];
volatile uint32_t generation = 0;

void _changed() { __atomic_add_fetch(&generation, 1, __ATOMIC_SEQ_CST); }

// The caller holds tableLock. Entries over memory that is no longer the
// machine's were left by memory that went without its owner's freeAll.
void _purgeStale() {
  for (FrameBlockEntry& e : table) {
    if (e.frames != nullptr && MmGetPhysicalAddress(e.frames).QuadPart == 0) e = FrameBlockEntry{};
  }
}

uint8_t* _contiguous(uint64_t bytes) {
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = int64_t(kHighestAddress);
  return static_cast<uint8_t*>(MmAllocateContiguousMemory(SIZE_T(bytes), highest));
}

// The caller holds tableLock.
FrameBlockEntry* _entryOf(const uint8_t* address) {
  for (FrameBlockEntry& e : table) {
    if (e.frames != nullptr && address >= e.frames && address < e.frames + e.bytes) return &e;
  }
  return nullptr;
}

void _release(uint8_t* headers, uint8_t* frames) {
  MmFreeContiguousMemory(frames);
  MmFreeContiguousMemory(headers);
}

}  // namespace

int PacketMemory::allocate(int count, uint32_t bufferSize, DeviceNode*, const void* owner, const Creator& creator) {
  const uint32_t stride = (kFrameHeadroom + bufferSize + 63) & ~63u;
  int left = count;
  while (left > 0) {
    const int perChunk = int(kChunkBytes / stride) > 0 ? int(kChunkBytes / stride) : 1;
    const int n = left < perChunk ? left : perChunk;
    // Whole pages: an application view of the frames shows nothing else.
    const uint64_t frameBytes = (uint64_t(n) * stride + kPageBytes - 1) & ~(kPageBytes - 1);
    uint8_t* frames = _contiguous(frameBytes);
    uint8_t* headers = frames != nullptr ? _contiguous(uint64_t(n) * kHeaderStride) : nullptr;
    if (headers == nullptr || (reinterpret_cast<uint64_t>(frames) & (kPageBytes - 1)) != 0) {
      if (frames != nullptr) MmFreeContiguousMemory(frames);
      if (headers != nullptr) MmFreeContiguousMemory(headers);
      return QXERROR_NO_MEMORY;
    }
    {
      _SpinGuard guard(tableLock);
      FrameBlockEntry* free = nullptr;
      for (FrameBlockEntry& e : table) {
        // An entry over memory that is handed out again was left by memory
        // that went without its owner's freeAll (a machine that stopped).
        if (e.frames != nullptr && e.frames < frames + frameBytes && frames < e.frames + e.bytes) e = FrameBlockEntry{};
        if (e.frames == nullptr && free == nullptr) free = &e;
      }
      if (free == nullptr) {
        _purgeStale();
        for (FrameBlockEntry& e : table) {
          if (e.frames == nullptr) {
            free = &e;
            break;
          }
        }
      }
      if (free == nullptr) {
        guard.unlock();
        _release(headers, frames);
        return QXERROR_NO_MEMORY;
      }
      *free = FrameBlockEntry{frames, frameBytes, headers, stride, n, owner, 0, 0};
    }
    _changed();
    chunks.append(Chunk{headers, frames, stride, n});
    for (int i = 0; i < n; ++i) {
      uint8_t* frame = frames + uint64_t(i) * stride + kFrameHeadroom;
      const uint64_t physical = uint64_t(MmGetPhysicalAddress(frame).QuadPart);
      creator(headers + uint64_t(i) * kHeaderStride, frame, physical, bufferSize);
    }
    left -= n;
  }
  return 0;
}

void PacketMemory::freeAll() {
  for (int32_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    bool pinned = false;
    {
      _SpinGuard guard(tableLock);
      if (FrameBlockEntry* e = _entryOf(c.frames)) {
        pinned = e->pins != 0;
        if (pinned) {
          e->retired = 1;
        } else {
          *e = FrameBlockEntry{};
        }
      }
    }
    if (!pinned) _release(c.headers, c.frames);
  }
  if (chunks.size() != 0) _changed();
  chunks.clear();
}

Packet* PacketMemory::packetOf(const void* data) {
  const auto* address = static_cast<const uint8_t*>(data);
  _SpinGuard guard(tableLock);
  FrameBlockEntry* e = _entryOf(address);
  if (e == nullptr || e->retired) return nullptr;
  const uint64_t offset = uint64_t(address - e->frames);
  if (offset % e->stride != kFrameHeadroom) return nullptr;
  const uint64_t index = offset / e->stride;
  if (index >= uint64_t(e->count)) return nullptr;
  return reinterpret_cast<Packet*>(e->headers + index * kHeaderStride);
}

void PacketMemory::_frameBlocksOf(const void* owner, _Vector<FrameBlock>* out) {
  _SpinGuard guard(tableLock);
  for (const FrameBlockEntry& e : table) {
    if (e.frames != nullptr && e.owner == owner && !e.retired) out->append(FrameBlock{e.frames, e.bytes});
  }
}

uint32_t PacketMemory::_generation() { return __atomic_load_n(&generation, __ATOMIC_SEQ_CST); }

bool PacketMemory::_pin(const uint8_t* block) {
  _SpinGuard guard(tableLock);
  FrameBlockEntry* e = _entryOf(block);
  if (e == nullptr || e->frames != block || e->retired) return false;
  ++e->pins;
  return true;
}

void PacketMemory::_unpin(const uint8_t* block) {
  uint8_t* headers = nullptr;
  uint8_t* frames = nullptr;
  {
    _SpinGuard guard(tableLock);
    FrameBlockEntry* e = _entryOf(block);
    if (e == nullptr || e->frames != block || e->pins == 0) return;
    if (--e->pins == 0 && e->retired) {
      headers = e->headers;
      frames = e->frames;
      *e = FrameBlockEntry{};
    }
  }
  if (frames != nullptr) _release(headers, frames);
}

Packet* Packet::fromData(void* buffer) { return PacketMemory::packetOf(buffer); }

}  // namespace QXC
