// Driver result codes to NXI codes and the exception of each code.
#include "nxi/exceptions.h"

#include <gtest/gtest.h>

namespace {

// Follows a driver result through its three uses: mapDriverError turns the 32-bit value into a
// signed NXI code, throwForCode turns such a code into an exception, and printDriverError writes
// the raw result to stdout.
TEST(NxiErrors, DriverCodesMapByTheWholeValue) {
  struct Case {
    uint32_t result;
    int32_t code;
  } cases[] = {
      {0, 0},
      {0x10040000, -104},
      {0x101F0000, -104},
      {0x10060000, -105},
      {0x10062000, -200},  // a parameter index matches no row
      {0x100A0000, -106},
      {0x100B0000, -100},
      {0x101A0000, -122},
      {0x10170000, -102},
      {0x104A0000, -118},
      {0x10180000, -112},
      {0x10490000, -115},
      {0x10220000, -109},
      {0x10230000, -108},
      {0x10370000, -123},  // the busy camera the kernel DLL retries on
      {0x103A0000, -123},
      {0x3F040000, -121},
      {0x10080000, -0x80000},
      {0x10140000, -0x140000},
      {0x3F0E0000, -0xE0000},
      {0x3F000000, int32_t(0xF1000000u)},
      {0x10010000, -200},
      {0x10090000, -200},
      {0x103B0000, -200},
      {0x3F0F0000, -200},
      {0x12340000, -200},
  };
  // Low bits count: 0x10060000 gives -105, but 0x10062000 falls to -200. Several results may share
  // a code, as 0x10370000 and 0x103A0000 do with -123, so a code does not lead back to one result.
  for (const Case& c : cases) EXPECT_EQ(NXI::mapDriverError(int32_t(c.result)), c.code) << std::hex << c.result;
}

TEST(NxiErrors, EachCodeThrowsItsClassWithTheDescribedMessage) {
  EXPECT_NO_THROW(NXI::throwForCode(0));
  try {
    NXI::throwForCode(-105);
    // Reached when nothing was thrown; without it a silent return would pass.
    FAIL();
  } catch (const NXI::InvalidParameterException& e) {
    EXPECT_EQ(e.code, -105);
    EXPECT_STREQ(e.what(), "Code: [-105] - Error description: ErrCode: -105");
  }
  EXPECT_THROW(NXI::throwForCode(-123), NXI::BusyException);
  EXPECT_THROW(NXI::throwForCode(-100), NXI::NotInitializedException);
  for (int32_t plain : {-124, -200, -0x80000}) {
    try {
      NXI::throwForCode(plain);
      FAIL();
    } catch (const NXI::GenericException& e) {
      EXPECT_EQ(e.code, plain);
      // Catching by base reference also accepts derived exceptions, so the cast is what shows that
      // these codes do not arrive as BusyException.
      EXPECT_EQ(dynamic_cast<const NXI::BusyException*>(&e), nullptr);
    }
  }
}

TEST(NxiErrors, AReportOfSuccessPrintsNothing) {
  testing::internal::CaptureStdout();
  NXI::printDriverError(0, "QX_x()", "m");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // GoogleTest allows one stdout capture at a time, so the first had to be collected before this
  // one starts.
  testing::internal::CaptureStdout();
  NXI::printDriverError(0x10060000, "QX_x()", "Something: Error running command QX_x()");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR (10060000 = 'QXERROR_BAD_PARAMETER') -\n  QX_x(): Something"), std::string::npos) << out;
}

}  // namespace
