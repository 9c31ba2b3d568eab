// The rings: counts at the edges (full, empty, asking with 0), partial
// transfers, the wrap at the end of the data area, and the lock-free kinds
// under several producers and consumers.
#include "krnl_shared/pipering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "krnl_shared/pipememory.h"

namespace QXC {
namespace {

// A ring of 4 items of 8 bytes with its own buffer.
class Ring4 {
 public:
  Ring4() : ring(8, 4, true) {}
  ~Ring4() { ring._freeBuffer(); }
  PipeRing ring;
};

std::vector<uint64_t> items(std::initializer_list<uint64_t> values) { return values; }

TEST(PipeRing, CountsAtTheEdges) {
  struct Case {
    const char* name;
    int32_t preload;   // items put first
    int32_t taken;     // items taken after that
    int32_t putAsk;    // n of the put under test
    int32_t expectPut;
    int32_t getAsk;    // n of the get afterwards (on a fresh copy of the state)
    int32_t expectGet;
  };
  const Case cases[] = {
      {"empty ring: put 0 answers the free items", 0, 0, 0, 4, 0, 0},
      {"empty ring answers 0 to get", 0, 0, 1, 1, 1, 1},
      {"full ring answers 0 even to put 0", 4, 0, 0, 0, 0, 4},
      {"full ring answers 0 to put 1", 4, 0, 1, 0, 2, 2},
      {"put of more than free moves what fits", 3, 0, 5, 1, 9, 4},
      {"get of more than stored moves what is there", 2, 0, 0, 2, 7, 2},
  };
  // Each row gets a new ring, so no row sees positions left by another. Asking with 0 moves
  // nothing and answers a count: put gives the free items, get the stored ones. The third row
  // shows both on a full ring, 0 free and 4 stored.
  for (const Case& c : cases) {
    Ring4 r;
    std::vector<uint64_t> source{1, 2, 3, 4, 5, 6, 7, 8};
    if (c.preload) {
      ASSERT_EQ(r.ring.put(source.data(), c.preload), c.preload) << c.name;
    }
    if (c.taken) {
      ASSERT_EQ(r.ring.get(nullptr, c.taken), c.taken) << c.name;
    }
    EXPECT_EQ(r.ring.put(source.data(), c.putAsk), c.expectPut) << c.name;
    std::vector<uint64_t> out(8, 0);
    // The get runs on the ring as the put left it, so expectGet includes what that put stored:
    // with 3 items preloaded, a put of 5 moves 1, and a get of 9 then finds 3 + 1 = 4.
    EXPECT_EQ(r.ring.get(out.data(), c.getAsk), c.expectGet) << c.name;
  }
  Ring4 empty;
  uint64_t sink = 0;
  EXPECT_EQ(empty.ring.get(&sink, 1), 0);
  EXPECT_EQ(empty.ring.get(&sink, 0), 0);
}

TEST(PipeRing, TransferThatReachesTheEndContinuesAtTheStart) {
  Ring4 r;
  const auto first = items({10, 11, 12});
  ASSERT_EQ(r.ring.put(first.data(), 3), 3);
  uint64_t out[4] = {};
  ASSERT_EQ(r.ring.get(out, 3), 3);
  // Both positions now stand at the last item: three items wrap.
  const auto second = items({20, 21, 22});
  // Positions are byte offsets in a data area of 4 x 8 = 32 bytes. The put starts at 24, so one
  // item goes there and the other two to offsets 0 and 8, which leaves the write position at 24 +
  // 24 - 32 = 16.
  ASSERT_EQ(r.ring.put(second.data(), 3), 3);
  EXPECT_EQ(r.ring.writePosition, 16);
  ASSERT_EQ(r.ring.get(out, 4), 3);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 3), second);
  EXPECT_EQ(r.ring.readPosition, 16);
  EXPECT_EQ(r.ring.count(), 0);
}

TEST(PipeRing, FlushDropsWhatIsStoredAndMovesTheReader) {
  Ring4 r;
  const auto values = items({1, 2, 3});
  ASSERT_EQ(r.ring.put(values.data(), 3), 3);
  r.ring.flush();
  EXPECT_EQ(r.ring.count(), 0);
  // Equal positions alone would also fit a full ring, where four items bring the writer back to
  // the reader. The count of 0 and the 4 free items are what show that flush left the ring empty.
  EXPECT_EQ(r.ring.readPosition, r.ring.writePosition);
  EXPECT_EQ(r.ring.put(values.data(), 0), 4);
}

