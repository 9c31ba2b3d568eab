// The chip versions of the RTL8169/8168/8101 family from identification
// words: the first matching row wins, the chip row gives name and jumbo
// size, and the version picks the start sequence.
#include "krnl0lib/othernics/rtl81xx/rtl81xxchips.h"

#include <gtest/gtest.h>

#include <string>

namespace QXC {
namespace {

TEST(Rtl81xxChips, VersionNameJumboAndStartSequenceOfIdentificationWords) {
  struct Case {
    uint32_t word;
    uint32_t version;
    const char* name;  // null: not identified (row 0)
    uint32_t jumbo;
    char start;
  } cases[] = {
      {0x2C100000, 32, "RTL8168e/8111e", 9216, 'C'},
      {0x2C1000FF, 32, "RTL8168e/8111e", 9216, 'C'},  // bits outside the masks do not count
      {0x2CB00000, 34, "RTL8168evl/8111evl", 9216, 'C'},  // 0x7C800000 row before the 33 rows
      {0x2C000000, 33, "RTL8168e/8111e", 9216, 'C'},
      {0x38000000, 12, "RTL8168b/8111b", 4096, 'C'},
      {0x38100000, 17, "RTL8168b/8111b", 4096, 'C'},  // the 0x7C800000 row after 12's exact one
      {0x30000000, 11, "RTL8168b/8111b", 4096, 'C'},
      {0x3C800000, 18, "RTL8168cp/8111cp", 6144, 'C'},
      {0x3CC00000, 24, "RTL8168cp/8111cp", 6144, 'C'},
      {0x28100000, 25, "RTL8168d/8111d", 9216, 'C'},
      {0x28000000, 26, "RTL8168d/8111d", 9216, 'C'},  // the 0x7C800000 row of 26
      {0x40900000, 29, "RTL8105e", 0, 'C'},
      {0x48000000, 35, "RTL8168f/8111f", 9216, 'C'},
      {0x48800000, 38, "RTL8411", 9216, 'C'},
      {0x4C000000, 40, "RTL8168g/8111g", 9216, 'C'},
      {0x50900000, 42, "RTL8168g/8111g", 9216, 'C'},
      {0x5C800000, 44, "RTL8411", 9216, 'C'},
      {0x54000000, 45, "RTL8168h/8111h", 9216, 'C'},
      {0x50000000, 49, "RTL8168ep/8111ep", 9216, 'C'},
      {0x50200000, 51, "RTL8168ep/8111ep", 9216, 'C'},
      {0x34800000, 7, "RTL8102e", 0, 'B'},
      {0x24A00000, 9, "RTL8102e", 0, 'B'},
      {0x34300000, 10, "RTL8101e", 0, 'B'},
      {0x30800000, 14, "RTL8100e", 0, 'B'},
      {0x00800000, 2, "RTL8169s", 7168, 'A'},
      {0x04000000, 3, "RTL8110s", 7168, 'A'},
      {0x10000000, 4, "RTL8169sb/8110sb", 7168, 'A'},
      {0x98000000, 6, "RTL8169sc/8110sc", 7168, 'A'},
      {0x00000000, 1, nullptr, 0, 'A'},  // the catch-all row: index 0 means not identified
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.word));
    const uint32_t version = _rtl81xxVersionOf(c.word, 0);
    EXPECT_EQ(version, c.version);
    const uint32_t index = _rtl81xxChipIndexOf(version, 0);
    if (c.name == nullptr) {
      EXPECT_EQ(index, 0u);
    } else {
      ASSERT_NE(index, 0u);
      EXPECT_STREQ(kRtl81xxChips[index].name, c.name);
      EXPECT_EQ(kRtl81xxChips[index].jumboSize, c.jumbo);
    }
    EXPECT_EQ(char(_rtl81xxStartOf(version)), c.start);
  }
}

TEST(Rtl81xxChips, AWordNoRowMatchesKeepsThePreviousVersion) {
  // Bit 31 with bits 26-30 clear matches none of the rows.
  EXPECT_EQ(_rtl81xxVersionOf(0x80000000, 0), 0u);
  EXPECT_EQ(_rtl81xxVersionOf(0x80000000, 41), 41u);
  EXPECT_EQ(_rtl81xxChipIndexOf(47, 0), 0u) << "versions 47 and 48 have no chip row";
  EXPECT_EQ(_rtl81xxChipIndexOf(48, 33), 33u);
}

TEST(Rtl81xxChips, StartSequenceOfEveryVersion) {
  for (uint32_t v = 1; v <= 51; ++v) {
    const bool a = v <= 6 || v == 37 || v == 39 || v == 43 || v == 47 || v == 48;
    const bool b = (v >= 7 && v <= 10) || (v >= 13 && v <= 16);
    EXPECT_EQ(char(_rtl81xxStartOf(v)), a ? 'A' : b ? 'B' : 'C') << v;
  }
}

}  // namespace
}  // namespace QXC
