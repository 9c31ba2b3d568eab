// Frames through the network adapter functions as a kernel DLL uses them:
// two handles on one virtual adapter exchange frames both ways, forged frame
// addresses are refused without touching the driver's packets, and closing
// brings every packet home.
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkapi.h"
#include "network_api_fixture.h"

#include <cstring>

namespace QXC {
namespace {

constexpr int32_t Q = QXF_NO_CHECK;
constexpr int kFramesEachWay = 10000;
constexpr uint16_t kEtherType = 0x88B5;  // local experimental

class NetworkFrames : public NetworkApiFixture {
 protected:
  void SetUp() override {
    NetworkApiFixture::SetUp();
    inTask([&] {
      QXNetworkAdapterConfig c{};
      c.structSize = sizeof c;
      c.recvPoolLength = 8;
      c.sendPoolLength = 8;
      ASSERT_EQ(QX_openNetworkAdapterEx(&a_, 0, &c, 0), 0);
      // The second handle shares the first one's adapter with a consumer of its own.
      c.configFlags = QX_NETWORK_PROMISCUOUS;
      ASSERT_EQ(QX_openNetworkAdapterEx(&b_, a_, &c, 0), 0);
    });
    ASSERT_NE(a_, 0);
    ASSERT_NE(b_, 0);
    objectA_ = static_cast<KrnlNetworkAdapter*>(handles_->reference(a_).get());
    objectB_ = static_cast<KrnlNetworkAdapter*>(handles_->reference(b_).get());
    ASSERT_EQ(objectA_->adapter(), objectB_->adapter()) << "one adapter below both handles";
    EXPECT_EQ(packets_->adapterCount(), 2) << "the network service holds every adapter handle";
  }
  void TearDown() override {
    inTask([&] {
      if (b_ != 0) EXPECT_EQ(QX_closeNetwork(b_, 0), 0);
      if (a_ != 0) EXPECT_EQ(QX_closeNetwork(a_, 0), 0);
    });
    EXPECT_EQ(packets_->adapterCount(), 0);
    NetworkApiFixture::TearDown();
  }

  // Requests a packet on from, writes a frame numbered n to destination and sends it.
  static int32_t sendFrame(int32_t from, const uint8_t* destination, uint32_t n, int32_t length = 64) {
    QXNetworkPacket p{24, 0, 0, 0};
    int32_t code = QX_requestNetworkPacket(from, &p, 0);
    if (code != 0) return code;
    auto* frame = reinterpret_cast<uint8_t*>(p.pData);
    std::memset(frame, 0, size_t(length));
    std::memcpy(frame, destination, 6);
    frame[12] = uint8_t(kEtherType >> 8);
    frame[13] = uint8_t(kEtherType);
    std::memcpy(frame + 14, &n, sizeof n);
    p.length = length;
    return QX_sendNetworkPacket(from, &p, 0);
  }
  // Receives one frame on at and checks its number; releases it.
  static void expectFrame(int32_t at, uint32_t n) {
    QXNetworkPacket p{24, 0, 0, 0};
    ASSERT_EQ(QX_recvNetworkPacket(at, &p, Q), 0) << "frame " << n;
    const auto* frame = reinterpret_cast<const uint8_t*>(p.pData);
    uint32_t got = 0;
    std::memcpy(&got, frame + 14, sizeof got);
    EXPECT_EQ(got, n);
    EXPECT_EQ(p.length, 64);
    EXPECT_EQ(frame[12] << 8 | frame[13], kEtherType);
    ASSERT_EQ(QX_releaseNetworkPacket(at, &p, 0), 0);
  }
  static void expectAllHome(KrnlNetworkQueue* q) {
    EXPECT_EQ(q->sendPool.freeCount(), q->sendPool.total);
    EXPECT_EQ(q->recvPool.freeCount(), q->recvPool.total);
  }

