// Frames per second sent through the 8255x driver on QEMU's i82559ER over
// qtest to a Linux peer in a namespace, beside 100 Mbit/s line rate for
// minimum-size frames (148,810 a second). QEMU's model walks at most 16
// command blocks per start of its command unit, so no more are in flight;
// QEMU runs on the host's clock, so the figure is wall time. Needs root.
#include "../driver/src/krnl0lib/intel/tests/qemu_nic_fixture.h"

#include "krnl0lib/intel/i8255x/intelpro100nicadapter.h"
#include "krnl0lib/network/adapterfactory.h"
#include "root/composition.h"
#include "summary_row.h"
#include "workload.h"

#include <unistd.h>

#include <cstdio>

namespace QXC {
namespace {

const int kFrames = bench::workload(10000, 200);
constexpr int kQemuBlocksPerStart = 16;
constexpr int kMinimumLineRate = 148810;
const uint8_t kOurIp[4] = {169, 254, 33, 1};
const uint8_t kPeerIp[4] = {169, 254, 33, 2};

class I8255xTransmitRate : public QemuNicFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    startQemuNic("o5t", "169.254.33.2/16", "i82559er", "52:54:00:33:00:01", 0x1209);
  }
  void TearDown() override {
    if (adapter_ != nullptr) closeAdapter();
    stopQemuNic();
  }
};

TEST_F(I8255xTransmitRate, DriverBesideLineRate) {
  _installDriverComposition();
  int rows = 0;
  const AdapterDriverRow* table = _adapterDriverTable(&rows);
  AdapterConstructor construct = nullptr;
  for (int i = 0; i < rows; ++i) {
    if (table[i].driverKind == kKindIntelPro100) construct = table[i].construct;
  }
  ASSERT_NE(construct, nullptr);
  whileAdvancing([&] { adapter_ = construct(pci_, kInterruptRealTime); });
  holder_ = static_cast<Device*>(adapter_);
  auto* pro100 = static_cast<IntelPro100NicAdapter*>(adapter_);
  connectIntx([pro100] { return pro100->onInterrupt(); });
  ASSERT_FALSE(HasFatalFailure());
  configureAdapter(adapter_);
  ASSERT_FALSE(HasFatalFailure());
  const uint8_t* address = adapter_->macAddress;
  uint8_t peerMac[6] = {};
  bool resolved = false;
  inTask([&] { resolved = resolvePeer(address, kOurIp, kPeerIp, peerMac); });
  ASSERT_TRUE(resolved);

  const ToPeer tx = sendToPeer(peerMac, address, kFrames, kQemuBlocksPerStart);
  const double rate = tx.seconds > 0 ? tx.sent / tx.seconds : 0.0;
  std::printf("\n8255x transmit on QEMU's i82559ER over qtest, 60-byte frames, %d sent\n", kFrames);
  std::printf("%-40s %10s %10s %14s\n", "path", "frames", "lost", "frames/s");
  std::printf("%-40s %10d %10d %14.0f\n", "driver transmit (command blocks, INTx)", tx.arrived, tx.sent - tx.arrived,
              rate);
  std::printf("%-40s %10s %10s %14d\n", "100 Mbit/s line rate, 60-byte frames", "-", "-", kMinimumLineRate);
  std::printf("(at most %d blocks in flight: QEMU's model stops after that many per start)\n\n", kQemuBlocksPerStart);
  bench::printSummaryRow("8255x transmit, 60-byte frames (QEMU i82559ER)",
                         bench::figure(rate) + " frames/s, " + std::to_string(tx.arrived) + " of " +
                             std::to_string(kFrames) + " at the peer",
                         "at or above 100 Mbit/s line rate",
                         "100 Mbit/s line rate " + std::to_string(kMinimumLineRate),
                         rate >= kMinimumLineRate && tx.arrived == kFrames);
  EXPECT_EQ(tx.arrived, kFrames);
}

}  // namespace
}  // namespace QXC
