// C++ throw and catch, rethrow, destructors during unwinding, exception
// pointers, nested exceptions, a second DLL, long jumps and the unwind
// exports of kernel DLLs built by mingw-w64's g++, at task level on an
// activated driver, and kernel32.dll's own exports without process state:
// each case answers as the same program under Wine.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "exceptions_table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

constexpr int32_t kTaskExec = 0x100;
constexpr int32_t kNoContext = 0x8000;

std::vector<uint8_t> _fileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// "name(argument)" -> result, from the console program under Wine in a
// prefix of this process's own, removed afterwards.
std::map<std::string, int> _wineTranscript() {
  std::map<std::string, int> results;
  if (std::string(XDLL_WINE).empty()) return results;
  const std::string prefix = "/tmp/orvane_w32x_" + std::to_string(getpid());
  const std::string command = "cd '" XDLL_WINE_DIR "' && WINEPREFIX=" + prefix +
                              " WINEDEBUG=-all timeout 180 '" XDLL_WINE "' exceptions.exe 2>/dev/null";
  if (FILE* out = popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, out) != nullptr) {
      const std::string text(line);
      const size_t equals = text.find('=');
      if (equals != std::string::npos) results[text.substr(0, equals)] = std::stoi(text.substr(equals + 1));
    }
    pclose(out);
  }
  std::error_code ignored;
  std::filesystem::remove_all(prefix, ignored);
  return results;
}

// The recent reports, for a failure's message.
std::string _reports() {
  std::string text;
  const int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) text += std::string(QXC::ReportedErrors::recent(i).message) + "\n";
  return text;
}

class W32Exceptions : public ActivationFixture {
 protected:
  static void SetUpTestSuite() { wine_ = new std::map<std::string, int>(_wineTranscript()); }
  static void TearDownTestSuite() {
    delete wine_;
    wine_ = nullptr;
  }
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
    cases_ = _fileBytes(XDLL_CASES);
    thrower_ = _fileBytes(XDLL_THROWER);
    ASSERT_FALSE(cases_.empty());
    ASSERT_FALSE(thrower_.empty());
  }
  // Loads the thrower, then the cases, into client a's process.
  void load() {
    int32_t none = 0;
    ASSERT_EQ(::QX_loadKernelFromBuffer(&thrower_h_, "exceptions_thrower.dll", thrower_.data(),
                                        int32_t(thrower_.size()), "Init", &none, 0),
              0);
    ASSERT_EQ(::QX_loadKernelFromBuffer(&cases_h_, "exceptions_cases.dll", cases_.data(), int32_t(cases_.size()), "Init",
                                        &none, 0),
              0);
  }
  void unload() {
    EXPECT_EQ(::QX_freeKernel(cases_h_), 0);
    EXPECT_EQ(::QX_freeKernel(thrower_h_), 0);
  }
  int32_t run(const char* name, int32_t first, int32_t second) {
    int32_t args[] = {first, second};
    return ::QX_execKernelFunction(cases_h_, name, args, nullptr, kTaskExec | kNoContext);
  }

  static std::map<std::string, int>* wine_;
  std::vector<uint8_t> cases_, thrower_;
  int32_t cases_h_ = 0, thrower_h_ = 0;
};

std::map<std::string, int>* W32Exceptions::wine_ = nullptr;

