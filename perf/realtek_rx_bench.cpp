// Frames per second received through the Realtek drivers, each beside its
// model alone and beside its line rate:
// - the RTL8168 driver on the RTL8168 register model, beside the model
//   filling the same ring while a bare loop hands each descriptor straight
//   back (ownership bit set again), and 1 GbE line rate (81,274 frames of
//   1,514 bytes per second);
// - the RTL8139 driver on QEMU's rtl8139 over qtest (needs root for the
//   peer's namespace), beside QEMU's model alone filling the same receive
//   ring while a bare loop moves the read pointer past each frame over
//   qtest, and 100 Mbit/s line rate (8,127 frames per second).
// The driver rows run the whole path: the controller's interrupt, the
// adapter's interrupt closure on a dedicated CPU, its receive task and a
// consumer that counts. The model rows have no interrupt, task or driver.
#include "../driver/src/krnl0lib/intel/tests/qemu_nic_fixture.h"
#include "../driver/src/krnl0lib/othernics/rtl81xx/tests/rtl81xx_model_fixture.h"

#include "krnl0lib/othernics/rtl8139/realtek100nicadapter.h"
#include "krnl0lib/othernics/rtl8139/rtl8139regs.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxregs.h"
#include "summary_row.h"
#include "workload.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace QXC {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLength = 1514;
constexpr int kGigabitLineRate = 81274;
constexpr int kFastLineRate = 8127;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void printRows(const char* title, const char* modelRow, int frames, double driverSeconds, int driverFrames,
               double modelSeconds, int modelFrames, const char* lineName, int lineRate, const char* summary) {
  const double driverRate = driverSeconds > 0 ? driverFrames / driverSeconds : 0.0;
  const double modelRate = modelSeconds > 0 ? modelFrames / modelSeconds : 0.0;
  std::printf("\n%s, %u-byte frames, %d sent per row\n", title, kLength, frames);
  std::printf("%-42s %10s %10s %14s\n", "path", "frames", "lost", "frames/s");
  std::printf("%-42s %10d %10d %14.0f\n", "driver (interrupt, task, consumer)", driverFrames, frames - driverFrames,
              driverRate);
  std::printf("%-42s %10d %10d %14.0f\n", modelRow, modelFrames, frames - modelFrames, modelRate);
  std::printf("%-42s %10s %10s %14d\n", lineName, "-", "-", lineRate);
  std::printf("driver at %.1f%% of %s\n\n", 100.0 * driverRate / lineRate, lineName);
  bench::printSummaryRow(std::string(summary) + ", " + std::to_string(kLength) + "-byte frames",
                         bench::figure(driverRate) + " frames/s, " + std::to_string(frames - driverFrames) + " lost",
                         std::string("at or above ") + lineName,
                         std::string(lineName) + " " + std::to_string(lineRate) + "; model alone " +
                             bench::figure(modelRate) + " frames/s",
                         driverRate >= lineRate && driverFrames == frames);
}

class CountingConsumer : public MacConsumer {
 public:
  CountingConsumer() : MacConsumer(false) {}
  void receive(Packet*) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int> count{0};
};

// ---- RTL8168 on its register model ------------------------------------------------------

class Rtl8168ReceiveRate : public Rtl81xxModelFixture {
 protected:
  devices::rtl8168::Rtl8168Chip chip() const override { return {"8168g", 0x4C100000, true}; }
};

TEST_F(Rtl8168ReceiveRate, DriverBesideTheModelAlone) {
  const int frames = bench::workload(50000, 2000);
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  _NetRef ref(new CountingConsumer());
  auto* counter = static_cast<CountingConsumer*>(ref.get());
  inTask([&] {
    ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
    ASSERT_EQ(counter->attach(adapter), 0);
  });
  RecordingStation station;
  const int port = wire_.attach(&station);
  std::vector<uint8_t> frame = frameTo(kStationMac, int(kLength), 0x11);
  const uint8_t sender[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x68};
  std::memcpy(&frame[6], sender, 6);

  // The sender keeps at most 768 frames ahead of the consumer: the ring of
  // 1024 never overflows.
  auto start = Clock::now();
  for (int sent = 0; sent < frames; ++sent) {
    while (sent - counter->count.load(std::memory_order_relaxed) >= 768 && secondsSince(start) < 120) {
      std::this_thread::yield();
    }
    wire_.transmit(port, frame.data(), kLength);
  }
  while (counter->count.load() < frames && secondsSince(start) < 120) std::this_thread::yield();
  const double driverSeconds = secondsSince(start);
  const int driverFrames = counter->count.load();

  // The model alone: the driver hears nothing more; every descriptor is
  // owned by the controller again with the buffer the driver posted there,
  // and each one written back is handed straight back.
  inTask([&] { ref.reset(); });
  machine::PciFunctionModel& f = *machine_->pci().function(0, kSlot, 0);
  f.writeConfig(f.msiCapability() + 2, 2, 0);
  Rtl81xxCard& card = *adapter->card;
  uint64_t spare = 0;
  for (const auto& slot : card.rxRing.slots) {
    uint64_t address;
    std::memcpy(&address, slot.descriptor + 8, 8);
    if (address != 0) spare = address;
  }
  ASSERT_NE(spare, 0u) << "the driver left buffers posted";
  auto own = [&](uint32_t i) {
    uint8_t* d = card.rxRing.slots[i].descriptor;
    uint64_t address;
    std::memcpy(&address, d + 8, 8);
    if (address == 0) std::memcpy(d + 8, &spare, 8);
    const uint32_t word0 = rtl81xx::kOwn | (i == rtl81xx::kRingMask ? rtl81xx::kEndOfRing : 0) | card.bufferSize;
    std::memcpy(d, &word0, 4);
  };
  for (uint32_t i = 0; i < rtl81xx::kRingSlots; ++i) own(i);
  const int droppedBefore = model_->framesDropped();
  start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const uint32_t slot = model_->receiveIndex();
    model_->deliver(frame.data(), kLength);
    own(slot);
  }
  const double modelSeconds = secondsSince(start);
  const int modelFrames = frames - (model_->framesDropped() - droppedBefore);
  wire_.detach(port);
  printRows("RTL8168 receive on the RTL8168 model", "model alone (bare re-own loop)", frames, driverSeconds,
            driverFrames, modelSeconds, modelFrames, "1 GbE line rate", kGigabitLineRate, "rtl8168 receive");
  EXPECT_EQ(driverFrames, frames);
  closeAdapter(holder);
}

