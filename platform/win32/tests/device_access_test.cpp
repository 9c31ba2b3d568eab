// A small driver written against the kernel stand-in is loaded by the first
// CreateFile of its device, gets AddDevice for its root device, answers
// create, device control, cleanup and close from two processes, and unloads
// leaving nothing behind.
#include "nt/io.h"
#include "nt/object.h"
#include "nt/pnp.h"
#include "nt/process.h"
#include "nt/system.h"
#include "win32/device_io.h"
#include "win32/process.h"

#include "machine/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace {

// A test driver and the tests that drive it meet in one DriverLog, reached through the global
// pointer logged. The fixture sets that pointer and registers the driver; opening its device loads
// it, which runs driverEntry, addDevice and the reinitialization routine. Threads that have
// entered a simulated process then open, control and close the device, and dispatch records what
// it saw. The tests compare those records and the replies with expectations, and resource counts
// with baselines taken before the load.
constexpr ULONG IOCTL_ECHO = CTL_CODE(0x9600, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_WRITE_ONLY = CTL_CODE(0x9600, 0x901, METHOD_BUFFERED, FILE_WRITE_ACCESS);
// An echo that the driver sends itself through the I/O manager while it serves this one.
constexpr ULONG IOCTL_NESTED_ECHO = CTL_CODE(0x9600, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr GUID deviceClass = {0x0F0DCF0F, 0x7336, 0x4D98, {0x85, 0x8A, 0x10, 0x6C, 0xA5, 0xB6, 0x2E, 0xB1}};

// Copied as raw bytes through the request's buffer, with its size also serving as the least output
// length dispatch accepts.
struct EchoReply {
  ULONG64 callerProcess;  // IoGetCurrentProcess() while the request runs
  ULONG64 fileProcess;    // the process the create request recorded
  ULONG64 doubled;
  ULONG64 is32Bit;        // IoIs32bitProcess of the request
};
static_assert(sizeof(EchoReply) == 32);

// Holds process ids, not process pointers, so entries can be compared with Process::id() directly.
struct Request {
  UCHAR major;
  HANDLE process;
  HANDLE fileProcess;
};

// What the test driver saw.
struct DriverLog {
  // Guards the lists dispatch appends to, since two client threads can be in it at once. The tests
  // read them without the lock, after the requests have finished.
  std::mutex lock;
  std::u16string registryPath;
  std::vector<ULONG> reinitCounts;
  std::vector<std::u16string> addedHardwareIds;
  // Starts as success, which differs from the expected STATUS_BUFFER_TOO_SMALL, so a query that
  // did not run cannot pass the check.
  NTSTATUS smallBufferStatus = STATUS_SUCCESS;
  ULONG neededLength = 0;
  std::vector<UCHAR> pnp;
  std::vector<Request> requests;
  int unloads = 0;
  DEVICE_OBJECT* device = nullptr;
  // The device below ours as the attach call returned it; PnP and power requests are passed on to
  // it.
  DEVICE_OBJECT* lower = nullptr;
  // Per device control: its IRP, its system buffer and the pool blocks in
  // use while it ran.
  struct Control {
    IRP* irp;
    void* buffer;
    size_t poolBlocks;
  };
  std::vector<Control> controls;
};
// The driver's callbacks take no pointer of the test's choosing for this, so they find the log
// here. Set before the driver is registered and cleared after it is unloaded.
DriverLog* logged = nullptr;

WCHAR deviceName[] = u"\\Device\\Velora-TestDrv-System-Device";
WCHAR linkName[] = u"\\??\\TestDrv";
// Full access for the system, read, write and execute for administrators, and read for everyone.
// The token test depends on that last entry.
WCHAR sddl[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GR;;;WD)";

// Lengths are in bytes: the 11 characters of linkName give 22, and 24 with the terminator. The
// result points at the caller's text, which must outlive it.
UNICODE_STRING counted(WCHAR* text) {
  USHORT bytes = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
  return UNICODE_STRING{bytes, static_cast<USHORT>(bytes + 2), text};
}

// The status is returned from the parameter because the IRP may be gone once IoCompleteRequest has
// been called. The information value is the number of bytes to hand back for a buffered request.
NTSTATUS complete(IRP* irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Stops the completion here, which gives the IRP back to dispatch. It can then finish its own
// start and complete the request itself.
NTSTATUS startCompleted(DEVICE_OBJECT*, IRP* irp, PVOID context) {
  KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS dispatch(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // The create branch stores the process in FsContext, so later requests on that file find it
  // here. Requests without a file object get null.
  auto* fileProcess = location->FileObject != nullptr
                          ? static_cast<EPROCESS*>(location->FileObject->FsContext)
                          : nullptr;
  switch (location->MajorFunction) {
    case IRP_MJ_PNP: {
      {
        std::lock_guard guard(logged->lock);
        logged->pnp.push_back(location->MinorFunction);
      }
      if (location->MinorFunction == IRP_MN_START_DEVICE) {
        // Lower drivers start first.
        KEVENT started;
        KeInitializeEvent(&started, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        // A completion routine needs a stack location of its own for the next driver, hence the
        // copy above instead of a skip. The three TRUE values have it run on success, error and
        // cancel.
        IoSetCompletionRoutine(irp, startCompleted, &started, TRUE, TRUE, TRUE);
        if (IoCallDriver(logged->lower, irp) == STATUS_PENDING) {
          // The event lives on this stack frame, so dispatch must not return before the routine
          // has signalled it.
          KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
        }
        return complete(irp, irp->IoStatus.Status);
      }
      // Removal goes from the outside in: the link goes first so no new open finds the device by
      // it, then the lower driver handles the request, then our device is detached and deleted.
      // The status is kept from the call because the IRP is no longer ours afterwards.
      if (location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        UNICODE_STRING link = counted(linkName);
        IoDeleteSymbolicLink(&link);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(logged->lower, irp);
        IoDetachDevice(logged->lower);
        IoDeleteDevice(device);
        // Lets the unload test see that the removal ran to its end.
        logged->device = nullptr;
        return status;
      }
      if (location->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE) irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(logged->lower, irp);
    }
    case IRP_MJ_POWER:
      // Must come before the skip, while the current stack location is still this driver's.
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      return PoCallDriver(logged->lower, irp);
    case IRP_MJ_CREATE:
      location->FileObject->FsContext = IoGetCurrentProcess();
      // The local was read before FsContext was set, so it is refreshed for the log entry written
      // in the shared code below.
      fileProcess = IoGetCurrentProcess();
      [[fallthrough]];
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: {
      std::lock_guard guard(logged->lock);
      logged->requests.push_back(Request{location->MajorFunction, PsGetProcessId(IoGetCurrentProcess()),
                                         fileProcess != nullptr ? PsGetProcessId(fileProcess) : nullptr});
      return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_DEVICE_CONTROL: {
      ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
      {
        // This scope ends before the code is looked at. The nested echo enters dispatch again on
        // the same thread and would deadlock on the mutex if it were still held.
        std::lock_guard guard(logged->lock);
        logged->controls.push_back(
            {irp, irp->AssociatedIrp.SystemBuffer, nt::windows().memory().usage().poolBlocks});
      }
      // Answers success, so a failure of this code seen by a client comes from the access check
      // ahead of the driver.
      if (code == IOCTL_WRITE_ONLY) return complete(irp, STATUS_SUCCESS);
      if (code == IOCTL_NESTED_ECHO) {
        ULONG value = 21;
        EchoReply reply{};
        ULONG_PTR information = 0;
        // Sent on the same file object while the outer IRP is still open, so the I/O manager has
        // to run two requests of one thread at once. The inner echo must turn 21 into 42.
        NTSTATUS status = nt::windows().io().deviceControl(location->FileObject, IOCTL_ECHO, &value, sizeof(value),
                                                           &reply, sizeof(reply), &information);
        if (NT_SUCCESS(status) && reply.doubled != 42) status = STATUS_UNSUCCESSFUL;
        return complete(irp, status);
      }
      // Checked before the buffer is read or written: 4 bytes of input for the value and 32 of
      // output for the reply.
      if (code != IOCTL_ECHO || location->Parameters.DeviceIoControl.InputBufferLength < 4 ||
          location->Parameters.DeviceIoControl.OutputBufferLength < sizeof(EchoReply)) {
        return complete(irp, STATUS_INVALID_PARAMETER);
      }
      ULONG value;
      // A buffered request uses one system buffer for both directions, so the value must be taken
      // out before the reply overwrites it.
      std::memcpy(&value, irp->AssociatedIrp.SystemBuffer, 4);
      EchoReply reply{reinterpret_cast<ULONG64>(PsGetProcessId(IoGetCurrentProcess())),
                      reinterpret_cast<ULONG64>(PsGetProcessId(fileProcess)), ULONG64{value} * 2,
                      IoIs32bitProcess(irp)};
      std::memcpy(irp->AssociatedIrp.SystemBuffer, &reply, sizeof(reply));
      {
        std::lock_guard guard(logged->lock);
        logged->requests.push_back(Request{location->MajorFunction, PsGetProcessId(IoGetCurrentProcess()),
                                           PsGetProcessId(fileProcess)});
      }
      // The 32 passed as information is what the caller gets back as its returned byte count.
      return complete(irp, STATUS_SUCCESS, sizeof(reply));
    }
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Runs once per root device. It asks for the hardware ids twice: with a 4-byte buffer to learn the
// needed length, then with one of that size. It then builds the secured device, attaches it and
// links it.
NTSTATUS addDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  ULONG needed = 0;
  WCHAR small[2];
  logged->smallBufferStatus = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof(small), small, &needed);
  logged->neededLength = needed;
  std::vector<WCHAR> ids(needed / 2);
  if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, needed, ids.data(), &needed))) {
    return STATUS_UNSUCCESSFUL;
  }
  // The property is a list of terminated strings. Constructing from the pointer stops at the first
  // terminator, so the first id alone is kept.
  logged->addedHardwareIds.emplace_back(ids.data());
  UNICODE_STRING name = counted(deviceName);
  UNICODE_STRING security = counted(sddl);
  DEVICE_OBJECT* device;
  NTSTATUS status = IoCreateDeviceSecure(driver, 64, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                                         &security, &deviceClass, &device);
  if (!NT_SUCCESS(status)) return status;
  // Attaching returns the device that was on top of the stack until now, which is not necessarily
  // pdo itself.
  logged->lower = IoAttachDeviceToDeviceStack(device, pdo);
  logged->device = device;
  UNICODE_STRING link = counted(linkName);
  IoCreateSymbolicLink(&link, &name);
  // A device created in AddDevice keeps this flag until its driver clears it, and it would refuse
  // opens while the flag is set.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Registers itself again on counts 1 and 2 and stops at 3, so one load leaves exactly 1, 2, 3 in
// the log.
void reinitialize(DRIVER_OBJECT* driver, PVOID context, ULONG count) {
  logged->reinitCounts.push_back(count);
  if (count < 3) IoRegisterDriverReinitialization(driver, reinitialize, context);
}

// Nothing to tear down here: the link and the device go in the remove request.
void unload(DRIVER_OBJECT*) { ++logged->unloads; }

NTSTATUS driverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  logged->registryPath = nt::fromCounted(registryPath);
  // One routine serves every major function, so codes it does not know reach its default branch
  // and are completed as invalid.
  for (auto& routine : driver->MajorFunction) routine = dispatch;
  driver->DriverExtension->AddDevice = addDevice;
  driver->DriverUnload = unload;
  IoRegisterDriverReinitialization(driver, reinitialize, nullptr);
  return STATUS_SUCCESS;
}

nt::WindowsConfig testConfig() {
  nt::WindowsConfig config;
  // The newline separates two hardware ids, and the service name must match the one the fixture
  // registers.
  config.rootDevices = {nt::RootDevice{u"ROOT\\VELORA_SYSTEM_DEVICE\nVELORA_SYSTEM_DEVICE", u"", u"TestDrv",
                                       u"Velora System Device"}};
  return config;
}

class DeviceAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    logged = &log_;
    // Registering does not load the driver. The baselines below are thus taken without it, and its
    // leftovers would show as a difference.
    windows_.io().registerDriver(u"TestDrv", driverEntry);
    PsGetCurrentThread();  // the test thread's own record exists from here on
    poolBefore_ = windows_.memory().usage().poolBlocks;
    objectsBefore_ = windows_.objects().objectsByType();
    freeBefore_ = machine_.memory().freeBytes();
  }
  void TearDown() override {
    // The driver logs until it is gone.
    windows_.io().unloadAll();
    logged = nullptr;
  }

  // Members are built in this order and destroyed in reverse, so the machine outlives the Windows
  // on it. The log is destroyed before the Windows, which is why TearDown unloads the drivers
  // first.
  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_{testConfig()};
  DriverLog log_;
  size_t poolBefore_ = 0;
  std::map<std::string, size_t> objectsBefore_;
  uint64_t freeBefore_ = 0;
};

TEST_F(DeviceAccess, DriverServesTwoProcessesAndUnloadsLeavingNothing) {
  auto first = win32::Process::create("first.exe", true);
  // The last argument is what sets the two processes apart: the reply's is32Bit is expected to be
  // 1 for this one alone.
  auto second = win32::Process::create("second.exe", true, true);
  EXPECT_EQ(windows_.io().driver(u"TestDrv"), nullptr);

  struct Outcome {
    HANDLE handle = INVALID_HANDLE_VALUE;
    BOOL echoed = FALSE;
    EchoReply reply{};
    DWORD returned = 0;
    BOOL closed = FALSE;
  };
  // Each thread writes its own element, so no lock is needed, and the checks wait until both have
  // been joined.
  Outcome outcomes[2];
  win32::Process* processes[2] = {first.get(), second.get()};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, i] {
      // Makes the calls on this host thread count as the simulated process's own until the scope
      // ends.
      win32::ProcessThread inProcess(*processes[i]);
      Outcome& o = outcomes[i];
      // Both threads may race to be the first open. The single run of reinitialization counts
      // checked below shows that the driver was loaded once.
      o.handle = CreateFileA("\\\\.\\TestDrv", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (o.handle == INVALID_HANDLE_VALUE) return;
      // 100 and 101 go in, 200 and 202 come back, so a reply delivered to the wrong caller would
      // be noticed.
      ULONG value = 100 + i;
      o.echoed = DeviceIoControl(o.handle, IOCTL_ECHO, &value, sizeof(value), &o.reply, sizeof(o.reply),
                                 &o.returned, nullptr);
      o.closed = CloseHandle(o.handle);
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < 2; ++i) {
    auto id = reinterpret_cast<ULONG64>(processes[i]->id());
    ASSERT_NE(outcomes[i].handle, INVALID_HANDLE_VALUE) << i;
    EXPECT_TRUE(outcomes[i].echoed) << i;
    EXPECT_EQ(outcomes[i].returned, sizeof(EchoReply));
    EXPECT_EQ(outcomes[i].reply.callerProcess, id) << i;
    EXPECT_EQ(outcomes[i].reply.fileProcess, id) << i;
    EXPECT_EQ(outcomes[i].reply.doubled, 200u + 2 * i);
    EXPECT_EQ(outcomes[i].reply.is32Bit, i == 1 ? 1u : 0u) << i;
    EXPECT_TRUE(outcomes[i].closed);
  }
  // Each request ran in the process that made it, on its own file.
  ASSERT_EQ(log_.requests.size(), 8u);
  // The two threads' entries may be interleaved in the log, so they are sorted out by file process
  // first; within one process the order is fixed.
  for (int i = 0; i < 2; ++i) {
    HANDLE id = processes[i]->id();
    std::vector<UCHAR> majors;
    for (auto& r : log_.requests) {
      if (r.fileProcess == id) {
        EXPECT_EQ(r.process, id);
        majors.push_back(r.major);
      }
    }
    EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  }
  EXPECT_EQ(log_.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestDrv");
  EXPECT_EQ(log_.reinitCounts, (std::vector<ULONG>{1, 2, 3}));
  EXPECT_EQ(log_.addedHardwareIds, (std::vector<std::u16string>{u"ROOT\\VELORA_SYSTEM_DEVICE"}));
  EXPECT_EQ(log_.smallBufferStatus, STATUS_BUFFER_TOO_SMALL);
  // Ids of 25 and 20 characters, a terminator after each and one for the list make 48 characters,
  // or 96 bytes.
  EXPECT_EQ(log_.neededLength, (25u + 1 + 20 + 1 + 1) * 2);
  EXPECT_EQ(log_.pnp, (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_DEVICE_RELATIONS}));

  // The processes go before the counts are compared, as their own objects would otherwise show
  // against the baseline.
  first.reset();
  second.reset();
  EXPECT_EQ(windows_.io().unloadDriver(u"TestDrv"), STATUS_SUCCESS);
  EXPECT_EQ(log_.unloads, 1);
  EXPECT_EQ(log_.pnp.back(), IRP_MN_REMOVE_DEVICE);
  EXPECT_EQ(log_.device, nullptr);
  EXPECT_EQ(windows_.memory().usage().poolBlocks, poolBefore_) << windows_.memory().describeUsage();
  EXPECT_EQ(windows_.objects().objectsByType(), objectsBefore_);
  EXPECT_EQ(windows_.objects().handleCount(), 0u);
  EXPECT_EQ(windows_.io().openFiles(), 0u);
  EXPECT_EQ(machine_.memory().freeBytes(), freeBefore_);
  std::u16string target;
  EXPECT_FALSE(windows_.objects().linkTarget(u"\\??\\TestDrv", &target));
}

// The process has an ordinary token, so the device's security string grants it read through the
// entry for everyone. Requests that include write are refused as a whole, not reduced to read.
TEST_F(DeviceAccess, TokenDecidesWhatTheDeviceGrants) {
  auto user = win32::Process::create("user.exe", false);
  win32::ProcessThread inProcess(*user);
  struct Case {
    DWORD access;
    DWORD error;  // ERROR_SUCCESS: opens
  };
  const Case cases[] = {
      {GENERIC_READ | GENERIC_WRITE, ERROR_ACCESS_DENIED},
      {GENERIC_WRITE, ERROR_ACCESS_DENIED},
      {GENERIC_ALL, ERROR_ACCESS_DENIED},
      {GENERIC_READ, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    // Opens by the device's own name, so the outcome rests on the device's security and not on its
    // link.
    HANDLE handle = CreateFileW(u"\\\\.\\GLOBALROOT\\Device\\Velora-TestDrv-System-Device", c.access, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(GetLastError(), c.error) << std::hex << c.access;
    if (handle == INVALID_HANDLE_VALUE) continue;
    // A code that needs write access is refused on a read-only handle.
    DWORD returned;
    EXPECT_FALSE(DeviceIoControl(handle, IOCTL_WRITE_ONLY, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(handle));
  }
  // Refused opens must leave no handle behind either.
  EXPECT_EQ(user->handleCount(), 0u);
}

TEST_F(DeviceAccess, DeviceControlsOfAThreadReuseTheirRequestAndTakeNoPool) {
  auto app = win32::Process::create("app.exe", true);
  win32::ProcessThread inProcess(*app);
  HANDLE handle = CreateFileA("\\\\.\\TestDrv", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  auto echo = [&](ULONG value) {
    EchoReply reply{};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(handle, IOCTL_ECHO, &value, sizeof(value), &reply, sizeof(reply), &returned, nullptr));
    EXPECT_EQ(reply.doubled, ULONG64{value} * 2) << "no answer of an earlier call shows through";
  };
  echo(1);  // the thread's first device control sets up what the later ones reuse
  // Taken after the first call, so what the thread keeps for reuse is already part of the count.
  const size_t pool = windows_.memory().usage().poolBlocks;
  log_.controls.clear();
  for (ULONG value : {2u, 3u, 4u}) echo(value);
  ASSERT_EQ(log_.controls.size(), 3u);
  for (const auto& c : log_.controls) {
    // The same addresses in three calls show that the request and its buffer are reused, not
    // allocated again.
    EXPECT_EQ(c.irp, log_.controls[0].irp);
    EXPECT_EQ(c.buffer, log_.controls[0].buffer);
    EXPECT_EQ(c.poolBlocks, pool) << "nothing from the pool while the request runs";
  }

  // A device control issued while the thread's own is in progress gets an IRP of its own.
  log_.controls.clear();
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(handle, IOCTL_NESTED_ECHO, nullptr, 0, nullptr, 0, &returned, nullptr));
  // The driver logs a request before acting on it, so entry 0 is the outer request and entry 1 the
  // echo it sent.
  ASSERT_EQ(log_.controls.size(), 2u);
  EXPECT_NE(log_.controls[1].irp, log_.controls[0].irp);
  EXPECT_NE(log_.controls[1].buffer, log_.controls[0].buffer);
  // Another thread has its own.
  std::thread([&] {
    win32::ProcessThread inThread(*app);
    echo(5);
  }).join();
  // The log was not cleared after the nested call, so the other thread's echo is entry 2.
  ASSERT_EQ(log_.controls.size(), 3u);
  EXPECT_NE(log_.controls[2].irp, log_.controls[0].irp);
  echo(6);
  // Back on the first thread, the outer request's IRP is used again: the nested one did not take
  // its place.
  EXPECT_EQ(log_.controls.back().irp, log_.controls[0].irp);
  EXPECT_EQ(windows_.memory().usage().poolBlocks, pool) << "the nested request's pool came back";
  EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(DeviceAccess, BadUserPointersFailTheCallNotTheSystem) {
  auto app = win32::Process::create("app.exe", true);
  win32::ProcessThread inProcess(*app);
  HANDLE handle = CreateFileA("\\\\.\\TestDrv", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  size_t echoesBefore = 0;
  // A comparison adds 0 or 1, so this counts the echoes logged so far.
  for (auto& r : log_.requests) echoesBefore += r.major == IRP_MJ_DEVICE_CONTROL;
  ULONG value = 1;
  EchoReply reply;
  DWORD returned = 0;
  struct Case {
    const char* what;
    void* input;
    void* output;
    bool reachesDriver;
  };
  // Input is copied in before the driver runs, so a bad input address stops the call early. Output
  // is copied back afterwards, so a bad output address fails the call although the driver has
  // already served it.
  const Case cases[] = {
      {"bad input", reinterpret_cast<void*>(0x10), &reply, false},
      {"bad output", &value, reinterpret_cast<void*>(0x20), true},
  };
  size_t expectedEchoes = echoesBefore;
  for (const auto& c : cases) {
    EXPECT_FALSE(DeviceIoControl(handle, IOCTL_ECHO, c.input, sizeof(value), c.output, sizeof(reply), &returned,
                                 nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS) << c.what;
    expectedEchoes += c.reachesDriver;
    size_t echoes = 0;
    for (auto& r : log_.requests) echoes += r.major == IRP_MJ_DEVICE_CONTROL;
    EXPECT_EQ(echoes, expectedEchoes) << c.what;
  }
  // The input and output are good here, which leaves the unknown handle as the cause of the
  // failure.
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x999), IOCTL_ECHO, &value, 4, &reply, sizeof(reply),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(handle));
  // The first close gave the handle up, so the same value is now refused.
  EXPECT_FALSE(CloseHandle(handle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // While a file is open the driver stays.
  handle = CreateFileA("\\\\.\\TestDrv", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The open made just above is what holds the driver; after the close the same call succeeds.
  EXPECT_EQ(windows_.io().unloadDriver(u"TestDrv"), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_EQ(windows_.io().unloadDriver(u"TestDrv"), STATUS_SUCCESS);
  EXPECT_EQ(CreateFileA("\\\\.\\Missing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
