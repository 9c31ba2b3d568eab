// Virtual PDOs below the system device: their answers to Windows, their
// default instance ids, and the real-time device that Windows enumerates,
// starts with the driver's PCI node above it and removes again.
#include "device_fixture.h"

#include "kernel/pcinode.h"
#include "krnl0lib/devices/systemdevicenode.h"
#include "krnl0lib/devices/virtualpdo.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/rtl_string.h"
#include "krnl0lib/realtime/tests/core/test_waits.h"
#include "nt/dispatcher.h"
#include "nt/dpc.h"
#include "nt/status.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace orvane_test {
namespace {

// Copies the NUL-terminated text, so the caller can free the block afterwards; an answer of 0
// gives an empty string.
std::u16string _text(ULONG_PTR information) {
  return information != 0 ? std::u16string(reinterpret_cast<const char16_t*>(information)) : u"";
}

class VirtualPdoTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // The driver serves the test's plain virtual devices too: its AddDevice
    // attaches nothing to them, and Windows starts them as they are.
    windows_.io().bindHardwareId(u"OrvaneDrv\\QXTEST_VIRTUAL", u"OrvaneDrv");
  }
  // Makes a PDO with a device object that Windows does not know of until publish is called. The
  // check is an EXPECT because a fatal assertion cannot stand in a function that returns a value.
  std::unique_ptr<QXC::VirtualPdo> plain(const char* instance = "") {
    auto pdo = std::make_unique<QXC::VirtualPdo>("QXTEST_VIRTUAL", instance,
                                                 QXC::_Delegate<bool()>([] { return true; }), true);
    EXPECT_EQ(pdo->create(), 0);
    return pdo;
  }
  // One PnP request straight to the PDO, as Windows sends it.
  NTSTATUS ask(QXC::VirtualPdo& pdo, UCHAR minor, const std::function<void(IO_STACK_LOCATION*)>& setup,
               ULONG_PTR* information) {
    // The preset STATUS_NOT_SUPPORTED comes back unchanged when the PDO leaves a request
    // unanswered, which tells that case from a real answer.
    IRP* irp = nt::newRequest(pdo.deviceObject, IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED);
    if (setup) setup(IoGetNextIrpStackLocation(irp));
    // The block that information points to afterwards belongs to the asker, so the tests free it
    // with ExFreePool.
    return windows_.io().callAndWait(pdo.deviceObject, irp, information);
  }
};

