// The Pro/1000 adapter on the e1000 register model against the Linux stack
// in a namespace of the test's own: ARP, ping and frames each way, for a
// part with the SPI EEPROM and legacy descriptors, one with the chipset
// flash, and a PCH part with extended transmit descriptors.
#include "e1000_model_fixture.h"

#include "../../tests/model_peer_exchange.h"

#include <string>

namespace QXC {
namespace {

namespace dm = devices::e1000;
using dm::profileNamed;

class E1000Peer : public ModelPeerTest<E1000ModelFixture>, public ::testing::WithParamInterface<const char*> {
 protected:
  E1000Peer() { profile_ = profileNamed(GetParam()); }
};

TEST_P(E1000Peer, ArpPingAndTwoThousandFramesEachWayWithTheLinuxStack) {
  ASSERT_NE(profile_, nullptr);
  exchangeWithLinuxPeer({"orv33", 33, 0x33, 2000, 100, 20, false});
}

INSTANTIATE_TEST_SUITE_P(Profiles, E1000Peer, ::testing::Values("82541EI", "ICH10", "PCHLPT"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace QXC
