// The PHY patch programs built into the driver, by chip version.
#pragma once

#include <cstdint>

namespace QXC {

struct Rtl81xxFirmware {
  const uint8_t* image;  // null: none built in
  uint32_t bytes;
};

Rtl81xxFirmware _rtl81xxFirmwareOf(uint32_t chipVersion);

}  // namespace QXC
