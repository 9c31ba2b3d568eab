// Kernel objects, handles, process records and their exit, the action
// thread and the driver and process interface functions, with two client
// processes on the simulated PC.
#include "krnl0lib/frame/tests/client_fixture.h"

#include "kernel/handle.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/status.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using QXC::KrnlObject;
using QXC::Process;

// Closes are recorded here in the order the cleaner ran them.
std::vector<int32_t> closedTypes;

// Each Type gives a class of its own, so one template yields handle objects of whatever type
// number a test needs. The calls to _allocHandle below pass only the name and the flags; the type
// argument of the constructor is supplied by that function.
template <int32_t Type>
class Probe final : public QXC::KrnlHandle {
 public:
  static constexpr int32_t kType = Type;
  Probe(int32_t type, const QXC::_string<char>& name, uint32_t flags) : KrnlHandle(type, name, flags) {}
  void cleanup() override { closedTypes.push_back(type); }
};

// Both clients have the driver open before each test body starts. closedTypes is a global that
// outlives a test, so it is emptied here to keep closes of an earlier test out of the comparison.
class Objects : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    closedTypes.clear();
    open(*a_);
    open(*b_);
  }
  // Looks at the newest report only and compares the whole text, so a matching report that is
  // followed by another one does not count. Tests clear the reports before the call they check.
  static bool lastReport(int code, const char* text) {
    if (QXC::ReportedErrors::count() == 0) return false;
    QXC::ReportedError e = QXC::ReportedErrors::recent(0);
    return e.code == code && std::string(e.message) == text;
  }
};

// The caller gets the same general code, 0x10111000, from validate, close and free. The exact
// reason, that the handle is foreign, appears only in the error report. The output pointer must
// stay null on refusal.
TEST_F(Objects, HandlesOfOneProcessAreRefusedToTheOther) {
  int32_t handle = 0;
  {
    win32::ProcessThread in(*a_);
    ASSERT_EQ(QX_allocHandle(&handle, reinterpret_cast<void*>(0x1234), 0), 0);
    void* value = nullptr;
    ASSERT_EQ(QX_validateHandle(handle, &value, 0), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(0x1234));
  }
  win32::ProcessThread in(*b_);
  void* value = nullptr;
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QX_validateHandle(handle, &value, 0), 0x10111000);
  EXPECT_TRUE(reported(QXC::kHandleForeign, "Handle belongs to another process."));
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(QX_closeHandle(handle, 0), 0x10111000);
  EXPECT_EQ(QX_freeHandle(handle, 0), 0x10111000);
}

// The cases call the table directly, because the interface functions replace the detailed code by
// 0x10111000, as the last check of this test shows. Index 0 is never a handle, valid indices end
// at tableSize() - 1, and that last slot is still empty here since only two handles were allocated
// in this test.
TEST_F(Objects, ValidationResultsOfTheHandleTable) {
  win32::ProcessThread in(*a_);
  int32_t first = 0, second = 0;
  ASSERT_EQ(QX_allocHandle(&first, reinterpret_cast<void*>(1), 0), 0);
  ASSERT_EQ(QX_allocHandle(&second, reinterpret_cast<void*>(2), 0), 0);
  EXPECT_EQ(second, first + 1);
  QXC::HandleSvc* table = QXC::_handleSvc();
  struct Case {
    int32_t handle;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, 0x10060000, "Uninitialized/invalid handle."},
      {-1, 0x10110100, "Handle out of bounds."},
      {table->tableSize(), 0x10110100, "Handle out of bounds."},
      {table->tableSize() - 1, 0x10110200, "Handle does not refer to an object."},
  };
  for (const Case& c : cases) {
    QXC::ReportedErrors::clear();
    EXPECT_EQ(table->reference(c.handle).get(), nullptr) << c.handle;
    EXPECT_TRUE(lastReport(c.code, c.text)) << c.handle;
  }
  // Terminated but not yet cleared: refused.
  QXC::_HandleRef held = table->reference(second);
  KrnlObject* object = held.get();
  ASSERT_NE(object, nullptr);
  // The flag is set by hand to hold the object in a state that otherwise exists only briefly
  // during a close. It is put back below, so that the object can be found and freed normally
  // afterwards.
  object->terminated = 1;
  QXC::ReportedErrors::clear();
  EXPECT_EQ(table->reference(second).get(), nullptr);
  EXPECT_TRUE(lastReport(0x10110400, "Handle object is already terminated."));
  object->terminated = 0;
  // The held reference goes before any handle is freed, so no lookup from this test is still
  // holding an object in the table.
  held.reset();
  // A freed index is handed out again when nothing lower is free.
  ASSERT_EQ(QX_freeHandle(first, 0), 0);
  // `first` is below `second`, which is still in use, so the lowest free index is the one just
  // released and the new handle must equal it.
  int32_t again = 0;
  ASSERT_EQ(QX_allocHandle(&again, reinterpret_cast<void*>(3), 0), 0);
  EXPECT_EQ(again, first);
  // A freed handle is gone.
  ASSERT_EQ(QX_freeHandle(again, 0), 0);
  void* value = nullptr;
  EXPECT_EQ(QX_validateHandle(again, &value, 0), 0x10111000);
}

