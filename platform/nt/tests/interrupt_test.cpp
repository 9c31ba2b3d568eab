// A device that a bus driver enumerates itself asks for an interrupt in its
// resource requirements; the PnP manager assigns a message of Windows' own or
// the line, starts the device with it, and connecting the device's PDO gives
// that interrupt. A message sent by a dedicated processor runs the routine on
// the targeted Windows processor, where its deferred call runs afterwards.
// A PCI function is connected by MSI-X when it has it, else by MSI, else by
// its line; a message it sends from a dedicated processor's code still
// reaches the routine.
#include "machine/cpu.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/pci.h"
#include "nt/dpc.h"
#include "nt/interrupt.h"
#include "nt/io.h"
#include "nt/irql.h"
#include "nt/machine_link.h"
#include "nt/object.h"
#include "nt/pnp.h"
#include "nt/system.h"

#include "test_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

using nt_test::finish;
using nt_test::poolText;

// What the child asks for and what its start brought.
struct Requirement {
  // These defaults describe a well-formed list with one message interrupt. The tests change single
  // fields, and requirements() copies them unchecked into a block of fixed size, so a size or
  // count that does not match the content never makes the helper itself write out of bounds.
  ULONG listSize = sizeof(IO_RESOURCE_REQUIREMENTS_LIST);
  ULONG alternatives = 1;
  ULONG count = 1;
  UCHAR share = CmResourceShareDeviceExclusive;
  USHORT flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
  // The token in both bounds marks a request for any message instead of a vector range. The line
  // test sets both bounds to 19 instead.
  ULONG minimum = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
  ULONG maximum = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
};

// State that the two test drivers and the test body share. Dispatch and AddDevice routines have
// fixed signatures with no room for a context, so they reach it through the global pointer, which
// has to be set before the bus driver is loaded.
struct Child {
  Requirement requirement;
  DEVICE_OBJECT* busFdo = nullptr;
  DEVICE_OBJECT* busLower = nullptr;
  DEVICE_OBJECT* pdo = nullptr;
  DEVICE_OBJECT* functionLower = nullptr;
  KEVENT started;
  int removals = 0;
  // Copies of the lists from the start request, so that the test can read them after that request
  // is gone. They stay empty when the start carried a null list or has not happened.
  std::optional<CM_RESOURCE_LIST> raw, translated;
} * child = nullptr;

// Builds the answer to the resource requirements query: one alternative list with one interrupt
// descriptor. The block leaves this driver through the IRP's Information field, so nothing here
// frees it.
IO_RESOURCE_REQUIREMENTS_LIST* requirements(const Requirement& r) {
  auto* list = static_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(
      ExAllocatePoolWithTag(PagedPool, sizeof(IO_RESOURCE_REQUIREMENTS_LIST), nt_test::kTestPoolTag));
  // Pool memory comes uninitialized; clearing it gives the fields not set below, such as the
  // descriptor's Option, a defined zero.
  std::memset(list, 0, sizeof(*list));
  list->ListSize = r.listSize;
  list->InterfaceType = PCIBus;
  list->AlternativeLists = r.alternatives;
  list->List[0].Version = 1;
  list->List[0].Revision = 1;
  list->List[0].Count = r.count;
  IO_RESOURCE_DESCRIPTOR& d = list->List[0].Descriptors[0];
  d.Type = CmResourceTypeInterrupt;
  d.ShareDisposition = r.share;
  d.Flags = r.flags;
  d.u.Interrupt.MinimumVector = r.minimum;
  d.u.Interrupt.MaximumVector = r.maximum;
  d.u.Interrupt.AffinityPolicy = IrqPolicyAllProcessorsInMachine;
  d.u.Interrupt.PriorityPolicy = IrqPriorityHigh;
  return list;
}

