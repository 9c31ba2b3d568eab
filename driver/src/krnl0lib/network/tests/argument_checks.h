// Argument-check tables of the QX_ functions: each row's call, the code it
// must answer and the report that names the fault.
#pragma once

#include "cpl/errorreport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace QXC {

struct ArgumentCheck {
  const char* what;
  std::function<int32_t()> call;
  int32_t code;
  const char* text;  // the report that names the fault; null: nothing reported
};

// Whether a report of code with text is among those kept lately.
inline bool reportedLately(int32_t code, const char* text) {
  const int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) {
    ReportedError e = ReportedErrors::recent(i);
    if (e.code == code && std::string(e.message) == text) return true;
  }
  return false;
}

// Each row against a cleared report list, so that a report left by an
// earlier row cannot pass a later one.
inline void runArgumentChecks(const std::vector<ArgumentCheck>& cases) {
  for (const ArgumentCheck& c : cases) {
    ReportedErrors::clear();
    EXPECT_EQ(c.call(), c.code) << c.what;
    if (c.text != nullptr) {
      EXPECT_TRUE(reportedLately(c.code, c.text)) << c.what;
    } else {
      EXPECT_EQ(ReportedErrors::count(), 0) << c.what;
    }
  }
}

}  // namespace QXC
