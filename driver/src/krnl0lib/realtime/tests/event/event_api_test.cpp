// The event and quick-mutex functions through the user-mode library, and the
// driver-side functions beside them: argument checks with their codes and
// texts, named events shared within and across processes, the error state of
// an event object, waits with time-outs on the virtual clock, quick-mutex
// re-entry per level, and message posting into registered pipes.
#include "api_case_table.h"

#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/realtime/eventsvc.h"
#include "krnl0lib/frame/kernel.h"
#include "machine/machine.h"
#include "nt/dispatcher.h"
#include "nt/irql.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

// Functions without a flags argument take this bit inside the handle, as in
// QX_getEventState(manual | Q, ...), while QX_waitForEvent takes it separately.
constexpr int32_t Q = QX_FLAG_QUIET;
constexpr int32_t kManual = QXC::kEventManualReset;
constexpr int32_t kTaskEvent = int32_t(QXC::QXF_KERNEL_EXEC);

constexpr const char* kEventNull = "Bad value for 1st parameter 'hEvent' (hEvent == QX_INVALID_HANDLE)";
constexpr const char* kEventInvalid = "Invalid handle for 1st parameter 'hEvent'";
constexpr const char* kMutexNull = "Bad value for 1st parameter 'hMutex' (hMutex == QX_INVALID_HANDLE)";
constexpr const char* kMutexInvalid = "Invalid handle for 1st parameter 'hMutex'";

// Every test starts with an unnamed auto-reset event and a level 0 quick mutex that belong to
// app_. Handles are looked up for the process the calling thread stands in, so a test enters app_
// through a ProcessThread before it uses them.
class EventApi : public ApiCaseFixture {
 protected:
  void SetUp() override {
    ApiCaseFixture::SetUp();
    openClients(true);
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_createEvent(&event_, nullptr, 0), 0);
    ASSERT_EQ(QX_createQuickMutex(&mutex_, 0, int32_t(QXC::QXF_USER_EXEC)), 0);
    ASSERT_TRUE(event_ != 0 && mutex_ != 0);
  }

  // The event object behind a handle of the calling process.
  static QXC::_Held<QXC::KrnlEvent> object(int32_t handle) { return QXC::_referenceHandleAs<QXC::KrnlEvent>(handle); }
  // The cast is unchecked, so the handle must name a Windows event and not one made with
  // kTaskEvent. The reference taken here ends with the first statement, so the caller keeps the
  // handle open for as long as it uses the returned pointer.
  static KEVENT* kernelEvent(int32_t handle) {
    auto* event = static_cast<QXC::UserWinEvent*>(object(handle)->event.get());
    return &event->event.core()->event;
  }

  // Runs wait on a thread of process while this thread moves the virtual
  // clock on in steps of 0.1 ms until it returned.
  int32_t waitWhileTimePasses(win32::Process& process, const std::function<int32_t()>& wait) {
    // Result is a plain integer: the waiter writes it before done, and it is read only after the
    // join. Only the clock moves in the loop, so wait needs a finite time-out or some other source
    // of its signal. A time-out of 50000 takes at least 50 steps of 1000.
    std::atomic<bool> done{false};
    int32_t result = -1;
    std::thread waiter([&] {
      win32::ProcessThread in(process);
      result = wait();
      done = true;
    });
    while (!done) {
      machine_.clock().advance(1000);
      std::this_thread::yield();
    }
    waiter.join();
    return result;
  }

  int32_t event_ = 0, mutex_ = 0;
};

