/*
 * Holds register writes back while the firmware's arbiter is busy and converts the driver's waits
 * to clock units.
 */
#include "e1000chip.h"

#include "hw/clocks.h"

namespace QXC {

namespace {
constexpr int32_t kArbiterPolls = 1999;
constexpr uint32_t kArbiterPollMicroseconds = 50;
// One unit is 100 ns, so 50 microseconds become 500.
constexpr int64_t kUnitsPerMicrosecond = 10;
}  // namespace

void E1000Chip::write(uint32_t offset, uint32_t value) {
  if (arbiterWait != 0) {
    // Gives up after 1999 polls of 50 microseconds, about 100 ms, and writes anyway.
    for (int32_t i = 0; i < kArbiterPolls && (read(e1000::kFwsm) & e1000::kFwsmArbiterBusy) != 0; ++i) {
      _e1000BusyWait(kArbiterPollMicroseconds);
    }
  }
  regs->write32(offset, value);
}

void _e1000BusyWait(uint32_t microseconds) {
  HardwareClock* master = Clocks::_instance != nullptr ? Clocks::_instance->master : nullptr;
  if (master == nullptr) _readMasterClock();  // raises "MasterClock not available"
  master->busyWait(int64_t(microseconds) * kUnitsPerMicrosecond);
}

void _e1000Wait(uint32_t milliseconds) { _delay(int64_t(milliseconds) * 1000 * kUnitsPerMicrosecond); }

void _e1000Sleep(uint32_t milliseconds) { _sleep(int64_t(milliseconds) * 1000 * kUnitsPerMicrosecond); }

}  // namespace QXC