// A full table is extended by exactly the one slot that the new handle needs: handle 256 makes the
// size 257, handle 257 makes it 258.
TEST_F(Objects, TheTableGrowsByOneSlotOnceFull) {
  win32::ProcessThread in(*a_);
  QXC::HandleSvc* table = QXC::_handleSvc();
  std::vector<int32_t> handles;
  // The loop does not assume how many slots are already taken. It stops at handle 255, the last
  // index of the 256-slot table, which relies on indices being handed out in ascending order.
  for (;;) {
    int32_t h = 0;
    ASSERT_EQ(QX_allocHandle(&h, reinterpret_cast<void*>(1), QX_FLAG_QUIET), 0);
    handles.push_back(h);
    if (h == 255) break;
  }
  EXPECT_EQ(table->tableSize(), 256);
  int32_t h = 0;
  ASSERT_EQ(QX_allocHandle(&h, reinterpret_cast<void*>(1), 0), 0);
  EXPECT_EQ(h, 256);
  EXPECT_EQ(table->tableSize(), 257);
  ASSERT_EQ(QX_allocHandle(&h, reinterpret_cast<void*>(1), 0), 0);
  EXPECT_EQ(h, 257);
  EXPECT_EQ(table->tableSize(), 258);
}

// Five objects of process A are closed when its driver is closed, and the order must follow the
// type number, not the time of creation. Process B owns an object of type 96 at that moment, and
// its absence from the expected list shows that the exit touches only its own process's objects.
TEST_F(Objects, ProcessExitClosesTheRestByDescendingType) {
  {
    win32::ProcessThread in(*a_);
    // Neither this sequence nor its reverse is sorted, so closing in creation order or in reverse
    // creation order would fail the comparison at the end.
    const int32_t order[] = {68, 513, 1, 512};
    for (int32_t type : order) {
      KrnlObject* made = nullptr;
      int32_t code = -1;
      // Type is a template argument and must be known at compile time, so the switch maps each
      // run-time number to its own Probe class.
      switch (type) {
        case 68: code = QXC::_allocHandle(reinterpret_cast<Probe<68>**>(&made), QXC::_string<char>(), 0); break;
        case 513: code = QXC::_allocHandle(reinterpret_cast<Probe<513>**>(&made), QXC::_string<char>(), 0); break;
        case 1: code = QXC::_allocHandle(reinterpret_cast<Probe<1>**>(&made), QXC::_string<char>(), 0); break;
        case 512: code = QXC::_allocHandle(reinterpret_cast<Probe<512>**>(&made), QXC::_string<char>(), 0); break;
      }
      ASSERT_EQ(code, 0);
      ASSERT_EQ(made->owner, recordOf(*a_));
    }
    // One object is in use: a plain close defers it to the cleaner.
    KrnlObject* inUse = nullptr;
    ASSERT_EQ(QXC::_allocHandle(reinterpret_cast<Probe<256>**>(&inUse), QXC::_string<char>(), 0), 0);
    // A non-zero use count makes terminate() put the object off instead of cleaning it up. Nothing
    // here lowers the count again, yet 256 is in the expected list: closing the driver cleans up
    // an object that is still marked as in use.
    inUse->useCount = 1;
    QXC::ReportedErrors::clear();
    inUse->terminate();
    // The report names the object by its handle as four lower-case hex digits; handle 5, for
    // example, gives "Object[0005] still in use". The text is built here because the handle number
    // depends on what was allocated before.
    EXPECT_TRUE(reported(QXERROR_PENDING, (std::string("Object[") + [&] {
                                               char t[8];
                                               std::snprintf(t, sizeof t, "%04x",
                                                             unsigned(static_cast<QXC::KrnlHandle*>(inUse)->handle));
                                               return std::string(t);
                                             }() + "] still in use")
                                                .c_str()));
    EXPECT_TRUE(closedTypes.empty());
    // The other process's objects are not touched.
  }
  {
    win32::ProcessThread in(*b_);
    KrnlObject* other = nullptr;
    ASSERT_EQ(QXC::_allocHandle(reinterpret_cast<Probe<96>**>(&other), QXC::_string<char>(), 0), 0);
  }
  {
    win32::ProcessThread in(*a_);
    ASSERT_EQ(QX_closeDriver(), 0);
  }
  // 256 stands in its place by type although it went through terminate() first, so a deferred
  // object is sorted together with the ones that were still open.
  const std::vector<int32_t> expected = {513, 512, 256, 68, 1};
  EXPECT_EQ(closedTypes, expected);
  EXPECT_EQ(recordOf(*a_), nullptr);
  {
    win32::ProcessThread in(*a_);
    ASSERT_EQ(QX_openDriver(), 0);  // TearDown closes it again
  }
}

