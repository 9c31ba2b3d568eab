// The hardware activation of a loaded driver: an activation that fails in the
// hardware tree (a machine whose clock stands still has no running PM timer)
// leaves a driver that unloads cleanly, loads again and activates once the
// clock runs.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "hw/hardware.h"
#include "hw/memory.h"
#include "krnl0lib/frame/kernel.h"
#include "nt/status.h"

namespace orvane_test {
namespace {

constexpr int32_t kNoClock = 0x10080000;

class HardwareActivation : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    open(*a_);
  }
};

TEST_F(HardwareActivation, AFailedActivationLeavesADriverThatUnloadsLoadsAndActivates) {
  QXC::ReportedErrors::clear();
  EXPECT_EQ(activateDriver(), kNoClock);
  EXPECT_TRUE(reported(kNoClock, "PM-Timer not running"));
  EXPECT_TRUE(reported(kNoClock, "Failed to activate hardware"));
  QXC::Hardware* hardware = QXC::Hardware::_instance;
  ASSERT_NE(hardware, nullptr) << "the activation built the tree";
  EXPECT_EQ(hardware->active, 0);
  EXPECT_EQ(hardware->state, QXC::HwComponent::kPrepared) << "part of the tree came up";
  EXPECT_FALSE(QXC::_kernel()->active);

  closeAndUnload();
  EXPECT_EQ(QXC::Hardware::_instance, nullptr);
  EXPECT_EQ(QXC::_memoryRoot, nullptr);

  // The next load does without the PM timer.
  steadyClocks();
  ASSERT_EQ(windows_.io().loadDriver(u"OrvaneDrv"), STATUS_SUCCESS);
  open(*a_);
  QXC::ReportedErrors::clear();
  {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    EXPECT_EQ(activateDriver(), 0);
  }
  EXPECT_TRUE(QXC::_kernel()->active);
  ASSERT_NE(QXC::Hardware::_instance, nullptr);
  EXPECT_EQ(QXC::Hardware::_instance->active, 1);
}

}  // namespace
}  // namespace orvane_test
