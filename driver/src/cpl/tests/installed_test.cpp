// What the layers above install into the support library, and what it does
// without them: the allocator's back end, the lookup of the calling context's
// descriptor, the system log's writer of error records, and the real-time
// core's task operations. Each stand-in records what it was asked.
#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "cpl/executioncontext.h"
#include "cpl/raisecontext.h"
#include "cpl/taskwait.h"
#include "klock.h"
#include "nt/seh.h"
#include "qxerror.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace QXC {
namespace {

// ---- the allocator's back end ----------------------------------------------------

// A heap of its own: blocks with a driver block's header in front, whose
// owner word is not the host allocator's marker.
struct HeapStandIn {
  // Distance between the start of the malloc block and the pointer handed out. Allocation adds it
  // and free subtracts it, so both must use the same value.
  static constexpr size_t kPrefix = 32;
  static inline std::vector<void*> handedOut;
  static inline std::vector<void*> freed;
  static inline bool exhausted = false;

  static void* tryAlloc(size_t size) {
    // Refusing before anything is recorded keeps handedOut a list of successful allocations only.
    if (exhausted) return nullptr;
    auto* base = static_cast<char*>(std::malloc(size + kPrefix));
    std::memset(base, 0, kPrefix);
    // The word begins 20 bytes before the block, at offset 12 of the prefix. That is not a
    // multiple of a pointer's size, and memset can fill it without an aligned store.
    std::memset(base + kPrefix - 20, 0x5A, sizeof(void*));  // the owner word
    handedOut.push_back(base + kPrefix);
    return base + kPrefix;
  }
  static void free(void* block) {
    // The address is noted as the caller knows it, after the prefix, so that it compares equal to
    // the entry in handedOut. It serves only for comparison once the memory is gone.
    freed.push_back(block);
    std::free(static_cast<char*>(block) - kPrefix);
  }
  static void reset() {
    handedOut.clear();
    freed.clear();
    exhausted = false;
  }
};

const BlockAllocBackEnd kHeapStandIn{&HeapStandIn::tryAlloc, &HeapStandIn::free};

class BackEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeapStandIn::reset();
    ReportedErrors::clear();
  }
  void TearDown() override { _installBlockAllocBackEnd(nullptr); }
};

// Blocks are allocated before, during and after the installation and freed in a different state
// than they were allocated in. The free therefore has to go by the block itself and not by the
// back end that happens to be installed.
TEST_F(BackEndTest, BlocksComeFromTheInstalledBackEndAndGoBackToItsFree) {
  void* before = _allocBlock(24);  // from the host allocator
  _installBlockAllocBackEnd(&kHeapStandIn);
  void* driver = _allocBlock(40);
  void* tried = _tryAllocBlock(8);
  // Both ways of allocating must pass through the back end, in call order.
  EXPECT_EQ(HeapStandIn::handedOut, (std::vector<void*>{driver, tried}));
  _freeBlock(before);
  EXPECT_TRUE(HeapStandIn::freed.empty()) << "a host block goes back to the host allocator";
  _freeBlock(driver);
  _installBlockAllocBackEnd(nullptr);
  void* after = _allocBlock(16);
  EXPECT_EQ(HeapStandIn::handedOut.size(), 2u) << "without the back end blocks come from the host again";
  // The back end is already gone here. Handing this block to the host allocator would free a
  // pointer 32 bytes into a malloc block.
  _freeBlock(tried);
  _freeBlock(after);
  EXPECT_EQ(HeapStandIn::freed, (std::vector<void*>{driver, tried}))
      << "a block of the back end goes to its free, also once the back end is removed";
}

