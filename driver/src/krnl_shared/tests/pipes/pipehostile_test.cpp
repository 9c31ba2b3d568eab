// A pipe block rewritten by a hostile other side (lengths, positions,
// indices, record lengths and chains) never makes a transfer read or write
// outside the block or past the caller's buffer. The blocks are exactly as
// long as the pipe, so under AddressSanitizer a step outside fails the test.
#include "krnl_shared/tests/pipes/pipehostile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace QXC {
namespace {

struct Scribble {
  const char* what;
  int32_t kind;
  uint32_t offset;  // from the start of the block
  int32_t value;
};

// Offsets are those of the pipe memory format.
const Scribble kScribbles[] = {
    {"kind 0: item size grown", 0, 268, 0x7FFFFFF0},
    {"kind 0: item size and data size grown together", 0, 268, 64},
    {"kind 0: capacity grown", 0, 272, 1 << 20},
    {"kind 0: data size beyond the block", 0, 276, 1 << 20},
    {"kind 0: external-buffer flag", 0, 280, 1},
    {"kind 0: count beyond the capacity", 0, 284, 1000},
    {"kind 0: negative count", 0, 284, -3},
    {"kind 0: read position past the data", 0, 288, 100000},
    {"kind 0: negative write position", 0, 292, -8},
    {"kind 1: data size beyond the block", 1, 268, 1 << 20},
    {"kind 1: used bytes beyond the data", 1, 276, 1 << 20},
    {"kind 1: read position at the end", 1, 280, 128},
    {"kind 1: negative write position", 1, 284, -1},
    {"kind 1: waiting length past the end", 1, 288, 0x7FFFFFF0},
    {"kind 1: negative waiting length", 1, 288, -20},
    {"kind 2: slot size grown", 2, 268, 4096},
    {"kind 2: slot count grown", 2, 272, 1 << 20},
    {"kind 2: data offset moved", 2, 276, 1 << 20},
    {"kind 2: free head outside the slots", 2, 280, 9999},
    {"kind 2: queue head outside the slots", 2, 288, 9999},
    {"kind 2: queue tail negative", 2, 296, -7},
    {"kind 2: counter beyond N", 2, 312, 99999},
    {"kind 2: free head tag at its largest", 2, 284, 0x7FFFFFFF},
    {"kind 2: queue tail tag at its largest", 2, 300, 0x7FFFFFFF},
    {"kind 2: external links", 2, 316, 0x01000000},
    {"kind 2: dummy's next outside the slots", 2, 336, 777},
    {"kind 2: free list loops on itself", 2, 336 + 8 * 4, 4},
    {"kind 3: slot size grown", 3, 268, 1 << 16},
    {"kind 3: counter beyond N", 3, 312, 1 << 20},
    {"kind 3: dummy's next outside", 3, 336, 1 << 20},
    {"kind 3: chain word outside", 3, 336 + 12 * 1 + 8, 5000},
    {"kind 3: chain loops", 3, 336 + 12 * 2 + 8, 2},
};

TEST(PipeHostile, ScribbledBlocksKeepEveryTransferInside) {
  for (const Scribble& s : kScribbles) {
    SCOPED_TRACE(s.what);
    const uint32_t flags = (s.kind & 1 ? QXF_MESSAGE_PIPE : 0) | (s.kind & 2 ? QXF_LOCK_FREE_PIPE : 0);
    // 12-byte items, 8 of them (kind 1: data size 128).
    const int64_t size = _pipeBlockSize(s.kind, 12, 8);
    ASSERT_GT(size, 0);
    auto block = std::make_unique<uint64_t[]>(size_t(size + 7) / 8);
    _initPipe(block.get(), s.kind, 12, 8, 1, 0, flags);
    const Pipe::Shape shape = Pipe::shapeOf(block.get(), uint32_t(size));
    ASSERT_EQ(shape.kind, s.kind);
    // Traffic first, so that positions, chains and the queue are not fresh.
    QuietSide side;
    Pipe pipe(block.get(), uint32_t(size), shape, &side);
    uint8_t data[40] = {1, 2, 3};
    int32_t n = 0;
    pipe.put(data, s.kind & 1 ? 30 : 2, &n, 0);
    pipe.get(data, s.kind & 1 ? 40 : 1, &n, 0);
    pipe.put(data, s.kind & 1 ? 20 : 2, &n, 0);
    std::memcpy(reinterpret_cast<uint8_t*>(block.get()) + s.offset, &s.value, 4);
    EXPECT_TRUE(_transfersStayInBounds(block.get(), uint32_t(size), shape));
  }
}

// A header rewritten to another kind whose fixed fields reach past a small
// block: the shape taken afresh must not make the ring read past it.
TEST(PipeHostile, AnotherKindOnASmallBlockStaysInside) {
  for (int32_t kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    // A block of the header and one ring word, exactly.
    const uint32_t size = kPipeHeaderSize + 4;
    auto block = std::make_unique<uint8_t[]>(size);
    std::memset(block.get(), 0, size);
    const int32_t ringSize = 64;
    std::memcpy(block.get(), &kind, 4);
    std::memcpy(block.get() + kPipeHeaderSize, &ringSize, 4);
    Pipe::Shape shape;
    shape.kind = kind;
    shape.itemSize = kind == kPipeMessages ? 0 : (kind == kPipeLockFreeMessages ? 60 : 64);
    EXPECT_TRUE(_transfersStayInBounds(block.get(), size, shape));
  }
}

// A block whose header and ring are all ones, or all zeros, describes no
// pipe and is refused by the shape check.
TEST(PipeHostile, HeadersThatDescribeNoPipeAreRefused) {
  uint64_t block[64];
  std::memset(block, 0xFF, sizeof block);
  EXPECT_EQ(Pipe::shapeOf(block, sizeof block).kind, -1);
  std::memset(block, 0, sizeof block);
  EXPECT_EQ(Pipe::shapeOf(block, sizeof block).kind, -1);
  // A lock-free message pipe whose slot size is the most negative value.
  _initPipe(block, kPipeLockFreeMessages, 1, 1, 1, 0, 0);
  const int32_t lowest = INT32_MIN;
  std::memcpy(reinterpret_cast<uint8_t*>(block) + kPipeHeaderSize, &lowest, 4);
  EXPECT_EQ(Pipe::shapeOf(block, sizeof block).kind, -1);
  EXPECT_EQ(Pipe::shapeOf(block, 100).kind, -1);
}

}  // namespace
}  // namespace QXC
