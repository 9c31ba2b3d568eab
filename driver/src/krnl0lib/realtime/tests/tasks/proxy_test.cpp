// Proxy tasks: a Windows thread's task-level work runs in its UserThreadTask
// on a dedicated CPU while the thread waits; an abort releases the thread
// and kills a proxy that does not stop; the context rule refuses levels
// other than Windows threads and tasks.
#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/realtime/krnltask.h"
#include "nt/process.h"
#include "krnl0lib/realtime/tests/core/realtime_fixture.h"

#include <atomic>
#include <thread>

namespace QXC {
namespace {

class ProxyTaskTest : public RealTimeFixture {
 protected:
  void TearDown() override {
    // A proxy waits for its task to stop on the virtual clock.
    whileAdvancing([this] { proxies_.clear(); });
    RealTimeFixture::TearDown();
  }
  UserThreadTask* proxy(int cpu) {
    proxies_.emplace_back(new UserThreadTask(true, dispatcher(cpu)));
    return proxies_.back().get();
  }
  std::vector<std::unique_ptr<UserThreadTask>> proxies_;
};

struct Seen {
  std::atomic<int> level{-1};
  std::atomic<Task*> task{nullptr};
  std::atomic<int> cpu{-1};
};

TEST_F(ProxyTaskTest, CallsRunInTheProxyTaskOnItsCpuAndReturnTheirResult) {
  for (int cpu : {kCpuA, kCpuB}) {
    UserThreadTask* p = proxy(cpu);
    for (int32_t value : {0x1234, 0, -7}) {
      Seen seen;
      auto body = [&]() -> int32_t {
        seen.level = _executionLevel();
        seen.task = Task::current();
        seen.cpu = int(machine::currentCpuIndex());
        return value;
      };
      _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
      EXPECT_EQ(p->run(call), value);
      EXPECT_EQ(seen.level.load(), kLevelTask);
      EXPECT_EQ(seen.task.load(), p->task);
      EXPECT_EQ(seen.cpu.load(), cpu);
    }
    EXPECT_EQ(p->task->basePriority, 1);
  }
}

// A call acts for the thread that handed it over: it runs with that thread's
// previous mode, so a copy to an application's memory is checked as the
// application's own, and the proxy's CPU goes back to its own mode after.
TEST_F(ProxyTaskTest, CallsRunWithTheHandingThreadsPreviousMode) {
  UserThreadTask* p = proxy(kCpuA);
  for (KPROCESSOR_MODE mode : {UserMode, KernelMode, UserMode}) {
    std::atomic<int> seen{-1};
    auto body = [&]() -> int32_t {
      seen = ExGetPreviousMode();
      return 0;
    };
    _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
    nt::PreviousModeCall as{mode};
    EXPECT_EQ(p->run(call), 0);
    EXPECT_EQ(seen.load(), int(mode));
  }
  std::atomic<int> after{-1};
  RealTimeTask* plain = task(20, [&] { after = ExGetPreviousMode(); }, kCpuA);
  plain->trigger();
  ASSERT_TRUE(eventually([&] { return after.load() != -1; }));
  EXPECT_EQ(after.load(), int(KernelMode)) << "the mode did not stay behind on the CPU";
}

TEST_F(ProxyTaskTest, AbortReleasesTheWaitingThreadAndKillsAProxyThatDoesNotStop) {
  struct Case {
    const char* name;
    bool spins;  // the call never returns
    bool killed;
  };
  const Case cases[] = {{"proxy busy in an endless call", true, true}, {"idle proxy", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserThreadTask* p = proxy(kCpuA);
    std::atomic<bool> inside{false};
    std::atomic<int32_t> answer{-1};
    std::thread caller;
    if (c.spins) {
      caller = std::thread([&] {
        machine::attachCurrentThread(0);
        auto body = [&]() -> int32_t {
          inside = true;
          for (;;) __atomic_signal_fence(__ATOMIC_SEQ_CST);
          return 0;
        };
        _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
        answer = p->run(call);
        machine::detachCurrentThread();
      });
      ASSERT_TRUE(eventually([&] { return inside.load(); }));
    } else {
      ASSERT_TRUE(idle(kCpuA));
    }
    if (c.spins) {
      whileAdvancing([&] { p->abort(kTaskAbortLimit, uint32_t(QXERROR_ABORTED)); });
    } else {
      // An idle proxy stops without time passing; the clock moves only once
      // it has, so a host that holds the proxy's CPU back cannot make the
      // stop outlast its limit.
      std::atomic<bool> aborted{false};
      std::thread aborter([&] {
        machine::attachCurrentThread(0);
        p->abort(kTaskAbortLimit, uint32_t(QXERROR_ABORTED));
        machine::detachCurrentThread();
        aborted = true;
      });
      EXPECT_TRUE(eventually([&] { return (p->task->state & TASK_TERMINATED) != 0 && !p->task->isActive(); }));
      while (!aborted) {
        advance(10000);
        std::this_thread::yield();
      }
      aborter.join();
    }
    if (caller.joinable()) caller.join();
    if (c.spins) {
      EXPECT_EQ(answer.load(), QXERROR_ABORTED);
    }
    EXPECT_NE(p->task->state & TASK_TERMINATED, 0u);
    EXPECT_EQ(p->task->exitCode, c.killed ? uint32_t(QXERROR_ABORTED) : 0u);
    auto nothing = []() -> int32_t { return 0; };
    _LambdaClosure<decltype(nothing), decltype(&decltype(nothing)::operator())> call(nothing);
    EXPECT_EQ(p->run(call), QXERROR_ABORTED);
  }
}

int32_t _record(std::atomic<int>* calls, int32_t value) {
  calls->fetch_add(1);
  return value + _executionLevel();
}

TEST_F(ProxyTaskTest, ContextRuleRefusesLevelsOtherThanThreadsAndTasks) {
  std::atomic<int> calls{0};
  for (uint8_t level : {kLevelDispatch, kLevelAboveDispatch, kLevelDispatcher, kLevelIpi}) {
    ReportedErrors::clear();
    _ContextPush push(level);
    EXPECT_EQ(_switchToTask("QX_doSomething", &_record, &calls, int32_t(100)), 0x103C0000) << int(level);
    EXPECT_TRUE(reportedText(0x103C0000, "QX_doSomething not executeable in this context")) << int(level);
  }
  EXPECT_EQ(calls.load(), 0);
  // In a task the function runs at once, in that task.
  std::atomic<int32_t> inTask{0};
  RealTimeTask* t = task(20, [&] { inTask = _switchToTask("QX_doSomething", &_record, &calls, int32_t(100)); });
  t->trigger();
  ASSERT_TRUE(eventually([&] { return inTask.load() != 0; }));
  EXPECT_EQ(inTask.load(), 100 + kLevelTask);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ProxyTaskTest, ProxyRefusesToWaitFromATask) {
  UserThreadTask* p = proxy(kCpuB);
  std::atomic<int> phase{0};
  RealTimeTask* t = task(30, [&] {
    phase = 1;
    auto nothing = []() -> int32_t { return 0; };
    _LambdaClosure<decltype(nothing), decltype(&decltype(nothing)::operator())> call(nothing);
    p->run(call);
    phase = 2;
  });
  ReportedErrors::clear();
  t->trigger();
  ASSERT_TRUE(eventually([&] { return phase.load() == 1 && idle(kCpuA); }));
  EXPECT_EQ(phase.load(), 1);
  EXPECT_TRUE(reportedText(0x103C0000, "Exception occurred: Waitable::waitFor cannot be called from task context!"));
}


// With the Kernel, a Windows thread's task-level calls go through the proxy
// kept in the thread's record: one per thread, made on first use, replaced
// once aborted.
class ThreadProxyTest : public ProxyTaskTest {
 protected:
  void SetUp() override {
    ProxyTaskTest::SetUp();
    std::memset(&driver_, 0, sizeof driver_);
    kernel_ = new Kernel(&driver_);
  }
  void TearDown() override {
    // The Kernel releases the records' proxies while their dispatchers are
    // still there.
    whileAdvancing([this] {
      kernel_->shutdown();
      delete kernel_;
    });
    _systemStatus = nullptr;
    ProxyTaskTest::TearDown();
  }
  // Runs _switchToTask on this thread; returns the task that ran it.
  Task* runHere() {
    threads_.push_back(uint64_t(uintptr_t(PsGetCurrentThreadId())));
    std::atomic<Task*> ran{nullptr};
    EXPECT_EQ(_switchToTask("QX_probe", &_whichTask, &ran), kLevelTask);
    return ran.load();
  }
  static int32_t _whichTask(std::atomic<Task*>* ran) {
    *ran = Task::current();
    return _executionLevel();
  }

  DRIVER_OBJECT driver_;
  Kernel* kernel_ = nullptr;
  std::vector<uint64_t> threads_;
};

TEST_F(ThreadProxyTest, EachWindowsThreadKeepsItsOwnProxyUntilItIsAborted) {
  Task* first = runHere();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(runHere(), first);
  EXPECT_EQ(first->dispatcher, dispatcher(kCpuA));
  Task* other = nullptr;
  // Another thread; the Kernel forgets its record as it ends (the proxy
  // stops on the virtual clock).
  whileAdvancing([&] {
    other = runHere();
    kernel_->_removeThread(uint64_t(uintptr_t(PsGetCurrentThreadId())));
  });
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  ThreadRecord* record = kernel_->findThread(uint64_t(uintptr_t(PsGetCurrentThreadId())));
  ASSERT_NE(record, nullptr);
  auto* proxy = static_cast<UserThreadTask*>(record->userTask);
  ASSERT_EQ(proxy->task, first);
  whileAdvancing([&] { proxy->abort(kTaskAbortLimit, uint32_t(QXERROR_ABORTED)); });
  Task* fresh = runHere();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(static_cast<void*>(record->userTask), static_cast<void*>(proxy));
  EXPECT_EQ(static_cast<UserThreadTask*>(record->userTask)->task, fresh);
}

// The record of a thread holds a reference on its proxy; forgetting the
// record gives it back, so the proxy task ends with its last holder. Once
// real time is off its dispatcher is gone and the proxy is left alone.
TEST_F(ThreadProxyTest, ForgettingAThreadRecordReleasesItsProxy) {
  struct Case {
    const char* name;
    int how;  // 0 thread ends, 1 process ends, 2 real time goes off
    bool dispatcherGone;
    bool released;
  };
  const Case cases[] = {
      {"thread ends", 0, false, true},
      {"process ends", 1, false, true},
      {"real time goes off", 2, false, true},
      {"thread ends after its dispatcher went", 0, true, false},
  };
  const uint64_t threadId = uint64_t(uintptr_t(PsGetCurrentThreadId()));
  const uint64_t processId = uint64_t(uintptr_t(PsGetCurrentProcessId()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task* ran = runHere();
    ASSERT_NE(ran, nullptr);
    ThreadRecord* record = kernel_->findThread(threadId);
    ASSERT_NE(record, nullptr);
    auto* proxy = static_cast<UserThreadTask*>(record->userTask);
    ASSERT_NE(proxy, nullptr);
    _RefCounting<UserThreadTask>::addRef(proxy);
    // The count is a packed field: read by value.
    auto references = [proxy] { return int32_t(proxy->refCount); };
    ASSERT_EQ(references(), 2);
    RealTimeDispatcher* own = proxy->dispatcher;
    // A dispatcher that no CPU has any more.
    RealTimeDispatcher* gone = reinterpret_cast<RealTimeDispatcher*>(uintptr_t(0x1000));
    if (c.dispatcherGone) proxy->dispatcher = gone;
    whileAdvancing([&] {
      switch (c.how) {
        case 0:
          kernel_->_removeThread(threadId);
          break;
        case 1:
          kernel_->_removeProcessThreads(processId);
          break;
        default:
          kernel_->_releaseThreadProxies();
          break;
      }
    });
    ThreadRecord* left = kernel_->findThread(threadId);
    if (c.how == 2) {
      ASSERT_NE(left, nullptr);
      EXPECT_EQ(left->userTask, nullptr) << "the thread keeps its record, not its proxy";
    } else {
      EXPECT_EQ(left, nullptr);
    }
    EXPECT_EQ(references(), c.released ? 1 : 2);
    proxy->dispatcher = own;
    whileAdvancing([&] {
      while (proxy->refCount > 1) _RefCounting<UserThreadTask>::release(proxy);
      _RefCounting<UserThreadTask>::release(proxy);
    });
  }
}

}  // namespace
}  // namespace QXC