TEST(PipeRing, KeepsFortyByteRecordsIntact) {
  PipeRing ring(40, 3, true);
  uint8_t record[40];
  for (int i = 0; i < 40; ++i) record[i] = uint8_t(i * 3 + 1);
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(ring.put(record, 1), 1);
    uint8_t out[40] = {};
    ASSERT_EQ(ring.get(out, 1), 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 40), std::vector<uint8_t>(record, record + 40)) << round;
  }
  ring._freeBuffer();
}

// Pipe memory as the pipe creation makes it, in an 8-aligned block.
class Block {
 public:
  // bytes_ is declared before words_ and so is set first, which the initializer of words_ relies
  // on. The size is rounded up to whole 64-bit words: a block of 1180 bytes takes 148 words, which
  // is 1184 bytes.
  Block(int32_t kind, int32_t itemSize, int32_t itemCount)
      : bytes_(size_t(_pipeBlockSize(kind, itemSize, itemCount))), words_((bytes_ + 7) / 8, 0) {
    _initPipe(words_.data(), kind, itemSize, itemCount, 0x55, 0, 0);
  }
  void* ring() { return reinterpret_cast<uint8_t*>(words_.data()) + kPipeHeaderSize; }
  uint32_t span() const { return uint32_t(bytes_ - kPipeHeaderSize); }
  uint8_t* at(size_t offset) { return reinterpret_cast<uint8_t*>(words_.data()) + offset; }
  int32_t word(size_t offset) {
    int32_t v;
    std::memcpy(&v, at(offset), 4);
    return v;
  }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_;
  std::vector<uint64_t> words_;
};

std::vector<uint8_t> message(int32_t length, uint8_t seed) {
  std::vector<uint8_t> m(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; ++i) m[size_t(i)] = uint8_t(seed + i * 7);
  return m;
}

TEST(MessagePipeRing, RoomPositionsAndWrapMarker) {
  // 8 items of 12 bytes: data size (12 + 4) x 8 = 128.
  Block b(kPipeMessages, 12, 8);
  void* r = b.ring();
  const uint32_t span = b.span();
  EXPECT_EQ(b.word(268), 128);
  // A first message takes at most S - 8 bytes.
  EXPECT_EQ(MessagePipeRing::put(r, nullptr, 0, span), 120);
  EXPECT_EQ(MessagePipeRing::put(r, message(121, 1).data(), 121, span), 120) << "too long: the room, nothing stored";
  const auto a = message(60, 3);
  ASSERT_EQ(MessagePipeRing::put(r, a.data(), 60, span), 60);
  // Waiting message longer than the buffer: its length, nothing removed; so for 0.
  std::vector<uint8_t> out(200);
  EXPECT_EQ(MessagePipeRing::get(r, out.data(), 59, span), 60);
  EXPECT_EQ(MessagePipeRing::get(r, out.data(), 0, span), 60);
  ASSERT_EQ(MessagePipeRing::get(r, out.data(), 200, span), 60);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 60), a);
  // Empty with both positions at 64: max(S - 64 - 8, 64 - 4) = 60.
  EXPECT_EQ(b.word(280), 64);
  EXPECT_EQ(b.word(284), 64);
  EXPECT_EQ(MessagePipeRing::put(r, nullptr, 0, span), 60);
  EXPECT_EQ(MessagePipeRing::get(r, out.data(), 200, span), 0) << "empty";
  // 58 bytes do not fit before the end (128 - 64 < 58 + 8): a wrap marker at 64.
  const auto c = message(58, 9);
  ASSERT_EQ(MessagePipeRing::put(r, c.data(), 58, span), 58);
  // The word at 64 would otherwise hold a message length. Zero is free to mark the wrap because a
  // put of length 0 is a query and stores no message. The data area starts at block offset 288.
  EXPECT_EQ(b.word(288 + 64), 0) << "wrap marker";
  EXPECT_EQ(b.word(288 + 0), 58) << "message at 0";
  ASSERT_EQ(MessagePipeRing::get(r, out.data(), 200, span), 58);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 58), c);
  EXPECT_EQ(b.word(280), 62);
}