TEST_F(EventApi, ArgumentChecks) {
  using F = std::function<int32_t(int32_t)>;
  // One signature for all six functions lets the loop below put the same four bad handles through
  // each. The wait splits the quiet bit off into its flags argument and passes -1, so it can't
  // block. The state query passes a real state word, which leaves the handle as the only thing
  // wrong.
  const struct {
    const char* name;
    F call;
  } byHandle[] = {
      {"close", [](int32_t h) { return QX_closeEvent(h); }},
      {"set", [](int32_t h) { return QX_setEvent(h); }},
      {"reset", [](int32_t h) { return QX_resetEvent(h); }},
      {"pulse", [](int32_t h) { return QX_pulseEvent(h); }},
      {"wait", [](int32_t h) { return QX_waitForEvent(h & ~Q, h & Q, -1); }},
      {"state", [](int32_t h) {
         uint32_t state;
         return QX_getEventState(h, &state);
       }},
  };
  std::vector<Case> cases = {
      {"create, no out pointer", [] { return QX_createEvent(nullptr, "e", 0); }, 0x10061000,
       "Bad value for 1st parameter 'phEvent' (phEvent == null)"},
      {"create quiet, no out pointer", [] { return QX_createEvent(nullptr, "e", Q); }, 0x10061000, nullptr},
      {"create mutex, no out pointer", [] { return QX_createQuickMutex(nullptr, 0, int32_t(QXC::QXF_USER_EXEC)); }, 0x10061000,
       "Bad value for 1st parameter 'phMutex' (phMutex == null)"},
      {"remove mutex 0", [] { return QX_removeQuickMutex(0); }, 0x10061000, kMutexNull},
      {"remove mutex 0 quiet", [] { return QX_removeQuickMutex(Q); }, 0x10111000, kMutexInvalid},
      {"remove mutex, event handle", [this] { return QX_removeQuickMutex(event_); }, 0x10111000, kMutexInvalid},
      {"post, window 0", [] { return QXC::QX_postMessage(0, 1, 2, 3); }, 0x10061000,
       "Bad value for 1st parameter 'hWnd' (!hWnd)"},
  };
  // The code follows the parameter that the text names: 0x10061000 for the first, 0x10062000 for
  // the second and 0x10063000 for the third.
  const char* kLevel = "Bad value for 2nd parameter 'level' ((level < QX_APP_LEVEL) || (level > QX_CPU_LEVEL))";
  const char* kFlags =
      "Bad value for 3rd parameter 'flags' (((flags & (QXF_USER_EXEC | QXF_KERNEL_EXEC)) != QXF_USER_EXEC) && "
      "((flags & (QXF_USER_EXEC | QXF_KERNEL_EXEC)) != QXF_KERNEL_EXEC))";
  // Level 5 lies just above the range and -1 just below it. Exactly one of the two execution flags
  // must be set: with both, the masked value equals neither flag, and with none it is 0, so both
  // comparisons in the text hold and the call is refused.
  const struct {
    int32_t level, flags, code;
    const char* text;
  } mutexCases[] = {
      {5, int32_t(QXC::QXF_USER_EXEC), 0x10062000, kLevel},
      {-1, int32_t(QXC::QXF_KERNEL_EXEC), 0x10062000, kLevel},
      {0, int32_t(QXC::QXF_USER_EXEC) | int32_t(QXC::QXF_KERNEL_EXEC), 0x10063000, kFlags},
      {0, 0, 0x10063000, kFlags},
      // Quiet: the level goes unchecked and the lock cannot be made.
      {5, int32_t(QXC::QXF_USER_EXEC) | Q, 0x10062000, nullptr},
  };
  for (const auto& m : mutexCases) {
    cases.push_back({"create mutex", [m] {
                       // Starting at -1 shows that a refused creation writes 0 to the handle. If
                       // it didn't, the lambda returns -2, which matches none of the expected
                       // codes.
                       int32_t h = -1;
                       int32_t code = QX_createQuickMutex(&h, m.level, m.flags);
                       return h == 0 ? code : -2;  // a failed creation leaves handle 0
                     },
                     m.code, m.text});
  }
  for (const auto& f : byHandle) {
    // The cases run after this loop, so each lambda holds its own copy of the function.
    F call = f.call;
    cases.push_back({f.name, [call] { return call(0); }, 0x10061000, kEventNull});
    // Quiet: the check is skipped, the handle lookup still reports.
    cases.push_back({f.name, [call] { return call(Q); }, 0x10111000, kEventInvalid});
    // A live handle of the wrong object type must fail exactly like 0x7FFF, which names nothing:
    // the lookup checks the type as well as the number.
    cases.push_back({f.name, [call, this] { return call(mutex_); }, 0x10111000, kEventInvalid});
    cases.push_back({f.name, [call] { return call(0x7FFF); }, 0x10111000, kEventInvalid});
  }
  run(*app_, cases);
}

