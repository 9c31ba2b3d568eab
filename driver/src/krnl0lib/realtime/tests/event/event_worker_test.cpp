// Windows events handled from real-time tasks on a dedicated CPU: the
// actions of one event that pile up before the worker runs reach Windows as
// one queued record and the last action, a record destroyed while queued is
// freed by the worker, and the worker runs on a Windows CPU of its own
// accord.
#include "realtime_fixture.h"

#include "cpl/blockalloc.h"
#include "kernel/handle.h"
#include "krnl0lib/realtime/eventsvc.h"
#include "nt/bugcheck.h"
#include "nt/dispatcher.h"
#include "nt/dpc.h"
#include "nt/seh.h"
#include "nt/status.h"

#include <functional>

namespace QXC {
namespace {

// The one Windows event whose pulse raises, as a call with a broken event
// object would: the action the worker carries out for it fails.
std::atomic<KEVENT*> pulseRaisesFor{nullptr};

// Holds the deferred calls of the Windows CPU (the only one) until opened, so
// that the worker cannot run before a test lets it.
class DpcGate {
 public:
  DpcGate() {
    KeInitializeDpc(&dpc_, &_hold, this);
    KeSetTargetProcessorDpc(&dpc_, 0);
    KeInsertQueueDpc(&dpc_, nullptr, nullptr);
    while (!entered_.load()) std::this_thread::yield();
  }
  ~DpcGate() { open(); }
  // Lets the held calls run and waits until every queued one has.
  void open() {
    open_ = true;
    KeFlushQueuedDpcs();
  }

 private:
  static void _hold(KDPC*, PVOID self, PVOID, PVOID) {
    auto* gate = static_cast<DpcGate*>(self);
    gate->entered_ = true;
    while (!gate->open_.load()) std::this_thread::yield();
  }
  KDPC dpc_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> open_{false};
};

class EventWorker : public RealTimeFixture {
 protected:
  void SetUp() override {
    RealTimeFixture::SetUp();
    service_ = new EventSvc;
  }
  void TearDown() override {
    KeFlushQueuedDpcs();
    stopTasks();
    delete service_;
    RealTimeFixture::TearDown();
  }

  // Runs body in a task on CPU A and returns once it ended.
  void inTask(const std::function<void()>& body) {
    std::atomic<bool> done{false};
    RealTimeTask* t = task(50, [&] {
      body();
      done = true;
    });
    t->trigger();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  }

