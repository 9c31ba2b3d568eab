// The comparison path's measurement: the line-time sweep through TalpaLib,
// one result row and one image file per line time.
#pragma once

#include <cstdint>

namespace gevbench {

int32_t runTalpaSweep();

// The sweep's clock in milliseconds: the process clock unless a test sets
// its own (null restores the process clock).
using SweepClock = int64_t (*)();
void setTalpaSweepClock(SweepClock clock);

}  // namespace gevbench
