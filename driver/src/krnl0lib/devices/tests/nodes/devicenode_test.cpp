// Device nodes in the service's set: their names and order, the numbering of
// equal hardware ids, which node of an equal key the set keeps, lookup by
// full name, instance path and partial names, claiming, the shared PnP
// device's ports, and the enumeration and device-information requests.
#include "device_fixture.h"

#include "cpl/stream.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "krnl0lib/devices/virtualpdo.h"
#include "krnl0lib/realtime/tests/core/test_waits.h"
#include "nt/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using QXC::DeviceNode;

class TestNode final : public QXC::WindowsNode {
 public:
  TestNode(const char* busText, const char* hardware, const char* instance, const char* place, uint32_t type = 0x2,
           uint32_t mark = 0)
      : type_(type) {
    registryMark = mark;
    _resort([&] {
      bus = QXC::_string<char>(busText);
      hardwareId = QXC::_string<char>(hardware);
      instanceId = QXC::_string<char>(instance);
      location = QXC::_string<char>(place);
    });
  }
  uint32_t getType() const override { return type_; }
  void switchBack() override { ++switchBacks; }
  int32_t startTracing() override {
    ++tracingStarts;
    return 0;
  }

  uint32_t type_;
  int switchBacks = 0;
  int tracingStarts = 0;
};

constexpr const char* kI210 = "VEN_8086&DEV_1533&SUBSYS_00008086&REV_03";
constexpr const char* kRealtek = "VEN_10EC&DEV_8168&SUBSYS_00011234&REV_06";
constexpr const char* kBoard = "VEN_1234&DEV_5678&SUBSYS_00000000&REV_01";
constexpr const char* kAsix = "VID_0B95&PID_1790&REV_0200";

class DeviceNodeTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // Made in the reverse of their sort order: the set sorts them.
    asix_.reset(new TestNode("USB", kAsix, "5&123&0&1", "00000000 00000001"));
    board_.reset(new TestNode("PCI", kBoard, "4&B0&0&0010", "00000003 00000000", 0x6));
    board_->driverKind = 12;
    realtek_.reset(new TestNode("PCI", kRealtek, "4&AAA&0&0008", "00000004 00000000"));
    second_.reset(new TestNode("PCI", kI210, "4&1A2B3C4D&0&00E8", "00000002 00000000", 0x6));
    first_.reset(new TestNode("PCI", kI210, "4&1A2B3C4D&0&00E0", "00000001 00000000", 0x6));
    ASSERT_EQ(QXC::_createInterfaceNodes(board_.get()), 0);
    service_->updateDevices();
  }
  void TearDown() override {
    board_->children.clear();
    first_.reset();
    second_.reset();
    realtek_.reset();
    board_.reset();
    asix_.reset();
    DeviceFixture::TearDown();
  }
  // The nodes of bus in set order, by full name.
  std::vector<std::string> namesOn(const char* bus) {
    std::vector<std::string> names;
    for (DeviceNode* node : service_->nodes) {
      if (std::strcmp(node->bus.c_str(), bus) == 0) names.push_back(node->fullName().c_str());
    }
    return names;
  }
  DeviceNode* interfaceNode(uint32_t index) {
    for (auto& child : board_->children) {
      if (static_cast<QXC::DeviceInterfaceNode*>(child.get())->index == index) return child.get();
    }
    return nullptr;
  }

  std::unique_ptr<TestNode> first_, second_, realtek_, board_, asix_;
};

