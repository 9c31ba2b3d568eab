// The master clock of a driver's delays in a test without a register model:
// the machine's virtual clock in 100-ns units, so the driver's busy-waits and
// sleeps run on the time the test advances. id is the clock's id.
#pragma once

#include "hw/clocks.h"
#include "machine/machine.h"

#include <cstdint>

namespace QXC {

class VirtualMaster : public HardwareClock {
 public:
  VirtualMaster(Clocks* clocks, int32_t id) : HardwareClock(clocks, 64), id_(id) {
    _setKnownFrequency(kUnitsPerSecond);
  }
  const char* getName() const override { return "VirtualMaster"; }
  int32_t getId() const override { return id_; }
  int32_t getIndex() const override { return 0; }
  int64_t read() override { return int64_t(machine::current()->clock().now()); }

 private:
  const int32_t id_;
};

}  // namespace QXC
