// A function whose child device refuses its removal (as a disk in use
// does) is switched all the same: the child, which the device controller
// cannot take off its bus, is hidden from the function's bus relations by
// the function's switch filter, Windows takes it away, and the function is
// disabled and switched. Once the function is back with its Windows driver,
// the filter that hid the child is gone and the child is there again.
#include "switch_fixture.h"

namespace orvane_test {
namespace {

using namespace QXC;

constexpr uint8_t kSlot = 3;
constexpr const char* kDevice = "PCI\\VEN_8086&DEV_1533";

class SubtreeFilterTest : public SwitchFixture<SubtreeFilterTest> {
 public:
  static machine::MachineConfig machineConfig() { return i210Machine(kSlot); }
  static nt::WindowsConfig windowsConfig() { return windowsNicConfig(machineConfig()); }
  SubtreeFilterTest() { nic_.reportChild = true; }

 protected:
  // The function's child device nodes that Windows has now.
  std::vector<nt::DeviceNode*> children() {
    std::vector<nt::DeviceNode*> found;
    for (nt::DeviceNode* node : windows_.pnp().nodes()) {
      if (node->parent == function(kSlot) && node->state != nt::DeviceNode::State::Removed) found.push_back(node);
    }
    return found;
  }
};

TEST_F(SubtreeFilterTest, AChildThatRefusesItsRemovalIsHiddenAndItsParentSwitches) {
  startController();
  nic_.refuseChildRemoval = true;
  ASSERT_EQ(children().size(), 1u) << "the function reports its child";
  DEVICE_OBJECT* childPdo = children()[0]->pdo;
  // Windows itself cannot disable the function while its child refuses.
  EXPECT_EQ(windows_.pnp().disableDevice(function(kSlot)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(function(kSlot)->state, nt::DeviceNode::State::Started);
  nic_.take();

  DeviceNode* node = nullptr;
  ASSERT_EQ(switchDynamically(kDevice, &node), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->getType() & kNodePci, 0u);
  // The disable is refused; the child's request is refused too, so the
  // child is hidden; then the function's own request and the switch.
  EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerDisable, kControllerChildRequest, kControllerChildRequest,
                                                 kControllerDisable, kControllerEnable}));
  EXPECT_TRUE(children().empty()) << "Windows took the hidden child away";
  EXPECT_EQ(function(kSlot)->service, u"OrvaneDrv");
  EXPECT_EQ(function(kSlot)->state, nt::DeviceNode::State::Started);

  auto* switchNode = static_cast<PnpNode*>(node)->switchNode;
  ASSERT_NE(switchNode, nullptr);
  EXPECT_EQ(switchNode->hideSet.size(), 1);
  EXPECT_EQ(switchNode->hideSet[0], childPdo) << "the child's PDO is in the function's hide set";
  EXPECT_EQ(switchNode->switchingInProgress, 0);
  for (SwitchNode* child : switchNode->_heldChildren()) {
    EXPECT_EQ(child->switchingInProgress, 0) << "the hiding is over";
    EXPECT_EQ(child->filterDevice, nullptr) << "the child's filter went with its removal";
    child->releaseReference();
  }

  // Back with its Windows driver, the function reports its child again.
  {
    win32::ProcessThread in(*app_);
    node->switchBack();
  }
  windows_.pnp().waitIdle();
  EXPECT_EQ(function(kSlot)->service, u"WinNic");
  EXPECT_EQ(function(kSlot)->state, nt::DeviceNode::State::Started);
  EXPECT_EQ(children().size(), 1u) << "the filter that hid the child is gone";
  node->releaseReference();
}

TEST_F(SubtreeFilterTest, AChildThatLetsGoIsNotHidden) {
  startController();
  DeviceNode* node = nullptr;
  ASSERT_EQ(switchDynamically(kDevice, &node), 0);
  EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerDisable, kControllerEnable}));
  auto* switchNode = static_cast<PnpNode*>(node)->switchNode;
  ASSERT_NE(switchNode, nullptr);
  EXPECT_EQ(switchNode->hideSet.size(), 0);
  node->releaseReference();
}

}  // namespace
}  // namespace orvane_test
