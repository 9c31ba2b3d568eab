// A PCI function that Windows runs with its own driver is switched to the
// driver through a switch node's filter and the user-mode device controller,
// and handed back; a driver that refuses the removal keeps its device; the
// static install takes only bare driver names.
#include "OrvaneDrv.h"
#include "cpl/errorreport.h"
#include "cpl/tests/reported.h"
#include "kernel/handle.h"
#include "kernel/pcinode.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/dataservices/pipering.h"
#include "krnl0lib/devices/devicecontroller.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/switchnode.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/kernel.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "machine/pci.h"
#include "nt/io.h"
#include "nt/mm.h"
#include "nt/pnp.h"
#include "nt/system.h"
#include "qxapitable.h"
#include "win32/device_controller.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;

constexpr uint8_t kSlot = 3;
constexpr const char* kDevice = "PCI\\VEN_8086&DEV_1533";
constexpr const char16_t* kInstance = u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\3&11583659&0&18";
constexpr UCHAR R = IRP_MN_QUERY_DEVICE_RELATIONS;  // a switch node's refresh
constexpr const char16_t* kSwitchedId = u"Velora-OrvaneDrv-PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03";

// ---- the function's Windows driver ("WinNic") ----------------------------------------

struct WinNic {
  std::mutex lock;
  std::vector<UCHAR> pnp;       // minor functions in arrival order
  bool refuseRemoval = false;  // answers a query-remove with a veto
  DRIVER_OBJECT* driver = nullptr;

  void record(UCHAR minor) {
    std::lock_guard guard(lock);
    pnp.push_back(minor);
  }
  std::vector<UCHAR> take() {
    std::lock_guard guard(lock);
    std::vector<UCHAR> out;
    out.swap(pnp);
    return out;
  }
};
WinNic* winNic = nullptr;

struct WinNicExtension {
  DEVICE_OBJECT* lower;
};

