// I/O manager and PnP manager: IRP completion through a device stack,
// device interfaces and links, device properties, enumeration of children,
// power requests, work items, the object directory.
#include "nt/bugcheck.h"
#include "nt/io.h"
#include "nt/irql.h"
#include "nt/machine_link.h"
#include "nt/object.h"
#include "nt/pnp.h"
#include "nt/process.h"
#include "nt/rtl_string.h"
#include "nt/seh.h"
#include "nt/sysinfo.h"
#include "nt/system.h"

#include "machine/machine.h"

#include "test_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using nt_test::finish;
using nt_test::poolText;

// Its lower-case text form is the last part of the symbolic link that the device interface test
// expects, so the two have to change together.
constexpr GUID interfaceClass = {0x0F0DCF0F, 0x7336, 0x4D98, {0x85, 0x8A, 0x10, 0x6C, 0xA5, 0xB6, 0x2E, 0xB1}};

// ---------------------------------------------------------------------------
// A stack of three devices of one test driver: top over middle over bottom.

struct StackLayer {
  // Null marks the bottom device, which layerDispatch() uses to decide between completing a
  // request and passing it on.
  DEVICE_OBJECT* lower = nullptr;
  UCHAR control = 0;          // SL_INVOKE_* of the routine it sets, 0 for none
  bool holdCompletion = false;  // the routine keeps the IRP (more processing)
};

// What the three devices did with a request and how the bottom one is to answer it. The vectors
// are not locked: the one test that completes from a second thread joins it before reading them.
struct StackLog {
  std::vector<std::string> calls;
  std::vector<bool> pendingSeen;
  NTSTATUS bottomStatus = STATUS_SUCCESS;
  bool bottomPends = false;
  // An IRP whose completion the middle routine stopped; the test has to complete it again.
  // pendingIrp below is different: the bottom device has not completed that one at all.
  IRP* held = nullptr;
  IRP* pendingIrp = nullptr;
};
StackLog* stackLog = nullptr;

// Valid only for the fixture's own devices, whose extension SetUp() constructs as a StackLayer.
StackLayer* layerOf(DEVICE_OBJECT* device) { return static_cast<StackLayer*>(device->DeviceExtension); }