// Answers PnP requests for the child's PDO. The PDO is the bottom of its stack, so each request is
// completed here and none is passed on.
NTSTATUS childPnp(IRP* irp, IO_STACK_LOCATION* location) {
  switch (location->MinorFunction) {
    case IRP_MN_QUERY_ID:
      if (location->Parameters.QueryId.IdType == BusQueryInstanceID)
        return finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(poolText(u"0001", false)));
      // Any id type but the instance id gets the same text. The flag is true except for the device
      // id, which is a single string, whereas hardware and compatible ids are lists of strings.
      return finish(irp, STATUS_SUCCESS,
                    reinterpret_cast<ULONG_PTR>(
                        poolText(u"VELORA_IRQ_CHILD", location->Parameters.QueryId.IdType != BusQueryDeviceID)));
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
      return finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(requirements(child->requirement)));
    case IRP_MN_START_DEVICE:
      // A start without resources brings null lists. Copying the structure by value takes one full
      // descriptor with one partial descriptor, which is enough for a child that asks for a single
      // interrupt.
      if (CM_RESOURCE_LIST* raw = location->Parameters.StartDevice.AllocatedResources) child->raw = *raw;
      if (CM_RESOURCE_LIST* t = location->Parameters.StartDevice.AllocatedResourcesTranslated) child->translated = *t;
      // Set before the request is completed, so the event alone does not prove that the node has
      // reached Started. enumerate() waits for the PnP manager to be idle before a test reads the
      // node.
      KeSetEvent(&child->started, 0, FALSE);
      return finish(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
      ++child->removals;
      return finish(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return finish(irp, STATUS_SUCCESS);
    default:
      // A request that is not handled keeps the status it arrived with, which tells the sender
      // that nobody took it. A success here would claim an answer that was never given.
      return finish(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// Serves both devices of the bus driver: the child's PDO, recognized by its address, and otherwise
// the bus's own device on top of busLower.
NTSTATUS busDispatch(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  if (device == child->pdo) {
    if (location->MajorFunction == IRP_MJ_PNP) return childPnp(irp, location);
    return finish(irp, STATUS_SUCCESS);
  }
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
      location->Parameters.QueryDeviceRelations.Type == BusRelations) {
    // DEVICE_RELATIONS has room for one object pointer, so its plain size fits exactly one child.
    // Reporting more would need a larger block.
    auto* relations = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), nt_test::kTestPoolTag));
    relations->Count = 1;
    relations->Objects[0] = child->pdo;
    // The receiver of the relations drops one reference for each object listed, so each report has
    // to add one or the PDO's count would fall with every query.
    ObReferenceObject(child->pdo);
    return finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
  }
  // Removal goes down the stack while the device is still attached; only then is it detached and
  // deleted. The status is kept in a local because the IRP may be gone once IoCallDriver returns.
  // The child's PDO ends with its bus, and a later load creates a new one.
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(child->busLower, irp);
    IoDetachDevice(child->busLower);
    IoDeleteDevice(device);
    IoDeleteDevice(child->pdo);
    return status;
  }
  // The status is set on the way down, so a lower device that completes the request without
  // touching it still reports a successful start.
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_START_DEVICE)
    irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(child->busLower, irp);
}

// Creates both the bus device and the child's PDO, so the PDO exists before the first relations
// query and every query until removal reports the same object.
NTSTATUS busAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  DEVICE_OBJECT* fdo;
  NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  child->busLower = IoAttachDeviceToDeviceStack(fdo, pdo);
  child->busFdo = fdo;
  // The I/O manager clears this flag only for devices created in the driver's entry routine. A
  // device created in AddDevice has to clear it itself, or it would not accept opens or
  // attachments.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  // A PDO needs a name; with a null name, the autogenerate flag has the I/O manager choose one.
  status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child->pdo);
  if (NT_SUCCESS(status)) child->pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

// The two routines are template arguments, so the resulting entry point keeps the plain driver
// signature that registerDriver() takes.
constexpr DRIVER_INITIALIZE busEntry = &nt_test::driverEntry<busDispatch, busAddDevice>;

// Adds no behaviour of its own: requests go down to the bus driver's PDO, where childPnp() answers
// the PnP ones, so the child's start still records its resources.
NTSTATUS functionDispatch(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(child->functionLower, irp);
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(child->functionLower);
    IoDeleteDevice(device);
  }
  return status;
}

