// The real-time connector of a loaded driver: its virtual device published to
// Windows, attached and started by the driver itself, connected to a message
// of Windows' own processors; delegates posted on a dedicated processor run
// on those Windows processors at DISPATCH_LEVEL. Every way the activation can
// fail leaves nothing behind. Windows interrupts on a bare line go through
// the same kind of virtual device.
#include "OrvaneDrv.h"
#include "cpl/errorreport.h"
#include "hw/context.h"
#include "hw/cpus.h"
#include "hw/gates.h"
#include "krnl0lib/devices/irqs.h"
#include "hw/timer.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "kernel/tasktimer.h"
#include "hw/percpu.h"
#include "hw/tests/firmware_list.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/devices/virtualpdo.h"
#include "machine/cpu.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/msr.h"
#include "nt/io.h"
#include "nt/irql.h"
#include "nt/machine_link.h"
#include "nt/object.h"
#include "nt/pnp.h"
#include "nt/registry.h"
#include "nt/rtl_string.h"
#include "nt/system.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace QXC {
namespace {

constexpr char16_t kRealTimeModule[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\RealTime";
constexpr uint32_t kLine = 19;

class TestRoot : public HwComponent {
 public:
  const char* getName() const override { return "Hardware"; }
  int32_t getId() const override { return 0; }
};

bool reported(int32_t code, const char* text) {
  int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) {
    ReportedError e = ReportedErrors::recent(i);
    if (e.code == code && std::string(e.message) == text) return true;
  }
  return false;
}

// Where a posted delegate ran.
struct Landing {
  std::atomic<int> runs{0};
  std::atomic<int> processor{-2};
  std::atomic<int> irql{-1};
  std::atomic<int> level{-1};
  void run() {
    processor = nt::currentWindowsCpu();
    irql = KeGetCurrentIrql();
    level = _executionLevel();
    ++runs;
  }
  _Delegate<void()> delegate() { return _Delegate<void()>(this, &Landing::run); }
};

// A function driver of another vendor for the real-time device's id: it
// attaches and passes everything down, so Windows starts the device without
// the driver ever attaching its own node.
DEVICE_OBJECT* otherLower = nullptr;
NTSTATUS otherDispatch(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(otherLower, irp);
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(otherLower);
    IoDeleteDevice(device);
  }
  return status;
}
NTSTATUS otherAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  DEVICE_OBJECT* fdo;
  NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  otherLower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
NTSTATUS otherEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  for (auto& routine : driver->MajorFunction) routine = otherDispatch;
  driver->DriverExtension->AddDevice = otherAddDevice;
  return STATUS_SUCCESS;
}

