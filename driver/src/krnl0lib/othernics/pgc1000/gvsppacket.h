// One block's memory on a PGC1000 port: the card writes a block's GVSP
// leader packet, payload and trailer packet into it by DMA. Owned by the
// camera service's stream buffer; the port's GVSP ring carries it.
#pragma once

#include "kernel/pcinode.h"

#include <cstdint>

namespace QXC {

struct alignas(8) GvspPacket {
  // The lock-free queue's spare node (first 8-byte word).
  void* volatile spareNode = nullptr;
  _DmaBuffer<32> leader;
  _DmaBuffer<32> trailer;
  _DmaBuffer<32> payload;
  uint32_t leaderLength = 0;
  uint32_t trailerLength = 0;
  uint32_t payloadWord = 0;
  uint8_t flag = 0;
  volatile uint64_t* descriptor = nullptr;
  void* owner = nullptr;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }
};

}  // namespace QXC
