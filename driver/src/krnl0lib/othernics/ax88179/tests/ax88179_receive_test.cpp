// Frames out of aggregated bulk-in transfers: header positions for odd and
// even counts, error-flagged frames skipped with the next one still found,
// and transfers or frames whose counts and lengths leave the transfer.
#include "krnl0lib/othernics/ax88179/ax88179receive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace QXC {
namespace {

struct Frame {
  uint32_t length;      // frame bytes
  uint32_t flags = 0;   // bits 29-31 of the header
  int32_t headerLength = -1;  // the header's length field, when not length + 4
};

// A transfer as the chip lays it out: padded frames, N | 1 header words,
// the trailer with N.
std::vector<uint8_t> transfer(const std::vector<Frame>& frames, uint32_t countOverride = 0xFFFFFFFF) {
  std::vector<uint8_t> t;
  std::vector<uint32_t> headers;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint32_t h = frames[i].headerLength >= 0 ? uint32_t(frames[i].headerLength) : frames[i].length + 4;
    const size_t at = t.size();
    t.resize(at + ((frames[i].length + 4 + 7) & ~size_t(7)), 0);
    for (uint32_t b = 0; b < frames[i].length; ++b) t[at + b] = uint8_t(i * 16 + b);
    headers.push_back(frames[i].flags | (h & 0x1FFF) << 16);
  }
  if (headers.size() % 2 == 0) headers.push_back(0);
  for (uint32_t h : headers) t.insert(t.end(), {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16), uint8_t(h >> 24)});
  const uint32_t n = countOverride != 0xFFFFFFFF ? countOverride : uint32_t(frames.size());
  t.insert(t.end(), {uint8_t(n), uint8_t(n >> 8), 0, 0});
  return t;
}

struct Taken {
  Ax88179RxFrame kind;
  uint32_t offset, length;
  bool last;
};

std::vector<Taken> takeAll(const std::vector<uint8_t>& t, uint32_t capacity = 2048) {
  std::vector<Taken> out;
  Ax88179RxCursor cursor;
  for (int guard = 0; guard < 64; ++guard) {
    Taken k{};
    k.kind = _ax88179TakeFrame(t.data(), uint32_t(t.size()), capacity, &cursor, &k.offset, &k.length, &k.last);
    out.push_back(k);
    if (k.kind == Ax88179RxFrame::kUnusable || k.last) break;
  }
  return out;
}

TEST(Ax88179Receive, EachFrameOfATransferComesOutOnceInOrderWithTheLastMarked) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"one frame", {{60}}},
      {"two frames: one unused header entry", {{60}, {1514}}},
      {"three frames", {{64}, {61}, {100}}},
      {"four odd lengths", {{61}, {62}, {63}, {65}}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> t = transfer(c.frames);
    const std::vector<Taken> got = takeAll(t);
    ASSERT_EQ(got.size(), c.frames.size()) << c.name;
    uint32_t offset = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, Ax88179RxFrame::kGood) << c.name << " frame " << i;
      EXPECT_EQ(got[i].offset, offset) << c.name << " frame " << i;
      EXPECT_EQ(got[i].length, c.frames[i].length) << c.name << " frame " << i;
      EXPECT_EQ(got[i].last, i + 1 == got.size()) << c.name << " frame " << i;
      EXPECT_EQ(t[got[i].offset], uint8_t(i * 16)) << c.name << " frame " << i << " starts where it was put";
      offset += (c.frames[i].length + 4 + 7) & ~7u;
    }
  }
}

TEST(Ax88179Receive, TheLastHeaderOfAnEvenCountSitsBeforeTheUnusedEntry) {
  // N = 2: frame 1's header at L - 12, the unused entry at L - 8.
  std::vector<uint8_t> t = transfer({{60}, {70}});
  const uint32_t l = uint32_t(t.size());
  uint32_t h;
  std::memcpy(&h, &t[l - 12], 4);
  EXPECT_EQ(h >> 16 & 0x1FFF, 74u);
  // N = 1: at L - 8.
  t = transfer({{60}});
  std::memcpy(&h, &t[t.size() - 8], 4);
  EXPECT_EQ(h >> 16 & 0x1FFF, 64u);
  EXPECT_EQ(takeAll(t)[0].length, 60u);
}

TEST(Ax88179Receive, AFlaggedFrameIsRejectedAndTheNextOneStillReadsItsOwnBytes) {
  for (uint32_t flag : {1u << 29, 1u << 30, 1u << 31}) {
    const std::vector<uint8_t> t = transfer({{60}, {100, flag}, {80}});
    const std::vector<Taken> got = takeAll(t);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, Ax88179RxFrame::kGood);
    EXPECT_EQ(got[1].kind, Ax88179RxFrame::kRejected) << std::hex << flag;
    EXPECT_EQ(got[2].kind, Ax88179RxFrame::kGood);
    EXPECT_EQ(got[2].length, 80u);
    // Past the rejected frame's bytes: frame 2 starts at its own data.
    EXPECT_EQ(got[2].offset, 64u + 104u);
    EXPECT_EQ(t[got[2].offset], uint8_t(2 * 16));
    EXPECT_TRUE(got[2].last);
  }
}

TEST(Ax88179Receive, TransfersAndFramesThatLeaveTheirBoundsDeliverNothingOutside) {
  // Too short, and longer than 4096 bytes (the jumbo packet size allows 0x1100).
  EXPECT_EQ(takeAll(std::vector<uint8_t>{1, 0, 0}).front().kind, Ax88179RxFrame::kUnusable);
  std::vector<uint8_t> longOne = transfer({{60}});
  longOne.insert(longOne.begin(), 4096, 0);
  EXPECT_EQ(takeAll(longOne).front().kind, Ax88179RxFrame::kUnusable);
  // No frames, and a count whose header table does not fit the transfer.
  EXPECT_EQ(takeAll(transfer({{60}}, 0)).front().kind, Ax88179RxFrame::kUnusable);
  EXPECT_EQ(takeAll(transfer({{60}}, 0xFFFF)).front().kind, Ax88179RxFrame::kUnusable);
  // A header length that runs into the header table, one below the 4 bytes
  // it counts, one above 4092, and one larger than the packet's buffer.
  const struct {
    Frame frame;
    uint32_t capacity;
  } bad[] = {{{60, 0, 900}, 2048}, {{60, 0, 3}, 2048}, {{60, 0, 4093}, 8192}, {{1514}, 1024}};
  for (const auto& b : bad) {
    const std::vector<Taken> got = takeAll(transfer({b.frame, {60}}), b.capacity);
    EXPECT_EQ(got.front().kind, Ax88179RxFrame::kRejected) << b.frame.headerLength;
    EXPECT_EQ(got.front().length, 0u);
  }
}

}  // namespace
}  // namespace QXC
