// Frames per second received through the ixgbe driver on the ixgbe register
// model (82599 with a direct-attach cable), beside the model alone and 10 GbE
// line rate (812,744 frames of 1,514 bytes per second).
#include "../driver/src/krnl0lib/intel/ixgbe/tests/ixgbe_model_fixture.h"

#include "devices/ixgbe/ixgbe_registers.h"
#include "model_rx_rate.h"

namespace QXC {
namespace {

namespace dx = devices::ixgbe;

class IXGbeReceiveRate : public ModelReceiveRate<IXGbeModelFixture> {};

TransmitRing transmitRingOf(IntelXGbeNicAdapter* adapter) {
  IXGbeTxQueue* q = adapter->mac != nullptr ? adapter->mac->txQueues[0].get() : nullptr;
  if (q == nullptr) return {};
  // The model wrote back the done bit of the status field.
  return {q->ring, uint32_t(q->ringSize), uint32_t(q->tail), dx::kTdt,
          [](uint8_t* d) { d[12] = uint8_t(d[12] & ~dx::kTxdDone); }};
}

TEST_F(IXGbeReceiveRate, DriverBesideTheModelAloneAndLineRate) {
  const uint8_t sender[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x0C};
  sendInterval_ = kThroughputSendInterval;
  measure({dx::kRdbal, dx::kRdbah, dx::kRdh, dx::kRdt, 0x3000}, {"ixgbe", profile_->name, "10 GbE line rate", 812744},
          sender, transmitRingOf);
}

}  // namespace
}  // namespace QXC