class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    machine::MachineConfig config = machine::MachineConfig::standard(2, 1);
    // A function on line 19 that no PCI node of the driver describes.
    machine::PciDeviceSpec lineDevice;
    lineDevice.device = 1;
    lineDevice.deviceId = 0x1001;
    lineDevice.interruptLine = kLine;
    lineDevice.bars[0] = {0x1000, 0xF0010000};
    config.pciDevices = {lineDevice};
    machine_ = std::make_unique<machine::Machine>(config);
    windows_ = std::make_unique<nt::Windows>();
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    windows_->io().registerDriver(u"OrvaneDrv", &DriverEntry);
    windows_->io().registerDriver(u"OtherVendor", &otherEntry);
    ReportedErrors::clear();
    HwComponent::_realTimeError = 0;
    app_ = win32::Process::create("app.exe", true);
    {
      win32::ProcessThread in(*app_);
      ASSERT_EQ(QX_openDriver(), 0);
    }
    cpus_ = new Cpus(nullptr, &firmware_);
    ASSERT_EQ(cpus_->prepare(), 0);
    for (int32_t i = 0; i < cpus_->windowsCount; ++i) ASSERT_EQ(cpus_->cpu(i)->prepare(), 0);
    irqs_ = std::make_unique<Irqs>(&root_, nullptr, nullptr, nullptr);
    // The dedicated processor's local APIC in the inventory's mode, as its
    // boot leaves it.
    const bool x2 = cpus_->x2Apic;
    machine_->cpu(machine_->cpuCount() - 1).runAndWait([x2] {
      if (x2) {
        machine::wrmsr(machine::msr::kApicBase,
                       machine::rdmsr(machine::msr::kApicBase) | machine::msr::kApicBaseX2Apic);
        machine::wrmsr(0x80F, machine::apic::kSvrEnable | 0xFF);
      } else {
        machine::currentCpu()->apic().writeRegister(machine::apic::kSvr, machine::apic::kSvrEnable | 0xFF);
      }
    });
    ReportedErrors::clear();
  }
  void TearDown() override {
    if (irqs_) irqs_->_deactivateTree();
    irqs_.reset();
    delete cpus_;
    cpus_ = nullptr;
    if (app_) {
      win32::ProcessThread in(*app_);
      QX_closeDriver();
    }
    app_.reset();
    windows_->io().unloadAll();
    _systemStatus = nullptr;
    HwComponent::_realTimeError = 0;
    attachment_.reset();
    windows_.reset();
    machine_.reset();
  }

  void bind(const char16_t* service) { windows_->io().bindHardwareId(u"VELORA_REALTIME_DEVICE", service); }

  // Runs work on a helper Windows thread while this thread lets virtual time
  // pass in steps of 100 ms until it is done. Before each step the PnP work
  // queued so far is done, as Windows' enumeration takes no time of its own.
  template <typename Work>
  void whileTimePasses(Work&& work) {
    std::atomic<bool> done{false};
    std::thread helper([&] {
      machine::ThreadAttachment on(0);
      work();
      done = true;
    });
    while (!done) {
      windows_->pnp().waitIdle();
      machine_->clock().advance(1'000'000);
      std::this_thread::yield();
    }
    helper.join();
    windows_->pnp().waitIdle();
  }

  // The activation walk of the component.
  int32_t activate() {
    int32_t result = -1;
    whileTimePasses([&] { result = irqs_->_activateTree(); });
    return result;
  }

  RealTimeConnector* connector() { return irqs_->connector.get(); }

  // Nodes the PnP manager keeps for the driver's virtual devices.
  int virtualNodes(const char16_t* hardwareId) {
    int n = 0;
    for (nt::DeviceNode* node : windows_->pnp().nodes())
      if (!node->hardwareIds.empty() && node->hardwareIds[0] == hardwareId) ++n;
    return n;
  }

  // Runs work on the dedicated processor as its real-time code would.
  template <typename Work>
  void onDedicated(Work&& work) {
    machine::Cpu& cpu = machine_->cpu(machine_->cpuCount() - 1);
    ASSERT_TRUE(cpu.isDedicated());
    ExecutionContext context{uint8_t(cpu.index()), kLevelTask, 0, 0, nullptr,
                             reinterpret_cast<ExecutionContext*>(kRootMarkerDedicated)};
    cpu.runAndWait([&] {
      machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(&context));
      work();
      machine::writeGsQword(_perCpuSlot, 0);
    });
  }

  template <typename Predicate>
  static void waitFor(Predicate predicate) {
    while (!predicate()) std::this_thread::yield();
  }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  FirmwareList firmware_{{0, 1, 2}};
  Cpus* cpus_ = nullptr;
  TestRoot root_;
  std::unique_ptr<Irqs> irqs_;
};

TEST_F(Connector, PostsFromADedicatedProcessorRunOnTheWindowsProcessorsInRotation) {
  bind(u"OrvaneDrv");
  ASSERT_EQ(activate(), 0);
  RealTimeConnector* c = connector();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->connected, 1);
  EXPECT_EQ(c->connectionKind, CONNECT_MESSAGE_BASED);
  EXPECT_GE(c->vector, 0x90u);
  EXPECT_LE(c->vector, 0xDFu);
  ASSERT_EQ(c->targetCount, 2) << "the message targets both Windows processors";
  EXPECT_EQ(c->targetApicIds[0], uint32_t(cpus_->cpu(0)->apicId));
  EXPECT_EQ(c->targetApicIds[1], uint32_t(cpus_->cpu(1)->apicId));
  ASSERT_NE(_deviceNodeSvc()->realTimeDevice(), nullptr) << "the driver attached its node";
  EXPECT_EQ(virtualNodes(u"VELORA_REALTIME_DEVICE"), 1);

  // One at a time, each post goes to the next target and its delegate runs
  // there, in a deferred call.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Landing landing;
    bool posted = false;
    onDedicated([&] { posted = c->post(landing.delegate()); });
    ASSERT_TRUE(posted);
    waitFor([&] { return landing.runs.load() == 1; });
    // The routine that handed it on may still look for more: once it lets
    // go of the connection's spin lock, the next post finds no one draining.
    KIRQL old;
    KeAcquireSpinLock(&c->spinLock.lock, &old);
    KeReleaseSpinLock(&c->spinLock.lock, old);
    EXPECT_EQ(landing.processor, i % 2);
    EXPECT_EQ(landing.irql, DISPATCH_LEVEL);
    EXPECT_EQ(landing.level, kLevelDispatch);
  }

  // Many posts at once: none is lost, whichever processor drains them.
  constexpr int kPosts = 3000;
  std::atomic<int> runs{0};
  struct Counter {
    std::atomic<int>* runs;
    void run() { ++*runs; }
  } counter{&runs};
  int refused = 0;
  onDedicated([&] {
    for (int i = 0; i < kPosts; ++i) refused += !c->post(_Delegate<void()>(&counter, &Counter::run));
  });
  EXPECT_EQ(refused, 0);
  waitFor([&] { return runs.load() >= kPosts; });
  windows_->dpcs().flush();
  EXPECT_EQ(runs.load(), kPosts);

  // The deactivation walk disconnects and takes the virtual device away
  // (and the component lets go of its connector: this reference keeps it).
  _Ptr<RealTimeConnector> kept(irqs_->connector);
  irqs_->_deactivateTree();
  EXPECT_EQ(irqs_->connector.get(), nullptr);
  windows_->pnp().waitIdle();
  EXPECT_EQ(c->connected, 0);
  EXPECT_EQ(c->virtualDevice, nullptr);
  EXPECT_EQ(c->connectionContext, nullptr);
  EXPECT_EQ(virtualNodes(u"VELORA_REALTIME_DEVICE"), 0);
}

