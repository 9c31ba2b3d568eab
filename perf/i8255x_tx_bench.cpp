// Frames per second sent through the 8255x driver on QEMU's i82559ER over
// qtest to a Linux peer in a namespace, beside 100 Mbit/s line rate for
// minimum-size frames (148,810 a second) and beside what bounds it here:
// QEMU's model alone (a bare loop that chains transmit blocks in the guest
// RAM and starts the command unit over qtest, no driver, no interrupt), one
// qtest request alone, and the driver's requests per frame by register.
// QEMU's model walks at most 16 command blocks per start of its command unit
// (the bare loop's chain rows show it), so no more are in flight. QEMU runs
// on the host's clock, so the figures are wall time. Needs root.
#include "../driver/src/krnl0lib/intel/tests/qemu_nic_fixture.h"

#include "krnl0lib/intel/i8255x/intelpro100nicadapter.h"
#include "krnl0lib/network/adapterfactory.h"
#include "root/composition.h"
#include "nt/mm.h"
#include "qtest_traffic.h"
#include "summary_row.h"
#include "workload.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace QXC {
namespace {

const int kFrames = bench::workload(10000, 200);
constexpr int kQemuBlocksPerStart = 16;
const int kRequests = bench::workload(2000, 50);
// Transmit blocks per start of the bare loop's second row.
constexpr uint32_t kBareChain = kQemuBlocksPerStart;
constexpr int kMinimumLineRate = 148810;
const uint8_t kOurIp[4] = {169, 254, 33, 1};
const uint8_t kPeerIp[4] = {169, 254, 33, 2};

class I8255xTransmitRate : public QemuNicFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // With posted writes QEMU's 8255x model lost a received frame or stopped
    // sending in one to two loaded runs of ten, for a reason not yet found:
    // each register write is answered before the driver goes on.
    registerWrites_ = qemu::QtestMachine::Writes::Answered;
    startQemuNic("o5t", "169.254.33.2/16", "i82559er", "52:54:00:33:00:01", 0x1209);
  }
  void TearDown() override {
    if (adapter_ != nullptr) closeAdapter();
    stopQemuNic();
  }

  uint64_t bar() { return function_->readConfig(machine::pci::kBar0, 4) & ~uint64_t(0xF); }

  // QEMU's model alone: chains of burst transmit blocks of our own in the
  // guest RAM, each chain started by one command unit start over qtest (the
  // command byte read until it is free, the pointer and the command posted)
  // and its last block's completion awaited in RAM; every cause masked, no
  // driver. A chain whose last block never completes ends the loop, with the
  // blocks QEMU did complete of it.
  struct BareTx {
    int sent = 0, arrived = 0;
    double seconds = 0;
    int stalledAt = -1;  // blocks completed of a chain that stopped short
  };
  BareTx bareTransmit(int frames, uint32_t burst, const uint8_t* peerMac, const uint8_t* ours) {
    using namespace i8255x;
    BareTx result;
    constexpr uint32_t kSlotBytes = 128;
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    auto* blocks = static_cast<uint8_t*>(MmAllocateContiguousMemory(burst * kSlotBytes, highest));
    if (blocks == nullptr) return result;
    const uint32_t physical = uint32_t(MmGetPhysicalAddress(blocks).QuadPart);
    frames::Bytes frame = frames::ethernet(peerMac, ours, QemuNicConsumer::kCountedType);
    frame.resize(60, 0x5A);
    auto status = [&](uint32_t i) { return reinterpret_cast<volatile uint16_t*>(blocks + size_t(i) * kSlotBytes); };
    const uint64_t registers = bar();
    PeerCount counter;
    startPeerCount(counter, frames);
    const auto begin = std::chrono::steady_clock::now();
    while (result.sent < frames) {
      const uint32_t n = std::min(burst, uint32_t(frames - result.sent));
      for (uint32_t i = 0; i < n; ++i, ++result.sent) {
        uint8_t* tcb = blocks + size_t(i) * kSlotBytes;
        const bool last = i + 1 == n;
        const uint16_t command = last ? uint16_t(kCommandEndOfList | 0x0004) : uint16_t(0x0004);
        const uint32_t link = last ? kLinkNone : physical + (i + 1) * kSlotBytes;
        const uint16_t length = uint16_t(frame.size());
        std::memcpy(tcb + 2, &command, 2);
        std::memcpy(tcb + 4, &link, 4);
        std::memcpy(tcb + 12, &length, 2);
        std::memcpy(tcb + kDescriptorBytes, frame.data(), frame.size());
        tcb[kDescriptorBytes + 14] = uint8_t(result.sent >> 8), tcb[kDescriptorBytes + 15] = uint8_t(result.sent);
        *status(i) = 0;
      }
      __atomic_thread_fence(__ATOMIC_RELEASE);
      while (qemu_->read(registers + kScbCommand, 1) != 0) {
      }
      qemu_->postWrite(registers + kScbPointer, 4, physical);
      qemu_->postWrite(registers + kScbCommand, 1, kCuStart);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while ((*status(n - 1) & kStatusComplete) == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
      if ((*status(n - 1) & kStatusComplete) == 0) {
        result.stalledAt = 0;
        while (uint32_t(result.stalledAt) < n && (*status(uint32_t(result.stalledAt)) & kStatusComplete) != 0)
          ++result.stalledAt;
        break;
      }
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.arrived = finishPeerCount(counter);
    MmFreeContiguousMemory(blocks);
    return result;
  }
};

using bench::rate;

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

  qemu_->resetTraffic();
  const ToPeer tx = sendToPeer(peerMac, address, kFrames, kQemuBlocksPerStart);
  const qemu::QtestMachine::Traffic txTraffic = qemu_->traffic();

  // One request alone, with the adapter idle.
  using namespace i8255x;
  const uint64_t registers = bar();
  const double readUs = bench::microsecondsPerRequest(kRequests, [&] { qemu_->read(registers + kScbStatus, 2); });
  const double answeredUs =
      bench::microsecondsPerRequest(kRequests, [&] { qemu_->write(registers + kScbPointer, 4, 0); });
  const double postedUs =
      bench::microsecondsPerRequest(kRequests, [&] { qemu_->postWrite(registers + kScbPointer, 4, 0); });
  qemu_->read(registers + kScbStatus, 2);

  // The back end alone, every cause masked so the driver hears nothing.
  qemu_->write(registers + kScbMask, 1, kMaskAll);
  const BareTx single = bareTransmit(kFrames, 1, peerMac, address);
  const BareTx chained = bareTransmit(kFrames, kBareChain, peerMac, address);

  std::printf("\n8255x transmit on QEMU's i82559ER over qtest, 60-byte frames, %d sent per row, counted at the peer\n",
              kFrames);
  std::printf("%-48s %10s %10s %14s\n", "path", "frames", "lost", "frames/s");
  bench::printTransmitRow("driver transmit (command blocks, INTx)", tx.arrived, tx.sent, tx.seconds);
  bench::printTransmitRow("QEMU's model alone, a start per frame", single.arrived, single.sent, single.seconds);
  char chainRow[64];
  std::snprintf(chainRow, sizeof chainRow, "QEMU's model alone, a start per %u frames", kBareChain);
  bench::printTransmitRow(chainRow, chained.arrived, chained.sent, chained.seconds);
  std::printf("%-48s %10s %10s %14d\n", "100 Mbit/s line rate, 60-byte frames", "-", "-", kMinimumLineRate);
  for (const BareTx* b : {&single, &chained}) {
    if (b->stalledAt >= 0) std::printf("(a chain stopped after %d blocks of one start)\n", b->stalledAt);
  }
  std::printf("(the driver row keeps at most %d blocks in flight)\n", kQemuBlocksPerStart);
  bench::printQtestRequestCosts(readUs, answeredUs, postedUs);
  const bench::QtestCost cost =
      bench::printQtestTraffic("driver transmit", txTraffic, tx.sent, registers, machine_->memory().size());
  std::printf("\n");

  const double txRate = rate(tx.sent, tx.seconds);
  const double reads = tx.sent > 0 ? double(txTraffic.memoryReads) / tx.sent : 0.0;
  const double writes = tx.sent > 0 ? double(txTraffic.memoryWrites) / tx.sent : 0.0;
  char bound[320];
  std::snprintf(bound, sizeof bound,
                "bound: QEMU's model alone %.0f frames/s with a start per frame, %.0f with a start per %u; driver "
                "%.2f qtest requests per frame (%.2f reads x %.0f us, %.2f answered writes x %.0f us); 100 Mbit/s "
                "line rate %d",
                rate(single.sent, single.seconds), rate(chained.sent, chained.seconds), kBareChain, cost.perFrame,
                reads, readUs, writes, answeredUs, kMinimumLineRate);
  bench::printSummaryRow("8255x transmit, 60-byte frames (QEMU i82559ER)",
                         bench::figure(txRate) + " frames/s, " + std::to_string(tx.arrived) + " of " +
                             std::to_string(kFrames) + " at the peer",
                         "at or above 100 Mbit/s line rate", bound,
                         txRate >= kMinimumLineRate && tx.arrived == kFrames);
  EXPECT_EQ(tx.arrived, kFrames);
  EXPECT_GT(single.arrived, 0);
  EXPECT_GT(chained.arrived, 0);
}

}  // namespace
}  // namespace QXC
