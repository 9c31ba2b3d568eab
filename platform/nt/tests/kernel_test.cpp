// Waits, dispatcher objects, DPCs, timers, IRQL and bug checks on a machine in
// virtual time.
#include "nt/bugcheck.h"
#include "nt/dispatcher.h"
#include "nt/dpc.h"
#include "nt/irql.h"
#include "nt/machine_link.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/sysinfo.h"
#include "nt/system.h"

#include "machine/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Blocks (in host terms) until condition holds; the test's time limit stops
// a condition that never comes.
void waitUntil(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

// Each test gets a fresh machine and a fresh Windows on it. Member order matters: members are
// built in declaration order and destroyed in reverse, so the machine exists before windows_ and
// outlives it.
class Kernel : public ::testing::Test {
 protected:
  machine::Clock& clock() { return machine_.clock(); }

  // The tests below find CPUs 0 and 1 run by Windows and CPU 2 dedicated.
  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_;
};

// A negative time-out counts from now, in 100 ns units, so relative(1000) holds -1000 and means
// 100 us. A positive value would be read as an absolute system time.
LARGE_INTEGER relative(int64_t units) {
  LARGE_INTEGER value;
  value.QuadPart = -units;
  return value;
}

TEST_F(Kernel, WaitsTimeOutExactlyAtTheirDeadlineInVirtualTime) {
  struct Case {
    const char* what;
    bool absolute;
    int64_t after;  // 100 ns units from now
    bool delay;     // KeDelayExecutionThread instead of an event wait
  };
  const Case cases[] = {
      {"relative", false, 100, false},
      {"absolute system time", true, 2500, false},
      {"delay", false, 10000, true},
  };
  for (const auto& c : cases) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    uint64_t start = clock().now();
    LARGE_INTEGER timeout = relative(c.after);
    // System time runs in step with the machine clock, so adding 2500 to it puts the absolute
    // deadline 2500 units from now, just like a relative one.
    if (c.absolute) timeout.QuadPart = nt::systemTime() + c.after;
    // Taken before the waiter starts; read later, it might already include the waiter's timer and
    // the count would never reach baseline + 1.
    size_t baseline = clock().pendingTimers();
    NTSTATUS status = STATUS_PENDING;
    std::thread waiter([&] {
      status = c.delay ? KeDelayExecutionThread(KernelMode, FALSE, &timeout)
                       : KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    // The clock may move only once the timer is armed. Were it advanced earlier, a relative
    // deadline would be reckoned from the later time and the join below would wait for an advance
    // that nobody makes.
    waitUntil([&] { return clock().pendingTimers() == baseline + 1; });
    // Stops one unit short of the deadline: for 2500 this advances 2499, the timer must still be
    // pending, and the single unit that follows has to end the wait.
    clock().advance(static_cast<uint64_t>(c.after) - 1);
    EXPECT_EQ(clock().pendingTimers(), baseline + 1) << c.what << ": fired before its deadline";
    clock().advance(1);
    waiter.join();
    // A delay that runs its full length is a success, while an event wait that ends by its
    // deadline reports a time-out.
    EXPECT_EQ(status, c.delay ? STATUS_SUCCESS : STATUS_TIMEOUT) << c.what;
    EXPECT_EQ(clock().now(), start + static_cast<uint64_t>(c.after)) << c.what;
  }
}

// The clock moves past a wait's deadline as soon as the wait is listed,
// before its timer is armed: the wait still ends (a timer armed for a passed
// deadline would wait for an advance that never comes).
TEST_F(Kernel, AWaitWhoseDeadlinePassesWhileItsTimerIsArmedEnds) {
  // The race depends on how the host schedules the two threads, so one round proves little; many
  // rounds give the advance a chance to land between listing and arming.
  constexpr int kRounds = 300;
  int ended = 0;
  for (int round = 0; round < kRounds; ++round) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      LARGE_INTEGER timeout = relative(1000);
      if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) done = true;
    });
    // Waits for the listing and not for the pending timer, as the timer's appearance would mean
    // that the window under test had already closed.
    waitUntil([&] { return nt::waiterCount(&event) == 1; });
    clock().advance(1000);
    // A bounded wait: a lost timeout is a failure here, not a hang.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    // Frees a waiter whose time-out got lost so that the join can finish. Its wait then returns
    // STATUS_WAIT_0, which leaves done false and the round counted as failed.
    if (!done.load()) KeSetEvent(&event, 0, FALSE);
    waiter.join();
    ended += done.load() ? 1 : 0;
    // One lost time-out settles the result; going on could cost five seconds for each remaining
    // round.
    if (!done.load()) break;
  }
  EXPECT_EQ(ended, kRounds) << "a wait missed its deadline";
}

