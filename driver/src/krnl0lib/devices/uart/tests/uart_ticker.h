// Moves the virtual clock for code that talks to UART models. While the
// code polls the chip, time moves one small step per register access seen,
// so the code sees every state the chip passes through and never falls
// behind the line; while it touches no register (it sleeps, or waits for an
// interrupt) and the chips are settled, time jumps to the next deadline once
// the quiet has lasted. A chip that is still sending or holds received
// characters waits for its driver instead: a body that the host merely did
// not schedule must not find its line run ahead. Nor does time move while a
// receive FIFO is half full: the line waits until the driver has read.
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
  // step: clock units per seen access; quietJump: the furthest a quiet
  // period jumps at once.
  UartTicker(machine::Clock& clock, std::vector<uart::UartModel*> models, uint64_t step,
             uint64_t quietJump = 100000)
      : clock_(clock), models_(std::move(models)) {
    thread_ = std::thread([this, step, quietJump] {
      uint64_t seen = accesses();
      int quietRounds = 0;
      while (!stop_.load()) {
        const uint64_t now = accesses();
        if (now != seen && !backlog()) {
          seen = now;
          quietRounds = 0;
          clock_.advance(step);
        } else if (++quietRounds >= kQuietRounds && settled()) {
          quietRounds = 0;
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
  static constexpr int kQuietRounds = 20;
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