TEST_F(DeviceNodeTest, NamesComposeThePartsAndTheSetSortsByKey) {
  EXPECT_STREQ(first_->fullName().c_str(), "PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\#01");
  EXPECT_STREQ(first_->instancePath().c_str(), "PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\4&1A2B3C4D&0&00E0");
  EXPECT_STREQ(first_->sortKey().c_str(),
               "PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\00000001 00000000\\4&1A2B3C4D&0&00E0\\");
  DeviceNode* port = interfaceNode(0x11);
  ASSERT_NE(port, nullptr);
  EXPECT_STREQ(port->location.c_str(), "00000003 00000000:00000011");
  EXPECT_STREQ(port->classList.c_str(), "MF");
  EXPECT_EQ(port->driverKind, 0x100Au);
  EXPECT_EQ(port->getType(), 0x101u);

  // Sorted by key byte by byte (the interfaces' ":" sorts before the
  // board's "\\"); equal hardware ids are numbered in that order, and the
  // interfaces of a board share its hardware and instance id, so each
  // counts as a first.
  const std::vector<std::string> expected = {
      "PCI\\VEN_10EC&DEV_8168&SUBSYS_00011234&REV_06\\#01",
      "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:00",
      "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:01",
      "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:02",
      "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:03",
      "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:10",
      "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:11",
      "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:12",
      "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:13",
      "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01",
      "PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\#01",
      "PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\#02",
  };
  EXPECT_EQ(namesOn("PCI"), expected);
}

TEST_F(DeviceNodeTest, OneKeyKeepsTheFirstNodeUnlessTheNewOneIsTheDriversOwn) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t mark;
    bool replaces;
  };
  const Case cases[] = {
      {"plain Windows node", 0x2, 0, false},
      {"switch node", 0xA, 0, false},
      {"PnP node", 0x6, 0, true},
      {"node of the driver's own", 0x1, 0, true},
      {"listed in the registry", 0x2, 1, true},
  };
  for (const Case& c : cases) {
    TestNode present("PCI", kRealtek, "7&7&7&7", "00000009 00000000");
    TestNode arriving("PCI", kRealtek, "7&7&7&7", "00000009 00000000", c.type, c.mark);
    EXPECT_EQ(service_->contains(&arriving), c.replaces) << c.what;
    EXPECT_EQ(service_->contains(&present), !c.replaces) << c.what;
  }
  // Neither node of the table is left in the set.
  EXPECT_EQ(namesOn("PCI").size(), 12u);
}

TEST_F(DeviceNodeTest, LookupByFullNameInstancePathAndPartialNames) {
  struct Case {
    const char* name;
    const char* bus;
    const char* className;
    int32_t code;
    DeviceNode* expected;  // null: no node
    const char* report;    // null: nothing reported
  };
  DeviceNode* mf11 = interfaceNode(0x11);
  DeviceNode* net2 = interfaceNode(0x02);
  const Case cases[] = {
      {"PCI\\VEN_8086&DEV_1533", "", "", 0x10530000, nullptr,
       "Multiple matches - more precise identification necessary"},
      {"PCI\\VEN_8086&DEV_1533\\#02", "", "", 0, second_.get(), nullptr},
      {"PCI\\VEN_8086&DEV_1533\\0", "", "", 0, first_.get(), nullptr},
      {"PCI\\VEN_8086&DEV_1533\\4&1A2B3C4D&0&00E8", "", "", 0, second_.get(), nullptr},
      {"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\#01", "", "", 0, first_.get(), nullptr},
      {"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\4&1A2B3C4D&0&00E8", "", "", 0, second_.get(), nullptr},
      {"PCI\\VEN_8086&DEV_1533&REV_03\\#02", "", "", 0, second_.get(), nullptr},
      {"PCI\\VEN_8086&DEV_1533&REV_04", "", "", 0x101F0000, nullptr, nullptr},
      {"VEN_10EC&DEV_8168", "", "", 0, realtek_.get(), nullptr},
      {"VEN_10EC&DEV_8168", "PCI", "", 0, realtek_.get(), nullptr},
      {"USB\\VID_0B95&PID_1790", "PCI", "", 0x101F0000, nullptr, "Device attached to wrong bus."},
      {"USB\\VID_0B95&PID_1790", "", "", 0, asix_.get(), nullptr},
      {"VID_0B95", "", "", 0, asix_.get(), nullptr},
      {"PCI\\VEN_1234&DEV_5678\\#01:11", "", "", 0, mf11, nullptr},
      {"PCI\\VEN_1234&DEV_5678:02", "", "", 0, net2, nullptr},
      {"PCI\\VEN_1234&DEV_5678:02", "", "MF", 0x101F0000, nullptr, nullptr},
      {"PCI\\VEN_1234&DEV_5678", "", "NET", 0x10530000, nullptr,
       "Multiple matches - more precise identification necessary"},
      {"PCI\\VEN_FFFF", "", "", 0x101F0000, nullptr, nullptr},
      {"COM7", "", "", 0x101F0000, nullptr, "Device name not valid"},
  };
  for (const Case& c : cases) {
    QXC::ReportedErrors::clear();
    DeviceNode* found = reinterpret_cast<DeviceNode*>(1);
    EXPECT_EQ(service_->findByName(&found, QXC::kMaskAll | 0x3, c.name, c.className, c.bus), c.code) << c.name;
    EXPECT_EQ(found, c.expected) << c.name;
    if (c.report != nullptr) {
      EXPECT_TRUE(reported(c.code, c.report)) << c.name;
    } else {
      EXPECT_EQ(QXC::ReportedErrors::count(), 0) << c.name;
    }
  }
}

