// The Pro/1000 MAC classes against QEMU's own controller models (82540EM,
// 82544GC, 82545EM and the 82574L of e1000e), driven over qtest with the
// rings in the shared guest RAM, and QEMU's tap joined by a bridge to the
// Linux stack in a namespace of the test's own: reset, the station address
// from the NVM, the PHY id, link, ARP and ICMP echo with the Linux peer, and
// frames counted each way without loss, carried by the controller's
// interrupt alone.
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
  bool msi;             // interrupts as messages, else INTx
};

const Model kModels[] = {
    {"e1000", 0x100E, E1000MacBase::k82540, 0x01410C20, -1, false},
    {"e1000-82544gc", 0x100C, E1000MacBase::k82544, 0x01410C30, -1, false},
    {"e1000-82545em", 0x100F, E1000MacBase::k82545, 0x01410C20, -1, false},
    {"e1000e", 0x10D3, E1000MacBase::k82574, 0x01410CB0, 1, true},
};

const uint8_t kQemuMac[6] = {0x52, 0x54, 0x00, 0x30, 0x00, 0x01};
const uint8_t kOurIp[4] = {169, 254, 30, 1};
const uint8_t kPeerIp[4] = {169, 254, 30, 2};
// Frames each way; the peer sends in bursts the ring can take.
constexpr int kFrames = 10000;
constexpr int kBurst = 200;

class E1000QemuTest : public QemuNicFixture, public ::testing::WithParamInterface<Model> {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    startQemuNic("o30", "169.254.30.2/16", GetParam().device, "52:54:00:30:00:01", GetParam().deviceId);
  }

  void TearDown() override {
    if (adapter_ != nullptr) closeAdapter();
    stopQemuNic();
  }

  IntelPro1000NicAdapter* pro1000() { return static_cast<IntelPro1000NicAdapter*>(adapter_); }
};

TEST_P(E1000QemuTest, BringUpArpEchoAndFramesEachWayWithTheLinuxPeer) {
  const Model& model = GetParam();
  // The factory's constructor of driver kind 4; configure runs on this
  // Windows thread (device memory comes from Windows) while the clock moves
  // on. From then on only the adapter's interrupt routine wakes its receive
  // and send tasks: nothing of the test touches the rings.
  const PciDeviceInfo* info = _findPciDevice(0x8086, model.deviceId, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->driverKind, uint32_t(kKindIntelPro1000)) << "the device table hands the controller to this driver";
  // The node reaches every register of its BAR, not just the first pages:
  // QEMU's reset put the station address into the first receive address
  // pair (0x5400), past 16 KiB.
  EXPECT_EQ(pci_->bars[0]->read32(0x5400), 0x30005452u);
  EXPECT_EQ(pci_->bars[0]->read32(0x5404), 0x80000100u) << "address valid, the last two bytes";
  adapter_ = _newIntelPro1000NicAdapter(pci_, kInterruptRealTime);
  holder_ = static_cast<Device*>(adapter_);
  ASSERT_EQ(pro1000()->deviceId, model.deviceId);
  if (model.msi) {
    connectMsi([this] { return pro1000()->_interrupt(); });
    ASSERT_FALSE(HasFatalFailure());
    // The PC reads back the message address it programmed; QEMU's function
    // writes to the cell instead.
    EXPECT_EQ(machine_->pci().readConfig(0, kSlot, 0, msiCap_ + 4, 4),
              uint32_t(machine::pci::kInterruptAddressBase) | machine_->cpu(kCpuA).apicId() << 12);
    EXPECT_EQ(function_->readConfig(msiCap_ + 4, 4), uint32_t(MmGetPhysicalAddress(cell_).QuadPart));
  } else {
    connectIntx([this] { return pro1000()->_interrupt(); });
  }
  ASSERT_FALSE(HasFatalFailure());
  configureAdapter(adapter_);
  ASSERT_FALSE(HasFatalFailure());
  E1000MacBase* mac = pro1000()->mac;
  ASSERT_NE(mac, nullptr);
  uint8_t address[6] = {};
  std::memcpy(address, adapter_->macAddress, 6);
  EXPECT_EQ(std::vector<uint8_t>(address, address + 6), std::vector<uint8_t>(kQemuMac, kQemuMac + 6))
      << "the station address from the NVM is the one QEMU was given";
  EXPECT_EQ(mac->phy->id, model.phyId);
  if (model.phyRevision >= 0) {
    EXPECT_EQ(mac->phy->revision, model.phyRevision);
  }
  EXPECT_EQ(mac->rxQueues.data[0]->count, 1024u);

  bool link = false;
  inTask([&] {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!(link = adapter_->isLinkUp()) && Clock::now() < end) Task::current()->waitForWakeup(100000);
  });
  ASSERT_TRUE(link) << "link up";

  // ARP: our request, the peer's reply; then an ICMP echo (the peer
  // resolves us by ARP first).
  uint8_t peerMac[6] = {};
  ASSERT_NO_FATAL_FAILURE(reachPeer(address, kOurIp, kPeerIp, 0x30, peerMac));

  // Frames from us to the peer, counted by the peer's interface. Sent
  // packets come back to the pool only through the transmit interrupt.
  sendAllToPeer(peerMac, address, kFrames, kTxPackets);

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
  inTask([&] {
    const auto end = Clock::now() + std::chrono::seconds(90);
    int last = 0;
    auto progress = Clock::now();
    // Done when all arrived, or 3 s (real time: QEMU drains the tap on the
    // host's clock) after the sender finished without one more.
    while (consumer_->counted < kFrames && Clock::now() < end &&
           !(senderDone && Clock::now() - progress > std::chrono::seconds(3))) {
      const int now = consumer_->counted;
      if (now != last || !senderDone) progress = Clock::now();
      last = now;
      Task::current()->waitForWakeup(1000);
    }
  });
  sender.join();
  EXPECT_EQ(consumer_->counted, kFrames) << "every frame of the peer was received";
  EXPECT_EQ(consumer_->outOfOrder, 0);
  EXPECT_EQ(adapter_->rxErrors, 0);
  if (model.msi) {
    EXPECT_GT(function_->msiDelivered(), 0u) << "the controller's messages reached the simulated PC";
    const std::vector<machine::PciBus::Delivery> deliveries = machine_->pci().deliveries();
    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.back().apicId, machine_->cpu(kCpuA).apicId());
    EXPECT_EQ(deliveries.back().vector, uint8_t(kVector));
  } else {
    EXPECT_GT(lineRaises_, 0) << "the controller's interrupt line reached the simulated PC";
  }
  uint64_t good = 0;
  inTask([&] {
    EXPECT_EQ(adapter_->readStatistic(3, &good), 0);
    EXPECT_NE(adapter_->getLinkState() & kLinkUp, 0u);
  });
  EXPECT_EQ(qemu_->error(), "") << "every register access was answered in turn";
  RecordProperty("interrupts", interrupts_.load());
  RecordProperty("reRaised", reRaises_.load());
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
