// PnP nodes attached above devices of the platform's buses: naming, the
// identity read from the device interface, and the PnP and power requests
// that the platform's PnP manager sends them.
#include "device_fixture.h"

#include "krnl0lib/devices/devicenode.h"
#include "nt/irql.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/status.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace orvane_test {
namespace {

// Kept outside the node because removal deletes the node: the destructor's mark and the stop
// counts can still be read afterwards.
struct Record {
  int stops = 0;
  int starts = 0;
  // What startDevice returns. A test sets it before sending the start; 0 accepts, and a value such
  // as 0x10080000 makes the start request end with STATUS_UNSUCCESSFUL.
  int32_t startResult = 0;
  bool deleted = false;
  ULONG startInterrupts = 0;  // partial descriptors seen by the start
};

// A node that only counts its callbacks. It writes through a plain pointer, in its destructor too,
// so the record must outlive the node; the fixture owns both the record and the test's view of the
// platform.
class TestPnpNode final : public QXC::PnpNode {
 public:
  TestPnpNode(DEVICE_OBJECT* pdo, Record* record) : PnpNode(pdo), record(record) {}
  ~TestPnpNode() override { record->deleted = true; }
  int32_t onStop() override {
    ++record->stops;
    return 0;
  }
  int32_t startDevice(CM_FULL_RESOURCE_DESCRIPTOR* raw, CM_FULL_RESOURCE_DESCRIPTOR*) override {
    ++record->starts;
    // 0xFFFFFFFF marks a start that came without raw resources, which a descriptor count of 0
    // would not tell apart from an empty list.
    record->startInterrupts = raw != nullptr ? raw->PartialResourceList.Count : 0xFFFFFFFF;
    return record->startResult;
  }
  Record* record;
};

class PnpNodeTest : public DeviceFixture {
 protected:
  // Builds a node over the platform device found by prefix and points platform_ at that device, so
  // send and sendDevicePower address the latest attachment. Returns null when there is no such
  // device or when create fails; the tests assert on that before they use the node. After success
  // the node belongs to its device object and the test must not delete it.
  TestPnpNode* attach(const std::u16string& prefix) {
    nt::DeviceNode* below = platformNode(prefix);
    if (below == nullptr) return nullptr;
    platform_ = below;
    auto* node = new TestPnpNode(below->pdo, &record_);
    if (node->create() != 0) {
      // A node whose create failed is still the caller's to delete. Its destructor sets
      // record_.deleted as well.
      delete node;
      return nullptr;
    }
    return node;
  }
  // Sends one PnP request to the stack of platform_ and returns its final status. Only a start
  // carries parameters.
  NTSTATUS send(UCHAR minor) {
    if (minor != IRP_MN_START_DEVICE) return windows_.pnp().sendPnp(platform_, minor, nullptr, nullptr);
    // A start with one interrupt assigned, raw and translated alike.
    CM_RESOURCE_LIST resources{};
    // One full descriptor holding one partial descriptor. The node hands startDevice the full
    // descriptor inside the list, so startInterrupts becomes 1. The request keeps pointers to this
    // local list and has to be over before send returns.
    resources.Count = 1;
    resources.List[0].PartialResourceList.Count = 1;
    resources.List[0].PartialResourceList.PartialDescriptors[0].Type = CmResourceTypeInterrupt;
    return windows_.pnp().sendPnp(platform_, minor, [&](IO_STACK_LOCATION* location) {
      location->Parameters.StartDevice.AllocatedResources = &resources;
      location->Parameters.StartDevice.AllocatedResourcesTranslated = &resources;
    }, nullptr);
  }
  // Reads the event's state without waiting or resetting it.
  static bool started(QXC::PnpNode* node) { return KeReadStateEvent(&node->started) != 0; }

  // A device power request of minor for state, sent to the top of the stack.
  NTSTATUS sendDevicePower(UCHAR minor, DEVICE_POWER_STATE state) {
    // The call returns the top device with a reference, which keeps it alive during the request
    // and is dropped once the status is in.
    DEVICE_OBJECT* top = IoGetAttachedDeviceReference(platform_->pdo);
    IRP* irp = nt::newRequest(top, IRP_MJ_POWER, minor, STATUS_NOT_SUPPORTED);
    // The sender is no driver of the stack, so it fills the next location; that one becomes
    // current for the top driver.
    IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
    location->Parameters.Power.Type = DevicePowerState;
    location->Parameters.Power.State.DeviceState = state;
    NTSTATUS status = windows_.io().callAndWait(top, irp);
    ObfDereferenceObject(top);
    return status;
  }

