// An activated driver whose client a has an application thread (this one)
// and real-time tasks of its own, made by kernel code of the test in a's
// context: the application reaches pipes through the library on its view,
// the tasks through the driver's pipe functions on the system address.
#pragma once

#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "kernel/handle.h"
#include "krnl0lib/dataservices/pipeapi.h"
#include "krnl0lib/frame/kernel.h"
#include "hw/percpu.h"
#include "kclosure.h"
#include "nt/process.h"

#include <atomic>
#include <functional>
#include <thread>

namespace orvane_test {

class PipeFixture : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
  }

  // Runs run at task level: on the real-time task that acts for this
  // Windows thread (its proxy task), which the thread waits for. True when
  // it ran there.
  static bool onTask(std::function<void()> run) {
    bool atTaskLevel = false;
    auto body = [&]() -> int32_t {
      atTaskLevel = QXC::_executionLevel() == QXC::kLevelTask;
      run();
      return 0;
    };
    QXC::_LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
    nt::KernelModeCall own;
    return QXC::_runAtTaskLevel("onTask", call) == 0 && atTaskLevel;
  }
};

}  // namespace orvane_test
