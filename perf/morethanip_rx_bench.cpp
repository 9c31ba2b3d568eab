// Frames per second received through the MoreThanIP adapter on the board
// model (interrupt, receive task, consumer), beside the model alone with a
// bare loop handing one ring entry back for every frame.
#include "../driver/src/krnl0lib/othernics/morethanip/tests/morethanip_model_fixture.h"

#include "model_rx_rate.h"
#include "paced_receive.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace QXC {
namespace {

class MoreThanIpReceiveRate : public MoreThanIpModelFixture {
 protected:
  const int kFrames = bench::workload(50000, 2000);
  static constexpr uint32_t kLength = 1514;
};

TEST_F(MoreThanIpReceiveRate, DriverBesideTheModelAlone) {
  MoreThanIpNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  _NetRef ref(new CountingConsumer());
  auto* counter = static_cast<CountingConsumer*>(ref.get());
  inTask([&] { ASSERT_EQ(counter->attach(adapter), 0); });
  DiscardingStation station;
  const int port = wire_.attach(&station);
  std::vector<uint8_t> frame = frameTo(kStationMac, int(kLength), 0x11);
  const uint8_t sender[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x66};
  std::memcpy(&frame[6], sender, 6);

  const PacedReceive paced = sendPaced(wire_, port, frame, kLength, kFrames, 768, *counter, *model_,
                                       [] { std::this_thread::yield(); });
  inTask([&] { ref.reset(); });
  whileAdvancing([&] {
    disconnectInterrupt();
    holder.reset();
  });

  // The model alone: a one-entry ring of its own, handed back per frame.
  _DmaBuffer<16> ring;
  whileAdvancing([&] { ASSERT_EQ(ring.allocate(node_, 1536), 0); });
  HwAccess* front = node_->bars[0];
  HwAccess* core = node_->bars[1];
  front->write32(0x514, uint32_t(ring.physicalAddress));
  front->write32(0x518, uint32_t(ring.physicalAddress >> 32));
  front->write32(0x530, 1);
  front->write32(0x500, 1);
  core->write32(0x08, core->read32(0x08) | 3);
  auto* entry = static_cast<volatile uint32_t*>(ring.address);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    entry[0] = 0x80000000u;
    model_->deliver(frame.data(), kLength);
  }
  const double modelSeconds = secondsSince(start);
  wire_.detach(port);

  printPacedReceive("MoreThanIP", "board model", "driver (interrupt, task, consumer)", kLength, kFrames, paced, modelSeconds);
}

}  // namespace
}  // namespace QXC
