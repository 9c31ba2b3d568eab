// Each Intel controller variant on its register model, handed to the driver by
// Windows and opened by an application through the user-mode library by its
// device name: the PCI node takes the driver kind from the device table, the
// adapter factory picks the family's driver, the driver finds the variant's
// NVM and PHY (I211 iNVM, the I225/I226 GPY211 over MMD, an SPI EEPROM, an
// SGMII PHY on the external MDIO bus, the X540 and X550 copper PHYs), the link
// comes up, and frames go both ways through the QX_ packet calls. The E810 is
// opened asking for PTP time stamps and both pauses: the open starts its PHY
// timer and the link carries the pauses.
#include "devices/ice/ice_model.h"
#include "devices/ice/ice_registers.h"
#include "devices/igb/igb_model.h"
#include "devices/ixgbe/ixgbe_model.h"
#include "krnl0lib/intel/ice/iceregs.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/network/tests/network_app_nic_fixture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

constexpr int32_t kUser = QXF_USER_EXEC;
constexpr int kFrames = 20;
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
constexpr uint16_t kTestType = 0x88B5;

struct Variant {
  NicBoard board;
  uint32_t configFlags;
  uint32_t connectionParams;
  uint32_t speed;  // the speed bit of the link word
  // What the open left in the model, checked after the frames.
  std::function<void(devices::PciNicModel&)> check;
  // With pauses asked for: the pause time and refresh the open chose, and
  // what the controller was given for an application's pause and refresh.
  uint32_t defaultPause = 0, defaultRefresh = 0;
  std::function<void(devices::PciNicModel&, uint32_t pause, uint32_t refresh)> pauseProgrammed = nullptr;
};

NicBoard igbBoard(const char* name, const char* device, uint16_t deviceId) {
  return {name, device,
          [deviceId] { return devices::igb::pciSpec(*devices::igb::findProfile(deviceId), kSlot, 0xF0000000, 0xF0100000, 19); },
          [deviceId](machine::Machine& m, net::Switch* wire) -> std::unique_ptr<devices::PciNicModel> {
            return std::make_unique<devices::igb::IgbModel>(m, kSlot, *devices::igb::findProfile(deviceId), wire,
                                                            kStationMac);
          }};
}

// The two I350 variants share the I350's id: the profile is named.
NicBoard igbBoard(const char* name, const char* device, const devices::igb::IgbProfile& (*profile)()) {
  return {name, device, [profile] { return devices::igb::pciSpec(profile(), kSlot, 0xF0000000, 0xF0100000, 19); },
          [profile](machine::Machine& m, net::Switch* wire) -> std::unique_ptr<devices::PciNicModel> {
            return std::make_unique<devices::igb::IgbModel>(m, kSlot, profile(), wire, kStationMac);
          }};
}

const devices::igb::IgbProfile& profileNamed(const char* name) {
  for (const devices::igb::IgbProfile* p : devices::igb::allProfiles()) {
    if (std::string(p->name) == name) return *p;
  }
  ADD_FAILURE() << "no igb profile " << name;
  return devices::igb::i350Profile();
}
const devices::igb::IgbProfile& spiProfile() { return profileNamed("I350_SPI_EEPROM"); }
const devices::igb::IgbProfile& sgmiiProfile() { return profileNamed("I350_SGMII_MDIO"); }

NicBoard ixgbeBoard(const char* name, const char* device, const devices::ixgbe::IxgbeProfile& (*profile)()) {
  return {name, device, [profile] { return devices::ixgbe::pciSpec(profile(), kSlot, 0xF0000000, 0xF0100000, 19); },
          [profile](machine::Machine& m, net::Switch* wire) -> std::unique_ptr<devices::PciNicModel> {
            return std::make_unique<devices::ixgbe::IxgbeModel>(m, kSlot, profile(), wire, kStationMac);
          }};
}

