// Times and delays that applications hand in, in 100 ns units of the master
// clock. Timer starts and clock conversions add and subtract them; beyond
// +-2^62 (some 14,600 years) that arithmetic could overflow, so such values
// are refused before any of it.
#pragma once

#include <cstdint>

namespace QXC {

constexpr int64_t kApplicationTimeLimit = int64_t(1) << 62;

inline bool _applicationTimeInRange(int64_t time) {
  return time >= -kApplicationTimeLimit && time <= kApplicationTimeLimit;
}

}  // namespace QXC