TEST_F(VirtualPdoTest, AnswersWindowsAsAVirtualBusDevice) {
  auto pdo = plain("");
  // Creating the PDO has already moved the counter on, so its own number is one less than the
  // counter.
  EXPECT_STREQ(pdo->deviceName.c_str(), (std::string("\\Device\\OrvaneDrv-VP") +
                                         std::to_string(QXC::_virtualPdoCounter - 1)).c_str());
  struct IdCase {
    BUS_QUERY_ID_TYPE type;
    std::u16string text;
  };
  for (const IdCase& c : {IdCase{BusQueryDeviceID, u"OrvaneDrv\\QXTEST_VIRTUAL"},
                          IdCase{BusQueryHardwareIDs, u"OrvaneDrv\\QXTEST_VIRTUAL"},
                          IdCase{BusQueryCompatibleIDs, u"OrvaneDrv\\QXTEST_VIRTUAL"},
                          IdCase{BusQueryInstanceID, u"0001"}}) {
    ULONG_PTR info = 0;
    EXPECT_EQ(ask(*pdo, IRP_MN_QUERY_ID, [&](IO_STACK_LOCATION* l) { l->Parameters.QueryId.IdType = c.type; }, &info),
              STATUS_SUCCESS);
    // For the text 0001 the characters take indexes 0 to 3, the first NUL index 4 and the second
    // NUL index 5, the one checked next.
    EXPECT_EQ(_text(info), c.text) << int(c.type);
    // A list of one string: a second NUL ends it.
    EXPECT_EQ(reinterpret_cast<const char16_t*>(info)[c.text.size() + 1], 0);
    ExFreePool(reinterpret_cast<PVOID>(info));
  }
  // This reads 1 although the test has sent the PDO no start request.
  EXPECT_EQ(pdo->started, 1);

  DEVICE_CAPABILITIES caps{};
  // The PDO edits the flags it is given instead of replacing them: 0x4060 comes in, the bits
  // 0x4040 are cleared, 0x20 stays, and 0x1E13 is added, which gives 0x1E33.
  caps.Flags = 0x4040 | 0x20;  // UniqueID, HardwareDisabled and DockDevice set before
  ASSERT_EQ(ask(*pdo, IRP_MN_QUERY_CAPABILITIES,
                [&](IO_STACK_LOCATION* l) { l->Parameters.DeviceCapabilities.Capabilities = &caps; }, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(caps.Flags, 0x1E13u | 0x20u);
  EXPECT_EQ(caps.Address, 1u);
  EXPECT_EQ(caps.UINumber, 0xFFFFFFFFu);
  // Indexed by SYSTEM_POWER_STATE: index 1 (working) maps to D0, indexes 2 to 5 (the sleeping
  // states and hibernation) to D2, and index 6 (shutdown) to D3.
  const DEVICE_POWER_STATE states[7] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2, PowerDeviceD2,
                                        PowerDeviceD2,          PowerDeviceD2, PowerDeviceD3};
  EXPECT_EQ(std::memcmp(caps.DeviceState, states, sizeof states), 0);
  // 5 is PowerSystemHibernate, the deepest system state that the table above still maps to D2, and
  // D2 is the state the device wakes from.
  EXPECT_EQ(int(caps.SystemWake), 5);
  EXPECT_EQ(caps.DeviceWake, PowerDeviceD2);

  ULONG_PTR info = 0;
  ASSERT_EQ(ask(*pdo, IRP_MN_QUERY_BUS_INFORMATION, nullptr, &info), STATUS_SUCCESS);
  auto* bus = reinterpret_cast<PNP_BUS_INFORMATION*>(info);
  EXPECT_EQ(std::memcmp(&bus->BusTypeGuid, &QXC::kVeloraDeviceClass, sizeof(GUID)), 0);
  EXPECT_EQ(bus->LegacyBusType, PNPBus);
  EXPECT_EQ(bus->BusNumber, 0u);
  ExFreePool(bus);

  struct RelationCase {
    DEVICE_RELATION_TYPE type;
    ULONG count;
  };
  // Bus and removal relations are answered with an empty list, not with a null pointer, so Count
  // can be read in all three cases.
  for (const RelationCase& c : {RelationCase{BusRelations, 0}, RelationCase{RemovalRelations, 0},
                                RelationCase{TargetDeviceRelation, 1}}) {
    info = 0;
    ASSERT_EQ(ask(*pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                  [&](IO_STACK_LOCATION* l) { l->Parameters.QueryDeviceRelations.Type = c.type; }, &info),
              STATUS_SUCCESS);
    auto* relations = reinterpret_cast<DEVICE_RELATIONS*>(info);
    ASSERT_EQ(relations->Count, c.count) << int(c.type);
    if (c.count == 1) {
      EXPECT_EQ(relations->Objects[0], pdo->deviceObject);
      // The listed object carries a reference for the asker. It has to be dropped before the list
      // is freed, or the device object would never go away.
      ObfDereferenceObject(relations->Objects[0]);
    }
    ExFreePool(relations);
  }

  info = 0;
  ASSERT_EQ(ask(*pdo, IRP_MN_QUERY_DEVICE_TEXT,
                [](IO_STACK_LOCATION* l) { l->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription; },
                &info),
            STATUS_SUCCESS);
  EXPECT_EQ(_text(info), u"OrvaneDrv\\QXTEST_VIRTUAL");
  ExFreePool(reinterpret_cast<PVOID>(info));

  // What the PDO does not answer keeps the status it came with.
  for (UCHAR minor : {IRP_MN_QUERY_RESOURCES, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, IRP_MN_QUERY_INTERFACE}) {
    // Resource requirements are answered by a PDO built with a delegate that returns a
    // requirements list, as the real-time test does; plain passes a bool delegate instead.
    EXPECT_EQ(ask(*pdo, minor, nullptr, nullptr), STATUS_NOT_SUPPORTED) << int(minor);
  }
  // Never published: its end does not wait for Windows.
  pdo.reset();
}

// The numbering restarts while no PDO is published. Here a and b both get 0001, c gets 0002 once a
// is published, and d gets 0003 once c is. The double 0001 never reaches Windows, because b is not
// published.
TEST_F(VirtualPdoTest, DefaultInstanceIdsCountWhilePdosArePublished) {
  auto a = plain();
  auto b = plain();  // nothing published yet: b starts over as well
  EXPECT_EQ(std::u16string(a->defaultInstanceId), u"0001");
  EXPECT_EQ(std::u16string(b->defaultInstanceId), u"0001");
  ASSERT_EQ(a->publish(false), 0);
  auto c = plain();
  ASSERT_EQ(c->publish(false), 0);
  auto d = plain();
  EXPECT_EQ(std::u16string(c->defaultInstanceId), u"0002");
  EXPECT_EQ(std::u16string(d->defaultInstanceId), u"0003");
  // Publishing only sets the enumeration going; the platform's nodes and start events can be read
  // once its PnP work has run.
  windows_.pnp().waitIdle();

  // Windows started both with the driver as their driver.
  for (QXC::VirtualPdo* pdo : {a.get(), c.get()}) {
    nt::DeviceNode* node = windows_.pnp().nodeOf(pdo->deviceObject);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->state, nt::DeviceNode::State::Started);
    EXPECT_EQ(KeReadStateEvent(&pdo->startEvent), 1);
  }
  EXPECT_EQ(windows_.pnp().nodeOf(a->deviceObject)->instanceId, u"0001");
  EXPECT_EQ(windows_.pnp().nodeOf(c->deviceObject)->instanceId, u"0002");

  a.reset();
  c.reset();
  b.reset();
  d.reset();
  windows_.pnp().waitIdle();
  // With no published child left the count starts over, so the next PDO gets 0001 again.
  EXPECT_EQ(QXC::_kernel()->systemDeviceNode->childPdos.size(), 0);
  auto e = plain();
  EXPECT_EQ(std::u16string(e->defaultInstanceId), u"0001");
}

