// Message sinks: the ring's reserve, wrap and drop rules, each sink kind's
// output, read back with the independent ring reader.
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/msgsink.h"
#include "krnl0lib/frame/netcalls.h"
#include "krnl0lib/frame/tests/log/ringreader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace QXC {
namespace {

// Bytes count up from the seed and wrap at 256, so pattern(3, 254) is 254, 255, 0. Records with
// different seeds differ in their very first byte, which lets a comparison catch a swapped record
// as well as a shifted one.
std::vector<uint8_t> pattern(int n, uint8_t seed) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = uint8_t(seed + i);
  return v;
}

// Reserves, fills and commits one record; false when the sink refused it.
bool put(MsgSink& sink, const std::vector<uint8_t>& record) {
  // The record is written straight into the memory that reserve hands out, so commit may come only
  // after the copy: the socket sink sends the bytes once they are committed. A refused reserve
  // returns before commit, as there is no entry to finish.
  uint8_t* entry = sink.reserve(int32_t(record.size()));
  if (entry == nullptr) return false;
  std::memcpy(entry, record.data(), record.size());
  sink.commit();
  return true;
}

TEST(MsgRingTest, ASecondRecordIsRefusedByTheTracerAndMakesTheKernelRingDropAndWrap) {
  // The tracer ring: capacity 100, empty.
  alignas(8) uint8_t block[120] = {};
  // The block is 120 bytes and the header takes 20, which leaves the capacity of 100. The free
  // space named in the messages below is capacity minus used minus 8: 100 - 0 - 8 = 92 at first,
  // and 100 - 64 - 8 = 28 once the 60-byte record and its 4-byte length are in.
  MsgRing* ring = _ringInit(block, sizeof block);
  TracerMsgSink tracer(ring, sizeof block);
  auto first = pattern(60, 1);
  ASSERT_TRUE(put(tracer, first)) << "free 92 takes 60";
  EXPECT_FALSE(put(tracer, pattern(40, 2))) << "free 28 refuses 40";
  ringreader::Ring seen = ringreader::read(block);
  EXPECT_EQ(seen.used, 64);
  EXPECT_EQ(seen.write, 64);
  ASSERT_EQ(seen.entries.size(), 1u);
  EXPECT_EQ(seen.entries[0], first);

  // The kernel ring: the same shape at its smallest size. The first record
  // leaves 36 bytes at the end; a 40-byte record makes it drop the first and
  // start again at 0 behind a wrap marker.
  RingMsgSink kernel(RingMsgSink::kMinimumSize);
  MsgRing* k = kernel.ring();
  int32_t c = k->capacity;
  ASSERT_EQ(c, RingMsgSink::kMinimumSize - 20);
  // With its length word this record fills c - 36 bytes from offset 0. The next one needs 40 + 4 =
  // 44, more than the 36 left at the end, and it cannot start at 0 while the first record still
  // lies there.
  ASSERT_TRUE(put(kernel, pattern(c - 40, 3)));
  auto second = pattern(40, 4);
  ASSERT_TRUE(put(kernel, second));
  seen = ringreader::read(k);
  ASSERT_TRUE(seen.wellFormed);
  ASSERT_EQ(seen.entries.size(), 1u);
  EXPECT_EQ(seen.entries[0], second);
  EXPECT_EQ(ringreader::word(k->data + (c - 36)), 0) << "wrap marker where the first ended";
  EXPECT_EQ(ringreader::word(k->data), 40) << "second record at offset 0";
  EXPECT_EQ(seen.write, 44);
}