TEST_F(EventApi, CreateAndCloseRunOnlyInThreadsAndTasks) {
  win32::ProcessThread in(*app_);
  for (uint8_t level : {QXC::kLevelDispatch, QXC::kLevelDispatcher}) {
    SCOPED_TRACE(int(level));
    // A refused creation must still overwrite this with 0, so that the caller isn't left with a
    // stale handle.
    int32_t h = -1;
    // Cleared for each level, or the reports of the first round would satisfy the checks of the
    // second.
    QXC::ReportedErrors::clear();
    {
      // The raised context lasts only for the two calls; the checks on the handle and the reports
      // run at the thread's own level again.
      QXC::_ContextPush at(level);
      EXPECT_EQ(QXC::QX_createEvent(&h, nullptr, 0), 0x103C0000);
      EXPECT_EQ(QXC::QX_closeEvent(event_), 0x103C0000);
    }
    EXPECT_EQ(h, 0);
    EXPECT_TRUE(reported(0x103C0000, "QX_createEvent not executeable in this context"));
    EXPECT_TRUE(reported(0x103C0000, "QX_closeEvent not executeable in this context"));
  }
  uint32_t state = 9;
  EXPECT_EQ(QX_getEventState(event_, &state), 0) << "still open";
}

TEST_F(EventApi, WaitsOutsideTheirContextAreRefused) {
  win32::ProcessThread in(*app_);
  int32_t task = 0;
  ASSERT_EQ(QX_createEvent(&task, nullptr, kTaskEvent), 0);
  struct Case {
    int32_t* handle;
    uint8_t level;
    const char* text;
  };
  // Both kinds of event refuse with the same code but different texts, so the text shows which
  // kind's check answered. The -1 time-out shows that even a mere test of the event is refused at
  // these levels.
  const Case cases[] = {
      {&event_, QXC::kLevelDispatch, "Called from bad context"},
      {&event_, QXC::kLevelDispatcher, "Called from bad context"},
      {&task, QXC::kLevelDispatch, "TaskEvent waitFor called from bad context"},
      {&task, QXC::kLevelDispatcher, "TaskEvent waitFor called from bad context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SCOPED_TRACE(int(c.level));
    QXC::ReportedErrors::clear();
    int32_t result;
    {
      QXC::_ContextPush at(c.level);
      result = QXC::QX_waitForEvent(*c.handle, 0, -1);
    }
    EXPECT_EQ(result, 0x103C0000);
    EXPECT_TRUE(reported(0x103C0000, c.text));
  }
}

// The event stays open in app_ throughout, yet the same number means nothing in other_. The answer
// is the one for an unknown handle, so the caller doesn't learn that another process has it.
TEST_F(EventApi, AHandleOfAnotherProcessIsRefused) {
  win32::ProcessThread in(*other_);
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QX_setEvent(event_), 0x10111000);
  EXPECT_TRUE(reported(0x10111000, kEventInvalid));
}

