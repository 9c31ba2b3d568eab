// The XHCI controller's handle and the USB3 Vision interface on it keep the
// controller's PCI node alive while they use it: a node that its owner gives
// up meanwhile (Windows removed the device, the driver unloads) is freed only
// when the last of them goes, on a Windows thread even when they go at task
// level.
#include "u3v_camera_fixture.h"

#include "kernel/pcinode.h"
#include "krnl0lib/devices/xhci/krnlxhcicontroller.h"

#include <atomic>
#include <thread>

namespace orvane_test {
namespace {

// A PCI node, without hardware behind it, that tells when it is freed.
class WatchedPciNode final : public QXC::PciNode {
 public:
  explicit WatchedPciNode(std::atomic<bool>* freed) : PciNode(static_cast<DEVICE_OBJECT*>(nullptr)), freed_(freed) {}
  ~WatchedPciNode() override { *freed_ = true; }

 private:
  std::atomic<bool>* freed_;
};

// Nodes are made and dropped on Windows threads, as the running system
// does.
class U3vNodeHold : public U3vSystemFixture {
 protected:
  // The node as a lookup hands it out: the owner's reference and the
  // caller's own.
  QXC::PciNode* heldNode() {
    QXC::PciNode* node = nullptr;
    run([&] { node = new WatchedPciNode(&freed_); });
    __atomic_add_fetch(&node->references, 1, __ATOMIC_ACQ_REL);
    return node;
  }
  void drop(QXC::PciNode* node) {
    run([&] { node->releaseReference(); });
  }
  // Whether the node is freed while the application's action thread runs;
  // bounded.
  bool freedSoon() {
    onThisThread([&] {
      for (int round = 0; round < 100000 && !freed_; ++round) std::this_thread::yield();
    });
    return freed_;
  }

  std::atomic<bool> freed_{false};
};

TEST_F(U3vNodeHold, TheControllerHandleKeepsItsNodeUntilTheHandleCloses) {
  QXC::PciNode* node = heldNode();
  int32_t handle = 0;
  inTask([&] {
    QXC::KrnlXhciController* object = nullptr;
    ASSERT_EQ(QXC::_allocHandle<QXC::KrnlXhciController>(&object, QXC::_string<char>(), 0u, node), 0);
    handle = object->getHandle();
  });
  ASSERT_NE(handle, 0);
  // The lookup's reference goes once the handle is made.
  drop(node);
  // Windows removes the device: the owner's reference goes.
  drop(node);
  ASSERT_FALSE(freed_) << "the node went while the controller's handle still names it";
  EXPECT_EQ(__atomic_load_n(&node->references, __ATOMIC_ACQUIRE), 1);

  int32_t closed = -1;
  {
    win32::ProcessThread in(*app_);
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    closed = ::QX_closeHandle(handle, QX_FLAG_QUIET);
  }
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(freedSoon()) << "the handle kept the node after it closed";
}

TEST_F(U3vNodeHold, TheInterfaceKeepsItsControllersNodeUntilItGoes) {
  QXC::PciNode* node = heldNode();
  auto* iface = new QXC::U3VInterface(node);
  // The caller's reference goes once the interface is made.
  drop(node);
  // Windows removes the device: the owner's reference goes.
  drop(node);
  ASSERT_FALSE(freed_) << "the node went while the interface still filters by it";
  // Discovery still runs on the interface of a removed controller: no USB
  // device has the node for a parent.
  int32_t refreshed = -1;
  inTask([&] { refreshed = iface->refresh(0); });
  EXPECT_EQ(refreshed, 0);
  EXPECT_EQ(iface->getDeviceCount(), 0);
  EXPECT_FALSE(freed_);
  run([&] { delete iface; });
  EXPECT_TRUE(freed_) << "the interface kept the node after it went";
}

}  // namespace
}  // namespace orvane_test