  int32_t a_ = 0, b_ = 0;
  KrnlNetworkAdapter* objectA_ = nullptr;
  KrnlNetworkAdapter* objectB_ = nullptr;
};

TEST_F(NetworkFrames, TenThousandFramesEachWayWithEveryPacketBackInItsPool) {
  inTask([&] {
    QXNetworkPacket none{24, 0, 0, 0};
    // A handle takes frames only once its receive API was used.
    EXPECT_EQ(QX_recvNetworkPacket(a_, &none, Q), 0x170B0000);
    EXPECT_EQ(QX_recvNetworkPacket(b_, &none, Q), 0x170B0000);
    const uint8_t* macA = objectA_->mac()->macAddress;
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (uint32_t n = 0; n < kFramesEachWay; ++n) {
      ASSERT_EQ(sendFrame(a_, broadcast, n), 0) << n;
      expectFrame(b_, n);
      ASSERT_EQ(sendFrame(b_, macA, n + 1000000), 0) << n;
      expectFrame(a_, n + 1000000);
    }
    EXPECT_EQ(QX_recvNetworkPacket(a_, &none, Q), 0x170B0000);
    EXPECT_EQ(QX_recvNetworkPacket(b_, &none, Q), 0x170B0000);
    QXNetworkAdapterState state{42, 0, 0, 0, 0, 0, 0, 0, 0, {}};
    EXPECT_EQ(QX_getNetworkAdapterState(a_, &state, 0), 0);
    EXPECT_EQ(state.sendCount, uint32_t(kFramesEachWay));
    EXPECT_EQ(state.recvCount, uint32_t(kFramesEachWay));
    EXPECT_EQ(state.dropCount, 0u);
    EXPECT_EQ(state.linkState & 1u, 1u);
    EXPECT_EQ(0, std::memcmp(state.macAddress, macA, 6));
    expectAllHome(objectA_);
    expectAllHome(objectB_);
  });
}

TEST_F(NetworkFrames, ForgedFrameAddressesAreRefusedAndThePacketsStayAsTheyWere) {
  inTask([&] {
    QXNetworkPacket held{24, 0, 0, 0};
    ASSERT_EQ(QX_requestNetworkPacket(a_, &held, 0), 0);
    const int32_t freeBefore = objectA_->sendPool.freeCount();
    const uint64_t local = reinterpret_cast<uint64_t>(&held);
    struct Forged {
      const char* what;
      uint64_t address;
    };
    const Forged forged[] = {
        {"inside the frame, not its start", held.pData + 1},
        {"where a header would lie in front of the frame", held.pData - kPacketHeaderBytes},
        {"the packet's header", reinterpret_cast<uint64_t>(objectA_->lent.find(held.pData))},
        {"a kernel address outside every pool", local},
        {"null", 0},
    };
    for (const Forged& f : forged) {
      for (bool send : {false, true}) {
        ReportedErrors::clear();
        QXNetworkPacket p{24, 60, f.address, 0};
        const int32_t code = send ? QX_sendNetworkPacket(a_, &p, 0) : QX_releaseNetworkPacket(a_, &p, 0);
        EXPECT_EQ(code, 0x10060000) << f.what;
        EXPECT_TRUE(reported(0x10060000, "Packet not held by the application")) << f.what;
        EXPECT_EQ(objectA_->sendPool.freeCount(), freeBefore) << f.what;
      }
    }
    // A frame address that belongs to the other handle is not this one's to give back.
    QXNetworkPacket other = held;
    EXPECT_EQ(QX_releaseNetworkPacket(b_, &other, Q), 0x10060000);
    // The real one goes back once; a second release of it is refused.
    EXPECT_EQ(QX_releaseNetworkPacket(a_, &held, 0), 0);
    EXPECT_EQ(QX_releaseNetworkPacket(a_, &held, Q), 0x10060000);
    EXPECT_EQ(QX_sendNetworkPacket(a_, &held, Q), 0x10060000);
  });
}

TEST_F(NetworkFrames, SendLimitsAndExhaustedPools) {
  inTask([&] {
    QXNetworkPacket p{24, 0, 0, 0};
    ASSERT_EQ(QX_requestNetworkPacket(a_, &p, 0), 0);
    // One byte above the maximum packet size: refused, and the packet stays the caller's.
    p.length = 1519;
    EXPECT_EQ(QX_sendNetworkPacket(a_, &p, Q), 0x10063000);
    EXPECT_EQ(QX_releaseNetworkPacket(a_, &p, 0), 0);
    // The send pool of 8 runs dry without QXF_WAIT.
    QXNetworkPacket taken[8];
    for (auto& t : taken) {
      t = QXNetworkPacket{24, 0, 0, 0};
      ASSERT_EQ(QX_requestNetworkPacket(a_, &t, 0), 0);
    }
    ReportedErrors::clear();
    EXPECT_EQ(QX_requestNetworkPacket(a_, &p, 0), 0x104E0000);
    EXPECT_TRUE(reported(0x104E0000, "No packets available"));
    for (auto& t : taken) EXPECT_EQ(QX_releaseNetworkPacket(a_, &t, 0), 0);
    // A receiver that holds its whole receive pool drops the next frame and counts it.
    QXNetworkPacket none{24, 0, 0, 0};
    EXPECT_EQ(QX_recvNetworkPacket(b_, &none, Q), 0x170B0000);
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    QXNetworkPacket kept[8];
    for (uint32_t n = 0; n < 8; ++n) {
      ASSERT_EQ(sendFrame(a_, broadcast, n), 0);
      kept[n] = QXNetworkPacket{24, 0, 0, 0};
      ASSERT_EQ(QX_recvNetworkPacket(b_, &kept[n], 0), 0);
    }
    ASSERT_EQ(sendFrame(a_, broadcast, 8), 0);
    EXPECT_EQ(objectB_->dropCount, 1);
    EXPECT_EQ(QX_recvNetworkPacket(b_, &none, Q), 0x170B0000);
    EXPECT_EQ(QX_releaseNetworkPacket(b_, &kept[0], 0), 0);
    ASSERT_EQ(sendFrame(a_, broadcast, 9), 0);
    expectFrame(b_, 9);
    for (int n = 1; n < 8; ++n) EXPECT_EQ(QX_releaseNetworkPacket(b_, &kept[n], 0), 0);
    QXNetworkAdapterState state{42, 0, 0, 0, 0, 0, 0, 0, 0, {}};
    EXPECT_EQ(QX_getNetworkAdapterState(b_, &state, 0), 0);
    EXPECT_EQ(state.dropCount, 1u);
    expectAllHome(objectA_);
    expectAllHome(objectB_);
  });
}

}  // namespace
}  // namespace QXC