TEST_F(VirtualPdoTest, TheRealTimeDeviceIsEnumeratedStartedAndRemoved) {
  // This counter and the pointer below are captured by reference in the PDO's delegates, so they
  // are declared before the PDO and outlive it.
  int starts = 0;
  IO_RESOURCE_REQUIREMENTS_LIST* handedOut = nullptr;
  auto pdo = std::make_unique<QXC::VirtualPdo>(
      "", "OrvaneDrv\\VELORA_REALTIME_DEVICE", QXC::_Delegate<IO_RESOURCE_REQUIREMENTS_LIST*()>([&handedOut] {
        // Each call allocates a new list, which passes to whoever asked for it; handedOut
        // remembers only the latest one.
        handedOut = static_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(
            ExAllocatePoolWithTag(PagedPool, sizeof(IO_RESOURCE_REQUIREMENTS_LIST), 0x74736554));
        // Pool memory comes with arbitrary contents, and the fields not set below have to be zero.
        std::memset(handedOut, 0, sizeof(IO_RESOURCE_REQUIREMENTS_LIST));
        // One alternative: the interrupt line 9.
        handedOut->ListSize = sizeof(IO_RESOURCE_REQUIREMENTS_LIST);
        handedOut->AlternativeLists = 1;
        handedOut->List[0].Version = 1;
        handedOut->List[0].Revision = 1;
        handedOut->List[0].Count = 1;
        IO_RESOURCE_DESCRIPTOR& line = handedOut->List[0].Descriptors[0];
        line.Type = CmResourceTypeInterrupt;
        line.ShareDisposition = CmResourceShareShared;
        // Equal bounds leave Windows no choice: the only vector it can assign is 9, which the node
        // has to report after its start.
        line.u.Interrupt.MinimumVector = 9;
        line.u.Interrupt.MaximumVector = 9;
        return handedOut;
      }));
  // Has to be in place before publish, since the start can follow from then on.
  pdo->startClosure = QXC::_Delegate<bool()>([&starts] {
    ++starts;
    return true;
  });
  EXPECT_EQ(service_->realTimeDevice(), nullptr);
  ASSERT_EQ(pdo->create(), 0);
  ASSERT_EQ(pdo->publish(true), 0);
  windows_.pnp().waitIdle();

  EXPECT_EQ(starts, 1);
  QXC::PnpNode* node = service_->realTimeDevice();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->getType(), 0x16u);
  EXPECT_EQ(node->pdo, pdo->deviceObject);
  EXPECT_EQ(KeReadStateEvent(service_->realTimeStarted()), 1);
  EXPECT_EQ(IoGetAttachedDevice(pdo->deviceObject), node->deviceObject);
  // The bus part of the id arrives in upper case: OrvaneDrv becomes ORVANEDRV, and the lookup name
  // below uses that form.
  EXPECT_STREQ(node->bus.c_str(), "ORVANEDRV");
  EXPECT_STREQ(node->hardwareId.c_str(), "VELORA_REALTIME_DEVICE");
  EXPECT_STREQ(node->instanceId.c_str(), "0001");
  EXPECT_EQ(foundNode("ORVANEDRV\\VELORA_REALTIME_DEVICE\\#01"), node);
  // Started with the line it asked for.
  EXPECT_EQ(node->getInterruptLine(), 9);
  auto* description = static_cast<const QXC::PciInterruptDescription*>(node->getInterruptDescription());
  ASSERT_NE(description, nullptr);
  // The low byte holds the resource type and the next byte the share disposition. With
  // CmResourceTypeInterrupt as 2 and CmResourceShareShared as 3, the low 16 bits read 0x0302.
  EXPECT_EQ(description->descriptorWord & 0xFF, uint32_t(CmResourceTypeInterrupt));
  EXPECT_EQ(description->descriptorWord >> 8 & 0xFF, uint32_t(CmResourceShareShared));
  EXPECT_EQ(description->vector, 9u);

  // Resource requirements asked at the top of the stack come from the PDO.
  nt::DeviceNode* platform = windows_.pnp().nodeOf(pdo->deviceObject);
  ASSERT_NE(platform, nullptr);
  ULONG_PTR info = 0;
  EXPECT_EQ(windows_.pnp().sendPnp(platform, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, nullptr, &info), STATUS_SUCCESS);
  // The same pointer, not an equal copy: the answer passed through the driver's node unchanged.
  // Ownership came with it, so the test frees it.
  EXPECT_EQ(reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(info), handedOut);
  ExFreePool(handedOut);

  // Unpublished, Windows removes it: node and PDO go.
  const int32_t before = service_->nodeCount();
  pdo.reset();
  windows_.pnp().waitIdle();
  EXPECT_EQ(service_->realTimeDevice(), nullptr);
  EXPECT_EQ(service_->nodeCount(), before - 1);
}