NicBoard e810Board() {
  return {"E810", "PCI\\VEN_8086&DEV_1592", [] { return devices::ice::pciSpec(kSlot, 0xE0000000, 0xE1000000, 19); },
          [](machine::Machine& m, net::Switch* wire) -> std::unique_ptr<devices::PciNicModel> {
            return std::make_unique<devices::ice::IceModel>(m, kSlot, wire, kStationMac);
          }};
}

// The I225/I226 advertisement of 2.5 Gbit/s lives in MMD device 7: register
// 13 names the device, then switches register 14 to data (0x4000 | device).
void reachedThroughMmd(devices::PciNicModel& model) {
  bool mmdData = false;
  for (const auto& a : static_cast<devices::igb::IgbModel&>(model).phyAccesses()) {
    mmdData = mmdData || (a.write && a.reg == 13 && a.value == 0x4007);
  }
  EXPECT_TRUE(mmdData) << "the PHY was reached through MMD";
}

// The SGMII PHY answers only at its external MDIO address.
void reachedOverExternalMdio(devices::PciNicModel& model) {
  EXPECT_FALSE(static_cast<devices::igb::IgbModel&>(model).phyAccesses().empty());
}

// The pause time goes into both halves of FCTTV, the refresh into FCRTV.
void igbPauseProgrammed(devices::PciNicModel& model, uint32_t pause, uint32_t refresh) {
  auto& igb = static_cast<devices::igb::IgbModel&>(model);
  EXPECT_EQ(igb.peek(devices::igb::kFcttv), pause * 0x10001) << "pause time";
  EXPECT_EQ(igb.peek(devices::igb::kFcrtv), refresh) << "refresh time";
}

// Set MAC Config carries the pause quanta and the refresh threshold.
void e810PauseProgrammed(devices::PciNicModel& model, uint32_t pause, uint32_t refresh) {
  const std::vector<uint8_t> command =
      static_cast<devices::ice::IceModel&>(model).lastCommand(devices::ice::kSetMacConfig);
  ASSERT_EQ(command.size(), 32u);
  EXPECT_EQ(uint32_t(command[20] | command[21] << 8), pause) << "pause quanta";
  EXPECT_EQ(uint32_t(command[22] | command[23] << 8), refresh) << "refresh threshold";
}

void phyTimerRuns(devices::PciNicModel& model) {
  auto& ice = static_cast<devices::ice::IceModel&>(model);
  EXPECT_EQ(ice.phyRegister(devices::ice::kPhyTimerStart), 1u) << "the PHY timer runs";
  EXPECT_EQ(ice.peek(devices::ice::kGltsynEna0), 1u) << "time sync enabled";
}

const std::vector<Variant>& variants() {
  using QXC::kLink100G;
  using QXC::kLink10G;
  using QXC::kLink1G;
  using QXC::kLink2500M;
  // The same two bits in the igbe and E810 link words.
  using QXC::I100Gbe::kLinkRxPause;
  using QXC::I100Gbe::kLinkTxPause;
  static const std::vector<Variant> all = {
      {igbBoard("I211", "PCI\\VEN_8086&DEV_1539", 0x1539), 0, QXC::NetAdapterConfig::kFlowControlBits,
       kLink1G | kLinkTxPause | kLinkRxPause, nullptr, 0x680, 0x340, igbPauseProgrammed},
      {igbBoard("I225", "PCI\\VEN_8086&DEV_15F3", 0x15F3), 0, 0, kLink2500M, reachedThroughMmd},
      {igbBoard("I226", "PCI\\VEN_8086&DEV_125B", 0x125B), 0, 0, kLink2500M, reachedThroughMmd},
      {igbBoard("I226K", "PCI\\VEN_8086&DEV_3102", 0x3102), 0, 0, kLink2500M, reachedThroughMmd},
      {igbBoard("I350SpiEeprom", "PCI\\VEN_8086&DEV_1521", spiProfile), 0, 0, kLink1G, nullptr},
      {igbBoard("I350SgmiiMdio", "PCI\\VEN_8086&DEV_1521", sgmiiProfile), 0, 0, kLink1G, reachedOverExternalMdio},
      {ixgbeBoard("X540T", "PCI\\VEN_8086&DEV_1560", devices::ixgbe::x540tProfile), 0, 0, kLink10G, nullptr},
      {ixgbeBoard("X550", "PCI\\VEN_8086&DEV_1563", devices::ixgbe::x550Profile), 0, 0, kLink10G, nullptr},
      {ixgbeBoard("X550T", "PCI\\VEN_8086&DEV_15D1", devices::ixgbe::x550tProfile), 0, 0, kLink10G, nullptr},
      {e810Board(), QX_NETWORK_PTP_TIMESTAMP, QXC::NetAdapterConfig::kFlowControlBits,
       kLink100G | kLinkTxPause | kLinkRxPause, phyTimerRuns, 0xFFFF, 0x7FFF, e810PauseProgrammed},
  };
  return all;
}

