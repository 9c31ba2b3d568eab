// The packet memory of an adapter or of a pool of its own. Each chunk is two
// blocks: the packets' 512-byte header blocks in driver memory only, and
// their frame buffers in physically contiguous, page-aligned memory that may
// be mapped into an application. So an application's view holds frame data
// (and the controller's room in front of each frame) but never a header, a
// pool pointer or a table.
#pragma once

#include "kclosure.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

class DeviceNode;
class Packet;

// The controller's room in front of every frame buffer (receive time stamps).
constexpr uint32_t kFrameHeadroom = 64;

class PacketMemory {
 public:
  // (packet header, frame buffer, physical address of the frame buffer,
  // buffer size).
  using Creator = _Delegate<void(void*, uint8_t*, uint64_t, uint32_t)>;

  PacketMemory() = default;
  ~PacketMemory() { freeAll(); }
  PacketMemory(const PacketMemory&) = delete;
  PacketMemory& operator=(const PacketMemory&) = delete;

  // count new packets with bufferSize-byte frame buffers for node (null: no
  // device), whose frame buffers belong to owner (the adapter whose handles
  // may lend them to applications); 0 or QXERROR_NO_MEMORY.
  int allocate(int count, uint32_t bufferSize, DeviceNode* node, const void* owner, const Creator& creator);
  // Frees every chunk; a frame block still mapped into an application stays
  // until its last view goes.
  void freeAll();
  // Calls visit with the header of every packet made so far.
  template <typename Visit>
  void forEachPacket(Visit visit) const {
    for (int32_t i = 0; i < chunks.size(); ++i) {
      const Chunk& c = chunks[i];
      for (int32_t n = 0; n < c.count; ++n) visit(c.headers + uint64_t(n) * kHeaderStride);
    }
  }

  // The packet whose frame buffer starts exactly at data; null for any other
  // address, also one inside a frame or in the room in front of it.
  static Packet* packetOf(const void* data);

  // The frame blocks of owner's packet memory, for the application views.
  struct FrameBlock {
    uint8_t* block;
    uint64_t bytes;
  };
  static void _frameBlocksOf(const void* owner, _Vector<FrameBlock>* out);
  // Holds the frame block that starts at block against freeing while an
  // application view of it exists; false when it is gone or going.
  static bool _pin(const uint8_t* block);
  // Gives a pin back; the last one of a freed block frees it.
  static void _unpin(const uint8_t* block);
  // Changes whenever a frame block comes or goes.
  static uint32_t _generation();

  static constexpr uint32_t kHeaderStride = 512;

  struct Chunk {
    uint8_t* headers;
    uint8_t* frames;
    uint32_t frameStride;
    int32_t count;
  };
  _Vector<Chunk> chunks;
};

}  // namespace QXC