// The context push makes this thread count as a task of process A, so that the call takes the path
// meant for real-time callers. ApcThread::call hands the closure to the action thread and returns
// only with its result, which is why the body may capture locals by reference.
TEST_F(Objects, AnActionQueuedFromARealTimeTaskRunsOnTheActionThread) {
  win32::ProcessThread in(*a_);
  Process* record = recordOf(*a_);
  ASSERT_NE(record, nullptr);
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  EPROCESS* seenProcess = nullptr;
  int32_t results[2] = {};
  {
    QXC::_ContextPush task(QXC::kLevelTask);
    // The pushed context carries its own process pointer, and Process::current() reads it; without
    // this line the task would not belong to the client's record.
    task.context().process = record;
    ASSERT_EQ(Process::current(), record);
    auto body = [&]() -> int32_t {
      ranOn = std::this_thread::get_id();
      seenProcess = PsGetCurrentProcess();
      return 0x1234;
    };
    results[0] = QXC::ApcThread::call(record->apcThread, nullptr, QXC::_Delegate<int32_t()>(body).closure());
    // A status raised inside an action must not take the thread down with it. The caller gets
    // 0x10080000 in place of a result, and the crash is reported.
    auto crash = []() -> int32_t { ExRaiseStatus(STATUS_ACCESS_VIOLATION); };
    results[1] = QXC::ApcThread::call(record->apcThread, nullptr, QXC::_Delegate<int32_t()>(crash).closure());
  }
  EXPECT_EQ(results[0], 0x1234);
  EXPECT_NE(ranOn, caller);
  // The action thread runs attached to the client's address space, so kernel code in an action
  // sees the client as the current process even though the thread is not the client's own.
  EXPECT_EQ(seenProcess, a_->kernel());
  EXPECT_EQ(results[1], 0x10080000);
  EXPECT_TRUE(reported(0x10080000, "Apc action crashed"));
}

