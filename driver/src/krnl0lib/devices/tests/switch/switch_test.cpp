// A PCI function that Windows runs with its own driver is switched to the
// driver through a switch node's filter and the user-mode device controller,
// and handed back; a driver that refuses the removal keeps its device; the
// static install takes only bare driver names.
#include "switch_fixture.h"

#include <cstring>

namespace orvane_test {
namespace {

using namespace QXC;

constexpr uint8_t kSlot = 3;
constexpr const char* kDevice = "PCI\\VEN_8086&DEV_1533";
constexpr const char16_t* kInstance = u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\3&11583659&0&18";
constexpr const char16_t* kSwitchedId = u"Velora-OrvaneDrv-PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03";

class SwitchTest : public SwitchFixture<SwitchTest> {
 public:
  static machine::MachineConfig machineConfig() { return i210Machine(kSlot); }
  static nt::WindowsConfig windowsConfig() { return windowsNicConfig(machineConfig()); }

 protected:
  nt::DeviceNode* function() { return SwitchFixture::function(kSlot); }
  std::vector<std::u16string> stack() { return SwitchFixture::stack(kSlot); }
  int32_t switchDynamically(DeviceNode** out) { return SwitchFixture::switchDynamically(kDevice, out); }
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
  // The lookups' holds: the driver's node, removed by Windows, goes with the
  // last of them.
  for (DeviceNode* held : {before, node, again, after}) held->releaseReference();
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

TEST_F(SwitchTest, FailedEnableAfterTheDisableGivesTheDeviceBackToItsDriver) {
  startController();
  controller_->failEnables(1);
  DeviceNode* node = nullptr;
  const int32_t code = switchDynamically(&node);
  EXPECT_NE(code, 0);
  EXPECT_EQ(node, nullptr);
  EXPECT_TRUE(_reported(code, "Failed to enable device"));
  EXPECT_TRUE(_reported(code, "Failed to switch device"));
  // Disabled, the refused enable, then enabled again under its own ids.
  EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerDisable, kControllerEnable, kControllerEnable}));
  nt::DeviceNode* windowsNode = windows_.pnp().findByInstancePath(kInstance);
  ASSERT_EQ(windowsNode, function()) << "the device keeps its own path";
  EXPECT_EQ(windowsNode->state, nt::DeviceNode::State::Started);
  EXPECT_EQ(windowsNode->service, u"WinNic");
  EXPECT_EQ(windowsNode->hardwareIds[0], u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03");
  // The switch node stands for the device again, and a later switch works.
  DeviceNode* after = nullptr;
  ASSERT_EQ(service_->findByName(&after, kMaskAll, kDevice, "", ""), 0);
  EXPECT_NE(after->getType() & kNodeSwitch, 0u);
  EXPECT_EQ(static_cast<SwitchNode*>(after)->switched, 0);
  after->releaseReference();
  ASSERT_EQ(switchDynamically(&node), 0) << "a second switch succeeds";
  EXPECT_EQ(function()->service, u"OrvaneDrv");
  node->releaseReference();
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
  node->releaseReference();
}

// A lookup's hold of the node it found goes when the call returns, on
// every path: a hold kept would keep the node, and its PDO, for ever.
TEST_F(SwitchTest, LookupsOfAFindOnlySwitchAndOfAStaticInstallLetGoOfTheirNode) {
  startController();
  DeviceNode* node = nullptr;
  ASSERT_EQ(service_->findByName(&node, kMaskSwitch, kDevice, "", ""), 0);
  const int32_t held = node->references;
  {
    win32::ProcessThread in(*app_);
    DeviceNode* out = nullptr;
    EXPECT_EQ(service_->switchByName(&out, kDevice, "", "", kSwitchFindOnly), QXERROR_NOT_FOUND);
    EXPECT_EQ(node->references, held) << "a find-only switch of a device Windows still runs";
    EXPECT_EQ(service_->installDevice(kDevice, "Unknown.sys"), int32_t(win32::CR_INVALID_DATA));
    EXPECT_EQ(node->references, held) << "a static install the controller refused";
    stopController();
    EXPECT_EQ(service_->installDevice(kDevice, nullptr), QXERROR_NOT_READY);
    EXPECT_EQ(node->references, held) << "a static install without a controller";
  }
  node->releaseReference();
}

// The controller program is a process of its own: a request made in another
// program's context (the setup wizard's, an application's) still reaches it,
// while that program's own handles name nothing of the controller's.
TEST_F(SwitchTest, RequestsOfAnotherProcessReachTheControllerProgram) {
  startController();
  auto wizard = win32::Process::create("wizard.exe", true);
  {
    win32::ProcessThread in(*wizard);
    ASSERT_EQ(QX_openDriver(), 0);
    EXPECT_EQ(QX_updateDriver(kDevice, nullptr, 0), 0);
    EXPECT_EQ(QX_closeDriver(), 0);
  }
  EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerInstall}));
  EXPECT_EQ(stack(), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\OrvaneDrv"}));
}

