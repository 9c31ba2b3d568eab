// Frames per second received and sent through the Pro/1000 driver on QEMU's
// e1000e (82574L), beside what the qtest back end alone moves through the
// same QEMU rings: no interrupt, no task, no driver; a bare loop watches the
// descriptors in the shared guest RAM and posts the tail over qtest. The
// gap is the driver's (and the stack's) share.
//
// The driver rows run the whole path: QEMU's message interrupt through the
// polled cell to the simulated PC, the adapter's interrupt routine on a
// dedicated CPU, its receive task taking the ring and refilling it (its send
// task taking sent packets back), and a consumer that counts or sends.
// Receive: both rows take the same number of frames of the same length from
// the same Linux peer (a raw socket in the test's namespace, sending as fast
// as it can into a tap queue that holds them all), timed from the first
// frame taken to the last; frames that never arrive count as lost. Transmit:
// minimum-size frames to a counter in the namespace.
//
// What bounds the driver here is the qtest connection: every register
// access is a request on a socket to QEMU. The benchmark counts the
// driver's requests per frame sent and measures one request alone (a read,
// an answered write, a posted write); QEMU runs on the host's clock, so the
// figures are wall time.
#include "../driver/src/krnl0lib/intel/tests/qemu_nic_fixture.h"

#include "krnl0lib/intel/e1000/e1000regs.h"
#include "krnl0lib/intel/e1000/intelpro1000nicadapter.h"
#include "krnl0lib/network/adapterfactory.h"
#include "nt/mm.h"
#include "qtest_traffic.h"
#include "summary_row.h"
#include "workload.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace QXC {
namespace {

const int kFrames = bench::workload(20000, 500);
const int kRequests = bench::workload(2000, 50);
// Frames per tail write of the bare loop's second transmit row.
constexpr uint32_t kBareBurst = 32;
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

  uint64_t bar() { return function_->readConfig(machine::pci::kBar0, 4) & ~uint64_t(0xF); }

  // QEMU's model alone sending: frames of the counted type to the peer's
  // counter through the driver's transmit ring (its causes masked, nothing
  // on it), descriptors written here in the guest RAM and the tail posted
  // once per burst frames. Timed from the first tail write until QEMU wrote
  // the last descriptor back.
  struct BareTx {
    int sent = 0, arrived = 0;
    double seconds = 0;
  };
  BareTx bareTransmit(int frames, uint32_t burst, const uint8_t* peerMac, const uint8_t* ours) {
    BareTx result;
    E1000Queue* ring = pro1000()->mac->txQueues.data[0].get();
    const uint32_t count = ring->count;
    constexpr uint32_t kSlotBytes = 64;
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    auto* buffers = static_cast<uint8_t*>(MmAllocateContiguousMemory(count * kSlotBytes, highest));
    if (buffers == nullptr) return result;
    const uint64_t physical = uint64_t(MmGetPhysicalAddress(buffers).QuadPart);
    frames::Bytes frame = frames::ethernet(peerMac, ours, QemuNicConsumer::kCountedType);
    frame.resize(60, 0x5A);
    auto descriptor = [&](uint32_t i) { return reinterpret_cast<volatile E1000TxDescriptor*>(ring->ring) + i; };
    const uint64_t tail = bar() + e1000::kTxRingBase + e1000::kRingTail;
    uint32_t next = ring->tail, oldest = ring->tail, outstanding = 0;
    PeerCount counter;
    startPeerCount(counter, frames);
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(60);
    while ((result.sent < frames || outstanding > 0) && std::chrono::steady_clock::now() < end) {
      while (outstanding > 0 && (descriptor(oldest)->command & e1000::kTxDescriptorDone) != 0) {
        oldest = (oldest + 1) % count;
        --outstanding;
      }
      const uint32_t n = std::min(burst, uint32_t(frames - result.sent));
      if (n == 0 || count - 1 - outstanding < n) {
        std::this_thread::yield();
        continue;
      }
      for (uint32_t k = 0; k < n; ++k, ++result.sent) {
        uint8_t* b = buffers + size_t(next) * kSlotBytes;
        std::memcpy(b, frame.data(), frame.size());
        b[14] = uint8_t(result.sent >> 8), b[15] = uint8_t(result.sent);
        descriptor(next)->address = physical + uint64_t(next) * kSlotBytes;
        descriptor(next)->command = uint64_t(frame.size()) | e1000::kTxLegacyCommand;
        next = (next + 1) % count;
      }
      __atomic_thread_fence(__ATOMIC_RELEASE);
      qemu_->postWrite(tail, 4, next);
      outstanding += n;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.arrived = finishPeerCount(counter);
    // The driver's view of its ring follows the controller's.
    ring->tail = ring->head = next;
    MmFreeContiguousMemory(buffers);
    return result;
  }
};

struct Row {
  int frames = 0;
  double seconds = 0;
};

using bench::rate;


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
  // as many in flight as the pool holds, counted where the peer takes them;
  // the qtest requests the driver made meanwhile, per frame.
  qemu_->resetTraffic();
  const ToPeer tx = sendToPeer(peerMac, address, kFrames, kTxPackets);
  const qemu::QtestMachine::Traffic txTraffic = qemu_->traffic();

