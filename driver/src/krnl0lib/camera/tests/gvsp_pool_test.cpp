// The buffer pools and the stream's announced buffers as real-time tasks on a
// virtual clock: interleaved blocks over aggregated links, which slot a new
// block replaces, bounded flushes, and the buffer map under its mutex.
#include "../../realtime/tests/core/realtime_fixture.h"
#include "gvsp_datagrams.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevbufferpool.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gevstream.h"

namespace QXC {
namespace {

using namespace gvsptest;

class GvspPools : public RealTimeFixture {
 protected:
  void SetUp() override {
    RealTimeFixture::SetUp();
    stream_ = std::make_unique<GevStream>(nullptr, 0);
    receiver_ = new HeapReceiver(stream_.get());
    stream_->link = receiver_;
    stream_->started = 1;
    stream_->packetSize = 136;
    stream_->installErrorHandler(GenTlStreamErrorHandler([this](GenTlStream*, GenTlErrorEvent* e) {
      dropped_.push_back({uint32_t(e->getCode()), static_cast<GevStreamEventDroppedBlock*>(e)->blockId});
      return 0;
    }));
  }
  void TearDown() override {
    inTask([&] { stream_.reset(); });
    RealTimeFixture::TearDown();
  }

  // Runs body as a real-time task while this thread moves the clock on.
  template <typename Body>
  void inTask(Body body) {
    std::atomic<bool> done{false};
    RealTimeTask* t = task(100, [&] {
      body();
      done = true;
    });
    t->trigger();
    while (!done) {
      advance(1000);
      std::this_thread::yield();
    }
  }

  GevStreamAggregationBufferPool* aggregate(int32_t links) {
    receiver_->createPool(links, &parcelId_);
    return static_cast<GevStreamAggregationBufferPool*>(receiver_->pool);
  }
  GevBufferBase* addBuffer() {
    GenTlBuffer* b = nullptr;
    EXPECT_EQ(stream_->allocBuffer(&b, 1000, nullptr), 0);
    EXPECT_EQ(stream_->queueBuffer(b), 0);
    return static_cast<GevBufferBase*>(b);
  }
  // One packet of block on link: the block id its buffer holds, 0 for none.
  uint64_t packetOf(GevStreamAggregationBufferPool* pool, uint64_t block, int32_t link) {
    GevBuffer* b = pool->getBlockBuffer(block, link);
    if (b == nullptr) return 0;
    pool->release(b, link);
    return b->blockId;
  }
  static void letGo(GevStreamAggregationBufferPool* pool) {
    for (auto& r : pool->links) {
      if (r->slot != nullptr) --r->slot->attachedLinks;
      r->slot = nullptr;
    }
  }
  static std::vector<uint64_t> slotBlocks(GevStreamAggregationBufferPool* pool) {
    std::vector<uint64_t> out;
    for (auto& s : pool->slots) out.push_back(s.buffer != nullptr ? s.buffer->blockId : 0);
    return out;
  }