// The two allocation calls answer exhaustion differently: _tryAllocBlock returns null, while
// _allocBlock raises a memory error. Raising needs a message buffer itself, which is why the pool
// is started while the host allocator still serves it.
TEST_F(BackEndTest, AnExhaustedBackEndFailsTheTryAndRaisesFromTheOperatorNew) {
  // The message pool takes its first area before the heap runs dry.
  { XException warmUp("pool started"); }
  _installBlockAllocBackEnd(&kHeapStandIn);
  HeapStandIn::exhausted = true;
  EXPECT_EQ(_tryAllocBlock(64), nullptr);
  NTSTATUS status = SehGuard([] { _allocBlock(64); });
  EXPECT_EQ(uint32_t(status), 0x101A0000u) << "the memory error's code";
  ASSERT_EQ(ReportedErrors::count(), 1);
  ReportedError report = ReportedErrors::recent(0);
  // The position in the report is the place of the raise inside the allocator, not the caller that
  // asked for the block.
  EXPECT_STREQ(report.sourceFile, "hw\\memory");
  EXPECT_EQ(report.line, 44);
  EXPECT_STREQ(report.message, "Exception occurred: Could not allocate memory.");
  EXPECT_TRUE(HeapStandIn::handedOut.empty());
}

// ---- the calling context ---------------------------------------------------------

struct ContextStandIn {
  // Lookup returns the address of this one descriptor, so a test changes the calling context by
  // editing it in place, without installing anything again.
  static inline ExecutionContext descriptor{};
  static ExecutionContext* lookup() { return &descriptor; }
};

// The system log's writer: the records it was handed.
struct LogStandIn {
  static inline std::vector<std::pair<int, std::string>> records;
  static void write(int code, const char* text) { records.emplace_back(code, text); }
};

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextStandIn::descriptor = ExecutionContext{};
    LogStandIn::records.clear();
    ReportedErrors::clear();
  }
  void TearDown() override {
    _installContextLookup(nullptr);
    _installErrorLog(nullptr);
  }
};

TEST_F(ContextTest, LocksTakeTheirOwnerFromTheInstalledLookup) {
  EXPECT_EQ(_LockOwner::current().processor, 0xFE) << "no descriptor, no processor";
  EXPECT_EQ(_callerLevel(), kLevelWindows);
  // Filling in the descriptor has no effect yet; only the installation below makes it the source
  // of the owner and the level.
  ContextStandIn::descriptor.processor = 3;
  ContextStandIn::descriptor.level = kLevelTask;
  _installContextLookup(&ContextStandIn::lookup);
  EXPECT_EQ(_LockOwner::current().processor, 3);
  EXPECT_EQ(_callerLevel(), kLevelTask);
  SpinLock lock;
  ASSERT_TRUE(lock.request());
  EXPECT_EQ(uint8_t(lock.owner), 3);
  // A second request from the owning context is refused at once. Waiting would never end, as the
  // owner would be waiting for itself.
  EXPECT_FALSE(lock.request()) << "the same context owns it";
  // Released before the lookup is removed, so that the lock is taken and given up under the same
  // owner, processor 3.
  lock.release();
  _installContextLookup(nullptr);
  EXPECT_EQ(_LockOwner::current().processor, 0xFE);
}

TEST_F(ContextTest, AnErrorReportIsKeptAndHandedToTheLogUnlessTheContextIsQuiet) {
  struct Case {
    const char* name;
    bool logInstalled;
    bool quiet;
    bool kept;
    bool logged;
  };
  const Case cases[] = {
      {"no log", false, false, true, false},
      {"log", true, false, true, true},
      {"quiet context", true, true, false, false},
  };
  _installContextLookup(&ContextStandIn::lookup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    LogStandIn::records.clear();
    _installErrorLog(c.logInstalled ? &LogStandIn::write : nullptr);
    // The quiet flag wins over an installed log: that case neither keeps the report nor writes a
    // record.
    ContextStandIn::descriptor.flags = c.quiet ? kContextQuiet : 0;
    // The trailing 7 fills the %d of the message, while 12 is the source line. The code comes back
    // unchanged in all three cases, the quiet one included, so a caller can report and return in
    // one statement.
    EXPECT_EQ(_reportError(0x10230000, "wait %d", "hw\\ioapic", 12, 7), 0x10230000);
    EXPECT_EQ(ReportedErrors::count(), c.kept ? 1 : 0);
    if (c.kept) {
      EXPECT_STREQ(ReportedErrors::recent(0).message, "wait 7");
      EXPECT_STREQ(ReportedErrors::recent(0).text, "ERROR 10230000 (wait 7) - hw\\ioapic (12)");
    }
    using Records = std::vector<std::pair<int, std::string>>;
    const Records logged = {{0x10230000, "ERROR 10230000 (wait 7) - hw\\ioapic (12)"}};
    // The log receives the same finished line that the kept report holds as its text, and exactly
    // one record of it.
    EXPECT_EQ(LogStandIn::records, c.logged ? logged : Records());
  }
}

