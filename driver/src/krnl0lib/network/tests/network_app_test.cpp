// The network adapter functions from an application through the user-mode
// library, on an activated driver.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "hw/cpus.h"
#include "krnl0lib/frame/tests/activation_fixture.h"
#include "nt/registry.h"

namespace orvane_test {
namespace {

constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";

class NetworkApp : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    windows_.registry().setDword(kClockKey, u"DisablePmTimer", 1);
    windows_.registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
    open(*a_);
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    ASSERT_EQ(activateDriver(), 0);
  }
};

// The first call that needs a real-time task comes from an application
// whose threads never targeted a processor: its proxy task runs on the
// default real-time processor, which starts for it.
TEST_F(NetworkApp, TheFirstTaskLevelCallStartsTheProcessorOfItsProxyTask) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  QXC::Cpus* cpus = QXC::Cpus::_current;
  ASSERT_NE(cpus, nullptr);
  EXPECT_EQ(cpus->bootedCount, 0);
  int32_t h = 0;
  QXNetworkAdapterConfig c{};
  c.structSize = sizeof c;
  c.recvPoolLength = 8;
  c.sendPoolLength = 8;
  ASSERT_EQ(::QX_openNetworkAdapterEx(&h, 0, &c, 0), 0);
  EXPECT_NE(h, 0);
  EXPECT_EQ(cpus->bootedCount, 1);
  ASSERT_EQ(::QX_closeNetwork(h, 0), 0);
}

}  // namespace
}  // namespace orvane_test
