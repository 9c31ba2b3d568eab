// Pipe memory: block sizes, the header, and the transfers' result codes and
// notifications as both sides see them.
#include "kernel/qxflags.h"
#include "krnl_shared/pipememory.h"
#include "qxerror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace QXC {
namespace {

// Stands in for a side of the pipe and keeps what the transfers send it. report hands the code
// back unchanged, as put and get are checked for the codes themselves.
class RecordingSide final : public PipeSide {
 public:
  void signal(int32_t notifyHandle, void* context) override {
    int32_t words[2];
    // The context starts with two 32-bit words, the event type and the pipe's handle. They are
    // copied during the call, so a record does not depend on the context afterwards.
    std::memcpy(words, context, sizeof words);
    signals.push_back({notifyHandle, words[0], words[1]});
  }
  int32_t report(int32_t code, const char* text) override {
    reports.push_back(text);
    return code;
  }
  struct Signal {
    int32_t handle, type, pipe;
  };
  std::vector<Signal> signals;
  std::vector<std::string> reports;
};

// Owns a block and the side that its views report to, so it must outlive each Pipe taken from it.
class TestPipe {
 public:
  TestPipe(uint32_t flags, int32_t itemSize, int32_t itemCount, int32_t notify = 0)
      : bytes_(_pipeBlockSize(_pipeKindOf(flags), itemSize, itemCount)), words_(size_t(bytes_ + 7) / 8) {
    _initPipe(words_.data(), _pipeKindOf(flags), itemSize, itemCount, 0x123, notify, flags);
  }
  // Each call reads the shape from the block afresh and makes a new view; the data and the
  // recorded side are shared between views.
  Pipe pipe() { return Pipe(words_.data(), uint32_t(bytes_), Pipe::shapeOf(words_.data(), uint32_t(bytes_)), &side); }
  PipeHeader* header() { return reinterpret_cast<PipeHeader*>(words_.data()); }
  int64_t bytes() const { return bytes_; }
  RecordingSide side;

