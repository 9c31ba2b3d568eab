// Thread-local storage and the process and thread queries of kernel DLLs,
// called at task level: slots are per Win32 thread, indexes per process,
// and bad indexes answer as the Win32 functions do.
#include "w32_task_fixture.h"

#include "w32/core/heapexports.h"
#include "w32/core/processthreadsexports.h"
#include "w32/core/synchexports.h"
#include "w32/core/w32thread.h"

#include <atomic>
#include <vector>

namespace orvane_test {
namespace {

using QXC::W32::ApiCoreHeap;
using QXC::W32::ApiCoreProcessThreads;
using W32ProcessThreads = W32TaskFixture;

// An index freed in the middle is the next one handed out: with 0, 1 and 2 taken, freeing 1 makes
// the following TlsAlloc answer 1 rather than 3.
TEST_F(W32ProcessThreads, TlsIndexesAreTheLowestFreeAndRunOutAtSixtyFour) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 0u);
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 1u);
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 2u);
    // The value is stored so that the reused index can be seen to have lost it; without it the
    // null read further down would prove nothing.
    EXPECT_EQ(ApiCoreProcessThreads::TlsSetValue(1, reinterpret_cast<void*>(0x1234)), 1);
    EXPECT_EQ(ApiCoreProcessThreads::TlsFree(1), 1);
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 1u);
    EXPECT_EQ(ApiCoreProcessThreads::TlsGetValue(1), nullptr) << "a new index starts cleared";
    EXPECT_EQ(ApiCoreProcessThreads::TlsFree(40), 0) << "never allocated";
    // Indexes 0 to 2 are held at this point, so 61 more calls take 3 to 63, and the next one
    // answers 0xFFFFFFFF.
    for (uint32_t i = 3; i < 64; ++i) EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), i);
    EXPECT_EQ(ApiCoreProcessThreads::TlsAlloc(), 0xFFFFFFFFu);
    EXPECT_EQ(ApiCoreHeap::HeapCreate(0, 0, 0), nullptr) << "a heap needs an index of its own";
    // Returns every index, the reused 1 included, so none stays taken; 64 is the first value past
    // the range and is refused.
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(ApiCoreProcessThreads::TlsFree(i), 1);
    EXPECT_EQ(ApiCoreProcessThreads::TlsFree(64), 0);
  }));
}

TEST_F(W32ProcessThreads, BadIndexesAnswerAsTheirFunctions) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    QXC::Task* task = QXC::Task::current();
    // 64 is the first index out of range, and 0xFFFFFFFF is what a failed TlsAlloc answers, so a
    // caller that did not check it ends up here.
    for (uint32_t index : {64u, 0xFFFFFFFFu}) {
      task->lastError = 0;
      EXPECT_EQ(ApiCoreProcessThreads::TlsGetValue(index), nullptr);
      EXPECT_EQ(task->lastError, 5u) << index;
      // 77 is a marker no call here sets: finding it afterwards shows that TlsSetValue reports a
      // bad index by its result alone.
      task->lastError = 77;
      EXPECT_EQ(ApiCoreProcessThreads::TlsSetValue(index, task), 0);
      EXPECT_EQ(task->lastError, 77u) << "left as it was";
    }
    // An unset slot and a bad index both read as null, so only the last error tells them apart: 0
    // here, 5 in the loop above.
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
  // Starts non-null, so the null expected below must come from the other task's TlsGetValue.
  void* seenByOther = reinterpret_cast<void*>(1);
  ASSERT_TRUE(onTask([&] {
    index = ApiCoreProcessThreads::TlsAlloc();
    EXPECT_EQ(ApiCoreProcessThreads::TlsSetValue(index, &index), 1);
    mineId = ApiCoreProcessThreads::GetCurrentThreadId();
    EXPECT_EQ(ApiCoreProcessThreads::GetCurrentThreadId(), mineId) << "the same id on every call";
  }));
  onOtherTask([&] {
    seenByOther = ApiCoreProcessThreads::TlsGetValue(index);
    // Writes to the same index from the second thread; the last check of the test then finds the
    // first thread's &index still in place.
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
    // A handle that is no pseudo handle answers its low 32 bits as the id: 0x100000022 loses its
    // upper part and leaves 0x22.
    EXPECT_EQ(ApiCoreProcessThreads::GetProcessId(0x100000022), 0x22u);
    EXPECT_EQ(ApiCoreProcessThreads::GetPriorityClass(0), 0x100u);
    // Terminating the own process is refused with 0, and the queries after it still run.
    EXPECT_EQ(ApiCoreProcessThreads::TerminateProcess(uint64_t(-1), 3), 0);
    uint8_t info[104];
    // The fill pattern makes sure that the 104 read from the first four bytes was written by the
    // call.
    std::memset(info, 0xEE, sizeof info);
    ApiCoreProcessThreads::GetStartupInfoW(info);
    uint32_t cb;
    std::memcpy(&cb, info, 4);
    EXPECT_EQ(cb, 104u);
  }));
}

using QXC::W32::ApiCoreSynchV110;
constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kWaitTimeout = 0x102;

// Shared between a test and the thread it creates. It lives on the creating task's stack, so the
// creator has to wait for the thread to end before its body returns.
struct ThreadRun {
  std::atomic<int> entered{0};
  uint32_t tlsIndex = 0;
  void* tlsSeen = reinterpret_cast<void*>(1);
  uint32_t id = 0;
};

