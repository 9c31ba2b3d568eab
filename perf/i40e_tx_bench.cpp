// Frames per second sent through the 40 GbE driver on the i40e register
// model (XL710 behind a QSFP+ cage), beside 40 GbE line rate (3,250,975
// frames of 1,514 bytes per second).
#include "../driver/src/krnl0lib/intel/i40e/tests/i40e_model_fixture.h"

#include "devices/i40e/i40e_registers.h"
#include "model_tx_rate.h"

namespace QXC {
namespace {

class I40eTransmitRate : public ModelTransmitRate<I40eModelFixture> {};

TransmitRing transmitRingOf(Intel40GbeNicAdapter* adapter) {
  I40GbeTxQueue* q = adapter->mac != nullptr ? adapter->mac->txQueues[0].get() : nullptr;
  if (q == nullptr) return {};
  // The model wrote the done type over the data type (0) of byte 8.
  return {q->ring, uint32_t(q->ringSize), uint32_t(q->tail), devices::i40e::kTxTail,
          [](uint8_t* d) { d[8] = uint8_t(d[8] & 0xF0); }};
}

TEST_P(I40eTransmitRate, DriverBesideLineRate) {
  sendInterval_ = kThroughputSendInterval;
  measureTransmit({"i40e", profile().name, "40 GbE line rate", 3250975}, transmitRingOf);
}

INSTANTIATE_TEST_SUITE_P(Profiles, I40eTransmitRate, ::testing::Values(devices::i40e::findProfile(0x1583)),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
