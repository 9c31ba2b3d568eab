// An activated driver whose client a runs its RPC server, and the helpers
// that run test code at task level as a kernel DLL's Win32 calls run: on
// the real-time task that acts for the calling thread of a.
#pragma once

#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "hw/percpu.h"
#include "kclosure.h"
#include "kernel/task.h"
#include "nt/process.h"

#include <cstring>
#include <functional>
#include <thread>

namespace orvane_test {

class W32TaskFixture : public ActivationFixture {
 protected:
  // The driver activated by client a, whose RPC server runs: a task finds
  // its Win32 thread record through its RPC connection.
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    ASSERT_EQ(::QX_enableRpc(), 0);
  }
  void TearDown() override {
    {
      QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
      win32::ProcessThread in(*a_);
      EXPECT_EQ(::QX_disableRpc(), 0);
    }
    ActivationFixture::TearDown();
  }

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

  // Runs run at task level on a thread of client a of its own, so on a
  // real-time task of its own.
  void onOtherTask(std::function<void()> run) {
    std::thread other([&] {
      win32::ProcessThread in(*a_);
      EXPECT_TRUE(onTask(run));
    });
    other.join();
  }

  static uint32_t lastError() { return QXC::Task::current()->lastError; }
  static uint32_t headerOf(const void* p) {
    uint32_t h;
    std::memcpy(&h, static_cast<const char*>(p) - 4, 4);
    return h;
  }
};

}  // namespace orvane_test
