// The mingw-w64 kernel DLL called at every level: in real-time tasks
// directly (its exports and its entry point), refused at the levels between
// Windows threads and tasks, and a missing import called in a task ending
// that task alone with the missing-linkage report.
#include "krnl0lib/kerneldll/krnlruvfile.h"

#include "core/realtime_fixture.h"
#include "krnl0lib/frame/process.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <vector>

namespace QXC {
namespace {

// Loads one DLL image into a file object owned by a fresh process record, then calls its exports
// and entry point from real-time tasks, from pushed levels and from the plain test thread. inTask
// carries a call into a task and brings its result back, and the tests compare results, the file's
// attached field and the reported errors. The image must be loaded before any call, and the tasks
// must be stopped before the file whose code they run is deleted.
class KernelDllLevels : public RealTimeFixture {
 protected:
  void SetUp() override {
    RealTimeFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // loading would go on over a half-built fixture.
    if (HasFatalFailure()) return;
    process_ = new Process(IoGetCurrentProcess(), false);
    std::ifstream in(KDLL_PROBE, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    file_ = new KrnlRuvFile(kTypeExeFile, _normalisedPath("kdll_probe.dll"), 0);
    file_->owner = process_;
    ASSERT_EQ(file_->_loadImage(bytes_.data(), bytes_.size()), 0);
  }
  void TearDown() override {
    stopTasks();
    whileAdvancing([this] { tasks_.clear(); });
    // The file goes before its owner, because destroying a file takes its entries out of the
    // owning process's tables.
    delete file_;
    delete process_;
    RealTimeFixture::TearDown();
  }
  // body's result, run in a task of the dedicated CPU.
  int32_t inTask(const std::function<int32_t()>& body) {
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{0};
    RealTimeTask* t = task(20, [&] {
      // The result is stored before done is set, so a waiter that sees done reads the finished
      // value. If the wait runs out, the test fails and the initial 0 may come back.
      result = body();
      done = true;
    });
    t->trigger();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    return result.load();
  }

  Process* process_ = nullptr;
  KrnlRuvFile* file_ = nullptr;
  std::vector<uint8_t> bytes_;
};

TEST_F(KernelDllLevels, ExportsAndTheEntryPointRunInATask) {
  int32_t five[] = {5};
  int32_t seven[] = {7};
  EXPECT_EQ(inTask([&] { return file_->execFunction("Add", five, seven, QXF_TASK_EXEC); }), 12);
  EXPECT_EQ(inTask([&] { return file_->execFunction("Twice", five, nullptr, QXF_TASK_EXEC | QXF_NO_CONTEXT); }), 10);
  EXPECT_EQ(inTask([&] { return file_->execFunction("Add", five, seven, 0); }), 12) << "guarded in a task too";

  EXPECT_EQ(inTask([&] { return file_->execEntryPoint(kDllProcessAttach, QXF_TASK_EXEC); }), 0);
  EXPECT_EQ(file_->attached, 1);
  EXPECT_EQ(inTask([&] { return file_->execEntryPoint(kDllThreadAttach, QXF_TASK_EXEC); }), 0);
  EXPECT_EQ(file_->attached, 1) << "thread attach leaves it";
  EXPECT_EQ(inTask([&] { return file_->execEntryPoint(kDllProcessDetach, QXF_TASK_EXEC); }), 0);
  EXPECT_EQ(file_->attached, 0);
  int32_t counts[4] = {};
  // Called without QXF_TASK_EXEC, so it runs on the test thread. The DLL fills the array by reason
  // code, and a process attach count of 1 shows that loading the image did not call the entry
  // point itself.
  ASSERT_EQ(file_->execFunction("Counts", counts, nullptr, QXF_NO_CONTEXT), 0);
  EXPECT_EQ(counts[kDllProcessAttach], 1);
  EXPECT_EQ(counts[kDllThreadAttach], 1);
  EXPECT_EQ(counts[kDllProcessDetach], 1);
}

TEST_F(KernelDllLevels, LevelsBetweenThreadsAndTasksAreRefused) {
  int32_t five[] = {5};
  const struct {
    const char* what;
    std::function<int32_t()> call;
    const char* report;
  } cases[] = {
      {"function at task level", [&] { return file_->execFunction("Add", five, five, QXF_TASK_EXEC); },
       "Function is not allowed to be called from this context"},
      {"thread attach", [&] { return file_->execEntryPoint(kDllThreadAttach, QXF_TASK_EXEC); },
       "Thread attach/detach must be triggered on task level"},
      {"process attach", [&] { return file_->execEntryPoint(kDllProcessAttach, QXF_TASK_EXEC); },
       "Entry points must be executed in task environment"},
  };
  for (uint8_t level : {kLevelDispatch, kLevelDispatcher, kLevelIpi}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // All nine combinations give the same code, so a report left from an earlier round could
      // hide a missing one.
      ReportedErrors::clear();
      _ContextPush push(level);
      EXPECT_EQ(c.call(), QXERROR_WRONG_CONTEXT) << int(level);
      EXPECT_TRUE(reportedText(QXERROR_WRONG_CONTEXT, c.report)) << int(level);
    }
  }
  // Without QXF_TASK_EXEC the call runs where the caller is.
  _ContextPush push(kLevelDispatch);
  // The level refused above with QXF_TASK_EXEC is accepted here, and 5 comes back as 10.
  EXPECT_EQ(file_->execFunction("Twice", five, nullptr, QXF_NO_CONTEXT), 10);
}

TEST_F(KernelDllLevels, AMissingImportEndsOnlyTheCallingTask) {
  const struct {
    const char* function;
    uint32_t exitCode;
    int32_t reportCode;
    const char* report;
  } cases[] = {
      {"CallMissing", uint32_t(QXERROR_NOT_SUPPORTED), QXERROR_NOT_SUPPORTED,
       "Missing linkage: kernel32.dll!GetTickCount(0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    ReportedErrors::clear();
    std::atomic<bool> after{false};
    RealTimeTask* caller = task(20, [&] {
      file_->execFunction(c.function, nullptr, nullptr, QXF_TASK_EXEC | QXF_NO_CONTEXT);
      // Reached only if the call returns, so the flag staying false proves that the task ended
      // inside the DLL.
      after = true;
    });
    std::atomic<int> ran{0};
    RealTimeTask* other = task(10, [&] { ran++; });
    caller->trigger();
    // A task without a handle object ends its activation with the code.
    ASSERT_TRUE(eventually([&] { return caller->exitCode == c.exitCode; }));
    EXPECT_FALSE(after.load()) << "the task ended in the call";
    EXPECT_TRUE(reportedText(c.reportCode, c.report));
    // Triggered only once the caller has ended, so its single run shows that the CPU still
    // schedules tasks afterwards.
    other->trigger();
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; })) << "the CPU goes on with other tasks";
  }
}

}  // namespace
}  // namespace QXC