TEST_F(Kernel, SignalBeforeTheDeadlineEndsTheWaitAndDisarmsItsTimer) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  size_t baseline = clock().pendingTimers();
  // The clock is not advanced in this test, so this deadline cannot arrive and only the event can
  // end the wait.
  LARGE_INTEGER timeout = relative(1000);
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] { status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); });
  waitUntil([&] { return nt::waiterCount(&event) == 1; });
  KeSetEvent(&event, 0, FALSE);
  waiter.join();
  EXPECT_EQ(status, STATUS_WAIT_0);
  // By the time the wait returns its timer must be gone, since the time-out it served no longer
  // has a waiter.
  EXPECT_EQ(clock().pendingTimers(), baseline);
  // A zero time-out polls: signalled succeeds, not signalled times out at once.
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
  // A notification event stays signalled after a satisfied wait, so it has to be cleared by hand
  // before the poll can time out.
  KeClearEvent(&event);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST_F(Kernel, SynchronizationEventReleasesOneWaiterPerSetAndNotificationEventAll) {
  for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
    KEVENT event;
    KeInitializeEvent(&event, type, FALSE);
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        ++done;
      });
    }
    // Both threads must be listed before the set; otherwise it would not show whether one signal
    // releases one waiter or two.
    waitUntil([&] { return nt::waiterCount(&event) == 2; });
    KeSetEvent(&event, 0, FALSE);
    // The first set is used up by one waiter, leaving the other listed and the event at 0. The
    // second set releases that other waiter, without which the joins below would hang.
    if (type == SynchronizationEvent) {
      waitUntil([&] { return done == 1; });
      EXPECT_EQ(nt::waiterCount(&event), 1u);
      EXPECT_EQ(KeReadStateEvent(&event), 0);
      KeSetEvent(&event, 0, FALSE);
    }
    for (auto& w : waiters) w.join();
    EXPECT_EQ(done, 2);
    // The last released waiter consumed the synchronization event's signal, whereas a notification
    // event keeps its signal until it is cleared.
    EXPECT_EQ(KeReadStateEvent(&event), type == SynchronizationEvent ? 0 : 1);
  }
}