namespace QXC {
namespace {

// A driver whose counters read as id x 10 each time, but for the two ids it
// has no counter for.
class CountingStatistics : public TestAdapter {
 public:
  int readStatistic(uint32_t id, uint64_t* value) override {
    if (id == 10 || id == 18 || id > 25) return QXERROR_FEATURE_NOT_SUPPORTED;
    *value = uint64_t(id) * 10;
    return 0;
  }
};

TEST_F(NetworkFrames, StatisticsOneToTwentyFiveAccumulatePerAdapterAndResetWithAbort) {
  auto* driver = new CountingStatistics();
  _Ptr<Device> counting = static_cast<Device*>(driver);
  inTask([&] {
    ASSERT_EQ(driver->configure(plainConfig()), 0);
    // The handles read the statistics of the adapter below them.
    _Ptr<Device> virtualAdapter = objectA_->networkAdapter;
    objectA_->networkAdapter = counting;
    objectB_->networkAdapter = counting;
    for (int32_t id = 1; id <= 25; ++id) {
      uint64_t value = 7;
      const bool counted = id != 10 && id != 18;
      ReportedErrors::clear();
      EXPECT_EQ(QX_getNetworkStatistic(a_, id, &value, Q), counted ? 0 : 0x10550000) << id;
      if (!counted) {
        EXPECT_TRUE(reported(0x10550000, "Failed to get statistic value")) << id;
        continue;
      }
      EXPECT_EQ(value, uint64_t(id) * 10) << id;
      // The other handle on the same adapter sees the same total grow.
      EXPECT_EQ(QX_getNetworkStatistic(b_, id, &value, 0), 0);
      EXPECT_EQ(value, uint64_t(id) * 20) << id;
      // QXF_ABORT resets the total for everyone; the value read with it is dropped.
      EXPECT_EQ(QX_getNetworkStatistic(a_, id, &value, QXF_ABORT), 0);
      EXPECT_EQ(value, 0u) << id;
      EXPECT_EQ(QX_getNetworkStatistic(b_, id, &value, 0), 0);
      EXPECT_EQ(value, uint64_t(id) * 10) << id;
    }
    objectA_->networkAdapter = virtualAdapter;
    objectB_->networkAdapter = virtualAdapter;
    counting.reset();
  });
}

}  // namespace
}  // namespace QXC

namespace QXC {
namespace {

TEST_F(NetworkFrames, ClosingAHandleBringsHomeWhatItsCallerStillHeld) {
  inTask([&] {
    int32_t c = 0;
    QXNetworkAdapterConfig config{};
    config.structSize = sizeof config;
    config.configFlags = QX_NETWORK_PROMISCUOUS;
    config.recvPoolLength = 4;
    config.sendPoolLength = 4;
    ASSERT_EQ(QX_openNetworkAdapterEx(&c, a_, &config, 0), 0);
    QXNetworkPacket requested{24, 0, 0, 0}, received{24, 0, 0, 0};
    EXPECT_EQ(QX_recvNetworkPacket(c, &received, Q), 0x170B0000);
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(sendFrame(a_, broadcast, 1), 0);
    ASSERT_EQ(QX_recvNetworkPacket(c, &received, 0), 0);
    ASSERT_EQ(QX_requestNetworkPacket(c, &requested, 0), 0);
    NetworkAdapter* adapter = objectA_->adapter();
    const int32_t lateBefore = adapter->lateMemory.size();
    EXPECT_EQ(QX_closeNetwork(c, 0), 0);
    // Every packet was home when the pools went: no memory was left to the adapter.
    EXPECT_EQ(adapter->lateMemory.size(), lateBefore);
    // The sender's pool is whole again too.
    expectAllHome(objectA_);
  });
}

}  // namespace
}  // namespace QXC
