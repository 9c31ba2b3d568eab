// Work that a real-time task hands to Windows: Task::postApc runs it on the
// task's own action thread while the task waits and its CPU runs other
// tasks; the answer reaches the task, however early it comes; a task killed
// while it waits stays ended, and goes only once the thread has answered.
#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kksyslib/sysbasics.h"
#include "krnl0lib/frame/apcthread.h"
#include "krnl0lib/realtime/taskapi.h"
#include "krnl0lib/realtime/tests/core/realtime_fixture.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/status.h"

#include <atomic>
#include <thread>

namespace QXC {
namespace {

// Takes the signature of the closure from the lambda's call operator, so tests need not spell it
// out. A generic lambda does not work here, as its operator() is a template with no single
// address.
template <typename Lambda>
_LambdaClosure<Lambda, decltype(&Lambda::operator())> closureOf(const Lambda& lambda) {
  return _LambdaClosure<Lambda, decltype(&Lambda::operator())>(lambda);
}

// Where an action ran.
struct Seen {
  // The starting values are ones that a correct run must replace: no level is -1, and inTask has
  // to turn false.
  std::atomic<int> level{-1};
  std::atomic<bool> inTask{true};
  std::atomic<std::thread::id> thread{};
};

class TaskApcTest : public RealTimeFixture {
 protected:
  // Opens the gate that held actions wait behind (a test that fails early
  // must not leave an action thread stuck).
  void TearDown() override {
    // The gate opens before the base fixture takes the tasks down, since a task whose action is
    // still held could not finish.
    gate_ = true;
    RealTimeFixture::TearDown();
    _clearTaskSettings();
  }
  // Runs on the thread of the action. Raising inside_ first tells the test that the action has
  // begun; the thread then spins until the gate opens.
  void hold() {
    inside_ = true;
    while (!gate_.load()) std::this_thread::yield();
  }
  std::atomic<bool> gate_{false};
  std::atomic<bool> inside_{false};
};

TEST_F(TaskApcTest, ActionRunsOnTheTaskActionThreadWhileTheCpuRunsAnotherTask) {
  struct Case {
    const char* name;
    bool raises;
    int32_t value;
    int32_t answer;
  };
  const Case cases[] = {
      {"result", false, 0x1234, 0x1234},
      {"negative result", false, -7, -7},
      {"structured exception", true, 0, 0x10080000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flags are reset for each case; a gate left open by the case before would let the action
    // pass without being held.
    gate_ = false;
    inside_ = false;
    Seen seen;
    Journal journal;
    std::atomic<int32_t> answer{0};
    RealTimeTask* poster = task(60, [&] {
      journal.add(1);
      auto action = [&]() -> int32_t {
        seen.level = _executionLevel();
        seen.inTask = Task::current() != nullptr;
        seen.thread = std::this_thread::get_id();
        hold();
        // Raised after the gate opens, so this case also waits first. The exception must not
        // escape the action thread: the task gets 0x10080000 as its answer.
        if (c.raises) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        return c.value;
      };
      // postApc returns to the task only with the answer, so the action can refer to locals of the
      // body by reference.
      answer = Task::current()->postApc(closureOf(action));
      journal.add(3);
    });
    RealTimeTask* other = task(10, [&] { journal.add(2); });
    poster->trigger();
    // Two conditions are needed: inside_ shows that the action has begun, and the waiting bit
    // shows that the task has given up the CPU.
    ASSERT_TRUE(eventually([&] { return inside_.load() && (poster->state & TASK_WAITING) != 0; }));
    other->trigger();
    ASSERT_TRUE(eventually([&] { return journal.size() == 2; })) << "the CPU is not held by the waiting task";
    ASSERT_TRUE(idle(kCpuA));
    // The 2 comes while the action is still held, which proves that the lower-priority task ran
    // during the wait. The 3 may follow only after the gate opens.
    EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2}));
    gate_ = true;
    ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
    EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(answer.load(), c.answer);
    EXPECT_EQ(seen.level.load(), kLevelWindows);
    EXPECT_FALSE(seen.inTask.load());
    EXPECT_NE(seen.thread.load(), std::this_thread::get_id());
    ASSERT_NE(poster->apcThread, nullptr) << "made on first use, kept by the task";
    // Each case makes a new task, so its action thread has run exactly one action.
    EXPECT_EQ(poster->apcThread->actionsRun(), 1u);
    // Polled because the count may drop a little after the task has already gone on with the
    // answer.
    EXPECT_TRUE(eventually([&] { return poster->apcWaits == 0; })) << "answered";
  }
}