  uint8_t parcelId_ = 0;
  std::unique_ptr<GevStream> stream_;
  HeapReceiver* receiver_ = nullptr;
  std::vector<std::pair<uint32_t, uint64_t>> dropped_;
};

TEST_F(GvspPools, ANewBlockReplacesTheOldestSlotWithoutALinkElseGetsNoBuffer) {
  struct Step {
    uint64_t block;
    int32_t link;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool letGoFirst;  // every link detached before the last step
    uint64_t lastGets;
    std::vector<uint64_t> slots;
    std::vector<std::pair<uint32_t, uint64_t>> dropped;
  };
  const Case cases[] = {
      {"7 and 8 interleaved fill two buffers", {{7, 0}, {8, 1}, {7, 0}, {8, 1}, {8, 0}}, false, 8, {7, 8}, {}},
      {"9 on the link that held 7 replaces 7", {{7, 0}, {8, 1}, {9, 0}}, false, 9, {9, 8},
       {{0x27130001, 7}}},
      {"9 replaces 8 when only 7 has a link", {{7, 0}, {8, 1}, {7, 1}, {9, 2}}, false, 9, {7, 9}, {{0x27130001, 8}}},
      {"9 gets nothing while both have links", {{7, 0}, {8, 1}, {9, 2}}, false, 0, {7, 8}, {}},
      {"8 replaces 9 rather than 6 (9 is farther away)", {{6, 0}, {9, 1}, {8, 2}}, true, 8, {6, 8},
       {{0x27130001, 9}}},
      {"with 6 and 9, 10 replaces 6", {{6, 0}, {9, 1}, {10, 2}}, true, 10, {10, 9}, {{0x27130001, 6}}},
      {"a link beyond the pool is refused", {{7, 3}}, false, 0, {0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dropped_.clear();
    inTask([&] {
      delete receiver_->pool;
      auto* pool = aggregate(3);
      for (int i = 0; i < 2; ++i) addBuffer();
      uint64_t got = 0;
      for (size_t i = 0; i < c.steps.size(); ++i) {
        if (i + 1 == c.steps.size() && c.letGoFirst) letGo(pool);
        got = packetOf(pool, c.steps[i].block, c.steps[i].link);
        // Each buffer counts the packets it stored.
        if (got != 0) pool->getBlockBuffer(got, c.steps[i].link)->countPacket(), pool->release(pool->getBlockBuffer(got, c.steps[i].link), c.steps[i].link);
      }
      EXPECT_EQ(got, c.lastGets);
      EXPECT_EQ(slotBlocks(pool), c.slots);
      // Empty the stream for the next case.
      GenTlBuffer* b;
      while (pool->take(false) != nullptr) {
      }
      letGo(pool);
      while (GevBuffer* t = pool->take(true)) t->queued = 0;
      GevBufferBase* q;
      while (receiver_->takeQueuedBuffer(&q)) q->queued = 0;
      while (stream_->popOutputBuffer(&b) == 0) {
      }
      for (int32_t i = stream_->getBufferCount(); i-- > 0;) {
        GenTlBuffer* x = stream_->getBuffer(i);
        static_cast<GevBufferBase*>(x)->queued = 0;
        static_cast<GevBufferBase*>(x)->beingFilled = 0;
        EXPECT_EQ(stream_->revokeBuffer(x), 0);
      }
    });
    EXPECT_EQ(dropped_, c.dropped);
  }
}

TEST_F(GvspPools, TwoLinksDeliverInterleavedBlocksComplete) {
  DatagramMaker maker;
  int delivered = 0;
  stream_->installBufferHandler(GenTlBufferHandler([&](GenTlStream*) {
    ++delivered;
    return 0;
  }));
  inTask([&] {
    aggregate(2);
    for (int i = 0; i < 4; ++i) addBuffer();
    // Blocks 1 to 6 of 12 packets; each packet's link alternates, and the
    // first 4 packets of block b+1 interleave with the last 4 of block b.
    std::vector<std::vector<Gvsp>> blocks;
    for (uint64_t b = 1; b <= 6; ++b) blocks.push_back(imageBlock(b, 50, 20, 100));
    std::vector<std::pair<size_t, size_t>> order;
    for (size_t b = 0; b < blocks.size(); ++b) {
      for (size_t i = b == 0 ? 0 : 4; i < 12; ++i) {
        order.push_back({b, i});
        if (i >= 8 && b + 1 < blocks.size()) order.push_back({b + 1, i - 8});
      }
    }
    for (auto [b, i] : order) {
      receiver_->onDatagram(maker.make(blocks[b][i], int32_t(i % 2)));
      // Delivered buffers go back at once.
      GenTlBuffer* out;
      while (stream_->popOutputBuffer(&out) == 0) {
        for (size_t at = 0; at < 1000; ++at)
          ASSERT_EQ(static_cast<HeapBuffer*>(out)->bytes()[at], imageByte(out->getFrameId(), at));
        stream_->queueBuffer(out);
      }
    }
  });
  EXPECT_EQ(delivered, 6);
  EXPECT_TRUE(dropped_.empty());
}

TEST_F(GvspPools, TakeLetsIdleLinksGoAndGivesUpOnBusyOnesAfterItsLimit) {
  inTask([&] {
    auto* pool = aggregate(2);
    addBuffer();
    addBuffer();
    // Link 0 is attached to block 3 but has no packet in hand: flush takes it.
    packetOf(pool, 3, 0);
    int32_t result = -1;
    GevBuffer* taken = pool->take(true, &result);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->blockId, 3u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pool->getActiveCount(), 0);
    // Link 1 is inside a packet of block 4: the wait ends at its limit.
    GevBuffer* busy = pool->getBlockBuffer(4, 1);
    ASSERT_NE(busy, nullptr);
    const int64_t before = _taskMasterTime();
    EXPECT_EQ(pool->take(true, &result), nullptr);
    EXPECT_EQ(result, QXERROR_TIMEOUT);
    EXPECT_GE(_taskMasterTime() - before, 10'000) << "1 ms";
    EXPECT_EQ(pool->slots[0].closing + pool->slots[1].closing, 1) << "the busy slot is closing";
    // A closing slot takes no more packets of its block; its link goes stale.
    EXPECT_EQ(pool->getBlockBuffer(4, 1), nullptr) << "no free buffer: the other went to the flush";
    pool->release(busy, 1);
    EXPECT_EQ(pool->take(false, &result), busy) << "idle now";
    taken->queued = 0;
    busy->queued = 0;
    taken->beingFilled = busy->beingFilled = 0;
  });
}

TEST_F(GvspPools, BufferMapAnswersInAddressOrderAndKeepsQueuedBuffers) {
  inTask([&] {
    receiver_->createPool(1, &parcelId_);
    std::vector<GevBufferBase*> made;
    for (int i = 0; i < 3; ++i) {
      GenTlBuffer* b = nullptr;
      ASSERT_EQ(stream_->allocBuffer(&b, 1000, reinterpret_cast<void*>(uintptr_t(i + 1))), 0);
      made.push_back(static_cast<GevBufferBase*>(b));
    }
    EXPECT_EQ(stream_->getBufferCount(), 3);
    EXPECT_EQ(stream_->getAnnouncedCount(), 3);
    std::vector<GevBufferBase*> byAddress = made;
    std::sort(byAddress.begin(), byAddress.end(),
              [](GevBufferBase* a, GevBufferBase* b) { return a->getBase() < b->getBase(); });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stream_->getBuffer(i), byAddress[size_t(i)]);
    EXPECT_EQ(stream_->getBuffer(3), nullptr);
    EXPECT_EQ(made[1]->getUserContext(), reinterpret_cast<void*>(uintptr_t(2)));
    EXPECT_EQ(stream_->announceBuffer(nullptr, 10, nullptr), QXERROR_NOT_IMPLEMENTED);

    // Mode 3 queues every announced buffer that is not queued.
    EXPECT_EQ(stream_->flush(3), 0);
    EXPECT_EQ(stream_->getQueuedCount(), 3);
    EXPECT_EQ(stream_->revokeBuffer(made[0]), int32_t(GVSP_BUFFER_QUEUED));
    EXPECT_TRUE(reportedText(GVSP_BUFFER_QUEUED, "The camera buffer is still queued"));
    HeapBuffer stranger(10);
    EXPECT_EQ(stream_->revokeBuffer(&stranger), QXERROR_BAD_INDEX);

    // Mode 2 while a block is half filled: that buffer comes back with new
    // data, and every unqueued buffer is queued again.
    DatagramMaker maker;
    std::vector<Gvsp> half = imageBlock(5, 50, 20, 100);
    for (size_t i = 0; i < 5; ++i) receiver_->onDatagram(maker.make(half[i]));
    EXPECT_EQ(stream_->getQueuedCount(), 3);
    EXPECT_EQ(stream_->flush(2), 0);
    EXPECT_EQ(stream_->getQueuedCount(), 3);
    int newData = 0;
    for (GevBufferBase* b : made) newData += b->hasNewData() ? 1 : 0;
    EXPECT_EQ(newData, 0) << "requeued buffers start without new data";

    EXPECT_EQ(stream_->flush(4), 0);
    for (GevBufferBase* b : made) EXPECT_EQ(stream_->revokeBuffer(b), 0);
    EXPECT_EQ(stream_->getBufferCount(), 0);
  });
}

}  // namespace
}  // namespace QXC
