// The component walks: states, call orders, real-time failures that switch
// real time off, optional components and the sleep and wake walks.
#include "hw/hwcomponent.h"
#include "memory_fixture.h"

#include <string>
#include <vector>

namespace QXC {
namespace {

// A component that records every operation into a shared journal and fails
// the steps it is told to.
class Probe : public HwComponent {
 public:
  // A probe built this way has no parent, as root_ does. The other constructor delegates here
  // first, so the probe's own fields are set before it attaches.
  Probe(std::vector<std::string>* journal, const char* name, int32_t id, bool realTime = false)
      : journal_(journal), name_(name), id_(id), realTime_(realTime) {}
  Probe(Probe* parentProbe, std::vector<std::string>* journal, const char* name, int32_t id, bool realTime = false)
      : Probe(journal, name, id, realTime) {
    // Attaching at construction makes declaration order the child order, and the expected journals
    // depend on it: a_, rt_, b_ below root_.
    _attach(parentProbe);
  }
  // Members are destroyed in reverse order of declaration, so a child leaves the list while its
  // parent still exists. root_ passes through here too, without ever having been attached.
  ~Probe() override { _detach(); }

  const char* getName() const override { return name_; }
  int32_t getId() const override { return id_; }
  bool isRealTime() const override { return realTime_; }
  int32_t prepare() override { return note("prepare", prepareResult); }
  int32_t activate() override { return note("activate", activateResult); }
  void deactivate() override { note("deactivate", 0); }
  void unprepare() override { note("unprepare", 0); }
  void prepareSleep() override { note("prepareSleep", 0); }
  void sleep() override { note("sleep", 0); }
  int32_t prepareWake() override { return note("prepareWake", prepareWakeResult); }
  int32_t wake() override { return note("wake", wakeResult); }

  // What the four steps that can fail return. 0 is success; a test sets another value before a
  // walk to make just that step fail.
  int32_t prepareResult = 0, activateResult = 0, prepareWakeResult = 0, wakeResult = 0;

 private:
  // Records the step before handing back the result, so a failing step still shows up in the
  // journal.
  int32_t note(const char* step, int32_t result) {
    journal_->push_back(std::string(name_) + "." + step);
    return result;
  }
  // Borrowed from the fixture and shared by the whole tree, which is what lets a test check the
  // order of steps across components.
  std::vector<std::string>* journal_;
  // Only the pointer is kept, so the text must outlive the probe; the tests pass string literals.
  const char* name_;
  int32_t id_;
  bool realTime_;
};

using Journal = std::vector<std::string>;

class WalksTest : public MemoryFixture {
 protected:
  void SetUp() override {
    MemoryFixture::SetUp();
    // The error is static and outlives a test. A value left over from an earlier one would make
    // the activation walk skip rt_ and rtChild_.
    HwComponent::_realTimeError = 0;
  }
  void TearDown() override {
    HwComponent::_realTimeError = 0;
    MemoryFixture::TearDown();
  }
  // The reported codes and messages since the last clear, oldest first.
  static std::vector<std::pair<int, std::string>> reports() {
    std::vector<std::pair<int, std::string>> out;
    // Capped at kKept, so that no more than that many entries are asked for even when more were
    // reported.
    int n = std::min(ReportedErrors::count(), ReportedErrors::kKept);
    // recent(0) is the newest entry, so the index counts down. With n = 2 the loop reads
    // recent(1), then recent(0).
    for (int i = n; i-- > 0;) {
      ReportedError e = ReportedErrors::recent(i);
      out.emplace_back(e.code, e.message);
    }
    return out;
  }

