// The one-shot timer's TSC frequency for tests that also need the interrupt
// table's declarations (the two headers name the timer vector each).
#include "hw/timer.h"

namespace QXC {

void _setTestTscFrequency(uint64_t frequency) { HardwareTimer::_tscFrequency = frequency; }

}  // namespace QXC