TEST_F(EventApi, NamedEventsAreSharedByName) {
  win32::ProcessThread in(*app_);
  int32_t first = 0, again = 0, other = 0;
  ASSERT_EQ(QX_createEvent(&first, "shared", 0), 0);
  QXC::ReportedErrors::clear();
  // The code is not 0 although a usable handle comes back, and nothing is reported. A caller that
  // takes every nonzero code for a failure would drop a valid handle.
  EXPECT_EQ(QX_createEvent(&again, "shared", 0), 0x10190000) << "the same process gets its handle back";
  EXPECT_EQ(again, first);
  EXPECT_EQ(QXC::ReportedErrors::count(), 0);
  int32_t lower = 0;
  // This handle stays open to the end of the test, which keeps "SHARED" occupied by a Windows
  // event for the type check further down.
  ASSERT_EQ(QX_createEvent(&lower, "SHARED", kManual), 0) << "names are case-sensitive";
  EXPECT_NE(lower, first);

  // Another process opens the same event under its own handle; a set
  // through one releases a waiter of the other.
  {
    win32::ProcessThread inOther(*other_);
    ASSERT_EQ(QX_createEvent(&other, "shared", 0), 0);
  }
  EXPECT_NE(other, first);
  // The handle numbers differ, so sharing is shown by comparing the underlying event objects. Each
  // handle has to be resolved inside its own process, hence the switch to other_ within the
  // lambda.
  EXPECT_EQ(object(first)->event.get(), [&] {
    win32::ProcessThread inOther(*other_);
    return object(other)->event.get();
  }());
  std::atomic<int32_t> waited{-1};
  std::thread waiter([&] {
    win32::ProcessThread inOther(*other_);
    waited = QX_waitForEvent(other, 0, 0);
  });
  // The set has to find the waiter already blocked. If it came first, the event would stay
  // signalled and the wait would pass without any release across processes.
  KEVENT* kernel = kernelEvent(first);
  while (nt::waiterCount(kernel) != 1) std::this_thread::yield();
  EXPECT_EQ(QX_setEvent(first), 0);
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  uint32_t state = 9;
  EXPECT_EQ(QX_getEventState(first, &state), 0);
  EXPECT_EQ(state, 0u) << "the auto-reset event let one waiter through";

  // A task event under a name that holds a Windows event is refused.
  {
    win32::ProcessThread inOther(*other_);
    int32_t task = -1;
    QXC::ReportedErrors::clear();
    // The name is found although it was opened by app_, so the type conflict also applies between
    // processes.
    EXPECT_EQ(QX_createEvent(&task, "SHARED", kTaskEvent), 0x10520000);
    EXPECT_EQ(task, 0);
    EXPECT_TRUE(reported(0x10520000, "Event is not of same type"));
  }

  // Closing every handle empties the name: it can then take the other kind.
  {
    // Each handle is closed in the process that owns it. One left open would keep the Windows
    // event under the name, and the task event below would get 0x10520000.
    win32::ProcessThread inOther(*other_);
    EXPECT_EQ(QX_closeEvent(other), 0);
  }
  EXPECT_EQ(QX_closeEvent(first), 0);
  int32_t task = 0;
  EXPECT_EQ(QX_createEvent(&task, "shared", kTaskEvent), 0);
  EXPECT_TRUE(object(task)->event->isTaskEvent());
  EXPECT_EQ(QX_closeEvent(task), 0);
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QX_setEvent(task), 0x10111000) << "closed";
}

TEST_F(EventApi, StateWithAndWithoutAStateWord) {
  win32::ProcessThread in(*app_);
  int32_t manual = 0;
  ASSERT_EQ(QX_createEvent(&manual, nullptr, kManual), 0);
  struct Step {
    std::function<int32_t()> action;
    uint32_t state;
    int32_t withoutWord;  // the result without a state word
  };
  // The steps build on each other, all on one manual-reset event. Without a state word the result
  // itself carries the state: 0 when signalled, 0x17090000 when not. The pulse leaves the event
  // unsignalled, so its row looks like the reset.
  const Step steps[] = {
      {[] { return 0; }, 0, 0x17090000},
      {[&] { return QX_setEvent(manual); }, 1, 0},
      {[&] { return QX_resetEvent(manual); }, 0, 0x17090000},
      {[&] { return QX_pulseEvent(manual); }, 0, 0x17090000},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(s.action(), 0);
    // 9 is neither state, so a call that returned 0 without writing the word would be noticed.
    uint32_t state = 9;
    EXPECT_EQ(QX_getEventState(manual, &state), 0);
    EXPECT_EQ(state, s.state);
    QXC::ReportedErrors::clear();
    EXPECT_EQ(QX_getEventState(manual, nullptr), s.withoutWord);
    EXPECT_EQ(QXC::ReportedErrors::count(), s.withoutWord != 0 ? 1 : 0) << "reported unless quiet";
    QXC::ReportedErrors::clear();
    EXPECT_EQ(QX_getEventState(manual | Q, nullptr), s.withoutWord);
    EXPECT_EQ(QXC::ReportedErrors::count(), 0);
  }
}

