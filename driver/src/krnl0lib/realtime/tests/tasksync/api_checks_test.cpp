// The argument checks of the task synchronisation functions, sent through the
// user-mode library: each bad parameter gives its code and text, the quiet
// bit skips the checks but not the handle lookups, a handle of another kind
// or another process is refused, and a failed creation leaves handle 0.
#include "api_case_table.h"

#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/realtime/tasksyncapi.h"

#include <functional>
#include <string>

namespace orvane_test {
namespace {

// Sends wrong arguments through the QX_ functions from a thread of one client process and compares
// the code and text of each failure. SetUp() makes one object of each kind, and the rows then pass
// these handles to functions that want another kind. A call goes through two stages: argument
// checks, which give 0x1006n000 for parameter n, and handle lookups, which give 0x1011n000. Or-ing
// Q into the flags skips most of the first stage, so a row with Q usually shows the code of the
// second. The last tests use the same handles from another process and after their removal.
constexpr int32_t Q = QX_FLAG_QUIET;

class TaskSyncChecks : public ApiCaseFixture {
 protected:
  void SetUp() override {
    ApiCaseFixture::SetUp();
    openClients(true);
    // The objects belong to the process that creates them, so they are made on a thread of app_;
    // the test with other_ depends on that.
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_createTaskEvent(&event_, "event", 0), 0);
    ASSERT_EQ(QX_createTaskMutex(&mutex_, "mutex", 0), 0);
    // Room for 4 units with 2 free at the start.
    ASSERT_EQ(QX_createTaskSemaphore(&semaphore_, "semaphore", 4, 2, 0), 0);
    // This function has no name parameter; its object is of a different kind from the task
    // semaphore, and neither kind's functions accept the other's handle.
    ASSERT_EQ(QX_createSemaphore(&old_, 4, 2, Q), 0);
    // A handle of 0 would make the wrong-kind rows fail in the argument check instead of the
    // lookup, so SetUp() stops here.
    ASSERT_TRUE(event_ != 0 && mutex_ != 0 && semaphore_ != 0 && old_ != 0);
  }

