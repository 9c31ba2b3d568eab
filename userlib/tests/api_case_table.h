// A fixture for tables of calls through the user-mode library: each row names
// the call, the code it must return and the report it must leave behind.
#pragma once

#include "driver_fixture.h"

#include <functional>
#include <vector>

namespace orvane_test {

class ApiCaseFixture : public DriverFixture {
 protected:
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    const char* text;  // the report that names the fault; null: nothing reported
  };

  // Runs every case on a thread of process, each against a cleared report
  // list so that a report left by an earlier row cannot pass a later one.
  void run(win32::Process& process, const std::vector<Case>& cases) {
    win32::ProcessThread in(process);
    for (const Case& c : cases) {
      QXC::ReportedErrors::clear();
      EXPECT_EQ(c.call(), c.code) << c.what;
      if (c.text != nullptr) {
        EXPECT_TRUE(reported(c.code, c.text)) << c.what;
      } else {
        EXPECT_EQ(QXC::ReportedErrors::count(), 0) << c.what;
      }
    }
  }
};

}  // namespace orvane_test
