// The block's event slots are read only through an index that names one.
#include "sharedblock.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Feeds one index to both event readers and checks that 0 and 1 select a slot while the other four
// values are refused, negative ones included. An error is planted in camera slot 1 and stream slot
// 0 alone, so reading the wrong slot gives a wrong value.
TEST(NxiSharedBlock, EventIndexesOutsideTheTwoSlotsNameNothing) {
  SharedData sd{};
  sd.cameraEvents[1].error = 0x10370000;
  uint32_t stream = 0x10230000;
  std::memcpy(sd.streamEvents[0].context + 4, &stream, 4);
  struct Case {
    int8_t index;
    bool found;
  } cases[] = {{0, true}, {1, true}, {2, false}, {-1, false}, {127, false}, {-128, false}};
  for (const Case& c : cases) {
    sd.cameraEventIndex = c.index;
    sd.streamEventIndex = c.index;
    // A marker that neither slot holds, so a reader that reports success without writing the
    // output is noticed.
    uint32_t error = 0xDEAD;
    EXPECT_EQ(NXI::latestCameraEventError(&sd, &error), c.found) << int(c.index);
    if (c.found) {
      EXPECT_EQ(error, c.index == 1 ? 0x10370000u : 0u);
    }
    error = 0xDEAD;
    EXPECT_EQ(NXI::latestStreamEventError(&sd, &error), c.found) << int(c.index);
    if (c.found) {
      EXPECT_EQ(error, c.index == 0 ? 0x10230000u : 0u);
    }
  }
}

}  // namespace