TEST_F(Connector, ARealTimeTaskPostsThroughTheConnector) {
  bind(u"OrvaneDrv");
  ASSERT_EQ(activate(), 0);
  RealTimeConnector* c = connector();
  // The dedicated processor runs a real-time dispatcher in its idle loop.
  machine::Cpu& core = machine_->cpu(machine_->cpuCount() - 1);
  std::unique_ptr<machine::IdtGate[]> gates(new machine::IdtGate[256]());
  core.setIdtr({uint16_t(256 * 16 - 1), reinterpret_cast<uint64_t>(gates.get())});
  _setProcessorTable(int32_t(core.index()), reinterpret_cast<uint64_t>(gates.get()), uint16_t(256 * 16 - 1));
  // XSAVEOPT where the CPU has it, as the processor inventory chooses.
  _setFpuMethod(_fpuMethod(FpuMethod::Xsave, machine::cpuid(0xD, 0).ecx, machine::cpuid(0xD, 1).eax & 1), 7);
  LocalTaskTimers::_clock = [] { return int64_t(machine::current()->clock().now()); };
  HardwareTimer::_tscFrequency = machine_->config().tscFrequency;
  auto* d = new RealTimeDispatcher(nullptr, nullptr, int32_t(core.index()), core.apicId());
  ASSERT_EQ(d->prepare(), 0);
  core.post([d] { d->runIdle(); });

  Landing landing;
  std::atomic<int> posted{-1};
  std::atomic<int> postedOn{-1};
  auto* task = new RealTimeTask(
      [&] {
        postedOn = machine::currentCpuIndex();
        posted = c->post(landing.delegate()) ? 1 : 0;
      },
      100, 0x10000, nullptr, d);
  task->trigger();
  // The landing may run before the task has its answer back.
  waitFor([&] { return landing.runs.load() == 1 && posted.load() != -1; });
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(postedOn, int(core.index())) << "posted by a task on the dedicated processor";
  EXPECT_EQ(landing.processor, 0) << "the first target";
  EXPECT_EQ(landing.irql, DISPATCH_LEVEL);
  EXPECT_EQ(landing.level, kLevelDispatch);

  whileTimePasses([&] {
    task->kill(0);
    delete task;
  });
  d->stop();
  core.runAndWait([] {});
  delete d;
  _setProcessorTable(int32_t(core.index()), 0, 0);
  LocalTaskTimers::_clock = nullptr;
}

// Routines that real-time code hands to Windows (the event worker, the
// renewal of pool backups, a stop raised outside a task) travel by the
// connector's message while it is connected, and by a deferred call
// otherwise or when they come from Windows' own levels.
std::atomic<int> postedRoutineRuns{0};
std::atomic<int> postedRoutineLevel{-1};
void postedRoutine() {
  postedRoutineLevel = _executionLevel();
  ++postedRoutineRuns;
}