TEST(MessagePipeRing, FullRingAndFlush) {
  Block b(kPipeMessages, 12, 8);
  void* r = b.ring();
  int stored = 0;
  while (MessagePipeRing::put(r, message(12, uint8_t(stored)).data(), 12, b.span()) == 12) ++stored;
  // Seven messages fill 7 x 16 = 112 bytes. The eighth needs 12 + 8 = 20 with 16 left, and the
  // start is still occupied, so put answers something other than 12 and the loop ends.
  EXPECT_EQ(stored, 7) << "16 bytes a message, 8 bytes always left";
  MessagePipeRing::flush(r, b.span());
  std::vector<uint8_t> out(16);
  EXPECT_EQ(MessagePipeRing::get(r, out.data(), 16, b.span()), 0);
  EXPECT_GT(MessagePipeRing::put(r, nullptr, 0, b.span()), 0);
  MessagePipeRing::flush(r, b.span());  // an empty ring stays as it is
  EXPECT_EQ(b.word(280), b.word(284));
}

TEST(LockFreePipeRing, HoldsNItemsAndWrapsThroughItsSlots) {
  Block b(kPipeLockFreeItems, 8, 4);
  void* r = b.ring();
  const uint32_t span = b.span();
  // Layout: slot size, N, data offset (N + 1) x 8, heads, counter.
  EXPECT_EQ(b.word(268), 8);
  EXPECT_EQ(b.word(272), 4);
  EXPECT_EQ(b.word(276), 40);
  EXPECT_EQ(b.word(280), 4) << "free head: slots pushed 1..N, N on top";
  EXPECT_EQ(b.word(288), 0) << "queue head: the dummy slot 0";
  EXPECT_EQ(b.bytes(), size_t((8 + 8) * 5 + 344));
  EXPECT_EQ(LockFreePipeRing::put(r, nullptr, 0, span, 8), 4);
  const auto values = items({1, 2, 3, 4, 5});
  EXPECT_EQ(LockFreePipeRing::put(r, values.data(), 5, span, 8), 4) << "the dummy takes the (N+1)th slot";
  EXPECT_EQ(LockFreePipeRing::put(r, values.data(), 0, span, 8), 0) << "full answers 0 to a query";
  uint64_t peeked[2] = {};
  EXPECT_TRUE(LockFreePipeRing::peek(r, &peeked[0], span, 8));
  EXPECT_TRUE(LockFreePipeRing::peek(r, &peeked[1], span, 8));
  EXPECT_EQ(peeked[0], 1u);
  EXPECT_EQ(peeked[1], 1u);
  // The ring is full at the top of each round, so the put can only reuse the slot that the get
  // just before it gave back. Round 0 takes 1 and stores 5; round 19 takes 20 and stores 24, which
  // leaves 21 to 24 in the ring.
  for (uint64_t round = 0; round < 20; ++round) {
    uint64_t out = 0;
    ASSERT_EQ(LockFreePipeRing::get(r, &out, 1, span, 8), 1);
    EXPECT_EQ(out, round + 1);
    const uint64_t next = round + 5;
    ASSERT_EQ(LockFreePipeRing::put(r, &next, 1, span, 8), 1);
  }
  EXPECT_EQ(LockFreePipeRing::get(r, nullptr, 0, span, 8), 4);
  LockFreePipeRing::flush(r, span);
  // This counter is 0 in an empty item ring. In the message ring of the next test the same offset
  // counts free slots instead, so there a high value means little is stored.
  EXPECT_EQ(b.word(312), 0) << "counter after a flush";
  EXPECT_EQ(LockFreePipeRing::get(r, nullptr, 1, span, 8), 0);
  EXPECT_FALSE(LockFreePipeRing::peek(r, nullptr, span, 8));
  LockFreePipeRing::flush(r, span);
  EXPECT_EQ(LockFreePipeRing::put(r, nullptr, 0, span, 8), 4);
}

