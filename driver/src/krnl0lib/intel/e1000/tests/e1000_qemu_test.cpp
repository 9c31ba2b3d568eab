// The Pro/1000 MAC classes against QEMU's own controller models (82540EM,
// 82544GC, 82545EM and the 82574L of e1000e), driven over qtest with the
// rings in the shared guest RAM, and QEMU's tap joined by a bridge to the
// Linux stack in a namespace of the test's own: reset, the station address
// from the NVM, the PHY id, link, ARP and ICMP echo with the Linux peer, and
// frames counted each way without loss.
#include "../../../network/tests/layer_frames.h"
#include "../../tests/qemu_nic_fixture.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/network/adapterfactory.h"
#include "krnl0lib/intel/e1000/intelpro1000nicadapter.h"
#include "net/command_output.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

using Clock = std::chrono::steady_clock;

struct Model {
  const char* device;  // QEMU's -device name
  uint16_t deviceId;
  int32_t type;
  uint32_t phyId;
  int32_t phyRevision;  // -1: not checked
};

const Model kModels[] = {
    {"e1000", 0x100E, E1000MacBase::k82540, 0x01410C20, -1},
    {"e1000-82544gc", 0x100C, E1000MacBase::k82544, 0x01410C30, -1},
    {"e1000-82545em", 0x100F, E1000MacBase::k82545, 0x01410C20, -1},
    {"e1000e", 0x10D3, E1000MacBase::k82574, 0x01410CB0, 1},
};

const uint8_t kQemuMac[6] = {0x52, 0x54, 0x00, 0x30, 0x00, 0x01};
const uint8_t kOurIp[4] = {169, 254, 30, 1};
const uint8_t kPeerIp[4] = {169, 254, 30, 2};
constexpr uint16_t kTestEtherType = 0x88B5;
// Frames each way; the peer sends in bursts the ring can take.
constexpr int kFrames = 10000;
constexpr int kBurst = 200;
constexpr int kPackets = 1100;
constexpr uint32_t kPacketBytes = 2048;

class E1000QemuTest : public QemuNicFixture, public ::testing::WithParamInterface<Model> {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    startQemuNic("o30", "169.254.30.2/16", GetParam().device, "52:54:00:30:00:01", GetParam().deviceId);
    if (HasFatalFailure()) return;
    allocatePackets(kPackets, kPacketBytes, 0);
  }

  void TearDown() override {
    if (adapter_ != nullptr && adapter_->mac != nullptr) {
      E1000MacBase* mac_ = adapter_->mac;
      inTask([&] {
        // Quiet the controller before its rings and buffers go.
        mac_->write(e1000::kImc, e1000::kAllCauses);
        mac_->write(e1000::kRctl, 0);
        mac_->write(e1000::kTctl, 0);
        mac_->flush();
        // The test's packets belong to no pool.
        for (int32_t i = 0; i < mac_->rxQueues.count; ++i) mac_->rxQueues.data[i]->inFlight = 0;
        for (int32_t i = 0; i < mac_->txQueues.count; ++i) mac_->txQueues.data[i]->inFlight = 0;
        holder_.reset();
      });
    }
    if (holder_) inTask([&] { holder_.reset(); });
    stopQemuNic();
  }

  // ---- the rings, from inside a task --------------------------------------------

  void postReceiveBuffers() {
    while (!free_.empty() && !adapter_->isRxRingFull()) {
      ASSERT_TRUE(adapter_->postRxBuffer(free_.back()));
      free_.pop_back();
    }
  }
  // Received frames, each buffer posted again at once; stops at the first empty look.
  std::vector<frames::Bytes> drain(int* bad = nullptr) override {
    std::vector<frames::Bytes> out;
    for (;;) {
      Packet* p = nullptr;
      const bool good = adapter_->takeRxPacket(&p);
      if (p == nullptr) break;
      if (good) {
        out.emplace_back(p->data, p->data + p->length);
      } else if (bad != nullptr) {
        ++*bad;
      }
      free_.push_back(p);
    }
    postReceiveBuffers();
    return out;
  }
  bool send(const frames::Bytes& frame) override {
    reapSent();
    if (free_.empty()) return false;
    Packet* p = free_.back();
    std::memcpy(p->data, frame.data(), frame.size());
    p->length = uint32_t(frame.size() < 60 ? 60 : frame.size());
    if (frame.size() < 60) std::memset(p->data + frame.size(), 0, 60 - frame.size());
    if (adapter_->isTxRingFull() || !adapter_->sendPacket(p)) return false;
    free_.pop_back();
    return true;
  }
  int reapSent() {
    int n = 0;
    Packet* p = nullptr;
    while (adapter_->takeSentPacket(&p)) {
      free_.push_back(p);
      ++n;
    }
    return n;
  }

  NetAdapterConfig config_{};
  IntelPro1000NicAdapter* adapter_ = nullptr;
  _Ptr<Device> holder_;
};

