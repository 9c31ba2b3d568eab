// The E810 adapter on its model against the Linux stack in a namespace of
// the test's own. Its open returns with the link up.
#include "ice_model_fixture.h"

#include "../../tests/model_peer_exchange.h"

namespace QXC {
namespace {

class IcePeer : public ModelPeerTest<IceModelFixture> {};

TEST_F(IcePeer, ArpPingAndFramesEachWayWithTheLinuxStack) {
  exchangeWithLinuxPeer({"oice", 32, 0x32, 1000, 25, 10, true});
}

}  // namespace
}  // namespace QXC
