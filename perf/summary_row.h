// One line per hot path in a fixed, greppable form, so that perf/hot_paths
// can gather the rows of every benchmark into one table:
//   row | path | measured | goal | yardstick in the same run | met or not met
#pragma once

#include <cstdio>
#include <string>

namespace bench {

inline void printSummaryRow(const std::string& path, const std::string& measured, const std::string& goal,
                            const std::string& yardstick, bool met) {
  std::printf("row | %s | %s | %s | %s | %s\n", path.c_str(), measured.c_str(), goal.c_str(), yardstick.c_str(),
              met ? "met" : "not met");
}

// A number with the given decimals, for the rows.
inline std::string figure(double value, int decimals = 0) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace bench