TEST_F(W32Exceptions, EveryCaseAnswersAsUnderWine) {
  ASSERT_FALSE(wine_->empty()) << "Wine gave no transcript";
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  load();
  // What the cases compute, for a reader and as a check of the Wine side.
  const std::map<std::string, int> meant = {
      {"ThrowCatchAcrossFrames(6)", 507},       // 7 from 6 frames down, 5 from none
      {"ThrowCatchAcrossFrames(0)", 507},
      {"DestructorsDuringUnwinding(4)", 313},   // weights 1+2+4+8+16 destroyed, 3 caught
      {"Rethrow(5)", 1005},                     // changed in the catch block, thrown on
      {"ExceptionPointer(8)", 9},
      {"NestedExceptions(3)", 603},             // outer 6, inner 3
      {"StandardExceptionTypes(4)", 12},
      {"AcrossTwoDlls(3)", 9100},               // 9 from the other DLL, the local destroyed
      {"LongJumpAcrossFrames(5)", 452},         // setjmp's second return with 45
      {"HandlerContinuesExecution(7)", 11},     // one handler call, RaiseException returned
      {"ConsolidationUnwind(4)", 2402},         // the callback's address with 24; g++ code runs no
                                                // destructor for an unwind it did not start
      {"BacktraceThroughUnwindExports(4)", 6},  // the walker, 5 levels, the case
      {"ImageOfAnAddress(0)", 3},
      {"ThrowLoop(10)", 20},
      {"ProfileDefaults(0)", 1111111},          // kernel32's own exports: one digit per check
      {"ProcessorAndPackage(0)", 1111},
      {"ProcessState(0)", 111111111},
      {"ApplicationPaths(0)", 1111111},          // forwarded to the application's kernel32
  };
#define CHECK_CASE(name, a, b)                                                   \
  {                                                                              \
    const std::string key = std::string(#name) + "(" + std::to_string(a) + ")"; \
    SCOPED_TRACE(key);                                                           \
    ASSERT_EQ(wine_->count(key), 1u);                                            \
    EXPECT_EQ(wine_->at(key), meant.at(key)) << "Wine";                          \
    QXC::ReportedErrors::clear();                                                \
    EXPECT_EQ(run(#name, a, b), wine_->at(key)) << _reports();                   \
  }
  // The Win32 process state (startup information) comes from the
  // application's kernel32 through its RPC server.
  ASSERT_EQ(::QX_enableRpc(), 0);
  EXCEPTION_CASES(CHECK_CASE)
#undef CHECK_CASE
  EXPECT_EQ(::QX_disableRpc(), 0);
  unload();
}

// The semaphores of kernel32.dll start at the smaller of their two counts and
// are never found by name (a deliberate difference from Windows, so not
// compared with Wine).
TEST_F(W32Exceptions, SemaphoresStartAtTheMaximumAndKeepNoNames) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  load();
  EXPECT_EQ(run("SemaphoreCountsAndNames", 0, 0), 11) << _reports();
  unload();
}

// What no handler takes ends only the raising task, with its report; the DLL
// and the driver go on.
TEST_F(W32Exceptions, UnhandledRaisesEndTheRaisingTask) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  load();
  struct Case {
    const char* function;
    const char* report;
  } cases[] = {
      // The compiler runtime's own code for a C++ throw.
      {"Uncaught", "W32::ApiCoreError::RaiseException; code=20474343, not handled, terminating task"},
      {"RaiseTooManyParameters", "W32::ApiCoreError::RaiseException; code=e0000001, not handled, terminating task"},
      {"UnwindPastTheTarget", "W32::ApiKernel32::RtlUnwindEx; unwinding failed, terminating task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    QXC::ReportedErrors::clear();
    EXPECT_NE(run(c.function, 3, 0), 1);
    EXPECT_TRUE(reported(0x10090000, c.report)) << _reports();
    EXPECT_EQ(run("ThrowCatchAcrossFrames", 6, 0), 507) << _reports();
  }
  unload();
}

// Outside task level there is no task stack to walk: a raise in a function
// that the driver calls in the caller's context ends that guarded call, and
// the DLL goes on.
TEST_F(W32Exceptions, ARaiseOutsideTaskLevelEndsTheGuardedCall) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  load();
  QXC::ReportedErrors::clear();
  int32_t args[] = {2, 0};
  EXPECT_NE(::QX_execKernelFunction(cases_h_, "Uncaught", args, nullptr, kNoContext), 0);
  EXPECT_TRUE(reported(0x10090000, "W32::ApiCoreError::RaiseException; code=20474343, not handled, terminating task"))
      << _reports();
  EXPECT_EQ(run("ThrowCatchAcrossFrames", 2, 0), 507);
  unload();
}

// A processor fault never reaches the DLL's handlers: the task ends through
// the real-time kernel's fault path, with no destructor or catch block run.
TEST_F(W32Exceptions, ProcessorFaultsBypassTheDllsHandlers) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  load();
  QXC::ReportedErrors::clear();
  EXPECT_NE(run("FaultUnderHandlers", 0, 0), 50);
  EXPECT_EQ(run("Destroyed", 0, 0), 0) << "a handler of the DLL ran" << _reports();
  // Under Wine the hand-written handler would see the fault (a deliberate
  // difference); here the fault takes the real-time kernel's path alone.
  EXPECT_EQ(run("HandlerContinuesExecution", 7, 0), 11) << "the handler takes software raises";
  QXC::ReportedErrors::clear();
  EXPECT_NE(run("FaultUnderHandler", 0, 0), 1);
  EXPECT_EQ(run("HandlerCalls", 0, 0), 0) << "the fault reached the DLL's handler" << _reports();
  EXPECT_EQ(run("ThrowCatchAcrossFrames", 2, 0), 507);
  unload();
}

// Tasks throwing and catching at the same time keep their exceptions apart.
TEST_F(W32Exceptions, SeveralTasksThrowAtOnce) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  load();
  // These are the process's first task-level calls: one of them starts the
  // real-time processor while the others wait for it.
  constexpr int kTasks = 4;
  constexpr int kThrows = 200;
  std::vector<int32_t> results(kTasks, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kTasks; ++i) {
    callers.emplace_back([&, i] {
      win32::ProcessThread caller(*a_);
      results[size_t(i)] = run("ThrowLoop", 3 + i, kThrows);
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(results, std::vector<int32_t>(kTasks, kThrows)) << _reports();
  unload();
}

// The image lookups of a walk run while another thread of the process loads
// and frees kernel DLLs: each lookup sees the module list whole, and an image
// it found stays until it is done with it.
TEST_F(W32Exceptions, ImageLookupsRunWhileAnotherThreadLoadsAndFrees) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  load();
  constexpr int kRounds = 8;
  constexpr int kThrows = 500;
  constexpr int kNames = 6;
  constexpr int kLoadLimit = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> loads{0};
  std::thread loader([&] {
    win32::ProcessThread caller(*a_);
    for (int i = 0; i < kLoadLimit && !stop.load(); ++i) {
      const std::string name = "exceptions_extra" + std::to_string(i % kNames) + ".dll";
      int32_t none = 0;
      int32_t handle = 0;
      if (::QX_loadKernelFromBuffer(&handle, name.c_str(), thrower_.data(), int32_t(thrower_.size()), "Init", &none,
                                    0) != 0)
        continue;
      loads++;
      EXPECT_EQ(::QX_freeKernel(handle), 0);
    }
  });
  std::vector<int32_t> thrown;
  for (int round = 0; round < kRounds; ++round) thrown.push_back(run("ThrowLoop", 3 + round, kThrows));
  stop = true;
  loader.join();
  EXPECT_EQ(thrown, std::vector<int32_t>(kRounds, kThrows)) << _reports();
  EXPECT_GT(loads.load(), 0);
  unload();
}

}  // namespace
}  // namespace orvane_test
