// Two real-time tasks at once, one on each dedicated CPU, while the test
// thread moves the virtual clock on: the races of a call on a handle against
// its close, and of a reader against a writer of the stack.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace QXC {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

template <typename Fixture>
class RaceFixture : public Fixture {
 protected:
  // ThreadSanitizer intercepts the dedicated CPUs' interrupt signals: it
  // defers an asynchronous signal to the thread's next intercepted call and
  // then runs the handler on a copy of the interrupted context. The
  // dispatcher's preemptive switch rewrites that context (a task resumed
  // from it jumps through a stale interrupt frame), so no real-time task
  // runs under it; the races are checked under AddressSanitizer and in the
  // release run instead.
  void SetUp() override {
    if (kUnderThreadSanitizer) GTEST_SKIP() << "the real-time dispatcher cannot run under ThreadSanitizer";
    Fixture::SetUp();
  }
  void TearDown() override {
    if (!this->IsSkipped()) Fixture::TearDown();
  }

  // Runs onB on CPU B and onA on CPU A, both at priority; true once both
  // ended (bounded: a task left waiting for good fails the round).
  bool race(const std::function<void()>& onB, const std::function<void()>& onA, int priority = 100) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    RealTimeTask* b = this->task(priority, [&onB, ended] {
      onB();
      ended->fetch_add(1);
    }, Fixture::kCpuB);
    RealTimeTask* a = this->task(priority, [&onA, ended] {
      onA();
      ended->fetch_add(1);
    }, Fixture::kCpuA);
    b->trigger();
    a->trigger();
    for (int step = 0; step < kRaceSteps && ended->load() < 2; ++step) {
      this->advance(10000);
      std::this_thread::yield();
    }
    return ended->load() == 2;
  }

  // From inside a task: sleeps in 0.1 ms steps of the virtual clock until
  // condition holds; bounded.
  template <typename Condition>
  static bool within(Condition condition) {
    for (int i = 0; i < 20000; ++i) {
      if (condition()) return true;
      Task::current()->waitForWakeup(1000);
    }
    return condition();
  }

  static constexpr int kRaceSteps = 2000000;
};

}  // namespace QXC