TEST(LockFreeMessagePipeRing, MessagesTakeChainsThatReturnWithTheNextGet) {
  // itemSize 60, 10 items: slot size 64, block (60 + 16) x 11 + 344.
  Block b(kPipeLockFreeMessages, 60, 10);
  EXPECT_EQ(b.bytes(), 1180u);
  // Slots are 60 + 4 = 64 bytes, with 12 bytes of bookkeeping each in front of the data, so eleven
  // of them take 76 x 11 = 836 bytes, and 836 + 344 = 1180.
  EXPECT_EQ(b.word(268), 64);
  EXPECT_EQ(b.word(276), 11 * 12);
  void* r = b.ring();
  const uint32_t span = b.span();
  EXPECT_EQ(LockFreeMessagePipeRing::put(r, nullptr, 0, span), 10 * 64 - 4);
  // 200 bytes: ceil(204 / 64) = 4 slots.
  const auto m = message(200, 5);
  ASSERT_EQ(LockFreeMessagePipeRing::put(r, m.data(), 200, span), 200);
  EXPECT_EQ(b.word(312), 6) << "free slots";
  std::vector<uint8_t> out(400);
  EXPECT_EQ(LockFreeMessagePipeRing::get(r, out.data(), 199, span), 200) << "longer than the buffer stays";
  ASSERT_EQ(LockFreeMessagePipeRing::get(r, out.data(), 400, span), 200);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 200), m);
  EXPECT_EQ(b.word(312), 7) << "the old dummy is back; the message's slots stay the new dummy's chain";
  const auto small = message(10, 7);
  ASSERT_EQ(LockFreeMessagePipeRing::put(r, small.data(), 10, span), 10);
  // The 10 + 4 = 14 bytes fit one slot: 7 - 1 = 6. The next get makes that slot the dummy and
  // frees the four slots of the old one: 6 + 4 = 10.
  EXPECT_EQ(b.word(312), 6);
  ASSERT_EQ(LockFreeMessagePipeRing::get(r, out.data(), 400, span), 10);
  EXPECT_EQ(b.word(312), 10) << "the 200-byte message's four slots return with the next get";
  // Far more traffic than slots: chains wrap through the free list.
  for (int round = 0; round < 50; ++round) {
    // Lengths stay from 1 to 295, the latter at round 42, so each fits the 400-byte buffer and
    // takes at most ceil(299 / 64) = 5 slots. With up to 5 more held as the dummy's chain, 10 of
    // the 11 slots suffice and each put finds room.
    const auto v = message(1 + round * 7 % 300, uint8_t(round));
    ASSERT_EQ(LockFreeMessagePipeRing::put(r, v.data(), int32_t(v.size()), span), int32_t(v.size())) << round;
    ASSERT_EQ(LockFreeMessagePipeRing::get(r, out.data(), 400, span), int32_t(v.size())) << round;
    ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + int64_t(v.size())), v) << round;
  }
  EXPECT_EQ(LockFreeMessagePipeRing::get(r, out.data(), 400, span), 0);
  LockFreeMessagePipeRing::flush(r, span);
}

// Several producers and consumers: every item arrives exactly once.
TEST(LockFreePipeRing, ConcurrentProducersAndConsumersLoseAndDoubleNothing) {
  Block b(kPipeLockFreeItems, 8, 16);
  constexpr int kProducers = 3, kPerProducer = 3000;
  std::atomic<int> taken{0};
  std::vector<std::vector<uint64_t>> received(2);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer;) {
        // The producer number in the upper half makes each value unique across threads: item 5 of
        // producer 2 is 2 x 2^32 + 5. A full ring leaves i as it is, so the same value is tried
        // again.
        const uint64_t value = uint64_t(p) << 32 | uint64_t(i);
        if (LockFreePipeRing::put(b.ring(), &value, 1, b.span(), 8) == 1) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      // An empty ring does not end a consumer, since producers may still be running; the shared
      // total of 9000 does.
      while (taken.load() < kProducers * kPerProducer) {
        uint64_t value = 0;
        if (LockFreePipeRing::get(b.ring(), &value, 1, b.span(), 8) == 1) {
          // Each consumer appends to its own vector, and the outer one has its size before the
          // threads start, so no lock is needed.
          received[size_t(c)].push_back(value);
          taken.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& r : received) all.insert(r.begin(), r.end());
  // The set drops duplicates, so 9000 distinct values show that nothing was lost, and the plain
  // total of 9000 below shows that nothing came twice.
  EXPECT_EQ(all.size(), size_t(kProducers * kPerProducer));
  EXPECT_EQ(received[0].size() + received[1].size(), size_t(kProducers * kPerProducer));
}

}  // namespace
}  // namespace QXC
