// The 8255x adapter against QEMU's own models of the i82557B and i82559ER,
// driven over qtest with the descriptors and frames in the shared guest RAM,
// and QEMU's tap joined by a bridge to the Linux stack in a namespace of the
// test's own: reset and self-test, the station address from the EEPROM, the
// PHY found on the MDI bus, link, ARP and ICMP echo with the Linux peer, and
// frames counted each way without loss.
#include "../../../network/tests/layer_frames.h"
#include "../../tests/qemu_nic_fixture.h"
#include "krnl0lib/intel/i8255x/intelpro100nicadapter.h"
#include "krnl0lib/network/adapterfactory.h"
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
};

const Model kModels[] = {
    {"i82557b", 0x1229},
    {"i82559er", 0x1209},
};

// Slot 3's INTA ends at input 23 of QEMU's I/O APIC; the firmware of the
// simulated PC gives the function line 11.
constexpr int kQemuIntxInput = 23;
constexpr uint8_t kPcLine = 11;
const uint8_t kQemuMac[6] = {0x52, 0x54, 0x00, 0x31, 0x00, 0x01};
const uint8_t kOurIp[4] = {169, 254, 31, 1};
const uint8_t kPeerIp[4] = {169, 254, 31, 2};
constexpr uint16_t kTestEtherType = 0x88B5, kCreditEtherType = 0x88B6;
// QEMU's PHY (an 82555) at MDI address 1; its register 16 reads 0.
constexpr uint32_t kQemuPhyAddress = 1;
constexpr uint32_t kQemuPhyModel = 0x015002A8;
constexpr int kFrames = 10000;
// The peer sends in bursts well below the 256 receive descriptors in flight.
constexpr int kBurst = 128;
constexpr int kPackets = 600;
constexpr uint32_t kPacketBytes = 2048;

class I8255xQemuTest : public QemuNicFixture, public ::testing::WithParamInterface<Model> {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    startQemuNic("o57", "169.254.31.2/16", GetParam().device, "52:54:00:31:00:01", GetParam().deviceId, [this] {
      // The controller's INTx reaches the simulated PC's bus as the line its
      // interrupt line register names.
      function_->writeConfig(machine::pci::kInterruptLine, 1, kPcLine);
      machine_->pci().setLineSink([this](uint8_t line, bool asserted) {
        if (line == kPcLine && asserted) ++lineRaises_;
      });
      ASSERT_TRUE(function_->routeIntx(kQemuIntxInput)) << qemu_->error();
    });
    if (HasFatalFailure()) return;
    // The interrupt is the test's to deliver, not the hardware tree's,
    // which this PC does not build.
    pci_->interruptMode = -1;
    // The controller's descriptor takes the 16 bytes in front of the data.
    allocatePackets(kPackets, kPacketBytes, kPacketControllerHeadroom);
  }

  void TearDown() override {
    machine_->pci().setLineSink(nullptr);
    if (adapter_ != nullptr) {
      inTask([&] {
        // The test's packets belong to no pool: they leave the rings here,
        // before the adapter would give them back.
        adapter_->setMask(i8255x::kMaskAll);
        reclaimRings();
        holder_.reset();
      });
    }
    stopQemuNic();
  }

  // The test's packets belong to no pool: they leave the chains before the
  // adapter would give them back to one.
  void reclaimRings() {
    for (auto* ring : {&adapter_->rxRing, &adapter_->txRing}) {
      while (!ring->empty()) free_.push_back(ring->remove());
    }
  }

  // The adapter's interrupt routine, for the causes QEMU raised.
  void serviceInterrupt() { adapter_->onInterrupt(); }

  // ---- the rings, from inside a task --------------------------------------------

  void postReceiveBuffers() {
    while (!free_.empty() && !adapter_->isRxRingFull()) {
      ASSERT_TRUE(adapter_->postRxBuffer(free_.back()));
      free_.pop_back();
    }
  }
  // Received frames, each buffer posted again at once; stops at the first empty look.
  std::vector<frames::Bytes> drain(int* bad = nullptr) override {
    // QEMU's model writes a descriptor's status before the frame's bytes.
    // Its main loop handles a frame and a qtest request one after the other:
    // the frames whose status shows before a register access are whole
    // after it.
    using Ring = IntelPro100NicAdapter::InFlightRing;
    const Ring& ring = adapter_->rxRing;
    int complete = 0;
    for (int i = 0; i < ring.count; ++i) {
      const Packet* p = *reinterpret_cast<Packet* const*>(ring.array + (ring.readOffset + i * Ring::kElement) % Ring::kBytes);
      if ((*reinterpret_cast<const volatile uint16_t*>(p->data - i8255x::kDescriptorBytes) & i8255x::kStatusComplete) == 0) {
        break;
      }
      ++complete;
    }
    serviceInterrupt();
    std::vector<frames::Bytes> out;
    for (int taken = 0; taken < complete; ++taken) {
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
    serviceInterrupt();
    int n = 0;
    Packet* p = nullptr;
    while (adapter_->takeSentPacket(&p)) {
      free_.push_back(p);
      ++n;
    }
    return n;
  }

  IntelPro100NicAdapter* adapter_ = nullptr;
  _Ptr<Device> holder_;
  std::atomic<int> lineRaises_{0};
};