// ---- RTL8139 on QEMU's rtl8139 -------------------------------------------------------------

class Rtl8139ReceiveRate : public QemuNicFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    startQemuNic("r9r", "169.254.39.2/16", "rtl8139", "52:54:00:39:00:02", 0x8139);
  }
  void TearDown() override {
    if (adapter_ != nullptr) closeAdapter();
    stopQemuNic();
  }
  Realtek100NicAdapter* rtl() { return static_cast<Realtek100NicAdapter*>(adapter_); }

  std::thread sendFromPeer(const uint8_t* address, int frames) {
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
        "for i in range(" + std::to_string(frames) + "):\n"
        "  s.send(h+i.to_bytes(4,'big')+bytes(" + std::to_string(kLength - 18) + "))\n\"";
    return std::thread([this, script] { peer_->run(script); });
  }
};

TEST_F(Rtl8139ReceiveRate, DriverBesideQemusModelAlone) {
  const int frames = bench::workload(20000, 500);
  const auto quiet = std::chrono::seconds(5);
  adapter_ = Realtek100NicAdapter::construct(pci_, kInterruptRealTime);
  holder_ = static_cast<Device*>(adapter_);
  connectIntx([this] { return rtl()->handleInterrupt(); });
  ASSERT_FALSE(HasFatalFailure());
  configureAdapter(adapter_);
  ASSERT_FALSE(HasFatalFailure());
  uint8_t address[6];
  std::memcpy(address, adapter_->macAddress, 6);

  double driverSeconds = 0;
  int driverFrames = 0;
  {
    std::thread sender = sendFromPeer(address, frames);
    inTask([&] {
      auto last = Clock::now();
      int seen = 0;
      while (consumer_->counted < frames && Clock::now() - last < quiet) {
        if (consumer_->counted != seen) seen = consumer_->counted, last = Clock::now();
        Task::current()->waitForWakeup(1000);
      }
    });
    driverFrames = consumer_->counted;
    driverSeconds = std::chrono::duration<double>(Clock::duration(consumer_->lastCounted - consumer_->firstCounted)).count();
    sender.join();
  }

  // QEMU's model alone: its interrupt masked, so the driver hears nothing
  // more; a bare loop watches the write pointer over qtest and moves the
  // read pointer past each frame the model wrote into the ring.
  const uint64_t bar = function_->readConfig(machine::pci::kBar0 + 4, 4) & ~uint64_t(0xF);
  qemu_->write(bar + rtl8139::kInterruptMask, 2, 0);
  const uint8_t* ring = rtl()->card.rxRing;
  int modelFrames = 0;
  double modelSeconds = 0;
  {
    std::thread sender = sendFromPeer(address, frames);
    auto first = Clock::now(), last = Clock::now();
    while (modelFrames < frames && Clock::now() - last < quiet) {
      const uint32_t offset = (uint32_t(qemu_->read(bar + rtl8139::kReadPointer, 2)) + 16) & rtl8139::kRingOffsetMask;
      const uint32_t write = uint32_t(qemu_->read(bar + rtl8139::kWritePointer, 2)) & rtl8139::kRingOffsetMask;
      if (offset == write) {
        std::this_thread::yield();
        continue;
      }
      uint16_t length;
      std::memcpy(&length, ring + offset + 2, 2);
      if (length == rtl8139::kRxLengthPending) continue;
      if (modelFrames == 0) first = Clock::now();
      last = Clock::now();
      // Posted, as the driver's register writes are: the next read still
      // comes back only after QEMU has carried it out.
      qemu_->postWrite(bar + rtl8139::kReadPointer, 2, ((offset + length + 7) & 0xFFFC) - 16);
      modelFrames += length >= 64 ? 1 : 0;
    }
    modelSeconds = std::chrono::duration<double>(last - first).count();
    sender.join();
  }
  printRows("RTL8139 receive on QEMU's rtl8139 over qtest", "QEMU's model alone (bare read-pointer loop)", frames,
            driverSeconds, driverFrames, modelSeconds, modelFrames, "100 Mbit/s line rate", kFastLineRate,
            "rtl8139 receive");
  EXPECT_GT(driverFrames, 0);
  EXPECT_GT(modelFrames, 0);
}

}  // namespace
}  // namespace QXC