// The thread may answer before the task has gone to sleep; the answer must
// still end the wait, every time.
TEST_F(TaskApcTest, EveryAnswerReachesTheTaskHoweverEarly) {
  constexpr int kPosts = 300;
  std::atomic<int> done{0};
  std::atomic<int64_t> sum{0};
  std::atomic<int> wrong{0};
  std::atomic<ApcThread*> first{nullptr};
  RealTimeTask* poster = task(50, [&] {
    Task* self = Task::current();
    for (int i = 0; i < kPosts; ++i) {
      // Returns at once, so that the answer competes with the task going to sleep. The value
      // differs for each post, which exposes an answer delivered to the wrong one.
      auto action = [i]() -> int32_t { return i * 3; };
      const int32_t answer = self->postApc(closureOf(action));
      if (answer != i * 3) wrong.fetch_add(1);
      sum += answer;
      if (i == 0) first = self->apcThread;
      // The thread made for the first post must serve the later ones too; a change of thread
      // counts as wrong just like a false answer.
      if (self->apcThread != first.load()) wrong.fetch_add(1);
    }
    // Reached only when all posts have returned; one lost answer leaves the task waiting and done
    // at 0.
    done = 1;
  });
  poster->trigger();
  ASSERT_TRUE(eventually([&] { return done.load() == 1; })) << "an answer was lost";
  EXPECT_EQ(wrong.load(), 0);
  // The answers are 0, 3, 6 up to 897, and together they make 3 * 300 * 299 / 2 = 134550.
  EXPECT_EQ(sum.load(), int64_t(3) * kPosts * (kPosts - 1) / 2);
  EXPECT_EQ(poster->apcThread->actionsRun(), uint64_t(kPosts));
}

TEST_F(TaskApcTest, TaskKilledWhileWaitingStaysEndedAndGoesOnlyOnceAnswered) {
  Journal journal;
  std::atomic<bool> ranAfter{false};
  // Made with new instead of the fixture's task helper, because the test deletes the task itself.
  auto* poster = new RealTimeTask(
      [&] {
        journal.add(1);
        auto action = [&]() -> int32_t {
          hold();
          return 5;
        };
        Task::current()->postApc(closureOf(action));
        ranAfter = true;
      },
      60, 0x10000, nullptr, dispatcher(kCpuA));
  poster->trigger();
  // The kill must meet a task that is already waiting, with its action held behind the gate.
  ASSERT_TRUE(eventually([&] { return inside_.load() && (poster->state & TASK_WAITING) != 0; }));
  whileAdvancing([&] { poster->kill(0x77); });
  EXPECT_NE(poster->state & TASK_TERMINATED, 0u);
  EXPECT_EQ(poster->exitCode, 0x77u);
  EXPECT_EQ(poster->apcWaits, 1) << "the thread still owes the answer";
  // Deleting waits for the answer; the gate opens only after a while of
  // virtual time.
  std::atomic<bool> deleted{false};
  // Deletion blocks until the action has answered, so it gets its own thread and leaves this one
  // free to move the clock and open the gate. That thread is attached to the machine for as long
  // as it deletes.
  std::thread deleter([&] {
    machine::attachCurrentThread(0);
    delete poster;
    machine::detachCurrentThread();
    deleted = true;
  });
  // Gives the deletion 20 steps of 10000, or 200000 units of virtual time, in which it could
  // wrongly finish.
  for (int step = 0; step < 20; ++step) {
    advance(10000);
    std::this_thread::yield();
  }
  EXPECT_FALSE(deleted.load()) << "gone before the thread answered";
  gate_ = true;
  // The clock has to keep moving after the gate opens, because the deletion also needs virtual
  // time to complete.
  while (!deleted.load()) {
    advance(10000);
    std::this_thread::yield();
  }
  deleter.join();
  EXPECT_FALSE(ranAfter.load()) << "a killed task must not run again";
  EXPECT_EQ(journal.entries(), std::vector<int>{1});
  ASSERT_TRUE(idle(kCpuA));
}