TEST_F(EventApi, WaitsEndAtTheirTimeOutOnTheVirtualClock) {
  int32_t manual = 0;
  {
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_createEvent(&manual, nullptr, kManual), 0);
  }
  // The test thread is not in app_ here, because the helper thread enters the process itself and
  // this thread only moves the clock.
  const uint64_t start = machine_.clock().now();
  EXPECT_EQ(waitWhileTimePasses(*app_, [&] { return QX_waitForEvent(manual, 0, 50000); }), 0x10230000);
  EXPECT_GE(machine_.clock().now() - start, 50000u) << "not before its time passed";
  {
    win32::ProcessThread in(*app_);
    // Nobody advances the clock in this block, so an unchanged reading shows that -1 didn't wait.
    const uint64_t before = machine_.clock().now();
    EXPECT_EQ(QX_waitForEvent(manual, 0, -1), 0x10230000) << "-1 only tests";
    EXPECT_EQ(machine_.clock().now(), before);
    ASSERT_EQ(QX_setEvent(manual), 0);
    // With the clock standing still this wait can't end by time, so 0 comes from the signal.
    // Manual reset keeps the event set for the test after it.
    EXPECT_EQ(QX_waitForEvent(manual, 0, 50000), 0);
    EXPECT_EQ(QX_waitForEvent(manual, 0, -1), 0);
  }
}

TEST_F(EventApi, AnEventInItsErrorStateIsClosedForWaitsUntilReset) {
  win32::ProcessThread in(*app_);
  int32_t manual = 0;
  ASSERT_EQ(QX_createEvent(&manual, nullptr, kManual), 0);
  // The held reference reaches the object directly, while the QX_ calls go through the handle;
  // both act on the same event.
  QXC::_Held<QXC::KrnlEvent> event = object(manual);
  QXC::ReportedErrors::clear();
  // A handler slot that signals a terminated object gets the stored error.
  EXPECT_EQ(event->setError(0x10220000), 0x10220000);
  EXPECT_TRUE(reported(0x10220000, "Kernel object terminated"));
  EXPECT_EQ(event->event->getState(), 1) << "waiters released by one set";
  EXPECT_EQ(event->signal(nullptr, 1), 0x10220000) << "the first error stays";
  QXC::ReportedErrors::clear();
  // The underlying event is signalled at this point, yet the wait fails: the stored error is
  // looked at before the signal.
  EXPECT_EQ(QX_waitForEvent(manual, 0, -1), 0x10111000);
  EXPECT_TRUE(reported(0x10111000, "Event is already closed."));
  EXPECT_EQ(QX_waitForEvent(manual, Q, -1), 0x10111000);
  EXPECT_EQ(QX_resetEvent(manual), 0);
  EXPECT_EQ(event->error, 0);
  // A time-out rather than 0 shows that the reset cleared the signal left by setError along with
  // the error.
  EXPECT_EQ(QX_waitForEvent(manual, 0, -1), 0x10230000) << "back to normal and reset";
  EXPECT_EQ(event->signal(nullptr, 1), 0);
  EXPECT_EQ(QX_waitForEvent(manual, 0, -1), 0) << "a slot's signal sets it";
  // A disabled object neither takes signals nor waits.
  ASSERT_EQ(QX_resetEvent(manual), 0);
  // Unlike the error state, a disabled object answers a signal with 0 and drops it. Only the wait
  // reports that the object is closed.
  event->disable();
  EXPECT_EQ(event->signal(nullptr, 1), 0);
  EXPECT_EQ(event->event->getState(), 0);
  EXPECT_EQ(QX_waitForEvent(manual, Q, -1), 0x10111000);
}

