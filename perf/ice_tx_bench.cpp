// Frames per second sent through the E810 driver on the E810 register model
// at 100 Gbit/s, beside 100 GbE line rate (8,127,438 frames of 1,514 bytes
// per second).
#include "../driver/src/krnl0lib/intel/ice/tests/ice_model_fixture.h"

#include "model_tx_rate.h"

namespace QXC {
namespace {

class IceTransmitRate : public ModelTransmitRate<IceModelFixture> {};

TEST_F(IceTransmitRate, DriverBesideLineRate) { measureTransmit({"ice", "E810", "100 GbE line rate", 8127438}); }

}  // namespace
}  // namespace QXC
