// The timer functions through the user-mode library on the loaded driver:
// every parameter check with its code and text, the quiet bit, handles of
// the wrong kind, the obsolete functions, and a timer's way from creation
// to removal.
#include "api_case_table.h"

#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/realtime/timersvc.h"

#include <functional>
#include <vector>

namespace orvane_test {
namespace {

// Functions without a flags parameter take this bit or-ed into the handle, and the others take it
// in their flags.
constexpr int32_t Q = QX_FLAG_QUIET;
// Goes with code 0x10061000. The quiet bit drops this text but leaves the code as it is.
constexpr const char* kTimerNull = "Bad value for 1st parameter 'hTimer' (hTimer == QX_INVALID_HANDLE)";
// Goes with code 0x10111000 and is expected with the quiet bit as well, since a failed handle
// lookup is still reported.
constexpr const char* kTimerInvalid = "Invalid handle for 1st parameter 'hTimer'";

// Gives each test a live event and a timer that signals it but has not been started, both created
// inside the client process that the case tables run in.
class TimerApi : public ApiCaseFixture {
 protected:
  void SetUp() override {
    ApiCaseFixture::SetUp();
    openClients(false);
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_createEvent(&event_, nullptr, 0), 0);
    ASSERT_NE(event_, 0);
    // A delay of 0 passes only together with QXF_DONT_START; without that flag the same call is
    // refused with 0x10062000.
    ASSERT_EQ(QX_createTimer(&timer_, 0, event_, QXC::QXF_DONT_START), 0);
    ASSERT_NE(timer_, 0);
  }
  void TearDown() override {
    {
      // The inner block ends this thread's stay in the client process before the base class tears
      // down.
      win32::ProcessThread in(*app_);
      // The timer goes before the event it signals. It is 0 when a test has already removed it or
      // when SetUp failed before creating it.
      if (timer_ != 0) QX_removeTimer(timer_);
      QX_closeEvent(event_);
    }
    ApiCaseFixture::TearDown();
  }