TEST_P(E1000QemuTest, BringUpArpEchoAndFramesEachWayWithTheLinuxPeer) {
  const Model& model = GetParam();
  uint8_t address[6] = {};
  int32_t prepared = -1;
  // The factory's constructor of driver kind 4; open runs on this Windows
  // thread (device memory comes from Windows) while the clock moves on.
  const PciDeviceInfo* info = _findPciDevice(0x8086, model.deviceId, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->driverKind, uint32_t(kKindIntelPro1000)) << "the device table hands the controller to this driver";
  adapter_ = static_cast<IntelPro1000NicAdapter*>(_newIntelPro1000NicAdapter(pci_, 0));
  holder_ = static_cast<Device*>(adapter_);
  ASSERT_EQ(adapter_->deviceId, model.deviceId);
  adapter_->config = config_;
  whileAdvancing([&] { prepared = adapter_->open(); });
  ASSERT_EQ(prepared, 0);
  E1000MacBase* mac_ = adapter_->mac;
  ASSERT_NE(mac_, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(adapter_->macAddress, adapter_->macAddress + 6),
            std::vector<uint8_t>(kQemuMac, kQemuMac + 6));
  std::memcpy(address, adapter_->macAddress, 6);
  EXPECT_EQ(std::vector<uint8_t>(address, address + 6), std::vector<uint8_t>(kQemuMac, kQemuMac + 6))
      << "the station address from the NVM is the one QEMU was given";
  EXPECT_EQ(mac_->phy->id, model.phyId);
  if (model.phyRevision >= 0) {
    EXPECT_EQ(mac_->phy->revision, model.phyRevision);
  }
  EXPECT_EQ(mac_->rxQueues.data[0]->count, 1024u);

  bool link = false;
  inTask([&] {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!(link = adapter_->isLinkUp()) && Clock::now() < end) Task::current()->waitForWakeup(100000);
    postReceiveBuffers();
  });
  ASSERT_TRUE(link) << "link up";

  // ARP: our request, the peer's reply; then an ICMP echo (the peer
  // resolves us by ARP first).
  uint8_t peerMac[6] = {};
  bool arpAnswered = false, echoed = false;
  inTask([&] {
    arpAnswered = resolvePeer(address, kOurIp, kPeerIp, peerMac);
    echoed = arpAnswered && echoPeer(address, kOurIp, peerMac, kPeerIp, 0x30);
  });
  ASSERT_TRUE(arpAnswered) << "ARP reply from the Linux peer";
  EXPECT_TRUE(echoed) << "ICMP echo reply from the Linux peer";

  // Frames from us to the peer, counted by the peer's interface.
  // A frame of the exchange above may still be on its way through QEMU: the
  // count starts once the peer's counter has settled.
  long long before = peerCount("rx_packets");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long long now = peerCount("rx_packets");
    if (now == before) break;
    before = now;
  }
  int sent = 0;
  inTask([&] {
    frames::Bytes frame = frames::ethernet(peerMac, address, kTestEtherType);
    frame.resize(60, 0x5A);
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (sent < kFrames && Clock::now() < end) {
      frame[14] = uint8_t(sent >> 8), frame[15] = uint8_t(sent);
      if (send(frame)) {
        ++sent;
      } else {
        Task::current()->waitForWakeup(1000);
      }
    }
    while (mac_->txQueues.data[0]->inFlight > 0 && Clock::now() < end) {
      reapSent();
      Task::current()->waitForWakeup(1000);
    }
  });
  EXPECT_EQ(sent, kFrames);
  long long arrived = 0;
  for (int i = 0; i < 50 && (arrived = peerCount("rx_packets") - before) < kFrames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(arrived, kFrames) << "every frame reached the peer";

  // Frames from the peer to us, in bursts the receive ring holds.
  char macHex[13];
  std::snprintf(macHex, sizeof macHex, "%02x%02x%02x%02x%02x%02x", address[0], address[1], address[2], address[3],
                address[4], address[5]);
  std::atomic<bool> senderDone{false};
  std::thread sender([&] {
    peer_->run("python3 -c \"import socket,time\n"
               "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
               "s.bind(('" + peerEnd_ + "',0))\n"
               "d=bytes.fromhex('" + std::string(macHex) + "')\n"
               "src=open('/sys/class/net/" + peerEnd_ + "/address').read().strip()\n"
               "h=d+bytes.fromhex(src.replace(':',''))+b'\\x88\\xb5'\n"
               "for i in range(" + std::to_string(kFrames) + "):\n"
               "  s.send(h+i.to_bytes(4,'big')+bytes(42))\n"
               "  if i%" + std::to_string(kBurst) + "==" + std::to_string(kBurst - 1) + ": time.sleep(0.05)\n\"");
    senderDone = true;
  });
  int received = 0, bad = 0, outOfOrder = 0;
  inTask([&] {
    const auto end = Clock::now() + std::chrono::seconds(90);
    int idle = 0;
    uint32_t expected = 0;
    while (received < kFrames && Clock::now() < end && idle < 3000) {
      bool any = false;
      for (const frames::Bytes& f : drain(&bad)) {
        if (f.size() < 18 || frames::be16(&f[12]) != kTestEtherType) continue;
        const uint32_t n = uint32_t(f[14]) << 24 | uint32_t(f[15]) << 16 | uint32_t(f[16]) << 8 | f[17];
        if (n != expected) ++outOfOrder;
        expected = n + 1;
        ++received;
        any = true;
      }
      idle = any || !senderDone ? 0 : idle + 1;
      Task::current()->waitForWakeup(1000);
    }
  });
  sender.join();
  EXPECT_EQ(received, kFrames) << "every frame of the peer was received";
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(outOfOrder, 0);
  uint64_t good = 0;
  inTask([&] {
    EXPECT_EQ(adapter_->readStatistic(3, &good), 0);
    EXPECT_NE(adapter_->getLinkState() & kLinkUp, 0u);
  });
  EXPECT_EQ(qemu_->error(), "") << "every register access was answered in turn";
}

INSTANTIATE_TEST_SUITE_P(QemuModels, E1000QemuTest, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& info) {
                           std::string name = info.param.device;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace QXC