// ---- the real-time core's tasks ----------------------------------------------------

// One task stands for "the task running on this processor".
struct TasksStandIn {
  // Set by the fixture to an address that stands for a task; the operations below only pass it on
  // or record it.
  static inline Task* running = nullptr;
  static inline std::vector<std::pair<Task*, uint32_t>> killed;
  static inline std::vector<std::pair<Task*, int32_t>> waits;
  static Task* current() { return running; }
  // Returns to its caller after recording, so a test can also observe what the raise does once the
  // kill is over.
  static void kill(Task* task, uint32_t code) { killed.emplace_back(task, code); }
  static void waitForWakeup(Task* task, int32_t timeout) { waits.emplace_back(task, timeout); }
};

const TaskOperations kTasksStandIn{&TasksStandIn::current, &TasksStandIn::kill, &TasksStandIn::waitForWakeup};

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TasksStandIn::running = reinterpret_cast<Task*>(&taskStorage_);
    TasksStandIn::killed.clear();
    TasksStandIn::waits.clear();
    ReportedErrors::clear();
  }
  void TearDown() override { _installTaskOperations(nullptr); }

  Task* task() { return TasksStandIn::running; }

  // Provides a distinct, non-null and aligned address for the task. The tests compare that address
  // and put no task object there.
  alignas(16) char taskStorage_[16] = {};
};

TEST_F(TasksTest, ARaiseEndsTheRunningTaskOnlyWhileTheOperationsAreInstalled) {
  auto raise = [] {
    return SehGuard([] {
      SourcePosition position("krnl0lib\\kernel", 7);
      XError error(int32_t(0xD0230001), "timeout");
      _throwError(position, error);
    });
  };
  EXPECT_EQ(_currentRealTimeTask(), nullptr) << "no task anywhere without the real-time core";
  EXPECT_EQ(uint32_t(raise()), 0xD0230001u);
  EXPECT_TRUE(TasksStandIn::killed.empty());

  _installTaskOperations(&kTasksStandIn);
  EXPECT_EQ(_currentRealTimeTask(), task());
  EXPECT_EQ(uint32_t(raise()), 0xD0230001u) << "the stand-in's kill returns, so the raise goes on";
  // One entry means the task was ended once, with the code carried by the error, severity bits
  // included.
  EXPECT_EQ(TasksStandIn::killed, (std::vector<std::pair<Task*, uint32_t>>{{task(), 0xD0230001u}}))
      << "the task ends with the carried code";

  _installTaskOperations(nullptr);
  EXPECT_EQ(_currentRealTimeTask(), nullptr);
}

// The sleep is 64 bits wide and the task's wait 32, so large values are limited to 2147483647.
// Plain truncation would turn 5000000000 into 705032704, a much shorter wait. Zero and negative
// sleeps become -1.
TEST_F(TasksTest, ASleepStepOfATaskBecomesItsTimedWaitWithALimitedTimeOut) {
  struct Case {
    int64_t sleep;    // 100 ns units
    int32_t timeout;  // the task's wait
  };
  const Case cases[] = {
      {10000, 10000},
      {1, 1},
      {0, -1},  // a time-out of 0 would wait without limit
      {-5, -1},
      {int64_t(std::numeric_limits<int32_t>::max()), std::numeric_limits<int32_t>::max()},
      {int64_t(5000000000), std::numeric_limits<int32_t>::max()},
  };
  _installTaskOperations(&kTasksStandIn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleep);
    TasksStandIn::waits.clear();
    _waitOneStep(c.sleep);
    // Comparing the whole list also shows that one step makes a single wait, for the running task.
    EXPECT_EQ(TasksStandIn::waits, (std::vector<std::pair<Task*, int32_t>>{{task(), c.timeout}}));
  }
}

}  // namespace
}  // namespace QXC
