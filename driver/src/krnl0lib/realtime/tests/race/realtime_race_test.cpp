// A call on a handle racing the close of that handle, family by family: a
// Windows thread blocks in a wait (through its proxy task, as applications
// do) or loops in calls on the handle while the test thread closes it. The
// call must come back with the close's result (or, closed before it looked,
// with the invalid handle), never hang, and never touch a freed object.
// Run under AddressSanitizer and ThreadSanitizer too.
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "kernel/tasksync.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/realtime/eventsvc.h"
#include "krnl0lib/realtime/taskapi.h"
#include "krnl0lib/realtime/tasksyncapi.h"
#include "krnl0lib/realtime/timersvc.h"
#include "krnl0lib/realtime/tests/core/task_object_fixture.h"
#include "nt/process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace QXC {
namespace {

// A thread that lent itself to a proxy task gives it back before it leaves
// its simulated CPU (the proxy stops on the virtual clock).
void _forgetThisThread() {
  if (Kernel* kernel = _kernel()) kernel->_removeThread(uint64_t(uintptr_t(PsGetCurrentThreadId())));
}

constexpr int32_t Q = 0x40000000;
constexpr int32_t kAborted = 0x10220000;
constexpr int32_t kTimedOut = 0x10230000;
constexpr int32_t kInvalid = 0x10111000;
constexpr int kRounds = 40;
// Calls of a looping family before it gives up waiting for the close.
constexpr int kLoopLimit = 100000;

// A Windows thread of the simulated PC that runs one call at a time; it
// keeps its thread record, and so its proxy task, from call to call.
class CallThread {
 public:
  CallThread() : thread_([this] { run(); }) {}
  ~CallThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void start(std::function<int32_t()> call) {
    done_ = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call_ = std::move(call);
    }
    wake_.notify_all();
  }
  bool done() const { return done_.load(); }
  int32_t result() const { return result_.load(); }

 private:
  void run() {
    machine::attachCurrentThread(0);
    for (;;) {
      std::function<int32_t()> call;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return quit_ || call_ != nullptr; });
        if (quit_) break;
        call = std::move(call_);
        call_ = nullptr;
      }
      result_ = call();
      done_ = true;
    }
    _forgetThisThread();
    machine::detachCurrentThread();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<int32_t()> call_;
  bool quit_ = false;
  std::atomic<bool> done_{true};
  std::atomic<int32_t> result_{0};
  std::thread thread_;
};

// The state a round's objects share with the calls on them.
struct Shared {
  TaskEvent never{true};  // what a task body waits on until it is removed
  std::atomic<bool> closed{false};
  std::atomic<int> entered{0};
};

int32_t _waitForever(void* pArgs, void*) {
  static_cast<Shared*>(pArgs)->never.wait(0);
  return 0;
}

// A routine that is still running when its callback is removed.
int32_t _runUntilClosed(void* pArgs, void*) {
  auto* shared = static_cast<Shared*>(pArgs);
  shared->entered++;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!shared->closed.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  return 0;
}

int32_t _nothing(void*, void*) { return 0; }

// A creation's handle, as the driver wrote it through the caller's word.
template <typename Create>
int32_t made(Create create) {
  std::unique_ptr<int32_t> out(new int32_t(0));
  EXPECT_EQ(create(out.get()), 0);
  return *out;
}

// One family: make the object (and whatever blocks the call), the call the
// other thread makes, the close, and the results the call may end with.
struct Family {
  const char* name;
  std::function<int32_t(Shared&)> create;  // the handle
  std::function<int32_t(int32_t)> call;
  std::function<void(int32_t)> close;
  std::set<int32_t> results;
};