// Blocks the node's creation by occupying its device name. The name is derived from the current
// value of _pnpNodeCounter, so no other node may be created between reading it and publishing the
// PDO.
TEST_F(VirtualPdoTest, ARealTimeDeviceWhoseNodeCannotBeCreatedStaysWithoutNode) {
  // The name the node's device object would get is taken already.
  const std::string taken = "\\Device\\OrvaneDrv-" + std::to_string(QXC::_pnpNodeCounter);
  UNICODE_STRING name;
  QXC::_toUnicodeString(&name, taken.c_str());
  DEVICE_OBJECT* squatter = nullptr;
  ASSERT_EQ(IoCreateDevice(QXC::_kernel()->driverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter),
            STATUS_SUCCESS);
  // Only the string buffer goes; the device object keeps its name until it is deleted.
  RtlFreeUnicodeString(&name);

  QXC::VirtualPdo pdo("VELORA_REALTIME_DEVICE", "", QXC::_Delegate<bool()>([] { return true; }), true);
  ASSERT_EQ(pdo.create(), 0);
  const int32_t before = service_->nodeCount();
  // Publishing itself succeeds. The failure happens later, when Windows adds the device, and shows
  // only in the reports and in the platform node's state.
  ASSERT_EQ(pdo.publish(false), 0);
  windows_.pnp().waitIdle();
  EXPECT_TRUE(reported(int32_t(0xD0191035), "Name collision"));
  EXPECT_TRUE(reported(int32_t(0xD0191035), "PciNode node creation failed"));
  EXPECT_EQ(service_->realTimeDevice(), nullptr);
  EXPECT_EQ(service_->nodeCount(), before);
  nt::DeviceNode* platform = windows_.pnp().nodeOf(pdo.deviceObject);
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->state, nt::DeviceNode::State::Failed);
  // Nothing is attached above the PDO after the failure, and its start event stays unset because
  // the device was never started.
  EXPECT_EQ(IoGetAttachedDevice(pdo.deviceObject), pdo.deviceObject);
  EXPECT_EQ(KeReadStateEvent(&pdo.startEvent), 0);
  pdo.unpublish();
  IoDeleteDevice(squatter);
}


