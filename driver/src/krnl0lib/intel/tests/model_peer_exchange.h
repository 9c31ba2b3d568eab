// An Intel adapter on its register model against the Linux stack in a
// network namespace of this run's own, over the switch and a veth pair: ARP
// and ping answered by Linux, then frames each way, counted at both ends.
#pragma once

#include "../../network/tests/command_output.h"
#include "../../network/tests/layer_frames.h"
#include "net/linux_bridge.h"
#include "peer_frame_sender.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace QXC {

// What differs between the families' runs.
struct PeerExchange {
  const char* names;    // prefix of the namespace and interface names
  uint8_t subnet;       // 169.254.subnet.1 is ours, .2 the peer's
  uint16_t echoId;      // of our ping
  int frames;           // sent each way
  int burst, pauseMs;   // pacing of the peer's sender
  bool linkUpWhenOpen;  // the open returns only once the link is up
};

template <class Fixture>
class ModelPeerTest : public Fixture {
 protected:
  using Adapter = typename Fixture::Adapter;
  static constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherType
  static constexpr int kPackets = 64;

  // A family's own counts around the frames from the peer.
  virtual void beforeFramesFromPeer() {}
  virtual void afterFramesFromPeer() {}

  void exchangeWithLinuxPeer(const PeerExchange& run) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // Other runs may use the same test at once.
    const std::string tag = std::to_string(getpid() % 100000);
    const std::string ns = run.names + ("n" + tag), hostEnd = run.names + ("h" + tag),
                      peerEnd = run.names + ("p" + tag);
    const uint8_t ourIp[4] = {169, 254, run.subnet, 1};
    const uint8_t peerIp[4] = {169, 254, run.subnet, 2};
    net::PeerNamespace peer(ns, hostEnd, peerEnd, "169.254." + std::to_string(run.subnet) + ".2/16");
    ASSERT_TRUE(peer.ready());
    net::LinuxBridge bridge(this->wire_, hostEnd);
    ASSERT_TRUE(bridge.isOpen());
    auto peerCounter = [&](const char* counter) {
      const std::string text =
          runAndRead("ip netns exec " + ns + " cat /sys/class/net/" + peerEnd + "/statistics/" + counter);
      return std::strtoull(text.c_str(), nullptr, 10);
    };

    Adapter* adapter = nullptr;
    _Ptr<Device> holder;
    ASSERT_EQ(this->openAdapter(adapter, holder), 0) << this->reports();
    if (run.linkUpWhenOpen) {
      ASSERT_TRUE(adapter->isLinkUp());
    }
    _NetRef ref(new RecordingConsumer());
    auto* me = static_cast<RecordingConsumer*>(ref.get());
    PacketPool tx;
    this->inTask([&] {
      ASSERT_TRUE(this->awaitInTask([&] { return adapter->isLinkUp(); }));
      ASSERT_EQ(me->attach(adapter), 0);
    });
    this->whileAdvancing([&] { ASSERT_EQ(tx.allocateFor(me, kPackets), 0) << this->reports(); });
    ASSERT_FALSE(this->HasFatalFailure());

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
    this->inTask([&] {
      const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      const uint8_t unknown[6] = {};
      ASSERT_TRUE(sendFrame(frames::arp(broadcast, 1, adapter->macAddress, ourIp, unknown, peerIp)));
      const std::vector<uint8_t>* reply = nullptr;
      ASSERT_TRUE(this->awaitInTask([&] {
        reply = findFrame([&](const std::vector<uint8_t>& f) {
          return f.size() >= 42 && frames::be16(&f[12]) == 0x0806 && frames::be16(&f[20]) == 2 &&
                 std::memcmp(&f[28], peerIp, 4) == 0;
        });
        return reply != nullptr;
      })) << "no ARP reply from the namespace";
      std::memcpy(peerMac, &(*reply)[22], 6);
      ASSERT_TRUE(sendFrame(frames::ipv4(frames::ethernet(peerMac, adapter->macAddress, 0x0800), ourIp, peerIp, 1,
                                         frames::icmpEcho(8, run.echoId, 1, 32))));
      ASSERT_TRUE(this->awaitInTask([&] {
        return findFrame([](const std::vector<uint8_t>& f) {
                 return f.size() >= 42 && frames::be16(&f[12]) == 0x0800 && f[23] == 1 && f[34] == 0;
               }) != nullptr;
      })) << "no echo reply";
    });
    ASSERT_FALSE(this->HasFatalFailure());

    // To the peer: counted by the peer's interface.
    const uint64_t peerBefore = peerCounter("rx_packets");
    this->inTask([&] {
      for (int i = 0; i < run.frames; ++i) {
        std::vector<uint8_t> f = frames::ethernet(peerMac, adapter->macAddress, kTestType);
        f.resize(60, uint8_t(i));
        while (!sendFrame(f)) ASSERT_TRUE(this->awaitInTask([&] { return tx.freeCount() > 0; }));
      }
      ASSERT_TRUE(this->awaitInTask([&] { return tx.freeCount() == kPackets; }));
    });
    uint64_t peerReceived = 0;
    for (int i = 0; i < 200 && (peerReceived = peerCounter("rx_packets") - peerBefore) < uint64_t(run.frames); ++i)
      usleep(10000);
    EXPECT_GE(peerReceived, uint64_t(run.frames));

    // From the peer: a raw socket in the namespace sends in paced bursts (the
    // bridge's packet socket holds a few hundred frames while its thread
    // waits for a CPU). The frames list is the stack's: read it in tasks.
    this->inTask([&] { me->frames.clear(); });
    const int modelBefore = this->model_->framesReceived();
    beforeFramesFromPeer();
    EXPECT_EQ(sendFramesFromPeer(peer, peerEnd, adapter->macAddress, run.frames, run.burst, run.pauseMs), 0);
    int received = 0;
    bool inOrder = true;
    this->inTask([&] {
      EXPECT_TRUE(this->awaitInTask([&] {
        int n = 0;
        for (const auto& f : me->frames) n += f.size() >= 18 && frames::be16(&f[12]) == kTestType;
        return n >= run.frames;
      }));
      uint32_t expected = 0;
      for (const auto& f : me->frames) {
        if (f.size() < 18 || frames::be16(&f[12]) != kTestType) continue;
        const uint32_t n = uint32_t(f[14]) << 24 | uint32_t(f[15]) << 16 | uint32_t(f[16]) << 8 | f[17];
        inOrder &= n == expected++;
        ++received;
      }
    });
    EXPECT_EQ(received, run.frames) << "dropped by the model: " << this->model_->framesDropped()
                                    << ", reached the model: " << this->model_->framesReceived() - modelBefore;
    EXPECT_TRUE(inOrder);
    afterFramesFromPeer();

    this->inTask([&] { ref.reset(); });
    this->whileAdvancing([&] { tx.freeAll(); });
    this->closeAdapter(holder);
  }
};

}  // namespace QXC
