// A fixture for tables of calls through the user-mode library: each row names
// the call, the code it must return and the report it must leave behind. The
// application under test (app_) and, where a test needs one, another process
// (other_) have the driver open until the test ends.
#pragma once

#include "driver_fixture.h"

#include <functional>
#include <memory>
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

  void openClients(bool withOther) {
    app_ = win32::Process::create("app.exe", true);
    if (withOther) other_ = win32::Process::create("other.exe", true);
    for (win32::Process* process : {app_.get(), other_.get()}) {
      if (process == nullptr) continue;
      win32::ProcessThread in(*process);
      ASSERT_EQ(QX_openDriver(), 0);
    }
  }
  void TearDown() override {
    for (win32::Process* process : {app_.get(), other_.get()}) {
      if (process == nullptr) continue;
      win32::ProcessThread in(*process);
      QX_closeDriver();
    }
    app_.reset();
    other_.reset();
    DriverFixture::TearDown();
  }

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

  std::unique_ptr<win32::Process> app_, other_;
};

}  // namespace orvane_test
