// Packets and pools: exhaustion, the reset at request, the view area, release
// with swap, keeping and copying, the above-half handler and freeAll.
#include "krnl0lib/network/packetmemory.h"
#include "krnl0lib/realtime/realtimer.h"
#include "test_adapter.h"

namespace QXC {
namespace {

class PoolFixture : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    adapter = new TestAdapter();
    holder = static_cast<Device*>(adapter);
  }
  void TearDown() override {
    inTask([&] { holder.reset(); });
    NetFixture::TearDown();
  }
  TestAdapter* adapter = nullptr;
  _Ptr<Device> holder;
};

TEST_F(PoolFixture, EmptyAndExhaustedPools) {
  inTask([&] {
    PacketPool empty;
    EXPECT_EQ(empty.allocate(adapter, 0), 0);
    EXPECT_EQ(empty.request(), nullptr);
    EXPECT_EQ(empty.freeCount(), 0);
    PacketPool pool;
    ASSERT_EQ(pool.allocate(adapter, 3), 0);
    std::vector<Packet*> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(pool.request());
    EXPECT_EQ(pool.request(), nullptr);
    EXPECT_EQ(pool.freeCount(), 0);
    for (Packet* p : taken) {
      EXPECT_EQ(p->refCount, 1);
      // The frame lies apart from the header and leads back to it only from its first byte.
      EXPECT_EQ(Packet::fromData(p->data), p);
      EXPECT_EQ(Packet::fromData(p->data + 1), nullptr);
      EXPECT_EQ(Packet::fromData(p->data - kFrameHeadroom), nullptr);
      EXPECT_FALSE(p->data >= reinterpret_cast<uint8_t*>(p) && p->data < reinterpret_cast<uint8_t*>(p) + kPacketHeaderBytes);
      EXPECT_EQ(p->allocator, adapter);
      p->dropRef();
    }
    EXPECT_EQ(pool.freeCount(), 3);
    pool.freeAll();
  });
}

TEST_F(PoolFixture, ViewAreaHoldsSixIpv4OrFourIpv6ViewsUntilTheNextRequest) {
  inTask([&] {
    PacketPool pool;
    ASSERT_EQ(pool.allocate(adapter, 1), 0);
    struct Case {
      uint32_t viewSize;
      int fits;
    };
    for (Case c : {Case{sizeof(Ipv4Packet), 6}, Case{sizeof(Ipv6Packet), 4}}) {
      Packet* p = pool.request();
      for (int i = 0; i < c.fits; ++i) EXPECT_NE(p->allocView(c.viewSize), nullptr) << c.viewSize << " #" << i;
      EXPECT_EQ(p->allocView(c.viewSize), nullptr);
      EXPECT_TRUE(reportedText(int32_t(QXERROR_NO_MEMORY), "Packet allocator full"));
      EXPECT_EQ(p->viewCursor, c.viewSize * uint32_t(c.fits));
      p->dropRef();
    }
    Packet* p = pool.request();
    EXPECT_EQ(p->viewCursor, 0u) << "a request makes the whole area available";
    auto* v4 = new (p->allocView(sizeof(Ipv4Packet))) Ipv4Packet(p);
    v4->totalLength = 60;
    EXPECT_EQ(v4->getHeaderLength(), 20);
    EXPECT_EQ(v4->getPayloadLength(), 40);
    p->dropRef();
    pool.freeAll();
  });
}

TEST_F(PoolFixture, RequestClearsAddressesTypeAndVlanTagsAndResetsTheHeader) {
  inTask([&] {
    PacketPool pool;
    ASSERT_EQ(pool.allocate(adapter, 1), 0);
    pool.vlanLevel = 2;
    Packet* p = pool.request();
    std::memset(p->data, 0xEE, 64);
    p->sender = reinterpret_cast<NetConsumer*>(p);
    p->transmitClass = 3;
    p->timestampValid = 1;
    p->length = 64;
    p->dropRef();
    p = pool.request();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(p->data[i], 0) << "byte " << i;
    EXPECT_EQ(p->data[20], 0xEE);
    EXPECT_EQ(p->vlanLevel, 2u);
    EXPECT_EQ(p->sender, nullptr);
    EXPECT_EQ(p->transmitClass, 0u);
    EXPECT_EQ(p->linkIndex, -1);
    EXPECT_EQ(p->timestampValid, 0);
    EXPECT_EQ(p->length, 64u) << "the length is not reset";
    p->dropRef();
    pool.freeAll();
  });
}

TEST_F(PoolFixture, ReleaseSwapAndCopyKeepEveryPoolComplete) {
  inTask([&] {
    PacketPool rx, mine;
    ASSERT_EQ(rx.allocate(adapter, 4), 0);
    ASSERT_EQ(mine.allocate(adapter, 2), 0);
    // A layer keeps a received packet by paying rx with one of its own.
    Packet* p = rx.request();
    p->length = 100;
    p->data[50] = 7;
    ASSERT_TRUE(p->swap(&mine));
    EXPECT_EQ(p->refCount, 2);
    EXPECT_EQ(rx.freeCount(), 4) << "rx was paid";
    EXPECT_EQ(mine.freeCount(), 1);
    p->dropRef();  // the receive path lets go
    EXPECT_EQ(rx.freeCount(), 4);
    p->release(&mine);  // the keeper gives it back to its own accounting
    EXPECT_EQ(mine.freeCount(), 2);
    EXPECT_EQ(rx.freeCount(), 4);

    // Released while another layer still holds it: a different packet of its
    // pool moves into the caller's pool.
    Packet* shared = rx.request();
    shared->addRef();
    shared->release(&mine);
    EXPECT_EQ(mine.freeCount(), 3);
    EXPECT_EQ(rx.freeCount(), 2);
    shared->dropRef();
    EXPECT_EQ(rx.freeCount(), 3);

    // Copy into a packet of another pool.
    Packet* source = rx.request();
    source->length = 80;
    source->data[79] = 0x5A;
    source->timestamp = 1234;
    source->timestampValid = 1;
    Packet* copy = nullptr;
    ASSERT_TRUE(source->copy(&copy, &mine));
    EXPECT_EQ(copy->length, 80u);
    EXPECT_EQ(copy->data[79], 0x5A);
    EXPECT_EQ(copy->timestamp, 1234u);
    copy->dropRef();
    source->dropRef();

    // An empty pool refuses to pay.
    PacketPool empty;
    Packet* q = rx.request();
    EXPECT_FALSE(q->swap(&empty));
    EXPECT_TRUE(reportedText(int32_t(QXERROR_NO_PACKETS), "Packet dropped"));
    Packet* none = nullptr;
    EXPECT_FALSE(q->copy(&none, &empty));
    q->dropRef();
    rx.freeAll();
    mine.freeAll();
  });
}

