// Device-node structures changed on several threads at once: the switch-node
// trees attached, refreshed and removed while lookups hold their nodes, and
// ports of a shared PnP device opened while its last port lets it go.
#include "switch_fixture.h"

#include "clocks/clock_fixture.h"
#include "krnl0lib/devices/virtualpdo.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;

constexpr uint8_t kSlot = 3;
constexpr const char* kDevice = "PCI\\VEN_8086&DEV_1533";
constexpr int kRounds = 40;
constexpr int kLookupsPerRound = 200;
constexpr int kOpensPerThread = 400;

class DeviceNodeRaceTest : public SwitchFixture<DeviceNodeRaceTest> {
 public:
  static machine::MachineConfig machineConfig() { return i210Machine(kSlot); }
  static nt::WindowsConfig windowsConfig() { return windowsNicConfig(machineConfig()); }
};

// A node of the driver's own whose devices are shared by their ports; it
// hands nothing back to Windows when its last claim goes.
class SharedNode final : public DeviceNode {
 public:
  uint32_t getType() const override { return kNodeOwn; }
};

// A thread of the fixture's application on the Windows processor.
template <typename Body>
std::thread windowsThread(win32::Process& process, Body body) {
  return std::thread([&process, body] {
    machine::ThreadAttachment attached(0);
    win32::ProcessThread in(process);
    body();
  });
}

TEST_F(DeviceNodeRaceTest, LookupsHoldTheirSwitchNodeWhileTheTreesAreRebuiltAndRemoved) {
  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, wrongNode{0};
  // Looks the function's switch node up, reads it, lets it go.
  auto lookups = [&] {
    while (!stop.load()) {
      for (int i = 0; i < kLookupsPerRound; ++i) {
        DeviceNode* node = nullptr;
        if (service_->findByName(&node, kMaskSwitch, kDevice, "", "") != 0) continue;
        ++found;
        auto* switchNode = static_cast<SwitchNode*>(node);
        if (switchNode->getType() != uint32_t(kNodeWindows | kNodeSwitch) ||
            std::strstr(switchNode->switchedIdBase.c_str(), "VEN_8086&DEV_1533") == nullptr)
          ++wrongNode;
        node->releaseReference();
      }
      std::this_thread::yield();
    }
  };
  // Opens attach the trees from several threads at once.
  auto attaches = [&] {
    while (!stop.load()) {
      service_->attachRootSwitchNodes();
      std::this_thread::yield();
    }
  };
  std::vector<std::thread> threads;
  threads.push_back(windowsThread(*app_, lookups));
  threads.push_back(windowsThread(*app_, lookups));
  threads.push_back(windowsThread(*app_, attaches));
  threads.push_back(windowsThread(*app_, attaches));
  // The rounds go on until the lookups have found the node at least once
  // (bounded): a host that starts the threads late must not leave them
  // nothing to race with.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < kRounds || (found.load() == 0 && std::chrono::steady_clock::now() < giveUp); ++round) {
    service_->removeSwitchNodes();
    std::this_thread::yield();
    service_->attachRootSwitchNodes();
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrongNode.load(), 0);
  EXPECT_GT(found.load(), 0) << "the lookups never found the node: nothing raced";
  // Afterwards one tree stands for the function, found once.
  EXPECT_EQ(service_->attachRootSwitchNodes(), 0);
  DeviceNode* node = nullptr;
  ASSERT_EQ(service_->findByName(&node, kMaskSwitch, kDevice, "", ""), 0);
  node->releaseReference();
}

TEST_F(DeviceNodeRaceTest, PortsOpenWhileTheLastPortOfTheSharedDeviceLetsItGo) {
  // An open that waits for another to find or make the device waits on the clock.
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  auto* node = new SharedNode;
  std::atomic<int> opened{0}, wrongCode{0};
  // Each thread opens and closes its own port of the node's shared device.
  auto opens = [&](int32_t port) {
    for (int i = 0; i < kOpensPerThread; ++i) {
      _Ptr<PnpPort> held(new PnpPort(node, port));
      const int32_t code = held->open();
      if (code == 0) {
        ++opened;
        // The device this port shares is a live one, listed with the service.
        if (!held->device || held->device->node != node ||
            __atomic_load_n(&held->device->refCount, __ATOMIC_ACQUIRE) < 1)
          ++wrongCode;
      } else if (code != int32_t(qxErrorCode(QXERROR_ALREADY_IN_USE, 1))) {
        // Refused only while the other port's device is still on its way out.
        ++wrongCode;
      }
    }
  };
  std::thread first = windowsThread(*app_, [&] { opens(0); });
  std::thread second = windowsThread(*app_, [&] { opens(1); });
  first.join();
  second.join();
  EXPECT_EQ(wrongCode.load(), 0);
  EXPECT_GT(opened.load(), 0);
  EXPECT_TRUE(service_->pnpDevices.empty()) << "a device outlived its last port";
  node->releaseReference();
}

// A port that makes its device only once the other port of the node has come
// to make one as well (or a second has passed): two opens that both found no
// device meet here.
class MeetingPort final : public PnpPort {
 public:
  MeetingPort(DeviceNode* node, int32_t port, std::atomic<int>* making) : PnpPort(node, port), making_(making) {}
  PnpDevice* createDevice() override {
    making_->fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (making_->load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return new PnpDevice(node);
  }

 private:
  std::atomic<int>* making_;
};

TEST_F(DeviceNodeRaceTest, TwoPortsOpenedAtOnceOnAnUnclaimedNodeShareOneDevice) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  auto* node = new SharedNode;
  std::atomic<int> making{0};
  int32_t codes[2] = {-1, -1};
  _Ptr<PnpPort> ports[2];
  auto opens = [&](int32_t port) {
    ports[port] = _Ptr<PnpPort>(new MeetingPort(node, port, &making));
    codes[port] = ports[port]->open();
  };
  std::thread first = windowsThread(*app_, [&] { opens(0); });
  std::thread second = windowsThread(*app_, [&] { opens(1); });
  first.join();
  second.join();
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 0) << "the second open found the node claimed by the first one's own device";
  EXPECT_EQ(making.load(), 1) << "one device for the node";
  if (codes[0] == 0 && codes[1] == 0) EXPECT_EQ(ports[0]->device.get(), ports[1]->device.get());
  ports[0].reset();
  ports[1].reset();
  EXPECT_TRUE(service_->pnpDevices.empty()) << "a device outlived its last port";
  node->releaseReference();
}

}  // namespace
}  // namespace orvane_test
