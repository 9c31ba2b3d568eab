// The 40 GbE adapter on its model against the Linux stack in a namespace of
// this run's own.
#include "i40e_model_fixture.h"

#include "../../tests/model_peer_exchange.h"

#include <string>

namespace QXC {
namespace {

namespace model = devices::i40e;

class I40ePeer : public ModelPeerTest<I40eModelFixture> {};

TEST_P(I40ePeer, ArpPingAndFramesEachWayWithTheLinuxStack) {
  exchangeWithLinuxPeer({"o40", 40, 0x40, 1000, 50, 20, false});
}

INSTANTIATE_TEST_SUITE_P(Profiles, I40ePeer, ::testing::Values(&model::x710Profile()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