TEST(MsgRingTest, KernelRingKeepsTheNewestRecordsAndRefusesOnlyWhatNeverFits) {
  RingMsgSink kernel(RingMsgSink::kMinimumSize);
  std::vector<std::vector<uint8_t>> written;
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 100 to 399 and do not repeat within the 200 rounds (100, 137, 174, ...), so
    // the wrap falls at varying distances from the end of the ring. Seeds 0 to 199 are distinct
    // too, so each record can be recognised.
    written.push_back(pattern(100 + (i * 37) % 300, uint8_t(i)));
    ASSERT_TRUE(put(kernel, written.back())) << i;
    ringreader::Ring seen = ringreader::read(kernel.ring());
    ASSERT_TRUE(seen.wellFormed) << i;
    ASSERT_FALSE(seen.entries.empty());
    // What the ring holds is the newest records, in order, without gaps.
    size_t n = seen.entries.size();
    for (size_t j = 0; j < n; ++j) {
      // The held records must be a suffix of what was written: with 5 written and 3 held, entries
      // 0 to 2 are compared with records 2 to 4.
      ASSERT_EQ(seen.entries[j], written[written.size() - n + j]) << i << "/" << j;
    }
  }
  ringreader::Ring before = ringreader::read(kernel.ring());
  // Such a record needs kMinimumSize + 4 bytes, while the capacity is kMinimumSize - 20. The
  // refusal has to come before any dropping, or older records would be lost for nothing, hence the
  // snapshot taken above.
  EXPECT_FALSE(put(kernel, pattern(RingMsgSink::kMinimumSize, 9))) << "larger than the ring";
  EXPECT_EQ(ringreader::read(kernel.ring()).entries, before.entries)
      << "nothing is dropped for a record that can never fit";
  // Taking consumes oldest first; clear drops the rest.
  MsgRecord record;
  kernel.take(&record);
  ASSERT_EQ(std::vector<uint8_t>(record.bytes, record.bytes + record.length), before.entries[0]);
  kernel.clear();
  kernel.take(&record);
  EXPECT_EQ(record.length, 0);
  EXPECT_EQ(record.bytes, nullptr);
  // Framed, this record takes kMinimumSize - 36 bytes, 16 less than the capacity. It fits only if
  // clear has really given back all the space, wherever the offsets stood before.
  EXPECT_TRUE(put(kernel, pattern(RingMsgSink::kMinimumSize - 40, 5)))
      << "the emptied ring takes a record of nearly its whole capacity";
}

TEST(MsgRingTest, ARingSizeBelowTheMinimumIsRaisedToIt) {
  // 0 has no room for a header, 20 is a header without data, and the last value is one byte short
  // of the minimum.
  for (int32_t size : {0, 20, 100, RingMsgSink::kMinimumSize - 1}) {
    RingMsgSink sink(size);
    EXPECT_EQ(sink.ring()->capacity, RingMsgSink::kMinimumSize - 20) << size;
  }
}