// The mutex state counts down from 1: 1 is free, 0 is held once, -1 is held twice by the same
// thread. Each acquisition by the owner needs its own release before another thread can get in.
TEST_F(Kernel, MutexIsRecursiveForItsOwnerAndRefusesOthers) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateMutex(&mutex), -1);
  NTSTATUS otherWait = STATUS_PENDING;
  // Starts as a success so that the expected error can come only from the guarded release.
  NTSTATUS otherRelease = STATUS_SUCCESS;
  std::thread other([&] {
    otherWait = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
    // A release by a thread that is not the owner raises a status instead of returning one;
    // SehGuard hands the raised status back as a value.
    otherRelease = SehGuard([&] { KeReleaseMutex(&mutex, FALSE); });
  });
  other.join();
  EXPECT_EQ(otherWait, STATUS_TIMEOUT);
  EXPECT_EQ(otherRelease, STATUS_MUTANT_NOT_OWNED);
  // A release returns the state before it: the first goes from -1 to 0 and returns -1, the second
  // goes from 0 to 1 and returns 0.
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  // A free mutex has no owner, so even the thread that held it last is refused.
  EXPECT_EQ(SehGuard([&] { KeReleaseMutex(&mutex, FALSE); }), STATUS_MUTANT_NOT_OWNED);
  // A waiter gets the mutex when the owner lets go.
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS later = STATUS_PENDING;
  std::thread waiter([&] {
    later = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    // The waiter owns the mutex once its wait succeeds and must release it on this same thread,
    // which brings the final state back to 1.
    KeReleaseMutex(&mutex, FALSE);
  });
  // Ensures that the release finds a blocked waiter, so the mutex is handed over and not simply
  // found free.
  waitUntil([&] { return nt::waiterCount(&mutex) == 1; });
  KeReleaseMutex(&mutex, FALSE);
  waiter.join();
  EXPECT_EQ(later, STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(Kernel, SemaphoreLimitAndWaitAll) {
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, 0, 2);
  // Returns the count before the release, 0, and raises it to the limit of 2.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
  // 2 + 1 would exceed the limit, so the release raises a status and leaves the count at 2 instead
  // of clamping it.
  EXPECT_EQ(SehGuard([&] { KeReleaseSemaphore(&semaphore, 0, 1, FALSE); }), STATUS_SEMAPHORE_LIMIT_EXCEEDED);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);

  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  // The position in this array decides the status of a wait-any: STATUS_WAIT_0 stands for the
  // event and STATUS_WAIT_1 for the semaphore.
  PVOID objects[] = {&event, &semaphore};
  LARGE_INTEGER poll{};
  // Wait-all takes nothing while one object is missing.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
  KeSetEvent(&event, 0, FALSE);
  // With both objects signalled the wait takes from each in one step: the semaphore drops from 2
  // to 1 and the synchronization event resets.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
            STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
  // The event is consumed here, so the next wait can be satisfied only by the semaphore at index
  // 1.
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  // Wait-any names the first signalled object.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
            STATUS_WAIT_1);
}

// What a DPC saw when it ran. The starting values differ from what the tests expect, so a DPC that
// never ran cannot pass for a good one. The done event has no initial value and must be
// initialized before the DPC is queued.
struct DpcRecord {
  std::atomic<int> runs{0};
  KIRQL irql = 0;
  ULONG processor = 99;
  bool onDedicated = true;
  PVOID argument1 = nullptr;
  PVOID argument2 = nullptr;
  KEVENT done;
  std::latch* hold = nullptr;
};

void recordDpc(KDPC*, PVOID context, PVOID argument1, PVOID argument2) {
  auto* record = static_cast<DpcRecord*>(context);
  // With a latch set, the DPC keeps its CPU busy until the test opens it, which holds back DPCs
  // queued behind it.
  if (record->hold != nullptr) record->hold->wait();
  record->irql = KeGetCurrentIrql();
  record->processor = KeGetCurrentProcessorNumberEx(nullptr);
  // A thread may have no current CPU, hence the null check before asking for its kind.
  record->onDedicated = machine::currentCpu() != nullptr && machine::currentCpu()->isDedicated();
  record->argument1 = argument1;
  record->argument2 = argument2;
  ++record->runs;
  // Signalled last, so a test that waits on done finds the other fields already filled in.
  KeSetEvent(&record->done, 0, FALSE);
}

TEST_F(Kernel, DpcQueuedFromADedicatedCpuRunsOnAWindowsCpuAtDispatchLevel) {
  DpcRecord record;
  KeInitializeEvent(&record.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, recordDpc, &record);
  machine::Cpu& dedicated = machine_.cpu(2);
  ASSERT_TRUE(dedicated.isDedicated());
  BOOLEAN queued = FALSE;
  // The call returns after the lambda has run on the dedicated CPU, so queued can be read right
  // away.
  dedicated.runAndWait([&] { queued = KeInsertQueueDpc(&dpc, &record, &dpc); });
  EXPECT_TRUE(queued);
  KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(record.irql, DISPATCH_LEVEL);
  EXPECT_FALSE(record.onDedicated);
  // Windows does not know the dedicated CPU: the last Windows CPU takes it.
  EXPECT_EQ(record.processor, 1u);
  // The addresses of the record and the DPC serve as two distinct non-null arguments, which would
  // expose swapped or dropped ones.
  EXPECT_EQ(record.argument1, &record);
  EXPECT_EQ(record.argument2, &dpc);
}

