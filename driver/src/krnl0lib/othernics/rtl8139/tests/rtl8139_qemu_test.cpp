// The RTL8139 adapter against QEMU's own rtl8139 model, driven over qtest
// with its receive ring and the sent frames in the shared guest RAM, and
// QEMU's tap joined by a bridge to the Linux stack in a namespace of the
// test's own: identification, the station address from the EEPROM, link,
// ARP and ICMP echo with the Linux peer, and frames counted each way without
// loss, carried by the controller's INTx alone.
#include "../../../network/tests/layer_frames.h"
#include "../../../intel/tests/qemu_nic_fixture.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/network/adapterfactory.h"
#include "krnl0lib/othernics/rtl8139/realtek100nicadapter.h"
#include "root/composition.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

const uint8_t kQemuMac[6] = {0x52, 0x54, 0x00, 0x39, 0x00, 0x01};
const uint8_t kOurIp[4] = {169, 254, 39, 1};
const uint8_t kPeerIp[4] = {169, 254, 39, 2};
constexpr uint16_t kRtl8139 = 0x8139;
constexpr int kFrames = 10000;
// Four transmit slots: no more frames in flight than the controller holds.
constexpr int kInFlight = 4;
// The peer sends in bursts that the 32 KB ring holds (64-byte frames take
// 80 bytes of ring each) and well below the 256 posted buffers.
constexpr int kBurst = 128;

class Rtl8139QemuTest : public QemuNicFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    startQemuNic("r39", "169.254.39.2/16", "rtl8139", "52:54:00:39:00:01", kRtl8139);
  }
  void TearDown() override {
    if (adapter_ != nullptr) closeAdapter();
    stopQemuNic();
  }
  Realtek100NicAdapter* rtl() { return static_cast<Realtek100NicAdapter*>(adapter_); }
};

TEST_F(Rtl8139QemuTest, OpensFromItsRecordAnswersArpEchoAndCarriesFramesEachWay) {
  // The device table's record of the function names driver kind 1, and the
  // driver entry installs that kind's constructor into the factory.
  const PciDeviceInfo* record = _findPciDevice(0x10EC, kRtl8139, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->driverKind, uint32_t(kKindRealtek100));
  _installDriverComposition();
  int rows = 0;
  const AdapterDriverRow* table = _adapterDriverTable(&rows);
  AdapterConstructor construct = nullptr;
  for (int i = 0; i < rows; ++i) {
    if (table[i].driverKind == record->driverKind) construct = table[i].construct;
  }
  ASSERT_NE(construct, nullptr) << "the factory builds the RTL8139 adapter";
  whileAdvancing([&] { adapter_ = construct(pci_, kInterruptRealTime); });
  holder_ = static_cast<Device*>(adapter_);
  connectIntx([this] { return rtl()->handleInterrupt(); });
  ASSERT_FALSE(HasFatalFailure());
  configureAdapter(adapter_);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_STREQ(Rtl8139Card::kChips[rtl()->card.chipIndex].name, "RTL-8139C+");
  EXPECT_EQ(std::vector<uint8_t>(adapter_->macAddress, adapter_->macAddress + 6),
            std::vector<uint8_t>(kQemuMac, kQemuMac + 6))
      << "the station address from the EEPROM is the one QEMU was given";
  const uint8_t* address = adapter_->macAddress;
  bool link = false;
  inTask([&] {
    link = adapter_->isLinkUp();
    EXPECT_EQ(adapter_->getLinkState(), kLinkUp | kLink100M);
  });
  ASSERT_TRUE(link);

  uint8_t peerMac[6] = {};
  ASSERT_NO_FATAL_FAILURE(reachPeer(address, kOurIp, kPeerIp, 0x39, peerMac));

  // To the peer: sent packets come back only through the transmit-ok
  // interrupt that wakes the send task.
  sendAllToPeer(peerMac, address, kFrames, kInFlight);

  // From the peer, in bursts paced by our credit frames.
  receiveCreditedBursts(peerMac, address, kFrames, kBurst);
  EXPECT_EQ(consumer_->counted, kFrames) << "every frame of the peer was received";
  EXPECT_EQ(consumer_->outOfOrder, 0);
  EXPECT_GT(lineRaises_, 0) << "the controller's interrupt line reached the simulated PC";
  RecordProperty("interrupts", interrupts_.load());

  // Stop frees the ring; a new open identifies the chip and reads the
  // address again.
  int32_t reopened = -1;
  whileAdvancing([&] {
    adapter_->stop();
    EXPECT_EQ(rtl()->card.ringMemory, nullptr);
    reopened = adapter_->open();
  });
  EXPECT_EQ(reopened, 0);
  EXPECT_NE(rtl()->card.ringMemory, nullptr);
  EXPECT_EQ(qemu_->error(), "") << "every register access was answered in turn";
}

}  // namespace
}  // namespace QXC
