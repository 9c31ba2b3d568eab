// A network adapter by device name through the user-mode library: an I210
// on the simulated PC's PCI bus, given to the driver by Windows, opened
// shared and exclusively by an application.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "cpl/errorreport.h"
#include "devices/igb/igb_model.h"
#include "kksyslib/sysentry.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "net/switch.h"
#include "nt/io.h"
#include "nt/registry.h"
#include "nt/system.h"
#include "win32/device_io.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace orvane_test {
namespace {

constexpr uint8_t kSlot = 3;
constexpr const char* kDevice = "PCI\\VEN_8086&DEV_1533";
constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
const uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x27};

machine::MachineConfig nicMachine() {
  machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
  c.pciDevices = {devices::igb::pciSpec(devices::igb::i210Profile(), kSlot, 0xF0000000, 0xF0100000, 19)};
  return c;
}

nt::WindowsConfig nicWindows() {
  nt::WindowsConfig w;
  nt::PciFunction f;
  f.device = kSlot;
  f.vendorId = 0x8086;
  f.deviceId = 0x1533;
  f.classCode = 0x020000;
  f.service = u"OrvaneDrv";
  w.pciFunctions.push_back(f);
  return w;
}

bool reported(const char* text) {
  const int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) {
    if (std::string(QXC::ReportedErrors::recent(i).message) == text) return true;
  }
  return false;
}

std::string reports() {
  std::string all;
  const int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) all += std::string(QXC::ReportedErrors::recent(i).text) + "\n";
  return all;
}

class NetworkAppNic : public ::testing::Test {
 protected:
  void SetUp() override {
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    model_ = std::make_unique<devices::igb::IgbModel>(machine_, kSlot, devices::igb::i210Profile(), &wire_, kStationMac);
    windows_.registry().setDword(kClockKey, u"DisablePmTimer", 1);
    windows_.registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
    windows_.io().registerDriver(u"OrvaneDrv", &DriverEntry);
    windows_.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    app_ = win32::Process::create("app.exe", true);
    ticker_ = std::make_unique<QXC::Ticker>(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
    void* tables = nullptr;
    ASSERT_EQ(QX_activateDriver(&tables, 0), 0) << reports();
  }
  void TearDown() override {
    {
      win32::ProcessThread in(*app_);
      QX_closeDriver();
    }
    app_.reset();
    windows_.io().unloadAll();
    ticker_.reset();
    model_.reset();
    QXC::_systemStatus = nullptr;
    attachment_.reset();
  }

  machine::Machine machine_{nicMachine()};
  nt::Windows windows_{nicWindows()};
  net::Switch wire_;
  std::unique_ptr<devices::igb::IgbModel> model_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  std::unique_ptr<QXC::Ticker> ticker_;
};

QXNetworkAdapterConfig config(int32_t pools) {
  QXNetworkAdapterConfig c{};
  c.structSize = sizeof c;
  c.recvPoolLength = pools;
  c.sendPoolLength = pools;
  return c;
}

TEST_F(NetworkAppNic, SharedOpensMeetExclusiveOnesWithARefusal) {
  win32::ProcessThread in(*app_);
  QXNetworkAdapterConfig c = config(16);
  int32_t first = 0, second = 0, refused = 7;
  ASSERT_EQ(::QX_openNetworkAdapter(&first, kDevice, &c, QXF_SHARED | QXF_NO_LINK_WAIT), 0) << reports();
  ASSERT_EQ(::QX_openNetworkAdapter(&second, kDevice, &c, QXF_SHARED | QXF_NO_LINK_WAIT), 0) << reports();
  EXPECT_NE(first, second);
  // An exclusive open of a shared adapter is refused, as is a shared one
  // whose configuration differs.
  EXPECT_EQ(::QX_openNetworkAdapter(&refused, kDevice, &c, QXF_NO_LINK_WAIT | QXF_NO_CHECK), 0x10190000);
  EXPECT_EQ(refused, 0);
  QXNetworkAdapterConfig other = config(16);
  other.configFlags = QX_NETWORK_JUMBO_FRAMES;
  QXC::ReportedErrors::clear();
  EXPECT_NE(::QX_openNetworkAdapter(&refused, kDevice, &other, QXF_SHARED | QXF_NO_LINK_WAIT), 0);
  EXPECT_TRUE(reported("Network adapter configuration mismatch")) << reports();
  EXPECT_EQ(::QX_closeNetwork(second, 0), 0);
  EXPECT_EQ(::QX_closeNetwork(first, 0), 0);
  // Closed by every handle, the adapter can be opened exclusively; then a
  // shared open is refused.
  int32_t exclusive = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&exclusive, kDevice, &c, QXF_NO_LINK_WAIT), 0) << reports();
  EXPECT_EQ(::QX_openNetworkAdapter(&refused, kDevice, &c, QXF_SHARED | QXF_NO_LINK_WAIT | QXF_NO_CHECK), 0x10190000);
  EXPECT_EQ(::QX_closeNetwork(exclusive, 0), 0);
}

TEST_F(NetworkAppNic, ConfigurationCommandsAndEveryStatisticId) {
  win32::ProcessThread in(*app_);
  QXNetworkAdapterConfig c = config(16);
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kDevice, &c, QXF_SHARED | QXF_NO_LINK_WAIT), 0) << reports();
  uint8_t mac[6] = {};
  ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_GET_MAC_ADDRESS, mac, 0), 0);
  EXPECT_EQ(std::memcmp(mac, kStationMac, 6), 0) << "the address in the adapter's NVM";
  const QXIPConfig ip{{169, 254, 27, 1}, {255, 255, 0, 0}, {0, 0, 0, 0}};
  ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_SET_IP_CONFIG, const_cast<QXIPConfig*>(&ip), 0), 0) << reports();
  QXIPConfig back{};
  ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_GET_IP_CONFIG, &back, 0), 0);
  EXPECT_EQ(std::memcmp(&back, &ip, sizeof ip), 0);
  QXNetworkAdapterConfig read = config(0);
  ASSERT_EQ(::QX_getNetworkAdapterConfig(kDevice, &read, 0), 0) << reports();
  EXPECT_EQ(read.recvPoolLength, 0) << "left as the caller set it";
  // The gigabit driver's counters: every id but 10, 12, 18, 23 and 24.
  for (int32_t id = 1; id <= 25; ++id) {
    const bool answered = id != 10 && id != 12 && id != 18 && id != 23 && id != 24;
    uint64_t value = 0xDEAD;
    const int32_t code = ::QX_getNetworkStatistic(h, id, &value, QXF_NO_CHECK);
    EXPECT_EQ(code, answered ? 0 : 0x10550000) << "id " << id;
    if (answered) EXPECT_EQ(value, 0u) << "nothing counted yet, id " << id;
  }
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
}

}  // namespace
}  // namespace orvane_test