// An action thread that does not end within its stop wait keeps its record:
// it frees the record itself when it ends, and the unload frees the driver's
// memory (where the record and its queue live) only after that.
TEST_F(Objects, AnActionThreadOutlivingItsStopWaitKeepsItsMemoryUntilItEnds) {
  // unloadDoneSeenByAction starts as true, so the final check fails if the action never gets to
  // its last statement. Only an action that ran to its end before the unload finished can set it
  // to false.
  std::atomic<bool> started{false}, release{false}, unloadDone{false}, unloadDoneSeenByAction{true};
  QXC::ApcThread* thread = nullptr;
  {
    win32::ProcessThread in(*a_);
    thread = new QXC::ApcThread(recordOf(*a_));
    auto stuck = [&] {
      started = true;
      while (!release) std::this_thread::yield();
      unloadDoneSeenByAction = unloadDone.load();
    };
    // This call returns while the action is still spinning. It has to, because `release` is set
    // further down by this same thread.
    QXC::ApcThread::execute(thread, nullptr, QXC::_Delegate<void()>(stuck).closure(), false);
  }
  // A stop that comes first ends the thread before it runs the action.
  while (!started) std::this_thread::yield();
  QXC::ReportedErrors::clear();
  std::atomic<bool> destroyed{false};
  bool ended = true;
  // destroy() blocks until the thread ends or the stop wait runs out, and that wait is measured on
  // the simulated clock. It therefore runs on a thread of its own while this one moves the clock
  // forward. `ended` is a plain bool and is read only after the join.
  std::thread stopper([&] {
    machine::attachCurrentThread(0);
    ended = QXC::ApcThread::destroy(thread);
    machine::detachCurrentThread();
    destroyed = true;
  });
  // Time on the simulated PC passes only when it is advanced, so the stop wait would never run out
  // without this loop. The yield gives the stopper a chance to notice each step.
  while (!destroyed) {
    machine_.clock().advance(10000);
    std::this_thread::yield();
  }
  stopper.join();
  // False means that the action thread outlived the wait. From here on the thread owns its record,
  // so the test must not touch `thread` again.
  EXPECT_FALSE(ended);
  EXPECT_TRUE(reported(0x10230000, "Timeout while waiting for APC-thread termination"));

  for (win32::Process* p : {a_.get(), b_.get()}) {
    win32::ProcessThread in(*p);
    ASSERT_EQ(QX_closeDriver(), 0);
  }
  // The unload waits for the action thread, and the action waits for `release`. Unloading on this
  // thread would therefore hang before the line that ends the action.
  std::thread unloader([&] {
    windows_.io().unloadAll();
    unloadDone = true;
  });
  // The unload cannot finish while the thread runs; let it get as far as it can.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The order of events is now fixed: the action ends and reads unloadDone, and only then can the
  // unload complete. An unload that did not wait would have set unloadDone during the sleep above,
  // and the action would see true.
  release = true;
  unloader.join();
  EXPECT_FALSE(unloadDoneSeenByAction) << "the driver's memory went while its action thread still ran";
  // Leaves the driver loaded again, as it was when the test began.
  ASSERT_EQ(windows_.io().loadDriver(u"OrvaneDrv"), STATUS_SUCCESS);
}

// The queues of the action thread and of the cleaner take their nodes from
// pools whose chunks the memory teardown frees. A second load in the same
// program must build new pools instead of reusing nodes of the freed heap.
TEST_F(Objects, ASecondLoadBuildsItsQueuesOnNewPools) {
  using ActionPool = QXC::_LockFreeQueue<QXC::ApcThread::ApcAction>::Pool;
  using CleanerPool = QXC::_LockFreeQueue<KrnlObject*>::Pool;
  // Sends one item through each queue so that both pools come into existence. The record is looked
  // up on every call because closing the driver ends it and the next open makes another. Each load
  // uses a different expected value, 0x11 and then 0x22, so a leftover result cannot pass.
  auto useQueues = [&](int32_t expected) {
    win32::ProcessThread in(*a_);
    Process* record = recordOf(*a_);
    ASSERT_NE(record, nullptr);
    auto body = [expected]() -> int32_t { return expected; };
    EXPECT_EQ(QXC::ApcThread::call(record->apcThread, nullptr, QXC::_Delegate<int32_t()>(body).closure()),
              expected);
    KrnlObject* deferred = nullptr;
    ASSERT_EQ(QXC::_allocHandle(reinterpret_cast<Probe<70>**>(&deferred), QXC::_string<char>(), 0), 0);
    // While the count is 1, terminate() only places the object in the cleaner queue. Setting the
    // count back to 0 lets the drain below finish the close. The list is emptied just before the
    // drain, so the single 70 must come from there.
    deferred->useCount = 1;
    deferred->terminate();
    EXPECT_EQ(record->cleanerQueue.size(), 1);
    deferred->useCount = 0;
    closedTypes.clear();
    record->drainCleanerQueue();
    EXPECT_EQ(record->cleanerQueue.size(), 0);
    EXPECT_EQ(closedTypes, std::vector<int32_t>{70});
  };
  useQueues(0x11);
  // existing() reports a pool without building one; otherwise the null checks after the unload
  // could not hold.
  ASSERT_NE(ActionPool::existing(), nullptr);
  ASSERT_NE(CleanerPool::existing(), nullptr);
  // Both clients have to let go of the driver before it is unloaded, and both open it again
  // afterwards, since useQueues needs a live process record.
  for (win32::Process* p : {a_.get(), b_.get()}) {
    win32::ProcessThread in(*p);
    ASSERT_EQ(QX_closeDriver(), 0);
  }
  windows_.io().unloadAll();
  EXPECT_EQ(ActionPool::existing(), nullptr) << "the teardown freed the pool with its chunks";
  EXPECT_EQ(CleanerPool::existing(), nullptr);
  ASSERT_EQ(windows_.io().loadDriver(u"OrvaneDrv"), STATUS_SUCCESS);
  for (win32::Process* p : {a_.get(), b_.get()}) {
    win32::ProcessThread in(*p);
    ASSERT_EQ(QX_openDriver(), 0);
  }
  // Reusing a node of the first load would touch memory that the teardown has given back, so this
  // second round is the actual test; the null checks above only show that the old pools are gone.
  useQueues(0x22);
  EXPECT_NE(ActionPool::existing(), nullptr);
}