// Tasks that an action starts take the waiting task's CPU and stack size.
TEST_F(TaskApcTest, ActionCreatesTasksWithTheSettingsOfTheTaskThatWaits) {
  struct Case {
    int32_t targetProcessor;
    int32_t stackSize;
    int32_t seenProcessor;  // the default CPU by its index (0 here)
  };
  // The last case asks for the default CPU by its constant and must get back the index 0, so the
  // setting is resolved before it is returned.
  const Case cases[] = {{kCpuB, 0x20000, kCpuB}, {kCpuA, 0x8000, kCpuA}, {kDefaultRealTimeCpu, 0x10000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetProcessor);
    std::atomic<int32_t> processor{-1};
    std::atomic<int32_t> stack{-1};
    std::atomic<bool> done{false};
    RealTimeTask* poster = task(40, [&] {
      Task* self = Task::current();
      // The task changes its own settings, yet the action reads them on another thread with no
      // current task; they have to reach it through the task that posted.
      self->targetProcessor = c.targetProcessor;
      self->defaultStackSize = c.stackSize;
      auto action = [&]() -> int32_t {
        processor = _getTargetProcessor();
        stack = _getTaskStackSize();
        return 0;
      };
      self->postApc(closureOf(action));
      done = true;
    });
    poster->trigger();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(processor.load(), c.seenProcessor);
    EXPECT_EQ(stack.load(), c.stackSize);
  }
}

TEST_F(TaskApcTest, OnlyTheCurrentTaskMayPost) {
  auto action = []() -> int32_t { return 1; };
  // Never triggered, so it is not the current task in either case.
  RealTimeTask* idleOne = task(20, [] {});
  struct Case {
    const char* name;
    bool fromTask;
  };
  for (const Case& c : {Case{"Windows thread", false}, Case{"another task", true}}) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    std::atomic<int32_t> result{0};
    if (c.fromTask) {
      // Here a task is running, but it is not the one whose postApc is called, and that must be
      // refused as well.
      task(30, [&] { result = idleOne->postApc(closureOf(action)); })->trigger();
      // Any nonzero result ends the wait: the expected error, or the 1 of an action that ran
      // although it should not have.
      ASSERT_TRUE(eventually([&] { return result.load() != 0; }));
    } else {
      result = idleOne->postApc(closureOf(action));
    }
    EXPECT_EQ(result.load(), 0x103C0000);
    EXPECT_TRUE(reportedText(0x103C0000, "Task::postApc not executeable in this context"));
    // The call is refused before an action thread is made for the task.
    EXPECT_EQ(idleOne->apcThread, nullptr);
  }
}

// The foundation's hand-over to Windows context: from a task through the
// task's action thread, from a Windows thread at once.
TEST_F(TaskApcTest, PostToWindowsContextFromATaskGoesThroughItsActionThread) {
  struct Case {
    const char* name;
    bool fromTask;
  };
  for (const Case& c : {Case{"task", true}, Case{"Windows thread", false}}) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::atomic<int32_t> answer{0};
    std::atomic<std::thread::id> caller{};
    // The same body serves both cases, so the only difference is whether it runs in a task or is
    // called directly on this thread.
    auto body = [&] {
      caller = std::this_thread::get_id();
      auto action = [&]() -> int {
        seen.level = _executionLevel();
        seen.thread = std::this_thread::get_id();
        return 42;
      };
      answer = _postApc(closureOf(action));
    };
    // The counter goes on over the cases, so each one compares with the value it started from.
    const uint64_t before = _postApcCount();
    RealTimeTask* poster = nullptr;
    if (c.fromTask) {
      poster = task(40, _Delegate<void()>(body));
      poster->trigger();
      ASSERT_TRUE(eventually([&] { return answer.load() == 42; }));
    } else {
      body();
    }
    EXPECT_EQ(answer.load(), 42);
    EXPECT_EQ(seen.level.load(), kLevelWindows);
    // One comparison covers both cases: a task needs a different thread for its action, while a
    // Windows thread runs it itself.
    EXPECT_EQ(seen.thread.load() != caller.load(), c.fromTask);
    EXPECT_EQ(_postApcCount(), before + 1);
    if (poster != nullptr) {
      EXPECT_NE(poster->apcThread, nullptr);
    }
  }
}

}  // namespace
}  // namespace QXC