NTSTATUS functionAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  DEVICE_OBJECT* fdo;
  NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  child->functionLower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

constexpr DRIVER_INITIALIZE functionEntry = &nt_test::driverEntry<functionDispatch, functionAddDevice>;

nt::WindowsConfig busConfig() {
  nt::WindowsConfig config;
  // IrqBus has to match the name under which SetUp() registers the bus driver and which the tests
  // load.
  config.rootDevices = {nt::RootDevice{u"ROOT\\IRQBUS", u"", u"IrqBus", u"Interrupt test bus"}};
  return config;
}

// Where and how the routine and its deferred call ran.
struct Seen {
  // Atomic because the routine and its deferred call can run on other threads than the test's. The
  // negative start values match no expected processor or IRQL, so a routine that never ran cannot
  // pass a check.
  std::atomic<int> calls{0};
  std::atomic<int> processor{-2};
  std::atomic<int> irql{-1};
  std::atomic<int> dpcProcessor{-2};
  std::atomic<int> dpcIrql{-1};
  KDPC dpc;
  KEVENT dpcDone;
};

void seenDpc(KDPC*, PVOID context, PVOID, PVOID) {
  auto* seen = static_cast<Seen*>(context);
  seen->dpcProcessor = nt::currentWindowsCpu();
  seen->dpcIrql = KeGetCurrentIrql();
  // Signalled last, so a test that wakes from this event finds both values stored.
  KeSetEvent(&seen->dpcDone, 0, FALSE);
}

// Records where it runs before it queues the deferred call, so the wait for dpcDone also covers
// these values. TRUE claims the interrupt as this device's own.
BOOLEAN seenMessage(KINTERRUPT*, PVOID context, ULONG) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->processor = nt::currentWindowsCpu();
  seen->irql = KeGetCurrentIrql();
  KeInsertQueueDpc(&seen->dpc, nullptr, nullptr);
  return TRUE;
}

// A line routine gets no message number, so 0 stands in for it and both kinds of connection record
// the same way.
BOOLEAN seenLine(KINTERRUPT* interrupt, PVOID context) { return seenMessage(interrupt, context, 0); }

class AssignedInterrupts : public ::testing::Test {
 protected:
  // Only registers the drivers; enumerate() loads the bus later, once the requirement is set. The
  // hardware id bound here must equal the text childPnp() returns, or the child would find no
  // driver.
  void SetUp() override {
    KeInitializeEvent(&child_.started, NotificationEvent, FALSE);
    child = &child_;
    windows_.io().registerDriver(u"IrqBus", busEntry);
    windows_.io().registerDriver(u"IrqFunction", functionEntry);
    windows_.io().bindHardwareId(u"VELORA_IRQ_CHILD", u"IrqFunction");
    KeInitializeDpc(&seen_.dpc, seenDpc, &seen_);
    // A synchronization event resets when a wait is satisfied, so each wait in the processor loop
    // needs a deferred call of its own.
    KeInitializeEvent(&seen_.dpcDone, SynchronizationEvent, FALSE);
  }
  void TearDown() override {
    // Unloading sends removal requests through the dispatch routines, which dereference the global
    // pointer, so it may be cleared only afterwards.
    windows_.io().unloadAll();
    child = nullptr;
  }

  // Loads the bus and waits until the PnP manager is done with its child.
  nt::DeviceNode* enumerate(const Requirement& r) {
    // Stored before the load, because the requirements query comes during enumeration and reads it
    // from there.
    child_.requirement = r;
    EXPECT_EQ(windows_.io().loadDriver(u"IrqBus"), STATUS_SUCCESS);
    windows_.pnp().waitIdle();
    return windows_.pnp().nodeOf(child_.pdo);
  }

