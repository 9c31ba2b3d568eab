// The argument checks of the task API, driven through the user-mode library
// from an application: each bad parameter gives its code and message, the
// quiet bit skips the checks but never the handle lookups, handles are
// checked for type and owning process, and calls that need the calling task
// are refused on a Windows thread that runs as no application task.
#include "krnl0lib/frame/tests/client_fixture.h"

#include "hw/cpus.h"
#include "hw/tests/firmware_list.h"
#include "krnl0lib/realtime/taskapi.h"
#include "krnl0lib/frame/kernel.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

// The quiet bit travels in the flags argument where a call has one, and is ORed into the handle
// where it has none: QX_removeTask(Q) means handle 0 with the quiet bit set, and f | Q is b's
// handle with it set.
constexpr int32_t Q = QX_FLAG_QUIET;
constexpr int32_t kBadHandle = 0x7000;  // beyond the handle table

// The report names the position of the parameter, so the same range check needs one text per
// position. The code carries the position too: as 2nd parameter a bad priority gives 0x10062000,
// as 6th 0x10066000.
const char kPriority2[] =
    "Bad value for 2nd parameter 'priority' (priority < QX_TASK_PRIORITY_MIN || priority > QX_TASK_PRIORITY_MAX)";
const char kPriority3[] =
    "Bad value for 3rd parameter 'priority' (priority < QX_TASK_PRIORITY_MIN || priority > QX_TASK_PRIORITY_MAX)";
const char kPriority5[] =
    "Bad value for 5th parameter 'priority' (priority < QX_TASK_PRIORITY_MIN || priority > QX_TASK_PRIORITY_MAX)";
const char kPriority6[] =
    "Bad value for 6th parameter 'priority' (priority < QX_TASK_PRIORITY_MIN || priority > QX_TASK_PRIORITY_MAX)";
// Both texts go with the code 0x10111000, so only the text tells a failed hTask lookup from a
// failed hObject lookup. The calls that take hObject are QX_setTaskPriority,
// QX_setTaskPriorityRelative and QX_getTaskPriority.
const char kTaskHandle[] = "Invalid handle for 1st parameter 'hTask'";
const char kObjectHandle[] = "Invalid handle for 1st parameter 'hObject'";

// Supplies a non-null routine address that gets past the null check. It lies in the test's own
// binary and not in a kernel DLL of application a, so QX_createTaskDirect has to refuse it and it
// is never meant to run.
int ring0Routine(void*, void*) { return 0; }

// Opens two applications, a and b, and gives each one a live handle that belongs to no task. The
// tests list their calls as cases and run() makes them as a, so userHandle_ can fail only by type
// while foreignHandle_ fails by its owner.
class TaskApiChecks : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
    open(*b_);
    ASSERT_EQ(QXC::_kernel()->loadModules(), 0);
    int dummy = 0;
    {
      // The block ends the thread's stay in a before it enters b below, so that each handle is
      // allocated under the process meant to own it.
      win32::ProcessThread in(*a_);
      ASSERT_EQ(QX_allocHandle(&userHandle_, &dummy, 0), 0);
    }
    win32::ProcessThread in(*b_);
    ASSERT_EQ(QX_allocHandle(&foreignHandle_, &dummy, 0), 0);
  }

  // The call is stored as a function so that it is made only inside run(), after the thread has
  // entered a and the earlier reports are gone. The lambdas capture by reference and therefore see
  // the members as they are at that moment.
  struct Case {
    std::string name;
    std::function<int32_t()> call;
    int32_t code;
    const char* text;  // the report of the code; null: the code is not reported
  };

  // Runs every case in application a and checks its result and report.
  void run(const std::vector<Case>& cases) {
    // Held for the whole loop, so every handle in the cases is looked up as one of a's.
    win32::ProcessThread in(*a_);
    for (const Case& c : cases) {
      // Neighbouring cases often expect the same code, such as 0x10111000. Without clearing, a
      // report left by the previous case could satisfy this one, or make a quiet case look
      // reported.
      QXC::ReportedErrors::clear();
      EXPECT_EQ(c.call(), c.code) << c.name;
      // A null text marks a check that still refuses the call but stays silent. Only the code is
      // searched for then, so a report of it with any wording fails the case.
      if (c.text != nullptr) {
        EXPECT_TRUE(reported(c.code, c.text)) << c.name << ": " << c.text;
      } else {
        EXPECT_FALSE(reportedCode(c.code)) << c.name << ": a quiet check is not reported";
      }
    }
  }

  static bool reportedCode(int code) {
    // count() can exceed the number of records kept, so the search is bounded by the smaller of
    // the two: were kKept 16, then after 20 reports only recent(0) to recent(15) would be read.
    // The cast gives std::min two arguments of the same type.
    int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      if (QXC::ReportedErrors::recent(i).code == code) return true;
    }
    return false;
  }

  int32_t userHandle_ = 0;     // a live object of a that is no task
  int32_t foreignHandle_ = 0;  // b's object
  int32_t handle_ = -1;
  int32_t value_ = 0;
  uint32_t state_ = 0;
};

