// Locks and Windows-object wrappers on the simulated machine: what each
// execution level may do with mutexes and waits (result or exact message),
// spin-lock re-entry and exclusion, the IRQL spin lock's level, and the
// shared/exclusive counter.
#include "klock.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "hw/sysbasics.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/seh.h"
#include "nt/system.h"
#include "qxerror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

// Each test gets a fresh simulated machine and Windows, with its own thread attached to processor
// 0. Threads that a test starts attach to a processor themselves and detach before they end.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<machine::Machine>(machine::MachineConfig::standard(2, 0));
    windows_ = std::make_unique<nt::Windows>();
    machine::attachCurrentThread(0);
    // A fatal failure here keeps the test body from running, so no test works with missing
    // per-processor storage.
    ASSERT_TRUE(initPerCpuStorage());
    // The error record is static and outlives a test. Without clearing, the exact counts below
    // would include earlier reports.
    ReportedErrors::clear();
  }
  void TearDown() override {
    machine::attachCurrentThread(0);
    // Teardown runs SetUp backwards: the per-processor storage goes while this thread is still
    // attached, and Windows goes before the machine.
    _exitPerCpuStorage();
    machine::detachCurrentThread();
    windows_.reset();
    machine_.reset();
  }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
};

enum class Op { MutexRequest, WaitFor, WaitForNoSwap };
const char* opName(Op op) {
  switch (op) {
    case Op::MutexRequest:
      return "Mutex::request";
    case Op::WaitFor:
      return "Waitable::waitFor";
    case Op::WaitForNoSwap:
      return "Waitable::waitForNoSwap";
  }
  return "?";
}

TEST_F(LockTest, ExecutionLevelsAndTimeoutsGiveTheResultOrTheExactMessage) {
  const char* taskMutex = "Mutex cannot be used from task context";
  const char* dispatchMutex = "Mutex::request from DISPATCH_LEVEL must have zero timeout!";
  const char* taskWait = "Waitable::waitFor cannot be called from task context!";
  const char* dispatchWait = "Waitable::waitFor from DISPATCH_LEVEL must have zero timeout!";
  struct Case {
    Op op;
    // The argument 0 is not the "zero timeout" of the messages: at dispatch level 0 is the value
    // refused, while 10000 and -1, which tries once without waiting, go through.
    uint8_t level;
    int32_t timeout;
    bool result;         // when neither reported nor raised
    const char* report;  // reported message, result false
    // The line is that of the check in sysbasics that reports, so it tells apart checks sharing a
    // message: the task-context wait message comes from 207 in waitFor and from 240 in
    // waitForNoSwap.
    int line;
    bool raised;  // the report comes from a raise ("Exception occurred: ...")
  };
  const Case cases[] = {
      {Op::MutexRequest, kLevelWindows, 0, true, nullptr, 0, false},
      {Op::MutexRequest, kLevelWindows, -1, true, nullptr, 0, false},
      {Op::MutexRequest, kLevelWindows, 10000, true, nullptr, 0, false},
      {Op::MutexRequest, kLevelDispatch, 0, false, dispatchMutex, 177, false},
      {Op::MutexRequest, kLevelDispatch, -1, true, nullptr, 0, false},
      {Op::MutexRequest, kLevelDispatch, 10000, true, nullptr, 0, false},
      {Op::MutexRequest, kLevelTask, -1, false, taskMutex, 172, false},
      {Op::MutexRequest, kLevelDispatcher, 0, false, taskMutex, 172, false},
      {Op::MutexRequest, kLevelIpi, 10000, false, taskMutex, 172, false},
      {Op::WaitFor, kLevelWindows, 0, true, nullptr, 0, false},
      {Op::WaitFor, kLevelWindows, -1, true, nullptr, 0, false},
      {Op::WaitFor, kLevelDispatch, 0, false, dispatchWait, 210, true},
      {Op::WaitFor, kLevelDispatch, -1, true, nullptr, 0, false},
      {Op::WaitFor, kLevelTask, -1, false, taskWait, 207, true},
      {Op::WaitFor, kLevelDispatcher, 10000, false, taskWait, 207, true},
      {Op::WaitForNoSwap, kLevelWindows, 0, true, nullptr, 0, false},
      {Op::WaitForNoSwap, kLevelDispatch, 0, false, dispatchWait, 245, false},
      {Op::WaitForNoSwap, kLevelDispatch, 10000, true, nullptr, 0, false},
      {Op::WaitForNoSwap, kLevelTask, 0, false, taskWait, 240, false},
      {Op::WaitForNoSwap, kLevelIpi, -1, false, taskWait, 240, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(opName(c.op)) + " level " + std::to_string(c.level) + " timeout " +
                 std::to_string(c.timeout));
    ReportedErrors::clear();
    // Mutex and event are new for each row, so no row depends on the state an earlier one left.
    Mutex mutex;
    Event event(Event::Notification);
    event.set();  // a signalled object: a permitted wait returns at once
    bool result = false;
    // A raise abandons the body before result is assigned, so result stays false and the raised
    // code comes back as the status. A body that runs to its end gives 0.
    NTSTATUS status = SehGuard([&] {
      // The level is pushed inside the guarded body, so the expectations further down run outside
      // its scope.
      _ContextPush level(c.level);
      switch (c.op) {
        case Op::MutexRequest:
          result = Mutex::request(&mutex, c.timeout);
          if (result) mutex.release();
          break;
        case Op::WaitFor:
          result = event.waitFor(c.timeout);
          break;
        case Op::WaitForNoSwap:
          result = event.waitForNoSwap(c.timeout);
          break;
      }
    });
    if (c.report == nullptr) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(ReportedErrors::count(), 0);
      continue;
    }
    EXPECT_FALSE(result);
    // waitFor raises its refusals, so the code appears both as status and in the report. The other
    // two operations report, return false and leave the status at 0.
    EXPECT_EQ(status, c.raised ? QXERROR_WRONG_CONTEXT : 0);
    ASSERT_EQ(ReportedErrors::count(), 1);
    ReportedError r = ReportedErrors::recent(0);
    EXPECT_EQ(r.code, QXERROR_WRONG_CONTEXT);
    std::string expected = c.raised ? std::string("Exception occurred: ") + c.report : c.report;
    EXPECT_STREQ(r.message, expected.c_str());
    EXPECT_STREQ(r.sourceFile, "kksyslib\\sysbasics");
    EXPECT_EQ(r.line, c.line);
  }
}