TEST_F(Kernel, TargetedDpcRunsOnItsCpuAndIsQueuedOnceAtATime) {
  DpcRecord record;
  KeInitializeEvent(&record.done, NotificationEvent, FALSE);
  std::latch hold(1);
  KDPC blocker, dpc;
  DpcRecord blockerRecord;
  KeInitializeEvent(&blockerRecord.done, NotificationEvent, FALSE);
  blockerRecord.hold = &hold;
  KeInitializeDpc(&blocker, recordDpc, &blockerRecord);
  KeInitializeDpc(&dpc, recordDpc, &record);
  // Both DPCs need the same target; on another CPU the second could run at once and would not stay
  // queued for the checks below.
  KeSetTargetProcessorDpc(&blocker, 0);
  KeSetTargetProcessorDpc(&dpc, 0);
  // While CPU 0 is busy with the blocker, the DPC waits in its queue.
  EXPECT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  // A DPC that is already queued is refused, not queued twice. Once removed it can be queued
  // again, so of the three insertions below the blocker only one leads to a run.
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  // The latch must open before the flush, which waits for the queued DPCs and would otherwise wait
  // forever on the blocker.
  hold.count_down();
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 1);
  EXPECT_EQ(record.processor, 0u);
  EXPECT_EQ(blockerRecord.processor, 0u);
}

TEST_F(Kernel, PeriodicKernelTimerSignalsAndQueuesItsDpcEveryPeriod) {
  DpcRecord record;
  KeInitializeEvent(&record.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, recordDpc, &record);
  KTIMER timer;
  KeInitializeTimerEx(&timer, NotificationTimer);
  // The due time is in 100 ns units but the period is in milliseconds: the timer expires at 10000,
  // 30000, 50000 and 70000 units. The result is false because the timer was not set before.
  EXPECT_FALSE(KeSetTimerEx(&timer, relative(10000), 2, &dpc));  // 1 ms, then every 2 ms
  clock().advance(9999);
  // Flushing before each check makes the count meaningful: a DPC queued by the advance has
  // finished, so a count of 0 shows that none was queued.
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 0);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  clock().advance(1);
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 1);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  for (int period = 2; period <= 4; ++period) {
    clock().advance(20000);
    KeFlushQueuedDpcs();
    EXPECT_EQ(record.runs, period);
  }
  // A periodic timer stays set after it expires, so the cancellation still finds it active; the
  // second one further down does not.
  EXPECT_TRUE(KeCancelTimer(&timer));
  // Five more periods' worth of time, none of which may add a run.
  clock().advance(100000);
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 4);
  EXPECT_FALSE(KeCancelTimer(&timer));
}

struct ExTimerRecord {
  std::atomic<int> runs{0};
  KIRQL irql = 0;
};

void exTimerCallback(PEX_TIMER, PVOID context) {
  auto* record = static_cast<ExTimerRecord*>(context);
  record->irql = KeGetCurrentIrql();
  ++record->runs;
}

TEST_F(Kernel, HighResolutionTimerFiresOnceOrPeriodicallyUntilCancelled) {
  ExTimerRecord record;
  PEX_TIMER timer = ExAllocateTimer(exTimerCallback, &record, EX_TIMER_HIGH_RESOLUTION);
  ASSERT_NE(timer, nullptr);
  // A negative due time is relative and a period of 0 means a single expiry: -10 fires after 10
  // units, not after 9.
  EXPECT_FALSE(ExSetTimer(timer, -10, 0, nullptr));  // 1 us, once
  clock().advance(9);
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 0);
  clock().advance(1);
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 1);
  EXPECT_EQ(record.irql, DISPATCH_LEVEL);
  clock().advance(1000);
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 1);

  // Here the period is in 100 ns units too, unlike that of KeSetTimerEx. One run is already on
  // record, so after three seconds the count is 4.
  EXPECT_FALSE(ExSetTimer(timer, -10000000, 10000000, nullptr));  // every second
  for (int second = 1; second <= 3; ++second) {
    clock().advance(10000000);
    KeFlushQueuedDpcs();
    EXPECT_EQ(record.runs, 1 + second);
  }
  EXPECT_TRUE(ExCancelTimer(timer, nullptr));
  clock().advance(50000000);
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 4);
  // Deleting a set timer cancels it: it never fires afterwards.
  ExSetTimer(timer, -10, 0, nullptr);
  // The result is true because the timer was still set. The pointer must not be used after this
  // call.
  EXPECT_TRUE(ExDeleteTimer(timer, TRUE, FALSE, nullptr));
  clock().advance(100);
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 4);
}

