/*
 * Turns the kernel's version numbers into a family by exact match, so 6.2 gives 0, and holds the
 * record in a function-local static whose text stays empty.
 */
#include "cpl/winversion.h"

#include "nt/sysinfo.h"

namespace QXC {

uint32_t _windowsFamily(uint32_t major, uint32_t minor) {
  if (major == 6 && minor == 3) {
    return 1;
  }
  if (major == 10 && minor == 0) {
    return 2;
  }
  return 0;
}

const WindowsVersion& _getWindowsVersion() {
  static const WindowsVersion version = [] {
    ULONG major = 0;
    ULONG minor = 0;
    ULONG build = 0;
    PsGetVersion(&major, &minor, &build, nullptr);
    return WindowsVersion{major, minor, build, _windowsFamily(major, minor), _string<char>()};
  }();
  return version;
}

}  // namespace QXC
