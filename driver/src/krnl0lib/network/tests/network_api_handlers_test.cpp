// Handlers, waiting requests and VLANs through the network adapter functions,
// called from real-time tasks: received frames and the send pool's events
// signal what is installed, a waiting request wakes when packets come home or
// fails when aborted, and two VLAN handles exchange tagged frames.
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkapi.h"
#include "network_api_fixture.h"

#include <atomic>
#include <cstring>

namespace QXC {
namespace {

// Each test runs on two adapter handles over one adapter, where a frame sent on the first is
// delivered to the second before the send call returns. The tests therefore check counters and
// queues straight after sending, without waiting. Signal objects installed as handlers record the
// event code and handle they were given, and the tests read those back. Only the waiting requests
// need a second task, which the test body must await because that task writes to the test's own
// variables.
constexpr int32_t Q = QXF_NO_CHECK;

// A signal object that counts what reaches it and the event code it saw.
class CountingSignal final : public KrnlSignal {
 public:
  static constexpr int32_t kType = kTypeRing0CallBack;
  using KrnlSignal::KrnlSignal;
  // The context carries two words, the event code first and then the handle the event belongs to.
  // The count is raised after both are stored, so whoever sees a new count also sees the matching
  // code and handle. The context is released here, after its words have been copied out.
  int32_t signal(CallContext* context, int32_t) override {
    int32_t words[2] = {};
    context->getContext(words);
    lastCode = words[0];
    lastHandle = words[1];
    ++count;
    context->release();
    return 0;
  }
  std::atomic<int> count{0};
  std::atomic<int32_t> lastCode{0}, lastHandle{0};
};

class NetworkHandlers : public NetworkApiFixture {
 protected:
  void SetUp() override {
    NetworkApiFixture::SetUp();
    // A failed ASSERT inside the lambda leaves only the lambda, so either handle can still be 0
    // afterwards, which is why TearDown tests each one before closing it.
    inTask([&] {
      QXNetworkAdapterConfig c{};
      c.structSize = sizeof c;
      c.recvPoolLength = 8;
      c.sendPoolLength = 8;
      ASSERT_EQ(QX_openNetworkAdapterEx(&a_, 0, &c, 0), 0);
      c.configFlags = QX_NETWORK_PROMISCUOUS;
      ASSERT_EQ(QX_openNetworkAdapterEx(&b_, a_, &c, 0), 0);
      for (CountingSignal** s : {&first_, &second_}) {
        ASSERT_EQ(_allocHandle(s, _string<char>(), 0u), 0);
        // The base fixture closes what is in others_, and does so after this class has closed the
        // adapter handles, so a signal outlives the handles it may be installed on.
        others_.push_back(*s);
      }
    });
  }
  void TearDown() override {
    inTask([&] {
      if (b_ != 0) EXPECT_EQ(QX_closeNetwork(b_, 0), 0);
      if (a_ != 0) EXPECT_EQ(QX_closeNetwork(a_, 0), 0);
    });
    NetworkApiFixture::TearDown();
  }

  // A frame to everyone; on a VLAN handle (tags) the tag room after the
  // source address is left for the VLAN layer to fill.
  static int32_t sendFrame(int32_t from, uint8_t tag, int tags = 0) {
    QXNetworkPacket p{24, 0, 0, 0};
    int32_t code = QX_requestNetworkPacket(from, &p, 0);
    if (code != 0) return code;
    auto* frame = reinterpret_cast<uint8_t*>(p.pData);
    std::memset(frame, 0xFF, 6);
    frame[12 + 4 * tags] = 0x88;
    frame[13 + 4 * tags] = 0xB5;
    frame[14 + 4 * tags] = tag;
    p.length = 60;
    return QX_sendNetworkPacket(from, &p, 0);
  }