// Each case spoils one argument and keeps those checked before it valid, so the expected code
// points at a single check. The last digit before the three zeros is the parameter's position:
// 0x10063000 is a bad 3rd value, 0x10113000 a failed lookup of the 3rd.
TEST_F(TaskApiChecks, CreationFunctions) {
  auto* routine = reinterpret_cast<void*>(&ring0Routine);
  // Nonzero and live but neither a callback nor a kernel DLL, so it passes the comparison with
  // QX_INVALID_HANDLE and is stopped only by the typed lookup.
  const int32_t h = userHandle_;
  // The quiet bit acts in two ways here. QX_createTask with a null phTask, handle 0 and priority 0
  // gets past all three value checks and ends at the lookup, 0x10112000, which is reported even
  // so. QX_createTaskDirect still refuses a null routine or priority 300 with the usual code, but
  // without a report.
  run({
      {"createTask phTask", [&] { return QX_createTask(nullptr, h, 10, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phTask' (phTask == null)"},
      {"createTask hCallBack", [&] { return QX_createTask(&handle_, 0, 10, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'hCallBack' (hCallBack == QX_INVALID_HANDLE)"},
      {"createTask priority 0", [&] { return QX_createTask(&handle_, h, 0, 0); }, 0x10063000, kPriority3},
      {"createTask priority 255", [&] { return QX_createTask(&handle_, h, 255, 0); }, 0x10063000, kPriority3},
      {"createTask no callback", [&] { return QX_createTask(&handle_, h, 10, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hCallBack'"},
      {"createTask foreign", [&] { return QX_createTask(&handle_, foreignHandle_, 10, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hCallBack'"},
      {"createTask quiet looks up", [&] { return QX_createTask(nullptr, 0, 0, Q); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hCallBack'"},
      {"createTaskDirect phTask", [&] { return QX_createTaskDirect(nullptr, "t", routine, nullptr, 10, 0); },
       0x10061000, "Bad value for 1st parameter 'phTask' (phTask == null)"},
      {"createTaskDirect routine", [&] { return QX_createTaskDirect(&handle_, "t", nullptr, nullptr, 10, 0); },
       0x10063000, "Bad value for 3rd parameter 'routine' (routine == null)"},
      {"createTaskDirect priority", [&] { return QX_createTaskDirect(&handle_, "t", routine, nullptr, 0, 0); },
       0x10065000, kPriority5},
      {"createTaskDirect quiet routine", [&] { return QX_createTaskDirect(&handle_, "t", nullptr, nullptr, 10, Q); },
       0x10063000, nullptr},
      {"createTaskDirect quiet priority", [&] { return QX_createTaskDirect(&handle_, "t", routine, nullptr, 300, Q | 0x80); },
       0x10065000, nullptr},
      {"createTaskDirect ring 0 from an application",
       [&] { return QX_createTaskDirect(&handle_, "t", routine, nullptr, 10, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'routine' (no kernel DLL of the process holds it)"},
      {"createKernelTask phTask", [&] { return QX_createKernelTask(nullptr, "k", h, "f", 0, 10, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phTask' (phTask == null)"},
      {"createKernelTask hKernel", [&] { return QX_createKernelTask(&handle_, "k", 0, "f", 0, 10, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'hKernel' (hKernel == QX_INVALID_HANDLE)"},
      {"createKernelTask null name", [&] { return QX_createKernelTask(&handle_, "k", h, nullptr, 0, 10, 0); },
       0x10064000, "Bad value for 4th parameter 'functionName' (functionName == null || *functionName == '"},
      {"createKernelTask empty name", [&] { return QX_createKernelTask(&handle_, "k", h, "", 0, 10, 0); },
       0x10064000, "Bad value for 4th parameter 'functionName' (functionName == null || *functionName == '"},
      {"createKernelTask priority", [&] { return QX_createKernelTask(&handle_, "k", h, "f", 0, 255, 0); },
       0x10066000, kPriority6},
      {"createKernelTask no kernel DLL", [&] { return QX_createKernelTask(&handle_, "k", h, "f", 0, 10, 0); },
       0x10113000, "Invalid handle for 3rd parameter 'hKernel'"},
  });
  // run() has left application a again by now, so the direct call below has to enter it anew.
  win32::ProcessThread in(*a_);
  // Set to a value the call does not write, so that the 0 checked below must come from the failed
  // creation itself.
  handle_ = -1;
  EXPECT_EQ(QX_createTask(&handle_, userHandle_, 10, 0), 0x10112000);
  EXPECT_EQ(handle_, 0) << "a failed creation writes handle 0";
}

// Four kinds of handle are tried: 0, a live object that is no task, an object of b, and an index
// outside the table. Without the quiet bit 0 is refused as a bad value, 0x10061000; the others
// reach the lookup and share 0x10111000, so a caller cannot tell a foreign handle from a missing
// one.
TEST_F(TaskApiChecks, HandleFunctions) {
  const int32_t h = userHandle_;
  const int32_t f = foreignHandle_;
  // Value checks come before the lookup: QX_getTaskState with h and a null pTaskState gives
  // 0x10062000 although h is no task either. With the quiet bit the same call gives 0x10111000,
  // and the null pointer is never written because the lookup fails first. A quiet case for that
  // pointer therefore needs a handle that fails.
  run({
      {"removeTask 0", [] { return QX_removeTask(0); }, 0x10061000,
       "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)"},
      {"removeTask quiet 0 looks up", [] { return QX_removeTask(Q); }, 0x10111000, kTaskHandle},
      {"removeTask no task", [&] { return QX_removeTask(h); }, 0x10111000, kTaskHandle},
      {"removeTask foreign", [&] { return QX_removeTask(f | Q); }, 0x10111000, kTaskHandle},
      {"exitTask no task", [&] { return QX_exitTask(h, 1); }, 0x10111000, kTaskHandle},
      {"killTask out of bounds", [&] { return QX_killTask(kBadHandle, 1); }, 0x10111000, kTaskHandle},
      {"terminateTask 0", [] { return QX_terminateTask(0, 0, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)"},
      {"terminateTask no task", [&] { return QX_terminateTask(h, 0, Q); }, 0x10111000, kTaskHandle},
      {"suspendTask foreign", [&] { return QX_suspendTask(f); }, 0x10111000, kTaskHandle},
      {"resumeTask 0", [] { return QX_resumeTask(0); }, 0x10061000,
       "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)"},
      {"resumeTask quiet 0 looks up", [] { return QX_resumeTask(Q); }, 0x10111000, kTaskHandle},
      {"triggerTask quiet no task", [&] { return QX_triggerTask(h | Q); }, 0x10111000, kTaskHandle},
      {"sleepTask negative", [] { return QX_sleepTask(-1); }, 0x10061000,
       "Bad value for 1st parameter 'delay' (delay < 0)"},
      {"waitForTask 0", [] { return QX_waitForTask(0, 0, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)"},
      {"waitForTask no task", [&] { return QX_waitForTask(h, 0, 0); }, 0x10111000, kTaskHandle},
      {"getTaskState pTaskState", [&] { return QX_getTaskState(h, nullptr, nullptr); }, 0x10062000,
       "Bad value for 2nd parameter 'pTaskState' (pTaskState == null)"},
      {"getTaskState no task", [&] { return QX_getTaskState(h, &state_, nullptr); }, 0x10111000, kTaskHandle},
      {"getTaskState quiet null", [&] { return QX_getTaskState(h | Q, nullptr, nullptr); }, 0x10111000,
       kTaskHandle},
  });
}

// Handle 0 is no bad value for hObject, as QX_setTaskPriority(0, 0, 0) goes on to complain about
// the priority; hRelative and the hTask of QX_setTaskPrio do refuse 0.
TEST_F(TaskApiChecks, PriorityFunctions) {
  const int32_t h = userHandle_;
  // The range checks stay in force under the quiet bit and only lose their report: priority -5 and
  // distance 300 are refused with a null text. The distances 254 and -1 are the first values
  // outside 0 to 253.
  run({
      {"setTaskPriority 0", [] { return QX_setTaskPriority(0, 0, 0); }, 0x10062000, kPriority2},
      {"setTaskPriority 255", [] { return QX_setTaskPriority(0, 255, 0); }, 0x10062000, kPriority2},
      {"setTaskPriority quiet -5", [] { return QX_setTaskPriority(0, -5, Q); }, 0x10062000, nullptr},
      {"setTaskPriority bad handle", [] { return QX_setTaskPriority(kBadHandle, 10, 0); }, 0x10111000,
       kObjectHandle},
      {"setTaskPriorityRelative hRelative", [] { return QX_setTaskPriorityRelative(0, 0, 0, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'hRelative' (hRelative == QX_INVALID_HANDLE)"},
      {"setTaskPriorityRelative 254", [&] { return QX_setTaskPriorityRelative(0, h, 254, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'distance' (distance < 0 || distance > 253)"},
      {"setTaskPriorityRelative -1", [&] { return QX_setTaskPriorityRelative(0, h, -1, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'distance' (distance < 0 || distance > 253)"},
      {"setTaskPriorityRelative quiet 300", [&] { return QX_setTaskPriorityRelative(0, h, 300, Q); }, 0x10063000,
       nullptr},
      {"setTaskPriorityRelative bad object", [&] { return QX_setTaskPriorityRelative(kBadHandle, h, 0, 0); },
       0x10111000, kObjectHandle},
      {"setTaskPriorityRelative bad relative", [&] { return QX_setTaskPriorityRelative(0, kBadHandle, 0, 0); },
       0x10112000, "Invalid handle for 2nd parameter 'hRelative'"},
      {"getTaskPriority pPriority", [] { return QX_getTaskPriority(0, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pPriority' (pPriority == null)"},
      {"getTaskPriority bad handle", [&] { return QX_getTaskPriority(kBadHandle, &value_, Q); }, 0x10111000,
       kObjectHandle},
      {"setTaskPrio 0", [&] { return QX_setTaskPrio(0, 10, &value_); }, 0x10061000,
       "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)"},
      {"setTaskPrio pOldPrio", [&] { return QX_setTaskPrio(h, 10, nullptr); }, 0x10063000,
       "Bad value for 3rd parameter 'pOldPrio' (pOldPrio == null)"},
      {"setTaskPrio no task", [&] { return QX_setTaskPrio(h, 10, &value_); }, 0x10111000, kTaskHandle},
  });
}

// Handle 0 stands for the calling task in these calls, and a thread that merely entered
// application a has none. All of them give 0x103C0000, but the wording differs by function, and
// the spelling in the texts has to match the reports. The sleep of 100 is a valid delay, so it
// passes the negative check and gets as far as the calling task.
TEST_F(TaskApiChecks, CallingTaskIsRefusedOnAWindowsThreadWithoutProxy) {
  run({
      {"exitTask", [] { return QX_exitTask(0, 1); }, 0x103C0000, "QX_exitTask not executeable in this context"},
      {"killTask", [] { return QX_killTask(0, 1); }, 0x103C0000, "QX_killTask not executeable in this context"},
      {"suspendTask", [] { return QX_suspendTask(0); }, 0x103C0000,
       "QX_suspendTask not executeable in this context"},
      {"triggerTask", [] { return QX_triggerTask(0); }, 0x103C0000, "QX_triggerTask not executeable in this context"},
      {"yieldTask", [] { return QX_yieldTask(); }, 0x103C0000, "QX_yieldTask returned an error"},
      {"sleepTask", [] { return QX_sleepTask(100); }, 0x103C0000, "QX_sleepTask not executeable in this context"},
      {"getTaskState", [&] { return QX_getTaskState(0, &state_, nullptr); }, 0x103C0000,
       "QX_getTaskState returned an error"},
  });
}

TEST_F(TaskApiChecks, EnumerationAndContextRecords) {
  char names[256];
  int32_t id = -1;
  QXDebugMonitorContext record{};
  // This size passes the check, which is why the case "getTaskContext no task" gets as far as the
  // handle lookup; 180 below is refused first.
  record.structSize = 184;
  QXDebugMonitorContext wrongSize{};
  wrongSize.structSize = 180;
  // One record serves both QX_getCurrentContext cases, so each lambda sets the size just before
  // its own call.
  QXContextInformation info{};
  // No task exists in a, so index 0 is already outside the snapshot. The pointer cases use that
  // same index and still get their own codes, so the pointers are checked before the index.
  run({
      {"enumTasks pNameBuf", [&] { return QX_enumTasks(0, nullptr, &id, &handle_, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pNameBuf' (pNameBuf == null)"},
      {"enumTasks pTaskId", [&] { return QX_enumTasks(0, names, nullptr, &handle_, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pTaskId' (pTaskId == null)"},
      {"enumTasks pHandle", [&] { return QX_enumTasks(0, names, &id, nullptr, 0); }, 0x10064000,
       "Bad value for 4th parameter 'pHandle' (pHandle == null)"},
      {"enumTasks none", [&] { return QX_enumTasks(0, names, &id, &handle_, 0); }, 0x101F0000,
       "QX_enumTasks returned an error"},
      {"enumTasks quiet none", [&] { return QX_enumTasks(-1, names, &id, &handle_, Q); }, 0x101F0000, nullptr},
      {"getTaskContext 0", [&] { return QX_getTaskContext(0, &record, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)"},
      {"getTaskContext null", [&] { return QX_getTaskContext(userHandle_, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pTaskContext' (pTaskContext == null)"},
      {"getTaskContext size", [&] { return QX_getTaskContext(userHandle_, &wrongSize, 0); }, 0x10062000,
       "Member 'structSize' in QXDebugMonitorContext must be set correctly for 2nd parameter 'pTaskContext' or "
       "kernel version too old"},
      {"getTaskContext no task", [&] { return QX_getTaskContext(userHandle_, &record, 0); }, 0x10111000,
       kTaskHandle},
      {"getCurrentProcessor null", [] { return QX_getCurrentProcessor(nullptr, 0); }, 0x10061000,
       "Bad value for 1st parameter 'pProcessor' (pProcessor == null)"},
      {"getCurrentContext null", [] { return QX_getCurrentContext(nullptr, 0); }, 0x10061000,
       "Bad value for 1st parameter 'pContextInfo' (pContextInfo == null)"},
      {"getCurrentContext short form", [&] {
         // 20 bytes is accepted only together with the quiet bit, as the form {20, Q} in the next
         // test shows; with flags 0 it is a wrong size.
         info.structSize = 20;
         return QX_getCurrentContext(&info, 0);
       }, 0x10061000,
       "Member 'structSize' in QXContextInformation must be set correctly for 1st parameter 'pContextInfo' or "
       "kernel version too old"},
      {"getCurrentContext quiet odd size", [&] {
         // The quiet bit admits the 20-byte form but no other odd size: 24 is still refused, only
         // without a report.
         info.structSize = 24;
         return QX_getCurrentContext(&info, Q);
       }, 0x10061000, nullptr},
  });
  win32::ProcessThread in(*a_);
  // Earlier cases passed handle_ too, so it is set again to make the 0 below prove a write.
  handle_ = -1;
  EXPECT_EQ(QX_enumTasks(0, names, &id, &handle_, Q), 0x101F0000);
  EXPECT_EQ(handle_, 0) << "an index outside the snapshot clears the handle";
}

// Asks for both accepted forms of the record, 28 bytes with flags 0 and 20 bytes with the quiet
// bit, on a thread that runs no task.
TEST_F(TaskApiChecks, CallingContextOfAWindowsThread) {
  win32::ProcessThread in(*a_);
  struct Form {
    uint32_t size;
    int32_t flags;
  };
  for (Form form : {Form{28, 0}, Form{20, Q}}) {
    SCOPED_TRACE(form.size);
    QXContextInformation info;
    // The pattern makes untouched bytes visible: a field that reads 0 afterwards was written by
    // the call. The size has to be set after the fill, which would overwrite it.
    std::memset(&info, 0x5A, sizeof info);
    info.structSize = form.size;
    ASSERT_EQ(QX_getCurrentContext(&info, form.flags), 0);
    EXPECT_EQ(info.structSize, form.size);
    EXPECT_EQ(info.contextLevel, 0);
    EXPECT_EQ(info.hTask, 0u);
    EXPECT_EQ(info.priority, 0);
    EXPECT_EQ(info.processor, 0u);
    // Both stack fields lie past the first 20 bytes. The long form writes them as 0, while the
    // short form must leave the pattern, since a caller with the short record has no room there.
    if (form.size == 28) {
      EXPECT_EQ(info.stackSize, 0);
      EXPECT_EQ(info.stackUsed, 0);
    } else {
      EXPECT_EQ(uint32_t(info.stackSize), 0x5A5A5A5Au) << "the short form writes 20 bytes only";
    }
  }
  int32_t processor = -1;
  ASSERT_EQ(QX_getCurrentProcessor(&processor, 0), 0);
  EXPECT_EQ(processor, 0);
  // Needs no calling task: it succeeds on this thread, where QX_sleepTask is refused with
  // 0x103C0000.
  EXPECT_EQ(QX_setTaskStackSize(0x20000, 0), 0);
}

// Two Windows CPUs and one dedicated CPU, whose boot the test answers.
class TargetProcessor : public TaskApiChecks {
 protected:
  void SetUp() override {
    TaskApiChecks::SetUp();
    cpus_ = std::make_unique<QXC::Cpus>(nullptr, &firmware_);
    ASSERT_EQ(cpus_->prepare(), 0);
    ASSERT_EQ(cpus_->cpuCount(), 3);
    // Static members keep their values from the previous test, so both are set back before the
    // hook can use them.
    boots_ = 0;
    bootResult_ = 0;
    // Stands in for the real boot and only counts and answers. It captures nothing, which is why
    // the counter and the result are static members.
    QXC::Cpus::_bootDedicated = [](QXC::Cpu*) -> int32_t {
      ++boots_;
      return bootResult_;
    };
  }
  // Undoes SetUp in reverse, the hook first and the base fixture last. The global pointer is
  // cleared once the object is gone, so that no later test can reach it through _current.
  void TearDown() override {
    QXC::Cpus::_bootDedicated = nullptr;
    cpus_.reset();
    QXC::Cpus::_current = nullptr;
    TaskApiChecks::TearDown();
  }
  static inline int boots_ = 0;
  static inline int32_t bootResult_ = 0;
  // Declared before cpus_, which is given its address, so it is destroyed after it even if
  // TearDown did not run.
  QXC::FirmwareList firmware_{{0, 1, 2}};
  std::unique_ptr<QXC::Cpus> cpus_;
};

// Takes each processor number through resolution, the real-time check and the boot, then reads
// back what was stored.
TEST_F(TargetProcessor, ResolvedCheckedAndStoredForTheCallingThread) {
  struct Target {
    int32_t processor;
    int32_t code;
    const char* text;
    int boots;
  };
  // Negative numbers count back from the CPU count of 3: -1 is CPU 2, -3 is CPU 0, and -4 falls
  // outside just as 3 does. The code for a CPU that is not real-time capable carries the resolved
  // index in its low digits, so 0 and -3 both give 0x10401000 and 1 gives 0x10401001, while the
  // text repeats the number as passed.
  const Target targets[] = {
      {0, 0x10401000, "Cpu 0 is not real-time capable", 0},
      {1, 0x10401001, "Cpu 1 is not real-time capable", 0},
      {-3, 0x10401000, "Cpu -3 is not real-time capable", 0},
      {3, 0x101F0000, "Cpu number invalid", 0},
      {-4, 0x101F0000, "Cpu number invalid", 0},
      {2, 0, nullptr, 1},
      {-1, 0, nullptr, 1},
  };
  win32::ProcessThread in(*a_);
  for (const Target& t : targets) {
    SCOPED_TRACE(t.processor);
    QXC::ReportedErrors::clear();
    // Counted per target: 2 and -1 name the same CPU, and each is expected to boot it once.
    boots_ = 0;
    EXPECT_EQ(QX_setTargetProcessor(t.processor, 0), t.code);
    EXPECT_EQ(boots_, t.boots) << "a dedicated CPU not running yet is booted";
    if (t.code != 0) {
      // A refusal leaves two reports under one code, the cause and then the name of the API
      // function, and both have to be there.
      EXPECT_TRUE(reported(t.code, t.text));
      EXPECT_TRUE(reported(t.code, "QX_setTargetProcessor returned an error"));
    } else {
      EXPECT_EQ(QXC::_getTargetProcessor(), 2) << "the resolved index is stored";
    }
  }
  // The flag selects the default real-time CPU whatever the number says.
  const int32_t byDefault = QX_setTargetProcessor(0x40000000, Q);
  // Processor 1 alone would give 0x10401001; matching the result of the first call shows that the
  // number is ignored.
  EXPECT_EQ(QX_setTargetProcessor(1, 0x800000 | Q), byDefault);
}

TEST_F(TargetProcessor, BootFailureAndTheDedicatedCpuLimit) {
  win32::ProcessThread in(*a_);
  // The hook's result has to come back unchanged as the result of the API call, with the report
  // filed under that same code.
  bootResult_ = 0x10080000;
  EXPECT_EQ(QX_setTargetProcessor(2, 0), 0x10080000);
  EXPECT_TRUE(reported(0x10080000, "Cpu checking/booting failed"));
  // The loop below needs boots that succeed, as its assertion ends the test at the first call that
  // fails.
  bootResult_ = 0;
  // Every boot answered here leaves the CPU looking not yet running, so
  // each call boots again until the task service's limit of 8 is reached.
  while (cpus_->bootedCount < 8) ASSERT_EQ(QX_setTargetProcessor(2, 0), 0);
  // Cleared after the loop, so that the 0 expected below shows the limit being checked before any
  // boot is tried.
  boots_ = 0;
  EXPECT_EQ(QX_setTargetProcessor(2, 0), 0x1111D008);
  EXPECT_EQ(boots_, 0);
  EXPECT_TRUE(reported(0x1111D008, "Maximum number of dedicated cpus exceeded"));
  // The same closing text as for the failed boot above; only the code and the first report tell
  // the limit from a boot failure.
  EXPECT_TRUE(reported(0x1111D008, "Cpu checking/booting failed"));
}

}  // namespace
}  // namespace orvane_test
