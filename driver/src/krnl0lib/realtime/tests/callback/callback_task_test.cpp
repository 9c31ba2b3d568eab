// Ring-0 callbacks signalled from a real-time task: the direct kind runs in
// the signalling task, inside a context of its own; the deferred kind runs
// later in a deferred call on the Windows processor.
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/realtime/tests/core/realtime_fixture.h"
#include "nt/dpc.h"

#include <atomic>

namespace QXC {
namespace {

// Signals ring-0 callbacks from code that runs as a real-time task and compares what the routine
// saw with what the signaller saw. record() copies the level, task and execution context of its
// run into a Seen, which the tests read once the signal has returned or the deferred calls are
// flushed. The fixture supplies the task: inTask() runs a lambda through a UserThreadTask that is
// made on first use and kept until TearDown().
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int> level{-1};
  std::atomic<int> flags{-1};
  std::atomic<int> depth{-1};
  std::atomic<Task*> task{nullptr};
  std::atomic<ExecutionContext*> context{nullptr};
};

int32_t record(void* args, void*) {
  auto* seen = static_cast<Seen*>(args);
  ExecutionContext* context = _currentContext();
  seen->level = _executionLevel();
  seen->flags = context != nullptr ? context->flags : -1;
  seen->depth = context != nullptr ? context->depth : -1;
  seen->context = context;
  seen->task = Task::current();
  ++seen->calls;
  return 0;
}

class NullContext final : public CallContext {
 public:
  void* getContext(void* out) override { return out; }
  void release() override {}
};

class CallBackFromTask : public RealTimeFixture {
 protected:
  void TearDown() override {
    // Drops the proxy before the base fixture is torn down, so that the task does not outlive it.
    whileAdvancing([this] { proxy_.reset(); });
    RealTimeFixture::TearDown();
  }
  // Runs body at task level on a dedicated CPU; answers its result.
  template <typename Body>
  int32_t inTask(Body body) {
    if (!proxy_) proxy_.reset(new UserThreadTask(true, dispatcher(kCpuA)));
    // The closure lives on this stack frame, which is enough because run() answers the body's own
    // result and so returns after the body has ended.
    _LambdaClosure<Body, decltype(&Body::operator())> call(body);
    return proxy_->run(call);
  }
  std::unique_ptr<UserThreadTask> proxy_;
};

TEST_F(CallBackFromTask, DirectCallRunsInTheTaskInAContextOfItsOwn) {
  struct Case {
    uint32_t flags;
    bool contextFlag;
  };
  for (const Case& c : {Case{kCallBackRing0 | kCallBackDirect, false},
                        Case{kCallBackRing0 | kCallBackDirect | kCallBackContextFlag, true}}) {
    Seen seen;
    auto* callBack = new Ring0CallBack(kTypeRing0CallBack, _string<char>(), c.flags, &record, &seen);
    NullContext context;
    std::atomic<int> outerDepth{-1};
    std::atomic<ExecutionContext*> outer{nullptr};
    // The signaller's context is noted inside the task, because the test thread outside runs in
    // another one.
    EXPECT_EQ(inTask([&]() -> int32_t {
                outer = _currentContext();
                outerDepth = _currentContext()->depth;
                return callBack->signal(&context, 1);
              }),
              0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.level, kLevelTask);
    EXPECT_EQ(seen.task, proxy_->task);
    // A direct call pushes one context on top of the signaller's, so the depth grows by exactly
    // one.
    EXPECT_EQ(seen.depth, outerDepth + 1);
    EXPECT_NE(seen.context, outer.load());
    // Bit 0x2 of the context's flags follows kCallBackContextFlag: clear in the first case, set in
    // the second.
    EXPECT_EQ((seen.flags & 0x2) != 0, c.contextFlag);
    // The test made the object with new instead of QX_createCallBack, so it also deletes it
    // directly.
    _doDeleteResource(callBack);
  }
}

TEST_F(CallBackFromTask, DeferredCallRunsOnTheWindowsProcessor) {
  Seen seen;
  auto* callBack = new Ring0CallBack(kTypeRing0CallBack, _string<char>(), kCallBackRing0, &record, &seen);
  NullContext context;
  EXPECT_EQ(inTask([&]() -> int32_t { return callBack->signal(&context, 1); }), 0);
  // Queued in the task, run at DISPATCH_LEVEL of Windows.
  KeFlushQueuedDpcs();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.level, kLevelDispatch);
  EXPECT_EQ(seen.task, nullptr);
  // The drain has taken the call off the queue; deleting the object below relies on nothing being
  // queued any more.
  EXPECT_EQ(callBack->pending, 0);
  _doDeleteResource(callBack);
}

}  // namespace
}  // namespace QXC