// Registration takes only the caller's own pipe and events.
TEST_F(SwitchTest, RegistrationRefusesObjectsOfAnotherProcess) {
  int32_t event = 0, pipeHandle = 0;
  {
    win32::ProcessThread in(*app_);
    ASSERT_EQ(::QX_createEvent(&event, nullptr, 0), 0);
    ASSERT_EQ(::QX_createPipe(&pipeHandle, nullptr, int32_t(sizeof(QXC::DeviceControllerRequest)), 4, 0, 0), 0);
  }
  auto other = win32::Process::create("other.exe", true);
  win32::ProcessThread in(*other);
  ASSERT_EQ(QX_openDriver(), 0);
  int32_t ownEvent = 0;
  ASSERT_EQ(::QX_createEvent(&ownEvent, nullptr, 0), 0);
  int32_t ownPipe = 0;
  ASSERT_EQ(::QX_createPipe(&ownPipe, nullptr, int32_t(sizeof(QXC::DeviceControllerRequest)), 4, 0, 0), 0);
  struct Case {
    const char* what;
    int32_t answer, request, pipe;
    int32_t code;
  };
  const Case cases[] = {
      {"another process's pipe", ownEvent, ownEvent, pipeHandle, qxErrorCode(QXERROR_INVALID_HANDLE, 3)},
      {"another process's answer event", event, ownEvent, ownPipe, qxErrorCode(QXERROR_INVALID_HANDLE, 1)},
      {"another process's request event", ownEvent, event, ownPipe, qxErrorCode(QXERROR_INVALID_HANDLE, 2)},
      {"a pipe as answer event", ownPipe, ownEvent, ownPipe, qxErrorCode(QXERROR_INVALID_HANDLE, 1)},
  };
  for (const Case& c : cases) {
    QXC::QXCallBlock block{};
    block.words[1] = uint32_t(c.answer);
    block.words[2] = uint32_t(c.request);
    block.words[3] = uint32_t(c.pipe);
    EXPECT_EQ(QXC::_kernel()->dispatch(QX_API_CODE_CLASSIC(44), &block), c.code) << c.what;
  }
  EXPECT_EQ(service_->controller->ready, 0) << "nothing was registered";
  EXPECT_EQ(QX_closeDriver(), 0);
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

namespace orvane_test {
namespace {

// Enumeration from the start looks at Windows' devices afresh: the root
// switch nodes ask their stacks for children again; later indices do not.
TEST_F(SwitchTest, EnumerationFromTheStartRefreshesTheRootSwitchNodes) {
  win32::ProcessThread in(*app_);
  const struct {
    int32_t index;
    bool named;
    std::vector<UCHAR> requests;
  } cases[] = {
      {-1, false, {R}},  // refresh only
      {0, true, {R}},
      {1, true, {}},
  };
  for (const auto& c : cases) {
    char name[QXC::kDeviceNameBufferSize] = {};
    EXPECT_EQ(QXC::QX_enumDevices("", c.index, name, 0), 0) << c.index;
    EXPECT_EQ(name[0] != 0, c.named) << c.index;
    EXPECT_EQ(nic_.take(), c.requests) << c.index;
  }
}

}  // namespace
}  // namespace orvane_test
