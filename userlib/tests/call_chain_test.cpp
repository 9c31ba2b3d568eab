// The whole chain of one call: program -> user-mode library -> DeviceIoControl
// -> request -> _dispatchIrp -> device control of the system device ->
// Kernel::dispatch -> dispatch entry -> result in word 0.
#include "driver_fixture.h"

#include "hw/memory.h"
#include "krnl0lib/frame/kernel.h"
#include "nt/seh.h"
#include "nt/status.h"
#include "root/serviceorder.h"

#include <cstring>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

using QXC::QXCallBlock;

// What a test entry saw of its block.
uint64_t seenWords[QX_CALL_WORDS];

int recordBlock(QXCallBlock* block) {
  std::memcpy(seenWords, block->words, sizeof seenWords);
  return int(0x9000000A);  // bit 31 set: travels back sign-extended
}

int raiseAccessViolation() { ExRaiseStatus(STATUS_ACCESS_VIOLATION); }

class CallChain : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    app_ = win32::Process::create("app.exe", true);
    app32_ = win32::Process::create("app32.exe", true, true);
    raw_ = win32::Process::create("raw.exe", true);
  }
  void TearDown() override {
    app_.reset();
    app32_.reset();
    raw_.reset();
    DriverFixture::TearDown();
  }
  // Opens the driver in process and keeps it open.
  void open(win32::Process& process) {
    win32::ProcessThread in(process);
    ASSERT_EQ(QX_openDriver(), 0);
  }
  // A handle of the system device outside the library, for raw blocks.
  HANDLE rawHandle() {
    return CreateFileA("\\\\.\\GLOBALROOT\\Device\\Velora-OrvaneDrv-System-Device", GENERIC_READ | GENERIC_WRITE,
                       0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  std::unique_ptr<win32::Process> app_, app32_, raw_;
};

TEST_F(CallChain, KnownAndUnknownCodesInBothWidths) {
  open(*app_);
  open(*app32_);
  struct Case {
    int32_t code;
    int32_t expected;
  };
  const Case cases[] = {
      {QXCODE_QX_emptyFunction, 0},
      {5, 0x10122005},                         // empty new slot
      {947, 0x101223B3},                       // next to the last new slot, empty
      {949, 0x10127FFF},                       // past the new table
      {int32_t(0x80000005), 0x10121005},       // empty classic slot
      {int32_t(0x8000007B), 0x10127FFF},       // past the classic table
  };
  for (win32::Process* process : {app_.get(), app32_.get()}) {
    win32::ProcessThread in(*process);
    for (const Case& c : cases) {
      QXC::ReportedErrors::clear();
      EXPECT_EQ(QX_callDriver(c.code, nullptr, 0), c.expected) << std::hex << c.code;
      EXPECT_EQ(c.expected == 0, !reported(c.expected, "Invalid dispatch code")) << std::hex << c.code;
    }
    // The generated function sends the table's code.
    EXPECT_EQ(QX_emptyFunction(QX_FLAG_QUIET), 0);
  }
}

TEST_F(CallChain, WordsTravelInTheCallersWidth) {
  open(*app_);
  QXC::_kernel()->registerDispatch(7, new QXC::ClassicDispatchEntry(&recordBlock));
  struct Case {
    win32::Process* process;
    uint64_t argument;     // word 3 as sent
    uint64_t dispatched;   // word 3 as the entry saw it
  };
  open(*app32_);
  const Case cases[] = {
      {app32_.get(), 0xFFFFFFFFu, 0x00000000FFFFFFFFull},  // zero-extended, not sign-extended
      {app_.get(), 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
      {app_.get(), 0x123456789ull, 0x123456789ull},
  };
  for (const Case& c : cases) {
    win32::ProcessThread in(*c.process);
    const uint64_t arguments[3] = {1, 2, c.argument};
    std::memset(seenWords, 0, sizeof seenWords);
    EXPECT_EQ(QX_callDriver(7, arguments, 3), int32_t(0x9000000A));
    EXPECT_EQ(seenWords[0], 7u);
    EXPECT_EQ(seenWords[3], c.dispatched);
  }
  // A 32-bit process cannot send an address above 4 GiB: refused before the driver.
  win32::ProcessThread in(*app32_);
  const uint64_t wide[1] = {0x100000000ull};
  std::memset(seenWords, 0, sizeof seenWords);
  EXPECT_EQ(QX_callDriver(7, wide, 1), 0x10090000);
  EXPECT_EQ(seenWords[0], 0u);
}

TEST_F(CallChain, RawBlocksResultSignExtensionAndShortBuffers) {
  win32::ProcessThread in(*raw_);
  HANDLE handle = rawHandle();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  QXC::_kernel()->registerDispatch(7, new QXC::ClassicDispatchEntry(&recordBlock));

  // The 64-bit reply carries the result sign-extended.
  uint64_t block[10] = {7, 1, 2, 3};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle, IOCTL_QX_CALL64, block, 80, block, 80, &returned, nullptr));
  EXPECT_EQ(returned, 80u);
  EXPECT_EQ(block[0], 0xFFFFFFFF9000000Aull);

  struct Case {
    DWORD code;
    DWORD in, out;
    DWORD error;     // ERROR_SUCCESS: the request succeeds
    DWORD returned;
  };
  const Case cases[] = {
      {IOCTL_QX_CALL64, 79, 80, ERROR_INSUFFICIENT_BUFFER, 0},
      {IOCTL_QX_CALL64, 80, 79, ERROR_INSUFFICIENT_BUFFER, 0},
      {IOCTL_QX_CALL32, 39, 40, ERROR_INSUFFICIENT_BUFFER, 0},
      {IOCTL_QX_CALL32, 40, 39, ERROR_INSUFFICIENT_BUFFER, 0},
      {IOCTL_QX_CALL32, 40, 40, ERROR_SUCCESS, 40},
      {0x96002530, 80, 80, ERROR_SUCCESS, 80},  // another code: unchanged bytes back
      {0x96002530, 80, 79, ERROR_INSUFFICIENT_BUFFER, 0},
  };
  for (const Case& c : cases) {
    uint8_t buffer[80];
    for (int i = 0; i < 80; ++i) buffer[i] = uint8_t(0xA0 + i);
    buffer[0] = 0x51;  // a dispatch code that would not fail quietly
    buffer[1] = buffer[2] = buffer[3] = 0;
    std::memset(seenWords, 0, sizeof seenWords);
    QXC::ReportedErrors::clear();
    BOOL ok = DeviceIoControl(handle, c.code, buffer, c.in, buffer, c.out, &returned, nullptr);
    EXPECT_EQ(ok != FALSE, c.error == ERROR_SUCCESS) << std::hex << c.code << " " << c.in << "/" << c.out;
    if (!ok) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(seenWords[0], 0u) << "a short block reached the dispatch";
      continue;
    }
    EXPECT_EQ(returned, c.returned);
    if (c.code != IOCTL_QX_CALL32 && c.code != IOCTL_QX_CALL64) {
      EXPECT_EQ(buffer[0], 0x51);
      EXPECT_EQ(buffer[79], uint8_t(0xA0 + 79));
      EXPECT_TRUE(reported(0x10120000, "Invalid signature"));
    }
  }
  EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(CallChain, AFaultInTheCallComesBackAsTheFaultReply) {
  win32::ProcessThread in(*raw_);
  HANDLE handle = rawHandle();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  QXC::_registerDispatchEntry(5, &raiseAccessViolation);
  QXC::_registerDispatchEntry(int32_t(0x80000012), &raiseAccessViolation);
  const uint64_t imageBase = reinterpret_cast<uint64_t>(QXC::_kernel()->driverObject->DriverStart);
  struct Case {
    uint32_t code;
    uint32_t word0;
  };
  const Case cases[] = {
      {5, 0x3F000000u | 0x500u | 0xC0000005u},
      {0x80000012, 0x3F000000u | 0x1200u | 0xC0000005u},  // bit 31 shifted out
  };
  for (const Case& c : cases) {
    uint64_t block[10] = {c.code, 0, 0, 0, 0, 0, 66, 77, 88, 99};
    DWORD returned = 0;
    QXC::ReportedErrors::clear();
    ASSERT_TRUE(DeviceIoControl(handle, IOCTL_QX_CALL64, block, 80, block, 80, &returned, nullptr));
    EXPECT_EQ(block[0], uint64_t(c.word0)) << std::hex << block[0];
    EXPECT_EQ(block[1], uint64_t(c.code));
    EXPECT_EQ(block[2], imageBase & 0xFFFFFFFF);
    EXPECT_EQ(block[3], imageBase >> 32);
    EXPECT_EQ(block[6], 66u);
    EXPECT_EQ(block[9], 99u);
    EXPECT_TRUE(reported(0x10080000, "Exception c0000005 at 0000000000000000 (0000000000000000)") ||
                QXC::ReportedErrors::count() >= 2);
    EXPECT_TRUE(reported(int32_t(c.word0), "Exception caught"));
  }
  // The 32-bit form is narrowed back the same way.
  uint32_t narrow[10] = {5};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle, IOCTL_QX_CALL32, narrow, 40, narrow, 40, &returned, nullptr));
  EXPECT_EQ(returned, 40u);
  EXPECT_EQ(narrow[0], 0x3F000000u | 0x500u | 0xC0000005u);
  EXPECT_EQ(narrow[1], 5u);
  EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(CallChain, OnlySystemAndAdministratorsOpenTheDevice) {
  auto user = win32::Process::create("user.exe", false);
  {
    win32::ProcessThread in(*user);
    EXPECT_EQ(QX_openDriver(), int32_t(0x10160000 | ERROR_ACCESS_DENIED));
    EXPECT_EQ(QX_emptyFunction(0), 0x10370000);
    EXPECT_EQ(CreateFileA("\\\\.\\GLOBALROOT\\Device\\Velora-OrvaneDrv-System-Device", GENERIC_READ, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // One handle per process: a second open fails and the first keeps working.
  win32::ProcessThread in(*app_);
  ASSERT_EQ(QX_openDriver(), 0);
  EXPECT_EQ(QX_openDriver(), 0x10190000);
  EXPECT_EQ(rawHandle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(QX_emptyFunction(0), 0);
  EXPECT_EQ(QX_closeDriver(), 0);
  EXPECT_EQ(QX_closeDriver(), 0x10370000);
  // Closed, the process may open again.
  EXPECT_EQ(QX_openDriver(), 0);
  EXPECT_EQ(QX_closeDriver(), 0);
}

TEST_F(CallChain, ServicesComeUpInOrderAndTheDriverUnloadsLeavingNothing) {
  open(*app_);
  QXC::Kernel* kernel = QXC::_kernel();
  ASSERT_NE(kernel, nullptr);
  const std::vector<std::string> expected = {
      "DebugService", "HandleSvc", "SharedMemSvc", "ThreadSvc", "HardwareSvc", "SystemSvc", "RuvPlusSvc",
      "W32Svc", "EventSvc", "CallBackSvc", "IoPortSvc", "ClockSvc", "TaskSvc", "RpcSvc", "ParcelSvc",
      "DeviceNodeSvc", "PciNodeSvc", "UartSvc", "PacketSvc", "SocketSvc", "CameraSvc", "FileSvc"};
  std::vector<std::string> names;
  for (QXC::Service* service : kernel->services) {
    names.push_back(service->getName());
    EXPECT_TRUE(service->initialized) << service->getName();
  }
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(kernel->initialized);
  EXPECT_NE(kernel->systemDeviceNode, nullptr);
  {
    win32::ProcessThread in(*app_);
    EXPECT_EQ(QX_closeDriver(), 0);
  }
  EXPECT_EQ(windows_.io().unloadDriver(u"OrvaneDrv"), STATUS_SUCCESS);
  EXPECT_EQ(QXC::_kernel(), nullptr);
  EXPECT_EQ(QXC::_addDeviceHandlers, nullptr);
  EXPECT_EQ(QXC::_memoryRoot, nullptr);
  EXPECT_EQ(windows_.io().openFiles(), 0u);
}

// A driver whose first initialisation fails: the reinitialisation retries
// until the flaky service gives in, then registers no further callback.
class Flaky final : public QXC::Service {
 public:
  const char* getName() const override { return "Flaky"; }
  int32_t initialize(bool on) override {
    ++attempts;
    if (on && attempts < 3) return 0x10210000;
    return Service::initialize(on);
  }
  static inline int attempts = 0;
};

NTSTATUS flakyEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  NTSTATUS status = DriverEntry(driver, registryPath);
  QXC::Kernel* kernel = QXC::_kernel();
  kernel->initialize(false);
  kernel->addService(new Flaky);
  Flaky::attempts = 0;
  // As the entry does when its own initialisation fails.
  if (kernel->initialize(true) != 0) IoRegisterDriverReinitialization(driver, &QXC::_reinitialize, nullptr);
  return status;
}

class Reinitialization : public DriverFixture {
 protected:
  DRIVER_INITIALIZE entry() override { return &flakyEntry; }
};

TEST_F(Reinitialization, AFailingServiceIsRetriedUntilItInitialises) {
  auto app = win32::Process::create("app.exe", true);
  win32::ProcessThread in(*app);
  ASSERT_EQ(QX_openDriver(), 0);
  QXC::Kernel* kernel = QXC::_kernel();
  EXPECT_EQ(Flaky::attempts, 3);  // the entry's try and two callbacks
  EXPECT_EQ(windows_.io().driver(u"OrvaneDrv")->DriverExtension->Count, 2u);
  EXPECT_TRUE(kernel->initialized);
  for (QXC::Service* service : kernel->services) EXPECT_TRUE(service->initialized) << service->getName();
  EXPECT_EQ(QX_emptyFunction(0), 0);
  EXPECT_EQ(QX_closeDriver(), 0);
}

}  // namespace
}  // namespace orvane_test
