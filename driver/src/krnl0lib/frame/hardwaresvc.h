// The hardware service: the Kernel's service of the hardware component tree
// (hw/hardware.h), and the decision whether this driver may use real time.
#pragma once

#include "krnl0lib/frame/kernel.h"

#include <cstdint>

namespace QXC {

class HardwareSvc final : public Service, public _SingleInstance<HardwareSvc> {
 public:
  HardwareSvc() : _SingleInstance<HardwareSvc>(this) {}
  const char* getName() const override { return "HardwareSvc"; }

  // Decides whether real time may be used and claims it for this driver:
  // 0, or the reported reason why not.
  static int32_t claimRealTime();
};

}  // namespace QXC
