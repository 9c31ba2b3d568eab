// The task functions on dedicated CPUs in virtual time: creation started or
// dormant, trigger, suspend and resume, sleep, join with and without a
// time-out, ending, killing and termination, enumeration, priorities set
// absolutely and relative to another task, the calling context of a task
// and the stack size a Windows thread asks for.
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/realtime/taskapi.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "kernel/tasksync.h"
#include "krnl0lib/realtime/tests/core/task_object_fixture.h"

#include <atomic>
#include <cstring>
#include <string>

namespace QXC {
namespace {

// Creation flag that leaves the new task dormant until QX_triggerTask; with flags 0 it starts at
// once.
constexpr int32_t kDormant = 0x10;
// Creation flag that gives the new task the stack size the creating thread set with
// QX_setTaskStackSize.
constexpr int32_t kCallerStack = 0x4000;

// Tests create their tasks through create, which notes the handles so that TearDown can close what
// is left. The other helpers read a task back through its handle, the way a client sees it, or
// reach the object behind it.
class TaskScenario : public TaskObjectFixture {
 protected:
  void TearDown() override {
    // Closing a task object stops its task on the virtual clock.
    whileAdvancing([this] {
      // Handles are closed newest first, so kernel tasks go before the DLL and memory objects they
      // were created from. Each handle is looked up again because a test may have removed its task
      // already; such a handle gives null and is skipped.
      for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        if (_HandleRef held = handles_->reference(*it); held.get() != nullptr) _close(held.get(), true);
      }
    });
    created_.clear();
    // The stack size and the kernel task links outlive a single test, so they are reset here;
    // otherwise the next test would start with the values of this one. The base fixture goes last
    // because the closing above still uses its handle table and clock.
    _clearTaskSettings();
    _kernelTaskLinks = KernelTaskLinks{};
    TaskObjectFixture::TearDown();
  }

  // A task object over body, created from this Windows thread.
  int32_t create(Body* body, int32_t priority, int32_t flags = kDormant, const char* name = "t") {
    int32_t handle = 0;
    // EXPECT is used because the fatal ASSERT form cannot stand in a function that returns a
    // value. A failed creation is recorded, and callers that need the handle check it for 0.
    EXPECT_EQ(QX_createTaskDirect(&handle, name, reinterpret_cast<void*>(&_runBody), body, priority, flags), 0);
    if (handle != 0) created_.push_back(handle);
    return handle;
  }
  // The hold on the handle object is moved into the result, so the caller gets the task pointer
  // together with that hold. A handle that does not name a task gives null.
  _Held<Task> taskOf(int32_t handle) {
    _Held<KrnlTask> object = _referenceHandleAs<KrnlTask>(handle);
    Task* task = object != nullptr ? object->getTask() : nullptr;
    return static_cast<_Held<KrnlTask>&&>(object).as(task);
  }
  uint32_t state(int32_t handle, int32_t* exitCode = nullptr) {
    // Preset with all bits set, so a failed call that writes nothing does not look like a plain
    // state.
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(QX_getTaskState(handle, &value, exitCode), 0);
    return value;
  }
  // Compares the whole state word: a task that is waiting and also carries another state bit does
  // not match TASK_WAITING alone.
  bool stateBecomes(int32_t handle, uint32_t expected) {
    return eventually([&] { return state(handle) == expected; });
  }

  // In order of creation, which TearDown relies on when it walks the list backwards.
  std::vector<int32_t> created_;
};

TEST_F(TaskScenario, CreatedStartedOrDormantUntilTriggered) {
  Journal journal;
  Body first{[&] { journal.add(1); }};
  Body second{[&] { journal.add(2); }};
  const int32_t dormant = create(&first, 20);
  ASSERT_NE(dormant, 0);
  EXPECT_EQ(state(dormant), TASK_DORMANT);
  const int32_t started = create(&second, 20, 0);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.entries(), std::vector<int>{2}) << "created without 0x10 it runs at once";
  EXPECT_EQ(QX_triggerTask(dormant), 0);
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  // The order is the proof: the dormant task was created first, yet its entry comes second because
  // it ran only after the trigger.
  EXPECT_EQ(journal.entries(), (std::vector<int>{2, 1}));
  EXPECT_TRUE(stateBecomes(dormant, TASK_DORMANT)) << "an activation that returned waits for its next trigger";
  EXPECT_TRUE(stateBecomes(started, TASK_DORMANT));
}

