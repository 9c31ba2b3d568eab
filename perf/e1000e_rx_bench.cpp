// Frames per second received through the Pro/1000 driver on QEMU's e1000e
// (82574L), beside the rate at which the qtest back end alone moves the same
// frames through the same QEMU ring: no interrupt, no task, no driver; a bare
// loop watches the descriptors in the shared guest RAM and gives each
// written-back one straight back with a tail write over qtest. The gap is
// the driver's (and the stack's) share.
//
// The driver row runs the whole path: QEMU's message interrupt through the
// polled cell to the simulated PC, the adapter's interrupt routine on a
// dedicated CPU, its receive task taking the ring and refilling it, and a
// consumer that counts. Both rows take the same number of frames of the same
// length from the same Linux peer (a raw socket in the test's namespace,
// sending as fast as it can into a tap queue that holds them all), timed
// from the first frame taken to the last; frames that never arrive count as
// lost. QEMU runs on the host's clock, so the figures are wall time.
#include "../driver/src/krnl0lib/intel/tests/qemu_nic_fixture.h"

#include "krnl0lib/intel/e1000/e1000regs.h"
#include "krnl0lib/intel/e1000/intelpro1000nicadapter.h"
#include "krnl0lib/network/adapterfactory.h"
#include "summary_row.h"
#include "workload.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace QXC {
namespace {

const int kFrames = bench::workload(20000, 500);
constexpr uint32_t kLength = 1514;
constexpr uint16_t kDeviceId = 0x10D3;
constexpr uint8_t kDescriptorDone = 0x01;
// Minimum-size frames (60 bytes, FCS, preamble and gap: 84 bytes) per second
// at 1 Gbit/s.
constexpr int kMinimumLineRate = 1488095;
// Silence after which a row's count is final.
constexpr auto kQuiet = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class E1000eReceiveRate : public QemuNicFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The fixture's tap queue holds every frame of a row: the peer is never
    // the bottleneck and nothing is lost on the way.
    startQemuNic("o3r", "169.254.32.2/16", "e1000e", "52:54:00:32:00:01", kDeviceId);
  }
  void TearDown() override {
    if (adapter_ != nullptr) closeAdapter();
    stopQemuNic();
  }
  IntelPro1000NicAdapter* pro1000() { return static_cast<IntelPro1000NicAdapter*>(adapter_); }

  // kFrames frames of kLength bytes from the peer to address, as fast as a
  // raw socket sends them.
  std::thread sendFromPeer(const uint8_t* address) {
    char macHex[13];
    std::snprintf(macHex, sizeof macHex, "%02x%02x%02x%02x%02x%02x", address[0], address[1], address[2], address[3],
                  address[4], address[5]);
    const std::string script =
        "python3 -c \"import socket\n"
        "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
        "s.bind(('" + peerEnd_ + "',0))\n"
        "d=bytes.fromhex('" + std::string(macHex) + "')\n"
        "src=open('/sys/class/net/" + peerEnd_ + "/address').read().strip()\n"
        "h=d+bytes.fromhex(src.replace(':',''))+b'\\x88\\xb5'\n"
        "for i in range(" + std::to_string(kFrames) + "):\n"
        "  s.send(h+i.to_bytes(4,'big')+bytes(" + std::to_string(kLength - 18) + "))\n\"";
    return std::thread([this, script] { peer_->run(script); });
  }
};

struct Row {
  int frames = 0;
  double seconds = 0;
};

