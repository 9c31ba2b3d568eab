// The Windows version the driver runs on, asked once and then kept.
#pragma once

#include "cpl/string.h"

#include <cstdint>

namespace QXC {

struct WindowsVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  // 1 for Windows 6.3, 2 for Windows 10.0, 0 for every other version.
  uint32_t family;
  _string<char> text;  // empty
};

// The family of a version number.
uint32_t _windowsFamily(uint32_t major, uint32_t minor);

// The record, filled by the first call (PsGetVersion); every call returns the same
// record.
const WindowsVersion& _getWindowsVersion();

}  // namespace QXC
