// Frames per second received through the CX5000 adapter on the FPGA model
// (slots handed to the receive FIFO, the poll task waking the receive task,
// a consumer counting), beside the model alone with a bare loop handing the
// same slot back for every frame. The MAC raises no interrupt, so the
// sender moves the virtual clock on while it waits for the consumer.
#include "../driver/src/krnl0lib/othernics/cx5000/tests/cx5000_model_fixture.h"

#include "model_rx_rate.h"
#include "paced_receive.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace QXC {
namespace {

namespace dc = devices::cx5000;

class Cx5000ReceiveRate : public Cx5000ModelFixture {
 protected:
  const int kFrames = bench::workload(50000, 2000);
  static constexpr uint32_t kLength = 1514;
};

TEST_F(Cx5000ReceiveRate, DriverBesideTheModelAlone) {
  BeckhoffCx5000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  _NetRef ref(new CountingConsumer());
  auto* counter = static_cast<CountingConsumer*>(ref.get());
  inTask([&] { ASSERT_EQ(counter->attach(adapter), 0); });
  DiscardingStation station;
  const int port = wire_.attach(&station);
  std::vector<uint8_t> frame = frameTo(kStationMac, int(kLength), 0x11);
  const uint8_t sender[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x65};
  std::memcpy(&frame[6], sender, 6);

  // 24 frames ahead at most (32 receive slots); 20 µs of virtual time per
  // wait, the poll task's delay.
  const PacedReceive paced = sendPaced(wire_, port, frame, kLength, kFrames, 24, *counter, *model_,
                                       [&] {
                                         advance(200);
                                         std::this_thread::yield();
                                       });
  inTask([&] { ref.reset(); });
  closeAdapter(holder);

  // The model alone: the first receive slot handed straight back to the
  // FIFO through the register window for every frame.
  HwAccess* registers = node_->bars[0];
  const uint32_t rxFifo = dc::kMasterBlock + dc::kFifoBlock + 0x10;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    registers->write32(rxFifo, 0x80000010u);
    model_->deliver(frame.data(), kLength);
  }
  const double modelSeconds = secondsSince(start);
  wire_.detach(port);

  printPacedReceive("CX5000", "FPGA model", "driver (poll task, task, consumer)", kLength, kFrames, paced, modelSeconds);
}

}  // namespace
}  // namespace QXC
