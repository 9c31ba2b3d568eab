// A simulated machine with the processor inventory and hardware clocks, and
// the helpers that move its virtual time while driver code waits.
#pragma once

#include "hw/apic.h"
#include "hw/clocks.h"
#include "hw/hpet.h"
#include "machine/hpet.h"
#include "memory_fixture.h"
#include "nt/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace QXC {

// Moves the machine clock on a thread of its own while it lives. Following
// deadlines, it only jumps to the next pending timer (a sleeping waiter), so
// time stands still while the code under test reads its counters. Otherwise
// it advances in fixed steps, for code that spins on a counter. On a loaded
// host this thread gets its core back only after a scheduler round: a step
// then also covers the host time that passed, up to a hundred steps, or a
// half-second sleep would take 50,000 rounds.
//
// A deadline more than a second ahead is jumped to only once it stayed the
// next one for a settling while: a thread that was just started or is
// between two samples has not armed its own wait yet, and jumping to the far
// expiry of a free-running local APIC timer (42.9 s at 100 MHz) or to the
// 5 s time-out of a thread stop would leave it behind.
class Ticker {
 public:
  enum Mode { kDeadlines, kSteps };
  Ticker(machine::Clock& clock, Mode mode, uint64_t step = 100) : clock_(clock) {
    thread_ = std::thread([this, mode, step] {
      uint64_t far = 0;
      std::chrono::steady_clock::time_point farSince;
      auto lastStep = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        if (held()) {
          lastStep = std::chrono::steady_clock::now();
          std::this_thread::yield();
          continue;
        }
        if (mode == kSteps) {
          const auto wall = std::chrono::steady_clock::now();
          const auto passed = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - lastStep).count();
          lastStep = wall;
          const uint64_t units = uint64_t(passed) / (1'000'000'000 / machine::Clock::kUnitsPerSecond);
          clock_.advance(std::clamp<uint64_t>(units, step, step * kCatchUpSteps));
        } else if (auto next = clock_.nextDeadline()) {
          const uint64_t now = clock_.now();
          const auto wall = std::chrono::steady_clock::now();
          if (*next <= now || *next - now <= kNear) {
            clock_.advanceTo(*next);
          } else if (*next != far) {
            far = *next;
            farSince = wall;
          } else if (wall - farSince >= kSettle) {
            clock_.advanceTo(*next);
          }
        }
        std::this_thread::yield();
      }
    });
  }
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Holds the clock while hold answers true (nothing: never): a test whose
  // consumer runs on the host's time keeps a camera of virtual time from
  // running ahead of it on a loaded machine.
  void holdWhile(std::function<bool()> hold) {
    std::lock_guard<std::mutex> guard(holdLock_);
    hold_ = std::move(hold);
  }

 private:
  static constexpr uint64_t kNear = 10'000'000;
  static constexpr uint64_t kCatchUpSteps = 100;
  static constexpr std::chrono::milliseconds kSettle{20};

 private:
  bool held() {
    std::lock_guard<std::mutex> guard(holdLock_);
    return hold_ && hold_();
  }

  machine::Clock& clock_;
  std::atomic<bool> stop_{false};
  std::mutex holdLock_;
  std::function<bool()> hold_;
  std::thread thread_;
};

class ClockFixture : public MemoryFixture {
 protected:
  machine::MachineConfig machineConfig() override {
    machine::MachineConfig config = machine::MachineConfig::standard(windowsCpus_, dedicatedCpus_);
    config.cpuid = profile_;
    config.tscFrequency = tscFrequency_;
    return config;
  }

  // The test thread runs on testCpu_ (default: the last Windows processor,
  // away from the deferred calls that start on processor 0).
  void SetUp() override {
    MemoryFixture::SetUp();
    HwComponent::_realTimeError = 0;
    machine::detachCurrentThread();
    machine::attachCurrentThread(testCpu_ >= 0 ? uint32_t(testCpu_) : windowsCpus_ - 1);
  }

  void TearDown() override {
    if (clocks_ != nullptr) {
      // Stopping the clock threads waits for them on the machine clock.
      Ticker ticker(machine_->clock(), Ticker::kDeadlines);
      clocks_->_deactivateTree();
      delete clocks_;
      clocks_ = nullptr;
    }
    if (hpet_ != nullptr) {
      hpet_->_deactivateTree();
      delete hpet_;
      hpet_ = nullptr;
    }
    hpetModel_.reset();
    MemoryFixture::TearDown();
  }

  static void setClockValue(const char* name, ULONG value) {
    std::u16string wide(name, name + std::strlen(name));
    nt::windows().registry().setDword(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock", wide, value);
  }

  // The inventory with the call objects of its Windows processors, through
  // which clock and timer work reaches a processor.
  void bringUpCpus() {
    activateCpus();
    for (int32_t i = 0; i < cpus_->cpuCount(); ++i) {
      Cpu* cpu = cpus_->cpu(i);
      if (cpu->isWindowsCpu() && !cpu->dpc) {
        ASSERT_EQ(cpu->prepare(), 0);
      }
    }
    if (cpus_->apic->state == HwComponent::kCreated) {
      ASSERT_EQ(cpus_->apic->_activateTree(), 0);
    }
  }

  // Processors, an HPET when asked for, and the clocks over them, prepared
  // but not calibrated. The PM timer is left out unless withPmTimer, the
  // TSC adjustment thread unless adjustTsc: it would share processor 0 with
  // the test thread.
  void prepareClocks(bool withHpet, bool withPmTimer = false, bool adjustTsc = false) {
    bringUpCpus();
    if (!withPmTimer) setClockValue("DisablePmTimer", 1);
    if (!adjustTsc) setClockValue("DisableAdjustTsc", 1);
    if (withHpet) {
      machine_->replaceHpet(hpetOptions_);
      hpet_ = new HpetChip(nullptr, inventoryBios_);
      ASSERT_EQ(hpet_->_activateTree(), 0);
    }
    clocks_ = new Clocks(nullptr, inventoryBios_, cpus_, hpet_);
  }

  // Prepares and calibrates the clocks as the hardware activation does.
  int32_t activateClocks() {
    Ticker ticker(machine_->clock(), Ticker::kDeadlines);
    return clocks_->_activateTree();
  }

  uint32_t windowsCpus_ = 2;
  int32_t testCpu_ = -1;
  uint32_t dedicatedCpus_ = 1;
  machine::CpuidProfile profile_ = machine::CpuidProfile::intelSkylake();
  uint64_t tscFrequency_ = 3'000'000'000;
  // The options of the machine's HPET in prepareClocks.
  machine::HpetModel::Options hpetOptions_{};
  // A chip a test builds itself; the machine's own chips answer at the
  // addresses of the firmware tables.
  std::unique_ptr<machine::HpetModel> hpetModel_;
  HpetChip* hpet_ = nullptr;
  Clocks* clocks_ = nullptr;
};

}  // namespace QXC
