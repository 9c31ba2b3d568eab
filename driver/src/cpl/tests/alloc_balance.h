// A fixture for tests that must leave the general allocator as they found it.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/exception.h"

#include <gtest/gtest.h>

namespace QXC {

class AllocBalanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The message pool takes its areas on first use; let that happen before the
    // count starts (and while memory is there, as in the driver).
    { XException warmUp("pool started"); }
    before_ = BlockAllocTesting::liveBlocks();
  }
  void TearDown() override {
    BlockAllocTesting::allowAll();
    EXPECT_EQ(BlockAllocTesting::liveBlocks(), before_) << "blocks leaked or freed twice";
  }

 private:
  long before_ = 0;
};

}  // namespace QXC