  int32_t event_ = 0;
  int32_t timer_ = 0;
};

// The fourth hex digit from the right in each code is the parameter's position: 0x10062000 is a
// bad 2nd value, 0x10113000 an invalid 3rd handle. The first quiet row has three bad arguments and
// yields the code of the 1st, which shows the order of the checks.
TEST_F(TimerApi, CreationChecksEachParameterInOrder) {
  // Starts at -1 so that the 0 expected after a failed creation must have been written by the call
  // itself.
  int32_t handle = -1;
  const bool realTime = QXC::_realTimeTimersAvailable();
  run(*app_, {
      {"no out handle", [&] { return QX_createTimer(nullptr, 10000, event_, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phTimer' (phTimer == null)"},
      {"no delay", [&] { return QX_createTimer(&handle, 0, event_, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'delay' (delay == 0 && !(flags & QXF_DONT_START))"},
      {"no signal", [&] { return QX_createTimer(&handle, 10000, 0, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'hSignal' (hSignal == QX_INVALID_HANDLE)"},
      {"signal names nothing", [&] { return QX_createTimer(&handle, 10000, 0x3333, 0); }, 0x10113000,
       "Invalid handle for 3rd parameter 'hSignal'"},
      {"a timer is no signal", [&] { return QX_createTimer(&handle, 10000, timer_, 0); }, 0x10113000,
       "Invalid handle for 3rd parameter 'hSignal'"},
      {"quiet: no checks, no report", [&] { return QX_createTimer(nullptr, 0, 0, Q); }, 0x10061000, nullptr},
      {"quiet: the signal is still looked up", [&] { return QX_createTimer(&handle, 10000, 0x3333, Q); },
       0x10113000, "Invalid handle for 3rd parameter 'hSignal'"},
      {"real time required", [&] { return QX_createTimer(&handle, 10000, event_, QXC::kTimerRealTimeRequired); },
       realTime ? 0 : QXC::kRealTimeNotAvailable, realTime ? nullptr : "Real-time is not available"},
  });
  // Only the last row can succeed, and only where real-time timers exist, so the handle must be
  // nonzero in exactly that case.
  EXPECT_EQ(handle != 0, realTime) << "a failed creation leaves 0 behind";
  if (handle != 0) {
    // TearDown knows only timer_, so this extra timer has to be removed here, again from within
    // the client process.
    win32::ProcessThread in(*app_);
    EXPECT_EQ(QX_removeTimer(handle), 0);
  }
}

TEST_F(TimerApi, HandleChecksOfEveryFunction) {
  // Valid values for the other arguments, so that the handle is the only thing wrong in a call.
  int64_t start = 0;
  int32_t state = 0;
  // Brings nine different signatures to one shape, so that five handle cases each make 45 rows.
  struct Function {
    const char* name;
    std::function<int32_t(int32_t handle, bool quiet)> call;
  } functions[] = {
      {"QX_removeTimer", [](int32_t h, bool q) { return QX_removeTimer(h | (q ? Q : 0)); }},
      {"QX_startTimer", [](int32_t h, bool q) { return QX_startTimer(h, q ? Q : 0, 10000); }},
      {"QX_startTimerDelayed", [&](int32_t h, bool q) { return QX_startTimerDelayed(h, &start, 10000, q ? Q : 0); }},
      {"QX_adjustTimer", [](int32_t h, bool q) { return QX_adjustTimer(h, 10000, q ? Q : 0); }},
      {"QX_cancelTimer", [](int32_t h, bool q) { return QX_cancelTimer(h | (q ? Q : 0)); }},
      {"QX_stopTimer", [](int32_t h, bool q) { return QX_stopTimer(h | (q ? Q : 0)); }},
      {"QX_enableTimer", [](int32_t h, bool q) { return QX_enableTimer(h | (q ? Q : 0)); }},
      {"QX_disableTimer", [](int32_t h, bool q) { return QX_disableTimer(h | (q ? Q : 0)); }},
      {"QX_getTimerState", [&](int32_t h, bool q) { return QX_getTimerState(h | (q ? Q : 0), &state); }},
  };
  std::vector<Case> cases;
  // The loop variable must stay a reference: the lambdas capture it and run after the loop, when a
  // copy would be gone but the array element still exists.
  for (const Function& f : functions) {
    cases.push_back({f.name, [&f] { return f.call(0, false); }, 0x10061000, kTimerNull});
    // Where the bit travels in the handle, the value passed is Q alone, and it must still count as
    // a null handle.
    cases.push_back({f.name, [&f] { return f.call(0, true); }, 0x10061000, nullptr});
    cases.push_back({f.name, [&f] { return f.call(0x3333, false); }, 0x10111000, kTimerInvalid});
    cases.push_back({f.name, [&f] { return f.call(0x3333, true); }, 0x10111000, kTimerInvalid});
    // A live handle of another kind gets the same answer as a number that names nothing.
    cases.push_back({f.name, [&f, this] { return f.call(event_, false); }, 0x10111000, kTimerInvalid});
  }
  run(*app_, cases);
}

TEST_F(TimerApi, ParameterChecksAfterTheHandleAndTheObsoleteFunctions) {
  // Both ends of the 64-bit range are refused as start times, with the same code as a null
  // pointer.
  const int64_t earliest = INT64_MIN, latest = INT64_MAX;
  int32_t resolution = 0;
  int32_t state = 0;
  // The last four rows build on each other: the timer begins enabled, so enabling is refused, and
  // a second disable is refused until the timer is enabled again.
  run(*app_, {
      {"no start time", [&] { return QX_startTimerDelayed(timer_, nullptr, 10000, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'start' (&start == null)"},
      {"no start time, quiet", [&] { return QX_startTimerDelayed(timer_, nullptr, 10000, Q); }, 0x10062000,
       nullptr},
      {"the earliest start time", [&] { return QX_startTimerDelayed(timer_, &earliest, 10000, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'start' (start out of range)"},
      {"the latest start time, quiet", [&] { return QX_startTimerDelayed(timer_, &latest, 10000, Q); }, 0x10062000,
       nullptr},
      {"no state", [&] { return QX_getTimerState(timer_, nullptr); }, 0x10062000,
       "Bad value for 2nd parameter 'pState' (pState == null)"},
      {"state is not kept", [&] { return QX_getTimerState(timer_, &state); }, 0x100A0000, nullptr},
      {"no resolution out", [&] { return QX_getTimerResolution(nullptr, 0); }, 0x10061000,
       "Bad value for 1st parameter 'pResolution' (pResolution == null)"},
      {"resolution", [&] { return QX_getTimerResolution(&resolution, 0); }, 0, nullptr},
      {"zero resolution", [&] { return QX_setTimerResolution(0, 0); }, 0x10061000,
       "Bad value for 1st parameter 'resolution' (!resolution)"},
      {"zero resolution, quiet", [&] { return QX_setTimerResolution(0, Q); }, 0x10061000, nullptr},
      {"set resolution", [&] { return QX_setTimerResolution(10000, 0); }, 0, nullptr},
      {"enable an enabled timer", [&] { return QX_enableTimer(timer_); }, QXERROR_ENABLE_REFUSED, nullptr},
      {"disable", [&] { return QX_disableTimer(timer_); }, 0, nullptr},
      {"disable again", [&] { return QX_disableTimer(timer_); }, QXERROR_DISABLE_REFUSED, nullptr},
      {"enable", [&] { return QX_enableTimer(timer_); }, 0, nullptr},
  });
}

TEST_F(TimerApi, ATimerFromCreationToRemoval) {
  const bool realTime = QXC::_realTimeTimersAvailable();
  // The delayed start row sees 50000; the row after it sets this to 0 while its own call is being
  // made, and a start of 0 is accepted with either kind of timer.
  int64_t later = 50000;
  // Each row relies on the state left by the one before. The last one needs the old handle value
  // to show that it no longer names a timer.
  run(*app_, {
      {"start the stopped timer", [&] { return QX_startTimer(timer_, 0, 20000); }, 0, nullptr},
      {"adjust", [&] { return QX_adjustTimer(timer_, 30000, 0); }, 0, nullptr},
      {"cancel a periodic timer", [&] { return QX_cancelTimer(timer_); }, 0, nullptr},
      {"stop", [&] { return QX_stopTimer(timer_); }, 0, nullptr},
      // Windows timers cannot start at a given time.
      {"delayed start", [&] { return QX_startTimerDelayed(timer_, &later, 20000, 0); },
       realTime ? 0 : QXERROR_TIMER_REFUSED, nullptr},
      {"delayed start from now", [&] { return QX_startTimerDelayed(timer_, &(later = 0), 20000, 0); }, 0, nullptr},
      {"remove", [&] { return QX_removeTimer(timer_); }, 0, nullptr},
      {"a removed timer is gone", [&] { return QX_stopTimer(timer_); }, 0x10111000, kTimerInvalid},
  });
  // Keeps TearDown from removing the timer a second time.
  timer_ = 0;
}

}  // namespace
}  // namespace orvane_test
