// What the Kernel holds for its whole life: the process and thread
// notifications and the thread records they clean up.
#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "machine/machine.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/rtl_string.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstring>

namespace QXC {
namespace {

// Builds one Kernel on a simulated machine, announces the end of a thread or process to it, and
// then asks by id whether the matching records are gone. SetUp builds the Kernel, and destroy()
// leaves kernel_ null, so a test may take the Kernel down early and call build() again before
// TearDown runs. Thread ends come from notifyThread and process ends from exitProcess, both on the
// simulated Windows, so the Kernel hears of them through the routines it registered.
class KernelLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReportedErrors::clear();
    build();
  }
  void build() {
    std::memset(&driver_, 0, sizeof driver_);
    kernel_ = new Kernel(&driver_);
  }
  // The add-device handlers hang on a global list that outlives the Kernel, so they are freed here
  // by hand. Without that, the next Kernel would start with the handlers of this one.
  void destroy() {
    kernel_->shutdown();
    delete kernel_;
    kernel_ = nullptr;
    while (_addDeviceHandlers != nullptr) {
      AddDeviceHandler* handler = _addDeviceHandlers;
      // The head moves on before the node is deleted, because next is stored in the node itself.
      _addDeviceHandlers = handler->next;
      delete handler;
    }
  }
  void TearDown() override {
    if (kernel_ != nullptr) destroy();
    // The status record lives in this test's machine.
    _systemStatus = nullptr;
  }
  static uint64_t idOf(EPROCESS* process) { return uint64_t(uintptr_t(PsGetProcessId(process))); }
  static uint64_t currentThreadId() { return uint64_t(uintptr_t(PsGetCurrentThreadId())); }

  machine::Machine machine_{machine::MachineConfig::standard(2, 0)};
  nt::Windows windows_;
  machine::ThreadAttachment attachment_{0};
  DRIVER_OBJECT driver_;
  Kernel* kernel_ = nullptr;
};

TEST_F(KernelLifecycleTest, ThreadRecordIsMadeOnceAndGoesWhenTheThreadEnds) {
  ThreadRecord* record = kernel_->_currentThreadRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->threadId, currentThreadId());
  EXPECT_EQ(kernel_->_currentThreadRecord(), record);
  ASSERT_NE(record->threadList, nullptr);
  EXPECT_EQ(record->threadList->size(), 1);

  // A thread that starts is none of the Kernel's business.
  windows_.processes().notifyThread(PsGetCurrentThread(), true);
  EXPECT_EQ(kernel_->findThread(currentThreadId()), record);

  // The calling thread does not really end. It is just announced as ended, which is why it can ask
  // for a record again below.
  windows_.processes().notifyThread(PsGetCurrentThread(), false);
  EXPECT_EQ(kernel_->findThread(currentThreadId()), nullptr);
  // The next call of the same thread starts a fresh record.
  EXPECT_NE(kernel_->_currentThreadRecord(), nullptr);
}

