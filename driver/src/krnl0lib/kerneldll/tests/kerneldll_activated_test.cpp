// The mingw-w64 kernel DLL on an activated driver: an application's call
// with QXF_TASK_EXEC, QX_execKernelFunctionEx (which asks for task level
// itself) and the process attach at task level run in the proxy task of the
// application's thread on a real-time processor; a task runs an export.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "hw/percpu.h"
#include "kclosure.h"
#include "krnl0lib/dataservices/rpcconnection.h"
#include "nt/process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

constexpr int32_t kTaskExec = 0x100;
constexpr int32_t kNoContext = 0x8000;

class KernelDllActivated : public ActivationFixture {
 protected:
  static std::string recentReportsText() {
    std::string all;
    int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      QXC::ReportedError e = QXC::ReportedErrors::recent(i);
      all += std::to_string(e.code) + ":" + e.message + "; ";
    }
    return all;
  }
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
    std::ifstream in(KDLL_PROBE, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The probe DLL from memory, its "Init" run.
  int32_t loadProbe(int32_t* h) {
    int32_t none = 0;
    return ::QX_loadKernelFromBuffer(h, "kdll_probe.dll", bytes_.data(), int32_t(bytes_.size()), "Init", &none, 0);
  }
  std::vector<uint8_t> bytes_;
};

TEST_F(KernelDllActivated, TaskLevelCallsRunInTheProxyTaskOfTheCallingThread) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(loadProbe(&h), 0);
  int32_t five[] = {5};
  int32_t seven[] = {7};
  EXPECT_EQ(::QX_execKernelFunction(h, "Level", nullptr, nullptr, kNoContext), 100) << "the calling thread";
  EXPECT_EQ(::QX_execKernelFunction(h, "Level", nullptr, nullptr, kTaskExec | kNoContext), 103) << "a task";
  EXPECT_EQ(::QX_execKernelFunctionEx(h, "Level", 0, 0, kNoContext), 103) << "a task, asked for by the call";
  EXPECT_EQ(::QX_execKernelFunction(h, "Add", five, seven, kTaskExec), 12);
  EXPECT_EQ(::QX_execKernelFunction(h, "Twice", five, nullptr, kTaskExec | kNoContext), 10);
  QXC::ReportedErrors::clear();
  EXPECT_EQ(::QX_execKernelFunctionEx(h, "Quiet", 0, 0, kNoContext), 0x100A0000);
  EXPECT_TRUE(reported(0x100A0000, "Bad hacks are no longer supported."));
  int32_t block[256] = {h};
  EXPECT_EQ(::QX_getDriverConfig("RuvPlusSvc", 4, block), 0) << "process attach at task level";
  int32_t counts[4] = {};
  ASSERT_EQ(::QX_execKernelFunction(h, "Counts", counts, nullptr, kTaskExec | kNoContext), 0);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// A routine of the DLL that the DLL makes a callback of is called in the
// image's (Microsoft) convention: it gets its arguments and its context.
TEST_F(KernelDllActivated, ACallBackOnARoutineOfTheDllGetsItsArguments) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(loadProbe(&h), 0);
  for (int32_t level : {0, kTaskExec}) {
    SCOPED_TRACE(level == 0 ? "in the calling thread" : "at task level");
    int32_t args[3] = {5, 0, 7};
    EXPECT_EQ(::QX_execKernelFunction(h, "CallBackOnStore", args, nullptr, level | kNoContext), 0);
    EXPECT_EQ(args[1], 12) << "5 from pArgs and 7 from the context";
  }
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// A task's first RPC connection is a new server thread of the application:
// the process's attached kernel DLLs get its thread attach; a connection
// taken again from the idle ones is no new thread.
TEST_F(KernelDllActivated, ANewRpcConnectionAttachesTheProcesssKernelDlls) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(loadProbe(&h), 0);
  int32_t block[256] = {h};
  ASSERT_EQ(::QX_getDriverConfig("RuvPlusSvc", 4, block), 0) << "process attach";
  ASSERT_EQ(::QX_enableRpc(), 0);
  auto connectTwice = [&]() -> int32_t {
    QXC::RpcConnection* first = QXC::RpcConnection::current();
    QXC::RpcConnection::releaseCurrent();
    QXC::RpcConnection* again = QXC::RpcConnection::current();
    QXC::RpcConnection::releaseCurrent();
    return first == again ? 0 : 1;
  };
  QXC::_LambdaClosure<decltype(connectTwice), decltype(&decltype(connectTwice)::operator())> call(connectTwice);
  {
    nt::KernelModeCall own;
    ASSERT_EQ(QXC::_runAtTaskLevel("connect", call), 0) << "the idle connection was taken again";
  }
  int32_t counts[4] = {};
  ASSERT_EQ(::QX_execKernelFunction(h, "Counts", counts, nullptr, kTaskExec | kNoContext), 0);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(counts[2], 1) << "one thread attach, for the new connection only";
  EXPECT_EQ(::QX_disableRpc(), 0);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// A ring-0 task on an export: the task calls it through the driver's
// convention on each trigger. It is the application's first task-level
// request: creating the task starts the real-time processor it runs on.
TEST_F(KernelDllActivated, ATaskOnAnExportRunsItOnEachTrigger) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(loadProbe(&h), 0);
  int32_t task = 0;
  ASSERT_EQ(::QX_createKernelTask(&task, "bump", h, "Bump", 0, 20, 0), 0);
  auto bumps = [&] {
    int32_t count = -1;
    EXPECT_EQ(::QX_execKernelFunction(h, "Bumps", &count, nullptr, kNoContext), 0);
    return count;
  };
  for (int round = 1; round <= 3; ++round) {
    const int32_t before = bumps();
    ASSERT_EQ(::QX_triggerTask(task), 0);
    bool ran = false;
    for (int poll = 0; poll < 100000 && !ran; ++poll) {
      ran = bumps() > before;
      if (!ran) std::this_thread::yield();
    }
    EXPECT_TRUE(ran) << "round " << round << ": " << bumps() << " " << recentReportsText();
  }
  EXPECT_GE(bumps(), 3);
  EXPECT_EQ(::QX_removeTask(task), 0);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// Several threads of the application make their first task-level call at
// the same moment: one of them starts the real-time processor, the others
// wait for that start, and every call runs on its own proxy task.
TEST_F(KernelDllActivated, SeveralFirstTaskLevelCallsAtOnceStartTheProcessorOnce) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(loadProbe(&h), 0);
  constexpr int kCallers = 4;
  std::vector<int32_t> results(kCallers, -1);
  std::atomic<int> ready{0}, finished{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      win32::ProcessThread caller(*a_);
      int32_t value[] = {i + 1};
      ready++;
      while (ready.load() < kCallers) std::this_thread::yield();
      results[size_t(i)] = ::QX_execKernelFunction(h, "Twice", value, nullptr, kTaskExec | kNoContext);
      finished++;
    });
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished.load() < kCallers && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (finished.load() < kCallers) {
    // Hung calls cannot be joined or cleaned up after.
    std::fprintf(stderr, "%d of %d first task-level calls did not return\n", kCallers - finished.load(), kCallers);
    std::fflush(stderr);
    std::_Exit(1);
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(results, (std::vector<int32_t>{2, 4, 6, 8})) << recentReportsText();
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

}  // namespace
}  // namespace orvane_test