  // One request alone, from this thread with the adapter idle.
  const uint64_t registers = bar();
  const double readUs = bench::microsecondsPerRequest(kRequests, [&] { qemu_->read(registers + e1000::kStatus, 4); });
  const double answeredUs =
      bench::microsecondsPerRequest(kRequests, [&] { qemu_->write(registers + e1000::kImc, 4, 0); });
  const double postedUs =
      bench::microsecondsPerRequest(kRequests, [&] { qemu_->postWrite(registers + e1000::kImc, 4, 0); });
  qemu_->read(registers + e1000::kStatus, 4);

  // The back end alone: the controller's causes masked, so the driver hears
  // nothing more; its rings and posted buffers stay where they are.
  qemu_->write(registers + e1000::kImc, 4, e1000::kAllCauses);
  const BareTx bareTx = bareTransmit(kFrames, 1, peerMac, address);
  const BareTx bareTxBurst = bareTransmit(kFrames, kBareBurst, peerMac, address);

  // Receive alone: the one slot the driver left without a buffer borrows its
  // neighbour's.
  E1000MacBase* mac = pro1000()->mac;
  E1000Queue* ring = mac->rxQueues.data[0].get();
  const uint32_t count = ring->count;
  auto descriptor = [&](uint32_t i) { return ring->ring + size_t(i) * kE1000DescriptorBytes; };
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t buffer;
    std::memcpy(&buffer, descriptor(i), 8);
    if (buffer == 0) std::memcpy(descriptor(i), descriptor((i + 1) % count), 8);
  }
  uint32_t next = ring->head;
  for (uint32_t i = 0; i < count; ++i) std::memset(descriptor(i) + 8, 0, 8);
  const uint64_t tail = registers + e1000::kRxRingBase + e1000::kRingTail;
  // Posted, as the driver's tail writes are.
  qemu_->postWrite(tail, 4, (next + count - 1) % count);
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
      qemu_->postWrite(tail, 4, next);
      next = (next + 1) % count;
      ++bare.frames;
    }
    bare.seconds = seconds(last - first);
    sender.join();
  }

  std::printf("\nreceive on QEMU's e1000e over qtest, %u-byte frames, %d sent per row, ring of %u\n", kLength,
              kFrames, count);
  std::printf("%-48s %10s %10s %14s\n", "path", "frames", "lost", "frames/s");
  std::printf("%-48s %10d %10d %14.0f\n", "driver (MSI, interrupt, task, consumer)", driver.frames,
              kFrames - driver.frames, rate(driver.frames, driver.seconds));
  std::printf("%-48s %10d %10d %14.0f\n", "qtest back end alone (bare re-arm loop)", bare.frames,
              kFrames - bare.frames, rate(bare.frames, bare.seconds));
  if (driver.frames > 0 && bare.frames > 0) {
    std::printf("driver share of the time per frame: %.0f%%\n",
                100.0 * (1.0 - (bare.seconds / bare.frames) / (driver.seconds / driver.frames)));
  }
  std::printf("\ntransmit, 60-byte frames, %d sent per row, counted at the peer\n", kFrames);
  std::printf("%-48s %10s %10s %14s\n", "path", "frames", "lost", "frames/s");
  bench::printTransmitRow("driver transmit, 60-byte frames", tx.arrived, tx.sent, tx.seconds);
  bench::printTransmitRow("QEMU's model alone, a tail write per frame", bareTx.arrived, bareTx.sent, bareTx.seconds);
  char burstRow[64];
  std::snprintf(burstRow, sizeof burstRow, "QEMU's model alone, a tail write per %u frames", kBareBurst);
  bench::printTransmitRow(burstRow, bareTxBurst.arrived, bareTxBurst.sent, bareTxBurst.seconds);
  std::printf("%-48s %10s %10s %14d\n", "1 GbE line rate, 60-byte frames", "-", "-", kMinimumLineRate);
  bench::printQtestRequestCosts(readUs, answeredUs, postedUs);
  const bench::QtestCost cost =
      bench::printQtestTraffic("driver transmit", txTraffic, tx.sent, registers, machine_->memory().size());
  std::printf("\n");

  const double txRate = rate(tx.sent, tx.seconds);
  const double modelRate = rate(bareTx.sent, bareTx.seconds);
  const double perFrame = cost.perFrame;
  const double reads = tx.sent > 0 ? double(txTraffic.memoryReads) / tx.sent : 0.0;
  char bound[256];
  std::snprintf(bound, sizeof bound,
                "bound: QEMU's model alone %.0f frames/s with a tail write per frame as the driver; driver %.2f "
                "qtest requests per frame (%.3f reads x %.0f us, the rest posted writes x %.1f us); 1 GbE line "
                "rate %d",
                modelRate, perFrame, reads, readUs, postedUs, kMinimumLineRate);
  bench::printSummaryRow("e1000 transmit, 60-byte frames (QEMU e1000e)",
                         bench::figure(txRate) + " frames/s, " + std::to_string(tx.arrived) + " of " +
                             std::to_string(kFrames) + " at the peer",
                         "at or above 1 GbE line rate", bound, txRate >= kMinimumLineRate && tx.arrived == kFrames);
  EXPECT_GT(driver.frames, 0);
  EXPECT_GT(bare.frames, 0);
  EXPECT_GT(tx.arrived, 0);
  EXPECT_GT(bareTx.arrived, 0);
  EXPECT_GT(bareTxBurst.arrived, 0);
}

}  // namespace
}  // namespace QXC
