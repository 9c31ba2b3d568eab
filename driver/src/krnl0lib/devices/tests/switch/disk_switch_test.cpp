// A disk (an NVMe function) switched dynamically by its device name: its
// volumes are found from the disk's first child and sent offline before the
// disk is disabled; a disk without a child is not switched.
#include "switch_fixture.h"

namespace orvane_test {
namespace {

using namespace QXC;

constexpr uint8_t kSlot = 4;
constexpr const char* kDisk = "PCI\\VEN_80EE&DEV_4E56";

machine::MachineConfig nvmeMachine() {
  machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
  machine::PciDeviceSpec nvme;
  nvme.device = kSlot;
  nvme.vendorId = 0x80EE;  // the VirtualBox NVMe disk of the device table
  nvme.deviceId = 0x4E56;
  nvme.classCode = 0x010802;
  nvme.interruptLine = 18;
  nvme.bars[0] = {0x4000, 0xF0100000};
  c.pciDevices = {nvme};
  return c;
}

template <bool WithChild>
class DiskSwitch : public SwitchFixture<DiskSwitch<WithChild>> {
 public:
  static machine::MachineConfig machineConfig() { return nvmeMachine(); }
  static nt::WindowsConfig windowsConfig() { return windowsNicConfig(machineConfig()); }
  // The disk's Windows driver reports its disk as a child from the start.
  DiskSwitch() { this->nic_.reportChild = WithChild; }
};

using DiskWithVolume = DiskSwitch<true>;
using DiskWithoutVolume = DiskSwitch<false>;

TEST_F(DiskWithVolume, ItsVolumesGoOfflineBeforeTheDiskIsSwitched) {
  startController();
  DeviceNode* before = nullptr;
  ASSERT_EQ(service_->findByName(&before, kMaskSwitch, kDisk, "", ""), 0);
  auto* switchNode = static_cast<SwitchNode*>(before);
  EXPECT_STREQ(switchNode->classList.c_str(), "DISK");
  before->releaseReference();

  DeviceNode* node = nullptr;
  ASSERT_EQ(switchDynamically(kDisk, &node), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->getType() & kNodePci, 0u);
  // Volumes offline (the simulated PC answers that it has none), then the
  // switch itself.
  EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerVolumesOffline, kControllerDisable, kControllerEnable}));
  EXPECT_TRUE(_reported(QXERROR_FAILED, "Failed to set disk volumes offline"));
  // The volumes text is the interface link of the disk's child.
  const std::string volumes = switchNode->volumes.c_str();
  EXPECT_EQ(volumes.rfind("\\??\\", 0), 0u) << volumes;
  EXPECT_NE(volumes.find("#{0f0dcf0f-7336-4d98-858a-106ca5b62eb1}"), std::string::npos) << volumes;
  node->releaseReference();
}

TEST_F(DiskWithoutVolume, ADiskWithoutChildIsNotSwitched) {
  startController();
  DeviceNode* node = nullptr;
  EXPECT_EQ(switchDynamically(kDisk, &node), QXERROR_ACCESS_FAILED);
  EXPECT_EQ(node, nullptr);
  EXPECT_TRUE(_reported(QXERROR_ACCESS_FAILED, "Could not query child devices"));
  EXPECT_TRUE(operations().empty()) << "nothing was asked of the device controller";
  EXPECT_EQ(function(kSlot)->state, nt::DeviceNode::State::Started);
  EXPECT_EQ(function(kSlot)->service, u"WinNic");
}

}  // namespace
}  // namespace orvane_test