// Each case spoils one argument and keeps the others acceptable, so the report can only be about
// that one. The digit after 0x1006 is the position of the parameter: 0x10061000 for the first,
// 0x10065000 for the fifth. A wrong structSize counts as a bad value of the parameter that points
// to the structure.
TEST_F(Objects, ArgumentChecksGiveTheirCodesAndTexts) {
  win32::ProcessThread in(*a_);
  char tag[16];
  int32_t version = 0, build = 0, status = 0, length = 0, handle = 0;
  uint64_t base = 0;
  char buffer[64];
  QXProcessorInformation info{};
  info.structSize = 24;
  QXProcessorInformation badInfo{};
  // The pointer itself is valid, so this case gets past the null check and fails on the size; 24
  // is the size that is accepted.
  badInfo.structSize = 20;
  uint32_t osInfo[5] = {10, 0, 19045, 0, 0};
  void* value = nullptr;
  struct Case {
    const char* what;
    std::function<int32_t(int32_t flags)> call;
    int32_t code;
    const char* text;
  };
  // The environment "A=1\0" ends in two zero bytes, the written one and the literal's own, which
  // closes the list of strings. In "validateHandle 2" the handle 5 need not exist, because the
  // null output pointer is what gets reported.
  const std::vector<Case> cases = {
      {"initProcess 1", [&](int32_t f) { return QX_initProcess(nullptr, &version, &build, &base, &status, "A=1\0", f); },
       0x10061000, "Bad value for 1st parameter 'pQXDebugString' (pQXDebugString == null)"},
      {"initProcess 2", [&](int32_t f) { return QX_initProcess(tag, nullptr, &build, &base, &status, "A=1\0", f); },
       0x10062000, "Bad value for 2nd parameter 'pKernelVersion' (pKernelVersion == null)"},
      {"initProcess 3", [&](int32_t f) { return QX_initProcess(tag, &version, nullptr, &base, &status, "A=1\0", f); },
       0x10063000, "Bad value for 3rd parameter 'pKernelBuildNumber' (pKernelBuildNumber == null)"},
      {"initProcess 4", [&](int32_t f) { return QX_initProcess(tag, &version, &build, nullptr, &status, "A=1\0", f); },
       0x10064000, "Bad value for 4th parameter 'pBaseAddress' (pBaseAddress == null)"},
      {"initProcess 5", [&](int32_t f) { return QX_initProcess(tag, &version, &build, &base, nullptr, "A=1\0", f); },
       0x10065000, "Bad value for 5th parameter 'pRealTimeStatus' (pRealTimeStatus == null)"},
      {"initProcess 6", [&](int32_t f) { return QX_initProcess(tag, &version, &build, &base, &status, "", f); },
       0x10066000,
       "Bad value for 6th parameter 'pEnvironmentStrings' (pEnvironmentStrings == null || *pEnvironmentStrings == 0)"},
      {"prepareDriver", [&](int32_t f) { return QX_prepareDriver(nullptr, f); }, 0x10061000,
       "Bad value for 1st parameter 'pOsInfo' (pOsInfo == null)"},
      {"activateDriver", [&](int32_t f) { return QX_activateDriver(nullptr, f); }, 0x10061000,
       "Bad value for 1st parameter 'ppAcpiTables' (ppAcpiTables == null)"},
      {"versionString", [&](int32_t f) { return QX_getDriverVersionAsString(buffer, nullptr, f); }, 0x10062000,
       "Bad value for 2nd parameter 'pLength' (pLength == null)"},
      {"processorInfo null", [&](int32_t f) { return QX_getProcessorInformation(0, nullptr, f); }, 0x10062000,
       "Bad value for 2nd parameter 'pProcessorInfo' (pProcessorInfo == null)"},
      {"processorInfo size", [&](int32_t f) { return QX_getProcessorInformation(0, &badInfo, f); }, 0x10062000,
       "Member 'structSize' in QXProcessorInformation must be set correctly for 2nd parameter 'pProcessorInfo' or "
       "kernel version too old"},
      {"closeHandle", [&](int32_t f) { return QX_closeHandle(0, f); }, 0x10061000,
       "Bad value for 1st parameter 'hHandle' (hHandle == QX_INVALID_HANDLE)"},
      {"allocHandle 1", [&](int32_t f) { return QX_allocHandle(nullptr, &value, f); }, 0x10061000,
       "Bad value for 1st parameter 'phUser' (phUser == null)"},
      {"allocHandle 2", [&](int32_t f) { return QX_allocHandle(&handle, nullptr, f); }, 0x10062000,
       "Bad value for 2nd parameter 'pData' (pData == null)"},
      {"freeHandle", [&](int32_t f) { return QX_freeHandle(0, f); }, 0x10061000,
       "Bad value for 1st parameter 'hUser' (hUser == QX_INVALID_HANDLE)"},
      {"validateHandle 1", [&](int32_t f) { return QX_validateHandle(0, &value, f); }, 0x10061000,
       "Bad value for 1st parameter 'hUser' (hUser == QX_INVALID_HANDLE)"},
      {"validateHandle 2", [&](int32_t f) { return QX_validateHandle(5, nullptr, f); }, 0x10062000,
       "Bad value for 2nd parameter 'ppData' (ppData == null)"},
      {"enumEnv 2", [&](int32_t f) { return QX_enumEnvironmentVariables(0, nullptr, 8, &length, f); }, 0x10062000,
       "Bad value for 2nd parameter 'pName' (pName == null)"},
      {"enumEnv 4", [&](int32_t f) { return QX_enumEnvironmentVariables(0, buffer, 8, nullptr, f); }, 0x10064000,
       "Bad value for 4th parameter 'pLength' (pLength == null)"},
      {"getEnv 1", [&](int32_t f) { return QX_getEnvironmentVariable("", buffer, 8, &length, f); }, 0x10061000,
       "Bad value for 1st parameter 'name' (name == null || *name == 0)"},
      {"getEnv 2", [&](int32_t f) { return QX_getEnvironmentVariable("A", nullptr, 8, &length, f); }, 0x10062000,
       "Bad value for 2nd parameter 'pValue' (pValue == null)"},
      {"getEnv 4", [&](int32_t f) { return QX_getEnvironmentVariable("A", buffer, 8, nullptr, f); }, 0x10064000,
       "Bad value for 4th parameter 'pLength' (pLength == null)"},
  };
  (void)osInfo;
  (void)info;
  for (const Case& c : cases) {
    QXC::ReportedErrors::clear();
    EXPECT_EQ(c.call(0), c.code) << c.what;
    EXPECT_TRUE(lastReport(c.code, c.text)) << c.what;
    // With the quiet bit nothing is checked and nothing reported.
    QXC::ReportedErrors::clear();
    int32_t quiet = c.call(QX_FLAG_QUIET);
    // Only the argument report is ruled out here. The result of the quiet call is left open, since
    // without the check the call goes on with the bad argument and may end in different ways.
    EXPECT_FALSE(lastReport(c.code, c.text)) << c.what << " quiet";
    (void)quiet;
  }
}

