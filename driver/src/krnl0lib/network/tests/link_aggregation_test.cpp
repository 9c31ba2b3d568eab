// MAC consumers and link aggregation on test adapters: the source address
// rule, rotation over the links, the fifth link refused, frames received
// through redirectors with their link index.
#include "krnl0lib/network/linkaggregation.h"
#include "layer_fixture.h"

namespace QXC {
namespace {

using frames::Bytes;

// Records what reaches the aggregator's upper layers.
class RecordingUpper : public SharedNetConsumer {
 public:
  Type getType() override { return kNetAccess; }
  // Keeps only the link index and not the packet itself, so the tests can compare the order of
  // arrivals. An index of -1 stands for a frame that came through no numbered link.
  void receive(Packet* packet) override { links.push_back(packet->linkIndex); }
  std::vector<int32_t> links;
};

class AggregationFixture : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    for (int i = 0; i < 4; ++i) {
      auto* a = new TestAdapter(64);
      adapters.push_back(a);
      holders.emplace_back(static_cast<Device*>(a));
    }
    // An ASSERT inside the lambda leaves only the lambda, so SetUp itself runs on after a failed
    // configure.
    inTask([&] {
      for (TestAdapter* a : adapters) ASSERT_EQ(a->configure(plainConfig()), 0);
    });
  }
  void TearDown() override {
    // The consumers in refs go first, while the adapters they are attached to are still held. Both
    // lists are emptied in a task and before the base fixture is torn down.
    inTask([&] {
      refs.clear();
      holders.clear();
    });
    NetFixture::TearDown();
  }
  template <typename T>
  T* on(TestAdapter* adapter) {
    auto* c = new T();
    // refs takes the new consumer before attach is tried, so it has an owner even when attach
    // fails. The returned raw pointer is good until TearDown clears refs.
    refs.emplace_back(c);
    EXPECT_EQ(c->attach(adapter), 0);
    return c;
  }
  std::vector<TestAdapter*> adapters;
  std::vector<_Ptr<Device>> holders;
  std::vector<_NetRef> refs;
};

TEST_F(AggregationFixture, AZeroSourceIsFilledAndAPresetOneKept) {
  inTask([&] {
    auto* mac = on<MacConsumer>(adapters[0]);
    PacketPool pool;
    ASSERT_EQ(pool.allocateFor(mac, 2), 0);
    const uint8_t preset[6] = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9A};
    // The pass without a preset comes first, so sentFrames[0] is the frame whose source must be
    // filled in and sentFrames[1] the one whose source must survive. The source address is bytes 6
    // to 11, right behind the destination.
    for (bool withPreset : {false, true}) {
      Packet* p = pool.request();
      std::memcpy(p->data, kBroadcastMac, 6);
      if (withPreset) std::memcpy(p->data + 6, preset, 6);
      p->length = 60;
      mac->send(p);
    }
    adapters[0]->completeAll();
    adapters[0]->_sendPass();
    ASSERT_EQ(adapters[0]->sentFrames.size(), 2u);
    EXPECT_EQ(Bytes(adapters[0]->sentFrames[0].begin() + 6, adapters[0]->sentFrames[0].begin() + 12),
              Bytes(mac->macAddress, mac->macAddress + 6));
    EXPECT_EQ(Bytes(adapters[0]->sentFrames[1].begin() + 6, adapters[0]->sentFrames[1].begin() + 12),
              Bytes(preset, preset + 6));
    EXPECT_EQ(mac->framesSent, 2u);
    pool.freeAll();
  });
}

