// The debug monitor: one per driver, its argument checks, faults that become
// current or wait, the record the application reads and changes, resume, and
// the debug and task handler slots.
#include "client_fixture.h"
#include "signal_recorder.h"
#include "kernel/faulthandler.h"
#include "kernel/handle.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "hw/hwcomponent.h"
#include "krnl0lib/frame/debugservice.h"
#include "nt/object.h"
#include "nt/process.h"

#include <array>
#include <cstring>
#include <vector>

namespace orvane_test {
namespace {

using QXC::FaultContext;
using QXC::KrnlObject;
using QXC::QXDebugContext;
using QXC::QXTaskCreationInfo;

// A reference bound once for all tests, so signals() has to return the same vector whichever
// recorder is alive.
std::vector<Signalled>& signalled = SignalRecorder::signals();

// What the task service was asked to do.
std::vector<void*> stopped;
// This list and stopped live at namespace scope because the replaced task operations capture
// nothing. They outlast a test, so SetUp clears them.
std::vector<std::pair<void*, uint64_t>> resumed;  // task, register word 0 at resume

class DebugMonitorTest : public ClientFixture {
 protected:
  // The test thread enters process a_ before any monitor call, since the calls act for the current
  // process. The real task operations are saved and replaced here, because the tests use small
  // numbers as task pointers that must not be dereferenced.
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
    in_ = std::make_unique<win32::ProcessThread>(*a_);
    recorder_ = std::make_unique<SignalRecorder>();
    savedOperations_ = QXC::_debugTaskOperations;
    QXC::_debugTaskOperations.stop = [](void* task) { stopped.push_back(task); };
    QXC::_debugTaskOperations.resume = [](void* task, const FaultContext& f) { resumed.emplace_back(task, f.word(0)); };
    // The id is the pointer value itself, so the made-up task 0x51 appears as id 0x51 in the
    // record.
    QXC::_debugTaskOperations.taskId = [](void* task) { return uint32_t(reinterpret_cast<uintptr_t>(task)); };
    stopped.clear();
    resumed.clear();
  }
  void TearDown() override {
    // The monitor closes first, while the thread is still in its process and the replaced task
    // operations still apply. A test that closes the monitor itself must set monitor_ to 0, or it
    // would be closed twice.
    if (monitor_ != 0) QXC::QX_closeDebugMonitor(monitor_, 0);
    recorder_.reset();
    QXC::_debugTaskOperations = savedOperations_;
    in_.reset();
    ClientFixture::TearDown();
  }
  int32_t createMonitor() { return QXC::QX_createDebugMonitor(&monitor_, &record_, &info_, 0); }
  // A handle the monitor can signal.
  int32_t makeSignal() {
    int32_t handle = 0;
    EXPECT_EQ(QX_allocHandle(&handle, this, 0), 0);
    return handle;
  }
  QXC::_Held<QXC::KrnlDebugMonitor> monitor() { return QXC::_referenceHandleAs<QXC::KrnlDebugMonitor>(monitor_); }
  // Each register word holds base plus its own byte offset, so a value copied to the wrong field
  // shows where it came from. fault(0x51, 0x1000) has 0x1040 at offset 64, wordB 0x10, wordC
  // 0x3000 and wordD 0x51.
  static FaultContext fault(uintptr_t task, uint64_t base) {
    FaultContext f;
    for (int32_t offset = 0; offset < FaultContext::kRegisterBytes; offset += 8) f.setWord(offset, base + offset);
    f.task = reinterpret_cast<void*>(task);
    f.wordB = uint32_t(base >> 8);
    f.wordC = base * 3;
    f.wordD = uint32_t(task);
    return f;
  }