// Shared by the middle and top devices. The device passed in is the one whose driver set the
// routine, so layerOf() finds that layer's settings, while the context carries its name for the
// log.
NTSTATUS layerCompletion(DEVICE_OBJECT* device, IRP* irp, PVOID context) {
  stackLog->calls.push_back(std::string("completion of ") + static_cast<const char*>(context));
  stackLog->pendingSeen.push_back(irp->PendingReturned != 0);
  if (layerOf(device)->holdCompletion) {
    stackLog->held = irp;
    // Stops completion at this layer. The IRP stays with the driver, and the routines above do not
    // run until IoCompleteRequest is called on it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // Each stack location has its own pending mark. Once a completion routine is called, passing the
  // mark upward is its job; without this line the top routine would see PendingReturned as false.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// One routine for all three devices. The bottom completes the request or leaves it pending, as the
// log says; the others copy their location, perhaps set a completion routine, and forward it.
NTSTATUS layerDispatch(DEVICE_OBJECT* device, IRP* irp) {
  StackLayer* layer = layerOf(device);
  if (layer->lower == nullptr) {
    stackLog->calls.push_back("bottom");
    irp->IoStatus.Status = stackLog->bottomStatus;
    // A value that the tests can recognize: finding 7 in the caller's status block shows that the
    // bottom's result travelled up unchanged.
    irp->IoStatus.Information = 7;
    if (stackLog->bottomPends) {
      // The mark and the returned STATUS_PENDING belong together. The IRP is stored for the test,
      // which completes it later from another thread.
      IoMarkIrpPending(irp);
      stackLog->pendingIrp = irp;
      return STATUS_PENDING;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Read from the log and not from the IRP, which may be freed once it has been completed.
    return stackLog->bottomStatus;
  }
  // Copied, not skipped: a completion routine is stored in the next location, so this layer cannot
  // share its own with the device below.
  IoCopyCurrentIrpStackLocationToNext(irp);
  if (layer->control != 0) {
    static const char* names[] = {"middle", "top"};
    // The layer is named by what lies beneath it. For devices_[1] the lower device is the bottom,
    // whose own lower is null, which gives "middle"; for devices_[2] it is devices_[1], which
    // gives "top".
    const char* name = layer->lower->DeviceExtension != nullptr && layerOf(layer->lower)->lower == nullptr
                           ? names[0]
                           : names[1];
    IoSetCompletionRoutine(irp, layerCompletion, const_cast<char*>(name),
                           (layer->control & SL_INVOKE_ON_SUCCESS) != 0,
                           (layer->control & SL_INVOKE_ON_ERROR) != 0, FALSE);
  }
  return IoCallDriver(layer->lower, irp);
}

class Io : public ::testing::Test {
 protected:
  void SetUp() override {
    stackLog = &log_;
    driver_.Type = 4;
    // The driver object is filled in by hand and not loaded, so each major function has to be
    // given a routine before a request is sent.
    for (auto& routine : driver_.MajorFunction) routine = layerDispatch;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(IoCreateDevice(&driver_, sizeof(StackLayer), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &devices_[i]),
                STATUS_SUCCESS);
      // The extension is raw memory of the requested size; constructing the layer there applies
      // its default values.
      new (devices_[i]->DeviceExtension) StackLayer();
    }
    // Both calls name the bottom device, but attaching always goes to the current top of that
    // stack. The second call therefore lands on devices_[1] and returns it as the lower device.
    layerOf(devices_[1])->lower = IoAttachDeviceToDeviceStack(devices_[1], devices_[0]);
    layerOf(devices_[2])->lower = IoAttachDeviceToDeviceStack(devices_[2], devices_[0]);
  }
  void TearDown() override {
    // IoDetachDevice takes the lower device of the pair, so this releases the top from the middle
    // and the next call the middle from the bottom. The stack comes apart from the top before
    // anything is deleted.
    IoDetachDevice(devices_[1]);
    IoDetachDevice(devices_[0]);
    for (auto* device : devices_) IoDeleteDevice(device);
    stackLog = nullptr;
  }
  // The I/O manager fills the status block, sets the event and frees the IRP at completion. Both
  // arguments therefore have to stay alive until the event is set, also when this returns
  // STATUS_PENDING.
  NTSTATUS send(IO_STATUS_BLOCK* iosb, KEVENT* event) {
    IRP* irp = IoBuildDeviceIoControlRequest(0x222000, devices_[2], nullptr, 0, nullptr, 0, FALSE, event, iosb);
    return IoCallDriver(devices_[2], irp);
  }

  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_;
  DRIVER_OBJECT driver_{};
  DEVICE_OBJECT* devices_[3] = {};
  StackLog log_;
};

TEST_F(Io, AttachBuildsTheStackAndSizesItsLocations) {
  // Each attachment makes the upper device's stack size one more than that of the device below, so
  // a request sent to the top gets three locations.
  EXPECT_EQ(devices_[0]->StackSize, 1);
  EXPECT_EQ(devices_[1]->StackSize, 2);
  EXPECT_EQ(devices_[2]->StackSize, 3);
  EXPECT_EQ(IoGetAttachedDevice(devices_[0]), devices_[2]);
  EXPECT_EQ(layerOf(devices_[2])->lower, devices_[1]);
  DEVICE_OBJECT* lower = IoGetLowerDeviceObject(devices_[2]);
  EXPECT_EQ(lower, devices_[1]);
  // IoGetLowerDeviceObject returns a referenced object, unlike IoGetAttachedDevice above, so only
  // this result has to be dereferenced.
  ObDereferenceObject(lower);
}

TEST_F(Io, CompletionRoutinesRunBottomUpAsTheirConditionsSay) {
  struct Case {
    const char* what;
    UCHAR middle;
    UCHAR top;
    NTSTATUS status;
    std::vector<std::string> calls;
  };
  // In the second case the middle routine is set for errors only, so a success passes it by and
  // reaches the top. In the third, the error calls the middle and passes by the top, which asked
  // for success only.
  const Case cases[] = {
      {"both on success", SL_INVOKE_ON_SUCCESS, SL_INVOKE_ON_SUCCESS, STATUS_SUCCESS,
       {"bottom", "completion of middle", "completion of top"}},
      {"error only, success status", SL_INVOKE_ON_ERROR, SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR, STATUS_SUCCESS,
       {"bottom", "completion of top"}},
      {"error status", SL_INVOKE_ON_ERROR, SL_INVOKE_ON_SUCCESS, STATUS_UNSUCCESSFUL,
       {"bottom", "completion of middle"}},
      {"no routines", 0, 0, STATUS_SUCCESS, {"bottom"}},
  };
  for (const auto& c : cases) {
    // Assigned in place, so the global pointer to the log stays valid while calls of the previous
    // case disappear.
    log_ = StackLog{};
    log_.bottomStatus = c.status;
    layerOf(devices_[1])->control = c.middle;
    layerOf(devices_[2])->control = c.top;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(send(&iosb, &event), c.status) << c.what;
    EXPECT_EQ(log_.calls, c.calls) << c.what;
    EXPECT_EQ(KeReadStateEvent(&event), 1) << c.what;
    EXPECT_EQ(iosb.Status, c.status) << c.what;
    EXPECT_EQ(iosb.Information, 7u) << c.what;
  }
}

TEST_F(Io, MoreProcessingStopsTheCompletionUntilTheIrpIsCompletedAgain) {
  layerOf(devices_[1])->control = SL_INVOKE_ON_SUCCESS;
  layerOf(devices_[1])->holdCompletion = true;
  layerOf(devices_[2])->control = SL_INVOKE_ON_SUCCESS;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  send(&iosb, &event);
  // The middle routine kept the IRP, so the top routine has not run and the caller's event is
  // still unset.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"bottom", "completion of middle"}));
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  ASSERT_NE(log_.held, nullptr);
  layerOf(devices_[1])->holdCompletion = false;
  // Completion resumes above the layer that stopped it: the middle routine is not called again,
  // the top one runs, and then the caller is signalled.
  IoCompleteRequest(log_.held, IO_NO_INCREMENT);
  EXPECT_EQ(log_.calls.back(), "completion of top");
  EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST_F(Io, PendingReturnedTravelsUpToTheRoutinesAndTheCaller) {
  layerOf(devices_[1])->control = SL_INVOKE_ON_SUCCESS;
  layerOf(devices_[2])->control = SL_INVOKE_ON_SUCCESS;
  log_.bottomPends = true;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(send(&iosb, &event), STATUS_PENDING);
  // Completes from another thread while this one waits, as a device would. pendingIrp is already
  // set, because the bottom stored it before send() returned.
  std::thread completer([&] { IoCompleteRequest(log_.pendingIrp, IO_NO_INCREMENT); });
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  // The event comes from inside IoCompleteRequest, so the join makes sure that the other thread
  // has left it before the log is read.
  completer.join();
  EXPECT_EQ(log_.pendingSeen, (std::vector<bool>{true, true}));
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

TEST_F(Io, CompletingTwiceOrRunningOutOfLocationsStopsTheSystem) {
  IRP* irp = IoAllocateIrp(1, FALSE);
  // Makes the single location current, so that the allocating code can complete the IRP itself
  // without sending it to a driver.
  IoSetNextIrpStackLocation(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  try {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ADD_FAILURE() << "second completion went through";
  } catch (const nt::BugCheck& stop) {
    EXPECT_EQ(stop.code, MULTIPLE_IRP_COMPLETE_REQUESTS);
    EXPECT_EQ(stop.parameters[0], reinterpret_cast<ULONG_PTR>(irp));
  }
  IoFreeIrp(irp);
  // Both resets are needed before the next step: they take back the recorded stop and the stopped
  // machine, so the second half starts from a running system.
  nt::clearBugCheck();
  nt::resetMachineStop();
  // The send to the top device uses the only location; when the top forwards the request to the
  // middle, none is left.
  irp = IoAllocateIrp(1, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  try {
    // Three devices, one location.
    IoCallDriver(devices_[2], irp);
    ADD_FAILURE() << "the stack overran its locations";
  } catch (const nt::BugCheck& stop) {
    EXPECT_EQ(stop.code, NO_MORE_IRP_STACK_LOCATIONS);
  }
  IoFreeIrp(irp);
  nt::clearBugCheck();
  nt::resetMachineStop();
}

TEST_F(Io, NamesLinksAndTheObjectDirectory) {
  DEVICE_OBJECT* named;
  WCHAR name[] = u"\\Device\\Named";
  // The array's size includes the terminating null, which a counted string's Length must leave
  // out: 2 bytes less. MaximumLength may include it.
  UNICODE_STRING counted{sizeof(name) - 2, sizeof(name), name};
  ASSERT_EQ(IoCreateDevice(&driver_, 0, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE, &named), STATUS_SUCCESS);
  DEVICE_OBJECT* clash;
  EXPECT_EQ(IoCreateDevice(&driver_, 0, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE, &clash), STATUS_OBJECT_NAME_COLLISION);
  WCHAR link[] = u"\\GLOBAL??\\NamedLink";
  UNICODE_STRING linkName{sizeof(link) - 2, sizeof(link), link};
  ASSERT_EQ(IoCreateSymbolicLink(&linkName, &counted), STATUS_SUCCESS);
  NTSTATUS status;
  void* found = windows_.objects().lookup(u"\\??\\NAMEDLINK", &nt::deviceObjectType, &status);
  EXPECT_EQ(found, named);
  if (found != nullptr) ObDereferenceObject(found);
  EXPECT_EQ(IoCreateSymbolicLink(&linkName, &counted), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoDeleteSymbolicLink(&linkName), STATUS_SUCCESS);
  EXPECT_EQ(windows_.objects().lookup(u"\\??\\NamedLink", nullptr, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);

  WCHAR directory[] = u"\\Device";
  UNICODE_STRING directoryName{sizeof(directory) - 2, sizeof(directory), directory};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &directoryName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle;
  ASSERT_EQ(ZwOpenDirectoryObject(&handle, DIRECTORY_QUERY, &attributes), STATUS_SUCCESS);
  std::vector<std::u16string> names;
  ULONG context = 0;
  alignas(8) uint8_t buffer[512];
  ULONG returned;
  BOOLEAN restart = TRUE;
  // Returns one entry per call. Only the first call restarts the scan; after that, context holds
  // the position, so passing TRUE again would return the first entry forever.
  while (ZwQueryDirectoryObject(handle, buffer, sizeof(buffer), TRUE, restart, &context, &returned) ==
         STATUS_SUCCESS) {
    restart = FALSE;
    auto* entry = reinterpret_cast<OBJECT_DIRECTORY_INFORMATION*>(buffer);
    names.push_back(nt::fromCounted(&entry->Name) + u":" + nt::fromCounted(&entry->TypeName));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), u"Named:Device"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"PhysicalMemory:Section"), names.end());
  EXPECT_EQ(ZwQueryDirectoryObject(handle, buffer, sizeof(buffer), TRUE, FALSE, &context, &returned),
            STATUS_NO_MORE_ENTRIES);
  // With 64-bit pointers, the two counted strings of an entry take 32 of the 40 bytes, so 8 bytes
  // are left for the name and type text. The restart makes sure that there is an entry to return.
  EXPECT_EQ(ZwQueryDirectoryObject(handle, buffer, 40, TRUE, TRUE, &context, &returned), STATUS_BUFFER_TOO_SMALL);
  ZwClose(handle);

  WCHAR pnpManager[] = u"\\Driver\\PnpManager";
  UNICODE_STRING driverName{sizeof(pnpManager) - 2, sizeof(pnpManager), pnpManager};
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByName(&driverName, OBJ_CASE_INSENSITIVE, nullptr, 0, *IoDriverObjectType, KernelMode,
                                    nullptr, &object),
            STATUS_SUCCESS);
  EXPECT_EQ(object, windows_.pnp().busDriver());
  ObDereferenceObject(object);
  // The object exists, but asking for it as a device must fail on the type and not report the name
  // as missing.
  EXPECT_EQ(ObReferenceObjectByName(&driverName, OBJ_CASE_INSENSITIVE, nullptr, 0, *IoDeviceObjectType, KernelMode,
                                    nullptr, &object),
            STATUS_OBJECT_TYPE_MISMATCH);
  IoDeleteDevice(named);
}

TEST_F(Io, SystemQueriesAndOptionalRoutines) {
  SYSTEM_BASIC_INFORMATION basic{};
  ULONG length = 0;
  // One byte short is refused: this class wants its exact structure size, not as much as fits.
  EXPECT_EQ(ZwQuerySystemInformation(SystemBasicInformation, &basic, sizeof(basic) - 1, &length),
            STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(ZwQuerySystemInformation(SystemBasicInformation, &basic, sizeof(basic), &length), STATUS_SUCCESS);
  EXPECT_EQ(basic.PageSize, PAGE_SIZE);
  EXPECT_EQ(basic.MaximumUserModeAddress, MM_HIGHEST_USER_ADDRESS);
  // The machine was built with two Windows processors and a dedicated one; Windows counts only its
  // own.
  EXPECT_EQ(basic.NumberOfProcessors, 2);
  // The first member is the structure's length, which the caller has to fill in before the query.
  SYSTEM_CODEINTEGRITY_INFORMATION integrity{sizeof(integrity), 0};
  EXPECT_EQ(ZwQuerySystemInformation(SystemCodeIntegrityInformation, &integrity, sizeof(integrity), &length),
            STATUS_SUCCESS);
  EXPECT_EQ(integrity.CodeIntegrityOptions, 1u);
  struct Case {
    std::u16string name;
    bool known;
  };
  // Unlike names in the object directory, routine names are compared with case, so the lower-case
  // spelling of a known routine is not found.
  const Case cases[] = {{u"ZwQueryDirectoryObject", true},
                        {u"RtlGetEnabledExtendedFeatures", true},
                        {u"ZwQueryInformationProcess", true},
                        {u"zwquerydirectoryobject", false},
                        {u"NoSuchRoutine", false}};
  for (const auto& c : cases) {
    // A counted string points to writable text, so the constant case name is copied first.
    std::u16string text = c.name;
    UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    EXPECT_EQ(MmGetSystemRoutineAddress(&name) != nullptr, c.known) << nt::toNarrow(c.name);
  }
  PROCESS_BASIC_INFORMATION process{};
  ASSERT_EQ(ZwQueryInformationProcess(NtCurrentProcess(), ProcessBasicInformation, &process, sizeof(process), &length),
            STATUS_SUCCESS);
  EXPECT_EQ(process.UniqueProcessId, reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
  ULONG major = 0, minor = 0, build = 0;
  PsGetVersion(&major, &minor, &build, nullptr);
  EXPECT_EQ(major, 10u);
  EXPECT_EQ(build, 19045u);
  EXPECT_EQ(RtlGetEnabledExtendedFeatures(~0ull) & 1, 1u);  // x87 state is always on
}

struct WorkRecord {
  std::atomic<int> runs{0};
  // Starts at a level the routine must not see, so the PASSIVE_LEVEL check fails if the routine
  // never stored its own.
  KIRQL irql = HIGH_LEVEL;
  bool systemThread = false;
  LONG deviceReferences = 0;
  KEVENT done;
};

void workRoutine(DEVICE_OBJECT* device, PVOID context) {
  auto* record = static_cast<WorkRecord*>(context);
  record->irql = KeGetCurrentIrql();
  record->systemThread = PsIsSystemThread(PsGetCurrentThread());
  // Read while the work item runs, when the queued item should still hold its reference to the
  // device.
  record->deviceReferences = nt::windows().objects().referenceCount(device);
  ++record->runs;
  // Signalled last: the plain fields above are written before the waiting test can read them.
  KeSetEvent(&record->done, 0, FALSE);
}

TEST_F(Io, WorkItemRunsAtPassiveLevelWithItsDeviceReferenced) {
  WorkRecord record;
  KeInitializeEvent(&record.done, NotificationEvent, FALSE);
  LONG before = windows_.objects().referenceCount(devices_[0]);
  PIO_WORKITEM item = IoAllocateWorkItem(devices_[0]);
  ASSERT_NE(item, nullptr);
  IoQueueWorkItem(item, workRoutine, DelayedWorkQueue, &record);
  KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, nullptr);
  // The event is set inside the routine, before the worker drops the device reference. Without the
  // flush, the count below could still be one too high, and the item could be freed while in use.
  windows_.dpcs().flushWork();
  EXPECT_EQ(record.runs, 1);
  EXPECT_EQ(record.irql, PASSIVE_LEVEL);
  EXPECT_TRUE(record.systemThread);
  EXPECT_EQ(record.deviceReferences, before + 1);
  EXPECT_EQ(windows_.objects().referenceCount(devices_[0]), before);
  IoFreeWorkItem(item);
}

// ---------------------------------------------------------------------------
// PnP: a bus driver on a root device that publishes a child, whose own driver
// is found by the child's hardware id.

struct BusLog {
  // Guards the request lists and publishChild, which the dispatch routines use on whichever thread
  // sends the request while the test changes them.
  std::mutex lock;
  DEVICE_OBJECT* busFdo = nullptr;
  DEVICE_OBJECT* busLower = nullptr;
  DEVICE_OBJECT* child = nullptr;
  bool publishChild = false;
  std::vector<std::string> childPnp;
  std::vector<std::string> functionPnp;
  DEVICE_OBJECT* functionFdo = nullptr;
  DEVICE_OBJECT* functionLower = nullptr;
  std::u16string addedFor;
  std::vector<DEVICE_POWER_STATE> powerDone;
  KEVENT childStarted;
  KEVENT childRemoved;
  KEVENT powered;
  std::u16string interfaceLink;
  std::vector<std::string> busPnp;
  bool refuseStop = false;
  ULONG startListCount = 0;
  INTERFACE_TYPE startInterface = InterfaceTypeUndefined;
};
BusLog* busLog = nullptr;

NTSTATUS childPnp(IRP* irp, IO_STACK_LOCATION* location) {
  switch (location->MinorFunction) {
    case IRP_MN_QUERY_ID:
      switch (location->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
        case BusQueryHardwareIDs:
          // Hardware ids are a list of strings and the device id a single one, hence the flag.
          // Both use the text that SetUp() binds to the function driver.
          return finish(irp, STATUS_SUCCESS,
                        reinterpret_cast<ULONG_PTR>(poolText(u"VELORA\\CHILD",
                                                             location->Parameters.QueryId.IdType == BusQueryHardwareIDs)));
        case BusQueryInstanceID:
          return finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(poolText(u"0001", false)));
        default:
          // Id types without an answer, such as compatible ids, keep their incoming status, so the
          // PnP manager does not take Information for a text.
          return finish(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      }
    case IRP_MN_START_DEVICE:
      KeSetEvent(&busLog->childStarted, 0, FALSE);
      return finish(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
      KeSetEvent(&busLog->childRemoved, 0, FALSE);
      return finish(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return finish(irp, STATUS_SUCCESS);
    default:
      return finish(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// Minor codes are numbered per major function, so these names fit PnP requests only.
const char* minorName(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE: return "start";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "query remove";
    case IRP_MN_REMOVE_DEVICE: return "remove";
    case IRP_MN_SURPRISE_REMOVAL: return "surprise removal";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "relations";
    case IRP_MN_QUERY_ID: return "id";
    case IRP_MN_QUERY_CAPABILITIES: return "capabilities";
    case IRP_MN_QUERY_STOP_DEVICE: return "query stop";
    case IRP_MN_STOP_DEVICE: return "stop";
    case IRP_MN_CANCEL_STOP_DEVICE: return "cancel stop";
    case IRP_MN_QUERY_DEVICE_TEXT: return "text";
    default: return "other";
  }
}

NTSTATUS busDispatch(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  if (device == busLog->child) {
    {
      // The lock covers just the log entry and is released before the request is handled, because
      // the mutex is not recursive and completing a request can lead to further calls.
      std::lock_guard guard(busLog->lock);
      busLog->childPnp.push_back(minorName(location->MinorFunction));
    }
    if (location->MajorFunction == IRP_MJ_PNP) return childPnp(irp, location);
    if (location->MajorFunction == IRP_MJ_POWER) return finish(irp, STATUS_SUCCESS);
    return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  if (location->MajorFunction == IRP_MJ_PNP) {
    std::lock_guard guard(busLog->lock);
    busLog->busPnp.push_back(minorName(location->MinorFunction));
  }
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_QUERY_STOP_DEVICE &&
      busLog->refuseStop) {
    // Completed at the bus device without going further down. The PnP manager answers a refused
    // query with a cancel, which the rebalance test looks for.
    return finish(irp, STATUS_DEVICE_BUSY);
  }
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
      location->Parameters.QueryDeviceRelations.Type == BusRelations) {
    std::lock_guard guard(busLog->lock);
    // An unpublished child gives an empty list, not a failure. It is the child's absence from a
    // successful answer that makes the PnP manager remove it.
    ULONG count = busLog->publishChild ? 1 : 0;
    auto* relations = static_cast<DEVICE_RELATIONS*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), nt_test::kTestPoolTag));
    relations->Count = count;
    if (count == 1) {
      relations->Objects[0] = busLog->child;
      // The receiver releases one reference for each reported object, so the driver adds it here
      // to keep its own.
      ObReferenceObject(busLog->child);
    }
    return finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
  }
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(busLog->busLower, irp);
    IoDetachDevice(busLog->busLower);
    IoDeleteDevice(device);
    if (busLog->child != nullptr) {
      IoDeleteDevice(busLog->child);
      // Besides showing the test that the PDO is gone, null keeps a later device with the same
      // address from being taken for the child.
      busLog->child = nullptr;
    }
    return status;
  }
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_START_DEVICE) {
    CM_RESOURCE_LIST* raw = location->Parameters.StartDevice.AllocatedResources;
    // Counts the raw lists only if the translated ones came as well, so the test's check for 1
    // covers both pointers.
    busLog->startListCount = raw != nullptr && location->Parameters.StartDevice.AllocatedResourcesTranslated != nullptr
                                 ? raw->Count
                                 : 0;
    if (raw != nullptr) busLog->startInterface = raw->List[0].InterfaceType;
  }
  // These are the requests the bus device handles itself, so it sets success before passing them
  // down. Others keep the status they came with.
  if (location->MajorFunction == IRP_MJ_PNP &&
      (location->MinorFunction == IRP_MN_START_DEVICE || location->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ||
       location->MinorFunction == IRP_MN_STOP_DEVICE || location->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE)) {
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(busLog->busLower, irp);
}

NTSTATUS busAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  DEVICE_OBJECT* fdo;
  NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  busLog->busLower = IoAttachDeviceToDeviceStack(fdo, pdo);
  busLog->busFdo = fdo;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  // A fixed name and not a generated one, because the interface test compares the link's target
  // with it.
  WCHAR name[] = u"\\Device\\TestBus-Child0";
  UNICODE_STRING counted{sizeof(name) - 2, sizeof(name), name};
  status = IoCreateDevice(driver, 0, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE, &busLog->child);
  if (NT_SUCCESS(status)) busLog->child->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

constexpr DRIVER_INITIALIZE busEntry = &nt_test::driverEntry<busDispatch, busAddDevice>;

// Called when the requested power IRP has finished. The state is stored before the event is set,
// so the waiting test finds it in the list.
void powerDone(DEVICE_OBJECT*, UCHAR, POWER_STATE state, PVOID, IO_STATUS_BLOCK* status) {
  busLog->powerDone.push_back(state.DeviceState);
  KeSetEvent(&busLog->powered, 0, FALSE);
}

NTSTATUS functionDispatch(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  if (location->MajorFunction == IRP_MJ_PNP) {
    {
      std::lock_guard guard(busLog->lock);
      busLog->functionPnp.push_back(minorName(location->MinorFunction));
    }
    // Both removal requests have to succeed and still reach the PDO below, where childPnp()
    // signals childRemoved for the final one.
    if (location->MinorFunction == IRP_MN_REMOVE_DEVICE || location->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS status = IoCallDriver(busLog->functionLower, irp);
      if (location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(busLog->functionLower);
        IoDeleteDevice(device);
        busLog->functionFdo = nullptr;
      }
      return status;
    }
  }
  // Opens and closes are completed here, since the PDO's dispatch refuses anything but PnP and
  // power.
  if (location->MajorFunction == IRP_MJ_CREATE || location->MajorFunction == IRP_MJ_CLOSE ||
      location->MajorFunction == IRP_MJ_CLEANUP) {
    return finish(irp, STATUS_SUCCESS);
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(busLog->functionLower, irp);
}

NTSTATUS functionAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  ULONG needed = 0;
  WCHAR ids[64] = {};
  // The buffer starts zeroed, so a failed read leaves addedFor empty. Hardware ids are a list, and
  // the assignment below stops at the first null, so it keeps the first id only.
  IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof(ids), ids, &needed);
  busLog->addedFor = ids;
  DEVICE_OBJECT* fdo;
  NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  busLog->functionLower = IoAttachDeviceToDeviceStack(fdo, pdo);
  busLog->functionFdo = fdo;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

constexpr DRIVER_INITIALIZE functionEntry = &nt_test::driverEntry<functionDispatch, functionAddDevice>;

nt::WindowsConfig busConfig() {
  nt::WindowsConfig config;
  config.rootDevices = {nt::RootDevice{u"ROOT\\TESTBUS", u"", u"TestBus", u"Test bus"}};
  // Gives the property test values that differ from each other, so a mix-up shows: bus 2, device
  // 0x1C (28 in the location text) and function 3.
  nt::PciFunction nic;
  nic.bus = 2;
  nic.device = 0x1C;
  nic.function = 3;
  nic.vendorId = 0x8086;
  nic.deviceId = 0x1533;
  nic.subsystem = 0x00008086;
  nic.revision = 3;
  nic.classCode = 0x020000;
  nic.description = u"Ethernet controller";
  config.pciFunctions = {nic};
  return config;
}

class Pnp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any driver is loaded, because the bus and function routines reach their state
    // only through this pointer.
    busLog = &log_;
    KeInitializeEvent(&log_.childStarted, NotificationEvent, FALSE);
    KeInitializeEvent(&log_.childRemoved, NotificationEvent, FALSE);
    KeInitializeEvent(&log_.powered, SynchronizationEvent, FALSE);
    windows_.io().registerDriver(u"TestBus", busEntry);
    windows_.io().registerDriver(u"TestFunction", functionEntry);
    windows_.io().bindHardwareId(u"VELORA\\CHILD", u"TestFunction");
    // Taken after registration and before the first load, so it is the level to which the pool has
    // to return once both drivers are unloaded.
    poolBefore_ = windows_.memory().usage().poolBlocks;
  }
  void TearDown() override {
    // Unloading still sends removals through the dispatch routines, so the pointer is cleared only
    // after it.
    windows_.io().unloadAll();
    busLog = nullptr;
  }
  nt::DeviceNode* node(std::u16string_view deviceIdPrefix) {
    for (nt::DeviceNode* n : windows_.pnp().nodes()) {
      // Compares only the leading characters, so a caller can give the enumerator part alone; the
      // first match is returned, or null.
      if (n->deviceId.compare(0, deviceIdPrefix.size(), deviceIdPrefix) == 0) return n;
    }
    return nullptr;
  }

  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_{busConfig()};
  BusLog log_;
  size_t poolBefore_ = 0;
};

TEST_F(Pnp, PciFunctionPropertiesFollowItsConfiguration) {
  nt::DeviceNode* pci = node(u"PCI\\");
  ASSERT_NE(pci, nullptr);
  struct Case {
    DEVICE_REGISTRY_PROPERTY property;
    std::u16string text;  // first string of the value
    ULONG number;
  };
  // An empty text marks a numeric property. The address packs the device above the function: 0x1C
  // shifted by 16, plus 3, is 0x1C0003.
  const Case cases[] = {
      {DevicePropertyHardwareID, u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03", 0},
      {DevicePropertyCompatibleIDs, u"PCI\\VEN_8086&DEV_1533&REV_03", 0},
      {DevicePropertyLocationInformation, u"PCI bus 2, device 28, function 3", 0},
      {DevicePropertyDeviceDescription, u"Ethernet controller", 0},
      {DevicePropertyEnumeratorName, u"PCI", 0},
      {DevicePropertyBusNumber, u"", 2},
      {DevicePropertyAddress, u"", (0x1Cu << 16) | 3},
      {DevicePropertyLegacyBusType, u"", PCIBus},
  };
  for (const auto& c : cases) {
    alignas(4) WCHAR buffer[256] = {};
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(pci->pdo, c.property, sizeof(buffer), buffer, &length), STATUS_SUCCESS)
        << c.property;
    if (!c.text.empty()) {
      // Id properties hold several strings; building the string from the buffer stops at the first
      // null and so compares the first one.
      EXPECT_EQ(std::u16string(buffer), c.text) << c.property;
    } else {
      ULONG value;
      std::memcpy(&value, buffer, 4);
      EXPECT_EQ(length, 4u);
      EXPECT_EQ(value, c.number) << c.property;
    }
  }
  ULONG length = 0;
  WCHAR tiny[4];
  // Four characters are 8 bytes, far too few. The call must fail and still report the length
  // needed, which callers use to size a second attempt.
  EXPECT_EQ(IoGetDeviceProperty(pci->pdo, DevicePropertyHardwareID, sizeof(tiny), tiny, &length),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_GT(length, sizeof(tiny));
  // The last part encodes the place on the bus as device times 8 plus function: 0x1C gives 0xE0,
  // and function 3 makes it E3.
  EXPECT_EQ(pci->instancePath(), u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\3&11583659&0&E3");
}

TEST_F(Pnp, BusDriverPublishesAChildThatGetsItsOwnDriverAndLosesItAgain) {
  ASSERT_EQ(windows_.io().loadDriver(u"TestBus"), STATUS_SUCCESS);
  ASSERT_NE(log_.busFdo, nullptr);
  // The start carries the device's resource lists, one full descriptor each.
  EXPECT_EQ(log_.startListCount, 1u);
  EXPECT_EQ(log_.startInterface, Internal);
  EXPECT_NE(log_.busLower->Flags & DO_POWER_PAGABLE, 0u);
  // A system power request reaches the bus driver's device at the bottom.
  windows_.pnp().setSystemPower(PowerSystemSleeping3);
  EXPECT_EQ(log_.busLower->DeviceObjectExtension->systemPowerState, PowerSystemSleeping3);
  windows_.pnp().setSystemPower(PowerSystemWorking);
  EXPECT_EQ(log_.busLower->DeviceObjectExtension->systemPowerState, PowerSystemWorking);
  {
    std::lock_guard guard(log_.lock);
    log_.publishChild = true;
  }
  // Named by busLower, the bus's own PDO, because relations are invalidated for the PDO of the
  // parent. The PnP manager then asks again and finds the child published.
  IoInvalidateDeviceRelations(log_.busLower, BusRelations);
  KeWaitForSingleObject(&log_.childStarted, Executive, KernelMode, FALSE, nullptr);
  // childStarted is set while the start request is still being handled. Waiting for idle lets the
  // node reach its final state before it is checked.
  windows_.pnp().waitIdle();
  EXPECT_NE(windows_.io().driver(u"TestFunction"), nullptr);
  EXPECT_EQ(log_.addedFor, u"VELORA\\CHILD");
  ASSERT_NE(log_.functionFdo, nullptr);
  nt::DeviceNode* child = windows_.pnp().nodeOf(log_.child);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->instancePath(), u"VELORA\\CHILD\\0001");
  EXPECT_EQ(child->state, nt::DeviceNode::State::Started);

  // A device power request travels down the child's stack and reports back.
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  // The request reports STATUS_PENDING even when it goes well; the outcome comes through
  // powerDone.
  EXPECT_EQ(PoRequestPowerIrp(log_.functionFdo, IRP_MN_SET_POWER, d3, powerDone, nullptr, nullptr), STATUS_PENDING);
  KeWaitForSingleObject(&log_.powered, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(log_.powerDone, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3}));

  // A device interface on the child: enabled, it is a link to the child.
  UNICODE_STRING link{};
  ASSERT_EQ(IoRegisterDeviceInterface(log_.child, &interfaceClass, nullptr, &link),
            STATUS_SUCCESS);
  std::u16string linkText = nt::fromCounted(&link);
  // The link is the child's instance path with each backslash turned into #, followed by the class
  // GUID in lower case.
  EXPECT_EQ(linkText, u"\\??\\VELORA#CHILD#0001#{0f0dcf0f-7336-4d98-858a-106ca5b62eb1}");
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  // Enabling is not repeatable: a second enable reports that the link exists, and further down a
  // second disable reports that it is missing.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
  std::u16string target;
  ASSERT_TRUE(windows_.objects().linkTarget(linkText, &target));
  EXPECT_EQ(target, u"\\Device\\TestBus-Child0");
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  EXPECT_FALSE(windows_.objects().linkTarget(linkText, &target));
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
  // The registration allocated this text. linkText is a copy of its own, so it does not depend on
  // the buffer.
  RtlFreeUnicodeString(&link);

  // No longer reported, the child is surprise-removed and then removed,
  // with its function driver's device.
  {
    std::lock_guard guard(log_.lock);
    log_.publishChild = false;
  }
  IoInvalidateDeviceRelations(log_.busLower, BusRelations);
  KeWaitForSingleObject(&log_.childRemoved, Executive, KernelMode, FALSE, nullptr);
  windows_.pnp().waitIdle();
  EXPECT_EQ(log_.functionFdo, nullptr);
  // The PDO itself still exists, as the bus driver deletes it only with its own device; it is the
  // node that must be gone.
  EXPECT_EQ(windows_.pnp().nodeOf(log_.child), nullptr);
  // Looks at the last two requests only, since the queries between start and removal are not what
  // this test fixes.
  std::vector<std::string> tail(log_.functionPnp.end() - 2, log_.functionPnp.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"surprise removal", "remove"}));
  EXPECT_EQ(log_.functionPnp.front(), "start");

  // The function driver's device is already gone, so its driver goes first; unloading the bus then
  // deletes the child's PDO, which the null check below confirms.
  EXPECT_EQ(windows_.io().unloadDriver(u"TestFunction"), STATUS_SUCCESS);
  EXPECT_EQ(windows_.io().unloadDriver(u"TestBus"), STATUS_SUCCESS);
  EXPECT_EQ(log_.child, nullptr);
  EXPECT_EQ(windows_.memory().usage().poolBlocks, poolBefore_) << windows_.memory().describeUsage();
}

TEST_F(Pnp, RebalanceStopsAndRestartsOrCancelsWhenRefused) {
  ASSERT_EQ(windows_.io().loadDriver(u"TestBus"), STATUS_SUCCESS);
  nt::DeviceNode* bus = node(u"ROOT\\TESTBUS");
  ASSERT_NE(bus, nullptr);
  struct Case {
    bool refuse;
    NTSTATUS status;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {false, STATUS_SUCCESS, {"query stop", "stop", "start"}},
      {true, STATUS_DEVICE_BUSY, {"query stop", "cancel stop"}},
  };
  for (const auto& c : cases) {
    {
      // The lock must be released before rebalance(), because busDispatch() takes the same mutex
      // when the requests arrive. Clearing drops what loading or the previous case logged.
      std::lock_guard guard(log_.lock);
      log_.busPnp.clear();
      log_.refuseStop = c.refuse;
    }
    EXPECT_EQ(windows_.pnp().rebalance(bus), c.status);
    EXPECT_EQ(log_.busPnp, c.requests);
    // Holds in both cases: after a completed stop the device was started again, and after a
    // refused one it was never stopped.
    EXPECT_EQ(bus->state, nt::DeviceNode::State::Started);
  }
}

}  // namespace