 private:
  // Must stay declared before words_, whose size is computed from it. 64-bit words keep the block
  // aligned, and the length is rounded up: 1180 bytes take 148 words.
  int64_t bytes_;
  std::vector<uint64_t> words_;
};

TEST(PipeMemory, BlockSizesAndHeader) {
  struct Case {
    uint32_t flags;
    int32_t itemSize, itemCount;
    int64_t bytes;
    int32_t kind;
  };
  // The sizes are payload plus fixed overhead: 80 * 8 + 304 = 944 for plain items. Messages take 4
  // bytes more per item, and the lock-free item pipe has 9 slots for 8 items.
  const Case cases[] = {
      {0, 80, 8, 944, 0},
      {QXF_MESSAGE_PIPE, 80, 8, 84 * 8 + 296, 1},
      {QXF_LOCK_FREE_PIPE, 80, 8, 88 * 9 + 344, 2},
      {QXF_MESSAGE_PIPE | QXF_LOCK_FREE_PIPE, 60, 10, 1180, 3},
  };
  for (const Case& c : cases) {
    TestPipe p(c.flags | QXF_SIGNAL_ON_PUT, c.itemSize, c.itemCount, 7);
    EXPECT_EQ(p.bytes(), c.bytes);
    EXPECT_EQ(p.header()->kind, c.kind);
    EXPECT_EQ(p.header()->notifyHandle, 7);
    // Initialising adds its own flag to those the caller gave.
    EXPECT_EQ(p.header()->flags, c.flags | QXF_SIGNAL_ON_PUT | kPipeInitialised);
    EXPECT_EQ(p.header()->pipeHandle, 0x123);
    EXPECT_EQ(p.pipe().shape().kind, c.kind);
  }
  EXPECT_EQ(_pipeBlockSize(0, 0, 8), -1);
  EXPECT_EQ(_pipeBlockSize(0, 8, -1), -1);
  EXPECT_EQ(_pipeBlockSize(2, 0x7FFFFFFF, 0x7FFFFFFF), -1) << "beyond 256 MiB";
}

// The steps build on each other. Of capacity 4, three items are stored, then the put of 5 fits one
// more, leaving 1, 2, 3, 1 for the final get. A partial transfer fails yet moves what it can, and
// n tells how much.
TEST(PipeMemory, ItemPipeCodesAtTheEdges) {
  TestPipe p(0, 8, 4);
  Pipe pipe = p.pipe();
  int32_t n = -1;
  uint64_t values[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(pipe.get(values, 0, &n, 0), QXERROR_NO_DATA) << "empty";
  EXPECT_EQ(n, 0);
  ASSERT_EQ(pipe.put(values, 3, &n, 0), 0);
  EXPECT_EQ(pipe.get(nullptr, 0, &n, 0), 0);
  EXPECT_EQ(n, 3) << "a query of the stored items";
  EXPECT_EQ(pipe.put(values, 5, &n, 0), QXERROR_FAILED) << "5 into 1 free";
  EXPECT_EQ(n, 1);
  EXPECT_EQ(p.side.reports.back(), "Could not put data into pipe");
  // A put of zero items is a query as well, and on a full pipe it answers with an error and a
  // report.
  EXPECT_EQ(pipe.put(values, 0, &n, 0), QXERROR_NO_MEMORY);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(p.side.reports.back(), "Pipe is full");
  uint64_t peeked = 0;
  // Peeking twice must give the same item, which shows that it was not removed.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe.get(&peeked, 1, &n, QXF_PEEK), 0);
    EXPECT_EQ(peeked, 1u);
    EXPECT_EQ(n, 1);
  }
  uint64_t out[8] = {};
  EXPECT_EQ(pipe.get(out, 8, &n, 0), QXERROR_FAILED);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(p.side.reports.back(), "Could not get data from pipe");
  EXPECT_EQ(out[3], 1u) << "the fourth item is the first of the 5";
  EXPECT_EQ(pipe.get(out, 1, &n, QXF_PEEK), QXERROR_NO_DATA);
  EXPECT_EQ(pipe.flush(), 0);
}

TEST(PipeMemory, OverwriteDiscardsTheOldestOfALockFreePipe) {
  TestPipe items(QXF_LOCK_FREE_PIPE, 8, 3);
  Pipe pipe = items.pipe();
  uint64_t values[4] = {1, 2, 3, 4};
  int32_t n = 0;
  ASSERT_EQ(pipe.put(values, 3, &n, 0), 0);
  // The pipe holds 1, 2, 3 and is full, so 1 is dropped to admit 4.
  ASSERT_EQ(pipe.put(&values[3], 1, &n, QXF_OVERWRITE), 0);
  EXPECT_EQ(n, 1);
  uint64_t out[3] = {};
  ASSERT_EQ(pipe.get(out, 3, &n, 0), 0);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 3), (std::vector<uint64_t>{2, 3, 4}));

  TestPipe messages(QXF_LOCK_FREE_PIPE | QXF_MESSAGE_PIPE, 12, 4);  // slot 16: one slot per 12 bytes
  Pipe m = messages.pipe();
  for (uint8_t i = 1; i <= 4; ++i) {
    std::vector<uint8_t> v(12, i);
    ASSERT_EQ(m.put(v.data(), 12, &n, 0), 0);
  }
  std::vector<uint8_t> fifth(12, 5), big(100, 9);
  // Four 12-byte messages have used up the room, so the plain put is refused before the same put
  // succeeds with overwrite.
  ASSERT_EQ(m.put(fifth.data(), 12, &n, 0), QXERROR_NO_MEMORY);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(m.put(fifth.data(), 12, &n, QXF_OVERWRITE), 0);
  EXPECT_EQ(n, 12);
  std::vector<uint8_t> got(100);
  ASSERT_EQ(m.get(got.data(), 100, &n, 0), 0);
  EXPECT_EQ(got[0], 2) << "the first message made room";
  // A message that never fits ends the discarding with the pipe empty.
  EXPECT_EQ(m.put(big.data(), 100, &n, QXF_OVERWRITE), QXERROR_NO_MEMORY);
  EXPECT_EQ(n, 60);
}

// The put signal comes from the flags given at creation, the get signal from the flags of the
// single call.
TEST(PipeMemory, MessagePipeCodesAndNotifications) {
  TestPipe p(QXF_MESSAGE_PIPE | QXF_SIGNAL_ON_PUT, 100, 4, 0x77);
  Pipe pipe = p.pipe();
  std::vector<uint8_t> m(100, 0xAB), out(100);
  int32_t n = 0;
  ASSERT_EQ(pipe.put(m.data(), 100, &n, 0), 0);
  ASSERT_EQ(p.side.signals.size(), 1u);
  EXPECT_EQ(p.side.signals[0].handle, 0x77);
  EXPECT_EQ(p.side.signals[0].type, QX_PIPE_PUT_CONTEXT);
  EXPECT_EQ(p.side.signals[0].pipe, 0x123);
  EXPECT_EQ(pipe.put(m.data(), 0, &n, 0), 0) << "a query signals nothing";
  EXPECT_EQ(p.side.signals.size(), 1u);
  // A buffer that is too small leaves the message in place and n gives the length needed, so the
  // caller can retry; the get of 100 bytes below then receives it whole.
  EXPECT_EQ(pipe.get(out.data(), 50, &n, 0), QXERROR_NO_MEMORY);
  EXPECT_EQ(n, 100);
  EXPECT_TRUE(p.side.reports.empty()) << "not reported";
  ASSERT_EQ(pipe.get(out.data(), 100, &n, QXF_SIGNAL_ON_GET), 0);
  EXPECT_EQ(out, m);
  EXPECT_EQ(p.side.signals.back().type, QX_PIPE_GET_CONTEXT);
  EXPECT_EQ(pipe.get(out.data(), 100, &n, 0), QXERROR_NO_DATA);
}

}  // namespace
}  // namespace QXC