TEST_F(TaskScenario, SuspendedTaskRunsOnlyAfterResume) {
  Journal journal;
  Body body{[&] { journal.add(1); }};
  const int32_t handle = create(&body, 20);
  // Suspended while still dormant, so the trigger that follows makes the task ready without
  // letting it run.
  EXPECT_EQ(QX_suspendTask(handle), 0);
  EXPECT_EQ(QX_triggerTask(handle), 0);
  EXPECT_TRUE(stateBecomes(handle, TASK_SUSPENDED)) << "a suspended ready task";
  // The CPU must have come to rest before the journal is read; an empty journal could otherwise
  // just mean that the task had not had its turn yet.
  EXPECT_TRUE(idle(kCpuA));
  EXPECT_EQ(journal.size(), 0);
  EXPECT_EQ(QX_resumeTask(handle), 0);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
}

TEST_F(TaskScenario, SleepEndsWithSuccessOnTheVirtualClock) {
  Journal journal;
  std::atomic<int64_t> slept{0};
  Body body{[&] {
    const int64_t start = int64_t(machine::current()->clock().now());
    journal.add(QX_sleepTask(10000));
    slept = int64_t(machine::current()->clock().now()) - start;
  }};
  const int32_t handle = create(&body, 20, 0);
  // The clock does not move yet, so the task cannot wake before its waiting state has been seen.
  ASSERT_TRUE(stateBecomes(handle, TASK_WAITING)) << "a sleeping task waits";
  // The wake-up timer has to be set before time advances, or the test could move the clock before
  // the sleep counts from it.
  ASSERT_TRUE(armed(kCpuA));
  whileAdvancing([&] { eventually([&] { return journal.size() == 1; }); }, 1000);
  EXPECT_EQ(journal.entries(), std::vector<int>{0});
  // 10000 units of 100 ns are 1 ms. The check is a lower bound because the clock moves in steps
  // and may pass the due time.
  EXPECT_GE(slept.load(), 10000) << "the delay is in 100-ns units of the master clock";
}

TEST_F(TaskScenario, JoinWaitsForTheEndOfTheActivationOrTimesOut) {
  struct Case {
    int32_t timeout;
    bool releaseJoinee;
    int expected;
  };
  // Time-out 0 waits without limit, so the joinee is released and the join gives 0. With 10000 the
  // joinee stays blocked until the join has ended with 0x10230000.
  for (Case c : {Case{0, true, 0}, Case{10000, false, 0x10230000}}) {
    SCOPED_TRACE(c.timeout);
    // Blocks the joinee so that its activation cannot end before the joining task is known to
    // wait.
    TaskEvent release(true);
    Body target{[&] { release.wait(0); }};
    const int32_t joinee = create(&target, 10, 0);
    ASSERT_TRUE(stateBecomes(joinee, TASK_WAITING));
    Journal result;
    Body waiter{[&] { result.add(QX_waitForTask(joinee, c.timeout, 0)); }};
    const int32_t handle = create(&waiter, 30, 0);
    ASSERT_TRUE(stateBecomes(handle, TASK_WAITING)) << "the joining task waits";
    if (c.releaseJoinee) {
      release.set();
      ASSERT_TRUE(eventually([&] { return result.size() == 1; }));
    } else {
      ASSERT_TRUE(armed(kCpuA));
      whileAdvancing([&] { eventually([&] { return result.size() == 1; }); }, 1000);
      // Released after the time-out as well, since the joinee still has to end its activation in
      // this case.
      release.set();
    }
    EXPECT_EQ(result.entries(), std::vector<int>{c.expected});
    // Besides checking the state, this keeps release and target alive until the joinee has
    // finished with them; both go out of scope with this round of the loop.
    EXPECT_TRUE(stateBecomes(joinee, TASK_DORMANT));
  }
}

