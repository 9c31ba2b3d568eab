// Frames per second received through the igbe driver on the igb register
// model, beside the model alone and 1 GbE line rate (81,274 frames of 1,514
// bytes per second).
#include "../driver/src/krnl0lib/intel/igbe/tests/igbe_model_fixture.h"

#include "devices/igb/igb_registers.h"
#include "model_rx_rate.h"

namespace QXC {
namespace {

namespace igb = devices::igb;

class IgbeReceiveRate : public ModelReceiveRate<IgbeModelFixture> {};

TEST_P(IgbeReceiveRate, DriverBesideTheModelAlone) {
  const uint8_t sender[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x0B};
  measure({igb::kRdbal, igb::kRdbah, igb::kRdh, igb::kRdt, 1024}, {"igbe", profile().name, "1 GbE line rate", 81274},
          sender);
}

INSTANTIATE_TEST_SUITE_P(Profiles, IgbeReceiveRate, ::testing::Values(&igb::i210Profile()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
