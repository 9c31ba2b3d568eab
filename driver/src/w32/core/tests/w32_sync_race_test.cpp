// Real-time tasks of two kernel DLLs of one process contend on critical
// sections, SRW locks, mutexes, semaphores (unnamed, and named: each worker
// opens its own handle by the name), auto-reset events and a condition
// variable. Every worker does a read-sleep-write increment inside
// each lock, so a lock that lets two tasks in at once loses an update or is
// seen overlapping; the condition variable hands every produced item to
// exactly one consumer.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

constexpr int32_t kTaskExec = 0x100;
constexpr int32_t kNoContext = 0x8000;
constexpr int32_t kRounds = 4;
constexpr int32_t kItems = 6;
constexpr int32_t kGuardedLocks = 5;  // critical section, SRW, mutex, semaphore, event
constexpr int32_t kQueueCounter = 5;
constexpr int32_t kNamedSemaphoreCounter = 6;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

class W32SyncRace : public ActivationFixture {
 protected:
  void SetUp() override {
    // ThreadSanitizer defers the dedicated CPUs' interrupt signals and hands
    // their handler a copy of the context, which the preemptive task switch
    // rewrites: no real-time task runs under it.
    if (kUnderThreadSanitizer) GTEST_SKIP() << "the real-time dispatcher cannot run under ThreadSanitizer";
    ActivationFixture::SetUp();
    activatedByA();
    std::ifstream in(W32_RACE_PROBE_DLL, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(bytes_.empty());
  }
  // A skipped test set nothing up.
  void TearDown() override {
    if (!IsSkipped()) ActivationFixture::TearDown();
  }
  int32_t load(const char* name) {
    int32_t h = 0;
    int32_t none = 0;
    EXPECT_EQ(::QX_loadKernelFromBuffer(&h, name, bytes_.data(), int32_t(bytes_.size()), "Init", &none, 0), 0);
    return h;
  }
  static int32_t exec(int32_t h, const char* function, int32_t argument = 0) {
    int32_t args[] = {argument};
    return ::QX_execKernelFunction(h, function, args, nullptr, kTaskExec | kNoContext);
  }
  std::vector<uint8_t> bytes_;
};

TEST_F(W32SyncRace, TasksOfTwoDllsShareEveryLockWithoutLosingAnUpdate) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  const int32_t a = load("w32_race_a.dll");
  const int32_t b = load("w32_race_b.dll");
  // The second DLL works on the first one's objects and handles.
  void* sharedA = nullptr;
  void* sharedB = nullptr;
  ASSERT_EQ(::QX_getKernelFunction(a, "shared", &sharedA, 0), 0);
  ASSERT_EQ(::QX_getKernelFunction(b, "shared", &sharedB, 0), 0);
  *static_cast<void**>(sharedB) = *static_cast<void**>(sharedA);
  ASSERT_EQ(exec(a, "Setup"), 0);

  struct Run {
    int32_t dll;
    const char* function;
    int32_t argument;
  };
  const std::vector<Run> runs = {
      {a, "Worker", kRounds},   {a, "Worker", kRounds},   {b, "Worker", kRounds},   {b, "Worker", kRounds},
      {a, "Consumer", kItems},  {b, "Consumer", kItems},  {b, "Producer", kItems},  {a, "Producer", kItems},
  };
  std::vector<int32_t> results(runs.size(), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      win32::ProcessThread mine(*a_);
      results[i] = exec(runs[i].dll, runs[i].function, runs[i].argument);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(results[i], 0) << runs[i].function << " #" << i;

  const int32_t workers = 4;
  for (int32_t lock = 0; lock < kGuardedLocks; ++lock) {
    EXPECT_EQ(exec(b, "Counter", lock), workers * kRounds) << "updates lost under lock " << lock;
  }
  EXPECT_EQ(exec(b, "Counter", kNamedSemaphoreCounter), workers * kRounds) << "updates lost under the named semaphore";
  EXPECT_EQ(exec(a, "Counter", kQueueCounter), 2 * kItems);
  EXPECT_EQ(exec(a, "Consumed"), 2 * kItems) << "every item reached exactly one consumer";
  EXPECT_EQ(exec(a, "Overlaps"), 0) << "two tasks inside one lock (or a reader beside the writer)";
  // A handle closed by one DLL's task while the other DLL's task waits on it.
  int32_t waited = -1;
  int32_t closed = -1;
  std::thread waiter([&] {
    win32::ProcessThread mine(*a_);
    waited = exec(a, "WaitWhileClosed");
  });
  std::thread closer([&] {
    win32::ProcessThread mine(*a_);
    closed = exec(b, "CloseWhileWaited");
  });
  waiter.join();
  closer.join();
  EXPECT_EQ(waited, 0x102) << "the wait held its event and timed out";
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(exec(a, "SetClosed"), 0) << "the closed handle no longer names the event";
  EXPECT_EQ(exec(b, "Teardown"), 0) << "the handles of one DLL close from the other";
  EXPECT_EQ(::QX_freeKernel(b), 0);
  EXPECT_EQ(::QX_freeKernel(a), 0);
}

}  // namespace
}  // namespace orvane_test