TEST_F(TaskScenario, EndingKillingAndTerminating) {
  Journal journal;
  Body exits{[&] {
    // QX_exitTask does not return to its caller, so neither its result nor the 99 reaches the
    // journal, which must still be empty afterwards.
    journal.add(QX_exitTask(0, 5));
    journal.add(99);  // never reached: the activation ended
  }};
  // A sleep of 0 leaves the task waiting with no wake-up due, so the kill and the termination
  // below both meet a waiting task.
  Body sleeps{[&] { QX_sleepTask(0); }};
  std::atomic<int32_t> self{0};
  Body removesItself{[&] { journal.add(QX_removeTask(self.load())); }};

  const int32_t exiting = create(&exits, 20, 0);
  int32_t exitCode = 0;
  // State and exit code are polled together: the code 5 shows that the dormant state follows the
  // ended activation.
  ASSERT_TRUE(eventually([&] { return state(exiting, &exitCode) == TASK_DORMANT && exitCode == 5; }));
  EXPECT_EQ(journal.size(), 0);

  const int32_t killed = create(&sleeps, 20, 0);
  ASSERT_TRUE(stateBecomes(killed, TASK_WAITING));
  // The kill runs while virtual time advances, as it has to wait for the task to be stopped.
  whileAdvancing([&] { EXPECT_EQ(QX_killTask(killed, 7), 0); });
  // Tests the one bit, because a killed task may carry other state bits beside it.
  EXPECT_NE(state(killed, &exitCode) & TASK_TERMINATED, 0u);
  EXPECT_EQ(exitCode, 7);

  const int32_t terminated = create(&sleeps, 20, 0);
  ASSERT_TRUE(stateBecomes(terminated, TASK_WAITING));
  // With time-out 0 the call just leaves its request in abortRequested and does not wait for the
  // task to act on it.
  EXPECT_EQ(QX_terminateTask(terminated, 0, 0), 0) << "time-out 0 returns at once";
  EXPECT_EQ(taskOf(terminated)->abortRequested, 1);

  // Created dormant so that the handle is stored in self before the body reads it; a task started
  // at once could still read 0.
  self = create(&removesItself, 20);
  EXPECT_EQ(QX_triggerTask(self.load()), 0);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.entries(), std::vector<int>{0x103C0000}) << "a task cannot remove itself";
  EXPECT_NE(handles_->reference(self.load()).get(), nullptr);
}

TEST_F(TaskScenario, RemovedTaskLeavesTheHandleTable) {
  Body body{[] {}};
  const int32_t handle = create(&body, 20);
  whileAdvancing([&] { EXPECT_EQ(QX_removeTask(handle), 0); });
  // QX_getTaskState is called directly because the state helper expects success, while a removed
  // handle must give 0x10111000.
  uint32_t value = 0;
  EXPECT_EQ(QX_getTaskState(handle, &value, nullptr), 0x10111000);
}