 public:
  // Declared before the probes because they hold its address: it is built first and destroyed
  // last. The members are public because the failure table forms pointers such as &WalksTest::a_
  // inside a class derived from the fixture, which C++ does not allow for protected members.
  Journal journal_;
  // root -> {a (id 1), rt (id 10, real time) -> {rtChild (id 11, real time)}, b (id 2)}
  Probe root_{&journal_, "root", 0};
  Probe a_{&root_, &journal_, "a", 1};
  Probe rt_{&root_, &journal_, "rt", 10, true};
  Probe rtChild_{&rt_, &journal_, "rtChild", 11, true};
  Probe b_{&root_, &journal_, "b", 2};
};

// A component is prepared before its children and activated after them, so children start under a
// prepared parent and a parent becomes active only once its children are done. Deactivation is the
// exact mirror: siblings go last to first, and unprepare waits until the children are down.
TEST_F(WalksTest, ActivationVisitsDepthFirstAndDeactivationReverses) {
  ASSERT_EQ(root_._activateTree(), 0);
  EXPECT_EQ(journal_, (Journal{"root.prepare", "a.prepare", "a.activate", "rt.prepare", "rtChild.prepare",
                               "rtChild.activate", "rt.activate", "b.prepare", "b.activate", "root.activate"}));
  for (Probe* p : {&root_, &a_, &rt_, &rtChild_, &b_}) EXPECT_EQ(p->state, HwComponent::kActive) << p->getName();
  journal_.clear();
  root_._deactivateTree();
  EXPECT_EQ(journal_, (Journal{"root.deactivate", "b.deactivate", "b.unprepare", "rt.deactivate",
                               "rtChild.deactivate", "rtChild.unprepare", "rt.unprepare", "a.deactivate",
                               "a.unprepare", "root.unprepare"}));
  for (Probe* p : {&root_, &a_, &rt_, &rtChild_, &b_}) EXPECT_EQ(p->state, HwComponent::kCreated) << p->getName();
}

// An error is forgiven only when the component has its optional flag set and the error number is
// 0x1025; the last two rows show that either one alone is not enough. A forgiven error leaves no
// report, and the walk goes on.
TEST_F(WalksTest, FailuresGiveStatesCodesAndRealTimeErrors) {
  constexpr int32_t kCause = 0x10990000;
  constexpr int32_t kOptional = 0x10250000;  // error number 0x1025
  struct Case {
    const char* what;
    // A pointer to member lets a row name its probe; it is bound to this fixture in the loop.
    Probe WalksTest::*failing;
    bool inActivate;
    int32_t code;
    bool optional;
    int32_t expectedResult;
    // For a real-time component the code carries the step and the component id: 0x1040E000 for
    // prepare plus id 10 gives 0x1040E00A, and 0x1040F000 for activate plus id 11 gives
    // 0x1040F00B.
    int32_t expectedRealTimeError;
    // A failed prepare leaves kCreated and a failed activate leaves kPrepared, whether or not the
    // error is forgiven.
    int32_t expectedFailingState;
    // Oldest first. "Failed to activate component" comes once for each ancestor the error passes
    // through: once for a_, directly below root_, but twice for rtChild_, which lies below rt_ and
    // root_.
    std::vector<std::pair<int, std::string>> expectedReports;
  } cases[] = {
      {"plain prepare", &WalksTest::a_, false, kCause, false, kCause, 0, HwComponent::kCreated,
       {{kCause, "Failed to prepare HwComponent"}, {kCause, "Failed to activate component"}}},
      {"plain activate", &WalksTest::b_, true, kCause, false, kCause, 0, HwComponent::kPrepared,
       {{kCause, "Failed to activate HwComponent"}, {kCause, "Failed to activate component"}}},
      {"real-time prepare", &WalksTest::rt_, false, kCause, false, kCause, 0x1040E00A, HwComponent::kCreated,
       {{0x1040E00A, "Failed to prepare real-time component"},
        {0x1040E00A, "RealTime disabled"},
        {kCause, "Failed to prepare HwComponent"},
        {kCause, "Failed to activate component"}}},
      {"real-time activate below", &WalksTest::rtChild_, true, kCause, false, kCause, 0x1040F00B,
       HwComponent::kPrepared,
       {{0x1040F00B, "Failed to activate real-time component"},
        {0x1040F00B, "RealTime disabled"},
        {kCause, "Failed to activate HwComponent"},
        {kCause, "Failed to activate component"},
        {kCause, "Failed to activate component"}}},
      {"optional prepare", &WalksTest::a_, false, kOptional, true, 0, 0, HwComponent::kCreated, {}},
      {"optional activate", &WalksTest::b_, true, kOptional, true, 0, 0, HwComponent::kPrepared, {}},
      {"optional flag, other error", &WalksTest::a_, false, kCause, true, kCause, 0, HwComponent::kCreated,
       {{kCause, "Failed to prepare HwComponent"}, {kCause, "Failed to activate component"}}},
      {"error 0x1025 without the flag", &WalksTest::a_, false, kOptional, false, kOptional, 0,
       HwComponent::kCreated,
       {{kOptional, "Failed to prepare HwComponent"}, {kOptional, "Failed to activate component"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // States are set back by hand because a case can leave part of the tree up, and the next
    // activation would pass over components that are already active.
    for (Probe* p : {&root_, &a_, &rt_, &rtChild_, &b_}) p->state = HwComponent::kCreated;
    // Without this, the cases after the first real-time failure would run with real time off.
    HwComponent::_realTimeError = 0;
    ReportedErrors::clear();
    Probe& failing = this->*c.failing;
    (c.inActivate ? failing.activateResult : failing.prepareResult) = c.code;
    failing.optional = c.optional;
    EXPECT_EQ(root_._activateTree(), c.expectedResult);
    EXPECT_EQ(HwComponent::_realTimeError, c.expectedRealTimeError);
    EXPECT_EQ(failing.state, c.expectedFailingState);
    EXPECT_EQ(reports(), c.expectedReports);
    // The probes are shared by all rows, so a result left set would make the next case fail in the
    // wrong place.
    failing.prepareResult = failing.activateResult = 0;
    failing.optional = 0;
  }
}

TEST_F(WalksTest, ActivationAfterRealTimeFailureSkipsRealTimeComponents) {
  rt_.prepareResult = 0x10990000;
  ASSERT_EQ(root_._activateTree(), 0x10990000);
  // a_ is active by now, while b_ was never reached because the walk stopped at rt_.
  EXPECT_EQ(root_.state, HwComponent::kPrepared);
  // The first reason is kept when another real-time failure follows.
  HwComponent::_disableRealTime(0x10111111);
  EXPECT_EQ(HwComponent::_realTimeError, 0x1040E00A);

  journal_.clear();
  ASSERT_EQ(root_._activateTree(), 0);
  // The second walk resumes instead of starting over: root_ is already prepared and a_ already
  // active, so neither repeats those steps. rt_ is skipped together with its child, although its
  // prepare would still fail.
  EXPECT_EQ(journal_, (Journal{"b.prepare", "b.activate", "root.activate"}));
  EXPECT_EQ(rt_.state, HwComponent::kCreated);
  EXPECT_EQ(rtChild_.state, HwComponent::kCreated);
  EXPECT_EQ(root_.state, HwComponent::kActive);
}

TEST_F(WalksTest, DisablingRealTimeFreesTheMachineWideClaim) {
  ASSERT_NE(_systemStatus, nullptr);
  // Set by hand, so that the check below sees the flag being cleared and not merely absent.
  _systemStatus->flags |= kRealTimeClaimed;
  HwComponent::_disableRealTime(0x1040D000);
  EXPECT_EQ(_systemStatus->flags & kRealTimeClaimed, 0u);
  EXPECT_EQ(HwComponent::_realTimeError, 0x1040D000);
}

// Below a prepared component there can be active children; the deactivation
// walk takes them down with it, so that nothing stays up once the tree goes.
TEST_F(WalksTest, DeactivationTakesDownActiveChildrenOfPreparedComponents) {
  // The forgiven activation error leaves rt_ prepared above a child that came up before it.
  rt_.optional = 1;
  rt_.activateResult = 0x10250000;
  ASSERT_EQ(root_._activateTree(), 0);
  ASSERT_EQ(rt_.state, HwComponent::kPrepared);
  ASSERT_EQ(rtChild_.state, HwComponent::kActive);
  journal_.clear();
  rt_._deactivateTree();
  // rt_ gets no deactivate because it never became active, but its successful prepare is still
  // undone.
  EXPECT_EQ(journal_, (Journal{"rtChild.deactivate", "rtChild.unprepare", "rt.unprepare"}));
  EXPECT_EQ(rt_.state, HwComponent::kCreated);
  EXPECT_EQ(rtChild_.state, HwComponent::kCreated);
}

TEST_F(WalksTest, DeactivationAfterAFailedActivationUndoesWhatCameUp) {
  b_.activateResult = 0x10990000;
  ASSERT_EQ(root_._activateTree(), 0x10990000);
  ASSERT_EQ(root_.state, HwComponent::kPrepared);
  ASSERT_EQ(b_.state, HwComponent::kPrepared);
  journal_.clear();
  root_._deactivateTree();
  // b_ and root_ were only prepared, so they get unprepare alone; the components that became
  // active get both steps.
  EXPECT_EQ(journal_, (Journal{"b.unprepare", "rt.deactivate", "rtChild.deactivate", "rtChild.unprepare",
                               "rt.unprepare", "a.deactivate", "a.unprepare", "root.unprepare"}));
  for (Probe* p : {&root_, &a_, &rt_, &rtChild_, &b_}) EXPECT_EQ(p->state, HwComponent::kCreated) << p->getName();

  // A failed prepare leaves the component's children alone: none came up.
  a_.prepareResult = 0x10990000;
  b_.activateResult = 0;
  ASSERT_EQ(root_._activateTree(), 0x10990000);
  journal_.clear();
  root_._deactivateTree();
  // a_ failed in prepare and stays kCreated, and the walk stopped before rt_ and b_, which leaves
  // only the root's prepare to undo.
  EXPECT_EQ(journal_, (Journal{"root.unprepare"}));
}

TEST_F(WalksTest, SleepPutsEveryVisitedComponentToSleepAndWakeBringsThemBack) {
  ASSERT_EQ(root_._activateTree(), 0);
  b_.state = HwComponent::kWaking;      // only sleep
  rtChild_.state = HwComponent::kPrepared;  // visited, no step
  journal_.clear();
  root_._sleepTree();
  // Sleep runs in the order of deactivation, last child first, with root_ asleep after all the
  // others. b_ has no prepareSleep since it was still waking, and rtChild_ has no entry, yet both
  // end in kAsleep.
  EXPECT_EQ(journal_, (Journal{"root.prepareSleep", "b.sleep", "rt.prepareSleep", "rt.sleep", "a.prepareSleep",
                               "a.sleep", "root.sleep"}));
  for (Probe* p : {&root_, &a_, &rt_, &rtChild_, &b_}) EXPECT_EQ(p->state, HwComponent::kAsleep) << p->getName();

  // Components in states 0, 1 and 2 are left alone by the wake walk.
  a_.state = HwComponent::kCreated;
  rtChild_.state = HwComponent::kPrepared;
  b_.state = HwComponent::kActive;
  journal_.clear();
  ASSERT_EQ(root_._wakeTree(), 0);
  // rt_ is woken between the two steps of root_, as in activation. Its child stays untouched in
  // kPrepared.
  EXPECT_EQ(journal_, (Journal{"root.prepareWake", "rt.prepareWake", "rt.wake", "root.wake"}));
  EXPECT_EQ(root_.state, HwComponent::kActive);
  EXPECT_EQ(rt_.state, HwComponent::kActive);
  EXPECT_EQ(a_.state, HwComponent::kCreated);
  EXPECT_EQ(rtChild_.state, HwComponent::kPrepared);
}

TEST_F(WalksTest, WakeFailuresUseTheWakeTextsAndCodesWithoutComponentNumbers) {
  ASSERT_EQ(root_._activateTree(), 0);
  root_._sleepTree();
  rt_.wakeResult = 0x10990000;
  ASSERT_EQ(root_._wakeTree(), 0x10990000);
  // A failed activate of rt_ would give 0x1040F00A; the wake walk leaves out the id 10.
  EXPECT_EQ(HwComponent::_realTimeError, 0x1040F000);
  EXPECT_EQ(reports(), (std::vector<std::pair<int, std::string>>{{0x1040F000, "Failed to activate real-time component"},
                                                                 {0x1040F000, "RealTime disabled"},
                                                                 {0x10990000, "Failed to activate HwComponent"},
                                                                 {0x10990000, "Failed to wake component"}}));
  // kWaking marks a component whose prepareWake succeeded but whose wake did not complete. a_
  // comes before rt_ in the list and was already back up when the walk stopped.
  EXPECT_EQ(root_.state, HwComponent::kWaking);
  EXPECT_EQ(a_.state, HwComponent::kActive);
  EXPECT_EQ(rt_.state, HwComponent::kWaking);
}

TEST_F(WalksTest, ChildListFollowsAttachAndDetach) {
  {
    Probe extra(&root_, &journal_, "extra", 3);
    // Only direct children count: a_, rt_, b_ and extra, but not rtChild_, which belongs to rt_.
    EXPECT_EQ(root_.childCount, 4);
    EXPECT_EQ(root_.lastChild->component, &extra);
  }
  // The end of the block destroyed extra, whose destructor took it off the list.
  EXPECT_EQ(root_.childCount, 3);
  std::vector<HwComponent*> order;
  for (HwComponent::Node* n = root_.children; n != nullptr; n = n->next) order.push_back(n->component);
  EXPECT_EQ(order, (std::vector<HwComponent*>{&a_, &rt_, &b_}));
}

}  // namespace
}  // namespace QXC