class RealTimeRace : public TaskObjectFixture {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer defers an asynchronous signal to its next own call and
    // then hands the handler a copy of the interrupted context: the
    // dedicated CPUs' interrupts switch tasks by rewriting that context, so
    // the switch is lost and the CPU runs on with registers of another task.
    skipped_ = true;
    GTEST_SKIP() << "the real-time dispatcher's interrupts cannot run under ThreadSanitizer";
#endif
    TaskObjectFixture::SetUp();
    std::memset(&driver_, 0, sizeof driver_);
    // The Kernel gives every Windows thread its proxy task.
    kernel_ = new Kernel(&driver_);
  }
  void TearDown() override {
    if (skipped_) return;
    whileAdvancing([this] {
      caller_.reset();
      kernel_->shutdown();
      delete kernel_;
    });
    _systemStatus = nullptr;
    TaskObjectFixture::TearDown();
  }

  // Every round: the call starts, the close follows after a pause that
  // varies from none to well past the call's entry into its wait.
  void race(const Family& family) {
    SCOPED_TRACE(family.name);
    if (!caller_) caller_ = std::make_unique<CallThread>();
    std::map<int32_t, int> seen;
    for (int round = 0; round < kRounds; ++round) {
      Shared shared;
      const int32_t handle = family.create(shared);
      ASSERT_NE(handle, 0);
      caller_->start([&family, handle] { return family.call(handle); });
      const auto pause = std::chrono::microseconds((round % 8) * (round % 8) * 40);
      const auto until = std::chrono::steady_clock::now() + pause;
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
      // A close, and the deletion that the call's hold put off until the call
      // returns, may wait on the virtual clock (a task's end): it runs on
      // while both are under way.
      bool returned = false;
      whileAdvancing([&] {
        family.close(handle);
        shared.closed = true;
        returned = eventually([&] { return caller_->done(); });
        _forgetThisThread();
      });
      if (!returned) {
        // A call that never comes back cannot be cleaned up after.
        std::fprintf(stderr, "%s: the call did not return after the close (round %d)\n", family.name, round);
        std::fflush(stderr);
        std::_Exit(1);
      }
      const int32_t result = caller_->result();
      seen[result]++;
      EXPECT_TRUE(family.results.count(result) != 0) << "round " << round << " result " << std::hex << result;
      // A handle that was closed names nothing any more.
      EXPECT_EQ(family.call(handle), kInvalid);
    }
    for (const auto& [result, count] : seen) std::printf("  %s: %08x x%d\n", family.name, unsigned(result), count);
  }

  // A task mutex (or quick mutex) owned by this thread's proxy task, so
  // that the other thread's request waits.
  static int32_t owned(int32_t handle, std::function<int32_t(int32_t)> request) {
    EXPECT_EQ(request(handle), 0);
    return handle;
  }

  DRIVER_OBJECT driver_;
  Kernel* kernel_ = nullptr;
  std::unique_ptr<CallThread> caller_;
  bool skipped_ = false;
};

TEST_F(RealTimeRace, WaitsOnTaskSyncObjectsEndWithTheAbortWhenTheObjectIsRemoved) {
  const std::set<int32_t> aborted{kAborted, kInvalid};
  const Family families[] = {
      {"task event",
       [](Shared&) {
         return made([&](int32_t* h) { return QX_createTaskEvent(h, nullptr, 0); });
       },
       [](int32_t h) { return QX_waitForTaskEvent(h, 0, Q); }, [](int32_t h) { QX_removeTaskEvent(h, Q); }, aborted},
      {"task mutex",
       [](Shared&) {
         const int32_t h = made([&](int32_t* out) { return QX_createTaskMutex(out, nullptr, 0); });
         return owned(h, [](int32_t m) { return QX_requestTaskMutex(m, 0, 0); });
       },
       [](int32_t h) { return QX_requestTaskMutex(h, 0, Q); }, [](int32_t h) { QX_removeTaskMutex(h, Q); }, aborted},
      {"read-write lock",
       [](Shared&) {
         const int32_t h =
             made([&](int32_t* out) { return QX_createTaskMutex(out, nullptr, int32_t(kTaskMutexReadWrite)); });
         return owned(h, [](int32_t m) { return QX_requestTaskMutex(m, 0, 0); });
       },
       [](int32_t h) { return QX_requestTaskMutex(h, 0, Q | int32_t(kTaskMutexShared)); },
       [](int32_t h) { QX_removeTaskMutex(h, Q); }, aborted},
      {"task semaphore",
       [](Shared&) {
         return made([&](int32_t* h) { return QX_createTaskSemaphore(h, nullptr, 1, 0, 0); });
       },
       [](int32_t h) { return QX_requestTaskSemaphore(h, 1, 0, Q); },
       [](int32_t h) { QX_removeTaskSemaphore(h, Q); }, aborted},
      {"simple task semaphore",
       [](Shared&) {
         return made(
             [&](int32_t* h) { return QX_createTaskSemaphore(h, nullptr, 1, 0, int32_t(kTaskSemaphoreSimple)); });
       },
       [](int32_t h) { return QX_requestTaskSemaphore(h, 1, 0, Q); },
       [](int32_t h) { QX_removeTaskSemaphore(h, Q); }, aborted},
      // Every failed take is a time-out.
      {"take of a task semaphore",
       [](Shared&) {
         return made([&](int32_t* h) { return QX_createTaskSemaphore(h, nullptr, 1, 0, 0); });
       },
       [](int32_t h) { return QX_takeTaskSemaphore(h, 1, 0, Q); }, [](int32_t h) { QX_removeTaskSemaphore(h, Q); },
       {kTimedOut, kInvalid}},
      {"obsolete semaphore",
       [](Shared&) {
         return made([&](int32_t* h) { return QX_createSemaphore(h, 1, 0, Q); });
       },
       [](int32_t h) { return QX_requestSemaphore(h | Q, 0); }, [](int32_t h) { QX_removeSemaphore(h | Q); },
       aborted},
      {"quick mutex of task level",
       [](Shared&) {
         const int32_t h = made([&](int32_t* out) { return QX_createQuickMutex(out, QX_TASK_LEVEL, QXF_KERNEL_EXEC); });
         return owned(h, [](int32_t m) { return QX_requestQuickMutex(m); });
       },
       [](int32_t h) { return QX_requestQuickMutex(h | Q); }, [](int32_t h) { QX_removeQuickMutex(h | Q); }, aborted},
  };
  for (const Family& family : families) race(family);
}

