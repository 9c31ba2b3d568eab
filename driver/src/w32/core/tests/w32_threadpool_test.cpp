// The thread pool of kernel DLLs at task level: timer-queue and thread-pool
// timers fire on the work worker in due order and repeat until stopped,
// cancelled entries never fire, and waits call back once with their result.
#include "w32_task_fixture.h"

#include "w32/core/processthreadsexports.h"
#include "w32/core/synchexports.h"
#include "w32/core/threadpoolexports.h"

#include "krnl0lib/realtime/realtimer.h"

#include <atomic>
#include <vector>

namespace orvane_test {
namespace {

using QXC::W32::ApiCoreProcessThreads;
using QXC::W32::ApiCoreSynchV110;
using QXC::W32::ApiCoreSynchV120;
using QXC::W32::ApiCoreThreadpool;
using W32ThreadPoolTest = W32TaskFixture;

// Shared between a test body and the callbacks that run on another task. The atomics can be polled
// at once; order and object are plain, so a callback writes them before it raises count and the
// test reads them after it has seen count rise. The start values -1 and 0xEEEE differ from those
// the tests expect, so a callback that never ran cannot pass for one that did.
struct Calls {
  std::atomic<int> count{0};
  std::atomic<uint32_t> threadId{0};
  std::atomic<int> flag{-1};
  std::atomic<uint32_t> result{0xEEEE};
  std::vector<int> order;
  void* object = nullptr;
};

// The queue-style signature: the context and one flag byte. Count is raised last, so once
// awaitCount returns true the flag and the thread id are already stored. The function is handed
// over as a void pointer, which drops its type, so signature and ms_abi must match by hand what
// the pool calls.
void __attribute__((ms_abi)) queueCallback(void* context, uint8_t flag) {
  auto* calls = static_cast<Calls*>(context);
  calls->flag = flag;
  calls->threadId = ApiCoreProcessThreads::GetCurrentThreadId();
  calls->count.fetch_add(1);
}

// The three-argument thread-pool signature. Keeping the timer argument lets the test check that
// the callback receives the same pointer that CreateThreadpoolTimer returned.
void __attribute__((ms_abi)) timerCallback(void*, void* context, void* timer) {
  auto* calls = static_cast<Calls*>(context);
  calls->object = timer;
  calls->count.fetch_add(1);
}

// Gives each timer a context of its own while all of them write to one Calls, so the order across
// several timers ends up in one list.
struct Ordered {
  Calls* calls;
  int number;
};
// The number is appended before count rises, so a count of 2 means that two entries are already in
// order.
void __attribute__((ms_abi)) orderedCallback(void*, void* context, void*) {
  auto* ordered = static_cast<Ordered*>(context);
  ordered->calls->order.push_back(ordered->number);
  ordered->calls->count.fetch_add(1);
}

// Here result carries the outcome of the wait: 0 when the handle was signalled, 0x102 when the
// timeout passed first.
void __attribute__((ms_abi)) waitCallback(void*, void* context, void* wait, uint32_t result) {
  auto* calls = static_cast<Calls*>(context);
  calls->object = wait;
  calls->result = result;
  calls->count.fetch_add(1);
}

// Sleeps in 1 ms steps until count reaches at least n (bounded).
bool awaitCount(const Calls& calls, int n, int limitMs = 2000) {
  // The limit counts sleeps, so the default gives up after about two seconds instead of hanging
  // the test. Count is loaded again for the result, so a callback that lands during the last sleep
  // is still seen.
  for (int i = 0; i < limitMs && calls.count.load() < n; ++i) ApiCoreSynchV120::Sleep(1);
  return calls.count.load() >= n;
}

// A relative due time is negative and in units of 100 ns: 10 ms becomes -100000.
int64_t relativeMs(int ms) { return -int64_t(ms) * 10000; }

TEST_F(W32ThreadPoolTest, ATimerQueueTimerFiresOnceOnTheWorkWorker) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    Calls calls;
    void* timer = nullptr;
    // Due time 0 and period 0: the timer is due at once and does not repeat.
    ASSERT_EQ(ApiCoreThreadpool::CreateTimerQueueTimer(&timer, nullptr, reinterpret_cast<void*>(&queueCallback), &calls,
                                                       0, 0, 0),
              1);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(awaitCount(calls, 1));
    EXPECT_EQ(calls.flag.load(), 1) << "(parameter, TRUE)";
    EXPECT_NE(calls.threadId.load(), 0u);
    EXPECT_NE(calls.threadId.load(), ApiCoreProcessThreads::GetCurrentThreadId()) << "on the work worker";
    // Leaves time for an unwanted second firing to show before the count is checked again.
    ApiCoreSynchV120::Sleep(20);
    EXPECT_EQ(calls.count.load(), 1) << "once";
    // Manual-reset and not signalled at first, so only the delete call can make the wait below
    // succeed. That wait has a timeout of 0 because the event is set before DeleteTimerQueueTimer
    // returns.
    const uint64_t done = ApiCoreSynchV110::CreateEventA(nullptr, 1, 0, nullptr);
    EXPECT_EQ(ApiCoreThreadpool::DeleteTimerQueueTimer(nullptr, timer, done), 1);
    EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(done, 0), 0u) << "the completion event is set";
    // The timer is no longer found in the pool, yet the call still returns 1; the event value -1
    // means that no event is set.
    EXPECT_EQ(ApiCoreThreadpool::DeleteTimerQueueTimer(nullptr, timer, uint64_t(-1)), 1) << "gone: nothing to do";
  }));
}

