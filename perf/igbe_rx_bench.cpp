// Frames per second received through the igbe driver on the igb register
// model, beside the model's own maximum rate: the same frames DMA'd into the
// same ring while a bare loop gives each descriptor straight back, with no
// driver work at all. The gap is the driver's (and the stack's) share.
//
// The driver row runs the whole path: the model's message interrupt, the
// adapter's interrupt routine on a dedicated CPU, its receive task taking the
// ring and refilling it, and a consumer that counts. The sender keeps at most
// 768 frames ahead of the consumer, so the ring never overflows.
//
// 10 GbE line rate for 1,514-byte frames is 812,744 per second; 1 GbE's is a
// tenth of it.
#include "../driver/src/krnl0lib/intel/igbe/tests/igbe_model_fixture.h"

#include "devices/igb/igb_registers.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace QXC {
namespace {

namespace igb = devices::igb;
constexpr int kFrames = 50000;
constexpr uint32_t kLength = 1514;

class CountingConsumer : public MacConsumer {
 public:
  CountingConsumer() : MacConsumer(false) {}
  void receive(Packet*) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int> count{0};
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class IgbeReceiveRate : public IgbeModelFixture {};

TEST_P(IgbeReceiveRate, DriverBesideTheModelAlone) {
  IntelGbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef ref;
  CountingConsumer* counter = nullptr;
  whileAdvancing([&] {
    adapter = new IntelGbeNicAdapter(node_, kInterruptRealTime);
    holder = static_cast<Device*>(adapter);
    connectInterrupt(adapter);
    ASSERT_EQ(adapter->configure(plainConfig()), 0) << reports();
    ref = _NetRef(new CountingConsumer());
    counter = static_cast<CountingConsumer*>(ref.get());
  });
  ASSERT_NE(counter, nullptr);
  inTask([&] {
    ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
    ASSERT_EQ(counter->attach(adapter), 0);
  });

  struct Silent : net::SwitchPort {
    void deliver(const uint8_t*, uint32_t) override {}
  } station;
  const int port = wire_.attach(&station);
  std::vector<uint8_t> frame = frameTo(kStationMac, int(kLength), 0x11);
  const uint8_t sender[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x0B};
  std::memcpy(&frame[6], sender, 6);

  const int droppedBefore = model_->framesDropped();
  auto start = std::chrono::steady_clock::now();
  for (int sent = 0; sent < kFrames; ++sent) {
    while (sent - counter->count.load(std::memory_order_relaxed) >= 768) std::this_thread::yield();
    wire_.transmit(port, frame.data(), kLength);
  }
  while (counter->count.load() < kFrames && secondsSince(start) < 120) std::this_thread::yield();
  const double driverSeconds = secondsSince(start);
  const int driverFrames = counter->count.load();
  const int driverDropped = model_->framesDropped() - droppedBefore;

  // The model alone: no interrupt, no task; each written-back descriptor is
  // posted again with its buffer and the tail moved past it.
  inTask([&] { ref.reset(); });
  machine::PciFunctionModel& f = *machine_->pci().function(0, kSlot, 0);
  f.writeConfig(f.msiCapability() + 2, 2, 0);
  // The buffers the driver left posted; the one slot it had not refilled
  // (its address was written over) borrows its neighbour's buffer.
  machine::PhysicalMemory& memory = machine_->memory();
  const uint64_t ringBase = uint64_t(model_->peek(igb::kRdbah)) << 32 | model_->peek(igb::kRdbal);
  std::vector<uint8_t> posted(1024 * 16, 0);
  for (uint32_t i = 0; i < 1024; ++i) std::memcpy(&posted[i * 16], memory.toKernel(ringBase + i * 16), 16);
  for (uint32_t i = 0; i < 1024; ++i) {
    uint64_t address;
    std::memcpy(&address, &posted[i * 16], 8);
    if (address == 0) std::memcpy(&posted[i * 16], &posted[((i + 1) % 1024) * 16], 16);
  }
  for (uint32_t i = 0; i < 1024; ++i) std::memcpy(memory.toKernel(ringBase + i * 16), &posted[i * 16], 16);
  const uint32_t head0 = model_->peek(igb::kRdh);
  model_->writeRegister(igb::kRdt, (head0 + 1023) % 1024);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const uint32_t slot = model_->peek(igb::kRdh);
    model_->deliver(frame.data(), kLength);
    std::memcpy(memory.toKernel(ringBase + slot * 16), &posted[slot * 16], 16);
    model_->writeRegister(igb::kRdt, slot);
  }
  const double modelSeconds = secondsSince(start);
  wire_.detach(port);

  std::printf("\nigbe receive on the %s model, %u-byte frames\n", profile().name, kLength);
  std::printf("%-34s %10s %14s %9s\n", "path", "frames", "frames/s", "dropped");
  std::printf("%-34s %10d %14.0f %9d\n", "driver (interrupt, task, consumer)", driverFrames,
              driverFrames / driverSeconds, driverDropped);
  std::printf("%-34s %10d %14.0f %9s\n", "model alone (bare re-arm loop)", kFrames, kFrames / modelSeconds, "-");
  std::printf("%-34s %10s %14d %9s\n", "10 GbE line rate", "-", 812744, "-");
  std::printf("%-34s %10s %14d %9s\n", "1 GbE line rate", "-", 81274, "-");
  std::printf("driver share of the cost per frame: %.0f%%\n",
              100.0 * (1.0 - (driverSeconds == 0 ? 0 : modelSeconds / driverSeconds)));

  whileAdvancing([&] {
    disconnectInterrupt();
    holder.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(Profiles, IgbeReceiveRate, ::testing::Values(&igb::i210Profile()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