  int32_t event_ = 0, mutex_ = 0, semaphore_ = 0, old_ = 0;
  // The timer functions take the start time by address, so these values have to be objects that
  // are still alive when run() calls the rows.
  const int64_t zero_ = 0, later_ = 10000;
  const int64_t earliest_ = INT64_MIN, latest_ = INT64_MAX;
};

// The "Bad value" texts belong to the argument checks and the "Invalid handle" texts to the
// lookups. The constants cover the parameters that several rows share; the other texts are written
// out in their rows.
constexpr const char* kEventNull = "Bad value for 1st parameter 'hEvent' (hEvent == QX_INVALID_HANDLE)";
constexpr const char* kEventInvalid = "Invalid handle for 1st parameter 'hEvent'";
constexpr const char* kMutexNull = "Bad value for 1st parameter 'hMutex' (hMutex == QX_INVALID_HANDLE)";
constexpr const char* kMutexInvalid = "Invalid handle for 1st parameter 'hMutex'";
constexpr const char* kSemNull = "Bad value for 1st parameter 'hSemaphore' (hSemaphore == QX_INVALID_HANDLE)";
constexpr const char* kSemInvalid = "Invalid handle for 1st parameter 'hSemaphore'";
constexpr const char* kSemTimeout = "Bad value for 3rd parameter 'timeout' (timeout < -1)";
constexpr const char* kOldNull = "Bad value for 1st parameter 'hSemaphoreOld' (hSemaphoreOld == QX_INVALID_HANDLE)";
constexpr const char* kOldInvalid = "Invalid handle for 1st parameter 'hSemaphoreOld'";
constexpr const char* kTaskNull = "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)";
constexpr const char* kTaskInvalid = "Invalid handle for 1st parameter 'hTask'";

TEST_F(TaskSyncChecks, EventFunctions) {
  using F = std::function<int32_t(int32_t, int32_t)>;
  // Brought to one shape, handle and flags, so that the loop below can send the same four rows
  // through each function. The wait uses time-out -1, which passes the check for values below -1.
  const struct {
    const char* name;
    F call;
  } functions[] = {
      {"remove", [](int32_t h, int32_t f) { return QX_removeTaskEvent(h, f); }},
      {"set", [](int32_t h, int32_t f) { return QX_setTaskEvent(h, f); }},
      {"reset", [](int32_t h, int32_t f) { return QX_resetTaskEvent(h, f); }},
      {"pulse", [](int32_t h, int32_t f) { return QX_pulseTaskEvent(h, f); }},
      {"wait", [](int32_t h, int32_t f) { return QX_waitForTaskEvent(h, -1, f); }},
  };
  // The out pointer is checked even with the quiet bit: both create rows give 0x10061000, but the
  // quiet one names no text.
  std::vector<Case> cases = {
      {"create, no out pointer", [] { return QX_createTaskEvent(nullptr, "e", 0); }, 0x10061000,
       "Bad value for 1st parameter 'phEvent' (phEvent == null)"},
      {"create quiet, no out pointer", [] { return QX_createTaskEvent(nullptr, "e", Q); }, 0x10061000, nullptr},
      {"wait, timeout -2", [this] { return QX_waitForTaskEvent(event_, -2, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'timeout' (timeout < -1)"},
      // Quiet: the time-out goes unchecked, the handle is still looked up.
      {"wait quiet, timeout -2, mutex handle", [this] { return QX_waitForTaskEvent(mutex_, -2, Q); }, 0x10111000,
       kEventInvalid},
  };
  for (const auto& f : functions) {
    // Copied so that the stored lambdas own the function instead of referring to the loop
    // variable.
    F call = f.call;
    cases.push_back({f.name, [call] { return call(0, 0); }, 0x10061000, kEventNull});
    // Quiet, handle 0 is not stopped by the argument check and fails one stage later, so the code
    // changes from 0x10061000 to 0x10111000.
    cases.push_back({f.name, [call] { return call(0, Q); }, 0x10111000, kEventInvalid});
    cases.push_back({f.name, [call, this] { return call(mutex_, 0); }, 0x10111000, kEventInvalid});
    // A handle of the wrong kind gives the same code with and without the quiet bit, because the
    // lookup is never skipped.
    cases.push_back({f.name, [call, this] { return call(semaphore_, Q); }, 0x10111000, kEventInvalid});
  }
  run(*app_, cases);
}

TEST_F(TaskSyncChecks, MutexFunctions) {
  // The quiet request has two faults, time-out -2 and a semaphore handle. The code is that of the
  // handle, which shows that the time-out went unchecked; the same time-out without the quiet bit
  // gives 0x10062000.
  run(*app_, {
      {"create, no out pointer", [] { return QX_createTaskMutex(nullptr, "m", 0); }, 0x10061000,
       "Bad value for 1st parameter 'phMutex' (phMutex == null)"},
      {"remove 0", [] { return QX_removeTaskMutex(0, 0); }, 0x10061000, kMutexNull},
      {"remove event", [this] { return QX_removeTaskMutex(event_, 0); }, 0x10111000, kMutexInvalid},
      {"request 0", [] { return QX_requestTaskMutex(0, 0, 0); }, 0x10061000, kMutexNull},
      {"request timeout -2", [this] { return QX_requestTaskMutex(mutex_, -2, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'timeout' (timeout < -1)"},
      {"request quiet, semaphore", [this] { return QX_requestTaskMutex(semaphore_, -2, Q); }, 0x10111000,
       kMutexInvalid},
      {"release 0", [] { return QX_releaseTaskMutex(0, 0); }, 0x10061000, kMutexNull},
      {"release quiet 0", [] { return QX_releaseTaskMutex(0, Q); }, 0x10111000, kMutexInvalid},
      {"release event", [this] { return QX_releaseTaskMutex(event_, 0); }, 0x10111000, kMutexInvalid},
  });
}

TEST_F(TaskSyncChecks, SemaphoreFunctions) {
  int32_t h = 0;
  // When two arguments are wrong, the first one decides. "give 0" also passes an event as the
  // task, and "give through an event" has the wrong kind in both places, yet both report parameter
  // 1. A wrong task handle shows up, as 0x10112000, once the semaphore handle is good.
  run(*app_, {
      {"create, no out pointer", [] { return QX_createTaskSemaphore(nullptr, "s", 1, 0, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phSemaphore' (phSemaphore == null)"},
      {"create, maximum 0", [&h] { return QX_createTaskSemaphore(&h, "s", 0, 0, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'maximumCount' (maximumCount <= 0)"},
      {"create, 5 of 6", [&h] { return QX_createTaskSemaphore(&h, "s", 5, 6, 0); }, 0x10064000,
       "Bad value for 4th parameter 'initialCount' (initialCount > maximumCount)"},
      // Without checks no semaphore without units is made either, silently.
      {"create quiet, maximum 0", [&h] { return QX_createTaskSemaphore(&h, "s", 0, 0, Q); }, 0x10063000, nullptr},
      {"remove 0", [] { return QX_removeTaskSemaphore(0, 0); }, 0x10061000, kSemNull},
      {"remove old semaphore", [this] { return QX_removeTaskSemaphore(old_, 0); }, 0x10111000, kSemInvalid},
      {"request 0", [] { return QX_requestTaskSemaphore(0, 1, 0, 0); }, 0x10061000, kSemNull},
      {"request timeout -2", [this] { return QX_requestTaskSemaphore(semaphore_, 1, -2, 0); }, 0x10063000,
       kSemTimeout},
      {"request quiet, event", [this] { return QX_requestTaskSemaphore(event_, 1, -2, Q); }, 0x10111000,
       kSemInvalid},
      {"release 0", [] { return QX_releaseTaskSemaphore(0, 1, 0); }, 0x10061000, kSemNull},
      {"release mutex", [this] { return QX_releaseTaskSemaphore(mutex_, 1, 0); }, 0x10111000, kSemInvalid},
      {"give 0", [this] { return QX_giveTaskSemaphore(0, event_, 1, 0); }, 0x10061000, kSemNull},
      {"give to task 0", [this] { return QX_giveTaskSemaphore(semaphore_, 0, 1, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'hTask' (hTask == QX_INVALID_HANDLE)"},
      {"give through an event", [this] { return QX_giveTaskSemaphore(event_, event_, 1, 0); }, 0x10111000,
       kSemInvalid},
      // An event handle is no task handle.
      {"give to an event", [this] { return QX_giveTaskSemaphore(semaphore_, event_, 1, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hTask'"},
      {"give quiet to task 0", [this] { return QX_giveTaskSemaphore(semaphore_, 0, 1, Q); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hTask'"},
      {"take 0", [] { return QX_takeTaskSemaphore(0, 1, 0, 0); }, 0x10061000, kSemNull},
      {"take timeout -2", [this] { return QX_takeTaskSemaphore(semaphore_, 1, -2, 0); }, 0x10063000, kSemTimeout},
      {"take quiet, mutex", [this] { return QX_takeTaskSemaphore(mutex_, 1, -2, Q); }, 0x10111000, kSemInvalid},
  });
  // The failed creations were given the address of h, and none of them left a handle in it.
  EXPECT_EQ(h, 0);
}

TEST_F(TaskSyncChecks, ObsoleteSemaphoreFunctions) {
  int32_t h = 0;
  // Remove, request and release have no flags parameter here, so the quiet bit travels inside the
  // handle. Q alone is therefore handle 0 with the quiet bit: it passes the argument check and
  // fails the lookup. event_ | Q is looked up as event_.
  run(*app_, {
      {"create, no out pointer", [] { return QX_createSemaphore(nullptr, 1, 0, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phSemaphoreOld' (phSemaphoreOld == null)"},
      {"create, maximum 0", [&h] { return QX_createSemaphore(&h, 0, 0, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'maxCount' (maxCount <= 0)"},
      {"create, 3 of 2", [&h] { return QX_createSemaphore(&h, 2, 3, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'initCount' (initCount > maxCount)"},
      {"remove 0", [] { return QX_removeSemaphore(0); }, 0x10061000, kOldNull},
      {"remove quiet 0", [] { return QX_removeSemaphore(Q); }, 0x10111000, kOldInvalid},
      {"remove task semaphore", [this] { return QX_removeSemaphore(semaphore_); }, 0x10111000, kOldInvalid},
      {"request 0", [] { return QX_requestSemaphore(0, 0); }, 0x10061000, kOldNull},
      {"request quiet, event", [this] { return QX_requestSemaphore(event_ | Q, 0); }, 0x10111000, kOldInvalid},
      {"release 0", [] { return QX_releaseSemaphore(0); }, 0x10061000, kOldNull},
      {"release task semaphore", [this] { return QX_releaseSemaphore(semaphore_); }, 0x10111000, kOldInvalid},
  });
  EXPECT_EQ(h, 0);
}

TEST_F(TaskSyncChecks, SignalTimerAndSpeedLoopFunctions) {
  // Most timer rows pass an event as the task on purpose, since that shows the order of the
  // checks: a bad period, an unreadable start time or one out of range is reported before the
  // handle is looked up. The range of the start time is checked even with the quiet bit, as the
  // row with INT64_MAX shows, while the rule against no time and no period is skipped.
  run(*app_, {
      {"signal 0", [] { return QX_signalTask(0, 0); }, 0x10061000, kTaskNull},
      {"signal an event", [this] { return QX_signalTask(event_, 0); }, 0x10111000, kTaskInvalid},
      {"signal quiet 0", [] { return QX_signalTask(0, Q); }, 0x10111000, kTaskInvalid},
      {"start 0", [this] { return QX_startTaskTimer(0, &later_, 10, 0); }, 0x10061000, kTaskNull},
      {"start, no time and no period", [this] { return QX_startTaskTimer(event_, &zero_, 0, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'period' (startTime == 0 && period == 0)"},
      {"start, negative period", [this] { return QX_startTaskTimer(event_, &later_, -1, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'period' (period < 0)"},
      {"start on an event", [this] { return QX_startTaskTimer(event_, &later_, 10, 0); }, 0x10111000, kTaskInvalid},
      {"start quiet, no time and no period", [this] { return QX_startTaskTimer(mutex_, &zero_, 0, Q); }, 0x10111000,
       kTaskInvalid},
      {"start, unreadable start time", [this] { return QX_startTaskTimer(event_, nullptr, 10, 0); }, 0x10090000,
       nullptr},
      {"start, the earliest start time", [this] { return QX_startTaskTimer(event_, &earliest_, 10, 0); },
       0x10062000, "Bad value for 2nd parameter 'startTime' (startTime out of range)"},
      {"start quiet, the latest start time", [this] { return QX_startTaskTimer(event_, &latest_, 0, Q); },
       0x10062000, nullptr},
      {"stop 0", [] { return QX_stopTaskTimer(0, 0); }, 0x10061000, kTaskNull},
      {"stop a semaphore", [this] { return QX_stopTaskTimer(semaphore_, 0); }, 0x10111000, kTaskInvalid},
      {"speed loop, callback 0", [] { return QX_createSpeedLoopTimer(0, 0, 100, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'hCallBack' (hCallBack == QX_INVALID_HANDLE)"},
      {"speed loop, an event", [this] { return QX_createSpeedLoopTimer(0, event_, 100, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hCallBack'"},
  });
}

TEST_F(TaskSyncChecks, HandlesOfAnotherProcessAreRefused) {
  // The calling thread now belongs to other_, while the handles were made in app_. They are the
  // right kind for each function, so the process is the one thing wrong.
  win32::ProcessThread in(*other_);
  const struct {
    const char* what;
    std::function<int32_t()> call;
    const char* text;
  } cases[] = {
      {"set", [this] { return QX_setTaskEvent(event_, 0); }, kEventInvalid},
      {"remove mutex", [this] { return QX_removeTaskMutex(mutex_, 0); }, kMutexInvalid},
      {"remove semaphore", [this] { return QX_removeTaskSemaphore(semaphore_, 0); }, kSemInvalid},
      {"remove old semaphore", [this] { return QX_removeSemaphore(old_); }, kOldInvalid},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that a text left by an earlier row cannot satisfy the check below.
    QXC::ReportedErrors::clear();
    EXPECT_EQ(c.call(), 0x10111000) << c.what;
    EXPECT_TRUE(reported(0x10111000, c.text)) << c.what;
  }
}

TEST_F(TaskSyncChecks, NonBlockingCallsFromAWindowsThreadAndRemoval) {
  win32::ProcessThread in(*app_);
  int32_t manual = 0, simple = 0, capped = 0;
  // Flags 0 in SetUp() made event_ without manual reset; this one has it, so the loop below covers
  // both kinds.
  ASSERT_EQ(QX_createTaskEvent(&manual, nullptr, int32_t(QXC::kTaskEventManualReset)), 0);
  ASSERT_EQ(QX_createTaskSemaphore(&simple, "s", 5, 1, int32_t(QXC::kTaskSemaphoreSimple)), 0);
  // Quiet creation skips the start check; the count is capped.
  ASSERT_EQ(QX_createTaskSemaphore(&capped, "c", 5, 6, Q), 0);
  // The same counts, 5 and 6, are refused with 0x10064000 when the quiet bit is not set.
  EXPECT_NE(capped, 0);
  for (int32_t h : {event_, manual}) {
    EXPECT_EQ(QX_setTaskEvent(h, 0), 0);
    EXPECT_EQ(QX_pulseTaskEvent(h, 0), 0);
    EXPECT_EQ(QX_resetTaskEvent(h, 0), 0);
  }
  // Each removal ends the object: its handle no longer leads anywhere.
  const struct {
    std::function<int32_t()> remove;
    std::function<int32_t()> use;
  } objects[] = {
      {[&] { return QX_removeTaskEvent(manual, 0); }, [&] { return QX_setTaskEvent(manual, Q); }},
      {[&] { return QX_removeTaskMutex(mutex_, 0); }, [&] { return QX_releaseTaskMutex(mutex_, Q); }},
      {[&] { return QX_removeTaskSemaphore(simple, 0); }, [&] { return QX_releaseTaskSemaphore(simple, 1, Q); }},
      {[&] { return QX_removeTaskSemaphore(capped, 0); }, [&] { return QX_removeTaskSemaphore(capped, Q); }},
      {[&] { return QX_removeSemaphore(old_); }, [&] { return QX_releaseSemaphore(old_ | Q); }},
  };
  // The removal must come first in each pair. mutex_ and old_ from SetUp() are used up here, while
  // event_ is left for the last check.
  for (const auto& o : objects) {
    EXPECT_EQ(o.remove(), 0);
    EXPECT_EQ(o.use(), 0x10111000);
  }
  // A speed-loop timer is never made, even for a valid callback handle; an
  // event handle fails the lookup first.
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QX_createSpeedLoopTimer(0, event_, 100, Q), 0x10112000);
}

}  // namespace
}  // namespace orvane_test