  // Shared by all nodes that a test attaches: counts add up over them, and deleted has to be reset
  // before each removal that checks it.
  Record record_;
  nt::DeviceNode* platform_ = nullptr;
};

TEST_F(PnpNodeTest, IdentityComesFromTheDeviceInterfaceAndNamesAreNumbered) {
  TestPnpNode* pci = attach(u"PCI\\VEN_8086");
  ASSERT_NE(pci, nullptr);
  EXPECT_STREQ(pci->bus.c_str(), "PCI");
  EXPECT_STREQ(pci->hardwareId.c_str(), "VEN_8086&DEV_1533&SUBSYS_00008086&REV_03");
  EXPECT_STREQ(pci->instanceId.c_str(), "3&11583659&0&00");
  EXPECT_STREQ(pci->location.c_str(), "00000002 00000000");
  EXPECT_EQ(pci->getType(), 0x6u);
  // The full name keeps only the vendor and device part of the hardware id, without SUBSYS and
  // REV, and adds a number.
  EXPECT_EQ(foundNode("PCI\\VEN_8086&DEV_1533\\#01"), pci);
  EXPECT_EQ(IoGetAttachedDevice(platform_->pdo), pci->deviceObject);
  auto* extension = static_cast<QXC::SysDeviceExtension*>(pci->deviceObject->DeviceExtension);
  EXPECT_EQ(extension->tag, 0x44535953u);
  EXPECT_EQ(extension->node, pci);
  EXPECT_EQ(extension->lowerDevice, platform_->pdo);

  TestPnpNode* root = attach(u"ROOT\\QXTEST_DEVICE");
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->bus.c_str(), "ROOT");
  EXPECT_STREQ(root->hardwareId.c_str(), "QXTEST_DEVICE");
  EXPECT_STREQ(root->fullName().c_str(), "ROOT\\QXTEST_DEVICE\\#01");

  // Unnamed device objects take consecutive numbers.
  const std::string first = pci->deviceName.c_str(), second = root->deviceName.c_str();
  const std::string prefix = "\\Device\\OrvaneDrv-";
  ASSERT_EQ(first.rfind(prefix, 0), 0u);
  ASSERT_EQ(second.rfind(prefix, 0), 0u);
  // If the first name ends in 7, the second has to end in 8. The two prefix assertions above make
  // sure that the offset lies within both strings.
  EXPECT_EQ(std::atoi(second.c_str() + prefix.size()), std::atoi(first.c_str() + prefix.size()) + 1);