// The far end of the wire: counts what reaches it.
struct CountingStation : net::SwitchPort {
  void deliver(const uint8_t*, uint32_t length) override {
    if (length >= 14) received.fetch_add(1);
  }
  std::atomic<int> received{0};
};

std::vector<uint8_t> frame(const uint8_t* to, const uint8_t* from, int number) {
  std::vector<uint8_t> f(60, 0);
  std::memcpy(f.data(), to, 6);
  std::memcpy(f.data() + 6, from, 6);
  f[12] = uint8_t(kTestType >> 8);
  f[13] = uint8_t(kTestType);
  std::memcpy(f.data() + 14, &number, sizeof number);
  return f;
}

// The parameter is read before the fixture's machine is built: the
// parameter interface comes first among the bases.
class IntelVariantApp : public ::testing::WithParamInterface<const Variant*>, public NetworkAppNic {
 protected:
  IntelVariantApp() : NetworkAppNic(GetParam()->board) {}
  const Variant& variant() const { return *GetParam(); }
};

TEST_P(IntelVariantApp, AnApplicationOpensItByNameAndFramesGoBothWays) {
  CountingStation station;
  const int stationPort = wire_.attach(&station);
  int32_t h = 0;
  {
    win32::ProcessThread in(*app_);
    QXNetworkAdapterConfig c = config(64);
    c.configFlags = variant().configFlags;
    c.connectionParams = variant().connectionParams;
    ASSERT_EQ(::QX_openNetworkAdapter(&h, board_.device, &c, QXF_NO_LINK_WAIT), 0) << reports();
    uint8_t mac[6] = {};
    ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_GET_MAC_ADDRESS, mac, 0), 0);
    EXPECT_EQ(std::memcmp(mac, kStationMac, 6), 0) << "the controller's own address";
    QXNetworkAdapterState state{};
    state.structSize = sizeof state;
    for (int i = 0; i < 2000 && (state.linkState & QXC::kLinkUp) == 0; ++i) {
      ASSERT_EQ(::QX_getNetworkAdapterState(h, &state, 0), 0);
      usleep(1000);
    }
    ASSERT_EQ(state.linkState & QXC::kLinkUp, QXC::kLinkUp) << "the link came up";
    EXPECT_EQ(state.linkState & variant().speed, variant().speed) << std::hex << state.linkState;
  }

  // The application sends kFrames and takes what the far end sends until it
  // has kFrames; the far end keeps sending until then (bounded).
  std::atomic<int> sent{0}, received{0};
  std::atomic<bool> done{false};
  std::thread application([&] {
    win32::ProcessThread in(*app_);
    // Bounded by the host's clock: a loaded machine gets 30 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((sent < kFrames || received < kFrames) && std::chrono::steady_clock::now() < until) {
      if (sent < kFrames) {
        QXNetworkPacket p{24, 0, 0, 0};
        if (::QX_requestNetworkPacket(h, &p, kUser | QXF_NO_CHECK) == 0) {
          const std::vector<uint8_t> f = frame(kPeerMac, kStationMac, sent);
          std::memcpy(reinterpret_cast<void*>(p.pData), f.data(), f.size());
          p.length = int32_t(f.size());
          if (::QX_sendNetworkPacket(h, &p, kUser | QXF_NO_CHECK) == 0) ++sent;
        }
      }
      QXNetworkPacket r{24, 0, 0, 0};
      if (::QX_recvNetworkPacket(h, &r, kUser | QXF_NO_CHECK) == 0) {
        uint16_t type = 0;
        std::memcpy(&type, reinterpret_cast<const uint8_t*>(r.pData) + 12, 2);
        if (r.length >= 60 && type == uint16_t(kTestType >> 8 | kTestType << 8)) ++received;
        ::QX_releaseNetworkPacket(h, &r, kUser | QXF_NO_CHECK);
      }
      std::this_thread::yield();
    }
    done = true;
  });
  // Until the application has its frames (it gives up after 30 s).
  for (int n = 0; !done; ++n) {
    const std::vector<uint8_t> f = frame(kStationMac, kPeerMac, n);
    wire_.transmit(stationPort, f.data(), uint32_t(f.size()));
    usleep(200);
  }
  application.join();
  for (int n = 0; n < 10000 && station.received < kFrames; ++n) usleep(1000);
  EXPECT_EQ(sent.load(), kFrames);
  EXPECT_EQ(received.load(), kFrames) << "frames reached the application";
  EXPECT_GE(station.received.load(), kFrames) << "frames reached the wire";
  if (variant().check) variant().check(*model_);

  win32::ProcessThread in(*app_);
  if (variant().pauseProgrammed) {
    // The pause set-up of the open filled in the controller's defaults.
    QXNetworkFlowControlConfig fc{};
    fc.structSize = sizeof fc;
    ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_GET_FLOW_CONTROL, &fc, 0), 0) << reports();
    EXPECT_EQ(fc.pauseTimeQuanta, variant().defaultPause);
    EXPECT_EQ(fc.refreshTimeQuanta, variant().defaultRefresh);
    EXPECT_GT(fc.highThreshold, fc.lowThreshold);
    EXPECT_GT(fc.lowThreshold, 0);
    variant().pauseProgrammed(*model_, variant().defaultPause, variant().defaultRefresh);
    // The application's values reach the controller and come back whole.
    const QXNetworkFlowControlConfig mine{sizeof mine, 0x1234, 0x0567, fc.highThreshold / 2, fc.lowThreshold / 2};
    ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_SET_FLOW_CONTROL, const_cast<QXNetworkFlowControlConfig*>(&mine), 0),
              0)
        << reports();
    variant().pauseProgrammed(*model_, mine.pauseTimeQuanta, mine.refreshTimeQuanta);
    QXNetworkFlowControlConfig back{};
    back.structSize = sizeof back;
    ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_GET_FLOW_CONTROL, &back, 0), 0) << reports();
    EXPECT_EQ(back.structSize, sizeof back);
    EXPECT_EQ(back.pauseTimeQuanta, mine.pauseTimeQuanta);
    EXPECT_EQ(back.refreshTimeQuanta, mine.refreshTimeQuanta);
    EXPECT_EQ(back.highThreshold, mine.highThreshold);
    EXPECT_EQ(back.lowThreshold, mine.lowThreshold);
  }
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
  wire_.detach(stationPort);
}

INSTANTIATE_TEST_SUITE_P(Variants, IntelVariantApp,
                         ::testing::ValuesIn([] {
                           std::vector<const Variant*> v;
                           for (const Variant& one : variants()) v.push_back(&one);
                           return v;
                         }()),
                         [](const ::testing::TestParamInfo<const Variant*>& info) {
                           return std::string(info.param->board.name);
                         });

}  // namespace
}  // namespace orvane_test