  int32_t a_ = 0, b_ = 0;
  CountingSignal* first_ = nullptr;
  CountingSignal* second_ = nullptr;
};

TEST_F(NetworkHandlers, ReceiveSignalsSecondSignalRefusedRemoveAndInstallAgain) {
  inTask([&] {
    ASSERT_EQ(QX_installNetworkHandler(b_, QX_NETWORK_RECV, first_->handle, 0), 0);
    ReportedErrors::clear();
    EXPECT_EQ(QX_installNetworkHandler(b_, QX_NETWORK_RECV, second_->handle, 0), 0x10190000);
    EXPECT_TRUE(reported(0x10190000, "Signal has already been installed. Uninstall first."));
    // Three frames fit into the receive pool of 8, so none is dropped although nothing is received
    // until the loop below.
    for (uint8_t n = 0; n < 3; ++n) ASSERT_EQ(sendFrame(a_, n), 0);
    EXPECT_EQ(first_->count.load(), 3);
    EXPECT_EQ(first_->lastCode.load(), QX_NETWORK_RECV);
    EXPECT_EQ(first_->lastHandle.load(), b_);
    // The handler alone made the handle take the frames.
    for (uint8_t n = 0; n < 3; ++n) {
      QXNetworkPacket p{24, 0, 0, 0};
      ASSERT_EQ(QX_recvNetworkPacket(b_, &p, 0), 0);
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(p.pData)[14], n);
      EXPECT_EQ(QX_releaseNetworkPacket(b_, &p, 0), 0);
    }
    // A signal handle of 0 uninstalls. Without this step the next installation would be refused
    // like the one above.
    EXPECT_EQ(QX_installNetworkHandler(b_, QX_NETWORK_RECV, 0, 0), 0);
    EXPECT_EQ(QX_installNetworkHandler(b_, QX_NETWORK_RECV, second_->handle, 0), 0);
    ASSERT_EQ(sendFrame(a_, 9), 0);
    EXPECT_EQ(first_->count.load(), 3);
    EXPECT_EQ(second_->count.load(), 1);
    // Frame 9 was signalled but never received, so it is still queued; this command discards it.
    EXPECT_EQ(QX_execNetworkCommand(b_, QX_NETWORK_CLEAR_RECV_QUEUE, nullptr, 0), 0);
    EXPECT_EQ(QX_installNetworkHandler(b_, QX_NETWORK_RECV, 0, 0), 0);
  });
}

TEST_F(NetworkHandlers, SendCompleteSignalsAtInstallationAndWhenEveryPacketIsBack) {
  inTask([&] {
    ASSERT_EQ(QX_installNetworkHandler(a_, QX_NETWORK_SEND_COMPLETE, first_->handle, 0), 0);
    EXPECT_EQ(first_->count.load(), 1) << "signalled once at installation";
    EXPECT_EQ(first_->lastCode.load(), QX_NETWORK_SEND_COMPLETE);
    ASSERT_EQ(sendFrame(a_, 1), 0);
    // The virtual adapter loops the frame back at once: the pool is whole again.
    EXPECT_GE(first_->count.load(), 2);
    EXPECT_EQ(QX_installNetworkHandler(a_, QX_NETWORK_SEND_COMPLETE, 0, 0), 0);
    // 0x704 is an event code the function refuses, even with a valid signal handle.
    EXPECT_EQ(QX_installNetworkHandler(a_, 0x704, first_->handle, Q), 0x10062000);
  });
}

TEST_F(NetworkHandlers, AWaitingRequestWakesWhenPacketsComeHomeAndFailsWhenAborted) {
  std::atomic<int32_t> waited{-1};
  std::atomic<bool> done{false};
  inTask([&] {
    QXNetworkPacket taken[8];
    // Taking all 8 send packets leaves the pool empty, so a request with QXF_WAIT has to block.
    for (auto& t : taken) {
      t = QXNetworkPacket{24, 0, 0, 0};
      ASSERT_EQ(QX_requestNetworkPacket(a_, &t, 0), 0);
    }
    // A higher task waits for a packet; this one aborts the wait.
    task(120, [&] {
      QXNetworkPacket p{24, 0, 0, 0};
      // The result is stored before done is set, so once done reads true the code in waited
      // belongs to this request.
      waited = QX_requestNetworkPacket(a_, &p, QXF_WAIT | Q);
      done = true;
    })->trigger();
    EXPECT_FALSE(done.load());
    // With QXF_ABORT no packet is handed out, so the packet pointer may be null. The call itself
    // returns 0; the waiting request is the one that fails, with 0x10220000.
    EXPECT_EQ(QX_requestNetworkPacket(a_, nullptr, QXF_ABORT), 0);
    ASSERT_TRUE(awaitInTask([&] { return done.load(); }));
    EXPECT_EQ(waited.load(), 0x10220000);
    // Again, and this time more than half of the pool comes home.
    done = false;
    // Declared outside the waiting task because this task gives the packet back after the other
    // has ended.
    QXNetworkPacket got{24, 0, 0, 0};
    task(120, [&] {
      waited = QX_requestNetworkPacket(a_, &got, QXF_WAIT | Q);
      done = true;
    })->trigger();
    EXPECT_FALSE(done.load());
    // Four of 8 packets would be exactly half, so five are released. The waiter then takes one,
    // leaving 4 free and 4 held: got and taken[5] to taken[7], all released below.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(QX_releaseNetworkPacket(a_, &taken[i], 0), 0);
    ASSERT_TRUE(awaitInTask([&] { return done.load(); }));
    EXPECT_EQ(waited.load(), 0);
    EXPECT_EQ(QX_releaseNetworkPacket(a_, &got, 0), 0);
    for (int i = 5; i < 8; ++i) EXPECT_EQ(QX_releaseNetworkPacket(a_, &taken[i], 0), 0);
  });
}

TEST_F(NetworkHandlers, TwoVlanHandlesExchangeTaggedFramesAndAVlanWithoutPoolsDropsThem) {
  inTask([&] {
    int32_t v1 = 0, v2 = 0, empty = 0, other = 0, third = 0;
    // A third handle on the adapter with a consumer of its own carries the VLAN without pools.
    QXNetworkAdapterConfig promiscuous{};
    promiscuous.structSize = sizeof promiscuous;
    promiscuous.configFlags = QX_NETWORK_PROMISCUOUS;
    ASSERT_EQ(QX_openNetworkAdapterEx(&third, a_, &promiscuous, 0), 0);
    QXNetworkVlanConfig c{24, 100, 3, 0, 8, 8};
    ASSERT_EQ(QX_openNetworkVlan(&v1, a_, &c, 0), 0);
    ASSERT_EQ(QX_openNetworkVlan(&v2, b_, &c, 0), 0);
    QXNetworkVlanConfig none{24, 100, 0, 0, 0, 0};
    ASSERT_EQ(QX_openNetworkVlan(&empty, third, &none, 0), 0);
    QXNetworkVlanConfig elsewhere{24, 200, 0, 0, 8, 8};
    ASSERT_EQ(QX_openNetworkVlan(&other, b_, &elsewhere, 0), 0);
    QXNetworkPacket p{24, 0, 0, 0};
    // No frame is there yet, but this first receive call makes each handle start taking frames.
    // Without it the drop count of 20 checked below would not build up.
    for (int32_t h : {v2, empty, other}) EXPECT_EQ(QX_recvNetworkPacket(h, &p, Q), 0x170B0000);
    int32_t size = 0;
    EXPECT_EQ(QX_execNetworkCommand(v1, QX_NETWORK_GET_MAX_PACKET_SIZE, &size, 0), 0);
    // The same limit as on the adapter handle itself.
    EXPECT_EQ(size, 1518);
    for (uint8_t n = 0; n < 20; ++n) {
      ASSERT_EQ(sendFrame(v1, n, 1), 0);
      QXNetworkPacket r{24, 0, 0, 0};
      ASSERT_EQ(QX_recvNetworkPacket(v2, &r, 0), 0) << int(n);
      const auto* frame = reinterpret_cast<const uint8_t*>(r.pData);
      // Received with its tag: id 100, priority 3, then the EtherType.
      EXPECT_EQ(frame[12] << 8 | frame[13], 0x8100);
      // Priority 3 sits in the top three bits: 3 << 13 is 24576, plus id 100 gives 24676, or
      // 0x6064.
      EXPECT_EQ((frame[14] << 8 | frame[15]), (3 << 13) | 100);
      EXPECT_EQ(frame[16] << 8 | frame[17], 0x88B5);
      EXPECT_EQ(frame[18], n);
      EXPECT_EQ(QX_releaseNetworkPacket(v2, &r, 0), 0);
    }
    EXPECT_EQ(QX_recvNetworkPacket(other, &p, Q), 0x170B0000) << "another VLAN sees nothing";
    EXPECT_EQ(QX_recvNetworkPacket(empty, &p, Q), 0x170B0000) << "no receive packets: every frame dropped";
    auto* emptyObject = static_cast<KrnlNetworkQueue*>(handles_->reference(empty).get());
    EXPECT_EQ(emptyObject->dropCount, 20);
    // The VLAN handles go before third, the adapter handle that one of them was opened on; a_ and
    // b_ follow in TearDown.
    for (int32_t h : {other, empty, v2, v1, third}) EXPECT_EQ(QX_closeNetwork(h, 0), 0);
  });
}

TEST_F(NetworkHandlers, AggregationRefusals) {
  inTask([&] {
    int32_t virtualAdapter = 0, link = 0, ip = 0;
    ASSERT_EQ(QX_openNetworkAdapterEx(&virtualAdapter, 0, nullptr, 0), 0);
    ASSERT_EQ(QX_openNetworkAdapterEx(&link, 0, nullptr, 0), 0);
    ASSERT_EQ(QX_openNetworkAdapterEx(&ip, 0, nullptr, 0), 0);
    const uint8_t config[12] = {169, 254, 27, 9, 255, 255, 0, 0};
    ASSERT_EQ(QX_execNetworkCommand(ip, QX_NETWORK_SET_IP_CONFIG, const_cast<uint8_t*>(config), 0), 0);
    // The two IPv4 refusals come first, and the success after them shows that a refused call
    // leaves virtualAdapter free to aggregate.
    EXPECT_EQ(QX_aggregateNetworkAdapter(ip, link, Q), 0x10194000) << "the aggregating handle has IPv4";
    EXPECT_EQ(QX_aggregateNetworkAdapter(virtualAdapter, ip, Q), 0x10194000) << "the link has IPv4";
    EXPECT_EQ(QX_aggregateNetworkAdapter(virtualAdapter, link, 0), 0);
    // This refusal and the next depend on the aggregation just made: link now belongs to
    // virtualAdapter, so it can neither be added again nor aggregate others.
    EXPECT_EQ(QX_aggregateNetworkAdapter(virtualAdapter, link, Q), 0x10193000) << "the same link twice";
    EXPECT_EQ(QX_aggregateNetworkAdapter(link, virtualAdapter, Q), 0x10191000) << "a link aggregating";
    EXPECT_EQ(QX_aggregateNetworkAdapter(virtualAdapter, virtualAdapter, Q), 0x10112000) << "itself";
    for (int32_t h : {ip, link, virtualAdapter}) EXPECT_EQ(QX_closeNetwork(h, 0), 0);
  });
}

}  // namespace
}  // namespace QXC