TEST_F(RealTimeRace, WaitsOnEventsEndAsClosedWhenTheEventIsClosed) {
  // "Event is already closed." and the invalid handle share their code.
  const Family families[] = {
      {"Windows event",
       [](Shared&) {
         return made([&](int32_t* h) { return QX_createEvent(h, nullptr, 0); });
       },
       [](int32_t h) { return QX_waitForEvent(h, Q, 0); }, [](int32_t h) { QX_closeEvent(h | Q); }, {kInvalid}},
      {"task event behind an event handle",
       [](Shared&) {
         return made([&](int32_t* h) { return QX_createEvent(h, nullptr, QXF_KERNEL_EXEC); });
       },
       [](int32_t h) { return QX_waitForEvent(h, Q, 0); }, [](int32_t h) { QX_closeEvent(h | Q); }, {kInvalid}},
  };
  for (const Family& family : families) race(family);
}

TEST_F(RealTimeRace, CallsOnTasksCallbacksAndTimersSurviveTheirRemoval) {
  int32_t signal = 0;  // what the timers signal, made once
  const Family families[] = {
      // The join ends with the task's end.
      {"join of a task",
       [](Shared& shared) {
         return made([&](int32_t* h) {
           return QX_createTaskDirect(h, "t", reinterpret_cast<void*>(&_waitForever), &shared, 20, 0);
         });
       },
       [](int32_t h) { return QX_waitForTask(h, 0, Q); }, [](int32_t h) { QX_removeTask(h | Q); },
       {0, kAborted, kInvalid}},
      {"routine of a callback",
       [](Shared& shared) {
         return made([&](int32_t* h) {
           return QX_createCallBack(h, &_runUntilClosed, &shared, int32_t(kCallBackRing0), 0);
         });
       },
       [](int32_t h) { return QX_execCallBack(h, nullptr, Q); }, [](int32_t h) { QX_removeCallBack(h | Q); },
       {0, kInvalid}},
      {"start and stop of a timer",
       [&signal](Shared&) {
         if (signal == 0) {
           signal = made([](int32_t* out) {
             return QX_createCallBack(out, &_nothing, nullptr, int32_t(kCallBackRing0) | Q, 0);
           });
         }
         return made([&](int32_t* h) { return QX_createTimer(h, 10000000, signal, QXF_DONT_START); });
       },
       [](int32_t h) {
         for (int i = 0; i < kLoopLimit; ++i) {
           if (int32_t code = QX_startTimer(h, Q, 10000000)) return code;
           if (int32_t code = QX_stopTimer(h | Q)) return code;
         }
         return 0;
       },
       [](int32_t h) { QX_removeTimer(h | Q); }, {kInvalid}},
  };
  for (const Family& family : families) race(family);
}

}  // namespace
}  // namespace QXC