TEST_F(Kernel, IrqlAndSpinLocks) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // The test reports true for a free lock, so false means held.
  EXPECT_FALSE(KeTestSpinLock(&lock));
  // A second acquisition by the owner is a stop.
  try {
    KeAcquireSpinLockAtDpcLevel(&lock);
    ADD_FAILURE() << "re-acquisition went through";
  } catch (const nt::BugCheck& stop) {
    EXPECT_EQ(stop.code, SPIN_LOCK_ALREADY_OWNED);
    EXPECT_EQ(stop.parameters[0], reinterpret_cast<ULONG_PTR>(&lock));
  }
  // Clears both the recorded bug check and the stopped state; with them left in place the later
  // stops would not be recorded afresh and the machine would stay halted.
  nt::clearBugCheck();
  nt::resetMachineStop();
  bool otherGotIt = true;
  // Another thread's attempt on a held lock merely fails, whereas the owner's second attempt above
  // is a stop.
  std::thread other([&] { otherGotIt = KeTryToAcquireSpinLockAtDpcLevel(&lock); });
  other.join();
  EXPECT_FALSE(otherGotIt);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&lock));

  struct Case {
    KIRQL from;
    KIRQL to;
    bool raise;
    ULONG stop;  // 0: allowed
  };
  // Raising may not go down and lowering may not go up; each direction has its own stop code. The
  // two allowed cases show that levels may be skipped.
  const Case cases[] = {
      {PASSIVE_LEVEL, DISPATCH_LEVEL, true, 0},
      {DISPATCH_LEVEL, APC_LEVEL, true, IRQL_NOT_GREATER_OR_EQUAL},
      {APC_LEVEL, DISPATCH_LEVEL, false, IRQL_NOT_LESS_OR_EQUAL},
      {HIGH_LEVEL, PASSIVE_LEVEL, false, 0},
  };
  for (const auto& c : cases) {
    // Sets the starting level directly, whatever level the previous case left behind.
    nt::writeIrql(c.from);
    ULONG stop = 0;
    try {
      if (c.raise) {
        KeRaiseIrql(c.to, &old);
        EXPECT_EQ(old, c.from);
      } else {
        KeLowerIrql(c.to);
      }
      // A stop leaves the block by exception, so the new level is checked only for transitions
      // that went through.
      EXPECT_EQ(KeGetCurrentIrql(), c.to);
    } catch (const nt::BugCheck& bugCheck) {
      stop = bugCheck.code;
    }
    EXPECT_EQ(stop, c.stop) << int(c.from) << "->" << int(c.to);
    nt::clearBugCheck();
    nt::resetMachineStop();
  }
  // Brings the thread back to PASSIVE_LEVEL even if a case ended at a raised level.
  nt::writeIrql(PASSIVE_LEVEL);
}

struct BugCheckLog {
  std::vector<std::string> calls;
  ULONG addPagesCalls = 0;
};
// The callbacks have no parameter of their own for a log, so they reach it through this pointer.
// It must be set before a bug check can run them and stay valid until they are deregistered.
BugCheckLog* bugCheckLog = nullptr;
UCHAR bufferForCallback[16];

void plainCallback(PVOID buffer, ULONG length) {
  bugCheckLog->calls.push_back("plain " + std::to_string(length));
}

// Supplies three pages, one per call, and logs each call. The additional-pages flag asks to be
// called again, so calls 1 and 2 set it and call 3 leaves it out to end the sequence.
void reasonCallback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD*, PVOID data, ULONG) {
  if (reason == KbCallbackAddPages) {
    auto* pages = static_cast<KBUGCHECK_ADD_PAGES*>(data);
    ++bugCheckLog->addPagesCalls;
    // The call count doubles as the page number, giving 0x1000, 0x2000 and 0x3000.
    pages->Address = 0x1000 * bugCheckLog->addPagesCalls;
    pages->Count = 1;
    pages->Flags = KB_ADD_PAGES_FLAG_PHYSICAL_ADDRESS |
                   (bugCheckLog->addPagesCalls < 3 ? KB_ADD_PAGES_FLAG_ADDITIONAL_PAGES : 0);
    bugCheckLog->calls.push_back("add pages for " + std::to_string(pages->BugCheckCode));
  } else {
    bugCheckLog->calls.push_back("reason " + std::to_string(reason));
  }
}

