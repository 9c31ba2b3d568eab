// The counts of one line time of the comparison sweep.
#include "linetimetally.h"

#include <gtest/gtest.h>

namespace gevbench {
namespace {

// Ids 7 and 8 are both absent, yet the jump from 6 to 9 counts as one missing frame. previous
// receives 6, the id before the gap.
TEST(GevBenchTally, AGapCountsOneMissingFrameAndNamesBothIds) {
  LineTimeTally t;
  int64_t previous = -1;
  EXPECT_FALSE(t.add(5, 0, &previous));
  EXPECT_FALSE(t.add(6, 0, &previous));
  EXPECT_TRUE(t.add(9, 0, &previous));
  EXPECT_EQ(previous, 6);
  EXPECT_EQ(t.missingFrames(), 1u);
  EXPECT_EQ(t.receivedFrames(), 3u);
}

TEST(GevBenchTally, BlockIdZeroIsNeverAGap) {
  LineTimeTally t;
  t.add(7, 0, nullptr);
  EXPECT_FALSE(t.add(0, 0, nullptr));
  EXPECT_EQ(t.missingFrames(), 0u);
}

// List entries use the id minus the first id, so 157 appears as 57, and image 101 without losses
// has no entry. The jump from 101 to 157 is again one missing frame.
TEST(GevBenchTally, LossesGoIntoTheListRelativeToTheFirstImage) {
  LineTimeTally t;
  t.add(100, 4, nullptr);
  t.add(101, 0, nullptr);
  t.add(157, 3, nullptr);
  EXPECT_EQ(t.firstImageMissingPackets(), 4u);
  EXPECT_EQ(t.lossList(), "[0:4], [57:3], ");
  EXPECT_EQ(t.missingPackets(), 7u);
  EXPECT_EQ(t.missingFrames(), 1u);
}

}  // namespace
}  // namespace gevbench
