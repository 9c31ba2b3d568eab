// Tasks made while real time is off have no dispatcher and so no timer
// queue: their timer calls and their destruction must not reach for one.
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "machine/machine.h"
#include "nt/system.h"

#include <gtest/gtest.h>

namespace QXC {
namespace {

// Windows on a simulated PC whose dedicated processor nobody booted.
class TaskWithoutRealTime : public ::testing::Test {
 protected:
  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_;
};

TEST_F(TaskWithoutRealTime, TimerCallsAndDestructionNeedNoDispatcher) {
  ASSERT_EQ(_targetDispatcher(), nullptr) << "real time must be off for this test";
  struct Case {
    const char* what;
    bool start;
    bool stop;
  };
  const Case cases[] = {
      {"destroyed untouched", false, false},
      {"timer stopped, then destroyed", false, true},
      {"timer started, then destroyed", true, false},
      {"timer started and stopped, then destroyed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int runs = 0;
    auto* task = new RealTimeTask(_Delegate<void()>([&runs] { ++runs; }), 10, 0, nullptr, nullptr);
    EXPECT_EQ(task->dispatcher, nullptr);
    if (c.start) task->startTimer(-10000, 10000);
    if (c.stop) task->stopTimer();
    ASSERT_NE(task->triggerTimer, nullptr);
    EXPECT_EQ(task->triggerTimer->inQueue, 0) << "no queue holds the timer of a task without a dispatcher";
    delete task;
    EXPECT_EQ(runs, 0);
  }
}

}  // namespace
}  // namespace QXC