TEST_F(Kernel, BugCheckRecordsItsParametersRunsCallbacksAndStopsTheMachine) {
  BugCheckLog log;
  bugCheckLog = &log;
  KBUGCHECK_CALLBACK_RECORD plain;
  KeInitializeCallbackRecord(&plain);
  ASSERT_TRUE(KeRegisterBugCheckCallback(&plain, plainCallback, bufferForCallback, sizeof(bufferForCallback),
                                         reinterpret_cast<const UCHAR*>("Velora")));
  // The record is already registered, so a second registration is refused and the first one's
  // buffer and length stay in force.
  EXPECT_FALSE(KeRegisterBugCheckCallback(&plain, plainCallback, nullptr, 0, nullptr));
  KBUGCHECK_REASON_CALLBACK_RECORD pages{}, secondary{};
  ASSERT_TRUE(KeRegisterBugCheckReasonCallback(&pages, reasonCallback, KbCallbackAddPages, nullptr));
  ASSERT_TRUE(KeRegisterBugCheckReasonCallback(&secondary, reasonCallback, KbCallbackSecondaryDumpData, nullptr));

  try {
    // A stop reaches the test as a C++ exception, which lets it inspect the state afterwards; the
    // failure line is reached only if the call returns.
    KeBugCheckEx(0x10080000, 1, 2, 3, 4);
    ADD_FAILURE() << "the bug check returned";
  } catch (const nt::BugCheck& stop) {
    EXPECT_EQ(stop.code, 0x10080000u);
  }
  auto recorded = nt::lastBugCheck();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->code, 0x10080000u);
  EXPECT_EQ(recorded->parameters[0], 1u);
  EXPECT_EQ(recorded->parameters[3], 4u);
  EXPECT_TRUE(nt::machineStopped());
  // Plain callbacks run first, then the page callback until it stops asking, then the secondary
  // data callback. 268959744 is 0x10080000 in decimal, and 16 is the size of the registered
  // buffer.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"plain 16", "add pages for 268959744",
                                                 "add pages for 268959744", "add pages for 268959744",
                                                 "reason 2"}));
  auto dumped = nt::lastDumpPages();
  ASSERT_EQ(dumped.size(), 3u);
  EXPECT_EQ(dumped[2].address, 0x3000u);

  // A second stop only unwinds: the first record stays.
  EXPECT_THROW(KeBugCheck(0x1E), nt::BugCheck);
  EXPECT_EQ(nt::lastBugCheck()->code, 0x10080000u);

  // Nothing runs on the stopped machine.
  DpcRecord record;
  KeInitializeEvent(&record.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, recordDpc, &record);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  // The flush has to return on a stopped machine even though the DPC was not run.
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 0);

  // The records and the log live on this stack frame, so the callbacks must be deregistered before
  // the test returns.
  EXPECT_TRUE(KeDeregisterBugCheckCallback(&plain));
  EXPECT_FALSE(KeDeregisterBugCheckCallback(&plain));
  EXPECT_TRUE(KeDeregisterBugCheckReasonCallback(&pages));
  EXPECT_TRUE(KeDeregisterBugCheckReasonCallback(&secondary));
  bugCheckLog = nullptr;
}