TEST_F(E1000eReceiveRate, DriverBesideTheQtestBackEndAlone) {
  adapter_ = _newIntelPro1000NicAdapter(pci_, kInterruptRealTime);
  holder_ = static_cast<Device*>(adapter_);
  connectMsi([this] { return pro1000()->_interrupt(); });
  ASSERT_FALSE(HasFatalFailure());
  configureAdapter(adapter_);
  ASSERT_FALSE(HasFatalFailure());
  bool link = false;
  inTask([&] {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!(link = adapter_->isLinkUp()) && Clock::now() < end) Task::current()->waitForWakeup(100000);
  });
  ASSERT_TRUE(link);
  uint8_t address[6];
  std::memcpy(address, adapter_->macAddress, 6);
  // The peer answers our ARP once QEMU passes received frames on (it holds
  // them for about a second after the receive control write of the
  // bring-up).
  const uint8_t ourIp[4] = {169, 254, 32, 1}, peerIp[4] = {169, 254, 32, 2};
  uint8_t peerMac[6];
  bool resolved = false;
  inTask([&] { resolved = resolvePeer(address, ourIp, peerIp, peerMac); });
  ASSERT_TRUE(resolved);

  // The driver: from the first frame the consumer counted to the last.
  Row driver;
  {
    std::thread sender = sendFromPeer(address);
    inTask([&] {
      auto last = Clock::now();
      int seen = 0;
      while (consumer_->counted < kFrames && Clock::now() - last < kQuiet) {
        if (consumer_->counted != seen) {
          seen = consumer_->counted;
          last = Clock::now();
        }
        Task::current()->waitForWakeup(1000);
      }
    });
    driver.frames = consumer_->counted;
    driver.seconds = seconds(Clock::duration(consumer_->lastCounted - consumer_->firstCounted));
    sender.join();
  }

  // Transmit: minimum-size frames through the driver's ring to the peer,
  // as many in flight as the pool holds, counted where the peer takes them.
  const ToPeer tx = sendToPeer(peerMac, address, kFrames, kTxPackets);

  // The back end alone: the controller's causes masked, so the driver hears
  // nothing more; its ring and posted buffers stay where they are. The one
  // slot it left without a buffer borrows its neighbour's.
  E1000MacBase* mac = pro1000()->mac;
  E1000Queue* ring = mac->rxQueues.data[0].get();
  const uint64_t bar = function_->readConfig(machine::pci::kBar0, 4) & ~uint64_t(0xF);
  qemu_->write(bar + e1000::kImc, 4, e1000::kAllCauses);
  const uint32_t count = ring->count;
  auto descriptor = [&](uint32_t i) { return ring->ring + size_t(i) * kE1000DescriptorBytes; };
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t buffer;
    std::memcpy(&buffer, descriptor(i), 8);
    if (buffer == 0) std::memcpy(descriptor(i), descriptor((i + 1) % count), 8);
  }
  uint32_t next = ring->head;
  for (uint32_t i = 0; i < count; ++i) std::memset(descriptor(i) + 8, 0, 8);
  const uint64_t tail = bar + e1000::kRxRingBase + e1000::kRingTail;
  qemu_->write(tail, 4, (next + count - 1) % count);
  Row bare;
  {
    std::thread sender = sendFromPeer(address);
    auto first = Clock::now(), last = Clock::now();
    while (bare.frames < kFrames && Clock::now() - last < kQuiet) {
      volatile uint8_t* status = descriptor(next) + 12;
      if ((*status & kDescriptorDone) == 0) {
        std::this_thread::yield();
        continue;
      }
      if (bare.frames == 0) first = Clock::now();
      last = Clock::now();
      std::memset(descriptor(next) + 8, 0, 8);
      qemu_->write(tail, 4, next);
      next = (next + 1) % count;
      ++bare.frames;
    }
    bare.seconds = seconds(last - first);
    sender.join();
  }
  std::printf("\nreceive on QEMU's e1000e over qtest, %u-byte frames, %d sent per row, ring of %u\n", kLength,
              kFrames, count);
  std::printf("%-40s %10s %10s %14s\n", "path", "frames", "lost", "frames/s");
  std::printf("%-40s %10d %10d %14.0f\n", "driver (MSI, interrupt, task, consumer)", driver.frames,
              kFrames - driver.frames, driver.seconds > 0 ? driver.frames / driver.seconds : 0.0);
  std::printf("%-40s %10d %10d %14.0f\n", "qtest back end alone (bare re-arm loop)", bare.frames,
              kFrames - bare.frames, bare.seconds > 0 ? bare.frames / bare.seconds : 0.0);
  std::printf("%-40s %10d %10d %14.0f\n", "driver transmit, 60-byte frames", tx.arrived, tx.sent - tx.arrived,
              tx.seconds > 0 ? tx.sent / tx.seconds : 0.0);
  std::printf("%-40s %10s %10s %14d\n", "1 GbE line rate, 60-byte frames", "-", "-", kMinimumLineRate);
  if (driver.frames > 0 && bare.frames > 0) {
    std::printf("driver share of the time per frame: %.0f%%\n",
                100.0 * (1.0 - (bare.seconds / bare.frames) / (driver.seconds / driver.frames)));
  }
  std::printf("\n");
  const double txRate = tx.seconds > 0 ? tx.sent / tx.seconds : 0.0;
  bench::printSummaryRow("e1000 transmit, 60-byte frames (QEMU e1000e)",
                         bench::figure(txRate) + " frames/s, " + std::to_string(tx.arrived) + " of " +
                             std::to_string(kFrames) + " at the peer",
                         "at or above 1 GbE line rate", "1 GbE line rate " + std::to_string(kMinimumLineRate),
                         txRate >= kMinimumLineRate && tx.arrived == kFrames);
  EXPECT_GT(driver.frames, 0);
  EXPECT_GT(bare.frames, 0);
  EXPECT_GT(tx.arrived, 0);
}

}  // namespace
}  // namespace QXC
