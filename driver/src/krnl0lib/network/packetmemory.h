// The packet memory of an adapter or of a pool of its own: physically
// contiguous chunks cut into packets of a 512-byte header block and a frame
// buffer, each handed to its creator once with its frame's physical address.
#pragma once

#include "kclosure.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

class DeviceNode;

class PacketMemory {
 public:
  // (packet memory, application address or 0, physical address of the frame
  // buffer, buffer size).
  using Creator = _Delegate<void(void*, uint64_t, uint64_t, uint32_t)>;

  PacketMemory() = default;
  ~PacketMemory() { freeAll(); }
  PacketMemory(const PacketMemory&) = delete;
  PacketMemory& operator=(const PacketMemory&) = delete;

  // count new packets with bufferSize-byte frame buffers for node (null:
  // no device); 0 or QXERROR_NO_MEMORY.
  int allocate(int count, uint32_t bufferSize, DeviceNode* node, const Creator& creator);
  void freeAll();
  // Calls visit for every packet made so far.
  template <typename Visit>
  void forEachPacket(Visit visit) const {
    for (int32_t i = 0; i < chunks.size(); ++i) {
      const Chunk& c = chunks[i];
      for (int32_t n = 0; n < c.count; ++n) visit(c.base + uint64_t(n) * c.stride);
    }
  }

  struct Chunk {
    uint8_t* base;
    uint32_t stride;
    int32_t count;
  };
  _Vector<Chunk> chunks;
};

}  // namespace QXC
