// The scheduler component of the hardware tree and the dispatchers below it:
// one dispatcher per processor of the inventory, a real-time dispatcher for
// a processor that can run real-time tasks and a dummy one, which accepts no
// work, for every other. The scheduler also owns the real-time timer and
// boots the dedicated processors again after a system sleep.
//
// The classes are declared here so that the hardware layer can ask whether
// real-time scheduling runs and for the caller's target processor; the
// real-time core defines their operations.
#pragma once

#include "hw/hwcomponent.h"
#include "kptr.h"

#include <cstdint>
#include <vector>

namespace QXC {

class Cpu;
class Task;

// The target-processor marker: "the processor the code runs on" (as an
// index of the scheduler: the hardware layer's default real-time CPU).
constexpr uint32_t kCurrentProcessor = 0x40000000;

// What every dispatcher answers, whether it schedules or not.
class Dispatcher : public _HwComponent<HwComponent> {
 public:
  using _HwComponent<HwComponent>::_HwComponent;
  virtual bool canSchedule() const = 0;
  virtual Cpu* getCpu() const = 0;
  virtual void detachTask(Task* task) = 0;
  virtual void requeueTask(Task* task, bool changed) = 0;
  virtual Task* getCurrentTask() const = 0;
  virtual void raiseIdle() = 0;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// The dispatcher of a processor without real time.
class DummyDispatcher final : public Dispatcher {
 public:
  DummyDispatcher(HwComponent* scheduler, Cpu* cpuObject) : Dispatcher(scheduler), cpu(cpuObject) {}
  const char* getName() const override { return "DummyDispatcher"; }
  int32_t getId() const override { return 34; }
  bool canSchedule() const override { return false; }
  Cpu* getCpu() const override { return cpu; }
  void detachTask(Task*) override {}
  void requeueTask(Task*, bool) override {}
  Task* getCurrentTask() const override { return nullptr; }
  void raiseIdle() override {}
  void lock() override {}
  void unlock() override {}

  Cpu* cpu;
};

class Scheduler : public _HwComponent<HwComponent> {
 public:
  explicit Scheduler(HwComponent* hardware);
  ~Scheduler() override;

  const char* getName() const override { return "Scheduler"; }
  int32_t getId() const override { return 33; }
  bool isRealTime() const override { return true; }
  // Creates the real-time timer and one dispatcher per processor.
  int32_t prepare() override;
  // Calibrates the local real-time timers of the booted cores (200 ms).
  int32_t activate() override;
  // Sends the booted cores back to the boot's idle loop.
  void deactivate() override;
  // Lets go of every dispatcher.
  void unprepare() override;
  // Boots the dedicated processors that ran before the system slept.
  int32_t wake() override;

  // The dispatcher of a processor index (negative: from the end of the
  // vector; kCurrentProcessor: the hardware layer's default real-time
  // processor), or null.
  Dispatcher* dispatcher(int32_t index) const;

  // Whether real-time scheduling runs, and the calling context's target
  // processor for allocations.
  static bool active() { return testActive_ || (_instance != nullptr && _instance->state == kActive); }
  static uint32_t getTargetProcessor() { return target_; }
  static void _setForTesting(bool on, uint32_t target = kCurrentProcessor) {
    testActive_ = on;
    target_ = target;
  }

  _Ptr<HwComponent> realTimer;
  std::vector<_Ptr<Dispatcher>> dispatchers;

  // The scheduler of the hardware tree, or null.
  static inline Scheduler* _instance = nullptr;

 private:
  static inline bool testActive_ = false;
  static inline uint32_t target_ = kCurrentProcessor;
};

// Makes every hardware tree built from now on create the real-time core's
// scheduler (on), or none (off). The Kernel does so for its lifetime.
void _installScheduler(bool on);

}  // namespace QXC
