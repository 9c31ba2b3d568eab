// The igbe adapter on the igb register model against the Linux stack in a
// namespace of the test's own: 10,000 frames each way, with the receive
// vector masked by every message until the driver re-armed it.
#include "igbe_model_fixture.h"

#include "../../tests/model_peer_exchange.h"

#include <string>

namespace QXC {
namespace {

namespace igb = devices::igb;

class IgbePeer : public ModelPeerTest<IgbeModelFixture> {
 protected:
  void beforeFramesFromPeer() override {
    interruptsBefore_ = model_->interruptsSent();
    maskedBefore_ = model_->autoMasked();
  }
  // Every message masked the vector it fired; none came while it was masked,
  // so no more messages than re-arms.
  void afterFramesFromPeer() override {
    const int messages = model_->interruptsSent() - interruptsBefore_;
    EXPECT_GT(messages, 0);
    EXPECT_GE(model_->autoMasked() - maskedBefore_, messages);
    RecordProperty("interrupts", messages);
  }

  int interruptsBefore_ = 0, maskedBefore_ = 0;
};

TEST_P(IgbePeer, ArpPingAndTenThousandFramesEachWayWithTheLinuxStack) {
  exchangeWithLinuxPeer({"orv31", 31, 0x31, 10000, 100, 20, false});
}

INSTANTIATE_TEST_SUITE_P(Profiles, IgbePeer, ::testing::Values(&igb::i210Profile(), &igb::i350Profile()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