  std::unique_ptr<win32::ProcessThread> in_;
  int32_t monitor_ = 0;
  QXDebugContext record_{};
  QXTaskCreationInfo info_{16, {}};
  std::unique_ptr<SignalRecorder> recorder_;
  QXC::DebugTaskOperations savedOperations_;
};

TEST_F(DebugMonitorTest, CreationChecksItsArgumentsAndAllowsOneMonitor) {
  QXTaskCreationInfo shortInfo{12, {}};
  // Starting from -1 makes it visible whether a failing call writes the handle; the second
  // creation below must turn it into 0.
  int32_t handle = -1;
  struct Case {
    const char* what;
    int32_t* ph;
    QXTaskCreationInfo* info;
    int32_t expected;
    const char* message;
  } cases[] = {
      {"no handle out", nullptr, &info_, 0x10061000, "Bad value for 1st parameter 'phMonitor' (phMonitor == null)"},
      {"no creation info", &handle, nullptr, 0x10063000,
       "Bad value for 3rd parameter 'pTaskCreationInfo' (pTaskCreationInfo == null)"},
      {"wrong structSize", &handle, &shortInfo, 0x10063000,
       "Member 'structSize' in QXTaskCreationInfo must be set correctly for 3rd parameter 'pTaskCreationInfo' or "
       "kernel version too old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that a message left by an earlier case cannot satisfy the check.
    QXC::ReportedErrors::clear();
    EXPECT_EQ(QXC::QX_createDebugMonitor(c.ph, &record_, c.info, 0), c.expected);
    EXPECT_TRUE(reported(c.expected, c.message));
  }
  ASSERT_EQ(createMonitor(), 0);
  EXPECT_NE(monitor_, 0);
  EXPECT_EQ(QXC::DebugSvc::instance()->monitor, monitor());

  handle = -1;
  // The arguments are the ones that have just succeeded, so only the existing monitor can be the
  // reason for the refusal. Closing it must free the place, which the last creation of this test
  // proves.
  EXPECT_EQ(QXC::QX_createDebugMonitor(&handle, &record_, &info_, 0), 0x10190000);
  EXPECT_EQ(handle, 0) << "no handle on failure";

  ASSERT_EQ(QXC::QX_closeDebugMonitor(monitor_, 0), 0);
  monitor_ = 0;
  EXPECT_EQ(QXC::DebugSvc::instance()->monitor, nullptr) << "a closed monitor leaves the service";
  EXPECT_EQ(createMonitor(), 0);
}

TEST_F(DebugMonitorTest, HandleChecksOfTheMonitorFunctions) {
  ASSERT_EQ(createMonitor(), 0);
  const int32_t signal = makeSignal();
  // The calls run while the array is being initialised, and a braced list is evaluated from top to
  // bottom, so the rows form a sequence. The second debug handler is refused because the row above
  // installed one, and the last row removes it. Moving rows changes the results; the loop below
  // only compares.
  struct Case {
    const char* what;
    int32_t result;
    int32_t expected;
  } cases[] = {
      {"close handle 0", QXC::QX_closeDebugMonitor(0, 0), 0x10061000},
      {"resume unknown handle", QXC::QX_resumeDebugMonitor(0x7777, 0), 0x10111000},
      {"resume a handle of another type", QXC::QX_resumeDebugMonitor(signal, 0), 0x10111000},
      {"debug handler, bad signal", QXC::QX_installDebugHandler(monitor_, 0x7777, 0), 0x10112000},
      {"resume without a fault", QXC::QX_resumeDebugMonitor(monitor_, 0), 0x10370000},
      {"error handler of another type", QXC::QX_installErrorHandler(2, signal, 0), 0x10061000},
      {"error handler", QXC::QX_installErrorHandler(1, signal, 0), 0},
      {"debug handler", QXC::QX_installDebugHandler(monitor_, signal, 0), 0},
      {"second debug handler", QXC::QX_installDebugHandler(monitor_, signal, 0), 0x10190000},
      {"debug handler removed", QXC::QX_installDebugHandler(monitor_, 0, 0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

TEST_F(DebugMonitorTest, FaultsBecomeCurrentInTurnAndResumeTakesTheRecordsRegisters) {
  ASSERT_EQ(createMonitor(), 0);
  const int32_t signal = makeSignal();
  ASSERT_EQ(QXC::QX_installDebugHandler(monitor_, signal, 0), 0);
  QXC::_Held<QXC::KrnlDebugMonitor> m = monitor();

  m->onTaskFault(fault(0x51, 0x1000));
  EXPECT_EQ(stopped, (std::vector<void*>{reinterpret_cast<void*>(0x51)}));
  ASSERT_EQ(signalled.size(), 1u);
  // The second word is 0 for a fault, where a posted task event carries its own number. The last
  // word is the fault's wordB, 0x1000 >> 8 = 0x10.
  EXPECT_EQ(signalled[0].words, (std::array<uint32_t, 4>{0x10, 0, 0x51, 0x10}));
  // The record mirrors the fault, word by word.
  EXPECT_EQ(record_.wordD, 0x51u);
  EXPECT_EQ(record_.wordB, 0x10u);
  EXPECT_EQ(record_.wordC, 0x3000u);
  // debugWords covers offsets 16 to 56 of the fault's registers, so entry 5 is 0x1038, and words80
  // covers offsets 80 to 136. The remaining fields carry their offset in their name: word192 is
  // 0x1000 + 0xC0.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(record_.debugWords[i], 0x1000u + 16 + 8 * i);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(record_.words80[i], 0x1000u + 80 + 8 * i);
  EXPECT_EQ(record_.word64, 0x1040u);
  EXPECT_EQ(record_.word72, 0x1048u);
  EXPECT_EQ(record_.word0, 0x1000u);
  EXPECT_EQ(record_.word8, 0x1008u);
  EXPECT_EQ(record_.word192, 0x10C0u);
  EXPECT_EQ(record_.taskId, 0x51u);

  // A second fault waits while the first is current.
  m->onTaskFault(fault(0x52, 0x2000));
  // The application may still be reading or changing the record, so the second fault must neither
  // overwrite it nor signal. It is only counted as waiting until the first is resumed.
  EXPECT_EQ(m->waitingCount, 1);
  EXPECT_EQ(record_.wordD, 0x51u);
  EXPECT_EQ(signalled.size(), 1u);

  // The debugger changes a register; resume hands it to the task.
  record_.word0 = 0xABCD;
  // Two ways back from the record are tested: word0 must reach the resumed task in place of the
  // 0x1000 it faulted with, and debugWords[5] must end up in the monitor's debugRegisters[5].
  record_.debugWords[5] = 0x400;
  ASSERT_EQ(QXC::QX_resumeDebugMonitor(monitor_, 0), 0);
  // Resume has to read the record before it publishes the next fault there; in the other order
  // task 0x51 would get 0x2000, the register of task 0x52.
  EXPECT_EQ(resumed, (std::vector<std::pair<void*, uint64_t>>{{reinterpret_cast<void*>(0x51), 0xABCD}}));
  EXPECT_EQ(m->debugRegisters[5], 0x400u);
  // The waiting fault is now current and published.
  EXPECT_EQ(m->waitingCount, 0);
  EXPECT_EQ(record_.wordD, 0x52u);
  EXPECT_EQ(record_.word0, 0x2000u);
  ASSERT_EQ(signalled.size(), 2u);
  EXPECT_EQ(signalled[1].words[2], 0x52u);

  ASSERT_EQ(QXC::QX_resumeDebugMonitor(monitor_, 0), 0);
  EXPECT_EQ(resumed.size(), 2u);
  // Nothing was waiting this time, so the monitor falls idle and a further resume is refused just
  // as it is before the first fault.
  EXPECT_EQ(m->busy, 0u);
  EXPECT_EQ(QXC::QX_resumeDebugMonitor(monitor_, 0), 0x10370000);
}

TEST_F(DebugMonitorTest, FaultHookPublishesTheHandlersFaultAndStopsTheTask) {
  ASSERT_EQ(createMonitor(), 0);
  EXPECT_EQ(QXC::_monitorFaultHook, &QXC::_monitorTakesFault) << "the debug service's hook";
  // A write to a present page, as the page-fault handler saw it.
  QXC::DefaultFaultHandler handler(nullptr, 14);
  // The handler's frame is filled as a plain array of words, each holding 0x7000 plus its byte
  // offset. The checks below thus fix the frame's order as well: RSP at offset 64 gives 0x7040,
  // R15 at 136 gives 0x7088 and CR3 at 192 gives 0x70C0.
  auto* words = reinterpret_cast<uint64_t*>(&handler.frame);
  for (int32_t i = 0; i < FaultContext::kRegisterBytes / 8; ++i) words[i] = 0x7000 + 8 * uint64_t(i);
  // In a page fault's error code bit 0 means the page was present and bit 1 that the access was a
  // write, hence 3.
  handler.errorCode = 3;
  handler.faultAddress = 0xDEAD0;
  auto* task = reinterpret_cast<QXC::Task*>(0x61);
  EXPECT_EQ(QXC::_monitorTakesFault(monitor(), &handler, task), 0) << "halted";
  EXPECT_EQ(stopped, (std::vector<void*>{task}));
  EXPECT_EQ(record_.wordD, 0x3F0E0000u) << "the exception's code";
  EXPECT_EQ(record_.wordB, 3u) << "error code";
  EXPECT_EQ(record_.wordC, 0xDEAD0u) << "fault address";
  EXPECT_EQ(record_.word0, 0x7000u) << "RIP";
  EXPECT_EQ(record_.word8, 0x7008u) << "flags";
  EXPECT_EQ(record_.debugWords[0], 0x7010u) << "RAX";
  EXPECT_EQ(record_.word64, 0x7040u) << "RSP";
  EXPECT_EQ(record_.words80[7], 0x7088u) << "R15";
  EXPECT_EQ(record_.word192, 0x70C0u) << "CR3";
  EXPECT_EQ(record_.taskId, 0x61u);
}

TEST_F(DebugMonitorTest, TaskEventsReachTheTaskHandlerOfTheInstalledMonitor) {
  QXC::DebugSvc* service = QXC::DebugSvc::instance();
  EXPECT_EQ(service->postDebugEvent(3, 7, 9), 0x104C0000) << "no monitor";
  ASSERT_EQ(createMonitor(), 0);
  // Having no handler is not an error: the event is dropped and the call succeeds, while having no
  // monitor at all is reported to the caller.
  EXPECT_EQ(service->postDebugEvent(3, 7, 9), 0) << "a monitor without a task handler";
  EXPECT_TRUE(signalled.empty());
  ASSERT_EQ(QXC::QX_installTaskHandler(monitor_, makeSignal(), 0), 0);
  EXPECT_EQ(service->postDebugEvent(3, 7, 9), 0);
  ASSERT_EQ(signalled.size(), 1u);
  EXPECT_EQ(signalled[0].words, (std::array<uint32_t, 4>{0x10, 3, 7, 9}));
}

TEST_F(DebugMonitorTest, KernelModulesAreTheDriverThenTheWindowsDrivers) {
  QXC::QXKernelModule module{};
  // A wrong structSize must be refused before anything is filled in. The size is then set
  // properly, and the same structure serves all later calls.
  module.structSize = 271;
  EXPECT_EQ(QXC::QX_enumKernelModules(0, nullptr, 0), 0x10062000);
  EXPECT_EQ(QXC::QX_enumKernelModules(0, &module, 0), 0x10063000);
  module.structSize = sizeof module;
  ASSERT_EQ(QXC::QX_enumKernelModules(0, &module, 0), 0);
  EXPECT_STREQ(module.name, "OrvaneDrv.sys");

  auto drivers = windows_.objects().list(u"\\Driver");
  ASSERT_FALSE(drivers.empty());
  ASSERT_EQ(QXC::QX_enumKernelModules(1, &module, 0), 0);
  EXPECT_EQ(std::string(module.name), nt::toNarrow(drivers.front().first));
  // Index 0 is the driver itself and 1 to size() are the entries of \Driver, so with 5 drivers
  // index 6 is the first past the end.
  EXPECT_EQ(QXC::QX_enumKernelModules(int32_t(drivers.size()) + 1, &module, 0), 0x101E0000)
      << "no file systems are loaded";
}

constexpr ULONG kMonitorTestTag = 0x7473644D;  // "Mdst" in memory

TEST_F(DebugMonitorTest, KernelMemoryIsSeenByTheApplicationUntilTheMonitorCloses) {
  ASSERT_EQ(createMonitor(), 0);
  auto* kernel = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 3 * 4096, kMonitorTestTag));
  ASSERT_NE(kernel, nullptr);
  for (int i = 0; i < 3 * 4096; ++i) kernel[i] = uint8_t(i * 7);
  void* view = nullptr;
  struct Case {
    const char* what;
    void** ppApp;
    void* memory;
    int32_t size;
    int32_t expected;
  } refused[] = {
      {"no pointer out", nullptr, kernel, 16, 0x10062000},
      {"no kernel memory", &view, nullptr, 16, 0x10063000},
      {"no size", &view, kernel, 0, 0x10064000},
      {"negative size", &view, kernel, -4096, 0x10064000},
  };
  for (const Case& c : refused) EXPECT_EQ(QXC::QX_mapKernelMemory(monitor_, c.ppApp, c.memory, c.size, 0), c.expected) << c.what;

  const size_t viewsBefore = windows_.memory().usage().userViews;
  // The range starts 100 bytes into the block and the view must keep that offset: its first byte
  // is 100 * 7 mod 256 = 0xBC, whereas a view rounded down to the start of the block would begin
  // with 0.
  ASSERT_EQ(QXC::QX_mapKernelMemory(monitor_, &view, kernel + 100, 8000, 0), 0);
  ASSERT_NE(view, nullptr);
  EXPECT_NE(view, static_cast<void*>(kernel + 100)) << "a second view of the same pages";
  EXPECT_EQ(std::memcmp(view, kernel + 100, 8000), 0);
  kernel[100] = 0x5A;
  EXPECT_EQ(static_cast<uint8_t*>(view)[0], 0x5A) << "the driver's writes show in the application";
  EXPECT_EQ(windows_.memory().usage().userViews, viewsBefore + 1);

  ASSERT_EQ(QXC::QX_closeDebugMonitor(monitor_, 0), 0);
  monitor_ = 0;
  // Closing the monitor removes the view, so view must not be read after this point. The pool
  // block is freed only now, when no application mapping refers to its pages any more.
  EXPECT_EQ(windows_.memory().usage().userViews, viewsBefore);
  ExFreePoolWithTag(kernel, kMonitorTestTag);
}

}  // namespace
}  // namespace orvane_test

namespace orvane_test {
namespace {

// ---- breakpoints -----------------------------------------------------------------------

// Real time as when it is on: a Windows thread's breakpoint then runs at task
// level, which without a dispatcher is the thread itself.
struct RealTimeOn {
  // Error 0 stands for real time being available. The old value comes back in the destructor, so a
  // failed ASSERT that leaves the test early cannot affect later tests.
  RealTimeOn() : saved(QXC::HwComponent::_realTimeError) { QXC::HwComponent::_realTimeError = 0; }
  ~RealTimeOn() { QXC::HwComponent::_realTimeError = saved; }
  int32_t saved;
};

// The call as a kernel DLL makes it: the thread's previous mode is the
// kernel's (an application thread's calls arrive in user mode).
struct KernelCaller {
  // The thread pointer is kept so that the destructor restores the mode on the very thread that
  // was changed.
  KernelCaller() : thread(PsGetCurrentThread()), saved(thread->previousMode) { thread->previousMode = KernelMode; }
  ~KernelCaller() { thread->previousMode = saved; }
  PETHREAD thread;
  KPROCESSOR_MODE saved;
};

TEST_F(DebugMonitorTest, ASoftwareBreakPointKeepsTheOriginalByteAndGivesItBack) {
  ASSERT_EQ(createMonitor(), 0);
  RealTimeOn on;
  KernelCaller kernel;
  uint8_t code[4] = {0x55, 0x48, 0x89, 0xE5};
  uint8_t original = 0;
  ASSERT_EQ(QXC::QX_setDebugBreakPoint(monitor_, &code[1], &original, 0), 0);
  EXPECT_EQ(code[1], 0xCC);
  EXPECT_EQ(original, 0x48);
  EXPECT_EQ(code[0], 0x55);
  EXPECT_EQ(code[2], 0x89);
  // Flag 0x800000 turns the call into a removal: the 0xCC written above gives way to the original
  // 0x48.
  ASSERT_EQ(QXC::QX_setDebugBreakPoint(monitor_, &code[1], &original, 0x800000), 0);
  EXPECT_EQ(code[1], 0x48);
}

TEST_F(DebugMonitorTest, AHardwareBreakPointFillsTheChosenDebugRegister) {
  ASSERT_EQ(createMonitor(), 0);
  RealTimeOn on;
  KernelCaller kernel;
  uint8_t target[8] = {};
  uint8_t original = 0;
  struct Case {
    int32_t flags;  // besides the hardware bit
    uint32_t slot;
    uint64_t access, length;
  };
  // In these rows 0x1000, 0x2000 and 0x4000 choose execute, write and I/O, and 0x400000, 0x200000
  // and 0x100000 choose one, two and four bytes. With none of them set the breakpoint is a write
  // of eight bytes. The length column is the processor's code, not a byte count: 0, 1, 3 and 2
  // mean one, two, four and eight bytes.
  const Case cases[] = {
      {0x0000000, 0, 1, 2},  // write, eight bytes, register 0
      {0x0401000, 0, 0, 0},  // execute, one byte
      {0x0212000, 2, 1, 1},  // register 2 (bit 16), write, two bytes
      {0x0124000, 2, 2, 3},  // register 2 (bit 17), I/O, four bytes
      {0x0040000, 3, 1, 2},  // register 3
      {0x0070000, 3, 1, 2},  // bit 18 wins over bits 16-17
  };
  for (const Case& c : cases) {
    // The low byte of DR7 is compared as a whole below, so an enable bit left by the previous case
    // would fail this one.
    machine_.cpu(0).setDr(7, 0);
    ASSERT_EQ(QXC::QX_setDebugBreakPoint(monitor_, target, &original, 0x100 | c.flags), 0) << c.flags;
    EXPECT_EQ(machine_.cpu(0).dr(c.slot), uint64_t(uintptr_t(target))) << c.flags;
    const uint64_t dr7 = machine_.cpu(0).dr(7);
    // Each register has two enable bits, of which the lower is expected: register 2 gives 1 << 4 =
    // 0x10. Its access and length fields start at bits 24 and 26, so the I/O case with four bytes
    // puts 2 + 3 * 4 = 0xE into bits 24 to 27.
    EXPECT_EQ(dr7 & 0xFF, uint64_t(1) << (2 * c.slot)) << c.flags;
    EXPECT_EQ(dr7 >> (16 + 4 * c.slot) & 3, c.access) << c.flags;
    EXPECT_EQ(dr7 >> (18 + 4 * c.slot) & 3, c.length) << c.flags;
    EXPECT_EQ(monitor()->debugRegisters[c.slot], uint64_t(uintptr_t(target))) << c.flags;
    // A hardware breakpoint needs no 0xCC in the code, so the target byte must keep its value.
    EXPECT_EQ(target[0], 0) << "memory stays as it is";
  }
}

TEST_F(DebugMonitorTest, BreakPointChecks) {
  ASSERT_EQ(createMonitor(), 0);
  uint8_t code = 0x90, original = 0;
  QXC::ReportedErrors::clear();
  // The pointer checks are made while the thread is still an ordinary application caller, so a
  // null argument is reported ahead of any complaint about where the address lies.
  EXPECT_EQ(QXC::QX_setDebugBreakPoint(monitor_, nullptr, &original, 0), 0x10062000);
  EXPECT_TRUE(reported(0x10062000, "Bad value for 2nd parameter 'pAddress' (pAddress == null)"));
  EXPECT_EQ(QXC::QX_setDebugBreakPoint(monitor_, &code, nullptr, 0), 0x10063000);
  EXPECT_TRUE(reported(0x10063000, "Bad value for 3rd parameter 'pOriginal' (pOriginal == null)"));
  EXPECT_EQ(QXC::QX_setDebugBreakPoint(0, &code, &original, 0), 0x10061000);
  {
    // An application's request names no code it loaded as a kernel DLL.
    RealTimeOn on;
    // Real time is on in this block so that it cannot be the cause of the refusal. The address is
    // valid memory of the test, yet an application caller may name only code in a kernel DLL it
    // has loaded.
    EXPECT_EQ(QXC::QX_setDebugBreakPoint(monitor_, &code, &original, 0), 0x10062000);
    EXPECT_TRUE(reported(0x10062000, "Bad value for 2nd parameter 'pAddress' (not in a kernel DLL of the caller)"));
  }
  // From a Windows thread it needs real time.
  KernelCaller kernel;
  const int32_t saved = QXC::HwComponent::_realTimeError;
  QXC::HwComponent::_realTimeError = 0x10060000;
  // The stored real-time error is returned unchanged. EXPECT rather than ASSERT matters here,
  // since the test must go on to the line that restores the saved value.
  EXPECT_EQ(QXC::QX_setDebugBreakPoint(monitor_, &code, &original, 0), 0x10060000);
  EXPECT_TRUE(reported(0x10060000, "Real-Time not available"));
  QXC::HwComponent::_realTimeError = saved;
  // None of the refused calls may have written 0xCC before finding its error.
  EXPECT_EQ(code, 0x90);
}

}  // namespace
}  // namespace orvane_test