TEST_F(AggregationFixture, SendsRotateOverTheLinksAndAFifthLinkIsRefused) {
  inTask([&] {
    auto* aggregator = on<LinkAggregator>(adapters[0]);
    std::vector<LinkRedirector*> links;
    for (int i = 1; i <= 3; ++i) {
      links.push_back(on<LinkRedirector>(adapters[size_t(i)]));
      ASSERT_EQ(links.back()->redirect(aggregator), 0);
      EXPECT_EQ(links.back()->linkIndex, i - 1);
      EXPECT_EQ(Bytes(links.back()->macAddress, links.back()->macAddress + 6),
                Bytes(aggregator->macAddress, aggregator->macAddress + 6))
          << "the link accepts the aggregator's address";
    }
    PacketPool pool;
    ASSERT_EQ(pool.allocateFor(aggregator, 8), 0);
    for (uint8_t n = 0; n < 4; ++n) {
      Packet* p = pool.request();
      std::memcpy(p->data, kBroadcastMac, 6);
      // Byte 14 is the first one after the Ethernet header. It carries the frame's number, which
      // the adapter's order list shows again below.
      p->data[14] = n;
      p->length = 60;
      aggregator->send(p);
    }
    // Frame n left on adapter 1 + (n mod 3): links 0, 1, 2, 0.
    EXPECT_EQ(adapters[1]->order, (std::vector<int>{0, 3}));
    EXPECT_EQ(adapters[2]->order, (std::vector<int>{1}));
    EXPECT_EQ(adapters[3]->order, (std::vector<int>{2}));
    EXPECT_TRUE(adapters[0]->order.empty()) << "the aggregator sends only over its links";
    EXPECT_EQ(aggregator->framesSent, 4u);
    // A packet for a given link keeps it.
    Packet* p = pool.request();
    p->data[14] = 9;
    p->length = 60;
    // After links 0, 1, 2, 0 the rotation would go on with link 1. Arrival on adapter 3 therefore
    // shows that the preset index decided, not the turn.
    p->linkIndex = 2;
    aggregator->send(p);
    EXPECT_EQ(adapters[3]->order, (std::vector<int>{2, 9}));
    for (int i = 1; i <= 3; ++i) adapters[size_t(i)]->completeAll(), adapters[size_t(i)]->_sendPass();
    pool.freeAll();

    // The fourth link shares adapter 1 with link 0, so links are counted per redirector and not
    // per adapter. The fifth finds all four places taken, keeps index -1 and leaves linkCount at
    // 4.
    auto* fourth = on<LinkRedirector>(adapters[1]);
    ASSERT_EQ(fourth->redirect(aggregator), 0);
    auto* fifth = on<LinkRedirector>(adapters[2]);
    EXPECT_EQ(fifth->redirect(aggregator), int(QXERROR_ALREADY_IN_USE));
    EXPECT_EQ(fifth->linkIndex, -1);
    EXPECT_EQ(aggregator->linkCount, 4);

    // Frames received through the redirectors reach the aggregator's consumers
    // with their link index; each consumer counts a frame once.
    _NetRef upperRef(new RecordingUpper());
    auto* upper = static_cast<RecordingUpper*>(upperRef.get());
    ASSERT_EQ(aggregator->addConsumer(upper), 0);
    Bytes f = frames::ethernet(aggregator->macAddress, kPeerMac, 0x0800);
    // Pads the frame to 60 bytes, the smallest Ethernet frame without its checksum.
    f.resize(60, 0);
    ASSERT_TRUE(adapters[3]->inject(f));
    adapters[3]->_receivePass();
    ASSERT_TRUE(adapters[0]->inject(f));
    adapters[0]->_receivePass();
    EXPECT_EQ(upper->links, (std::vector<int32_t>{2, -1})) << "link 2, then the aggregator's own adapter";
    EXPECT_EQ(links[2]->framesReceived, 1u);
    // The aggregator counts both ways in: one frame through link 2 and one from its own adapter 0.
    // The redirector counted only the first.
    EXPECT_EQ(aggregator->framesReceived, 2u);
    // The refused fifth still forwards to the aggregator, with link index -1.
    upper->links.clear();
    // Adapter 2 carries link 1 and the refused redirector, so one injected frame reaches the upper
    // consumer twice, as 1 and as -1.
    ASSERT_TRUE(adapters[2]->inject(f));
    adapters[2]->_receivePass();
    EXPECT_EQ(upper->links, (std::vector<int32_t>{1, -1})) << "the link on that adapter, and the refused one";
    EXPECT_EQ(fifth->framesReceived, 1u);
    // The consumer is taken off while upperRef still holds it, since that reference ends with the
    // lambda.
    aggregator->removeConsumer(upper);
  });
}

TEST_F(AggregationFixture, AStandAloneRedirectorCountsAndFansOutItsFrames) {
  inTask([&] {
    // redirect() is not called here, so the redirector has no aggregator: its frames go to its own
    // consumers and the link index stays -1.
    auto* r = on<LinkRedirector>(adapters[1]);
    _NetRef upperRef(new RecordingUpper());
    auto* upper = static_cast<RecordingUpper*>(upperRef.get());
    ASSERT_EQ(r->addConsumer(upper), 0);
    Bytes f = frames::ethernet(r->macAddress, kPeerMac, 0x0800);
    f.resize(60, 0);
    ASSERT_TRUE(adapters[1]->inject(f));
    adapters[1]->_receivePass();
    EXPECT_EQ(upper->links, (std::vector<int32_t>{-1}));
    EXPECT_EQ(r->framesReceived, 1u);
    r->removeConsumer(upper);
  });
}

}  // namespace
}  // namespace QXC