TEST(MsgRingTest, TracerOffsetsOutsideTheRingRefuseInsteadOfWritingOutside) {
  struct Case {
    const char* what;
    int32_t used, read, write, capacity;
  };
  // Each case spoils one header field and leaves the others plausible, so a sink that omits one of
  // the checks fails the case for it. With an intact empty header, reserve(8) would succeed, since
  // 92 bytes are free.
  const Case cases[] = {
      {"read offset beyond the data", 0, 5000, 0, 100},
      {"negative write offset", 0, 0, -8, 100},
      {"write offset at the end", 0, 0, 100, 100},
      {"capacity larger than the block", 0, 0, 0, 4000},
      {"used beyond capacity", 400, 0, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(8) uint8_t block[120] = {};
    MsgRing* ring = _ringInit(block, sizeof block);
    // The sink is built while the header is still valid and the fields are spoiled afterwards, so
    // the checks must happen on each reserve and take. The block size passed here is what a
    // capacity of 4000 can be measured against.
    TracerMsgSink tracer(ring, sizeof block);
    ring->used = c.used;
    ring->readOffset = c.read;
    ring->writeOffset = c.write;
    ring->capacity = c.capacity;
    EXPECT_EQ(tracer.reserve(8), nullptr);
    MsgRecord record;
    tracer.take(&record);
    EXPECT_EQ(record.length, 0);
  }
}

TEST(VectorMsgSinkTest, TakeIteratesInOrderThenOnceEmptyThenFromTheStart) {
  VectorMsgSink sink;
  std::vector<std::vector<uint8_t>> records = {pattern(10, 1), pattern(33, 2), pattern(7, 3)};
  for (auto& r : records) ASSERT_TRUE(put(sink, r));
  ringreader::Ring copy = ringreader::read(sink.ring());
  EXPECT_EQ(copy.entries, records) << "its ring holds copies";

  MsgRecord out;
  // The empty result marks the end of one pass and also rewinds, so a caller that takes until
  // length 0 can simply start over. The second round shows that taking removes nothing from the
  // list.
  for (int round = 0; round < 2; ++round) {
    for (auto& r : records) {
      sink.take(&out);
      ASSERT_EQ(std::vector<uint8_t>(out.bytes, out.bytes + out.length), r) << round;
    }
    sink.take(&out);
    EXPECT_EQ(out.length, 0);
    EXPECT_EQ(out.bytes, nullptr);
  }
  // Retired: the ring is gone, the list stays.
  sink.retire();
  EXPECT_EQ(sink.ring(), nullptr);
  sink.take(&out);
  EXPECT_EQ(std::vector<uint8_t>(out.bytes, out.bytes + out.length), records[0]);
  sink.clear();
  EXPECT_EQ(sink.count(), 0);
}

TEST(VectorMsgSinkTest, ItsRingDropsOldestCopiesButTheListKeepsEveryRecord) {
  VectorMsgSink sink;
  const int n = 200;
  // Framed, the records need 200 * 1004 = 200800 bytes, which the ring must be too small to hold
  // for the test to mean anything; the size comparison below checks that.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(put(sink, pattern(1000, uint8_t(i))));
  EXPECT_EQ(sink.count(), n);
  ringreader::Ring copy = ringreader::read(sink.ring());
  ASSERT_TRUE(copy.wellFormed);
  ASSERT_LT(copy.entries.size(), size_t(n));
  EXPECT_EQ(copy.entries.back(), pattern(1000, uint8_t(n - 1)));
}

// The network stack as the socket sink sees it: sends are recorded, received
// packets come from a queue the test fills.
class RecordingNetwork final : public SinkNetwork {
 public:
  struct Datagram {
    uint32_t socket;
    SinkSocketAddress destination;
    std::vector<uint8_t> bytes;
  };
  int sendTo(uint32_t hSocket, const SinkSocketAddress& destination, const void* data, int length) override {
    const auto* at = static_cast<const uint8_t*>(data);
    // The bytes are copied because the sink reuses its buffer for the next record. A send is noted
    // even when sendResult makes it fail.
    sent.push_back(Datagram{hSocket, destination, std::vector<uint8_t>(at, at + length)});
    return sendResult;
  }
  int recvPacket(uint32_t, void** packet) override {
    *packet = nullptr;
    // An empty queue gives a nonzero result and a null packet, which ends the sink's polling.
    // Packets otherwise leave in the order the test queued them.
    if (received.empty()) return 0x104E0000;
    *packet = received.front();
    received.erase(received.begin());
    return 0;
  }
  int releasePacket(uint32_t, void* packet) override {
    released.push_back(packet);
    return 0;
  }
  std::vector<Datagram> sent;
  std::vector<void*> received;
  std::vector<void*> released;
  int sendResult = 0;
};

class SocketMsgSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sinks reach the network through this installed pointer, so it must be in place before a test
    // creates one. TearDown removes it before network_ is destroyed.
    _installSinkNetwork(&network_);
    config_ = SinkSocketConfig{7, 9, kSocketComplete, SinkSocketAddress{2, 0x1234, 0x0100FEA9}};
  }
  void TearDown() override { _installSinkNetwork(nullptr); }
  SinkSocketConfig config_{};
  RecordingNetwork network_;
};