  // Asks for a message connection and supplies a line routine as fallback. On return, Version
  // tells which kind was made; the same value has to go into the disconnect. What is stored
  // through context depends on that kind too: a message table or an interrupt object.
  NTSTATUS connect(IO_CONNECT_INTERRUPT_PARAMETERS* p, PVOID* context) {
    p->Version = CONNECT_MESSAGE_BASED;
    p->MessageBased.PhysicalDeviceObject = child_.pdo;
    p->MessageBased.ConnectionContext.Generic = context;
    p->MessageBased.MessageServiceRoutine = seenMessage;
    p->MessageBased.FallBackServiceRoutine = seenLine;
    p->MessageBased.ServiceContext = &seen_;
    return IoConnectInterruptEx(p);
  }

  // A fixed inter-processor interrupt from the dedicated processor.
  void sendFromDedicated(uint32_t apicId, uint8_t vector) {
    machine::Cpu& dedicated = machine_.cpu(machine_.cpuCount() - 1);
    ASSERT_TRUE(dedicated.isDedicated());
    dedicated.runAndWait([apicId, vector] {
      machine::LocalApic& apic = machine::currentCpu()->apic();
      // The destination goes first, in bits 24 to 31 of the high half: APIC id 1 becomes
      // 0x01000000. Writing the low half is what sends the interrupt, so the reverse order would
      // use an old destination.
      apic.writeRegister(machine::apic::kIcrHigh, apicId << 24);
      apic.writeRegister(machine::apic::kIcrLow, vector);
    });
  }

  // Members are built in this order and destroyed in reverse: the machine exists before the thread
  // is attached to its processor 0, and both exist before Windows starts.
  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  machine::ThreadAttachment attachment_{0};
  nt::Windows windows_{busConfig()};
  Child child_;
  Seen seen_;
};