TEST_F(Kernel, SystemThreadsBelongToTheirProcessAndSignalTheirEnd) {
  // Static because the thread routine is passed as a plain function pointer, so its lambda cannot
  // capture locals. The count is reset below in case the test runs more than once in a process.
  static std::atomic<int> seen{0};
  static HANDLE seenProcess = nullptr;
  seen = 0;
  HANDLE thread;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                 [](PVOID) {
                                   seenProcess = PsGetCurrentProcessId();
                                   ++seen;
                                   PsTerminateSystemThread(STATUS_SUCCESS);
                                   // If the termination call returned, seen would reach 2 and the
                                   // check below would fail.
                                   ++seen;  // never reached
                                 },
                                 nullptr),
            STATUS_SUCCESS);
  PVOID object;
  // The wait needs the thread object, not its handle. This takes a reference of its own, so both
  // the reference and the handle have to be given up at the end.
  ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(seen, 1);
  // No process was named at creation, so the thread belongs to the system process.
  EXPECT_EQ(seenProcess, PsGetProcessId(PsInitialSystemProcess()));
  ObDereferenceObject(object);
  ZwClose(thread);
  // The test thread was not made by PsCreateSystemThread, so the call refuses with a status and
  // returns instead of ending the thread.
  EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

TEST_F(Kernel, AffinityMovesTheThreadAndProcessorQueriesAgree) {
  EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 2u);
  // One bit per Windows CPU: 0x3 is CPUs 0 and 1. The dedicated CPU appears neither here nor in
  // the count.
  EXPECT_EQ(KeQueryActiveProcessors(), 0x3u);
  // Mask 0x2 selects CPU 1, and the thread has moved there when the call returns. The previous
  // mask of 0 says that no system affinity was in force.
  KAFFINITY previous = KeSetSystemAffinityThreadEx(0x2);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 1u);
  GROUP_AFFINITY to{0x1, 0, {0, 0, 0}}, before{};
  KeSetSystemGroupAffinityThread(&to, &before);
  EXPECT_EQ(before.Mask, 0x2u);
  EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 0u);
  // Restores the saved mask 0x2, so the thread goes back to CPU 1 and not to having no affinity.
  KeRevertToUserGroupAffinityThread(&before);
  EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 1u);
  PROCESSOR_NUMBER number;
  EXPECT_EQ(KeGetProcessorNumberFromIndex(1, &number), STATUS_SUCCESS);
  EXPECT_EQ(number.Number, 1);
  // The machine does have a third CPU, but Windows counts only two, so index 2 is out of range.
  EXPECT_EQ(KeGetProcessorNumberFromIndex(2, &number), STATUS_INVALID_PARAMETER);
  // Passing 0, the value first returned as previous, drops the system affinity.
  KeRevertToUserAffinityThreadEx(0);
}

}  // namespace

