// The CX5000 adapter on the FPGA model against the Linux stack in a
// namespace of the test's own: ARP, ping and 10,000 frames each way.
#include "cx5000_model_fixture.h"

#include "../../../intel/tests/model_peer_exchange.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace QXC {
namespace {

// The MAC raises no interrupt: only the poll task's timer notices frames,
// so the virtual clock keeps running (1 ms per real millisecond) while the
// peer sends from outside a task.
class Cx5000Peer : public ModelPeerTest<Cx5000ModelFixture> {
 protected:
  void beforeFramesFromPeer() override {
    ticking_ = true;
    ticker_ = std::thread([this] {
      while (ticking_) {
        advance(10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void afterFramesFromPeer() override {
    ticking_ = false;
    ticker_.join();
  }
  void TearDown() override {
    if (ticker_.joinable()) afterFramesFromPeer();
    ModelPeerTest<Cx5000ModelFixture>::TearDown();
  }

  std::atomic<bool> ticking_{false};
  std::thread ticker_;
};

TEST_F(Cx5000Peer, ArpPingAndTenThousandFramesEachWayWithTheLinuxStack) {
  exchangeWithLinuxPeer({"orv65", 65, 0x65, 10000, 16, 20, false});
}

}  // namespace
}  // namespace QXC
