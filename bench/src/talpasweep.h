// The comparison path's measurement: the line-time sweep through TalpaLib,
// one result row and one image file per line time.
#pragma once

#include <cstdint>

namespace gevbench {

int32_t runTalpaSweep();

}  // namespace gevbench