TEST_F(DeviceNodeTest, TypeMasksSelectTheNodesALookupSees) {
  struct Case {
    int32_t mask;
    const char* name;
    DeviceNode* expected;
  };
  const Case cases[] = {
      {QXC::kMaskPnp, "PCI\\VEN_8086&DEV_1533\\#01", first_.get()},
      {QXC::kMaskPnp, "VEN_10EC&DEV_8168", nullptr},  // a plain Windows node
      {QXC::kMaskOwnAndPnp, "PCI\\VEN_1234&DEV_5678\\#01:10", interfaceNode(0x10)},
      {QXC::kMaskSwitch, "PCI\\VEN_8086&DEV_1533\\#01", nullptr},
  };
  for (const Case& c : cases) {
    DeviceNode* found = nullptr;
    service_->findByName(&found, c.mask, c.name, "", "");
    EXPECT_EQ(found, c.expected) << c.name << " mask " << c.mask;
  }
  // findNode looks among own and PnP nodes first, then among switch nodes.
  EXPECT_EQ(foundNode("PCI\\VEN_8086&DEV_1533\\#02"), second_.get());
  EXPECT_EQ(foundNode("VEN_10EC&DEV_8168"), nullptr);
}

TEST_F(DeviceNodeTest, ClaimingHandsOverThroughTheReleaseRequestAndSwitchesBackAfterTheLast) {
  TestNode& node = *realtek_;
  EXPECT_FALSE(node.claim(true, 0));
  EXPECT_TRUE(node.claim(true, 0));  // no release request: still in use
  EXPECT_EQ(node.claimBits, 1u);

  // The holder lets go when asked; the second claim then gets the node.
  int asked = 0;
  node.releaseRequest = QXC::_Delegate<void()>([&asked, &node] {
    ++asked;
    node.claim(false, 0);
  });
  EXPECT_EQ(node.switchBacks, 0);
  EXPECT_FALSE(node.claim(true, 0));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(node.releaseRequest.isDefault());
  EXPECT_EQ(node.switchBacks, 1);  // the holder's release was the last one

  // Another user bit is independent; the device goes back only after both.
  EXPECT_FALSE(node.claim(true, 3));
  EXPECT_TRUE(node.claim(false, 0));
  EXPECT_EQ(node.switchBacks, 1);
  node.holderClosure = QXC::_Delegate<void()>([] {});
  EXPECT_TRUE(node.claim(false, 3));
  EXPECT_EQ(node.switchBacks, 2);
  EXPECT_TRUE(node.holderClosure.isDefault());
  EXPECT_EQ(node.claimBits, 0u);
}