// The holder must be a second thread, since a Windows mutex lets its owner acquire it again. The
// stage goes from 0 to 1 once the mutex is held, and to 2 when the holder may release it.
TEST_F(LockTest, MutexRequestWithoutWaitOnAHeldMutexFails) {
  Mutex mutex;
  std::atomic<int> stage{0};
  std::thread holder([&] {
    machine::attachCurrentThread(1);
    ASSERT_TRUE(mutex.request(0));
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    mutex.release();
    machine::detachCurrentThread();
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_FALSE(mutex.request(-1));
  // Finding the mutex busy is an ordinary false result, unlike a call from a forbidden level, and
  // leaves no report.
  EXPECT_EQ(ReportedErrors::count(), 0);
  stage = 2;
  holder.join();
  EXPECT_TRUE(mutex.request(-1)) << "free again";
  mutex.release();
}

TEST_F(LockTest, SpinLockRefusesReentryAndRestoresInterrupts) {
  SpinLock lock;
  ASSERT_TRUE(machine::interruptsEnabled());
  ASSERT_TRUE(lock.request());
  EXPECT_FALSE(machine::interruptsEnabled()) << "held with interrupts disabled";
  EXPECT_EQ(lock.owner, 0);
  EXPECT_FALSE(lock.request()) << "re-entry by the owner";
  EXPECT_EQ(lock.word, 1u) << "still held once";
  lock.release();
  EXPECT_TRUE(machine::interruptsEnabled());
  // Processor 0 is a valid owner, so a free lock is marked with 0xFF instead of 0.
  EXPECT_EQ(lock.owner, 0xFF);
  EXPECT_EQ(lock.word, 0u);
  // Taken with interrupts already disabled: they stay disabled.
  machine::disableInterrupts();
  ASSERT_TRUE(lock.request());
  lock.release();
  EXPECT_FALSE(machine::interruptsEnabled());
  machine::enableInterrupts();
}

TEST_F(LockTest, SpinLockExcludesThreadsOnTheSameAndOtherProcessors) {
  SpinLock lock;
  // The counter is deliberately not atomic: if two threads were ever inside the lock together, an
  // update could be lost and the total fall short of 160000.
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Half on processor 0, half on processor 1: threads sharing a
      // simulated processor must not be taken for the owner re-entering.
      machine::attachCurrentThread(t % 2);
      for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(lock.request());
        int64_t v = counter;
        counter = v + 1;
        lock.release();
      }
      machine::detachCurrentThread();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 20000);
}

