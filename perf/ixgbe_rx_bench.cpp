// Frames per second received through the ixgbe driver on the ixgbe register
// model (82599 with a direct-attach cable), beside the model's own maximum
// rate: the same frames DMA'd into the same ring while a bare loop gives each
// descriptor straight back, with no driver work at all, and beside 10 GbE
// line rate for 1,514-byte frames.
//
// The driver row runs the whole path: the model's message interrupt, the
// adapter's interrupt routine on a dedicated CPU, its receive task taking the
// ring and refilling it, and a consumer that counts. The sender keeps at most
// 768 frames ahead of the consumer, so the ring never overflows.
#include "../driver/src/krnl0lib/intel/ixgbe/tests/ixgbe_model_fixture.h"

#include "devices/ixgbe/ixgbe_registers.h"
#include "machine/physical_memory.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace QXC {
namespace {

namespace dx = devices::ixgbe;
constexpr int kFrames = 50000;
constexpr uint32_t kLength = 1514;
constexpr uint32_t kRing = 0x3000;

class CountingConsumer : public MacConsumer {
 public:
  CountingConsumer() : MacConsumer(false) {}
  void receive(Packet*) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int> count{0};
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class IXGbeReceiveRate : public IXGbeModelFixture {};

TEST_F(IXGbeReceiveRate, DriverBesideTheModelAloneAndLineRate) {
  IntelXGbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef ref;
  CountingConsumer* counter = nullptr;
  whileAdvancing([&] {
    adapter = new IntelXGbeNicAdapter(node_, kInterruptRealTime);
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
  const uint8_t sender[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x0C};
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
  // posted again with a buffer the driver had posted and the tail moved past it.
  inTask([&] { ref.reset(); });
  machine::PciFunctionModel& f = *machine_->pci().function(0, kSlot, 0);
  f.writeConfig(f.msiCapability() + 2, 2, 0);
  machine::PhysicalMemory& memory = machine_->memory();
  const uint64_t ringBase = uint64_t(model_->peek(dx::kRdbah)) << 32 | model_->peek(dx::kRdbal);
  uint8_t buffer[16] = {};
  for (uint32_t i = 0; i < kRing; ++i) {
    uint64_t address;
    std::memcpy(&address, memory.toKernel(ringBase + i * 16), 8);
    if (address != 0) {
      std::memcpy(buffer, memory.toKernel(ringBase + i * 16), 16);
      break;
    }
  }
  for (uint32_t i = 0; i < kRing; ++i) std::memcpy(memory.toKernel(ringBase + i * 16), buffer, 16);
  const uint32_t head0 = model_->peek(dx::kRdh);
  model_->writeRegister(dx::kRdt, (head0 + kRing - 1) % kRing);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const uint32_t slot = model_->peek(dx::kRdh);
    model_->deliver(frame.data(), kLength);
    std::memcpy(memory.toKernel(ringBase + slot * 16), buffer, 16);
    model_->writeRegister(dx::kRdt, slot);
  }
  const double modelSeconds = secondsSince(start);
  wire_.detach(port);

  std::printf("\nixgbe receive on the %s model, %u-byte frames\n", profile_->name, kLength);
  std::printf("%-34s %10s %14s %9s\n", "path", "frames", "frames/s", "dropped");
  std::printf("%-34s %10d %14.0f %9d\n", "driver (interrupt, task, consumer)", driverFrames,
              driverFrames / driverSeconds, driverDropped);
  std::printf("%-34s %10d %14.0f %9s\n", "model alone (bare re-arm loop)", kFrames, kFrames / modelSeconds, "-");
  std::printf("%-34s %10s %14d %9s\n", "10 GbE line rate", "-", 812744, "-");
  std::printf("driver at %.1f%% of 10 GbE line rate\n", 100.0 * driverFrames / driverSeconds / 812744.0);

  whileAdvancing([&] {
    disconnectInterrupt();
    holder.reset();
  });
}

}  // namespace
}  // namespace QXC