// Windows threads that claim a held node at the same time ask its holder
// one after the other: the holder is asked once, and only one of them gets
// the node.
TEST_F(DeviceNodeTest, ClaimsOfTwoWindowsThreadsAskTheHolderOnce) {
  TestNode& node = *realtek_;
  ASSERT_FALSE(node.claim(true, 0));
  std::atomic<int> asked{0};
  node.releaseRequest = QXC::_Delegate<void()>([&asked, &node] {
    if (++asked == 1) {
      // The holder takes its time to let go; a second claimer that does not
      // wait for the first would ask it again meanwhile (a hang guard, not a
      // timing condition of the result).
      const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (asked.load() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    }
    node.claim(false, 0);
  });
  std::atomic<int> stillInUse{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> claimers;
  for (int i = 0; i < 2; ++i) {
    claimers.emplace_back([&] {
      machine::ThreadAttachment attachment(0);
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      if (node.claim(true, 0)) ++stillInUse;
    });
  }
  for (std::thread& claimer : claimers) claimer.join();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(stillInUse.load(), 1) << "one claimer got the node";
  EXPECT_EQ(node.claimBits, 1u);
  EXPECT_TRUE(node.releaseRequest.isDefault());
}

TEST_F(DeviceNodeTest, PortsOfASharedPnpDevice) {
  struct Case {
    const char* what;
    int32_t port;
    int32_t code;
    const char* report;
  };
  std::vector<std::unique_ptr<QXC::PnpPort>> open;
  const Case cases[] = {
      {"first port claims the node", 0, 0, nullptr},
      {"another port shares the device", 7, 0, nullptr},
      {"the same port again", 7, 0x10190000, "This Port is used already"},
      {"past the last port", 8, 0x101F2000, "Invalid port number"},
      {"negative port", -1, 0x101F2000, "Invalid port number"},
  };
  for (const Case& c : cases) {
    QXC::ReportedErrors::clear();
    auto port = std::make_unique<QXC::PnpPort>(realtek_.get(), c.port);
    EXPECT_EQ(port->open(), c.code) << c.what;
    if (c.report != nullptr) {
      EXPECT_TRUE(reported(c.code, c.report)) << c.what;
    }
    if (c.code == 0) open.push_back(std::move(port));
  }
  ASSERT_EQ(service_->pnpDevices.size(), 1);
  EXPECT_EQ(open[0]->device.get(), open[1]->device.get());
  EXPECT_EQ(open[0]->device->usedPorts, 0x81u);
  EXPECT_EQ(realtek_->claimBits, 1u);

  // A node that someone else holds cannot get a device.
  EXPECT_FALSE(first_->claim(true, 0));
  QXC::ReportedErrors::clear();
  QXC::PnpPort refused(first_.get(), 0);
  EXPECT_EQ(refused.open(), 0x10191000);
  EXPECT_TRUE(reported(0x10191000, "Node already used."));
  EXPECT_TRUE(reported(0x10191000, "Failed to create PnpDevice"));
  EXPECT_EQ(service_->pnpDevices.size(), 1);
  first_->claim(false, 0);

  // The last port's end ends the device and its claim.
  open.clear();
  EXPECT_EQ(service_->pnpDevices.size(), 0);
  EXPECT_EQ(realtek_->claimBits, 0u);
  EXPECT_EQ(realtek_->switchBacks, 1);
}


// The card's last port closes while another port of it opens: the closing
// device, already without references, still holds the node's claim until its
// destructor lets go. The open waits for that (with a limit) instead of being
// refused "Node already used.".
TEST_F(DeviceNodeTest, APortOpenWaitsForTheClosingDeviceOfItsCard) {
  std::atomic<bool> dying{false}, letGo{false};
  class SlowlyClosingDevice : public QXC::PnpDevice {
   public:
    SlowlyClosingDevice(QXC::DeviceNode* node, std::atomic<bool>& dying, std::atomic<bool>& letGo)
        : PnpDevice(node), dying_(dying), letGo_(letGo) {}
    ~SlowlyClosingDevice() override {
      dying_ = true;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!letGo_.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    }

   private:
    std::atomic<bool>& dying_;
    std::atomic<bool>& letGo_;
  };
  class SlowlyClosingPort : public QXC::PnpPort {
   public:
    SlowlyClosingPort(QXC::DeviceNode* node, std::atomic<bool>& dying, std::atomic<bool>& letGo)
        : PnpPort(node, 0), dying_(dying), letGo_(letGo) {}
    QXC::PnpDevice* createDevice() override { return new SlowlyClosingDevice(node, dying_, letGo_); }

   private:
    std::atomic<bool>& dying_;
    std::atomic<bool>& letGo_;
  };

  auto last = std::make_unique<SlowlyClosingPort>(realtek_.get(), dying, letGo);
  ASSERT_EQ(last->open(), 0);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    last.reset();
    closed = true;
  });
  ASSERT_TRUE(QXC::eventually([&] { return dying.load(); }));
  // The closing device lets go a tenth of a second into the open's wait. The
  // loop that drives the virtual clock lets it go itself and holds the clock
  // until the device is gone, so a busy machine cannot run the open's whole
  // limit out while the closing thread waits for a core.
  const uint64_t letGoAt = machine_.clock().now() + machine::Clock::kUnitsPerSecond / 10;
  int32_t code = -1;
  bool sharedTheClosingDevice = true;
  QXC::ReportedErrors::clear();
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    machine::attachCurrentThread(0);
    QXC::PnpPort next(realtek_.get(), 1);
    code = next.open();
    if (code == 0) sharedTheClosingDevice = dynamic_cast<SlowlyClosingDevice*>(next.device.get()) != nullptr;
    machine::detachCurrentThread();
    opened = true;
  });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!opened.load() && std::chrono::steady_clock::now() < giveUp) {
    if (machine_.clock().now() >= letGoAt) letGo = true;
    if (!letGo.load() || closed.load()) machine_.clock().advance(10000);
    std::this_thread::yield();
  }
  letGo = true;
  opener.join();
  closer.join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(reported(0x10191000, "Node already used."));
  EXPECT_FALSE(sharedTheClosingDevice) << "the open made a device of its own";
  EXPECT_EQ(service_->pnpDevices.size(), 0);
  EXPECT_EQ(realtek_->claimBits, 0u);
}
TEST_F(DeviceNodeTest, EnumerationWalksTheSetByTypeClassAndOwnership) {
  struct Case {
    const char* type;
    int32_t index;
    int32_t flags;
    int32_t code;
    const char* name;
  };
  const Case cases[] = {
      {"", -1, 0, 0, ""},
      {"USB", 0, 0, 0, "USB\\VID_0B95&PID_1790&REV_0200\\#01"},
      {"usb", 0, 0, 0, "USB\\VID_0B95&PID_1790&REV_0200\\#01"},
      {"USB", 1, 0, 0x101F0000, ""},
      {"NET", 3, 0, 0, "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:03"},
      {"PCI", 0, 0x2000000, 0, "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:00"},
      {"PCI", 8, 0x2000000, 0, "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01"},
      {"PCI", 9, 0x2000000, 0, "PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\#01"},
      {"PCI", 0, 0x200000, 0, "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:00"},
  };
  win32::ProcessThread in(*app_);
  for (const Case& c : cases) {
    char name[256] = {};
    EXPECT_EQ(QXC::QX_enumDevices(c.type, c.index, name, c.flags), c.code) << c.type << " " << c.index;
    EXPECT_STREQ(name, c.name) << c.type << " " << c.index;
  }
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QXC::QX_enumDevices("", -2, nullptr, 0), 0x10062000);
  EXPECT_TRUE(reported(0x10062000, "Bad value for 2nd parameter 'index' (index < -1)"));

  char name[256] = {};
  EXPECT_EQ(QXC::QX_enumDevicesEx("NET", "PCI", 0, 1, name, 0), 0);
  EXPECT_STREQ(name, "PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01\\#01:01");
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QXC::QX_enumDevicesEx("", "", 0, 0, nullptr, 0), 0x10065000);
  EXPECT_TRUE(reported(0x10065000, "Bad value for 5th parameter 'pDeviceNameBuf' (pDeviceNameBuf == null)"));
  EXPECT_EQ(QXC::QX_enumDevicesEx("", "", 0x7777 | 0, 0, name, 0x40000000), 0x10113000);
  EXPECT_TRUE(reported(0x10113000, "Invalid handle for 3rd parameter 'hEnumerator'"));
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QXC::QX_getDevices("", "", 0, nullptr, nullptr, 0, 0), 0x10290000);
  EXPECT_TRUE(reported(0x10290000, "QX_getDevices returned an error"));
}