TEST_F(LockTest, GenericLocksOverASpinLockAndAWindowsMutex) {
  _GenericLock<SpinLock> spin;
  auto mutex = std::make_unique<_GenericLock<Mutex>>();
  GenericLock* locks[] = {&spin, mutex.get()};
  for (GenericLock* lock : locks) {
    ASSERT_TRUE(lock->lock(-1));
    if (lock == mutex.get()) {
      // The start value -1 stands for a contender that never got an answer, so the expected 0 can
      // only come from a refused lock.
      std::atomic<int> other{-1};
      std::thread contender([&] {
        machine::attachCurrentThread(1);
        other = lock->lock(-1) ? 1 : 0;
        machine::detachCurrentThread();
      });
      contender.join();
      EXPECT_EQ(other.load(), 0) << "held by another thread: no wait, no lock";
    } else {
      EXPECT_EQ(spin.spinLock.word, 1u);
    }
    lock->unlock();
  }
  // A held Windows mutex is released when its generic lock goes (the
  // storage outlives the object here, so its state can still be read).
  alignas(_GenericLock<Mutex>) unsigned char storage[sizeof(_GenericLock<Mutex>)];
  auto* held = new (storage) _GenericLock<Mutex>();
  ASSERT_TRUE(held->lock(0));
  // KeReadStateMutex gives 1 for a free mutex and less while it is owned.
  EXPECT_LT(KeReadStateMutex(&held->mutex.mutex), 1);
  // The destructor is called by hand because the object sits in a local buffer, which must not be
  // deleted.
  held->~_GenericLock<Mutex>();
  EXPECT_EQ(KeReadStateMutex(&held->mutex.mutex), 1);
}

TEST_F(LockTest, IrqlSpinLockRaisesToTheHighestLevelItHasSeen) {
  IrqlSpinLock lock;
  ASSERT_EQ(machine::readCr8(), 0u);
  ASSERT_TRUE(lock.request());
  EXPECT_EQ(lock.level, 0);
  EXPECT_FALSE(lock.request()) << "re-entry by the owner";
  lock.release();
  // CR8 holds the processor's interrupt level. Requesting at 2 lifts the lock's own level from 0
  // to 2, and releasing returns to the 2 found at entry.
  machine::writeCr8(2);
  ASSERT_TRUE(lock.request());
  EXPECT_EQ(lock.level, 2);
  lock.release();
  EXPECT_EQ(machine::readCr8(), 2u);
  machine::writeCr8(0);
  ASSERT_TRUE(lock.request());
  EXPECT_EQ(machine::readCr8(), 2u) << "raised to the lock's level while held";
  lock.release();
  EXPECT_EQ(machine::readCr8(), 0u) << "lowered to the level found at entry";
  EXPECT_EQ(lock.level, 2) << "the level never drops";
}

TEST_F(LockTest, WaitingExclusiveRequestBlocksNewSharedHolders) {
  // A real-time task waits the same way, through its timed wake-up: the
  // task-context tests cover it.
  _SharedLock counter;
  ASSERT_TRUE(counter.tryLockShared());
  ASSERT_TRUE(counter.tryLockShared());
  std::atomic<bool> acquired{false};
  std::thread exclusive([&] {
    machine::attachCurrentThread(1);
    counter.lockExclusive();
    acquired = true;
    machine::detachCurrentThread();
  });
  // The test goes on only once the waiter has set its bit; before that, a new shared request could
  // still succeed.
  while ((__atomic_load_n(&counter.value, __ATOMIC_ACQUIRE) & _SharedLock::ExclusiveWaiting) == 0) {
    std::this_thread::yield();
  }
  EXPECT_EQ(counter.value, _SharedLock::ExclusiveWaiting | 2);
  EXPECT_FALSE(counter.tryLockShared()) << "turned away although the count is positive";
  counter.unlock();
  // One of the two shared holders remains, so the exclusive request must still be waiting.
  EXPECT_FALSE(acquired.load());
  counter.unlock();
  // The waiter polls in 1 ms steps of the platform clock.
  while (!acquired.load()) {
    // The clock is advanced repeatedly because the waiter may begin another step after any single
    // advance.
    machine_->clock().advance(10000);
    std::this_thread::yield();
  }
  exclusive.join();
  EXPECT_EQ(counter.value, -1);
  EXPECT_FALSE(counter.tryLockShared()) << "held exclusively";
  // The same unlock serves both kinds of holder: it took the count down from 2 before, and here it
  // takes -1 back to 0.
  counter.unlock();
  EXPECT_EQ(counter.value, 0);
  EXPECT_TRUE(counter.tryLockShared());
}

}  // namespace
}  // namespace QXC
