// Task handle objects on the dedicated CPUs of the real-time fixture: the
// ring-0 task that runs its callback with the context record, triggers that
// do nothing, the abort that kills a task that does not stop, the task
// context record, and the ring-3 task whose application thread is asked for
// through the request pipe and lends itself with classic entry 72.
#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/dataservices/pipeapi.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "krnl0lib/realtime/tests/core/task_object_fixture.h"
#include "root/composition.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace QXC {
namespace {

// What a callback routine saw.
struct Probe {
  // Counted last among the values the routine records, so a test that has seen the count rise can
  // read marker and level at once.
  std::atomic<int> calls{0};
  // First four bytes of the context record handed to the routine.
  std::atomic<int32_t> marker{0};
  std::atomic<int> level{-1};
  // Keeps the routine in a busy loop after it has counted its call. It has to be set before the
  // trigger.
  std::atomic<bool> spin{false};
  // When set, the routine blocks on this event after counting its call, so the CPU can go idle
  // while the task is still in the middle of its callback.
  TaskEvent* park = nullptr;
};

// Runs as the callback of the tasks under test. It stores what it saw first and counts the call
// second, then optionally parks or spins. Tests use the count as the sign that the routine is
// inside its body.
int32_t _probeRoutine(void* pArgs, void* pContext) {
  auto* probe = static_cast<Probe*>(pArgs);
  int32_t marker = 0;
  std::memcpy(&marker, pContext, sizeof marker);
  probe->marker = marker;
  probe->level = _executionLevel();
  probe->calls.fetch_add(1);
  if (probe->park != nullptr) probe->park->wait(0);
  while (probe->spin.load()) __atomic_signal_fence(__ATOMIC_SEQ_CST);
  return 0;
}

class KrnlTaskTest : public TaskObjectFixture {
 protected:

  // The probe travels as the callback's argument, so it has to outlive every run of the routine. A
  // failed allocation is recorded without ending the test, so callers that depend on the object
  // check it themselves.
  Ring0CallBack* ring0(Probe* probe, uint32_t flags = 0) {
    Ring0CallBack* callBack = nullptr;
    EXPECT_EQ(_allocHandle(&callBack, _string<char>(), flags, &_probeRoutine, static_cast<void*>(probe)), 0);
    return keep(callBack);
  }
  // The dispatcher argument decides which CPU runs the task. Tests that later ask for idle(kCpuA)
  // rely on the default here.
  KrnlTask* taskOf(KrnlCallBack* callBack, int32_t priority, int cpu = kCpuA) {
    KrnlTask* object = nullptr;
    EXPECT_EQ(_allocHandle(&object, _string<char>(), 0u, callBack, priority, int32_t(0x10000), dispatcher(cpu)), 0);
    return keep(object);
  }
};

TEST_F(KrnlTaskTest, RingZeroTaskRunsItsCallbackWithTheContextRecordOnEachTrigger) {
  Probe probe;
  Ring0CallBack* callBack = ring0(&probe);
  KrnlTask* object = taskOf(callBack, 50);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->getType(), kTypeTask);
  EXPECT_EQ(object->callBack, callBack);
  // Handing an existing callback to a task object counts as one use of it.
  EXPECT_EQ(callBack->useCount, 1);
  EXPECT_EQ(object->getTask()->handleObject, object);
  EXPECT_EQ(object->getTask()->basePriority, 50);
  // One trigger at a time: each round waits for the count and then for an idle CPU, so the next
  // signal does not land while the previous round is still running.
  for (int round = 1; round <= 3; ++round) {
    EXPECT_EQ(object->signal(nullptr, round), 0);
    ASSERT_TRUE(eventually([&] { return probe.calls.load() == round; }));
    ASSERT_TRUE(idle(kCpuA));
  }
  EXPECT_EQ(probe.marker.load(), 0x0B00);
  EXPECT_EQ(probe.level.load(), kLevelTask);
}

