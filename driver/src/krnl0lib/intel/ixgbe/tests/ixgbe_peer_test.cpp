// The ixgbe adapter on its register model against the Linux stack in a
// network namespace of this run's own, over the switch and a veth pair: ARP
// and ping answered by Linux, then frames each way, counted at both ends.
#include "ixgbe_model_fixture.h"

#include "../../../network/tests/command_output.h"
#include "../../../network/tests/layer_frames.h"
#include "net/linux_bridge.h"
#include "../../tests/peer_frame_sender.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace QXC {
namespace {

namespace dx = devices::ixgbe;

const uint8_t kOurIp[4] = {169, 254, 32, 1};
const uint8_t kPeerIp[4] = {169, 254, 32, 2};
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kZero[6] = {};
constexpr int kFrames = 3000;
constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherType

struct PeerCase {
  const char* name;
  const dx::IxgbeProfile* profile;
};

class IXGbePeer : public IXGbeModelFixture, public ::testing::WithParamInterface<PeerCase> {
 protected:
  IXGbePeer() { profile_ = GetParam().profile; }
};

TEST_P(IXGbePeer, ArpPingAndFramesEachWayWithTheLinuxStack) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string ns = "oxg" + tag, hostEnd = "oxgh" + tag, peerEnd = "oxgp" + tag;
  net::PeerNamespace peer(ns, hostEnd, peerEnd, "169.254.32.2/16");
  ASSERT_TRUE(peer.ready());
  net::LinuxBridge bridge(wire_, hostEnd);
  ASSERT_TRUE(bridge.isOpen());
  auto peerCounter = [&](const char* counter) {
    const std::string text =
        runAndRead("ip netns exec " + ns + " cat /sys/class/net/" + peerEnd + "/statistics/" + counter);
    return std::strtoull(text.c_str(), nullptr, 10);
  };

  IntelXGbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef ref;
  RecordingConsumer* me = nullptr;
  PacketPool tx;
  openWithConsumer(adapter, holder, ref, me);
  ASSERT_NE(me, nullptr);
  inTask([&] {
    ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
    ASSERT_EQ(me->attach(adapter), 0);
  });
  whileAdvancing([&] { ASSERT_EQ(tx.allocateFor(me, 64), 0) << reports(); });
  ASSERT_FALSE(HasFatalFailure());

  uint8_t peerMac[6] = {};
  auto sendFrame = [&](const std::vector<uint8_t>& f) {
    Packet* p = tx.request();
    if (p == nullptr) return false;
    std::memcpy(p->data, f.data(), f.size());
    p->length = uint32_t(f.size());
    me->send(p);
    return true;
  };
  auto findFrame = [&](auto match) -> const std::vector<uint8_t>* {
    for (const auto& f : me->frames) {
      if (match(f)) return &f;
    }
    return nullptr;
  };
  inTask([&] {
    ASSERT_TRUE(sendFrame(frames::arp(kBroadcast, 1, adapter->macAddress, kOurIp, kZero, kPeerIp)));
    const std::vector<uint8_t>* reply = nullptr;
    ASSERT_TRUE(awaitInTask([&] {
      reply = findFrame([](const std::vector<uint8_t>& f) {
        return f.size() >= 42 && frames::be16(&f[12]) == 0x0806 && frames::be16(&f[20]) == 2 &&
               std::memcmp(&f[28], kPeerIp, 4) == 0;
      });
      return reply != nullptr;
    })) << "no ARP reply from the namespace";
    std::memcpy(peerMac, &(*reply)[22], 6);
    // The controller inserts the IPv4 header checksum: Linux answers only a correct one.
    ASSERT_TRUE(sendFrame(frames::ipv4(frames::ethernet(peerMac, adapter->macAddress, 0x0800), kOurIp, kPeerIp, 1,
                                       frames::icmpEcho(8, 0x32, 1, 32))));
    ASSERT_TRUE(awaitInTask([&] {
      return findFrame([](const std::vector<uint8_t>& f) {
               return f.size() >= 42 && frames::be16(&f[12]) == 0x0800 && f[23] == 1 && f[34] == 0;
             }) != nullptr;
    })) << "no echo reply";
  });
  ASSERT_FALSE(HasFatalFailure());

  const uint64_t peerBefore = peerCounter("rx_packets");
  inTask([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> f = frames::ethernet(peerMac, adapter->macAddress, kTestType);
      f.resize(60, uint8_t(i));
      while (!sendFrame(f)) ASSERT_TRUE(awaitInTask([&] { return tx.freeCount() > 0; }));
    }
    ASSERT_TRUE(awaitInTask([&] { return tx.freeCount() == 64; }));
  });
  uint64_t peerReceived = 0;
  for (int i = 0; i < 200 && (peerReceived = peerCounter("rx_packets") - peerBefore) < uint64_t(kFrames); ++i) {
    usleep(10000);
  }
  EXPECT_GE(peerReceived, uint64_t(kFrames));

  me->frames.clear();
  EXPECT_EQ(sendFramesFromPeer(peer, peerEnd, adapter->macAddress, kFrames, 100, 20), 0);
  inTask([&] {
    EXPECT_TRUE(awaitInTask([&] {
      int n = 0;
      for (const auto& f : me->frames) n += f.size() >= 18 && frames::be16(&f[12]) == kTestType;
      return n >= kFrames;
    }));
  });
  int received = 0;
  uint32_t expected = 0;
  bool inOrder = true;
  for (const auto& f : me->frames) {
    if (f.size() < 18 || frames::be16(&f[12]) != kTestType) continue;
    const uint32_t n = uint32_t(f[14]) << 24 | uint32_t(f[15]) << 16 | uint32_t(f[16]) << 8 | f[17];
    inOrder &= n == expected++;
    ++received;
  }
  EXPECT_EQ(received, kFrames) << "missed by the model: " << model_->framesDropped();
  EXPECT_TRUE(inOrder);

  inTask([&] { ref.reset(); });
  whileAdvancing([&] {
    tx.freeAll();
    disconnectInterrupt();
    holder.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(Profiles, IXGbePeer,
                         ::testing::Values(PeerCase{"SFP82599", &dx::sfpProfile82599()},
                                           PeerCase{"X540", &dx::x540Profile()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QXC