  EventSvc* service_ = nullptr;
};

enum Action : uint8_t { kSet = Event::ActionSet, kReset = Event::ActionReset, kPulse = Event::ActionPulse };

void apply(UserEvent* event, Action action) {
  if (action == kSet) event->set();
  if (action == kReset) event->reset();
  if (action == kPulse) event->pulse();
}

TEST_F(EventWorker, ActionsBeforeTheWorkerRunsCollapseIntoOneRecordAndTheLastAction) {
  struct Case {
    const char* what;
    std::vector<Action> actions;
    int32_t stateAfter;
    bool waiterReleased;  // a Windows thread that waited before the worker ran
  };
  const Case cases[] = {
      {"three sets", {kSet, kSet, kSet}, 1, true},
      {"set then reset", {kSet, kReset}, 0, false},
      {"reset then set", {kReset, kSet}, 1, true},
      {"pulse", {kPulse}, 0, true},
      {"set then pulse", {kSet, kPulse}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _Ptr<UserEvent> event = new UserWinEvent(true);
    KEVENT* kernelEvent = &static_cast<UserWinEvent*>(event.get())->event.core()->event;
    std::atomic<int32_t> waited{-1};
    std::thread waiter([&] {
      machine::attachCurrentThread(0);
      waited = event->waitFor(0);
      machine::detachCurrentThread();
    });
    ASSERT_TRUE(eventually([&] { return nt::waiterCount(kernelEvent) == 1; }));
    const uint64_t before = service_->actionCount();
    {
      DpcGate gate;
      inTask([&] {
        for (Action a : c.actions) apply(event.get(), a);
      });
      EXPECT_EQ(service_->actionCount() - before, 1u) << "one queue entry for all actions";
      EXPECT_EQ(event->getState(), 0) << "Windows untouched before the worker runs";
      EXPECT_EQ(nt::waiterCount(kernelEvent), 1u);
    }
    EXPECT_EQ(event->getState(), c.stateAfter);
    EXPECT_EQ(nt::waiterCount(kernelEvent), c.waiterReleased ? 0u : 1u);
    if (!c.waiterReleased) event->set();  // from Windows: at once
    waiter.join();
    EXPECT_EQ(waited.load(), 0);
  }
}

TEST_F(EventWorker, SetsThroughTheEventFunctionsFromATaskCollapseToo) {
  HandleSvc handles;
  int32_t h = 0;
  ASSERT_EQ(QX_createEvent(&h, nullptr, kEventManualReset), 0);
  const uint64_t before = service_->actionCount();
  std::atomic<int32_t> results{0};
  {
    DpcGate gate;
    inTask([&] {
      for (int i = 0; i < 3; ++i) results += QX_setEvent(h);
      results += QX_pulseEvent(h | QX_FLAG_QUIET);
      results += QX_setEvent(h);
    });
    EXPECT_EQ(results.load(), 0);
    EXPECT_EQ(service_->actionCount() - before, 1u);
    uint32_t state = 9;
    EXPECT_EQ(QX_getEventState(h, &state), 0);
    EXPECT_EQ(state, 0u) << "nothing carried out yet";
  }
  uint32_t state = 9;
  EXPECT_EQ(QX_getEventState(h, &state), 0);
  EXPECT_EQ(state, 1u) << "the last action, a set";
  EXPECT_EQ(QX_closeEvent(h), 0);
}

TEST_F(EventWorker, TheWorkerRunsOnAWindowsCpuWithoutBeingAskedByTheTest) {
  _Ptr<UserEvent> event = new UserWinEvent(false);
  inTask([&] { event->set(); });
  // The auto-reset event lets this wait through once the worker set it.
  EXPECT_EQ(event->waitFor(0), 0);
  EXPECT_EQ(event->getState(), 0);
}

TEST_F(EventWorker, EventsOfSeveralTasksEachKeepTheirOwnLastAction) {
  _Ptr<UserEvent> a = new UserWinEvent(true), b = new UserWinEvent(true);
  const uint64_t before = service_->actionCount();
  {
    DpcGate gate;
    inTask([&] {
      a->set();
      b->set();
      a->reset();
      b->pulse();
      b->set();
    });
    EXPECT_EQ(service_->actionCount() - before, 2u);
  }
  EXPECT_EQ(a->getState(), 0);
  EXPECT_EQ(b->getState(), 1);
}

TEST_F(EventWorker, AnEventDestroyedWhileQueuedIsFreedByTheWorker) {
  struct Case {
    const char* what;
    bool destroyInTask;
  };
  for (const Case& c : {Case{"destroyed in the task", true}, Case{"destroyed by a Windows thread", false}}) {
    SCOPED_TRACE(c.what);
    auto* event = new Event(Event::Notification);
    DpcGate gate;
    inTask([&] {
      event->set();
      if (c.destroyInTask) delete event;
    });
    const long held = BlockAllocTesting::liveBlocks();
    // A Windows thread must not free the record the worker still has queued.
    if (!c.destroyInTask) delete event;
    EXPECT_EQ(BlockAllocTesting::liveBlocks(), held) << "the record waits for the worker";
    gate.open();
    EXPECT_EQ(BlockAllocTesting::liveBlocks(), held - 1);
  }
}

TEST_F(EventWorker, TasksWaitOnTaskEventsButNotOnWindowsEvents) {
  _Ptr<UserEvent> windows = new UserWinEvent(true), taskEvent = new UserTaskEvent(false);
  std::atomic<int32_t> windowsWait{-1}, taskWait{-1};
  std::atomic<bool> waiting{false};
  RealTimeTask* t = task(50, [&] {
    windowsWait = windows->waitFor(-1);
    waiting = true;
    taskWait = taskEvent->waitFor(0);
  });
  ReportedErrors::clear();
  t->trigger();
  ASSERT_TRUE(eventually([&] { return waiting.load() && idle(kCpuA); }));
  EXPECT_EQ(windowsWait.load(), 0x103C0000);
  EXPECT_EQ(ReportedErrors::count(), 1);
  const ReportedError report = ReportedErrors::recent(0);
  EXPECT_EQ(report.code, 0x103C0000);
  EXPECT_STREQ(report.message, "Waitable::waitFor cannot be called from task context!");
  EXPECT_EQ(taskWait.load(), -1) << "still waiting";
  taskEvent->set();
  ASSERT_TRUE(eventually([&] { return taskWait.load() != -1; }));
  EXPECT_EQ(taskWait.load(), 0);
  EXPECT_EQ(taskEvent->getState(), 0) << "the auto-reset event released its one waiter";
}

TEST_F(EventWorker, AnEventMadeInATaskIsInitialisedInWindowsContext) {
  const uint64_t posted = _postApcCount();
  Event* made = nullptr;
  inTask([&] { made = new Event(Event::Notification); });
  EXPECT_EQ(_postApcCount(), posted + 1) << "handed to Windows context";
  EXPECT_EQ(made->core()->event.Header.Type, 0) << "a notification event";
  EXPECT_EQ(KeReadStateEvent(&made->core()->event), 0);
  delete made;
}

TEST_F(EventWorker, AnActionThatRaisesEndsOnlyItselfAndTheWorkerGoesOn) {
  _Ptr<UserEvent> raising = new UserWinEvent(true), next = new UserWinEvent(true), later = new UserWinEvent(true);
  pulseRaisesFor = &static_cast<UserWinEvent*>(raising.get())->event.core()->event;
  ReportedErrors::clear();
  {
    DpcGate gate;
    inTask([&] {
      raising->pulse();
      next->set();
    });
  }
  pulseRaisesFor = nullptr;
  EXPECT_FALSE(nt::lastBugCheck().has_value()) << "the raise stays inside the worker";
  EXPECT_TRUE(reportedText(0x10080000, "Exception thrown during event action"));
  EXPECT_EQ(next->getState(), 1) << "the record after the failed one was carried out";
  // The worker gave its lock back on the way out: it carries out later
  // actions as well.
  inTask([&] { later->set(); });
  KeFlushQueuedDpcs();
  EXPECT_EQ(later->getState(), 1);
}

TEST_F(EventWorker, ActionsLeftBeforeTheServiceExistsAreCarriedOutToo) {
  delete service_;
  service_ = nullptr;
  _Ptr<UserEvent> event = new UserWinEvent(true);
  inTask([&] { event->set(); });
  KeFlushQueuedDpcs();
  EXPECT_EQ(event->getState(), 1);
  service_ = new EventSvc;
}

}  // namespace
}  // namespace QXC

// Stands in for the platform's KePulseEvent at link time (the test's build
// wraps the routine's symbol), so that one event's pulse can raise.
LONG _realKePulseEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait) asm("__real__Z12KePulseEventP6KEVENTih");
LONG _wrappedKePulseEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait) asm("__wrap__Z12KePulseEventP6KEVENTih");
LONG _wrappedKePulseEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait) {
  if (event == QXC::pulseRaisesFor.load()) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  return _realKePulseEvent(event, increment, wait);
}