TEST_F(W32ThreadPoolTest, AThreadPoolTimerRepeatsUntilItsDueIsCleared) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    Calls calls;
    void* timer = ApiCoreThreadpool::CreateThreadpoolTimer(reinterpret_cast<void*>(&timerCallback), &calls, nullptr);
    ASSERT_NE(timer, nullptr);
    const int64_t due = relativeMs(10);
    ApiCoreThreadpool::SetThreadpoolTimer(timer, &due, 5, 0);
    // Half of the 10 ms due time, so a timer that ignored it and fired at once is caught here.
    ApiCoreSynchV120::Sleep(5);
    EXPECT_EQ(calls.count.load(), 0) << "not before its due time";
    EXPECT_TRUE(awaitCount(calls, 3));
    EXPECT_EQ(calls.object, timer) << "(null, context, timer)";
    // A null due time stops the timer but keeps the object. The 20 ms sleep lets a callback
    // already under way finish before the count is sampled; the 30 ms after it would hold six
    // periods of 5 ms.
    ApiCoreThreadpool::SetThreadpoolTimer(timer, nullptr, 0, 0);
    ApiCoreSynchV120::Sleep(20);
    const int stopped = calls.count.load();
    ApiCoreSynchV120::Sleep(30);
    EXPECT_EQ(calls.count.load(), stopped) << "no repetition after a null due time";
    ApiCoreThreadpool::CloseThreadpoolTimer(timer);
    ApiCoreThreadpool::SetThreadpoolTimer(timer, &due, 0, 0);  // closed: ignored
    ApiCoreSynchV120::Sleep(30);
    EXPECT_EQ(calls.count.load(), stopped);
  }));
}

TEST_F(W32ThreadPoolTest, TimersDueTogetherFireInTheOrderSetAndCancelledOnesNever) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    Calls calls;
    Ordered first{&calls, 1}, second{&calls, 2}, cancelled{&calls, 3};
    void* a = ApiCoreThreadpool::CreateThreadpoolTimer(reinterpret_cast<void*>(&orderedCallback), &first, nullptr);
    void* b = ApiCoreThreadpool::CreateThreadpoolTimer(reinterpret_cast<void*>(&orderedCallback), &second, nullptr);
    void* c = ApiCoreThreadpool::CreateThreadpoolTimer(reinterpret_cast<void*>(&orderedCallback), &cancelled, nullptr);
    // One absolute due time for the first two.
    const int64_t at = QXC::_taskMasterTime() + 150000;
    // Due after 5 ms, well before the other two at 150000 units, which is 15 ms. If the
    // cancellation failed, 3 would therefore stand first in order.
    const int64_t early = relativeMs(5);
    // Both timers get the same absolute time, so nothing but the order of these two calls can
    // decide which fires first.
    ApiCoreThreadpool::SetThreadpoolTimer(a, &at, 0, 0);
    ApiCoreThreadpool::SetThreadpoolTimer(b, &at, 0, 0);
    ApiCoreThreadpool::SetThreadpoolTimer(c, &early, 0, 0);
    // The non-zero second argument is what cancels the pending firing; it must come before the 5
    // ms are over.
    ApiCoreThreadpool::WaitForThreadpoolTimerCallbacks(c, 1);
    EXPECT_TRUE(awaitCount(calls, 2));
    ApiCoreSynchV120::Sleep(20);
    EXPECT_EQ(calls.order, (std::vector<int>{1, 2}));
    for (void* timer : {a, b, c}) ApiCoreThreadpool::CloseThreadpoolTimer(timer);
    ApiCoreThreadpool::SetThreadpoolTimer(reinterpret_cast<void*>(0x1000), &early, 0, 0);  // no timer: ignored
  }));
}

