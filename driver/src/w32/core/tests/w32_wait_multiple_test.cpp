// kernel32's WaitForMultipleObjects at task level while other threads
// signal its objects: a thread sets the stop event just before it ends, so
// both objects become signalled at almost the same moment. Whichever waiter
// wins, exactly one object is taken: an auto-reset signal that came second
// is left on the event, and a wait-all takes the event only when the thread
// has ended too.
#include "w32_task_fixture.h"

#include "w32/core/coresets.h"
#include "w32/core/processthreadsexports.h"
#include "w32/core/synchexports.h"
#include "w32/core/waitmultiple.h"

#include <atomic>

namespace orvane_test {
namespace {

using QXC::W32::ApiCoreHandle;
using QXC::W32::ApiCoreProcessThreads;
using QXC::W32::ApiCoreSynchV110;
using QXC::W32::Kernel32Waits;
using W32WaitMultiple = W32TaskFixture;

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr int kRounds = 24;

struct Setter {
  uint64_t event;
  // Microseconds of work before the event is set, so the two signals meet
  // at changing places of the waiters' runs.
  int spin;
};

uint32_t __attribute__((ms_abi)) setThenEnd(void* parameter) {
  auto* setter = static_cast<Setter*>(parameter);
  for (volatile int i = 0; i < setter->spin * 100; ++i) {
  }
  ApiCoreSynchV110::SetEvent(setter->event);
  return 0;
}

uint64_t startSetter(Setter& setter) {
  return ApiCoreProcessThreads::CreateThread(nullptr, 0, reinterpret_cast<void*>(&setThenEnd), &setter, 0, nullptr);
}

TEST_F(W32WaitMultiple, AnyTakesOneObjectWhenTheEventAndTheThreadMeet) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    int byEvent = 0, byThread = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      Setter setter{ApiCoreSynchV110::CreateEventA(nullptr, 0, 0, nullptr), round % 6};
      const uint64_t handles[2] = {setter.event, startSetter(setter)};
      ASSERT_NE(handles[1], 0u);
      const uint32_t result = Kernel32Waits::WaitForMultipleObjects(2, handles, 0, 5000);
      ASSERT_TRUE(result == 0 || result == 1) << result;
      EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(handles[1], 5000), 0u) << "the thread ends";
      // The event's signal is there unless this call took it.
      EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(setter.event, 0), result == 0 ? kWaitTimeout : 0u);
      (result == 0 ? byEvent : byThread) += 1;
      ApiCoreHandle::CloseHandle(handles[1]);
      ApiCoreHandle::CloseHandle(setter.event);
    }
    EXPECT_EQ(byEvent + byThread, kRounds);
  }));
}

TEST_F(W32WaitMultiple, AllWaitsForTheThreadAndTakesTheEventOnce) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      Setter setter{ApiCoreSynchV110::CreateEventA(nullptr, 0, 0, nullptr), round % 6};
      const uint64_t handles[2] = {setter.event, startSetter(setter)};
      ASSERT_NE(handles[1], 0u);
      EXPECT_EQ(Kernel32Waits::WaitForMultipleObjects(2, handles, 1, kInfinite), 0u);
      EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(handles[1], 0), 0u) << "ended before the call returned";
      EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(setter.event, 0), kWaitTimeout) << "taken by the call";
      ApiCoreHandle::CloseHandle(handles[1]);
      ApiCoreHandle::CloseHandle(setter.event);
    }
  }));
}

TEST_F(W32WaitMultiple, AnExpiredWaitAllLeavesTheEventSignalled) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    const uint64_t go = ApiCoreSynchV110::CreateEventA(nullptr, 1, 0, nullptr);
    const uint64_t stop = ApiCoreSynchV110::CreateEventA(nullptr, 0, 1, nullptr);
    Setter setter{go, 0};
    // A thread that waits for go: it has not ended when the wait expires.
    const uint64_t waiting = ApiCoreProcessThreads::CreateThread(
        nullptr, 0, reinterpret_cast<void*>(+[](void* p) __attribute__((ms_abi)) -> uint32_t {
          return ApiCoreSynchV110::WaitForSingleObject(static_cast<Setter*>(p)->event, kInfinite);
        }),
        &setter, 0, nullptr);
    const uint64_t handles[2] = {stop, waiting};
    EXPECT_EQ(Kernel32Waits::WaitForMultipleObjects(2, handles, 1, 30), kWaitTimeout);
    EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(stop, 0), 0u) << "the event keeps its signal";
    ApiCoreSynchV110::SetEvent(stop);
    ApiCoreSynchV110::SetEvent(go);
    EXPECT_EQ(Kernel32Waits::WaitForMultipleObjects(2, handles, 1, 5000), 0u);
    for (uint64_t handle : {waiting, stop, go}) ApiCoreHandle::CloseHandle(handle);
  }));
}

TEST_F(W32WaitMultiple, CountsOutsideOneToSixtyFourFailWithInvalidParameter) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    const uint64_t event = ApiCoreSynchV110::CreateEventA(nullptr, 1, 1, nullptr);
    uint64_t handles[QXC::W32::kMaximumWaitObjects + 1];
    for (uint64_t& handle : handles) handle = event;
    for (uint32_t count : {0u, QXC::W32::kMaximumWaitObjects + 1}) {
      QXC::Task::current()->lastError = 0;
      EXPECT_EQ(Kernel32Waits::WaitForMultipleObjects(count, handles, 0, 0), kWaitFailed) << count;
      EXPECT_EQ(lastError(), 87u) << count;
    }
    EXPECT_EQ(Kernel32Waits::WaitForMultipleObjects(1, nullptr, 0, 0), kWaitFailed);
    EXPECT_EQ(Kernel32Waits::WaitForMultipleObjects(1, handles, 0, 0), 0u);
    ApiCoreHandle::CloseHandle(event);
  }));
}

}  // namespace
}  // namespace orvane_test
