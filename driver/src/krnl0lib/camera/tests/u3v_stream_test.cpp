// The USB3 Vision stream link's state machine on transfers as the stream
// endpoint completes them: blocks delivered, and blocks dropped with their
// codes, into buffers of the test's own memory.
#include "krnl0lib/camera/u3vdevice.h"
#include "krnl0lib/camera/u3vstream.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the lowest bytes of v, low byte first. The vector must already be long enough; nothing
// here checks or grows it.
void put(Bytes& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The time stamp is ten times the block id, so a delivered buffer can be checked against its own
// block. Width 400 and height 250 make 100,000, the size of the payload at one byte per pixel.
// Even the shortest size used, 40, holds the last field, which ends at byte 40.
Bytes leader(uint64_t id, uint16_t type = 0x0001, uint16_t size = 52) {
  Bytes l(size);
  put(l, 0, 0x4C563355, 4);
  put(l, 6, size, 2);
  put(l, 8, id, 8);
  put(l, 18, type, 2);
  put(l, 20, id * 10, 8);
  put(l, 28, 0x01080001, 4);
  put(l, 32, 400, 4);
  put(l, 36, 250, 4);
  return l;
}
Bytes trailer(uint64_t id, uint16_t size = 32, uint32_t prefix = 0x54563355) {
  Bytes t(size);
  put(t, 0, prefix, 4);
  put(t, 6, size, 2);
  put(t, 8, id, 8);
  put(t, 20, 100000, 8);
  // The height lies beyond a 28-byte trailer, so it is written only when there is room for it.
  if (size >= 32) put(t, 28, 250, 4);
  return t;
}
// Each byte depends on its place in the block and on the block id, so data from another block or
// data shifted by one byte fails the comparison.
Bytes payload(uint64_t id, uint32_t n, uint32_t offset) {
  Bytes p(n);
  for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t((offset + i) * 3 + id);
  return p;
}
// One whole block of 100,000 bytes in two transfers.
std::vector<Bytes> block(uint64_t id, uint64_t trailerId) {
  // The payload splits into 65,536 and 34,464 bytes. A trailerId other than id makes a block whose
  // trailer does not match its leader.
  return {leader(id), payload(id, 0x10000, 0), payload(id, 100000 - 0x10000, 0x10000), trailer(trailerId)};
}
std::vector<Bytes> join(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Dropped {
  uint32_t code;
  uint64_t id;
  bool operator==(const Dropped& o) const { return code == o.code && id == o.id; }
};

// Feeds each list of transfers to a fresh link and checks what it delivers and what it drops. The
// buffer handler runs once for each delivered block, the error handler once for each dropped one.
// Transfers skipped while the link waits for a leader call neither.
TEST(U3VStreamLinkTable, DeliversBlocksAndDropsBrokenOnesWithTheirCodes) {
  struct Case {
    const char* name;
    std::vector<Bytes> transfers;
    int buffers;
    uint32_t bufferSize;
    std::vector<uint64_t> delivered;  // ids of the blocks in the output queue, oldest first
    std::vector<Dropped> dropped;
    int handlerCalls;
  };
  // With 70,000 bytes of buffer the second transfer is cut to 4,464 bytes and the block still
  // counts; with 65,536 no byte of it fits and the block is dropped. The link counts payload
  // transfers, not bytes, so two of 10 bytes bring it to the trailer. With two buffers, the third
  // block takes back the one holding block 1, which leaves 2 and 3 after three handler calls.
  const std::vector<Case> cases = {
      {"two whole blocks", join({block(1, 1), block(2, 2)}), 4, 100000, {1, 2}, {}, 2},
      {"a trailer with another block id, then a whole block", join({block(1, 9), block(2, 2)}), 4, 100000, {2},
       {{0x27101000, 1}}, 1},
      {"a payload beyond the buffer", block(1, 1), 4, 0x10000, {}, {{0x27140000, 1}}, 0},
      {"a payload that fits only in part is cut", block(1, 1), 4, 70000, {1}, {}, 1},
      {"a leader during a block", join({{leader(1), payload(1, 0x10000, 0)}, block(2, 2)}), 4, 100000, {2},
       {{0x27130000, 1}}, 1},
      {"a trailer without its prefix", join({{leader(1), payload(1, 10, 0), payload(1, 10, 10),
                                               trailer(1, 32, 0x11111111)},
                                              block(2, 2)}),
       4, 100000, {2}, {{0x27100000, 1}}, 1},
      {"an image trailer of 28 bytes", join({{leader(1), payload(1, 10, 0), payload(1, 10, 10), trailer(1, 28)}}), 4,
       100000, {}, {{0x27102000, 1}}, 0},
      {"garbage where a leader belongs is skipped", join({{Bytes(60, 0x41)}, block(2, 2)}), 4, 100000, {2}, {}, 1},
      {"a short leader is refused", join({{leader(1, 0x0001, 40)}, block(2, 2)}), 4, 100000, {2}, {}, 1},
      {"no free buffer: the oldest output is refilled", join({block(1, 1), block(2, 2), block(3, 3)}), 2, 100000,
       {2, 3}, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    U3VDevice device(nullptr, nullptr);
    U3VStream stream(&device, 0);
    stream.link = new U3VStreamLink(&stream);
    stream.link->reset(1, true, false);  // 100,000 bytes: one 64 KiB transfer and a final one
    std::vector<std::unique_ptr<U3VBuffer>> buffers;
    std::vector<Bytes> memory(size_t(c.buffers), Bytes(c.bufferSize));
    for (int i = 0; i < c.buffers; ++i) {
      buffers.emplace_back(new U3VBuffer(&stream));
      // Address and size are set before queueing, because a queued buffer may be filled by the
      // next leader and its payload.
      buffers.back()->driverAddress = memory[size_t(i)].data();
      buffers.back()->size = c.bufferSize;
      ASSERT_EQ(stream.queueBuffer(buffers.back().get()), 0);
    }
    int calls = 0;
    std::vector<Dropped> dropped;
    stream.installBufferHandler(GenTlBufferHandler([&calls](GenTlStream*) { return ++calls, 0; }));
    stream.installErrorHandler(GenTlStreamErrorHandler([&dropped](GenTlStream* s, GenTlErrorEvent* e) {
      // The cast below is valid only for this type of event.
      EXPECT_EQ(e->getType(), GenTlU3VStreamEventDroppedBlock);
      dropped.push_back({uint32_t(e->getCode()), static_cast<U3VStreamEventDroppedBlock*>(e)->blockId});
      EXPECT_NE(s, nullptr);
      return 0;
    }));
    // The link works on this thread, so the handlers have run by the time the last call returns
    // and their plain counters can be read.
    for (const Bytes& t : c.transfers) stream.link->handleTransfer(t.data(), uint32_t(t.size()));
    EXPECT_EQ(calls, c.handlerCalls);
    EXPECT_EQ(dropped, c.dropped);
    std::vector<uint64_t> delivered;
    GenTlBuffer* out = nullptr;
    while (stream.popOutputBuffer(&out) == 0) {
      delivered.push_back(out->getFrameId());
      EXPECT_FALSE(out->isQueued());
      EXPECT_FALSE(out->isAcquiring());
      const uint64_t id = out->getFrameId();
      const uint32_t filled = uint32_t(out->getSizeFilled());
      // Equals the whole payload, except for the 70,000-byte buffer, where the block was cut to
      // the buffer's size.
      EXPECT_EQ(filled, std::min<uint32_t>(c.bufferSize, 100000));
      const auto* bytes = static_cast<const uint8_t*>(out->getBase());
      const Bytes want = payload(id, filled, 0);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes)) << "block " << id;
      EXPECT_EQ(out->getTimestamp(), id * 10);
      EXPECT_EQ(out->getWidth(), 400);
      EXPECT_EQ(out->getHeight(), 250);
      EXPECT_EQ(out->getDeliveredImageHeight(), 250);
      EXPECT_EQ(out->getPayloadType(), 1);
      EXPECT_TRUE(out->isImagePresent());
    }
    EXPECT_EQ(delivered, c.delivered);
    // Dropped buffers went back to the input queue at once.
    EXPECT_EQ(stream.getQueuedCount() + int(delivered.size()), c.buffers) << "every buffer is somewhere";
    // Takes the buffers out of the stream's queues before they are destroyed: they are declared
    // after the stream and so go first.
    stream.flush(4);
    for (auto& b : buffers) b->driverAddress = nullptr;  // the test's memory, not a mapping
  }
}

// Follows three buffers through the flush modes by counts and flags. Only a leader is sent, so one
// block stays in progress until a flush takes it.
TEST(U3VStreamLinkTable, FlushModesMoveBuffersBetweenQueues) {
  U3VDevice device(nullptr, nullptr);
  U3VStream stream(&device, 0);
  stream.link = new U3VStreamLink(&stream);
  stream.link->reset(0, true, false);
  std::vector<std::unique_ptr<U3VBuffer>> buffers;
  Bytes memory(3 * 64);
  for (int i = 0; i < 3; ++i) {
    buffers.emplace_back(new U3VBuffer(&stream));
    buffers.back()->driverAddress = memory.data() + 64 * i;
    buffers.back()->size = 64;
    ASSERT_EQ(stream.queueBuffer(buffers.back().get()), 0);
  }
  // A buffer that is already queued is refused, so it cannot stand in the input queue twice.
  EXPECT_EQ(stream.queueBuffer(buffers[0].get()), 0x27150000);
  // An unknown mode returns an error and moves nothing: the queued count below is still 3.
  EXPECT_EQ(stream.flush(7), 0x10210000);
  // A block in progress counts as queued.
  const Bytes l = leader(5);
  stream.link->handleTransfer(l.data(), uint32_t(l.size()));
  EXPECT_EQ(stream.getQueuedCount(), 3);
  EXPECT_EQ(stream.getOutputCount(), 0);
  // Only the two waiting buffers move. The one being filled stays with the link, which is why one
  // still counts as queued.
  ASSERT_EQ(stream.flush(0), 0);  // input to output
  EXPECT_EQ(stream.getOutputCount(), 2);
  EXPECT_EQ(stream.getQueuedCount(), 1);
  ASSERT_EQ(stream.flush(1), 0);  // discard output
  EXPECT_EQ(stream.getOutputCount(), 0);
  // Buffer 0 was queued first and went to the block in progress, so buffer 1 is one of the two
  // just discarded.
  EXPECT_FALSE(buffers[1]->isQueued());
  ASSERT_EQ(stream.flush(4), 0);  // discard all, the one being filled too
  EXPECT_EQ(stream.getQueuedCount(), 0);
  for (auto& b : buffers) {
    EXPECT_FALSE(b->isQueued());
    EXPECT_FALSE(b->isAcquiring());
    b->driverAddress = nullptr;
  }
  GenTlBuffer* out = nullptr;
  // An empty output queue gives an error code at once instead of waiting, which is also what ends
  // the pop loop in the test above.
  EXPECT_EQ(stream.popOutputBuffer(&out), 0x170B0000);
}

}  // namespace
}  // namespace QXC
