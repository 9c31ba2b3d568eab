// The argument buffers that stand in for a caller's pointers while the
// work runs in a task.
#include "krnl0lib/dataservices/apiargumentbuffers.h"

#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvane_test {
namespace {

using namespace QXC;

// The blocks come from the driver's memory, which stands on Windows.
class ApiBuffers : public ::testing::Test {
 protected:
  nt::Windows windows_;
};

TEST_F(ApiBuffers, AnInputIsCopiedAndANullPointerStaysNull) {
  char caller[] = "input";
  const char* pointer = caller;
  {
    // The constructor takes the pointer by reference and redirects it to its own block, so the
    // code after it works on the copy. sizeof counts the terminating zero, so 6 bytes are copied
    // and the block can be compared as a string.
    _ApiInBuffer in(pointer, sizeof caller);
    EXPECT_NE(pointer, caller);
    EXPECT_STREQ(pointer, "input");
    EXPECT_TRUE(in.owned);
  }
  const char* none = nullptr;
  // A size of 8 does not matter when the pointer is null: no block is made and owned stays false.
  _ApiInBuffer in(none, 8);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(in.owned);
}

TEST_F(ApiBuffers, AnOutputIsAZeroedBlockCopiedBackOnlyWhenTheCallerGaveOne) {
  char caller[8];
  std::memset(caller, 'x', sizeof caller);
  char* pointer = caller;
  // Takes 4 of the caller's 8 bytes, so the trailing 'x' characters would show a copy back that
  // runs past the size.
  _ApiOutBuffer out(pointer, 4);
  ASSERT_NE(pointer, caller);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pointer[i], 0);
  std::memcpy(pointer, "abcd", 4);
  EXPECT_EQ(caller[0], 'x') << "nothing reaches the caller before the copy back";
  EXPECT_TRUE(out.copyBack());
  EXPECT_EQ(std::string(caller, 8), "abcdxxxx");

  char* none = nullptr;
  _ApiOutBuffer nothing(none, 4);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(nothing.copyBack());

  char* empty = caller;
  // Size 0 still redirects the pointer here, while the in-out buffer in the next test turns it
  // into null.
  _ApiOutBuffer zero(empty, 0);
  EXPECT_NE(empty, caller) << "a zero-size block";
  EXPECT_TRUE(zero.copyBack());
  EXPECT_EQ(std::string(caller, 8), "abcdxxxx");
}

TEST_F(ApiBuffers, AnInOutBufferCarriesDataBothWaysAndANullOneIsScratch) {
  char caller[] = "12345";
  char* pointer = caller;
  _ApiInOutBuffer both(pointer, 5);
  ASSERT_NE(pointer, caller);
  EXPECT_EQ(std::string(pointer, 5), "12345");
  pointer[0] = '9';
  EXPECT_TRUE(both.copyBack());
  EXPECT_STREQ(caller, "92345");

  char* none = nullptr;
  // With no caller memory to copy from, the block starts zeroed and its contents are dropped at
  // the copy back.
  _ApiInOutBuffer scratch(none, 3);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none[0], 0);
  EXPECT_TRUE(scratch.copyBack()) << "the caller's null pointer is not written";

  char* sized = caller;
  _ApiInOutBuffer nothing(sized, 0);
  EXPECT_EQ(sized, nullptr);
}

}  // namespace
}  // namespace orvane_test
