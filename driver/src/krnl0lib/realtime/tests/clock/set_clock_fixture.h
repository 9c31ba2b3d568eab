// A simulated PC (for Windows' pool and time) with a clocks component whose
// hardware clocks are counters the test sets.
#pragma once

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace QXC {

class SetClock : public HardwareClock {
 public:
  SetClock(int32_t index, int64_t frequency) : HardwareClock(nullptr, 64), index(index) {
    _publish({frequency, 0, 0, frequency, 0});
  }
  const char* getName() const override { return "SetClock"; }
  int32_t getId() const override { return 99; }
  int32_t getIndex() const override { return index; }
  int64_t read() override { return value.load(std::memory_order_acquire); }
  int32_t index;
  // Atomic: the clock-adjust thread reads it while tests move it.
  std::atomic<int64_t> value{0};
};

class SetClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<machine::Machine>(machine::MachineConfig::standard(1, 0));
    windows_ = std::make_unique<nt::Windows>();
    machine::attachCurrentThread(0);
    ReportedErrors::clear();
    clocks_ = std::make_unique<Clocks>(nullptr, nullptr, nullptr, nullptr);
    Clocks::_instance = clocks_.get();
  }
  // Services that read the clocks go first (the derived fixture's TearDown).
  void TearDown() override {
    Clocks::_instance = nullptr;
    clocks_->master = nullptr;
    clocks_.reset();
    machine::detachCurrentThread();
    windows_.reset();
    machine_.reset();
  }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  std::unique_ptr<Clocks> clocks_;
};

}  // namespace QXC