TEST_F(EventApi, QuickMutexesRefuseReentryOnTheHoldingCpu) {
  win32::ProcessThread in(*app_);
  struct Case {
    int32_t level;
    KIRQL irqlWhileHeld;
    bool interruptsWhileHeld;
  };
  // Levels 0 to 2 are told apart by the IRQL they hold. Level 4 leaves the IRQL alone and turns
  // interrupts off instead, which is why both are checked.
  const Case cases[] = {
      {0, PASSIVE_LEVEL, true},
      {1, DISPATCH_LEVEL, true},
      {2, 14, true},
      {4, PASSIVE_LEVEL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    int32_t h = 0;
    ASSERT_EQ(QX_createQuickMutex(&h, c.level, c.level == 4 ? int32_t(QXC::QXF_KERNEL_EXEC) : int32_t(QXC::QXF_USER_EXEC)), 0);
    // The handle is looked up before the lock is held: finding the calling
    // process may wait, which no caller at raised IRQL may do.
    auto mutex = QXC::_referenceHandleAs<QXC::KrnlQuickMutex>(h);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->request(), 0);
    EXPECT_EQ(KeGetCurrentIrql(), c.irqlWhileHeld);
    EXPECT_EQ(machine::interruptsEnabled(), c.interruptsWhileHeld);
    // A second request on the holding CPU has to return, since spinning there would wait for a
    // release that can't come. The refusal doesn't count as a hold: the single release below
    // restores the IRQL and the interrupts.
    EXPECT_EQ(mutex->request(), 0x170C0000);
    EXPECT_EQ(mutex->release(), 0);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(machine::interruptsEnabled());
    // A release without a hold changes nothing.
    EXPECT_EQ(mutex->release(), 0);
    // Taking the lock once more shows that the surplus release left it usable.
    EXPECT_EQ(mutex->request(), 0);
    EXPECT_EQ(mutex->release(), 0);
    EXPECT_EQ(QX_removeQuickMutex(h), 0);
  }
  // The same through the functions, at the level that keeps the caller's IRQL.
  int32_t h = 0;
  ASSERT_EQ(QX_createQuickMutex(&h, 0, int32_t(QXC::QXF_USER_EXEC)), 0);
  // Each of these functions looks the handle up while the lock may be held. Level 0 allows that
  // because the caller stays at PASSIVE_LEVEL.
  EXPECT_EQ(QXC::QX_requestQuickMutex(h), 0);
  EXPECT_EQ(QXC::QX_requestQuickMutex(h | Q), 0x170C0000);
  EXPECT_EQ(QXC::QX_releaseQuickMutex(h), 0);
  EXPECT_EQ(QX_removeQuickMutex(h), 0);
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QXC::QX_requestQuickMutex(h), 0x10111000) << "removed";
  EXPECT_TRUE(reported(0x10111000, kMutexInvalid));
}

// Pipes of the message test: each keeps what was put into it, or is full.
struct FakePipe {
  bool full = false;
  std::vector<uint8_t> bytes;
};
// The pipe functions below capture nothing, so they reach the test's local map through this
// pointer.
std::map<int32_t, FakePipe>* pipes = nullptr;