TEST_F(DeviceNodeTest, DeviceInformationIsTheSevenPartsLengthPrefixed) {
  win32::ProcessThread in(*app_);
  uint8_t buffer[512] = {};
  struct {
    const char* name;
    void* buffer;
    uint32_t size;
  } request{"PCI\\VEN_1234&DEV_5678\\#01:11", buffer, sizeof buffer};
  ASSERT_EQ(service_->getConfig(3, &request), 0);
  std::vector<std::string> parts;
  size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    uint32_t length;
    std::memcpy(&length, buffer + at, 4);
    ASSERT_LE(at + 4 + length, sizeof buffer);
    parts.emplace_back(reinterpret_cast<const char*>(buffer + at + 4), length);
    at += 4 + length;
  }
  const std::vector<std::string> expected = {"PCI",  kBoard, "4&B0&0&0010", "#01", "MF", "00000003 00000000:00000011",
                                             "11"};
  EXPECT_EQ(parts, expected);

  // A buffer too small for the parts gets what fits and nothing past it.
  uint8_t small[8];
  std::memset(small, 0xEE, sizeof small);
  request = {"PCI\\VEN_1234&DEV_5678\\#01:11", small, 6};
  ASSERT_EQ(service_->getConfig(3, &request), 0);
  const uint8_t head[6] = {3, 0, 0, 0, 'P', 'C'};
  EXPECT_EQ(std::memcmp(small, head, 6), 0);
  EXPECT_EQ(small[6], 0xEE);

  EXPECT_EQ(service_->getConfig(2, &request), 0x100A0000);
  request = {"PCI\\VEN_FFFF", buffer, sizeof buffer};
  EXPECT_EQ(service_->getConfig(3, &request), 0x101F0000);
}