// Two ways a signal runs nothing. With a disabled callback the signal still answers 0, so the
// caller cannot tell from the result that the routine was skipped; a terminated object answers
// with an error and keeps the same code in its error field.
TEST_F(KrnlTaskTest, TriggersThatDoNothing) {
  struct Case {
    const char* name;
    bool disableCallBack;
    bool terminate;
    int32_t result;
  };
  const Case cases[] = {
      {"callback carries 0x10000000", true, false, 0},
      {"terminated task object", false, true, 0x101D0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    Ring0CallBack* callBack = ring0(&probe);
    KrnlTask* object = taskOf(callBack, 40);
    if (c.disableCallBack) callBack->disable();
    // The abort waits for the task to stop on the virtual clock, so the clock has to move while it
    // runs.
    if (c.terminate) whileAdvancing([&] { object->abort(); });
    EXPECT_EQ(object->signal(nullptr, 1), c.result);
    if (c.terminate) {
      EXPECT_EQ(object->error, 0x101D0000);
    }
    // Without waiting for the idle CPU, a count of 0 could just mean that the task had not got
    // round to running yet.
    ASSERT_TRUE(idle(kCpuA));
    EXPECT_EQ(probe.calls.load(), 0);
    EXPECT_EQ(object->getTask()->dormant, 1);
  }
}

TEST_F(KrnlTaskTest, OwnCallbackIsCreatedFromTheRoutine) {
  Probe probe;
  KrnlTask* object = nullptr;
  // This form takes a routine and its argument instead of a callback object, and the task object
  // makes the callback itself. The uint32_t after the argument selects the kind: 0 gives a ring-0
  // callback here, while kTaskFlagUserThread gives a ring-3 one in the request channel tests.
  ASSERT_EQ(_allocHandle(&object, _string<char>(), 0u, reinterpret_cast<void*>(&_probeRoutine),
                         static_cast<void*>(&probe), uint32_t(0), int32_t(60), int32_t(0x10000), dispatcher(kCpuB)),
            0);
  keep(object);
  ASSERT_NE(object->callBack, nullptr);
  EXPECT_EQ(object->callBack->getType(), kTypeRing0CallBack);
  // Marks the callback as belonging to the task object, unlike one passed in from outside.
  EXPECT_EQ(object->ownsCallBack, 1);
  object->signal(nullptr, 1);
  ASSERT_TRUE(eventually([&] { return probe.calls.load() == 1; }));
  EXPECT_EQ(probe.marker.load(), 0x0B00);
}

TEST_F(KrnlTaskTest, AbortKillsATaskThatDoesNotStopWithin500Ms) {
  Probe probe;
  // Nothing clears this flag again, so the routine cannot return by itself and the abort has to
  // run into its limit.
  probe.spin = true;
  KrnlTask* object = taskOf(ring0(&probe), 70);
  object->signal(nullptr, 1);
  // The abort must meet a task that is already in the loop. One that had not started could stop
  // without being killed, and the exit code below would differ.
  ASSERT_TRUE(eventually([&] { return probe.calls.load() == 1; }));
  whileAdvancing([&] { object->abort(); });
  Task* task = object->getTask();
  EXPECT_NE(task->state & TASK_TERMINATED, 0u);
  EXPECT_EQ(task->exitCode, uint32_t(0x10220000));
  EXPECT_EQ(object->terminated, 1);
  EXPECT_NE(object->getFlags() & kObjectDisabled, 0u);
}

TEST_F(KrnlTaskTest, ContextRecordCarriesTheSavedRegisters) {
  Probe probe;
  TaskEvent park(true);
  // Set before the trigger, because the routine looks at it right after counting its call.
  probe.park = &park;
  KrnlTask* object = taskOf(ring0(&probe), 80);
  object->signal(nullptr, 1);
  // Both conditions are needed: the count rises before the routine waits, and an idle CPU alone
  // could mean that the task has not started.
  ASSERT_TRUE(eventually([&] { return probe.calls.load() == 1 && idle(kCpuA); }));
  // The CPU shows idle as soon as it chose it; the parked task's registers
  // are saved on the way there.
  ASSERT_TRUE(settle(kCpuA));
  auto* task = static_cast<RealTimeTask*>(object->getTask());
  QXDebugMonitorContext record;
  // A non-zero fill makes bytes that getContext leaves unwritten show up in the checks for zero.
  std::memset(&record, 0xCC, sizeof record);
  object->getContext(&record);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
  // Copies instead of dereferencing, because the 8-byte fields start at offsets such as 20 that
  // are not multiples of 8.
  auto word = [&](int offset) {
    uint64_t v;
    std::memcpy(&v, bytes + offset, 8);
    return v;
  };
  uint32_t size;
  std::memcpy(&size, bytes, 4);
  EXPECT_EQ(size, 184u);
  EXPECT_EQ(word(4), 0u);   // two zero dwords
  EXPECT_EQ(word(12), 0u);  // zero qword
  const RegisterFrame& f = task->frame;
  // The layout adds up to the size in the first dword: 4 for the size, 8 for two dwords and 8 for
  // a qword put the first register at 20; 20 fields of 8 bytes end at 180, and the 4-byte task id
  // ends at 184.
  const struct {
    int offset;
    uint64_t value;
  } fields[] = {{20, f.rax}, {28, f.rcx}, {36, f.rdx}, {44, f.rbx},  {52, f.rsi},     {60, f.rdi},
                {68, f.r8},  {76, f.r9},  {84, f.r10}, {92, f.r11},  {100, f.r12},    {108, f.r13},
                {116, f.r14}, {124, f.r15}, {132, f.rsp}, {140, f.rbp}, {148, f.rip}, {156, f.rflags},
                {164, f.cr3}, {172, task->stackLimit}};
  for (const auto& field : fields) EXPECT_EQ(word(field.offset), field.value) << field.offset;
  // Guards the comparison above, which would also pass if the frame had never been saved and both
  // sides were zero.
  EXPECT_NE(f.rsp, 0u);
  int32_t id;
  std::memcpy(&id, bytes + 180, 4);
  EXPECT_EQ(id, task->id);
  // Lets the routine finish while the event and the probe, both locals of this test, still exist.
  park.set();

  // An object without a task: 184 zero bytes.
  Ring3CallBack* user = nullptr;
  ASSERT_EQ(_allocHandle(&user, _string<char>(), 0u, &_probeRoutine, static_cast<void*>(&probe)), 0);
  keep(user);
  // Constructed directly instead of through _allocHandle, so no application thread is asked for
  // and getContext finds no task to read.
  auto* taskless = keep(new KrnlTask(kTypeTask, _string<char>(), 0, user, 10, 0x10000, dispatcher(kCpuA)));
  std::memset(&record, 0xCC, sizeof record);
  taskless->getContext(&record);
  // bytes still points into record, so this looks at the second getContext; any 0xCC left over
  // from the fill would fail it.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 184), std::vector<uint8_t>(184, 0));
}

// ---- ring-3 tasks --------------------------------------------------------------------------

TEST_F(KrnlTaskTest, FirstWaitForTriggerReturnsOnlyAfterTheFirstTrigger) {
  Probe probe;
  Ring3CallBack* user = nullptr;
  ASSERT_EQ(_allocHandle(&user, _string<char>(), 0u, &_probeRoutine, static_cast<void*>(&probe)), 0);
  keep(user);
  // Built without init: no application is asked for a thread here.
  KrnlTask* object = keep(new KrnlTask(kTypeTask, _string<char>(), 0, user, 90, 0x10000, dispatcher(kCpuA)));
  std::atomic<int> returned{0};
  std::atomic<int32_t> result{-1};
  std::atomic<int32_t> id{-1};
  std::atomic<bool> again{false};
  // Plays the application thread that lends itself. It stores result and id before it raises
  // returned, so the test may read them as soon as it sees the new value.
  std::thread application([&] {
    machine::attachCurrentThread(0);
    int32_t taskId = -1;
    result = object->waitForTrigger(&taskId);
    id = taskId;
    returned = 1;
    while (!again.load()) std::this_thread::yield();
    result = object->waitForTrigger(&taskId);
    returned = 2;
    machine::detachCurrentThread();
  });
  // The proxy comes into being inside the first waitForTrigger, so its presence shows that the
  // application thread has entered the wait.
  ASSERT_TRUE(eventually([&] { return object->userThreadTask.get() != nullptr; }));
  ASSERT_TRUE(idle(kCpuA));
  // The proxy exists and the CPU has nothing to run, yet the thread is still held: entering the
  // wait does not count as a trigger.
  EXPECT_EQ(returned.load(), 0);
  Task* proxyTask = object->userThreadTask->task;
  EXPECT_EQ(object->getTask(), proxyTask);
  EXPECT_EQ(proxyTask->basePriority, 90);
  object->signal(nullptr, 1);
  ASSERT_TRUE(eventually([&] { return returned.load() == 1; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(id.load(), proxyTask->id);
  // Between rounds the proxy holds its dispatcher's lock.
  EXPECT_EQ(dispatcher(kCpuA)->dispatcherLock.count, 0);
  // The test signals just once, and the second wait is still expected to return 0, so this round
  // needs no further signal.
  again = true;
  ASSERT_TRUE(eventually([&] { return returned.load() == 2; }));
  EXPECT_EQ(result.load(), 0);
  application.join();
}

// Application threads of ring-3 tasks on one dispatcher run one at a time
// between their rounds: the proxy of the running one holds the dispatcher
// lock, which goes to the highest waiting proxy when that thread comes back.
TEST_F(KrnlTaskTest, ApplicationThreadsOfOneDispatcherTakeTurnsByPriority) {
  Probe probe;
  struct Lender {
    KrnlTask* object = nullptr;
    std::atomic<int> rounds{0};
    std::atomic<int> wanted{1};  // rounds the thread may finish
    std::thread thread;
  };
  Lender lenders[3];
  const int32_t priorities[3] = {10, 20, 30};
  // Lender indexes in the order their rounds finished; finished hands out the next free slot.
  std::atomic<int> order[8];
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    Ring3CallBack* user = nullptr;
    ASSERT_EQ(_allocHandle(&user, _string<char>(), 0u, &_probeRoutine, static_cast<void*>(&probe)), 0);
    keep(user);
    lenders[i].object = keep(new KrnlTask(kTypeTask, _string<char>(), 0, user, priorities[i], 0x10000, dispatcher(kCpuA)));
  }
  for (int i = 0; i < 3; ++i) {
    Lender& l = lenders[i];
    // The index is copied because the loop variable moves on while the thread still needs it.
    l.thread = std::thread([&, i] {
      machine::attachCurrentThread(0);
      int32_t id = 0;
      // A round, then a pause until the test allows the next (0: stop).
      while (l.object->waitForTrigger(&id) == 0) {
        order[finished.fetch_add(1)] = i;
        // Raised after order and finished, so a test that sees the round can read both. With
        // wanted at 1 and rounds at 1 the thread then pauses outside waitForTrigger; wanted at 2
        // sends it back into the wait, and 0 makes it leave.
        l.rounds.fetch_add(1);
        while (l.wanted.load() != 0 && l.rounds.load() >= l.wanted.load()) std::this_thread::yield();
        if (l.wanted.load() == 0) break;
      }
      machine::detachCurrentThread();
    });
  }
  // Each thread has to have entered its wait and made its proxy before the first signal, so that
  // the signals find a task.
  ASSERT_TRUE(eventually([&] {
    for (Lender& l : lenders) {
      if (l.object->getTask() == nullptr) return false;
    }
    return true;
  }));
  // The lowest takes the lock first; the other two then queue for it.
  lenders[0].object->signal(nullptr, 1);
  ASSERT_TRUE(eventually([&] { return lenders[0].rounds.load() == 1; }));
  lenders[1].object->signal(nullptr, 1);
  lenders[2].object->signal(nullptr, 1);
  // Both others must be queued before the first lender returns the lock. Otherwise the one that
  // arrived earlier could get it without any competition, and priority would not be tested.
  ASSERT_TRUE(eventually([&] { return dispatcher(kCpuA)->dispatcherLock.entries.size() == 2; }));
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(lenders[1].rounds.load() + lenders[2].rounds.load(), 0);
  // The first comes back: 30 gets the lock; when it comes back, 20.
  lenders[0].wanted = 2;
  ASSERT_TRUE(eventually([&] { return lenders[2].rounds.load() == 1; }));
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(lenders[1].rounds.load(), 0);
  // The holder of priority 30 goes back into its wait, which passes the lock to the one left in
  // the queue with priority 20.
  lenders[2].wanted = 2;
  ASSERT_TRUE(eventually([&] { return lenders[1].rounds.load() == 1; }));
  // The finishing order is 0, 2, 1: the first signalled, then priority 30, then 20, although 20
  // was signalled before 30.
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(order[0].load(), 0);
  EXPECT_EQ(order[1].load(), 2);
  EXPECT_EQ(order[2].load(), 1);
  // Closing the objects releases the threads that still wait.
  for (Lender& l : lenders) l.wanted = 0;
  // wanted is already 0 here, which frees a thread that is pausing between rounds; the abort frees
  // those inside waitForTrigger. Both are needed before the joins below can return.
  whileAdvancing([&] {
    for (Lender& l : lenders) l.object->abort();
  });
  for (Lender& l : lenders) l.thread.join();
}

class RequestChannelTest : public KrnlTaskTest {
 protected:
  // The driver entry installs the pipes the task service posts requests into.
  RequestChannelTest() { _installDriverComposition(); }

  // A pipe of request records in shared memory; the test's process frees it.
  int32_t pipe(int32_t items) {
    // The item size is that of one request record, so a put or get of 1 moves a whole record.
    int32_t created = 0;
    EXPECT_EQ(QX_createPipe(&created, nullptr, int32_t(sizeof(TaskThreadRequest)), items, 0, 0), 0);
    return created;
  }
  // Asks for 0 items with no buffer, so the pipe keeps its contents and just the stored count
  // comes back.
  static int32_t stored(int32_t pipe) {
    int32_t count = 0;
    QX_getPipe(pipe, nullptr, 0, &count, 0);
    return count;
  }
  // Calls a classic entry directly with a call block, its arguments in words 1 and 2 and the other
  // words zero. Registration takes the pipe handle in word 2; entering a task takes the record's
  // address in word 1 and the address for the id in word 2.
  static int classic(int (*entry)(QXCallBlock*), uint64_t word1 = 0, uint64_t word2 = 0) {
    QXCallBlock block{};
    block.words[1] = word1;
    block.words[2] = word2;
    return entry(&block);
  }
};

TEST_F(RequestChannelTest, PostingNeedsARegisteredPipeWithRoom) {
  TaskThreadRequest request{};
  // Every byte of the three 8-byte words is different, so a swapped field or a wrong byte order
  // shows in the comparison further down.
  request.taskObject = 0x1122334455667788;
  request.routine = 0x0102030405060708;
  request.argument = 0xA1A2A3A4A5A6A7A8;
  request.flags = 0x80;
  request.priority = 77;
  request.handle = 0x55;
  const int32_t room = pipe(2);
  const int32_t full = pipe(1);
  // One record fills this pipe of one item, so a later post finds no room.
  ASSERT_EQ(QX_putPipe(full, &request, 1, nullptr, 0), 0);
  struct Case {
    const char* name;
    int32_t pipeHandle;  // -1: no entry registered
    bool posted;
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"no entry for the process", -1, false, 0, nullptr},
      {"entry without a pipe", 0, false, 0, nullptr},
      {"handle names no pipe", 0x7FFF, false, 0x10111000, "Could not get pipe memory."},
      {"pipe is full", full, false, 0x100C0000, "Pipe is full"},
      {"pipe with room", room, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    // Drops the entry left by the previous case, so each case sees just its own registration.
    ASSERT_EQ(classic(&TaskSvc::_unregisterRequestPipeEntry), 0);
    // -1 leaves the process without an entry, while 0 registers one that carries no pipe. Both
    // refuse the post, and neither has an error text to look for.
    if (c.pipeHandle >= 0) {
      ASSERT_EQ(classic(&TaskSvc::_registerRequestPipeEntry, 0, uint32_t(c.pipeHandle)), 0);
    }
    // Counted on the pipe with room in every case, so a request that went to the wrong pipe would
    // show too. Only the last case may raise it, from 0 to 1.
    const int32_t before = stored(room);
    EXPECT_EQ(service_->postThreadRequest(&request), c.posted);
    if (c.text != nullptr) {
      EXPECT_TRUE(reportedText(c.code, c.text));
    }
    EXPECT_EQ(stored(room) - before, c.posted ? 1 : 0);
  }
  ASSERT_EQ(stored(room), 1);
  // Three 8-byte words and four 4-byte words: 24 + 16 = 40.
  uint8_t bytes[40];
  ASSERT_EQ(QX_getPipe(room, bytes, 1, nullptr, 0), 0);
  const uint8_t expected[40] = {
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // task object
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // routine
      0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1,  // argument
      0x80, 0, 0, 0,                                   // flags
      0, 0, 0, 0,                                      // 0
      77, 0, 0, 0,                                     // priority
      0x55, 0, 0, 0,                                   // handle
  };
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 40), std::vector<uint8_t>(expected, expected + 40));
  // Unregistering removes every entry of the process.
  ASSERT_EQ(classic(&TaskSvc::_registerRequestPipeEntry, 0, uint32_t(room)), 0);
  ASSERT_EQ(classic(&TaskSvc::_unregisterRequestPipeEntry), 0);
  // The record was taken out above, so the pipe has room again and the refusal can only come from
  // the missing entry.
  EXPECT_FALSE(service_->postThreadRequest(&request));
  EXPECT_EQ(stored(room), 0);
  EXPECT_EQ(QX_removePipe(room), 0);
  EXPECT_EQ(QX_removePipe(full), 0);
}

// No pipe is registered here, so the request for a thread cannot be posted. Creation then fails as
// a whole, and the caller's pointer stays null.
TEST_F(RequestChannelTest, RingThreeTaskWithoutARequestPipeIsNotCreated) {
  Probe probe;
  KrnlTask* object = nullptr;
  ReportedErrors::clear();
  EXPECT_EQ(_allocHandle(&object, _string<char>(), 0u, reinterpret_cast<void*>(&_probeRoutine),
                         static_cast<void*>(&probe), uint32_t(kTaskFlagUserThread), int32_t(20), int32_t(0x10000),
                         dispatcher(kCpuA)),
            0x10160000);
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(reportedText(0x10160000, "Failed to create usermode task"));
}

TEST_F(RequestChannelTest, ApplicationThreadAnswersTheRequestAndRunsTheTask) {
  const int32_t requests = pipe(4);
  // Has to happen before the task object is created, because creation posts its request into the
  // registered pipe.
  ASSERT_EQ(classic(&TaskSvc::_registerRequestPipeEntry, 0, uint32_t(requests)), 0);
  Probe probe;
  std::atomic<int> rounds{0};
  std::atomic<int32_t> taskId{-1};
  std::atomic<int32_t> refused{0};
  std::atomic<bool> done{false};
  // The application's request thread: takes the record and lends itself.
  std::thread application([&] {
    machine::attachCurrentThread(0);
    TaskThreadRequest record{};
    while (QX_getPipe(requests, &record, 1, nullptr, 0) != 0) std::this_thread::yield();
    // Changes just the object word and keeps the right handle, so the refusal shows that the
    // handle alone is not enough to enter a task.
    TaskThreadRequest forged = record;
    forged.taskObject ^= 0x10;
    refused = classic(&TaskSvc::_enterTaskEntry, reinterpret_cast<uint64_t>(&forged), 0);
    int32_t id = -1;
    // The same record is used again for each round. A non-zero answer also ends the loop, so a
    // failed entry cannot leave the thread running for ever.
    while (!done.load()) {
      if (classic(&TaskSvc::_enterTaskEntry, reinterpret_cast<uint64_t>(&record), reinterpret_cast<uint64_t>(&id)) != 0) break;
      taskId = id;
      rounds.fetch_add(1);
      if (rounds.load() == 2) done = true;
    }
    machine::detachCurrentThread();
  });
  KrnlTask* object = nullptr;
  // The request is answered by the other thread, which therefore has to be running before this
  // call. The check of refused right after it does not wait: it relies on creation returning only
  // once that thread has tried the forged record and gone on to the real one.
  ASSERT_EQ(_allocHandle(&object, _string<char>(), 0u, reinterpret_cast<void*>(&_probeRoutine),
                         static_cast<void*>(&probe), uint32_t(kTaskFlagUserThread), int32_t(33), int32_t(0x10000),
                         dispatcher(kCpuB)),
            0);
  keep(object);
  EXPECT_EQ(refused.load(), 0x10110000);
  EXPECT_EQ(object->callBack->getType(), kTypeRing3CallBack);
  ASSERT_TRUE(idle(kCpuB));
  // The thread has lent itself and the CPU is idle, yet no round has finished: the entry holds it
  // until the signal.
  EXPECT_EQ(rounds.load(), 0);
  object->signal(nullptr, 1);
  // Returns after the second round, which follows from the single signal above.
  application.join();
  EXPECT_EQ(rounds.load(), 2);
  EXPECT_EQ(taskId.load(), object->getTask()->id);
  EXPECT_EQ(QX_removePipe(requests), 0);
}

TEST_F(RequestChannelTest, EnterRefusesRecordsThatNameNoWaitingTask) {
  Probe probe;
  const int32_t notATask = pipe(1);
  // The address of the object that really belongs to this handle. In the pipe case handle and
  // object agree, so the refusal there has to come from the object's type.
  const uint64_t pipeObject = reinterpret_cast<uint64_t>(_sharedMemOf(notATask).get());
  Ring0CallBack* callBack = ring0(&probe);
  KrnlTask* ringZero = taskOf(callBack, 10);
  struct Case {
    const char* name;
    int32_t handle;
    uint64_t object;
  };
  // Each row fails for a different reason: no handle, an object that is not a task, a task that
  // takes no application thread, and an object word that does not match its handle. All of them
  // get the same code.
  const Case cases[] = {
      {"handle 0", 0, 0},
      {"handle of a pipe", notATask, pipeObject},
      {"ring-0 task object", ringZero->handle, reinterpret_cast<uint64_t>(ringZero)},
      {"object word names another object", ringZero->handle, pipeObject},
  };
  for (const Case& c : cases) {
    TaskThreadRequest record{};
    record.handle = c.handle;
    record.taskObject = c.object;
    EXPECT_EQ(classic(&TaskSvc::_enterTaskEntry, reinterpret_cast<uint64_t>(&record), 0), 0x10110000) << c.name;
  }
  EXPECT_EQ(QX_removePipe(notATask), 0);
}

}  // namespace
}  // namespace QXC
