// Backend and adapter objects before any driver call reaches the driver.
#include "nxi/backend.h"
#include "nxi/exceptions.h"
#include "nxi/networkadapter.h"

#include <gtest/gtest.h>

namespace {

// Exercises backends on which open() is never called, covering construction, the path built from
// the folder, plain getters and setters, and a close with nothing to undo.
TEST(NxiBackendObjects, ANeverOpenedBackendClosesQuietlyAndNamesItsKernelLibrary) {
  {
    NXI::GEVBackendVelora backend(true, true, "");
    EXPECT_EQ(backend.getKernelLibraryPath(), "gevVelora_kernel.dll");
    EXPECT_EQ(backend.getName(), "OrvaneTL-Velora");
    EXPECT_EQ(backend.getLevel(), NXI::NXI_BACKEND_MODULE);
    // An exception escaping close() would fail the test, so this also shows that closing needs no
    // earlier open().
    backend.close();
    EXPECT_EQ(backend.state(), 0);
  }
  NXI::GEVBackendVelora backend(true, true, "C:/x");
  EXPECT_EQ(backend.getKernelLibraryPath(), "C:/x/gevVelora_kernel.dll");
  EXPECT_FALSE(backend.getIncreasedInterruptInterval());
  backend.setIncreasedInterruptInterval(true);
  EXPECT_TRUE(backend.getIncreasedInterruptInterval());
}

}  // namespace
