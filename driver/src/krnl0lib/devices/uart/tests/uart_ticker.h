// Moves the virtual clock for code that talks to UART models. While the
// code polls the chip, time moves one small step per register access seen,
// so the code sees every state the chip passes through and never falls
// behind the line; while it touches no register (it sleeps, or waits for an
// interrupt) and the chips are settled, time jumps to the next deadline once
// the quiet has lasted. A chip that is still sending or holds received
// characters waits for its driver instead: a body that the host merely did
// not schedule must not find its line run ahead. Nor does time move while a
// receive FIFO is half full: the line waits until the driver has read.
// The time a step moves follows the accesses seen since the last look (up to
// a bound), not the looks alone: a host that schedules the ticker seldom
// slows the line down no more than the bound says.
#pragma once

#include "devices/uart/uart_model.h"
#include "machine/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace QXC {

class UartTicker {
 public:
  // Steps per look while a chip's clock is measured: a quarter of the
  // sixty-fourth of a character that the measuring tickers step by keeps the
  // measured time well inside the rate grid.
  static constexpr uint64_t kMeasureSteps = 4;

  // step: clock units per seen access; stepsPerLook: the most steps one look
  // moves (one: a step per look, however many accesses came); quietJump: the
  // furthest a quiet period jumps at once.
  UartTicker(machine::Clock& clock, std::vector<uart::UartModel*> models, uint64_t step, uint64_t stepsPerLook = 1,
             uint64_t quietJump = 100000)
      : clock_(clock), models_(std::move(models)) {
    thread_ = std::thread([this, step, stepsPerLook, quietJump] {
      uint64_t seen = accesses();
      auto quietSince = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        const uint64_t now = accesses();
        if (now != seen && !backlog()) {
          const uint64_t steps = std::min(now - seen, stepsPerLook);
          seen = now;
          quietSince = std::chrono::steady_clock::now();
          clock_.advance(step * steps);
        } else if (now != seen) {
          seen = now;
          quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >= kQuiet && settled()) {
          quietSince = std::chrono::steady_clock::now();
          const uint64_t at = clock_.now();
          const auto next = clock_.nextDeadline();
          const uint64_t target = next && *next > at ? std::min(*next, at + quietJump) : at + step;
          clock_.advanceTo(target);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(kPollMicroseconds));
      }
    });
  }
  ~UartTicker() {
    stop_ = true;
    thread_.join();
  }
  UartTicker(const UartTicker&) = delete;
  UartTicker& operator=(const UartTicker&) = delete;

 private:
  // Long enough that a body the host merely did not schedule for a while
  // is not taken for one that sleeps.
  static constexpr std::chrono::milliseconds kQuiet{20};
  static constexpr int kPollMicroseconds = 20;

  bool backlog() const {
    for (uart::UartModel* m : models_) {
      if (m->receiverBacklog()) return true;
    }
    return false;
  }
  bool settled() const {
    for (uart::UartModel* m : models_) {
      if (!m->settled()) return false;
    }
    return true;
  }
  uint64_t accesses() const {
    uint64_t sum = 0;
    for (uart::UartModel* m : models_) sum += m->accesses();
    return sum;
  }

  machine::Clock& clock_;
  std::vector<uart::UartModel*> models_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace QXC