TEST_F(Connector, RoutinesPostedToWindowsFromRealTimeTakeTheConnector) {
  bind(u"OrvaneDrv");
  ASSERT_EQ(activate(), 0);
  RealTimeConnector* c = connector();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->connected, 1);
  EXPECT_EQ(RealTimeConnector::_connected, c);
  struct Case {
    const char* name;
    bool fromDedicated;
    int connectorPosts;
  } cases[] = {{"real-time level", true, 1}, {"Windows level", false, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    postedRoutineRuns = 0;
    postedRoutineLevel = -1;
    const int32_t before = c->rotation;
    if (k.fromDedicated) {
      onDedicated([] { _postToWindows(&postedRoutine); });
    } else {
      _postToWindows(&postedRoutine);
    }
    waitFor([] { return postedRoutineRuns.load() == 1; });
    EXPECT_EQ(c->rotation - before, k.connectorPosts);
    EXPECT_EQ(postedRoutineLevel, kLevelDispatch);
  }
  // Disconnected, the connector is out of the way again.
  _Ptr<RealTimeConnector> kept(irqs_->connector);
  irqs_->_deactivateTree();
  windows_->pnp().waitIdle();
  EXPECT_EQ(RealTimeConnector::_connected, nullptr);
  postedRoutineRuns = 0;
  const int32_t before = c->rotation;
  onDedicated([] { _postToWindows(&postedRoutine); });
  waitFor([] { return postedRoutineRuns.load() == 1; });
  EXPECT_EQ(c->rotation, before);
}

TEST_F(Connector, DisabledOrNotConnectedItRefusesPosts) {
  windows_->registry().setDword(kRealTimeModule, u"EnableRealTimeConnector", 0);
  bind(u"OrvaneDrv");
  ASSERT_EQ(activate(), 0);
  RealTimeConnector* c = connector();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->connected, 0);
  EXPECT_EQ(c->virtualDevice, nullptr);
  EXPECT_EQ(virtualNodes(u"VELORA_REALTIME_DEVICE"), 0) << "nothing was published";
  EXPECT_EQ(ReportedErrors::count(), 0);
  Landing landing;
  bool posted = true;
  onDedicated([&] { posted = c->post(landing.delegate()); });
  EXPECT_FALSE(posted);
  EXPECT_EQ(c->queue.size(), 0) << "nothing waits for a connection that may never come";
}

TEST_F(Connector, ActivationFailuresReportTheirCodeAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char16_t* service;  // the driver Windows finds for the device
    bool takeName;            // the next virtual device name is taken
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"device object", u"OrvaneDrv", true, 0x104D1000, "Could not create virtual PDO"},
      {"never started: no driver", nullptr, false, 0x104D2000, "Could not publish virtual PDO"},
      {"another driver's node", u"OtherVendor", false, 0x104D4000, "Could not attach realtime device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    HwComponent::_realTimeError = 0;
    if (c.service != nullptr) bind(c.service);
    DEVICE_OBJECT* squatter = nullptr;
    if (c.takeName) {
      const std::string name = std::string("\\Device\\") + _kernel()->getName() + "-VP" +
                               std::to_string(_virtualPdoCounter);
      std::u16string wide(name.begin(), name.end());
      UNICODE_STRING counted{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
      ASSERT_EQ(IoCreateDevice(_kernel()->driverObject, 0, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter),
                STATUS_SUCCESS);
    }
    EXPECT_NE(activate(), 0);
    RealTimeConnector* connector = this->connector();
    ASSERT_NE(connector, nullptr);
    EXPECT_TRUE(reported(c.code, c.text));
    EXPECT_EQ(connector->connected, 0);
    EXPECT_EQ(connector->virtualDevice, nullptr);
    EXPECT_EQ(connector->connectionContext, nullptr);
    EXPECT_EQ(virtualNodes(u"VELORA_REALTIME_DEVICE"), 0) << "the virtual device is gone";
    EXPECT_NE(HwComponent::_realTimeError, 0) << "a real-time component failed";
    if (squatter != nullptr) IoDeleteDevice(squatter);
    irqs_->_deactivateTree();
    windows_->io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"");
  }
}

// ---- Windows interrupts on a line ---------------------------------------------------

// Bytes of the requirement list the line's virtual device hands Windows.
std::vector<uint8_t> requirementBytes(VirtualPdo& pdo) {
  IRP irp{};
  irp.IoStatus.Status = STATUS_NOT_SUPPORTED;
  EXPECT_EQ(pdo.queryResourceRequirements(&irp), STATUS_SUCCESS);
  auto* list = reinterpret_cast<const uint8_t*>(irp.IoStatus.Information);
  if (list == nullptr) return {};
  std::vector<uint8_t> bytes(list, list + sizeof(IO_RESOURCE_REQUIREMENTS_LIST));
  ExFreePool(reinterpret_cast<void*>(irp.IoStatus.Information));
  return bytes;
}

