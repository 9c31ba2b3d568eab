// The size of a benchmark's workload: the full one for a measurement, or a
// tiny one when ORVANE_PERF_SMOKE is set, as the CTest smoke runs do to see
// that the program still runs and prints its rows (its figures mean nothing
// then).
#pragma once

#include <cstdlib>
#include <cstring>

namespace bench {

inline bool smokeRun() {
  const char* value = std::getenv("ORVANE_PERF_SMOKE");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

template <class T>
T workload(T full, T smoke) {
  return smokeRun() ? smoke : full;
}

}  // namespace bench