TEST_F(Objects, RegistrationVersionAndEnvironment) {
  win32::ProcessThread in(*a_);
  char tag[16] = {};
  int32_t version = 0, build = 0, status = -1;
  uint64_t base = 0;
  // Strings separated by zero bytes, with an empty one at the end: the last written zero closes
  // "B=2" and the literal's own zero closes the list. Names are in mixed case and out of order on
  // purpose, because the lookups ignore case and the enumeration gives them in upper case and
  // sorted.
  const char environment[] = "path=/bin\0Home=/root\0B=2\0";
  ASSERT_EQ(QX_initProcess(tag, &version, &build, &base, &status, environment, 0), 0);
  EXPECT_STREQ(tag, "QXDEBUG(0)");
  EXPECT_EQ(version, 0xB110);
  EXPECT_EQ(build, 6783);
  EXPECT_EQ(status, 0);

  char text[32];
  struct VersionCase {
    bool withBuffer;
    int32_t length;
    const char* copied;  // expected bytes (with the zero when it fits)
    int32_t copiedBytes;
  };
  // The length goes in as the buffer size and comes back as 20, the full text without its zero,
  // whatever was copied. With room for 32 bytes, 21 are written including the zero; with 5, just
  // "11.11" without a zero and still with success; without a buffer, nothing. The 'x' fill shows
  // where the copy stopped.
  const VersionCase versions[] = {
      {true, 32, "11.11 Build 6783.134", 21},
      {true, 5, "11.11", 5},
      {false, 32, "", 0},
  };
  for (const VersionCase& v : versions) {
    std::memset(text, 'x', sizeof text);
    int32_t length = v.length;
    ASSERT_EQ(QX_getDriverVersionAsString(v.withBuffer ? text : nullptr, &length, 0), 0);
    EXPECT_EQ(length, 20);
    EXPECT_EQ(std::memcmp(text, v.copied, size_t(v.copiedBytes)), 0);
    EXPECT_EQ(text[v.copiedBytes], 'x');
  }

  struct EnvCase {
    const char* name;
    int32_t length;
    int32_t code;
    int32_t needed;
    const char* value;
  };
  // Here the needed length includes the zero: "/root" takes 5 + 1 = 6 bytes, so a buffer of 6 is
  // enough and one of 5 fails. Unlike the version text, a short buffer is an error, but the needed
  // size is still returned for a second try. An unknown name leaves the length at its initial -1.
  const EnvCase lookups[] = {
      {"PATH", 64, 0, 5, "/bin"},    {"home", 64, 0, 6, "/root"}, {"Home", 6, 0, 6, "/root"},
      {"HOME", 5, 0x100C0000, 6, ""}, {"NONE", 64, 0x104C0000, -1, ""},
  };
  for (const EnvCase& e : lookups) {
    char value[64] = {};
    int32_t needed = -1;
    EXPECT_EQ(QX_getEnvironmentVariable(e.name, value, e.length, &needed, QX_FLAG_QUIET), e.code) << e.name;
    EXPECT_EQ(needed, e.needed) << e.name;
    if (e.code == 0) {
      EXPECT_STREQ(value, e.value) << e.name;
    }
  }
  const char* names[] = {"B", "HOME", "PATH"};
  for (int32_t i = 0; i < 3; ++i) {
    char name[16] = {};
    int32_t needed = 0;
    ASSERT_EQ(QX_enumEnvironmentVariables(i, name, sizeof name, &needed, 0), 0);
    EXPECT_STREQ(name, names[i]);
  }
  char name[16];
  int32_t needed = 0;
  // The index is zero-based, so 3 is one past the last of the three names. It gives the same code
  // as the lookup of an unknown name.
  EXPECT_EQ(QX_enumEnvironmentVariables(3, name, sizeof name, &needed, QX_FLAG_QUIET), 0x104C0000);

  // data begins at offset 4, behind structSize, so data[i] lies at offset i + 4. The size chooses
  // how much is filled in: 674 and 680 are both accepted, while 600 is refused as a bad first
  // parameter. The 0xAB fill makes untouched bytes visible.
  QXSystemInformation system{};
  system.structSize = 674;
  std::memset(system.data, 0xAB, sizeof system.data);
  ASSERT_EQ(QX_getSystemInformation(&system, 0), 0);
  uint32_t processors;
  std::memcpy(&processors, system.data, 4);
  EXPECT_EQ(processors, 2u);
  EXPECT_EQ(system.data[4], 0xAB);  // offsets 8.. untouched for the older size
  system.structSize = 680;
  ASSERT_EQ(QX_getSystemInformation(&system, 0), 0);
  EXPECT_EQ(system.data[14], 1);  // offset 18
  EXPECT_EQ(system.data[15], 0);  // offset 19: the tag has no "(1)"
  system.structSize = 600;
  EXPECT_EQ(QX_getSystemInformation(&system, 0), 0x10061000);
}

TEST_F(Objects, WithoutInventoryNoProcessorExists) {
  win32::ProcessThread in(*a_);
  QXProcessorInformation info{};
  // The right size gets the call past the argument check, so the failure comes from the search for
  // processor 0 and not from the structure.
  info.structSize = 24;
  EXPECT_EQ(QX_getProcessorInformation(0, &info, 0), int32_t(0x101FC000));
  EXPECT_TRUE(reported(0x101FC000, "CPU not existent"));
}

}  // namespace
}  // namespace orvane_test
