// Two client processes, a and b, of a driver loaded on the simulated PC. A
// test opens the driver in the clients it needs; the fixture closes it in
// both at the end.
#pragma once

#include "driver_fixture.h"

#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "nt/process.h"

#include <memory>

namespace orvane_test {

class ClientFixture : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    a_ = win32::Process::create("a.exe", true);
    b_ = win32::Process::create("b.exe", true);
  }
  void TearDown() override {
    for (win32::Process* p : {a_.get(), b_.get()}) {
      win32::ProcessThread in(*p);
      QX_closeDriver();
    }
    a_.reset();
    b_.reset();
    DriverFixture::TearDown();
  }
  static void open(win32::Process& p) {
    win32::ProcessThread in(p);
    ASSERT_EQ(QX_openDriver(), 0);
  }
  // The client's record in the Kernel's process table, or null.
  static QXC::Process* recordOf(win32::Process& p) {
    return QXC::_kernel()->findProcess(uint64_t(uintptr_t(PsGetProcessId(p.kernel()))));
  }

  std::unique_ptr<win32::Process> a_, b_;
};

}  // namespace orvane_test
