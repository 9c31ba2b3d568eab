// Client a of a loaded driver activates it and later closes it, after which
// Windows unloads the driver: the shape of the tests that watch what a load,
// an activation and an unload leave behind.
#pragma once

#include "krnl0lib/frame/tests/client_fixture.h"

#include "clocks/clock_fixture.h"
#include "nt/status.h"

namespace orvane_test {

class ActivationFixture : public ClientFixture {
 protected:
  // Stopping clock threads waits for them on the machine clock.
  void TearDown() override {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    ClientFixture::TearDown();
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
