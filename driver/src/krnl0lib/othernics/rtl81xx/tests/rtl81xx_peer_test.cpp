// The RTL8168 adapter on its register model against the Linux stack in a
// network namespace: ARP and ping answered by Linux, then 10,000 frames
// each way, counted at both ends.
#include "../../../intel/tests/model_peer_exchange.h"
#include "rtl81xx_model_fixture.h"

namespace QXC {
namespace {

class Rtl81xxPeer : public ModelPeerTest<Rtl81xxModelFixture> {
 protected:
  devices::rtl8168::Rtl8168Chip chip() const override { return {"8168g", 0x4C100000, true}; }
};

TEST_F(Rtl81xxPeer, ArpEchoAndFramesEachWayWithTheLinuxPeer) {
  exchangeWithLinuxPeer({"r68", 68, 0x68, 10000, 100, 20, false});
}

}  // namespace
}  // namespace QXC