TEST_P(I8255xQemuTest, BringUpArpEchoAndFramesEachWayWithTheLinuxPeer) {
  // The factory's constructor of driver kind 3; it and open run on this
  // Windows thread (device memory comes from Windows) while the clock moves on.
  int rows = 0;
  const AdapterDriverRow* table = _adapterDriverTable(&rows);
  AdapterConstructor construct = nullptr;
  for (int i = 0; i < rows; ++i) {
    if (table[i].driverKind == kKindIntelPro100) construct = table[i].construct;
  }
  ASSERT_NE(construct, nullptr) << "the factory builds the 8255x adapter";
  int32_t opened = -1;
  whileAdvancing([&] {
    adapter_ = static_cast<IntelPro100NicAdapter*>(construct(pci_, kInterruptRealTime));
    holder_ = static_cast<Device*>(adapter_);
    // The test takes the frames off the chains itself: the interrupt routine
    // must not wake the adapter's own receive and send tasks.
    adapter_->config.flags[NetAdapterConfig::kRxWakeup] = 1;
    adapter_->config.flags[NetAdapterConfig::kTxWakeup] = 1;
    opened = adapter_->open();
  });
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(std::vector<uint8_t>(adapter_->macAddress, adapter_->macAddress + 6),
            std::vector<uint8_t>(kQemuMac, kQemuMac + 6))
      << "the station address from the EEPROM is the one QEMU was given";
  EXPECT_EQ(adapter_->phy.phyAddress, kQemuPhyAddress);
  EXPECT_EQ(adapter_->phy.phyId & ~i8255x::kPhyIdRevisionMask, kQemuPhyModel);
  EXPECT_EQ(adapter_->phy.speed, 10) << "register 16 of QEMU's PHY reports neither 100 Mbit/s nor full duplex";
  EXPECT_EQ(adapter_->phy.duplex, 1);
  const uint8_t* address = adapter_->macAddress;

  bool link = false;
  inTask([&] {
    link = adapter_->isLinkUp();
    EXPECT_EQ(adapter_->getLinkState(), kLinkUp | kLink100M);
    postReceiveBuffers();
  });
  ASSERT_TRUE(link) << "link up";
  EXPECT_EQ(adapter_->rxRing.count, i8255x::kInFlightPackets);

  // ARP: our request, the peer's reply; then an ICMP echo (the peer
  // resolves us by ARP first).
  uint8_t peerMac[6] = {};
  bool arpAnswered = false, echoed = false;
  inTask([&] {
    arpAnswered = resolvePeer(address, kOurIp, kPeerIp, peerMac);
    echoed = arpAnswered && echoPeer(address, kOurIp, peerMac, kPeerIp, 0x31);
  });
  ASSERT_TRUE(arpAnswered) << "ARP reply from the Linux peer";
  EXPECT_TRUE(echoed) << "ICMP echo reply from the Linux peer";

  // Frames from us to the peer: a receiver in the namespace counts the
  // distinct sequence numbers of the test's EtherType (other traffic of the
  // link does not count).
  const std::string ready = "/tmp/o57ready" + std::to_string(getpid());
  std::remove(ready.c_str());
  std::string counted;
  std::thread counter([&] {
    counted = net::runAndRead("ip netns exec " + namespace_ + " python3 -c \"import socket\n"
                              "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(0x88b5))\n"
                              "s.bind(('" + peerEnd_ + "',0))\n"
                              "s.settimeout(5)\n"
                              "open('" + ready + "','w').close()\n"
                              "seen=set()\n"
                              "while len(seen)<" + std::to_string(kFrames) + ":\n"
                              "  try: f=s.recv(2048)\n"
                              "  except socket.timeout: break\n"
                              "  seen.add(int.from_bytes(f[14:16],'big'))\n"
                              "print(len(seen))\"");
  });
  for (int i = 0; i < 100 && access(ready.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    while (!adapter_->txRing.empty() && Clock::now() < end) {
      reapSent();
      Task::current()->waitForWakeup(1000);
    }
  });
  counter.join();
  std::remove(ready.c_str());
  EXPECT_EQ(sent, kFrames);
  const int arrived = std::atoi(counted.c_str());
  EXPECT_EQ(arrived, kFrames) << "every frame reached the peer";

  // Frames from the peer to us, in bursts the receive chain holds.
  char macHex[13];
  std::snprintf(macHex, sizeof macHex, "%02x%02x%02x%02x%02x%02x", address[0], address[1], address[2], address[3],
                address[4], address[5]);
  std::atomic<bool> senderDone{false};
  // The peer sends a burst and waits for our credit frame (the count taken
  // so far) before the next one: the bursts stay within the descriptors in
  // flight however slowly either side runs. A lost frame withholds a credit
  // and shows as a gap.
  std::thread sender([&] {
    peer_->run("python3 -c \"import socket\n"
               "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(0x88b6))\n"
               "s.bind(('" + peerEnd_ + "',0))\n"
               "s.settimeout(2)\n"
               "d=bytes.fromhex('" + std::string(macHex) + "')\n"
               "src=open('/sys/class/net/" + peerEnd_ + "/address').read().strip()\n"
               "h=d+bytes.fromhex(src.replace(':',''))+b'\\x88\\xb5'\n"
               "for i in range(" + std::to_string(kFrames) + "):\n"
               "  s.send(h+i.to_bytes(4,'big')+bytes(42))\n"
               "  if i%" + std::to_string(kBurst) + "==" + std::to_string(kBurst - 1) + ":\n"
               "    try:\n"
               "      while int.from_bytes(s.recv(64)[14:18],'big')<=i: pass\n"
               "    except socket.timeout: pass\n\"");
    senderDone = true;
  });
  int received = 0, bad = 0, outOfOrder = 0;
  inTask([&] {
    const auto end = Clock::now() + std::chrono::seconds(90);
    frames::Bytes credit = frames::ethernet(peerMac, address, kCreditEtherType);
    credit.resize(60, 0);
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
      if (any && expected % kBurst == 0) {
        for (int i = 0; i < 4; ++i) credit[14 + i] = uint8_t(expected >> (24 - 8 * i));
        send(credit);
      }
      idle = any || !senderDone ? 0 : idle + 1;
      Task::current()->waitForWakeup(1000);
    }
  });
  sender.join();
  EXPECT_EQ(received, kFrames) << "every frame of the peer was received";
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_GT(lineRaises_.load(), 0) << "the controller's interrupt line reached the simulated PC";

  // Stop resets the controller and frees its block; the next open keeps the
  // PHY address the first one found.
  int32_t reopened = -1;
  inTask([&] { reclaimRings(); });
  whileAdvancing([&] {
    adapter_->stop();
    EXPECT_EQ(adapter_->block, nullptr);
    reopened = adapter_->open();
  });
  EXPECT_EQ(reopened, 0);
  EXPECT_NE(adapter_->block, nullptr);
  EXPECT_EQ(adapter_->phy.phyAddress, kQemuPhyAddress);
  EXPECT_EQ(std::vector<uint8_t>(adapter_->macAddress, adapter_->macAddress + 6),
            std::vector<uint8_t>(kQemuMac, kQemuMac + 6));
  EXPECT_EQ(qemu_->error(), "") << "every register access was answered in turn";
}

INSTANTIATE_TEST_SUITE_P(QemuModels, I8255xQemuTest, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.device); });

}  // namespace
}  // namespace QXC