TEST_F(EventApi, MessagesGoIntoEveryRegisteredPipeUntilOneFails) {
  // The full pipe sits between two open ones, so that one post shows both what is delivered before
  // a failure and what is left out after it.
  std::map<int32_t, FakePipe> fakes;
  fakes[11] = FakePipe{};
  fakes[12] = FakePipe{true, {}};
  fakes[13] = FakePipe{};
  pipes = &fakes;
  QXC::_messagePipeAccess.find = [](int32_t h, QXC::_HandleRef*) -> void* {
    auto it = pipes->find(h);
    return it == pipes->end() ? nullptr : &it->second;
  };
  QXC::_messagePipeAccess.put = [](void* pipe, const void* item, int32_t size, bool* wake) {
    auto* p = static_cast<FakePipe*>(pipe);
    *wake = false;
    if (p->full) return int32_t(0x100C0000);
    p->bytes.insert(p->bytes.end(), static_cast<const uint8_t*>(item), static_cast<const uint8_t*>(item) + size);
    return int32_t(0);
  };

  win32::ProcessThread in(*app_);
  EXPECT_EQ(QXC::QX_postMessage(0x123456789AB, 1, 2, 3), 0) << "no registration";
  int32_t events[3] = {};
  for (int32_t& e : events) ASSERT_EQ(QX_createEvent(&e, nullptr, kManual), 0);
  // Index 103 adds a pair of event and pipe, and index 4 removes it. The top bit marks the index
  // in the call, so 103 becomes 0x80000067. The casts through uint32_t keep a handle from being
  // sign-extended into its 64-bit word.
  auto registration = [](int32_t index, int32_t hEvent, int32_t hPipe) {
    const uint64_t words[2] = {uint32_t(hEvent), uint32_t(hPipe)};
    return QX_callDriver(int32_t(0x80000000u | uint32_t(index)), words, 2);
  };
  ASSERT_EQ(registration(103, events[0], 11), 0);
  ASSERT_EQ(registration(103, events[1], 12), 0);
  ASSERT_EQ(registration(103, events[2], 13), 0);

  QXC::ReportedErrors::clear();
  // The posting stops at the first pipe that fails and returns that pipe's code, although pipe 11
  // has already taken the message.
  EXPECT_EQ(QXC::QX_postMessage(0x123456789AB, 0x400, 0xA, 0xB), 0x100C0000);
  EXPECT_TRUE(reported(0x100C0000, "Pipe is full"));
  EXPECT_TRUE(reported(0x100C0000, "Failed to put PostMessage"));
  // The record is packed and little-endian: 8 bytes for the window and 4 for each of the other
  // three values, 20 in all. The message 0x400 is stored as 00 04 00 00.
  const uint8_t record[20] = {
      0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00,  // hWnd, 64-bit
      0x00, 0x04, 0x00, 0x00,                          // msg
      0x0A, 0x00, 0x00, 0x00,                          // wP
      0x0B, 0x00, 0x00, 0x00,                          // lP
  };
  EXPECT_EQ(fakes[11].bytes, std::vector<uint8_t>(record, record + 20));
  EXPECT_TRUE(fakes[13].bytes.empty()) << "the registration after the full pipe gets nothing";
  uint32_t state[3] = {};
  for (int i = 0; i < 3; ++i) QX_getEventState(events[i], &state[i]);
  // An event is set only once its own pipe has taken the record. The events are manual-reset, so a
  // set stays visible until it is read here.
  EXPECT_EQ(state[0], 1u);
  EXPECT_EQ(state[1], 0u);
  EXPECT_EQ(state[2], 0u);

  // Unregistering the full pipe leaves the others in their order.
  ASSERT_EQ(registration(4, events[1], 12), 0);
  // Emptied so that the next post alone accounts for the 20 bytes; otherwise there would be 40.
  fakes[11].bytes.clear();
  EXPECT_EQ(QXC::QX_postMessage(7, 8, 9, 10), 0);
  EXPECT_EQ(fakes[11].bytes.size(), 20u);
  EXPECT_EQ(fakes[13].bytes.size(), 20u);
  // Only the third event tells anything here, since the first is still set from the earlier post.
  QX_getEventState(events[2], &state[2]);
  EXPECT_EQ(state[2], 1u);

  // A registration whose pipe handle names no pipe stops the posting.
  ASSERT_EQ(registration(103, events[0], 99), 0);
  // Registering accepted pipe handle 99 without a complaint. It is looked up only when a message
  // is posted, where find returns null for it.
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QXC::QX_postMessage(7, 8, 9, 10), 0x10111000);
  EXPECT_TRUE(reported(0x10111000, "Could not get pipe memory."));
  // The map is local to this test, so the pipe functions and the pointer are taken back before it
  // goes; a later post would otherwise reach a destroyed map.
  QXC::_messagePipeAccess = QXC::MessagePipeAccess{};
  pipes = nullptr;
}

}  // namespace
}  // namespace orvane_test
