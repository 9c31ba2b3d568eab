// Thread-local storage and the process and thread queries of kernel DLLs,
// called at task level: slots are per Win32 thread, indexes per process,
// and bad indexes answer as the Win32 functions do.
#include "w32_task_fixture.h"

#include "w32/core/heapexports.h"
#include "w32/core/processthreadsexports.h"
#include "w32/core/w32thread.h"

#include <vector>

namespace orvane_test {
namespace {

using QXC::W32::ApiCoreHeap;
using QXC::W32::ApiCoreProcessThreads;
using W32ProcessThreads = W32TaskFixture;

TEST_F(W32ProcessThreads, TlsIndexesAreTheLowestFreeAndRunOutAtSixtyFour) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 0u);
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 1u);
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 2u);
    EXPECT_EQ(ApiCoreProcessThreads::TlsSetValue(1, reinterpret_cast<void*>(0x1234)), 1);
    EXPECT_EQ(ApiCoreProcessThreads::TlsFree(1), 1);
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 1u);
    EXPECT_EQ(ApiCoreProcessThreads::TlsGetValue(1), nullptr) << "a new index starts cleared";
    EXPECT_EQ(ApiCoreProcessThreads::TlsFree(40), 0) << "never allocated";
    for (uint32_t i = 3; i < 64; ++i) EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), i);
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 0xFFFFFFFFu);
    EXPECT_EQ(ApiCoreHeap::HeapCreate(0, 0, 0), nullptr) << "a heap needs an index of its own";
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(ApiCoreProcessThreads::TlsFree(i), 1);
    EXPECT_EQ(ApiCoreProcessThreads::TlsFree(64), 0);
  }));
}

TEST_F(W32ProcessThreads, BadIndexesAnswerAsTheirFunctions) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    QXC::Task* task = QXC::Task::current();
    for (uint32_t index : {64u, 0xFFFFFFFFu}) {
      task->lastError = 0;
      EXPECT_EQ(ApiCoreProcessThreads::TlsGetValue(index), nullptr);
      EXPECT_EQ(task->lastError, 5u) << index;
      task->lastError = 77;
      EXPECT_EQ(ApiCoreProcessThreads::TlsSetValue(index, task), 0);
      EXPECT_EQ(task->lastError, 77u) << "left as it was";
    }
    const uint32_t index = ApiCoreProcessThreads::TlsAlloc();
    task->lastError = 77;
    EXPECT_EQ(ApiCoreProcessThreads::TlsGetValue(index), nullptr);
    EXPECT_EQ(task->lastError, 0u) << "a good index clears the last error";
  }));
}

// Each Win32 thread has its own values; the index is the process's.
TEST_F(W32ProcessThreads, SlotsBelongToTheirThread) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  uint32_t index = 0, mineId = 0, otherId = 0;
  void* seenByOther = reinterpret_cast<void*>(1);
  ASSERT_TRUE(onTask([&] {
    index = ApiCoreProcessThreads::TlsAlloc();
    EXPECT_EQ(ApiCoreProcessThreads::TlsSetValue(index, &index), 1);
    mineId = ApiCoreProcessThreads::GetCurrentThreadId();
    EXPECT_EQ(ApiCoreProcessThreads::GetCurrentThreadId(), mineId) << "the same id on every call";
  }));
  onOtherTask([&] {
    seenByOther = ApiCoreProcessThreads::TlsGetValue(index);
    ApiCoreProcessThreads::TlsSetValue(index, &seenByOther);
    otherId = ApiCoreProcessThreads::GetCurrentThreadId();
  });
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_NE(mineId, 0u);
  EXPECT_NE(otherId, mineId);
  ASSERT_TRUE(onTask([&] { EXPECT_EQ(ApiCoreProcessThreads::TlsGetValue(index), &index); }));
}

TEST_F(W32ProcessThreads, PseudoHandlesAndProcessQueries) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    EXPECT_EQ(ApiCoreProcessThreads::GetCurrentProcess(), -1);
    EXPECT_EQ(ApiCoreProcessThreads::GetCurrentThread(), -2);
    const uint32_t id = ApiCoreProcessThreads::GetCurrentProcessId();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(ApiCoreProcessThreads::GetProcessId(-1), id);
    EXPECT_EQ(ApiCoreProcessThreads::GetProcessId(0x100000022), 0x22u);
    EXPECT_EQ(ApiCoreProcessThreads::GetPriorityClass(0), 0x100u);
    EXPECT_EQ(ApiCoreProcessThreads::TerminateProcess(uint64_t(-1), 3), 0);
    uint8_t info[104];
    std::memset(info, 0xEE, sizeof info);
    ApiCoreProcessThreads::GetStartupInfoW(info);
    uint32_t cb;
    std::memcpy(&cb, info, 4);
    EXPECT_EQ(cb, 104u);
  }));
}

}  // namespace
}  // namespace orvane_test