TEST_F(DeviceNodeTest, TheRegistryDeviceListMarksSwitchNodesAsTheDriversOwn) {
  TestNode kept("PCI", "VEN_5555&DEV_0001&SUBSYS_00000000&REV_00", "6&6&6&6", "00000020 00000000", 0xA);
  TestNode listed("PCI", "VEN_5555&DEV_0002&SUBSYS_00000000&REV_00", "6&6&6&7", "00000021 00000000", 0xA);
  TestNode zero("PCI", "VEN_5555&DEV_0003&SUBSYS_00000000&REV_00", "6&6&6&8", "00000022 00000000", 0xA);
  TestNode pnp("PCI", "VEN_5555&DEV_0004&SUBSYS_00000000&REV_00", "6&6&6&9", "00000023 00000000", 0x6);
  const std::u16string key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\OrvaneDrv\\Devices";
  auto& registry = windows_.registry();
  registry.setDword(key, u"PCI\\VEN_5555&DEV_0001", 2);
  registry.setDword(key, u"PCI\\VEN_5555&DEV_0002", 1);
  registry.setDword(key, u"PCI\\VEN_5555&DEV_0003", 0);         // zero: not listed
  registry.setDword(key, u"PCI\\VEN_5555&DEV_0004", 1);         // not a switch node
  registry.setString(key, u"PCI\\VEN_5555&DEV_0003", u"1");     // replaced by text: ignored
  registry.setDword(key, u"PCI\\VEN_5555&DEV_00FF", 1);         // no such device: a warning only
  service_->updateDevices();
  EXPECT_EQ(kept.registryMark, 2u);
  EXPECT_EQ(listed.registryMark, 1u);
  EXPECT_EQ(zero.registryMark, 0u);
  EXPECT_EQ(pnp.registryMark, 0u);

  // Marked nodes count as the driver's own in an enumeration.
  win32::ProcessThread in(*app_);
  std::vector<std::string> own;
  for (int32_t index = 0;; ++index) {
    char name[256] = {};
    if (QXC::QX_enumDevices("PCI", index, name, 0x2000000) != 0) break;
    if (std::strstr(name, "VEN_5555") != nullptr) own.push_back(name);
  }
  const std::vector<std::string> expected = {"PCI\\VEN_5555&DEV_0001&SUBSYS_00000000&REV_00\\#01",
                                             "PCI\\VEN_5555&DEV_0002&SUBSYS_00000000&REV_00\\#01",
                                             "PCI\\VEN_5555&DEV_0004&SUBSYS_00000000&REV_00\\#01"};
  EXPECT_EQ(own, expected);
}

