// Each Pro/1000 generation of the e1000 register model as the running system
// reaches it: Windows starts the function and hands it to the driver, the
// node takes its driver kind from the PCI device table and maps the BARs
// Windows gave it (the chipset parts' flash registers among them), and an
// application opens the adapter by its device name through the user-mode
// library and carries frames both ways through it.
#include "devices/e1000/e1000_model.h"
#include "krnl0lib/network/tests/network_app_nic_fixture.h"
#include "net/recording_station.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

namespace dm = devices::e1000;

constexpr int32_t kUser = QXF_USER_EXEC;
constexpr uint16_t kTestType = 0x88B5;  // local experimental
constexpr int kFrames = 50;
constexpr int kPolls = 20000;  // of 100 us each, per awaited event
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};

// One board per model profile, kept for the whole run: the fixture holds a
// reference to its board.
struct E1000Board {
  const dm::E1000Profile* profile;
  std::string device;
  NicBoard board;
};

const std::deque<E1000Board>& e1000Boards() {
  static const std::deque<E1000Board> boards = [] {
    std::deque<E1000Board> all;
    for (const dm::E1000Profile* p : dm::allProfiles()) {
      char device[32];
      std::snprintf(device, sizeof device, "PCI\\VEN_8086&DEV_%04X", unsigned(p->deviceId));
      all.push_back({p, device, {}});
      E1000Board& b = all.back();
      b.board = NicBoard{p->name, b.device.c_str(),
                         [p] { return dm::pciSpec(*p, kSlot, 0xF0000000, 0xF0100000, 19); },
                         [p](machine::Machine& m, net::Switch* wire) -> std::unique_ptr<devices::PciNicModel> {
                           return std::make_unique<dm::E1000Model>(m, kSlot, *p, wire, kStationMac);
                         }};
    }
    return all;
  }();
  return boards;
}

std::vector<const E1000Board*> boardParams() {
  std::vector<const E1000Board*> all;
  for (const E1000Board& b : e1000Boards()) all.push_back(&b);
  return all;
}

std::vector<uint8_t> frame(const uint8_t* to, const uint8_t* from, uint8_t tag) {
  std::vector<uint8_t> f(60, 0);
  std::memcpy(f.data(), to, 6);
  std::memcpy(f.data() + 6, from, 6);
  f[12] = uint8_t(kTestType >> 8);
  f[13] = uint8_t(kTestType);
  f[14] = tag;
  return f;
}

// The parameter is read before the fixture's machine is built: the
// parameter interface comes first among the bases.
class E1000App : public ::testing::WithParamInterface<const E1000Board*>, public NetworkAppNic {
 protected:
  E1000App() : NetworkAppNic(GetParam()->board) {}
  dm::E1000Model& model() { return static_cast<dm::E1000Model&>(*model_); }
};

TEST_P(E1000App, OpensByDeviceNameAndCarriesFramesBothWays) {
  const dm::E1000Profile& profile = *GetParam()->profile;
  const char* device = GetParam()->device.c_str();
  net::RecordingStation station;
  const int port = wire_.attach(&station);
  win32::ProcessThread in(*app_);
  QXNetworkAdapterConfig c = config(16);
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, device, &c, QXF_NO_LINK_WAIT), 0) << reports();
  uint8_t mac[6] = {};
  ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_GET_MAC_ADDRESS, mac, 0), 0);
  EXPECT_EQ(std::memcmp(mac, kStationMac, 6), 0) << "the address of the NVM's valid bank";
  if (profile.phyBus == dm::PhyBus::kHv) {
    // The NVM's PHY configuration: page 769 selected, then two registers.
    EXPECT_EQ(model().phyRegister(0x603C), 0x1234);
    EXPECT_EQ(model().phyRegister(0x603D), 0xABCD);
  }
  if (profile.ultraLowPower) {
    EXPECT_TRUE(model().leftUltraLowPower()) << "firmware was asked to leave ULP";
  }
  QXNetworkAdapterState state{};
  state.structSize = sizeof state;
  for (int i = 0; i < kPolls && (state.linkState & 1) == 0; ++i) {
    ASSERT_EQ(::QX_getNetworkAdapterState(h, &state, 0), 0);
    usleep(100);
  }
  ASSERT_EQ(state.linkState & 1, 1u) << "the link came up";

  // The wire to the application, one frame after the other. A handle keeps
  // frames only once the application has asked for one.
  QXNetworkPacket none{24, 0, 0, 0};
  ASSERT_EQ(::QX_recvNetworkPacket(h, &none, kUser | QXF_NO_CHECK), int32_t(QXERROR_NO_DATA));
  for (int i = 0; i < kFrames; ++i) {
    const std::vector<uint8_t> f = frame(kStationMac, kPeerMac, uint8_t(i));
    wire_.transmit(port, f.data(), uint32_t(f.size()));
    QXNetworkPacket r{24, 0, 0, 0};
    int32_t code = int32_t(QXERROR_NO_DATA);
    for (int n = 0; n < kPolls && code == int32_t(QXERROR_NO_DATA); ++n) {
      code = ::QX_recvNetworkPacket(h, &r, kUser | QXF_NO_CHECK);
      if (code == int32_t(QXERROR_NO_DATA)) usleep(100);
    }
    ASSERT_EQ(code, 0) << "frame " << i;
    ASSERT_GE(r.length, 15);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(r.pData)[14], uint8_t(i));
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(r.pData) + 6, kPeerMac, 6), 0);
    ASSERT_EQ(::QX_releaseNetworkPacket(h, &r, kUser), 0);
  }
  // The application to the wire.
  for (int i = 0; i < kFrames; ++i) {
    QXNetworkPacket p{24, 0, 0, 0};
    int32_t code = int32_t(QXERROR_NO_PACKETS);
    for (int n = 0; n < kPolls && code == int32_t(QXERROR_NO_PACKETS); ++n) {
      code = ::QX_requestNetworkPacket(h, &p, kUser | QXF_NO_CHECK);
      if (code == int32_t(QXERROR_NO_PACKETS)) usleep(100);
    }
    ASSERT_EQ(code, 0) << "packet " << i;
    const std::vector<uint8_t> f = frame(kPeerMac, kStationMac, uint8_t(i));
    std::memcpy(reinterpret_cast<void*>(p.pData), f.data(), f.size());
    p.length = int32_t(f.size());
    ASSERT_EQ(::QX_sendNetworkPacket(h, &p, kUser), 0) << "packet " << i;
  }
  for (int n = 0; n < kPolls && station.count() < size_t(kFrames); ++n) usleep(100);
  ASSERT_EQ(station.count(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(station.frames[size_t(i)][14], uint8_t(i));
    EXPECT_EQ(std::memcmp(station.frames[size_t(i)].data() + 6, kStationMac, 6), 0);
  }
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
  wire_.detach(port);
}

INSTANTIATE_TEST_SUITE_P(Profiles, E1000App, ::testing::ValuesIn(boardParams()),
                         [](const ::testing::TestParamInfo<const E1000Board*>& info) {
                           std::string name = info.param->profile->name;
                           return std::isdigit(uint8_t(name[0])) ? "E" + name : name;
                         });

}  // namespace
}  // namespace orvane_test