TEST_F(TaskScenario, EnumerationInHandleOrderFromBothEnds) {
  Body body{[] {}};
  const int32_t handles[] = {create(&body, 20), create(&body, 21), create(&body, 22)};
  struct Case {
    int32_t index;
    int expected;  // position in handles, -1: outside
  };
  // Negative indexes count from the end: with three tasks -1 is position 2 and -3 is position 0.
  // The first values outside on either side are 3 and -4.
  for (Case c : {Case{0, 0}, Case{2, 2}, Case{-1, 2}, Case{-3, 0}, Case{3, -1}, Case{-4, -1}}) {
    SCOPED_TRACE(c.index);
    char name[256];
    // The filler shows whether the call wrote the whole buffer; clearing just the first byte would
    // leave 0x5A behind it.
    std::memset(name, 0x5A, sizeof name);
    // Starting from -1 proves that the call itself stores the 0 expected for an index outside the
    // list.
    int32_t id = -1, handle = -1;
    const int32_t result = QX_enumTasks(c.index, name, &id, &handle, QX_FLAG_QUIET);
    if (c.expected < 0) {
      EXPECT_EQ(result, 0x101F0000);
      EXPECT_EQ(handle, 0);
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(handle, handles[c.expected]);
    EXPECT_EQ(id, taskOf(handles[c.expected])->id);
    // The "t" that create passes does not show up here: these tasks count as unnamed for the
    // enumeration.
    const char zeros[256] = {};
    EXPECT_EQ(std::memcmp(name, zeros, sizeof name), 0) << "an unnamed task gives 256 zero bytes";
  }
}

TEST_F(TaskScenario, PrioritiesSetFromATask) {
  Body idleBody{[] {}};
  const int32_t target = create(&idleBody, 20);
  const int32_t reference = create(&idleBody, 40);
  Journal journal;
  Body setter{[&] {
    int32_t priority = 0;
    journal.add(QX_setTaskPriority(target, 50, 0));
    journal.add(QX_getTaskPriority(target, &priority, 0));
    journal.add(priority);
    // Ties the target to the reference task with distance 0. Raising the reference to 90 in the
    // next step must then carry the target along without another call on it.
    journal.add(QX_setTaskPriorityRelative(target, reference, 0, 0));
    journal.add(QX_setTaskPriority(reference, 90, 0));
    // Handle 0 means the calling task, so this reads back the 60 the setter was created with.
    journal.add(QX_getTaskPriority(0, &priority, 0));
    journal.add(priority);
    // 255 is outside the accepted priorities and must be refused with 0x10062000.
    journal.add(QX_setTaskPriority(0, 255, QX_FLAG_QUIET));
  }};
  create(&setter, 60, 0);
  ASSERT_TRUE(eventually([&] { return journal.size() == 8; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{0, 0, 50, 0, 0, 0, 60, 0x10062000}));
  // The base priority keeps the 50 set directly, while the effective one becomes the reference's
  // 90 plus distance 0.
  EXPECT_EQ(taskOf(target)->basePriority, 50);
  EXPECT_EQ(taskOf(target)->effectivePriority, 90) << "with distance 0 it follows the reference task";
}

TEST_F(TaskScenario, CallingContextOfATask) {
  QXContextInformation seen{};
  std::atomic<bool> done{false};
  int32_t own = 0;
  Body body{[&] {
    QXContextInformation info{};
    // The caller states the size of its structure before the call.
    info.structSize = sizeof info;
    // If the call fails, seen stays zeroed and the context level check below reports it.
    if (QX_getCurrentContext(&info, 0) == 0) seen = info;
    // Set last, so that seen is complete once the test thread finds done true.
    done = true;
  }};
  own = create(&body, 33);
  EXPECT_EQ(QX_triggerTask(own), 0);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(seen.contextLevel, 3);
  EXPECT_EQ(int32_t(seen.hTask), own);
  EXPECT_EQ(seen.priority, 33);
  EXPECT_EQ(int32_t(seen.processor), kCpuA);
  EXPECT_EQ(seen.stackSize, 0x10000);
  EXPECT_GT(seen.stackUsed, 0);
}

TEST_F(TaskScenario, StackSizeOfTheCreatingThread) {
  Body body{[] {}};
  ASSERT_EQ(QX_setTaskStackSize(0x20000, 0), 0);
  struct Case {
    int32_t flags;
    int32_t expected;
  };
  // The thread's setting of 0x20000 stays in force for both cases, so the flag alone decides:
  // 0x4010 takes it, and 0x10 gets the default 0x10000.
  for (Case c : {Case{kDormant | kCallerStack, 0x20000}, Case{kDormant, 0x10000}}) {
    const int32_t handle = create(&body, 20, c.flags);
    ASSERT_NE(taskOf(handle), nullptr);
    EXPECT_EQ(taskOf(handle)->stackSize(), c.expected) << std::hex << c.flags;
  }
}

TEST_F(TaskScenario, OwnStateAndSavedContext) {
  Journal journal;
  TaskEvent release(true);
  Body body{[&] {
    uint32_t own = 0;
    journal.add(QX_getTaskState(0, &own, nullptr));
    journal.add(int(own));
    release.wait(0);
  }};
  const int32_t handle = create(&body, 20, 0);
  ASSERT_TRUE(stateBecomes(handle, TASK_WAITING));
  // The 0 is the result of the call and the 4 is the state of a task that is running at that
  // moment.
  EXPECT_EQ(journal.entries(), (std::vector<int>{0, 4})) << "the calling task is on its CPU";
  QXDebugMonitorContext record;
  // The filler makes fields the call leaves unwritten stand out. The structure size has to be set
  // after it, or it would be overwritten.
  std::memset(&record, 0xA5, sizeof record);
  record.structSize = sizeof record;
  ASSERT_EQ(QX_getTaskContext(handle, &record, 0), 0);
  _Held<Task> held = taskOf(handle);
  auto* task = static_cast<RealTimeTask*>(held.get());
  // Packed fields are read into aligned copies before they are compared.
  const uint32_t structSize = record.structSize;
  const int32_t taskId = record.taskId;
  const uint64_t stackLimit = record.stackLimit;
  const uint64_t rsp = record.rsp;
  EXPECT_EQ(structSize, 184u);
  EXPECT_EQ(taskId, task->id);
  EXPECT_EQ(stackLimit, task->stackLimit);
  // The stack grows downwards, so the saved pointer lies from stackLimit up to, but not including,
  // stackTop.
  EXPECT_GE(rsp, task->stackLimit) << "a waiting task saved a stack pointer inside its stack";
  EXPECT_LT(rsp, task->stackTop);
  release.set();
  EXPECT_TRUE(stateBecomes(handle, TASK_DORMANT));
}

// A loaded kernel DLL and a memory object as the creation of kernel tasks
// sees them.
class TestKernelDll final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeExeFile;
  using KrnlHandle::KrnlHandle;
};
class TestMemory final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeSharedMem;
  using KrnlHandle::KrnlHandle;
};

