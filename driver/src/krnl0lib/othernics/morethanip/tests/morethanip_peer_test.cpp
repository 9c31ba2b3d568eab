// The MoreThanIP adapter on the board model against the Linux stack in a
// namespace of the test's own: ARP, ping and 10,000 frames each way.
#include "morethanip_model_fixture.h"

#include "../../../intel/tests/model_peer_exchange.h"

namespace QXC {
namespace {

class MoreThanIpPeer : public ModelPeerTest<MoreThanIpModelFixture> {};

TEST_F(MoreThanIpPeer, ArpPingAndTenThousandFramesEachWayWithTheLinuxStack) {
  exchangeWithLinuxPeer({"orv66", 66, 0x66, 10000, 100, 20, false});
}

}  // namespace
}  // namespace QXC