// A filter above the system device that holds Windows' enumeration right
// after the driver answered its bus relations, before Windows sends the new
// children their first request.
struct RelationsGate {
  // Guards the three flags below; changed is notified when holding or open becomes true.
  std::mutex lock;
  std::condition_variable changed;
  // Only the first bus relations answer is held. Later enumerations, including the one that
  // removes the PDO, have to pass or the test would never end.
  bool armed = true;
  bool holding = false;
  bool open = false;
  // The device that the filter forwards to, set before the PDO is published.
  DEVICE_OBJECT* lower = nullptr;
};
// A dispatch routine is a plain function without a context argument, so it reaches the gate
// through this pointer. It must stay valid as long as the filter can receive requests.
RelationsGate* relationsGate = nullptr;

NTSTATUS gateDispatch(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // Read before the request is passed on: once the lower driver has completed it, neither the
  // request nor its stack location may be touched.
  const bool relations = location->MajorFunction == IRP_MJ_PNP &&
                         location->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
                         location->Parameters.QueryDeviceRelations.Type == BusRelations;
  IoSkipCurrentIrpStackLocation(irp);
  // The lower driver answers first and the thread blocks afterwards. The PDO is thus already in
  // the answer while the enumeration cannot yet act on it.
  const NTSTATUS status = IofCallDriver(relationsGate->lower, irp);
  if (relations) {
    std::unique_lock guard(relationsGate->lock);
    if (relationsGate->armed) {
      relationsGate->armed = false;
      relationsGate->holding = true;
      relationsGate->changed.notify_all();
      // Waiting releases the lock, which lets the test see holding and set open.
      relationsGate->changed.wait(guard, [] { return relationsGate->open; });
      relationsGate->holding = false;
    }
  }
  return status;
}

NTSTATUS gateEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  // A filter has to pass on each kind of request, so one routine serves the whole table.
  for (auto& routine : driver->MajorFunction) routine = gateDispatch;
  return STATUS_SUCCESS;
}

