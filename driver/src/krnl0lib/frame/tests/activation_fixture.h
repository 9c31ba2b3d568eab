// Client a of a loaded driver activates it and later closes it, after which
// Windows unloads the driver: the shape of the tests that watch what a load,
// an activation and an unload leave behind.
#pragma once

#include "krnl0lib/frame/tests/client_fixture.h"

#include "clocks/clock_fixture.h"
#include "nt/registry.h"
#include "nt/status.h"

namespace orvane_test {

class ActivationFixture : public ClientFixture {
 protected:
  // Stopping clock threads waits for them on the machine clock.
  void TearDown() override {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    ClientFixture::TearDown();
  }
  // Clocks for a virtual machine: two reads of a PM timer in a row fall on
  // the same virtual instant, and the TSC needs no adjusting.
  void steadyClocks() {
    static constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
    windows_.registry().setDword(kClockKey, u"DisablePmTimer", 1);
    windows_.registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
  }
  // Steady clocks, and the driver opened and activated by client a.
  void activatedByA() {
    steadyClocks();
    open(*a_);
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    ASSERT_EQ(activateDriver(), 0);
  }
  // Activation with the firmware's own tables.
  int32_t activateDriver() {
    win32::ProcessThread in(*a_);
    void* tables = nullptr;
    return QX_activateDriver(&tables, 0);
  }
  void closeAndUnload() {
    {
      win32::ProcessThread in(*a_);
      ASSERT_EQ(QX_closeDriver(), 0);
    }
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    ASSERT_EQ(windows_.io().unloadDriver(u"OrvaneDrv"), STATUS_SUCCESS);
  }
};

}  // namespace orvane_test