TEST_F(KernelLifecycleTest, ProcessExitEndsItsRecordAndItsThreadRecords) {
  struct Case {
    const char* name;
    bool withRecord;
  };
  const Case cases[] = {{"with a process record", true}, {"threads only", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EPROCESS* app = windows_.processes().createProcess("app.exe", nt::Token{true, false}, false);
    uint64_t threadId;
    {
      // The thread record has to be made inside the scope, where app is the current process. That
      // ties it to app, so the exit of app can take it along even when app has no process record.
      nt::ProcessScope scope(app);
      if (c.withRecord) {
        ASSERT_NE(kernel_->addProcess(app, false), nullptr);
      }
      threadId = kernel_->_currentThreadRecord()->threadId;
    }
    EXPECT_EQ(kernel_->findProcess(idOf(app)) != nullptr, c.withRecord);
    ASSERT_NE(kernel_->findThread(threadId), nullptr);
    // Counted after the record was added, so the exit must lower it by one in the first case and
    // leave it alone in the second.
    const int32_t before = kernel_->processCount();

    windows_.processes().exitProcess(app, STATUS_SUCCESS);
    EXPECT_EQ(kernel_->findProcess(idOf(app)), nullptr);
    EXPECT_EQ(kernel_->findThread(threadId), nullptr);
    EXPECT_EQ(kernel_->processCount(), before - (c.withRecord ? 1 : 0));
    // The loading process keeps its record.
    EXPECT_NE(kernel_->findProcess(idOf(IoGetCurrentProcess())), nullptr);
    // idOf(app) is still needed after the exit, so the reference is given back last.
    ObDereferenceObject(app);
  }
}

TEST_F(KernelLifecycleTest, RemovingAProcessTakesItsThreadRecordsAlong) {
  EPROCESS* app = windows_.processes().createProcess("app.exe", nt::Token{true, false}, false);
  Process* record;
  uint64_t threadId;
  {
    nt::ProcessScope scope(app);
    record = kernel_->addProcess(app, false);
    ASSERT_NE(record, nullptr);
    threadId = kernel_->_currentThreadRecord()->threadId;
  }
  const int32_t before = kernel_->processCount();
  // The record is first waited for and destroyed, then removed through the same pointer. The count
  // below is compared after both steps.
  Process::waitAndDestroy(record);
  kernel_->removeProcess(record);
  EXPECT_EQ(kernel_->findThread(threadId), nullptr);
  EXPECT_EQ(kernel_->processCount(), before - 1);
  // The process notification that follows finds nothing left to end.
  windows_.processes().exitProcess(app, STATUS_SUCCESS);
  ObDereferenceObject(app);
}

TEST_F(KernelLifecycleTest, NotificationsAreRemovedWithTheKernel) {
  // kernel_ is null from here until build(), which TearDown accepts should an assertion end the
  // test early.
  destroy();
  // Both routines are free again: installing them by hand succeeds, and a
  // Kernel built over them is refused until they are gone.
  ASSERT_EQ(PsSetCreateThreadNotifyRoutine(&Kernel::_threadNotify), STATUS_SUCCESS);
  DRIVER_OBJECT other{};
  // The constructor reports failure by raising, and SehGuard turns the raised status into a return
  // value. The thread routine is already taken, so construction has to fail halfway.
  NTSTATUS status = SehGuard([&] { new Kernel(&other); });
  EXPECT_NE(status, 0);
  EXPECT_EQ(_kernel(), nullptr);
  // The process routine the failed Kernel had installed was taken back.
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(&Kernel::_processNotify, TRUE), STATUS_PROCEDURE_NOT_FOUND);
  // The routine installed by hand must go before build(), or the new Kernel would be refused just
  // like the last one.
  ASSERT_EQ(PsRemoveCreateThreadNotifyRoutine(&Kernel::_threadNotify), STATUS_SUCCESS);

  build();
  ASSERT_EQ(_kernel(), kernel_);
  // Installing a routine a second time is refused, which shows that the rebuilt Kernel has
  // registered both itself.
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(&Kernel::_processNotify, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PsSetCreateThreadNotifyRoutine(&Kernel::_threadNotify), STATUS_INVALID_PARAMETER);
}

TEST_F(KernelLifecycleTest, OptionalRoutinesAreTheOnesWindowsNames) {
  struct Case {
    const char16_t* name;
    PVOID Kernel::*field;
  };
  const Case cases[] = {
      {u"RtlGetEnabledExtendedFeatures", &Kernel::rtlGetEnabledExtendedFeatures},
      {u"ZwQueryDirectoryObject", &Kernel::zwQueryDirectoryObject},
      {u"ZwQueryInformationProcess", &Kernel::zwQueryInformationProcess},
  };
  for (const Case& c : cases) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, c.name);
    PVOID expected = MmGetSystemRoutineAddress(&name);
    // Without this check a missing routine would compare null with null and pass.
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(kernel_->*c.field, expected);
  }
  // Two different routines must have two addresses, so one shared address in both fields would be
  // caught here.
  EXPECT_NE(kernel_->rtlGetEnabledExtendedFeatures, kernel_->zwQueryDirectoryObject);
}

}  // namespace
}  // namespace QXC