TEST_F(SocketMsgSinkTest, EachRecordIsOneDatagramOnlyWhenTheConfigurationIsComplete) {
  struct Case {
    uint32_t configured;
    bool sends;
  };
  const Case cases[] = {{kSocketComplete, true},
                        {kSocketDestinationSet | kSocketSocketSet, false},
                        {kSocketAdapterSet, false},
                        {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    // Assigning in place empties the lists but keeps the object's address, so the pointer
    // installed in SetUp stays valid.
    network_ = RecordingNetwork();
    config_.configured = c.configured;
    SocketMsgSink sink(&config_, nullptr);
    int packet = 0;
    network_.received.push_back(&packet);
    auto record = pattern(300, 1);
    ASSERT_TRUE(put(sink, record));
    // This record fits only if the 300 bytes before it are gone. Both puts must succeed under an
    // incomplete configuration too: the records are then accepted and dropped without a send.
    ASSERT_TRUE(put(sink, pattern(SocketMsgSink::kLargestRecord - 12, 2)))
        << "the buffer is empty again after every record";
    if (!c.sends) {
      EXPECT_EQ(int(network_.sent.size()), 0);
      EXPECT_EQ(sink.sent(), 0);
      continue;
    }
    ASSERT_EQ(int(network_.sent.size()), 2);
    const auto& d = network_.sent[0];
    EXPECT_EQ(d.socket, 9u);
    EXPECT_EQ(d.destination.family, 2);
    EXPECT_EQ(d.destination.port, 0x1234);
    EXPECT_EQ(d.destination.address, 0x0100FEA9u);
    EXPECT_EQ(d.bytes, record);
    ASSERT_EQ(int(network_.released.size()), 1) << "the polled packet goes back";
    EXPECT_EQ(network_.released[0], &packet);
    EXPECT_EQ(sink.sent(), 2);
  }
}

TEST_F(SocketMsgSinkTest, ARecordLargerThanItsBufferIsRefusedAndAFailedSendIsKept) {
  SocketMsgSink sink(&config_, nullptr);
  EXPECT_EQ(sink.reserve(5000), nullptr);
  EXPECT_EQ(sink.reserve(SocketMsgSink::kLargestRecord + 1), nullptr);
  network_.sendResult = 0x10210000;
  // put still reports success, because reserve and commit do not pass on the network's result; the
  // failure shows only in lastSendResult.
  ASSERT_TRUE(put(sink, pattern(20, 1)));
  EXPECT_EQ(sink.lastSendResult(), 0x10210000);
  MsgRecord out;
  sink.take(&out);
  EXPECT_EQ(out.length, 0) << "nothing is kept for a retry";
}

TEST_F(SocketMsgSinkTest, CreationSendsThePreviousRingsRecordsOldestFirst) {
  RingMsgSink previous(RingMsgSink::kMinimumSize);
  std::vector<std::vector<uint8_t>> records = {pattern(50, 1), pattern(60, 2), pattern(70, 3)};
  for (auto& r : records) ASSERT_TRUE(put(previous, r));
  SocketMsgSink sink(&config_, previous.ring());
  ASSERT_EQ(int(network_.sent.size()), 3);
  for (int i = 0; i < 3; ++i) {
    const auto& d = network_.sent[size_t(i)];
    EXPECT_EQ(d.bytes, records[size_t(i)]) << i;
  }
  EXPECT_EQ(sink.sent(), 3);
  EXPECT_TRUE(ringreader::read(previous.ring()).entries.empty());

  // Incomplete: the previous ring is left as it is.
  network_ = RecordingNetwork();
  // The first sink drained this ring, so it needs a record again before the incomplete case can
  // show that nothing is taken from it.
  ASSERT_TRUE(put(previous, records[0]));
  config_.configured = kSocketSocketSet;
  SocketMsgSink idle(&config_, previous.ring());
  EXPECT_EQ(int(network_.sent.size()), 0);
  EXPECT_EQ(ringreader::read(previous.ring()).entries.size(), 1u);
}

}  // namespace
}  // namespace QXC