// The thread routine is entered with the Windows x64 calling convention, hence the attribute. Its
// result of 7 is what the exit code check compares against.
uint32_t __attribute__((ms_abi)) threadBody(void* parameter) {
  auto* run = static_cast<ThreadRun*>(parameter);
  run->tlsSeen = ApiCoreProcessThreads::TlsGetValue(run->tlsIndex);
  ApiCoreProcessThreads::TlsSetValue(run->tlsIndex, run);
  run->id = ApiCoreProcessThreads::GetCurrentThreadId();
  // Counted last, so a count of 1 means the fields above are already filled in.
  run->entered.fetch_add(1);
  return 7;
}

TEST_F(W32ProcessThreads, ACreatedThreadRunsOnItsOwnTaskWithItsOwnSlots) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    EXPECT_EQ(ApiCoreProcessThreads::CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
    ThreadRun run;
    run.tlsIndex = ApiCoreProcessThreads::TlsAlloc();
    // Set before the thread exists, so a value passed on to new threads would show up in tlsSeen.
    ApiCoreProcessThreads::TlsSetValue(run.tlsIndex, &running);
    uint32_t id = 0;
    const uint64_t handle =
        ApiCoreProcessThreads::CreateThread(nullptr, 0, reinterpret_cast<void*>(&threadBody), &run, 0, &id);
    ASSERT_NE(handle, 0u);
    EXPECT_NE(id, 0u) << "known when CreateThread returns";
    EXPECT_NE(id, ApiCoreProcessThreads::GetCurrentThreadId());
    EXPECT_EQ(ApiCoreProcessThreads::GetThreadId(handle), id);
    // The plain fields of run are read only after this wait, when the thread no longer writes
    // them.
    EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(handle, kInfinite), 0u) << "the wait ends with the thread";
    EXPECT_EQ(run.entered.load(), 1);
    EXPECT_EQ(run.id, id);
    EXPECT_EQ(run.tlsSeen, nullptr) << "a new thread's slots start cleared";
    EXPECT_EQ(ApiCoreProcessThreads::TlsGetValue(run.tlsIndex), &running) << "the creator's value stays";
    // 99 shows that the call stores a code: it becomes 0, although the routine returned 7.
    uint32_t code = 99;
    EXPECT_EQ(ApiCoreProcessThreads::GetExitCodeThread(handle, &code), 1);
    EXPECT_EQ(code, 0u) << "the exit code is not kept";
    EXPECT_EQ(ApiCoreProcessThreads::GetExitCodeThread(handle, nullptr), 0);
    // The thread has already ended, yet its id can still be opened while the first handle exists,
    // and gives a second, distinct handle.
    const uint64_t opened = ApiCoreProcessThreads::OpenThread(0, 0, id);
    EXPECT_NE(opened, 0u);
    EXPECT_NE(opened, handle);
    EXPECT_EQ(ApiCoreProcessThreads::GetThreadId(opened), id);
    const uint64_t self = ApiCoreProcessThreads::OpenThread(0, 0, ApiCoreProcessThreads::GetCurrentThreadId());
    EXPECT_EQ(ApiCoreProcessThreads::GetThreadId(self), ApiCoreProcessThreads::GetCurrentThreadId());
    EXPECT_EQ(ApiCoreProcessThreads::SuspendThread(self), 0xFFFFFFFFu) << "not the calling thread itself";
    EXPECT_EQ(ApiCoreProcessThreads::ResumeThread(self), 0xFFFFFFFFu);
    // -1 is the process pseudo handle and names no thread, while -2 resolves to the calling
    // thread.
    EXPECT_EQ(ApiCoreProcessThreads::GetThreadId(uint64_t(-1)), 0u);
    EXPECT_EQ(ApiCoreProcessThreads::GetThreadId(uint64_t(-2)), ApiCoreProcessThreads::GetCurrentThreadId());
    EXPECT_EQ(ApiCoreProcessThreads::SuspendThread(uint64_t(-2)), 0xFFFFFFFFu);
    EXPECT_EQ(ApiCoreProcessThreads::GetThreadId(0x1234), 0u) << "no handle";
  }));
}

// Suspends nest, and both calls answer the count before their change. Created suspended, the
// thread starts at 1; SuspendThread answers 1 and makes it 2, the first ResumeThread answers 2 and
// leaves 1, the second answers 1 and lets it run.
TEST_F(W32ProcessThreads, ASuspendedThreadWaitsForItsLastResume) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    ThreadRun run;
    run.tlsIndex = ApiCoreProcessThreads::TlsAlloc();
    uint32_t id = 0;
    // Flag 0x4 is CREATE_SUSPENDED; the id is filled in although the routine has not started.
    const uint64_t handle =
        ApiCoreProcessThreads::CreateThread(nullptr, 0, reinterpret_cast<void*>(&threadBody), &run, 0x4, &id);
    ASSERT_NE(handle, 0u);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(handle, 20), kWaitTimeout);
    EXPECT_EQ(run.entered.load(), 0) << "not in its routine while suspended";
    EXPECT_EQ(ApiCoreProcessThreads::SuspendThread(handle), 1u);
    EXPECT_EQ(ApiCoreProcessThreads::ResumeThread(handle), 2u);
    // One suspend is still outstanding after the first resume, so the wait must time out again.
    EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(handle, 20), kWaitTimeout);
    EXPECT_EQ(run.entered.load(), 0);
    EXPECT_EQ(ApiCoreProcessThreads::ResumeThread(handle), 1u);
    EXPECT_EQ(ApiCoreSynchV110::WaitForSingleObject(handle, kInfinite), 0u);
    EXPECT_EQ(run.entered.load(), 1);
    EXPECT_EQ(ApiCoreProcessThreads::ResumeThread(handle), 0xFFFFFFFFu) << "an ended thread has no task";
  }));
}

}  // namespace
}  // namespace orvane_test