NTSTATUS winNicDispatch(DEVICE_OBJECT* device, IRP* irp) {
  auto* extension = static_cast<WinNicExtension*>(device->DeviceExtension);
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  if (location->MajorFunction == IRP_MJ_PNP) {
    winNic->record(location->MinorFunction);
    if (location->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE && winNic->refuseRemoval) {
      irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_UNSUCCESSFUL;
    }
    if (location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS status = IofCallDriver(extension->lower, irp);
      IoDetachDevice(extension->lower);
      IoDeleteDevice(device);
      return status;
    }
    if (location->MinorFunction == IRP_MN_START_DEVICE || location->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ||
        location->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE || location->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE)
      irp->IoStatus.Status = STATUS_SUCCESS;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(extension->lower, irp);
}

NTSTATUS winNicAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(WinNicExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* extension = static_cast<WinNicExtension*>(device->DeviceExtension);
  extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS winNicEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  for (auto& routine : driver->MajorFunction) routine = winNicDispatch;
  driver->DriverExtension->AddDevice = winNicAddDevice;
  winNic->driver = driver;
  return STATUS_SUCCESS;
}

// ---- the fixture ----------------------------------------------------------------------

class SwitchTest : public ::testing::Test {
 protected:
  static machine::MachineConfig machineConfig() {
    machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
    machine::PciDeviceSpec i210;
    i210.device = kSlot;
    i210.vendorId = 0x8086;
    i210.deviceId = 0x1533;
    i210.subsystemVendorId = 0x8086;
    i210.revision = 3;
    i210.classCode = 0x020000;
    i210.interruptLine = 19;
    i210.bars[0] = {0x20000, 0xF0000000};
    i210.msiVectors = 1;
    c.pciDevices = {i210};
    return c;
  }
  static nt::WindowsConfig windowsConfig() {
    nt::WindowsConfig w;
    nt::PciFunction f;
    f.device = kSlot;
    f.vendorId = 0x8086;
    f.deviceId = 0x1533;
    f.subsystem = 0x8086;
    f.revision = 3;
    f.classCode = 0x020000;
    f.service = u"WinNic";
    w.pciFunctions.push_back(f);
    return w;
  }

  void SetUp() override {
    winNic = &nic_;
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    windows_.io().registerDriver(u"OrvaneDrv", &DriverEntry);
    windows_.io().registerDriver(u"WinNic", &winNicEntry);
    windows_.io().bindHardwareId(u"OrvaneDrv\\VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    // The driver's installation serves the switched identities of the
    // functions it knows.
    windows_.io().bindHardwareId(u"Velora-OrvaneDrv-PCI\\VEN_8086&DEV_1533", u"OrvaneDrv");
    app_ = win32::Process::create("app.exe", true);
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
    windows_.io().loadDriver(u"WinNic");
    // Preparing the driver puts switch nodes on the PCI root bus.
    ASSERT_EQ(::QX_prepareDriver(nullptr, QX_FLAG_QUIET), 0);
    service_ = _deviceNodeSvc();
    ASSERT_NE(service_, nullptr);
    ASSERT_EQ(function()->state, nt::DeviceNode::State::Started);
    ASSERT_EQ(stack(), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\WinNic"}));
    nic_.take();
    ReportedErrors::clear();
  }
  void TearDown() override {
    stopController();
    {
      win32::ProcessThread in(*app_);
      QX_closeDriver();
    }
    app_.reset();
    windows_.io().unloadAll();
    _systemStatus = nullptr;
    attachment_.reset();
    winNic = nullptr;
  }

  // The function's device node, whatever ids its stack answers now.
  nt::DeviceNode* function() {
    for (nt::DeviceNode* node : windows_.pnp().nodes()) {
      if (node->busOwned && node->legacyBus == PCIBus) return node;
    }
    return nullptr;
  }
  // The drivers of the function's stack, bottom up.
  std::vector<std::u16string> stack() {
    std::vector<std::u16string> names;
    for (DEVICE_OBJECT* d = function()->pdo; d != nullptr; d = d->AttachedDevice) {
      const UNICODE_STRING& name = d->DriverObject->DriverName;
      names.emplace_back(name.Buffer, name.Length / 2);
    }
    return names;
  }

  // The controller program: two events and a pipe of its own, registered
  // with the driver, and a thread that serves each request.
  void startController() {
    win32::ProcessThread in(*app_);
    ASSERT_EQ(::QX_createEvent(&answer_, nullptr, 0), 0);
    ASSERT_EQ(::QX_createEvent(&request_, nullptr, 0), 0);
    KrnlPipe* pipe = nullptr;
    ASSERT_EQ(_allocHandle(&pipe, _string<char>(), 0u, int32_t(sizeof(DeviceControllerRequest)), 4), 0);
    pipe_ = pipe;
    QXCallBlock block{};
    block.words[1] = uint32_t(answer_);
    block.words[2] = uint32_t(request_);
    block.words[3] = uint32_t(pipe->handle);
    ASSERT_EQ(_kernel()->dispatch(QX_API_CODE_CLASSIC(44), &block), 0);
    server_ = std::thread([this] {
      win32::ProcessThread in(*app_);
      win32::DeviceController controller(u"OrvaneDrv");
      for (;;) {
        ::QX_waitForEvent(request_, 0, 0);
        if (stop_) break;
        win32::DeviceControllerRecord record{};
        static_assert(sizeof record == sizeof(DeviceControllerRequest));
        if (pipe_->takeOne(&record) != 0) continue;
        {
          std::lock_guard guard(seenLock_);
          seen_.push_back(record.operation);
        }
        controller.perform(record);
        pipe_->putOne(&record);
        ::QX_setEvent(answer_);
      }
    });
  }
  void stopController() {
    if (!server_.joinable()) return;
    {
      win32::ProcessThread in(*app_);
      QXCallBlock block{};
      _kernel()->dispatch(QX_API_CODE_CLASSIC(107), &block);
      stop_ = true;
      ::QX_setEvent(request_);
    }
    server_.join();
  }
  std::vector<uint32_t> operations() {
    std::lock_guard guard(seenLock_);
    std::vector<uint32_t> out;
    out.swap(seen_);
    return out;
  }

  int32_t switchDynamically(DeviceNode** out) {
    win32::ProcessThread in(*app_);
    return service_->switchByName(out, kDevice, "", "", kSwitchDynamic);
  }

  machine::Machine machine_{machineConfig()};
  nt::Windows windows_{windowsConfig()};
  WinNic nic_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  DeviceNodeSvc* service_ = nullptr;
  int32_t answer_ = 0, request_ = 0;
  KrnlPipe* pipe_ = nullptr;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::mutex seenLock_;
  std::vector<uint32_t> seen_;
};

TEST_F(SwitchTest, FunctionSwitchesToTheDriverAndBack) {
  startController();
  // Before: a switch node below the PCI root stands for the function.
  DeviceNode* before = nullptr;
  ASSERT_EQ(service_->findByName(&before, kMaskSwitch, kDevice, "", ""), 0);
  EXPECT_EQ(before->getType(), uint32_t(kNodeWindows | kNodeSwitch));
  auto* switchNode = static_cast<SwitchNode*>(before);
  EXPECT_STREQ(switchNode->switchedIdBase.c_str(), "Velora-OrvaneDrv-PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03");
  EXPECT_STREQ(switchNode->classList.c_str(), "NET");

  DeviceNode* node = nullptr;
  ASSERT_EQ(switchDynamically(&node), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->getType() & kNodePci, 0u);
  EXPECT_EQ(static_cast<PnpNode*>(node)->switchNode, switchNode);
  EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerDisable, kControllerEnable}));
  // Windows' side, step by step: the refresh of the switch nodes asked the
  // stack for its children, then the Windows driver was asked to let go and
  // removed; nothing else reached it.
  EXPECT_EQ(nic_.take(), (std::vector<UCHAR>{R, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
  EXPECT_EQ(windows_.pnp().findByInstancePath(kInstance), nullptr);
  nt::DeviceNode* windowsNode = windows_.pnp().findByInstancePath(std::u16string(u"Velora-OrvaneDrv-") + kInstance);
  ASSERT_EQ(windowsNode, function()) << "the switched device is addressed by its prefixed path";
  EXPECT_EQ(windowsNode->state, nt::DeviceNode::State::Started);
  EXPECT_EQ(windowsNode->service, u"OrvaneDrv");
  // The filter sits between the bus's PDO and the driver's device.
  EXPECT_EQ(stack(), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\OrvaneDrv", u"\\Driver\\OrvaneDrv"}));
  EXPECT_EQ(windowsNode->deviceId, kSwitchedId);
  EXPECT_EQ(windowsNode->hardwareIds, (std::vector<std::u16string>{kSwitchedId}));
  EXPECT_EQ(windowsNode->compatibleIds,
            (std::vector<std::u16string>{kSwitchedId, u"Velora-OrvaneDrv-PCI\\VEN_8086&DEV_1533&SUBSYS_00008086",
                                         u"Velora-OrvaneDrv-PCI\\VEN_8086&DEV_1533", u"Velora-OrvaneDrv-PCI\\VEN_8086"}));
  EXPECT_EQ(windowsNode->description, kSwitchedId);
  // The bus itself still answers the function's own ids.
  EXPECT_EQ(windowsNode->busDeviceId, u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03");
  // The driver's node has the function's own identity and its BAR.
  auto* pci = static_cast<PciNode*>(node);
  EXPECT_STREQ(pci->bus.c_str(), "PCI");
  EXPECT_EQ(pci->vendorId, 0x8086);
  EXPECT_EQ(pci->slot, int32_t(kSlot));
  ASSERT_NE(pci->bars[0], nullptr);
  EXPECT_EQ(pci->bars[0]->length, 0x20000u);

  // Switching again finds the driver's own node at once.
  DeviceNode* again = nullptr;
  ASSERT_EQ(switchDynamically(&again), 0);
  EXPECT_EQ(again, node);
  EXPECT_TRUE(operations().empty());

  // Back: disabled and enabled under the prefixed names, without the filter.
  {
    win32::ProcessThread in(*app_);
    node->switchBack();
  }
  EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerDisable, kControllerEnable}));
  windowsNode = windows_.pnp().findByInstancePath(kInstance);
  ASSERT_EQ(windowsNode, function());
  EXPECT_EQ(windowsNode->state, nt::DeviceNode::State::Started);
  EXPECT_EQ(windowsNode->service, u"WinNic");
  EXPECT_EQ(stack(), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\WinNic"}));
  EXPECT_EQ(windowsNode->hardwareIds[0], u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03");
  const std::vector<UCHAR> restarted = nic_.take();
  ASSERT_FALSE(restarted.empty());
  EXPECT_EQ(restarted.front(), IRP_MN_START_DEVICE);
  EXPECT_EQ(switchNode->switched, 0);
  DeviceNode* after = nullptr;
  ASSERT_EQ(service_->findByName(&after, kMaskAll, kDevice, "", ""), 0);
  EXPECT_EQ(after, switchNode) << "the switch node stands for the function again";
}

TEST_F(SwitchTest, RefusedDisableLeavesTheDeviceWithItsDriver) {
  startController();
  nic_.refuseRemoval = true;
  DeviceNode* node = nullptr;
  const int32_t code = switchDynamically(&node);
  EXPECT_EQ(code, qxErrorCode(QXERROR_ACCESS_FAILED, 1));
  EXPECT_EQ(node, nullptr);
  EXPECT_TRUE(_reported(qxErrorCode(QXERROR_ACCESS_FAILED, 1), "Failed to switch device"));
  // Two attempts, each a disable and, after its children were looked for,
  // the device's own request; every one vetoed and cancelled.
  EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerDisable, kControllerChildRequest, kControllerDisable,
                                                 kControllerChildRequest}));
  constexpr UCHAR Q = IRP_MN_QUERY_REMOVE_DEVICE, C = IRP_MN_CANCEL_REMOVE_DEVICE;
  EXPECT_EQ(nic_.take(), (std::vector<UCHAR>{R, Q, C, R, Q, C, Q, C, R, Q, C}));
  EXPECT_EQ(function()->state, nt::DeviceNode::State::Started);
  EXPECT_EQ(stack(), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\WinNic"}));
  EXPECT_EQ(function()->hardwareIds[0], u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03");
}

TEST_F(SwitchTest, WithoutControllerOrWithFindOnlyNothingIsSwitched) {
  DeviceNode* node = nullptr;
  EXPECT_EQ(switchDynamically(&node), qxErrorCode(QXERROR_ACCESS_FAILED, 1));
  EXPECT_TRUE(_reported(QXERROR_NOT_READY, "Device controller not ready"));
  {
    win32::ProcessThread in(*app_);
    EXPECT_EQ(service_->switchByName(&node, kDevice, "", "", kSwitchFindOnly), QXERROR_NOT_FOUND);
    EXPECT_EQ(service_->switchByName(&node, kDevice, "DISK", "", kSwitchDynamic), QXERROR_NOT_FOUND)
        << "no DISK device of that name";
  }
  EXPECT_TRUE(_reported(QXERROR_NOT_FOUND, "Device not switched to Velora driver"));
  // Only the refreshes of the switch nodes reached the Windows driver.
  for (UCHAR minor : nic_.take()) EXPECT_EQ(minor, R);
  EXPECT_EQ(stack(), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\WinNic"}));
}

TEST_F(SwitchTest, StaticInstallTakesOnlyBareDriverNames) {
  startController();
  win32::ProcessThread in(*app_);
  for (const char* bad : {"..\\OrvaneDrv.sys", "C:\\Windows\\OrvaneDrv.sys", "drivers/OrvaneDrv.sys", "..", "a:b.sys"}) {
    EXPECT_EQ(QX_updateDriver(kDevice, bad, 0), qxErrorCode(QXERROR_BAD_PARAMETER, 2)) << bad;
  }
  EXPECT_EQ(QX_updateDriver("", nullptr, 0), qxErrorCode(QXERROR_BAD_PARAMETER, 1));
  EXPECT_EQ(QX_updateDriver(nullptr, nullptr, 0), qxErrorCode(QXERROR_BAD_PARAMETER, 1));
  EXPECT_TRUE(operations().empty());
  EXPECT_TRUE(nic_.take().empty());
  // A bare name of a driver Windows does not know is refused by the controller.
  EXPECT_EQ(QX_updateDriver(kDevice, "Unknown.sys", QX_FLAG_QUIET), int32_t(win32::CR_INVALID_DATA));
  EXPECT_EQ(nic_.take(), (std::vector<UCHAR>{R}));
  // The driver's own file installs it for the function.
  ASSERT_EQ(QX_updateDriver(kDevice, "OrvaneDrv.sys", 0), 0);
  EXPECT_EQ(stack(), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\OrvaneDrv"}));
  EXPECT_EQ(nic_.take(), (std::vector<UCHAR>{R, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
  DeviceNode* node = nullptr;
  ASSERT_EQ(service_->findByName(&node, kMaskPnp, kDevice, "", ""), 0);
  EXPECT_NE(node->getType() & kNodePci, 0u);
}

// ---- records and ids ------------------------------------------------------------------

TEST(SwitchIds, CompatibleIdsCutAtEachAmpersand) {
  struct Case {
    const char* base;
    bool generic;
    std::vector<std::u16string> expected;
  };
  const Case cases[] = {
      {"D-PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03", false,
       {u"D-PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03", u"D-PCI\\VEN_8086&DEV_1533&SUBSYS_00008086",
        u"D-PCI\\VEN_8086&DEV_1533", u"D-PCI\\VEN_8086"}},
      {"D-PCI\\VEN_8086&DEV_1533", true, {u"D-PCI\\VEN_8086&DEV_1533", u"D-PCI\\VEN_8086", u"D\\VELORA_GENERIC_DEVICE"}},
      {"D-USB\\VID_1234", false, {u"D-USB\\VID_1234"}},
  };
  for (const Case& c : cases) {
    std::vector<char16_t> ids(SwitchNode::kCompatibleIdUnits);
    const int32_t length = SwitchNode::_compatibleIds(_string<char>(c.base), "D", c.generic, ids.data());
    std::vector<std::u16string> got;
    const char16_t* at = ids.data();
    const char16_t* end = at + length;
    while (at < end && *at != 0) {
      got.emplace_back(at);
      at += got.back().size() + 1;
    }
    EXPECT_EQ(got, c.expected) << c.base;
    // Each text and its NUL, then the final NUL.
    size_t units = 1;
    for (auto& text : c.expected) units += text.size() + 1;
    EXPECT_EQ(size_t(length), units) << c.base;
  }
}

TEST(SwitchIds, ControllerReadsTextsNoFurtherThanTheirFields) {
  win32::DeviceControllerRecord record;
  std::memset(&record, 'A', sizeof record);
  EXPECT_EQ(win32::fieldText(record.first, sizeof record.first), std::string(32, 'A'));
  EXPECT_EQ(win32::fieldText(record.second, sizeof record.second), std::string(256, 'A'));
  record.third[3] = 0;
  EXPECT_EQ(win32::fieldText(record.third, sizeof record.third), "AAA");
}

}  // namespace
}  // namespace orvane_test