TEST_F(DeviceNodeTest, ParcelIdsAreAssignedToDevicesByName) {
  win32::ProcessThread in(*app_);
  struct Case {
    const char* what;
    bool out;  // with an out pointer: assign; without: remove
    const char* name;
    int32_t code;
    uint32_t id;  // written through the out pointer
    const char* report;
  };
  const Case cases[] = {
      {"first device", true, "PCI\\VEN_8086&DEV_1533\\#01", 0, 1, nullptr},
      {"the same device again", true, "PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\#01", 0, 1, nullptr},
      {"second device", true, "PCI\\VEN_8086&DEV_1533\\#02", 0, 2, nullptr},
      {"unknown device", true, "PCI\\VEN_FFFF", 0x101F0000, 0xAAAA, "QX_installParcelDevice returned an error"},
      {"empty name", true, "", 0x10062000, 0xAAAA,
       "Bad value for 2nd parameter 'pDeviceName' (pDeviceName == null || *pDeviceName == '"},
      {"removal", false, "PCI\\VEN_8086&DEV_1533\\#01", 0, 0, nullptr},
      {"removal of an unknown device", false, "USB\\VID_FFFF", 0x101F0000, 0, "QX_installParcelDevice returned an error"},
      {"a plain Windows node has no parcel id", true, "VEN_10EC&DEV_8168", 0x101F0000, 0xAAAA, nullptr},
      {"a new device searches on from the last id", true, "PCI\\VEN_1234&DEV_5678\\#01:10", 0, 3, nullptr},
      {"the removed device comes back with the next id", true, "PCI\\VEN_8086&DEV_1533\\#01", 0, 4, nullptr},
  };
  for (const Case& c : cases) {
    QXC::ReportedErrors::clear();
    uint32_t id = 0xAAAA;
    EXPECT_EQ(QXC::QX_installParcelDevice(c.out ? &id : nullptr, c.name, 0), c.code) << c.what;
    if (c.out) {
      EXPECT_EQ(id, c.id) << c.what;
    }
    if (c.report != nullptr) {
      EXPECT_TRUE(reported(c.code, c.report)) << c.what;
    }
  }
  EXPECT_EQ(QXC::QX_installParcelDevice(nullptr, nullptr, 0), 0x10062000);
  EXPECT_EQ(first_->parcelId, 4);
  EXPECT_EQ(second_->parcelId, 2);
  EXPECT_EQ(interfaceNode(0x10)->parcelId, 3);
  EXPECT_EQ(realtek_->parcelId, 0);

  // Starting the tracing of an id reaches its device; negative ids count
  // from 256.
  struct Start {
    int32_t id;
    int32_t code;
    int firstStarts;
  };
  for (const Start& s : {Start{4, 0, 1}, Start{4 - 256, 0, 2}, Start{1, 0x101F0000, 2}, Start{256, 0x101F0000, 2},
                         Start{-257, 0x101F0000, 2}}) {
    EXPECT_EQ(QXC::QX_startParcelDevice(s.id, 0), s.code) << s.id;
    EXPECT_EQ(first_->tracingStarts, s.firstStarts) << s.id;
  }

  // 255 ids at most: the next device finds none until one is given back.
  std::vector<std::unique_ptr<TestNode>> many;
  for (int i = 0; i < 252; ++i) {
    char hardware[64];
    std::snprintf(hardware, sizeof hardware, "VEN_AAAA&DEV_%04X&SUBSYS_00000000&REV_00", i);
    many.emplace_back(new TestNode("PCI", hardware, "9&9&9&9", "00000010 00000000", 0x6));
  }
  std::vector<uint32_t> ids;
  for (int i = 0; i < 252; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "PCI\\VEN_AAAA&DEV_%04X", i);
    uint32_t id = 0;
    ASSERT_EQ(QXC::QX_installParcelDevice(&id, name, 0), 0) << name;
    ids.push_back(id);
  }
  EXPECT_EQ(ids.front(), 5u);
  EXPECT_EQ(ids[250], 255u);
  EXPECT_EQ(ids[251], 1u);  // wrapped round past 0 to the first free
  uint32_t id = 0;
  EXPECT_EQ(QXC::QX_installParcelDevice(&id, "PCI\\VEN_1234&DEV_5678\\#01:11", 0x40000000), 0x10190000);
  EXPECT_EQ(interfaceNode(0x11)->parcelId, 0);

  // A device that goes gives its id back; starting that id finds nothing.
  const uint32_t freed = many[100]->parcelId;
  many[100].reset();
  EXPECT_EQ(QXC::QX_startParcelDevice(int32_t(freed), 0x40000000), 0x101F0000);
  EXPECT_EQ(QXC::QX_installParcelDevice(&id, "PCI\\VEN_1234&DEV_5678\\#01:11", 0), 0);
  EXPECT_EQ(id, freed);
}

