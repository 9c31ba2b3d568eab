// Test helper: whether the error report logged a code with a message among
// the records it keeps.
#pragma once

#include "cpl/errorreport.h"

#include <algorithm>
#include <cstring>

namespace QXC {

inline bool _reported(int code, const char* message) {
  const int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) {
    ReportedError e = ReportedErrors::recent(i);
    if (e.code == code && std::strcmp(e.message, message) == 0) return true;
  }
  return false;
}

}  // namespace QXC