  // Windows removes both; the nodes go with their device objects.
  for (QXC::PnpNode* node : {static_cast<QXC::PnpNode*>(pci), static_cast<QXC::PnpNode*>(root)}) {
    platform_ = windows_.pnp().nodeOf(node->pdo);
    record_.deleted = false;
    EXPECT_EQ(send(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(record_.deleted);
  }
  EXPECT_EQ(foundNode("PCI\\VEN_8086&DEV_1533\\#01"), nullptr);
}

// A node that a lookup handed out outlives the removal of its device until
// its holder gives it back; no lookup finds it after the removal.
TEST_F(PnpNodeTest, ALookedUpNodeOutlivesItsRemovalUntilReleased) {
  TestPnpNode* node = attach(u"ROOT\\QXTEST_DEVICE");
  ASSERT_NE(node, nullptr);
  QXC::DeviceNode* held = service_->findNode("ROOT\\QXTEST_DEVICE\\#01");
  ASSERT_EQ(held, node);
  record_.deleted = false;
  EXPECT_EQ(send(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(record_.deleted) << "the lookup still holds it";
  EXPECT_EQ(foundNode("ROOT\\QXTEST_DEVICE\\#01"), nullptr);
  EXPECT_STREQ(held->hardwareId.c_str(), "QXTEST_DEVICE");
  // This can run the destructor before it returns, so held must not be used after it.
  held->releaseReference();
  EXPECT_TRUE(record_.deleted) << "the last reference deletes it";
}

TEST_F(PnpNodeTest, PnpRequestsStartStopAndRemoveTheNode) {
  TestPnpNode* node = attach(u"ROOT\\QXTEST_DEVICE");
  ASSERT_NE(node, nullptr);
  // Copied out because the node is gone when the last check needs it; from then on it is only
  // compared, not dereferenced.
  DEVICE_OBJECT* deviceObject = node->deviceObject;
  struct Step {
    const char* what;
    UCHAR minor;
    int extraInside;  // requests held inside the node meanwhile
    NTSTATUS status;
    bool interfaceEnabled;
    int stops;
  };
  // The steps build on each other: each starts from the state that the one before left, and stops
  // is a running total. It rises to 1 at the stop and stays there through surprise removal; the
  // final remove brings it to 2.
  const Step steps[] = {
      {"start", IRP_MN_START_DEVICE, 0, STATUS_SUCCESS, true, 0},
      {"query-stop while idle", IRP_MN_QUERY_STOP_DEVICE, 0, STATUS_SUCCESS, true, 0},
      {"query-stop while busy", IRP_MN_QUERY_STOP_DEVICE, 1, STATUS_DEVICE_BUSY, true, 0},
      {"cancel-stop", IRP_MN_CANCEL_STOP_DEVICE, 0, STATUS_SUCCESS, true, 0},
      {"stop", IRP_MN_STOP_DEVICE, 0, STATUS_SUCCESS, true, 1},
      {"query-remove", IRP_MN_QUERY_REMOVE_DEVICE, 0, STATUS_SUCCESS, false, 1},
      {"cancel-remove", IRP_MN_CANCEL_REMOVE_DEVICE, 0, STATUS_SUCCESS, true, 1},
      {"surprise removal", IRP_MN_SURPRISE_REMOVAL, 0, STATUS_SUCCESS, false, 1},
  };
  for (const Step& s : steps) {
    // One request held inside is enough to turn query-stop into STATUS_DEVICE_BUSY. The matching
    // leaves bring requestCount back to 0, which is checked after each step.
    for (int i = 0; i < s.extraInside; ++i) node->_enter();
    EXPECT_EQ(send(s.minor), s.status) << s.what;
    for (int i = 0; i < s.extraInside; ++i) node->_leave();
    EXPECT_EQ((node->flags & QXC::PnpNode::kInterfaceEnabled) != 0, s.interfaceEnabled) << s.what;
    EXPECT_EQ(record_.stops, s.stops) << s.what;
    EXPECT_EQ(node->requestCount, 0u) << s.what;
  }
  // The event stays set through the stop and the surprise removal.
  EXPECT_TRUE(started(node));
  EXPECT_EQ(record_.starts, 1);
  EXPECT_EQ(record_.startInterrupts, 1u);  // the resources' first full descriptor

  EXPECT_EQ(send(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(record_.deleted);
  EXPECT_EQ(record_.stops, 2);
  EXPECT_EQ(IoGetAttachedDevice(platform_->pdo), platform_->pdo);
  EXPECT_NE(IoGetAttachedDevice(platform_->pdo), deviceObject);
}

TEST_F(PnpNodeTest, AStartThatTheNodeRefusesFailsButSetsTheStartEvent) {
  record_.startResult = 0x10080000;
  TestPnpNode* node = attach(u"ROOT\\QXTEST_DEVICE");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(send(IRP_MN_START_DEVICE), STATUS_UNSUCCESSFUL);
  // The event means that the start was answered, not that it succeeded: a waiter is released in
  // either case.
  EXPECT_TRUE(started(node));
  EXPECT_EQ(node->requestCount, 0u);
  EXPECT_EQ(send(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(record_.deleted);
}

TEST_F(PnpNodeTest, SystemPowerBecomesADevicePowerRequestAndBusyNodesDenyLowerPower) {
  TestPnpNode* node = attach(u"ROOT\\QXTEST_DEVICE");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(send(IRP_MN_START_DEVICE), STATUS_SUCCESS);
  platform_->state = nt::DeviceNode::State::Started;
  struct Step {
    SYSTEM_POWER_STATE system;
    uint32_t device;
  };
  // The device numbers are values of DEVICE_POWER_STATE: 4 is PowerDeviceD3 and 1 is
  // PowerDeviceD0. Sleep and hibernation both lead to D3, and working leads back to D0.
  for (const Step& s : {Step{PowerSystemSleeping3, 4}, Step{PowerSystemWorking, 1}, Step{PowerSystemHibernate, 4},
                        Step{PowerSystemWorking, 1}}) {
    windows_.pnp().setSystemPower(s.system);
    windows_.pnp().waitIdle();
    EXPECT_EQ(node->powerState, s.device) << int(s.system);
    EXPECT_EQ(node->requestCount, 0u) << int(s.system);
  }

  struct Query {
    int inside;
    DEVICE_POWER_STATE state;
    NTSTATUS status;
  };
  const Query queries[] = {
      {1, PowerDeviceD3, STATUS_SUCCESS},      // this request and one more inside
      {2, PowerDeviceD3, STATUS_DEVICE_BUSY},  // two more: denied
      {2, PowerDeviceD0, STATUS_SUCCESS},      // never to the same state
  };
  for (const Query& q : queries) {
    // The query counts itself. With one more inside the count is 2 and D3 is granted; with two
    // more it is 3 and D3 is denied. D0 passes even then, because the node is in D0 already.
    for (int i = 0; i < q.inside; ++i) node->_enter();
    EXPECT_EQ(sendDevicePower(IRP_MN_QUERY_POWER, q.state), q.status) << q.inside << " " << int(q.state);
    for (int i = 0; i < q.inside; ++i) node->_leave();
    EXPECT_EQ(node->requestCount, 0u);
  }
  // Queries only ask: the granted D3 query has not moved the node out of D0.
  EXPECT_EQ(node->powerState, 1u);
  EXPECT_EQ(send(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
}

}  // namespace
}  // namespace orvane_test