// Windows took the PDO from a relations answer but has not asked it anything
// yet: unpublish must wait for Windows to remove it, and the PDO must answer
// Windows until then.
TEST_F(VirtualPdoTest, UnpublishWaitsForAWindowsThatHoldsThePdoFromARelationsAnswer) {
  RelationsGate gate;
  relationsGate = &gate;
  windows_.io().registerDriver(u"QxRelationsGate", &gateEntry);
  ASSERT_EQ(windows_.io().loadDriver(u"QxRelationsGate"), STATUS_SUCCESS);
  DEVICE_OBJECT* filter = nullptr;
  ASSERT_EQ(IoCreateDevice(windows_.io().driver(u"QxRelationsGate"), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                           &filter),
            STATUS_SUCCESS);
  // Returns the device that was on top until now, which becomes the target of the filter's
  // forwarding.
  gate.lower = IoAttachDeviceToDeviceStack(filter, QXC::_kernel()->systemDeviceNode->deviceObject);
  ASSERT_NE(gate.lower, nullptr);
  // For a device created outside DriverEntry the I/O manager does not clear this flag, and nothing
  // can attach above the filter while it is set.
  filter->Flags &= ~DO_DEVICE_INITIALIZING;

  auto pdo = plain();
  DEVICE_OBJECT* device = pdo->deviceObject;
  ASSERT_EQ(pdo->publish(false), 0);
  {
    std::unique_lock guard(gate.lock);
    // From here on Windows has the PDO in its relations answer and is held in the filter.
    gate.changed.wait(guard, [&] { return gate.holding; });
  }
  KEVENT* removal = &pdo->removalEvent;
  std::atomic<bool> returned{false};
  bool removedFirst = false;
  // unpublish is expected to block until the gate opens, and this thread has to open it, so the
  // call runs on another one. The event is read straight after the return to show whether the
  // removal came first.
  std::thread owner([&] {
    pdo->unpublish();
    removedFirst = KeReadStateEvent(removal) != 0;
    returned = true;
  });
  // Either unpublish returned at once, or it waits for the removal.
  while (!returned.load() && nt::waiterCount(removal) == 0) std::this_thread::yield();
  {
    // The gate opens only after the owner was seen waiting or had returned; opening it earlier
    // could hide an unpublish that does not wait. The flag changes under the lock so that the
    // wake-up cannot be missed.
    std::lock_guard guard(gate.lock);
    gate.open = true;
  }
  gate.changed.notify_all();
  owner.join();
  EXPECT_TRUE(removedFirst) << "unpublish returned while Windows still held the PDO";
  windows_.pnp().waitIdle();
  EXPECT_EQ(windows_.pnp().nodeOf(device), nullptr);
  EXPECT_EQ(pdo->heldByWindows, 0);
  pdo.reset();

  // The filter goes after the PnP work is idle, detached first and then deleted. The global
  // pointer is cleared last, since gateDispatch reads it.
  IoDetachDevice(gate.lower);
  IoDeleteDevice(filter);
  relationsGate = nullptr;
}


// Windows keeps a PDO it reached past the wait for its removal: the object
// goes, the device stays with Windows and answers it until Windows removes it.
TEST_F(VirtualPdoTest, APdoThatWindowsKeepsIsLeftToWindowsUntilItsRemoval) {
  auto pdo = plain();
  DEVICE_OBJECT* device = pdo->deviceObject;
  ASSERT_EQ(pdo->publish(false), 0);
  windows_.pnp().waitIdle();
  ASSERT_NE(windows_.pnp().nodeOf(device), nullptr);
  // Windows is busy elsewhere: the enumeration that would remove the PDO waits.
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  // Occupies the PnP worker until release is set. The work item uses the three locals above by
  // reference, so the test must release it and wait for idle before it returns.
  windows_.dpcs().queueWork(
      [&] {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return release; });
      },
      nt::DpcEngine::Worker::Pnp);
  // The removal cannot happen while the worker is blocked, so unpublish has to end by its timeout.
  // It leaves heldByWindows at 1, where a completed removal leaves 0.
  QXC::whileAdvancing(machine_, [&] { pdo->unpublish(); }, 10'000'000);
  EXPECT_EQ(pdo->heldByWindows, 1);
  EXPECT_TRUE(reported(QXERROR_TIMEOUT, "Virtual PDO not removed by Windows"));
  // From here on device serves only as a key for nodeOf and is not dereferenced.
  pdo.reset();
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  windows_.pnp().waitIdle();
  EXPECT_EQ(windows_.pnp().nodeOf(device), nullptr) << "Windows removed the PDO it kept";
}

}  // namespace
}  // namespace orvane_test