TEST_F(PoolFixture, AboveHalfHandlerRunsOncePerCrossing) {
  inTask([&] {
    PacketPool pool;
    ASSERT_EQ(pool.allocate(adapter, 16), 0);
    int runs = 0;
    pool.setAboveHalfHandler([&] { ++runs; });
    std::vector<Packet*> out;
    while (Packet* p = pool.request()) out.push_back(p);
    struct Step {
      int freeTo;
      int runsAfter;
    };
    // Free counts reached in order, one free at a time; then requests down to 8
    // and frees again.
    int freeCount = 0;
    auto freeUpTo = [&](int n) {
      while (freeCount < n) {
        out.back()->dropRef();
        out.pop_back();
        ++freeCount;
      }
    };
    for (Step s : {Step{8, 0}, Step{9, 1}, Step{10, 1}, Step{16, 1}}) {
      freeUpTo(s.freeTo);
      EXPECT_EQ(runs, s.runsAfter) << "free count " << s.freeTo;
    }
    while (freeCount > 7) {
      out.push_back(pool.request());
      --freeCount;
    }
    freeUpTo(8);  // a free that leaves 8 clears the mark
    EXPECT_EQ(runs, 1);
    freeUpTo(9);
    EXPECT_EQ(runs, 2) << "the next crossing runs it again";
    freeUpTo(16);
    pool.freeAll();
  });
}

TEST_F(PoolFixture, AllFreeHandlerRunsAtOnceAndWhenThePoolIsComplete) {
  inTask([&] {
    PacketPool pool;
    ASSERT_EQ(pool.allocate(adapter, 2), 0);
    int runs = 0;
    Packet* p = pool.request();
    pool.setAllFreeHandler([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    p->dropRef();
    EXPECT_EQ(runs, 2);
    pool.freeAll();
  });
}

TEST_F(PoolFixture, FreeAllGivesPacketsToTheAdapterAndLatePacketsAreNotUsed) {
  inTask([&] {
    {
      PacketPool pool;
      ASSERT_EQ(pool.allocate(adapter, 4), 0);
      pool.freeAll();
      EXPECT_EQ(adapter->freePackets.size(), 4);
    }
    PacketPool next;
    ASSERT_EQ(next.allocate(adapter, 4), 0);
    EXPECT_EQ(adapter->freePackets.size(), 0) << "the next pool of the adapter takes them";
    EXPECT_EQ(adapter->packetMemory.chunks.size(), 1) << "no new memory";
    // A packet still held when freeAll times out.
    Packet* late = next.request();
    next.freeAll();  // waits its 100 x 100 ms on the virtual clock
    EXPECT_EQ(adapter->freePackets.size(), 3);
    late->dropRef();
    EXPECT_EQ(adapter->freePackets.size(), 4) << "the late packet goes to its adapter, not the retired pool";
    EXPECT_EQ(next.freeCount(), 0);
  });
}

// A handle that sets its pools up again frees them and fills them anew: the
// same pool, filled after its freeAll, serves its packets again and frees
// at once (a retired pool sent them straight back to the adapter and its
// next freeAll waited out the whole 10 s for packets that never came).
TEST_F(PoolFixture, APoolFilledAgainAfterFreeAllServesItsPackets) {
  inTask([&] {
    for (PacketPool* pool : {static_cast<PacketPool*>(new PacketPool()), static_cast<PacketPool*>(new PacketPoolNoReuse())}) {
      ASSERT_EQ(pool->allocate(adapter, 4), 0);
      pool->freeAll();
      ASSERT_EQ(pool->allocate(adapter, 4), 0);
      EXPECT_EQ(pool->freeCount(), 4);
      Packet* p = pool->request();
      ASSERT_NE(p, nullptr);
      p->dropRef();
      EXPECT_EQ(pool->freeCount(), 4) << "a released packet comes home";
      const int64_t before = _taskMasterTime();
      pool->freeAll();
      EXPECT_LT(_taskMasterTime() - before, 1'000'000) << "nothing to wait for";
      delete pool;
    }
  });
}

TEST_F(PoolFixture, PoolOfItsOwnKeepsItsMemoryOutOfTheAdapter) {
  inTask([&] {
    PacketPoolNoReuse own;
    ASSERT_EQ(own.allocate(adapter, 3), 0);
    Packet* p = own.request();
    EXPECT_EQ(p->poolOwned, 1);
    p->dropRef();
    own.freeAll();
    EXPECT_EQ(adapter->freePackets.size(), 0);
  });
}

}  // namespace
}  // namespace QXC