// The link functions below capture nothing, so what they answer is kept in static members.
// firstAddress goes the other way and records which address the creation asked for.
struct KernelDllAnswers {
  static inline uint32_t flags = 0;
  static inline uint16_t machine = 0x8664;
  static inline bool firstAddress = false;
  static inline void* first = nullptr;
  static inline void* second = nullptr;
};

TEST_F(TaskScenario, KernelTaskRunsTheExportedFunction) {
  Journal journal;
  Body exported{[&] { journal.add(1); }};
  int firstArea = 0, secondArea = 0;
  KernelDllAnswers::first = &firstArea;
  KernelDllAnswers::second = &secondArea;
  // Knows the single export taskMain; any other name gets the error that QX_createKernelTask is
  // expected to pass on.
  _kernelTaskLinks.getFunction = [](KrnlObject*, const char* name, void** function) -> int32_t {
    if (std::strcmp(name, "taskMain") != 0) return 0x10300000;
    *function = reinterpret_cast<void*>(&_runBody);
    return 0;
  };
  _kernelTaskLinks.dllFlags = [](KrnlObject*) { return KernelDllAnswers::flags; };
  _kernelTaskLinks.imageMachine = [](KrnlObject*) { return KernelDllAnswers::machine; };
  _kernelTaskLinks.argumentAddress = [](KrnlObject*, bool first) {
    KernelDllAnswers::firstAddress = first;
    return first ? KernelDllAnswers::first : KernelDllAnswers::second;
  };
  TestKernelDll* dll = nullptr;
  TestMemory* memory = nullptr;
  ASSERT_EQ(_allocHandle(&dll, _string<char>(), 0u), 0);
  ASSERT_EQ(_allocHandle(&memory, _string<char>(), 0u), 0);
  // The DLL and the memory object are noted before any task, so the backward walk in TearDown
  // closes them after the tasks that use them.
  created_.push_back(dll->handle);
  created_.push_back(memory->handle);

  // Starts at -1 to show that a failed creation stores 0 in the handle.
  int32_t handle = -1;
  ReportedErrors::clear();
  EXPECT_EQ(QX_createKernelTask(&handle, "k", dll->handle, "missing", 0, 20, 0), 0x10300000);
  EXPECT_TRUE(reportedText(0x10300000, "Unable to find function."));
  EXPECT_EQ(handle, 0);

  struct Case {
    uint32_t dllFlags;
    bool firstAddress;
  };
  // DLL flags 0 select the first address and set task flag 0x80; DLL flag 0x4 selects the second
  // address and leaves 0x80 clear.
  for (Case c : {Case{0, true}, Case{0x4, false}}) {
    SCOPED_TRACE(c.dllFlags);
    KernelDllAnswers::flags = c.dllFlags;
    // The argument area of the chosen address is the body the task runs.
    KernelDllAnswers::first = c.firstAddress ? static_cast<void*>(&exported) : &firstArea;
    KernelDllAnswers::second = c.firstAddress ? static_cast<void*>(&secondArea) : &exported;
    // The journal carries on over both cases, so each case waits for one entry more than it
    // started with.
    const int before = journal.size();
    handle = 0;
    ASSERT_EQ(QX_createKernelTask(&handle, "k", dll->handle, "taskMain", memory->handle, 20, 0), 0);
    created_.push_back(handle);
    EXPECT_EQ(KernelDllAnswers::firstAddress, c.firstAddress);
    ASSERT_TRUE(eventually([&] { return journal.size() == before + 1; })) << "the task runs the exported function";
    EXPECT_EQ(handles_->reference(handle).get()->getFlags() & 0x80, c.firstAddress ? 0x80u : 0u);
  }
}