namespace {

// The routines run on whichever thread causes the event, the worker included, so the list is
// guarded by a lock.
struct NotifyLog {
  std::mutex lock;
  std::vector<std::string> events;
};
NotifyLog* notifyLog = nullptr;

void processNotify(HANDLE parent, HANDLE process, BOOLEAN create) {
  std::lock_guard guard(notifyLog->lock);
  notifyLog->events.push_back(std::string(create ? "process created " : "process exited ") +
                              std::to_string(reinterpret_cast<uintptr_t>(process)));
}

void threadNotify(HANDLE process, HANDLE thread, BOOLEAN create) {
  std::lock_guard guard(notifyLog->lock);
  notifyLog->events.push_back(std::string(create ? "thread created in " : "thread exited from ") +
                              std::to_string(reinterpret_cast<uintptr_t>(process)));
}

TEST_F(Kernel, ProcessAndThreadNotificationsFollowCreationAndExit) {
  NotifyLog log;
  notifyLog = &log;
  PsGetCurrentThread();  // the test thread's own record, made before the routines watch
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(processNotify, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(processNotify, FALSE), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(PsSetCreateThreadNotifyRoutine(threadNotify), STATUS_SUCCESS);
  EPROCESS* app = windows_.processes().createProcess("app.exe", nt::Token{}, false);
  // Process ids are handles, that is pointer-sized values, and are turned into numbers the same
  // way as in the routines so that the strings match.
  std::string id = std::to_string(reinterpret_cast<uintptr_t>(PsGetProcessId(app)));
  std::string host = std::to_string(reinterpret_cast<uintptr_t>(PsGetProcessId(windows_.processes().hostProcess())));
  std::thread worker([&] {
    // The thread's record is made at its first call, in the host process.
    PsGetCurrentThread();
    // Inside the scope the thread acts for the app in user mode. Its own record still belongs to
    // the host process, which is why the expected events name the host for both its creation and
    // its exit.
    nt::ProcessScope scope(app);
    EXPECT_EQ(PsGetCurrentProcessId(), PsGetProcessId(app));
    EXPECT_EQ(ExGetPreviousMode(), UserMode);
  });
  // Joining first puts the thread's exit ahead of the process's exit in the log.
  worker.join();
  windows_.processes().exitProcess(app, STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(app, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  windows_.objects().dereference(app);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(processNotify, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(processNotify, TRUE), STATUS_PROCEDURE_NOT_FOUND);
  EXPECT_EQ(PsRemoveCreateThreadNotifyRoutine(threadNotify), STATUS_SUCCESS);
  // The list is read without the lock because the worker has ended and both routines are removed.
  EXPECT_EQ(log.events, (std::vector<std::string>{"process created " + id, "thread created in " + host,
                                                  "thread exited from " + host, "process exited " + id}));
  notifyLog = nullptr;
}


// The owner of a routine may go once its removal returned: a call under way
// on another thread ends first.
std::atomic<bool> gNotifyEntered{false};
std::atomic<bool> gNotifyMayLeave{false};
// Announces that it was entered, then keeps the calling thread inside until the test lets it go.
void blockingThreadNotify(HANDLE, HANDLE, BOOLEAN) {
  gNotifyEntered = true;
  while (!gNotifyMayLeave) std::this_thread::yield();
}

TEST_F(Kernel, RemovingANotifyRoutineWaitsForItsCallsUnderWay) {
  // Makes this thread's record before the routine is registered; made afterwards, it would block
  // the test thread in the routine with nobody left to release it.
  PsGetCurrentThread();
  ASSERT_EQ(PsSetCreateThreadNotifyRoutine(blockingThreadNotify), STATUS_SUCCESS);
  // The worker's first call makes its record and so runs the routine, where it stays until the
  // test opens the gate.
  std::thread worker([] { PsGetCurrentThread(); });
  while (!gNotifyEntered) std::this_thread::yield();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(PsRemoveCreateThreadNotifyRoutine(blockingThreadNotify), STATUS_SUCCESS);
    removed = true;
  });
  // Bounded look for an early return; the removal must still wait afterwards.
  for (int i = 0; i < 200 && !removed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(removed.load()) << "the removal returned while its routine still ran";
  // Must come before the joins: the worker is held by the routine and the remover by the worker's
  // call.
  gNotifyMayLeave = true;
  remover.join();
  worker.join();
  EXPECT_TRUE(removed.load());
}
}  // namespace

namespace {

TEST_F(Kernel, ClocksOfWindowsFollowTheMachineClock) {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, kPerformanceFrequency);
  LARGE_INTEGER system;
  KeQuerySystemTime(&system);
  EXPECT_EQ(system.QuadPart, windows_.config().bootSystemTime + static_cast<int64_t>(clock().now()));
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  ULONGLONG interrupt = KeQueryInterruptTime();

  // Three whole tick increments and a remainder of 5: the tick count moves by 3 only, while the
  // finer clocks must show the remainder as well.
  clock().advance(kTimeIncrement * 3 + 5);
  // The counter advances one for one with the machine clock, so its difference equals the units
  // advanced.
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - counter.QuadPart, int64_t{kTimeIncrement} * 3 + 5);
  LARGE_INTEGER later;
  KeQuerySystemTime(&later);
  EXPECT_EQ(later.QuadPart - system.QuadPart, int64_t{kTimeIncrement} * 3 + 5);
  LARGE_INTEGER laterTicks;
  KeQueryTickCount(&laterTicks);
  EXPECT_EQ(laterTicks.QuadPart - ticks.QuadPart, 3);
  EXPECT_EQ(KeQueryInterruptTime() - interrupt, kTimeIncrement * 3ull + 5);
  EXPECT_EQ(KeQueryTimeIncrement(), kTimeIncrement);
  // A stall takes no virtual time.
  uint64_t before = clock().now();
  // Virtual time moves only by an advance, so code that stalls does not bring any deadline closer.
  KeStallExecutionProcessor(1000);
  EXPECT_EQ(clock().now(), before);
}

}  // namespace
