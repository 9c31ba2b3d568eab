// The ixgbe adapter on its register model against the Linux stack in a
// network namespace of this run's own, on a fibre and a copper port.
#include "ixgbe_model_fixture.h"

#include "../../tests/model_peer_exchange.h"

#include <string>

namespace QXC {
namespace {

namespace dx = devices::ixgbe;

struct PeerCase {
  const char* name;
  const dx::IxgbeProfile* profile;
};

class IXGbePeer : public ModelPeerTest<IXGbeModelFixture>, public ::testing::WithParamInterface<PeerCase> {
 protected:
  IXGbePeer() { profile_ = GetParam().profile; }
};

TEST_P(IXGbePeer, ArpPingAndFramesEachWayWithTheLinuxStack) {
  exchangeWithLinuxPeer({"oxg", 32, 0x32, 3000, 100, 20, false});
}

INSTANTIATE_TEST_SUITE_P(Profiles, IXGbePeer,
                         ::testing::Values(PeerCase{"SFP82599", &dx::sfpProfile82599()},
                                           PeerCase{"X540", &dx::x540Profile()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QXC
