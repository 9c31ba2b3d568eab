/*
 * Checks how a major and minor version map to a family number, and that the version record is
 * filled once and then kept.
 */
#include "cpl/winversion.h"

#include "nt/system.h"

#include <gtest/gtest.h>

namespace QXC {
namespace {

TEST(WindowsVersion, Family) {
  struct Case {
    uint32_t major;
    uint32_t minor;
    uint32_t family;
  };
  // Only the exact pairs 6.3 and 10.0 have a family; neighbours such as 6.2 and 10.1 give 0.
  const Case cases[] = {{6, 3, 1}, {10, 0, 2}, {6, 1, 0}, {6, 2, 0}, {10, 1, 0}, {11, 0, 0}, {5, 3, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(_windowsFamily(c.major, c.minor), c.family) << c.major << "." << c.minor;
  }
}

TEST(WindowsVersion, AskedOnceAndKept) {
  const WindowsVersion* first;
  {
    nt::WindowsConfig config;
    config.majorVersion = 6;
    config.minorVersion = 3;
    config.buildNumber = 9600;
    nt::Windows windows(config);
    // Must be the first call in the process: a record filled earlier would be kept and fail the
    // 6.3.9600 checks.
    first = &_getWindowsVersion();
    EXPECT_EQ(first->major, 6u);
    EXPECT_EQ(first->minor, 3u);
    EXPECT_EQ(first->build, 9600u);
    EXPECT_EQ(first->family, 1u);
    EXPECT_EQ(first->text.length(), 0);
  }
  // Another Windows answers differently; the record stays as first filled.
  nt::Windows windows;
  const WindowsVersion& again = _getWindowsVersion();
  EXPECT_EQ(&again, first);
  EXPECT_EQ(again.major, 6u);
  EXPECT_EQ(again.build, 9600u);
}

}  // namespace
}  // namespace QXC
