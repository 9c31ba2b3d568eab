// The interrupt vectors that every dedicated processor reserves for the
// driver, in one place for the tables, the timers and the dispatchers.
#pragma once

#include <cstdint>

namespace QXC {

// Device-interrupt vectors 240 to 248.
constexpr int32_t kFirstDeviceVector = 240;
constexpr int32_t kLastDeviceVector = 248;
constexpr int32_t kVectorTimer = 249;       // the processor's one-shot timer
constexpr int32_t kVectorReschedule = 250;  // a dispatcher's reschedule request
constexpr int32_t kVectorIpi = 251;
constexpr int32_t kVectorTscIpi = 252;

}  // namespace QXC
