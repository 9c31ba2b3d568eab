// The 8255x adapter against QEMU's own models of the i82557B and i82559ER,
// driven over qtest with the descriptors and frames in the shared guest RAM,
// and QEMU's tap joined by a bridge to the Linux stack in a namespace of the
// test's own: reset and self-test, the station address from the EEPROM, the
// PHY found on the MDI bus, link, ARP and ICMP echo with the Linux peer, and
// frames counted each way without loss, carried by the controller's INTx
// alone.
#include "../../../network/tests/layer_frames.h"
#include "../../tests/qemu_nic_fixture.h"
#include "krnl0lib/intel/i8255x/intelpro100nicadapter.h"
#include "krnl0lib/network/adapterfactory.h"
#include "net/command_output.h"
#include "root/composition.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

struct Model {
  const char* device;  // QEMU's -device name
  uint16_t deviceId;
};

const Model kModels[] = {
    {"i82557b", 0x1229},
    {"i82559er", 0x1209},
};

const uint8_t kQemuMac[6] = {0x52, 0x54, 0x00, 0x31, 0x00, 0x01};
const uint8_t kOurIp[4] = {169, 254, 31, 1};
const uint8_t kPeerIp[4] = {169, 254, 31, 2};
// QEMU's PHY (an 82555) at MDI address 1; its register 16 reads 0.
constexpr uint32_t kQemuPhyAddress = 1;
constexpr uint32_t kQemuPhyModel = 0x015002A8;
constexpr int kFrames = 10000;
// QEMU's model walks at most 16 command blocks per start of its command unit
// and then stops with the unit still shown active and no idle cause, where
// the controller walks the chain to its end: the test keeps no more frames
// in flight than one walk takes, so every chain the interrupt routine starts
// ends with the idle cause.
constexpr int kQemuBlocksPerStart = 16;
// The peer sends in bursts well below the 256 receive descriptors in flight.
constexpr int kBurst = 128;

class I8255xQemuTest : public QemuNicFixture, public ::testing::WithParamInterface<Model> {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // With posted writes QEMU's 8255x model lost a received frame or stopped
    // sending in one to two loaded runs of ten, for a reason not yet found:
    // each register write is answered before the driver goes on.
    registerWrites_ = qemu::QtestMachine::Writes::Answered;
    startQemuNic("o57", "169.254.31.2/16", GetParam().device, "52:54:00:31:00:01", GetParam().deviceId);
  }

  void TearDown() override {
    if (adapter_ != nullptr) closeAdapter();
    stopQemuNic();
  }

  IntelPro100NicAdapter* pro100() { return static_cast<IntelPro100NicAdapter*>(adapter_); }
};

TEST_P(I8255xQemuTest, BringUpArpEchoAndFramesEachWayWithTheLinuxPeer) {
  // The factory's constructor of driver kind 3; it and configure run on this
  // Windows thread (device memory comes from Windows) while the clock moves
  // on. From then on only the adapter's interrupt routine wakes its receive
  // and send tasks and restarts the command unit: nothing of the test
  // touches the chains.
  // The driver entry installs the controller constructors into the factory.
  _installDriverComposition();
  int rows = 0;
  const AdapterDriverRow* table = _adapterDriverTable(&rows);
  AdapterConstructor construct = nullptr;
  for (int i = 0; i < rows; ++i) {
    if (table[i].driverKind == kKindIntelPro100) construct = table[i].construct;
  }
  ASSERT_NE(construct, nullptr) << "the factory builds the 8255x adapter";
  whileAdvancing([&] { adapter_ = construct(pci_, kInterruptRealTime); });
  holder_ = static_cast<Device*>(adapter_);
  connectIntx([this] { return pro100()->onInterrupt(); });
  ASSERT_FALSE(HasFatalFailure());
  configureAdapter(adapter_);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(std::vector<uint8_t>(adapter_->macAddress, adapter_->macAddress + 6),
            std::vector<uint8_t>(kQemuMac, kQemuMac + 6))
      << "the station address from the EEPROM is the one QEMU was given";
  EXPECT_EQ(pro100()->phy.phyAddress, kQemuPhyAddress);
  EXPECT_EQ(pro100()->phy.phyId & ~i8255x::kPhyIdRevisionMask, kQemuPhyModel);
  EXPECT_EQ(pro100()->phy.speed, 10) << "register 16 of QEMU's PHY reports neither 100 Mbit/s nor full duplex";
  EXPECT_EQ(pro100()->phy.duplex, 1);
  const uint8_t* address = adapter_->macAddress;

  bool link = false;
  inTask([&] {
    link = adapter_->isLinkUp();
    EXPECT_EQ(adapter_->getLinkState(), kLinkUp | kLink100M);
  });
  ASSERT_TRUE(link) << "link up";
  EXPECT_EQ(pro100()->rxRing.count, i8255x::kInFlightPackets);

  // ARP: our request, the peer's reply; then an ICMP echo (the peer
  // resolves us by ARP first).
  uint8_t peerMac[6] = {};
  ASSERT_NO_FATAL_FAILURE(reachPeer(address, kOurIp, kPeerIp, 0x31, peerMac));

  // Frames from us to the peer, counted by the peer's interface. Sent
  // packets come back to the pool only through the command-done interrupt,
  // and queued blocks reach the wire only when the routine restarts the idle
  // command unit.
  sendAllToPeer(peerMac, address, kFrames, kQemuBlocksPerStart);

  // Frames from the peer to us, in bursts the receive chain holds.
  receiveCreditedBursts(peerMac, address, kFrames, kBurst);
  EXPECT_EQ(consumer_->counted, kFrames) << "every frame of the peer was received";
  EXPECT_EQ(consumer_->outOfOrder, 0);
  EXPECT_EQ(adapter_->rxErrors, 0);
  EXPECT_GT(lineRaises_, 0) << "the controller's interrupt line reached the simulated PC";
  RecordProperty("interrupts", interrupts_.load());
  RecordProperty("reRaised", reRaises_.load());

  // Stop resets the controller and frees its block; the next open keeps the
  // PHY address the first one found.
  int32_t reopened = -1;
  whileAdvancing([&] {
    adapter_->stop();
    EXPECT_EQ(pro100()->block, nullptr);
    reopened = adapter_->open();
  });
  EXPECT_EQ(reopened, 0);
  EXPECT_NE(pro100()->block, nullptr);
  EXPECT_EQ(pro100()->phy.phyAddress, kQemuPhyAddress);
  EXPECT_EQ(std::vector<uint8_t>(adapter_->macAddress, adapter_->macAddress + 6),
            std::vector<uint8_t>(kQemuMac, kQemuMac + 6));
  EXPECT_EQ(qemu_->error(), "") << "every register access was answered in turn";
}

INSTANTIATE_TEST_SUITE_P(QemuModels, I8255xQemuTest, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.device); });

}  // namespace
}  // namespace QXC