TEST_F(W32ThreadPoolTest, WaitsCallBackOnceWithTheirResult) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    const uint64_t event = ApiCoreSynchV110::CreateEventA(nullptr, 0, 0, nullptr);
    Calls signalled, timedOut;
    void* first = nullptr;
    void* second = nullptr;
    // The 100 ms timeout is far longer than the 20 ms sleep below, so a callback seen during that
    // sleep could not come from the timeout.
    ASSERT_EQ(ApiCoreThreadpool::RegisterWaitForSingleObject(&first, event,
                                                             reinterpret_cast<void*>(&queueCallback), &signalled,
                                                             100, 0),
              1);
    ApiCoreSynchV120::Sleep(20);
    EXPECT_EQ(signalled.count.load(), 0);
    ApiCoreSynchV110::SetEvent(event);
    EXPECT_TRUE(awaitCount(signalled, 1));
    EXPECT_EQ(signalled.flag.load(), 0) << "(context, FALSE)";
    const uint64_t never = ApiCoreSynchV110::CreateEventA(nullptr, 0, 0, nullptr);
    ApiCoreThreadpool::RegisterWaitForSingleObject(&second, never, reinterpret_cast<void*>(&queueCallback), &timedOut,
                                                   100, 0);
    EXPECT_TRUE(awaitCount(timedOut, 1));
    EXPECT_EQ(timedOut.flag.load(), 1) << "(context, TRUE)";
    // Longer than the 100 ms timeout of both waits, so a wait that stayed armed after its first
    // callback would raise its count to 2.
    ApiCoreSynchV120::Sleep(150);
    EXPECT_EQ(signalled.count.load(), 1);
    EXPECT_EQ(timedOut.count.load(), 1) << "a wait calls back once";
    EXPECT_EQ(ApiCoreThreadpool::UnregisterWaitEx(first, 0), 1);
    EXPECT_EQ(ApiCoreThreadpool::UnregisterWaitEx(second, uint64_t(-1)), 1);

    Calls ready, late;
    // Already signalled when created, so the wait completes without a SetEvent. The null timeout
    // passed below means an infinite wait.
    const uint64_t set = ApiCoreSynchV110::CreateEventA(nullptr, 1, 1, nullptr);
    void* wait = ApiCoreThreadpool::CreateThreadpoolWait(reinterpret_cast<void*>(&waitCallback), &ready, nullptr);
    ApiCoreThreadpool::SetThreadpoolWait(wait, set, nullptr);
    EXPECT_TRUE(awaitCount(ready, 1));
    EXPECT_EQ(ready.result.load(), 0u);
    EXPECT_EQ(ready.object, wait) << "(null, context, wait, 0)";
    void* other = ApiCoreThreadpool::CreateThreadpoolWait(reinterpret_cast<void*>(&waitCallback), &late, nullptr);
    const int64_t oneMs = relativeMs(1);
    // The event called never is not set anywhere in this test, so this wait can only end by its 1
    // ms timeout.
    ApiCoreThreadpool::SetThreadpoolWait(other, never, &oneMs);
    EXPECT_TRUE(awaitCount(late, 1));
    EXPECT_EQ(late.result.load(), 0x102u);
    ApiCoreThreadpool::CloseThreadpoolWait(wait);
    ApiCoreThreadpool::CloseThreadpoolWait(other);
  }));
}

}  // namespace
}  // namespace orvane_test