TEST_F(TaskScenario, TerminationThatDoesNotStopInTimeTimesOut) {
  TaskEvent release(true);
  Body body{[&] { release.wait(0); }};
  const int32_t handle = create(&body, 20, 0);
  ASSERT_TRUE(stateBecomes(handle, TASK_WAITING));
  ReportedErrors::clear();
  int32_t result = 0;
  // The task is blocked on the event and does not act on the request, so the call uses up its
  // time-out while the clock advances.
  whileAdvancing([&] { result = QX_terminateTask(handle, 100000, 0); }, 1000);
  EXPECT_EQ(result, 0x10230000) << "a task that waits does not stop";
  EXPECT_TRUE(reportedText(0x10230000, "QX_terminateTask returned an error"));
  // The time-out does not withdraw the request to end.
  EXPECT_EQ(taskOf(handle)->abortRequested, 1);
  release.set();
}

TEST_F(TaskScenario, EnumeratedNamesFillTheBufferOrDoNotFit) {
  Body body{[] {}};
  // Builds the object directly with _allocHandle, because here the name has to be that of the
  // object, which is the one the enumeration returns.
  auto named = [&](const std::string& name) {
    KrnlTask* object = nullptr;
    EXPECT_EQ(_allocHandle(&object, _string<char>(name.c_str()), 0u, reinterpret_cast<void*>(&_runBody),
                           static_cast<void*>(&body), 0u, 20, 0x10000, dispatcher(kCpuA)),
              0);
    if (object != nullptr) created_.push_back(object->handle);
    return object != nullptr ? object->handle : 0;
  };
  // 255 characters and the terminating zero fill the 256 bytes exactly; 256 characters would need
  // 257 and give 0x10480000.
  const std::string fits(255, 'n');
  const int32_t fitting = named(fits);
  const int32_t tooLong = named(std::string(256, 'x'));
  struct Case {
    int32_t index;
    int32_t result;
    int32_t handle;
  };
  for (Case c : {Case{0, 0, fitting}, Case{1, 0x10480000, 0}}) {
    SCOPED_TRACE(c.index);
    char name[256];
    std::memset(name, 0x5A, sizeof name);
    int32_t id = -1, handle = -1;
    EXPECT_EQ(QX_enumTasks(c.index, name, &id, &handle, QX_FLAG_QUIET), c.result);
    EXPECT_EQ(handle, c.handle);
    if (c.result == 0) {
      EXPECT_EQ(std::string(name, 255), fits);
      EXPECT_EQ(name[255], 0) << "the terminating zero";
    }
  }
  // Shows that the long-named task does exist, so the error above comes from the length of its
  // name and not from a missing task.
  EXPECT_NE(tooLong, 0);
}

}  // namespace
}  // namespace QXC
