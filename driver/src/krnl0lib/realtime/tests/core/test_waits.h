// Waits shared by the tests on the simulated machine: a hang guard for
// conditions that other CPUs bring about on their own, and a helper thread
// whose waits pass while the caller moves the virtual clock on.
#pragma once

#include "machine/cpu.h"
#include "machine/machine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace QXC {

// Waits for a condition that other threads bring about on their own (a hang
// guard only: the condition never depends on how long it took).
template <typename Condition>
bool eventually(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs body on a helper Windows thread on CPU 0 while this thread advances
// the virtual clock in steps, for waits that time passes.
template <typename Body>
void whileAdvancing(machine::Machine& machine, Body body, int64_t step = 10000) {
  std::atomic<bool> done{false};
  std::thread helper([&] {
    machine::attachCurrentThread(0);
    body();
    machine::detachCurrentThread();
    done = true;
  });
  while (!done) {
    machine.clock().advance(uint64_t(step));
    std::this_thread::yield();
  }
  helper.join();
}

}  // namespace QXC
