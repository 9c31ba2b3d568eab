// Frames per second sent through the 40 GbE driver on the i40e register
// model (XL710 behind a QSFP+ cage), beside 40 GbE line rate (3,250,975
// frames of 1,514 bytes per second).
#include "../driver/src/krnl0lib/intel/i40e/tests/i40e_model_fixture.h"

#include "model_tx_rate.h"

namespace QXC {
namespace {

class I40eTransmitRate : public ModelTransmitRate<I40eModelFixture> {};

TEST_P(I40eTransmitRate, DriverBesideLineRate) {
  measureTransmit({"i40e", profile().name, "40 GbE line rate", 3250975});
}

INSTANTIATE_TEST_SUITE_P(Profiles, I40eTransmitRate, ::testing::Values(devices::i40e::findProfile(0x1583)),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