// Instance suffixes are decimal: the instance text "7" means instance 8,
// which the eighth node of an id carries as #08.
TEST_F(DeviceNodeTest, InstanceNumbersReadDecimal) {
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (int i = 0; i < 9; ++i) {
    const std::string instance = "7&77&0&" + std::to_string(10 + i);
    nodes.emplace_back(new TestNode("PCI", "VEN_ABCD&DEV_0002", instance.c_str(), "00000010 00000000"));
  }
  service_->updateDevices();
  struct Case {
    const char* name;
    int index;  // of the node found
  } cases[] = {
      {"PCI\\VEN_ABCD&DEV_0002\\7", 7},
      {"PCI\\VEN_ABCD&DEV_0002\\8", 8},
      {"PCI\\VEN_ABCD&DEV_0002\\#08", 7},
  };
  for (const Case& c : cases) {
    DeviceNode* found = nullptr;
    ASSERT_EQ(service_->findByName(&found, 0x2, c.name, "", ""), 0) << c.name;
    EXPECT_EQ(found, nodes[size_t(c.index)].get()) << c.name;
    EXPECT_STREQ(found->instanceNumber.c_str(), c.index == 7 ? "#08" : "#09") << c.name;
  }
}

// The name buffer holds kDeviceNameBufferSize bytes: a longer full name is
// refused with the buffer code and nothing is written past the buffer.
TEST_F(DeviceNodeTest, ANameLongerThanTheNameBufferIsRefused) {
  const std::string longId = "VEN_ABCD&DEV_0001&" + std::string(QXC::kDeviceNameBufferSize, 'X');
  TestNode longNode("ROOT", longId.c_str(), "0000", "00000009 00000000");
  service_->updateDevices();
  win32::ProcessThread in(*app_);
  std::vector<char> name(QXC::kDeviceNameBufferSize + 64, '#');
  int32_t code = 0;
  for (int32_t index = 0; code == 0; ++index) {
    std::fill(name.begin(), name.end(), '#');
    code = QXC::QX_enumDevices("ROOT", index, name.data(), 0x40000000);
    if (code == 0) {
      EXPECT_LT(std::strlen(name.data()), size_t(QXC::kDeviceNameBufferSize));
    }
  }
  EXPECT_EQ(code, int32_t(0x101A0000));
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return c == '#'; })) << "nothing written";
}

}  // namespace
}  // namespace orvane_test
