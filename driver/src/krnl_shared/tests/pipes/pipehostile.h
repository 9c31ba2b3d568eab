// One round of a side's transfers on a pipe block that the other side may
// have rewritten: every kind of call, each into a buffer with guard bytes.
// False when a call wrote past its buffer or answered more than it asked.
#pragma once

#include "kernel/qxflags.h"
#include "krnl_shared/pipememory.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace QXC {

class QuietSide final : public PipeSide {
 public:
  void signal(int32_t, void*) override {}
  int32_t report(int32_t code, const char*) override { return code; }
};

// shape: the one this side took the pipe with before the other side wrote.
inline bool _transfersStayInBounds(void* block, uint32_t size, Pipe::Shape shape) {
  constexpr size_t kBuffer = 512, kGuard = 64;
  QuietSide side;
  Pipe pipe(block, size, shape, &side);
  const int32_t item = shape.itemSize > 0 && shape.itemSize <= 64 ? shape.itemSize : 1;
  // Items: up to kBuffer bytes of whole items; messages: kBuffer bytes.
  const int32_t items = int32_t(kBuffer) / item;
  const bool messages = shape.kind == kPipeMessages || shape.kind == kPipeLockFreeMessages;
  const int32_t length = messages ? int32_t(kBuffer) : items;
  std::vector<uint8_t> in(kBuffer + kGuard, 0x5A), out(kBuffer + kGuard, 0xC3);
  const uint32_t flagSets[] = {0, QXF_PEEK, QXF_OVERWRITE};
  for (uint32_t flags : flagSets) {
    for (int32_t ask : {0, 1, length}) {
      int32_t n = 0;
      pipe.put(in.data(), ask, &n, flags);
      if (n < 0 || (!messages && n > ask && ask != 0)) return false;
      pipe.get(out.data(), ask, &n, flags);
      if (ask != 0 && flags != QXF_PEEK && !messages && n > ask) return false;
    }
    pipe.flush();
  }
  for (size_t i = kBuffer; i < out.size(); ++i) {
    if (out[i] != 0xC3) return false;
  }
  return true;
}

}  // namespace QXC