TEST_F(Connector, VirtualDevicesAskForTheirInterruptInOneRequirementList) {
  // Header: size 72, bus type 5 (PCI), bus 0, slot 0, three reserved words,
  // one alternative; its list: version 1.1, one descriptor; the descriptor:
  // option 0, type 2 (interrupt), share disposition, flags, minimum and
  // maximum vector, affinity policy 3 (all processors), group 0, priority
  // policy 3 (high), no targeted processors.
  auto expected = [](uint8_t share, uint8_t flags, uint32_t vector) {
    std::vector<uint8_t> b = {72, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                              0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  //
                              1,  0, 1, 0, 1, 0, 0, 0,                          //
                              0,  2, share, 0, flags, 0, 0, 0};
    for (int i = 0; i < 2; ++i)
      for (int k = 0; k < 4; ++k) b.push_back(uint8_t(vector >> (8 * k)));
    const std::vector<uint8_t> tail = {3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  VirtualPdoIrq shared(kLine, true);
  VirtualPdoIrq exclusive(kLine, false);
  VirtualPdoMsi message;
  struct Case {
    const char* name;
    VirtualPdo* pdo;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"shared line: level-sensitive", &shared, expected(3, 0, kLine)},
      {"exclusive line: latched", &exclusive, expected(1, 1, kLine)},
      {"message: latched message token", &message, expected(1, 3, 0xFFFFFFFE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requirementBytes(*c.pdo), c.bytes);
  }
  EXPECT_EQ(shared.irqLine, kLine);
  EXPECT_EQ(shared.irqLine2, kLine);
  EXPECT_EQ(std::u16string(shared.instanceId.c_str()), u"00000013");
  EXPECT_EQ(std::u16string(shared.hardwareId.c_str()), u"VELORA_INTERRUPT_DEVICE");
  EXPECT_EQ(std::u16string(message.hardwareId.c_str()), u"VELORA_REALTIME_DEVICE");
}

// Counts the calls of its routine.
struct LineDevice {
  std::atomic<int> calls{0};
  bool onInterrupt() {
    ++calls;
    return true;
  }
  _Delegate<bool()> handler() { return _Delegate<bool()>(this, &LineDevice::onInterrupt); }
};

TEST_F(Connector, WindowsInterruptOnALineConnectsThroughTheNodeWindowsCreated) {
  windows_->io().bindHardwareId(u"VELORA_INTERRUPT_DEVICE", u"OrvaneDrv");
  LineDevice device;
  Irqs::Result r{nullptr, -1};
  whileTimePasses([&] { r = irqs_->createIrq(device.handler(), IrqLineDescription{kLine, 1}); });
  ASSERT_EQ(r.code, 0);
  auto* irq = static_cast<WindowsInterrupt*>(r.irq);
  ASSERT_NE(irq->virtualDevice, nullptr);
  EXPECT_EQ(irq->virtualDeviceOwned, 1);
  EXPECT_EQ(irq->connectionKind, CONNECT_LINE_BASED);
  EXPECT_EQ(irqs_->irqCount, 1);
  EXPECT_EQ(virtualNodes(u"VELORA_INTERRUPT_DEVICE"), 1);
  // The line's function raises its interrupt: the routine runs on Windows.
  machine::PciFunctionModel& function = *machine_->pci().function(0, 1, 0);
  ASSERT_TRUE(function.signalMsi(0));
  EXPECT_EQ(device.calls, 1);
  function.deassertIntx();

  irqs_->removeIrq(device.handler());
  windows_->pnp().waitIdle();
  EXPECT_EQ(irqs_->irqCount, 0);
  EXPECT_EQ(virtualNodes(u"VELORA_INTERRUPT_DEVICE"), 0) << "the virtual device went with the interrupt";
  function.signalMsi(0);
  EXPECT_EQ(device.calls, 1) << "disconnected";
  function.deassertIntx();
}

TEST_F(Connector, WindowsInterruptOnALineGivesUpAfterTenLookups) {
  // No driver takes the device: no node ever appears for it.
  LineDevice device;
  Irqs::Result r{nullptr, -1};
  const uint64_t start = machine_->clock().now();
  uint64_t end = 0;
  whileTimePasses([&] {
    r = irqs_->createIrq(device.handler(), IrqLineDescription{kLine, 0});
    end = machine_->clock().now();
  });
  EXPECT_EQ(r.irq, nullptr);
  EXPECT_EQ(r.code, 0x101F1000);
  EXPECT_TRUE(reported(0x101F1000, "Virtual PDO not found"));
  EXPECT_TRUE(reported(0x101F1000, "Failed to install Irq"));
  EXPECT_GE(end - start, 10u * 1'000'000u) << "ten lookups, each followed by 100 ms";
  EXPECT_EQ(irqs_->irqCount, 0);
  EXPECT_EQ(virtualNodes(u"VELORA_INTERRUPT_DEVICE"), 0) << "nothing left behind";
}

}  // namespace
}  // namespace QXC
