// The platform controller hub, identified for the log: the LPC bridge at
// bus 0, device 31, function 0, looked up in the table of known chipsets.
#pragma once

#include "hw/hwcomponent.h"

#include <cstdint>

namespace QXC {

// Intel's PCI vendor id, which the chipset and the SMI switch look for at the LPC bridge.
constexpr uint16_t kPciVendorIntel = 0x8086;

struct ChipsetRow {
  uint16_t deviceId;
  int32_t chipsetId;
  const char* name;
};

// The chipsets the driver knows.
extern const ChipsetRow _chipsets[1];

class Chipset : public _HwComponent<HwComponent> {
 public:
  explicit Chipset(HwComponent* hardware) : _HwComponent<HwComponent>(hardware) {}
  const char* getName() const override { return "Chipset"; }
  int32_t getId() const override { return 65; }
  // Reads the bridge's configuration space and logs what it found; the
  // chipset id of a known bridge is kept. Always 0.
  int32_t prepare() override;

  int32_t chipsetId = 0;  // 0: not known
};

}  // namespace QXC
