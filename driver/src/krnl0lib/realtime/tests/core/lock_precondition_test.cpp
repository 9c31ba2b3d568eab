// Operations that must run under a lock check in debug builds that their
// caller holds it: the dispatcher's ready lists under its spin lock, the
// handle table's growth under the table's lock. A caller without the lock,
// or while another context holds it, stops the system with an internal
// error that names the lock; the holder itself goes through.
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "kernel/taskdispatcher.h"
#include "kernel/tasksync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace QXC {
namespace {

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

// Holds a lock on a thread of its own until destroyed.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(SpinLock& lock)
      : holder_([this, &lock] {
          lock.request();
          held_ = true;
          while (!done_.load()) std::this_thread::yield();
          lock.release();
        }) {
    while (!held_.load()) std::this_thread::yield();
  }
  ~HeldElsewhere() {
    done_ = true;
    holder_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> done_{false};
  std::thread holder_;
};

TEST(LockPreconditions, QueueAndHandleTableOperationsStopTheSystemUnlessTheCallerHoldsTheLock) {
  if (!kChecked) GTEST_SKIP() << "lock preconditions are checked in debug builds only";
  RealTimeDispatcher dispatcher(nullptr, nullptr, -1, 0);
  HandleSvc handles;
  Task* idle = &dispatcher.idleTask;
  struct Case {
    const char* what;
    SpinLock& lock;
    std::function<void()> operation;
    const char* failure;  // the report's message
    const char* source;   // and its source name
  };
  // In this order the operations under the lock leave both objects as they
  // were: the idle task is linked and unlinked again.
  const Case cases[] = {
      {"ready-list insert", dispatcher.spin, [&] { dispatcher._insert(idle); },
       "Assertion failed: spin held by the caller", "krnl0lib/realtime/basics_dispatcher.cpp"},
      {"ready-list unlink", dispatcher.spin, [&] { dispatcher._unlink(idle); },
       "Assertion failed: spin held by the caller", "krnl0lib/realtime/basics_dispatcher.cpp"},
      {"handle-table growth", handles.lock, [&] { handles._grow(nullptr); },
       "Assertion failed: lock held by the caller", "krnl0lib/frame/handlesvc.cpp"},
      {"freeing replaced handle arrays", handles.lock, [&] { handles._freeRetired(); },
       "Assertion failed: lock held by the caller", "krnl0lib/frame/handlesvc.cpp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool otherHolder : {false, true}) {
      SCOPED_TRACE(otherHolder ? "held by another thread" : "held by nobody");
      ReportedErrors::clear();
      {
        std::optional<HeldElsewhere> other;
        if (otherHolder) other.emplace(c.lock);
        EXPECT_THROW(c.operation(), BugCheckStop);
      }
      ASSERT_EQ(ReportedErrors::stopCount(), 1);
      ASSERT_GE(ReportedErrors::count(), 2);
      // The assertion's report comes just before the stop's own.
      const ReportedError report = ReportedErrors::recent(1);
      EXPECT_EQ(report.code, 0x10080000);
      EXPECT_STREQ(report.message, c.failure);
      EXPECT_STREQ(report.sourceFile, c.source);
      const BugCheckStop stop = ReportedErrors::lastStop();
      EXPECT_EQ(stop.code, 0x10080000u);
      EXPECT_STREQ(reinterpret_cast<const char*>(stop.p1), c.source);
      EXPECT_EQ(stop.p2, ULONG_PTR(report.line));
    }
    ReportedErrors::clear();
    {
      _SpinGuard guard(c.lock);
      EXPECT_NO_THROW(c.operation());
    }
    EXPECT_EQ(ReportedErrors::stopCount(), 0);
  }
}

}  // namespace
}  // namespace QXC
