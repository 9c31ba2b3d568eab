// A PGC1000 port on the frame grabber model against the Linux stack in a
// namespace of the test's own: ARP, ping and 10,000 frames each way through
// the port's network rings.
#include "pgc1000_model_fixture.h"

#include "../../../intel/tests/model_peer_exchange.h"

namespace QXC {
namespace {

class Pgc1000Peer : public ModelPeerTest<Pgc1000ModelFixture> {};

TEST_F(Pgc1000Peer, ArpPingAndTenThousandFramesEachWayWithTheLinuxStack) {
  exchangeWithLinuxPeer({"orv64", 64, 0x64, 10000, 100, 20, false});
}

}  // namespace
}  // namespace QXC