TEST_F(AssignedInterrupts, MessageRequirementGetsAWindowsMessageThatADedicatedProcessorCanSend) {
  nt::DeviceNode* node = enumerate(Requirement{});
  ASSERT_NE(node, nullptr);
  KeWaitForSingleObject(&child_.started, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(node->state, nt::DeviceNode::State::Started);
  ASSERT_TRUE(node->interrupt.present);
  const KAFFINITY windowsSet = 0x3;  // both Windows processors
  ASSERT_TRUE(child_.raw && child_.translated);
  const CM_PARTIAL_RESOURCE_DESCRIPTOR& raw = child_.raw->List[0].PartialResourceList.PartialDescriptors[0];
  const CM_PARTIAL_RESOURCE_DESCRIPTOR& tr = child_.translated->List[0].PartialResourceList.PartialDescriptors[0];
  EXPECT_EQ(ULONG(child_.raw->List[0].PartialResourceList.Count), 1u);
  EXPECT_EQ(int(raw.Type), int(CmResourceTypeInterrupt));
  EXPECT_EQ(int(raw.Flags), CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE);
  EXPECT_EQ(int(raw.u.MessageInterrupt.Raw.MessageCount), 1);
  const ULONG vector = raw.u.MessageInterrupt.Raw.Vector;
  // The IRQL is the upper four bits of the vector, so this range gives levels 9 (0x90) to 13
  // (0xDF), all above DISPATCH_LEVEL. That is why the deferred call can run only after the
  // routine.
  EXPECT_GE(vector, 0x90u);
  EXPECT_LE(vector, 0xDFu);
  EXPECT_EQ(KAFFINITY(raw.u.MessageInterrupt.Raw.Affinity), windowsSet);
  EXPECT_EQ(ULONG(tr.u.Interrupt.Vector), vector);
  EXPECT_EQ(ULONG(tr.u.Interrupt.Level), vector >> 4);
  EXPECT_EQ(KAFFINITY(tr.u.Interrupt.Affinity), windowsSet);

  IO_CONNECT_INTERRUPT_PARAMETERS p{};
  PVOID context = nullptr;
  ASSERT_EQ(connect(&p, &context), STATUS_SUCCESS);
  EXPECT_EQ(p.Version, CONNECT_MESSAGE_BASED);
  auto* table = static_cast<IO_INTERRUPT_MESSAGE_INFO*>(context);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->MessageCount, 1u);
  EXPECT_EQ(table->MessageInfo[0].Vector, vector);
  EXPECT_EQ(table->MessageInfo[0].TargetProcessorSet, windowsSet);
  EXPECT_EQ(table->MessageInfo[0].Irql, KIRQL(vector >> 4));

  // To each Windows processor in turn: the routine runs there at the
  // message's IRQL and its deferred call after it, there, at DISPATCH_LEVEL.
  for (uint32_t processor : {1u, 0u}) {
    SCOPED_TRACE(processor);
    const int before = seen_.calls;
    sendFromDedicated(machine_.windowsCpu(processor).apicId(), uint8_t(vector));
    // The routine queues the deferred call as its last step, so this wait also makes the routine's
    // own values ready to read.
    KeWaitForSingleObject(&seen_.dpcDone, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(seen_.calls, before + 1);
    EXPECT_EQ(seen_.processor, int(processor));
    EXPECT_EQ(seen_.irql, int(vector >> 4));
    EXPECT_EQ(seen_.dpcProcessor, int(processor));
    EXPECT_EQ(seen_.dpcIrql, DISPATCH_LEVEL);
  }

  IO_DISCONNECT_INTERRUPT_PARAMETERS d{};
  d.Version = p.Version;
  d.ConnectionContext.Generic = context;
  IoDisconnectInterruptEx(&d);
  const int before = seen_.calls;
  sendFromDedicated(machine_.windowsCpu(1).apicId(), uint8_t(vector));
  windows_.dpcs().flush();
  EXPECT_EQ(seen_.calls, before) << "a message nobody is connected to is dropped";
}

TEST_F(AssignedInterrupts, LineRequirementGetsTheLineWithItsSharing) {
  struct Case {
    const char* name;
    UCHAR share;
    USHORT flags;
  };
  const Case cases[] = {
      {"shared", CmResourceShareShared, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE},
      {"exclusive", CmResourceShareDeviceExclusive, CM_RESOURCE_INTERRUPT_LATCHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Requirement r;
    r.share = c.share;
    r.flags = c.flags;
    // Equal bounds leave the PnP manager one choice, so the assigned level and vector can be
    // compared with 19.
    r.minimum = r.maximum = 19;
    nt::DeviceNode* node = enumerate(r);
    ASSERT_NE(node, nullptr);
    KeWaitForSingleObject(&child_.started, Executive, KernelMode, FALSE, nullptr);
    ASSERT_TRUE(child_.raw);
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& raw = child_.raw->List[0].PartialResourceList.PartialDescriptors[0];
    EXPECT_EQ(int(raw.ShareDisposition), int(c.share));
    EXPECT_EQ(int(raw.Flags), int(c.flags));
    EXPECT_EQ(int(raw.u.Interrupt.Level), 19);
    EXPECT_EQ(ULONG(raw.u.Interrupt.Vector), 19u);
    IO_CONNECT_INTERRUPT_PARAMETERS p{};
    PVOID context = nullptr;
    ASSERT_EQ(connect(&p, &context), STATUS_SUCCESS);
    EXPECT_EQ(p.Version, CONNECT_LINE_BASED) << "a line falls back to the line routine";
    IO_DISCONNECT_INTERRUPT_PARAMETERS d{};
    d.Version = p.Version;
    d.ConnectionContext.Generic = context;
    IoDisconnectInterruptEx(&d);
    // Unloading removes the child, so the next case enumerates a new one. The started event stays
    // set and the raw list stays filled until cleared; left alone, they would let the next case
    // pass on old results.
    ASSERT_EQ(windows_.io().unloadDriver(u"IrqBus"), STATUS_SUCCESS);
    KeClearEvent(&child_.started);
    child_.raw.reset();
  }
}

TEST_F(AssignedInterrupts, RequirementListsThatDoNotHoldTheirContentFailTheDevice) {
  struct Case {
    const char* name;
    ULONG listSize;
    ULONG alternatives;
    ULONG count;
    bool started;
  };
  // In the first case, 24 bytes end inside the 32-byte header that precedes the first list. In the
  // third, the count says 1000 but the size has room for one descriptor, so that one is used and
  // the device still starts.
  const Case cases[] = {
      {"size below the first list", 24, 1, 1, false},
      {"no alternative list", sizeof(IO_RESOURCE_REQUIREMENTS_LIST), 0, 1, false},
      {"count beyond the size: the descriptors that fit", sizeof(IO_RESOURCE_REQUIREMENTS_LIST), 1, 1000, true},
      {"no descriptor: started without an interrupt", sizeof(IO_RESOURCE_REQUIREMENTS_LIST), 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Requirement r;
    r.listSize = c.listSize;
    r.alternatives = c.alternatives;
    r.count = c.count;
    nt::DeviceNode* node = enumerate(r);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->state == nt::DeviceNode::State::Started, c.started);
    EXPECT_EQ(node->interrupt.present, c.started && c.count > 0);
    // Reset here so that the check below counts only the removal caused by this unload.
    child_.removals = 0;
    ASSERT_EQ(windows_.io().unloadDriver(u"IrqBus"), STATUS_SUCCESS);
    EXPECT_EQ(child_.removals, 1) << "a child that never started is removed as well";
    KeClearEvent(&child_.started);
  }
}

// A PC with one PCI function of the given interrupt capabilities that
// Windows enumerated without loading a driver for it.
struct PciPc {
  // Static, because the configurations are built in the constructor's initializer list, before any
  // member exists. Both come from one spec, so the machine's function and the one Windows is told
  // about agree.
  static machine::MachineConfig config(const machine::PciDeviceSpec& spec) {
    machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
    c.pciDevices = {spec};
    return c;
  }
  static nt::WindowsConfig windowsConfig(const machine::PciDeviceSpec& spec) {
    nt::WindowsConfig w;
    nt::PciFunction f;
    f.device = spec.device;
    f.vendorId = spec.vendorId;
    f.deviceId = spec.deviceId;
    f.classCode = spec.classCode;
    w.pciFunctions = {f};
    return w;
  }
  explicit PciPc(const machine::PciDeviceSpec& spec) : machine(config(spec)), windows(windowsConfig(spec)) {}

  DEVICE_OBJECT* pdo() {
    // rfind with position 0 can match only at the start, so this is a prefix test. Without a PCI
    // node the result is null.
    for (nt::DeviceNode* n : windows.pnp().nodes())
      if (n->deviceId.rfind(u"PCI\\", 0) == 0) return n->pdo;
    return nullptr;
  }

  machine::Machine machine;
  machine::ThreadAttachment attachment{0};
  nt::Windows windows;
};

TEST(PciFunctionInterrupts, AreConnectedByMsiXThenMsiThenTheLine) {
  struct Case {
    const char* name;
    uint8_t msiVectors;
    uint16_t msixEntries;
    ULONG version;
    bool msix, msi;  // what the connection enables
  };
  const Case cases[] = {
      {"MSI-X only", 0, 4, CONNECT_MESSAGE_BASED, true, false},
      {"MSI-X and MSI: MSI-X", 1, 1, CONNECT_MESSAGE_BASED, true, false},
      {"MSI only", 1, 0, CONNECT_MESSAGE_BASED, false, true},
      {"neither: the line", 0, 0, CONNECT_LINE_BASED, false, false},
  };
  // The BAR covers 0x4000 bytes, so the table at 0x2000 and the pending bits at 0x3000 both lie
  // inside it. Table entry 0 is therefore at 0xF0802000.
  constexpr uint64_t kBar = 0xF0800000;
  constexpr uint32_t kTable = 0x2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine::PciDeviceSpec spec;
    spec.device = 4;
    spec.deviceId = 0x1234;
    spec.interruptLine = 11;
    spec.bars[0] = {0x4000, kBar, false, false};
    spec.msiVectors = c.msiVectors;
    spec.msixEntries = c.msixEntries;
    spec.msixTableOffset = kTable;
    spec.msixPbaOffset = 0x3000;
    PciPc pc(spec);
    machine::PciFunctionModel* f = pc.machine.pci().function(0, 4, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(pc.pdo(), nullptr);

    Seen seen;
    KeInitializeDpc(&seen.dpc, seenDpc, &seen);
    KeInitializeEvent(&seen.dpcDone, SynchronizationEvent, FALSE);
    IO_CONNECT_INTERRUPT_PARAMETERS p{};
    PVOID context = nullptr;
    p.Version = CONNECT_MESSAGE_BASED;
    p.MessageBased.PhysicalDeviceObject = pc.pdo();
    p.MessageBased.ConnectionContext.Generic = &context;
    p.MessageBased.MessageServiceRoutine = seenMessage;
    p.MessageBased.FallBackServiceRoutine = seenLine;
    p.MessageBased.ServiceContext = &seen;
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    EXPECT_EQ(p.Version, c.version);
    // The control word is 2 bytes into the capability, and the enable bit is read there. An offset
    // of 0 means the function lacks the capability, so it must be tested before the read.
    const bool msixOn = f->msixCapability() != 0 && (f->readConfig(f->msixCapability() + 2, 2) & machine::pci::kMsiXEnable);
    const bool msiOn = f->msiCapability() != 0 && (f->readConfig(f->msiCapability() + 2, 2) & machine::pci::kMsiEnable);
    EXPECT_EQ(msixOn, c.msix);
    EXPECT_EQ(msiOn, c.msi);
    if (c.msix) {
      // Entry 0: the message to Windows processor 0 with its vector, unmasked.
      auto* table = static_cast<IO_INTERRUPT_MESSAGE_INFO*>(context);
      // A table entry is 16 bytes in four words: address low, address high, data and vector
      // control.
      void* entry = machine::DeviceWindows::map(kBar + kTable, 16);
      ASSERT_NE(entry, nullptr);
      uint64_t words[4] = {};
      for (int i = 0; i < 4; ++i)
        machine::DeviceWindows::read(static_cast<volatile uint32_t*>(entry) + i, 4, words[i]);
      machine::DeviceWindows::unmap(entry);
      EXPECT_EQ(words[0], uint64_t(table->MessageInfo[0].MessageAddress.QuadPart));
      EXPECT_EQ(words[1], 0u);
      EXPECT_EQ(words[2], table->MessageInfo[0].MessageData);
      EXPECT_EQ(words[3], 0u);
    }

    // From this Windows processor's thread: the routine runs at once.
    ASSERT_TRUE(f->signalMsi(0));
    // Runs the deferred call now. It sets dpcDone, which is then cleared so that the later wait
    // can be satisfied only by the second message.
    pc.windows.dpcs().flush();
    EXPECT_EQ(seen.calls, 1);
    KeClearEvent(&seen.dpcDone);
    // A line stays asserted until the device takes it back, unlike a message, which is a single
    // write.
    if (c.version == CONNECT_LINE_BASED) f->deassertIntx();
    if (c.version == CONNECT_MESSAGE_BASED) {
      // From a dedicated processor's code: taken by processor 0's interrupt
      // thread, never dropped.
      machine::Cpu& dedicated = pc.machine.cpu(pc.machine.cpuCount() - 1);
      ASSERT_TRUE(dedicated.isDedicated());
      bool sent = false;
      dedicated.runAndWait([&] { sent = f->signalMsi(0); });
      EXPECT_TRUE(sent);
      LARGE_INTEGER bound;
      // A negative timeout is relative, in units of 100 ns. The bound turns a lost message into a
      // failed check instead of a hang.
      bound.QuadPart = -50000000;  // 5 s
      EXPECT_EQ(KeWaitForSingleObject(&seen.dpcDone, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
      EXPECT_EQ(seen.calls, 2);
      EXPECT_EQ(seen.processor, 0);
    }

    IO_DISCONNECT_INTERRUPT_PARAMETERS d{};
    d.Version = p.Version;
    d.ConnectionContext.Generic = context;
    IoDisconnectInterruptEx(&d);
    EXPECT_FALSE(f->msixCapability() != 0 && (f->readConfig(f->msixCapability() + 2, 2) & machine::pci::kMsiXEnable));
    EXPECT_FALSE(f->msiCapability() != 0 && (f->readConfig(f->msiCapability() + 2, 2) & machine::pci::kMsiEnable));
    pc.windows.io().unloadAll();
  }
}

}  // namespace
