// Frames per second sent through the E810 driver on the E810 register model
// at 100 Gbit/s, beside 100 GbE line rate (8,127,438 frames of 1,514 bytes
// per second).
#include "../driver/src/krnl0lib/intel/ice/tests/ice_model_fixture.h"

#include "devices/ice/ice_registers.h"
#include "model_tx_rate.h"

namespace QXC {
namespace {

class IceTransmitRate : public ModelTransmitRate<IceModelFixture> {};

TransmitRing transmitRingOf(Intel100GbeNicAdapter* adapter) {
  I100Gbe::TxQueue* q = adapter->mac != nullptr ? adapter->mac->txQueue() : nullptr;
  if (q == nullptr) return {};
  // The model wrote the done type over the data type of byte 8.
  return {static_cast<uint8_t*>(q->ring.address), uint32_t(q->ringSize), uint32_t(q->tail),
          devices::ice::kQtxCommDbell + 4 * uint32_t(q->queueIndex),
          [](uint8_t* d) { d[8] = uint8_t((d[8] & 0xF0) | devices::ice::kTxTypeData); }};
}

TEST_F(IceTransmitRate, DriverBesideLineRate) {
  sendInterval_ = kThroughputSendInterval;
  measureTransmit({"ice", "E810", "100 GbE line rate", 8127438}, transmitRingOf);
}

}  // namespace
}  // namespace QXC
