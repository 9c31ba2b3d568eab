// An Intel board on its register model (I210, 82599, X710, E810) removed by Windows
// (a disable through query-remove and remove, or a surprise removal) while an
// application has it open and busy, frames flowing both ways and its thread
// inside the packet calls: the calls in flight end with an error, nothing
// reaches the released register window (an interrupt that comes after the
// removal included), and the handle still closes.
#include "devices/i40e/i40e_model.h"
#include "devices/ice/ice_model.h"
#include "devices/ixgbe/ixgbe_model.h"
#include "krnl0lib/network/tests/network_app_nic_fixture.h"
#include "nt/pnp.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace orvane_test {
namespace {

constexpr int32_t kUser = QXF_USER_EXEC;
constexpr int kMaxRounds = 400000;
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
constexpr uint16_t kTestType = 0x88B5;

enum class Removal { kDisable, kSurprise };

// The fibre port with a direct-attach cable in its cage.
const NicBoard& board82599() {
  static const NicBoard board{
      "X82599", "PCI\\VEN_8086&DEV_10FB",
      [] { return devices::ixgbe::pciSpec(devices::ixgbe::sfpProfile82599(), kSlot, 0xF0000000, 0xF0100000, 19); },
      [](machine::Machine& m, net::Switch* wire) -> std::unique_ptr<devices::PciNicModel> {
        return std::make_unique<devices::ixgbe::IxgbeModel>(
            m, kSlot, devices::ixgbe::sfpProfile82599(), wire, kStationMac,
            devices::ixgbe::SfpModule(devices::ixgbe::sfpImage(devices::ixgbe::SfpKind::kPassiveDac)));
      }};
  return board;
}

const NicBoard& boardX710() {
  static const NicBoard board{
      "X710", "PCI\\VEN_8086&DEV_1572",
      [] { return devices::i40e::pciSpec(devices::i40e::x710Profile(), kSlot, 0xE0000000, 0xE0800000, 19); },
      [](machine::Machine& m, net::Switch* wire) -> std::unique_ptr<devices::PciNicModel> {
        return std::make_unique<devices::i40e::I40eModel>(m, kSlot, devices::i40e::x710Profile(), wire, kStationMac);
      }};
  return board;
}

const NicBoard& boardE810() {
  static const NicBoard board{"E810", "PCI\\VEN_8086&DEV_1592",
                              [] { return devices::ice::pciSpec(kSlot, 0xE0000000, 0xE1000000, 19); },
                              [](machine::Machine& m, net::Switch* wire) -> std::unique_ptr<devices::PciNicModel> {
                                return std::make_unique<devices::ice::IceModel>(m, kSlot, wire, kStationMac);
                              }};
  return board;
}

using RemovalCase = std::tuple<const NicBoard*, Removal>;

// The far end of the wire: counts what reaches it.
struct CountingStation : net::SwitchPort {
  void deliver(const uint8_t*, uint32_t) override { received.fetch_add(1); }
  std::atomic<int> received{0};
};

// The parameter is read before the fixture's machine is built: the
// parameter interface comes first among the bases.
class IgbeRemovalTest : public ::testing::WithParamInterface<RemovalCase>, public NetworkAppNic {
 protected:
  IgbeRemovalTest() : NetworkAppNic(*std::get<0>(GetParam())) {}
  Removal removal() const { return std::get<1>(GetParam()); }

  nt::DeviceNode* function() {
    for (nt::DeviceNode* node : windows_.pnp().nodes()) {
      if (node->busOwned && node->legacyBus == PCIBus && node->address == uint32_t(kSlot) << 16) return node;
    }
    return nullptr;
  }
  // The close of a removed board: registers that read all ones never show
  // a queue stopped or a reset done, and frames left in its rings come home
  // only with its stop. Waiting for either (10 s each) held the application
  // for up to half a minute.
  void closeRemoved(int32_t h) {
    constexpr uint64_t kCloseLimit = 5 * machine::Clock::kUnitsPerSecond;
    const uint64_t closing = machine_.clock().now();
    EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
    EXPECT_LT(machine_.clock().now() - closing, kCloseLimit) << "the close waited on the removed board's registers";
  }
  static std::vector<uint8_t> frame(const uint8_t* to, const uint8_t* from, int number) {
    std::vector<uint8_t> f(60, 0);
    std::memcpy(f.data(), to, 6);
    std::memcpy(f.data() + 6, from, 6);
    f[12] = uint8_t(kTestType >> 8);
    f[13] = uint8_t(kTestType);
    std::memcpy(f.data() + 14, &number, sizeof number);
    return f;
  }
};

TEST_P(IgbeRemovalTest, CallsInFlightFailAndTheHandleStillCloses) {
  CountingStation station;
  const int stationPort = wire_.attach(&station);
  int32_t h = 0;
  {
    win32::ProcessThread in(*app_);
    QXNetworkAdapterConfig c = config(64);
    ASSERT_EQ(::QX_openNetworkAdapter(&h, board_.device, &c, QXF_NO_LINK_WAIT), 0) << reports();
    QXNetworkAdapterState state{};
    state.structSize = sizeof state;
    for (int i = 0; i < 2000 && (state.linkState & 1) == 0; ++i) {
      ASSERT_EQ(::QX_getNetworkAdapterState(h, &state, 0), 0);
      usleep(1000);
    }
    ASSERT_EQ(state.linkState & 1, 1u) << "the link came up";
  }

  std::atomic<int> sent{0}, received{0}, rounds{0};
  std::atomic<int32_t> lastRequest{0}, lastSend{0}, lastRecv{0};
  std::atomic<bool> done{false};
  std::thread application([&] {
    win32::ProcessThread in(*app_);
    for (int round = 0; round < kMaxRounds; ++round) {
      rounds = round + 1;
      QXNetworkPacket p{24, 0, 0, 0};
      int32_t code = ::QX_requestNetworkPacket(h, &p, kUser | QXF_NO_CHECK);
      lastRequest = code;
      if (code == 0) {
        const std::vector<uint8_t> f = frame(kPeerMac, kStationMac, round);
        std::memcpy(reinterpret_cast<void*>(p.pData), f.data(), f.size());
        p.length = int32_t(f.size());
        code = ::QX_sendNetworkPacket(h, &p, kUser | QXF_NO_CHECK);
        lastSend = code;
        if (code == 0) ++sent;
      }
      if (code != 0 && code != int32_t(QXERROR_NO_PACKETS)) break;
      QXNetworkPacket r{24, 0, 0, 0};
      code = ::QX_recvNetworkPacket(h, &r, kUser | QXF_NO_CHECK);
      lastRecv = code;
      if (code == 0) {
        ++received;
        ::QX_releaseNetworkPacket(h, &r, kUser | QXF_NO_CHECK);
      } else if (code != int32_t(QXERROR_NO_DATA)) {
        break;
      }
      std::this_thread::yield();
    }
    done = true;
  });
  // Frames from the far end until both directions carried some (bounded).
  for (int n = 0; n < 20000 && !done && (sent < 20 || received < 20 || station.received < 20); ++n) {
    const std::vector<uint8_t> f = frame(kStationMac, kPeerMac, n);
    wire_.transmit(stationPort, f.data(), uint32_t(f.size()));
    usleep(200);
  }
  EXPECT_GE(received.load(), 20) << "frames reached the application";
  EXPECT_GE(station.received.load(), 20) << "frames reached the wire";
  // The wire keeps sending through the removal.
  std::atomic<bool> stopWire{false};
  std::thread wire([&] {
    for (int n = 0; n < 200000 && !stopWire; ++n) {
      const std::vector<uint8_t> f = frame(kStationMac, kPeerMac, n);
      wire_.transmit(stationPort, f.data(), uint32_t(f.size()));
      usleep(100);
    }
  });
  if (removal() == Removal::kDisable) {
    EXPECT_EQ(windows_.pnp().disableDevice(function()), STATUS_SUCCESS);
  } else {
    windows_.pnp().surpriseRemove(function());
  }
  application.join();
  stopWire = true;
  wire.join();
  EXPECT_LT(rounds.load(), kMaxRounds);
  EXPECT_TRUE(lastRequest.load() == int32_t(QXERROR_DEVICE_GONE) || lastSend.load() == int32_t(QXERROR_DEVICE_GONE) ||
              lastRecv.load() == int32_t(QXERROR_DEVICE_GONE))
      << std::hex << lastRequest.load() << " " << lastSend.load() << " " << lastRecv.load();

  win32::ProcessThread in(*app_);
  QXNetworkPacket p{24, 0, 0, 0};
  EXPECT_EQ(::QX_requestNetworkPacket(h, &p, kUser | QXF_NO_CHECK), int32_t(QXERROR_DEVICE_GONE));
  // Frames that arrived before the removal are still taken; then the call fails.
  int32_t code = 0;
  for (int n = 0; n < 10000 && (code = ::QX_recvNetworkPacket(h, &p, kUser | QXF_NO_CHECK)) == 0; ++n)
    ::QX_releaseNetworkPacket(h, &p, kUser | QXF_NO_CHECK);
  EXPECT_EQ(code, int32_t(QXERROR_DEVICE_GONE));
  // Registers that are gone read all ones, which a link query would take
  // for a live link (and on the I210 waits out every try of a PHY semaphore).
  QXNetworkAdapterState state{};
  state.structSize = sizeof state;
  state.linkState = ~0u;
  ::QX_getNetworkAdapterState(h, &state, QXF_NO_CHECK);
  EXPECT_EQ(state.linkState & 1, 0u) << "a removed board has no link";
  closeRemoved(h);
  EXPECT_NE(::QX_closeNetwork(h, QXF_NO_CHECK), 0) << "closed: the handle names nothing any more";
  wire_.detach(stationPort);
}

// The application waits for a send packet while it holds them all: the
// removal ends the wait (nothing it waits for comes back).
TEST_P(IgbeRemovalTest, AWaitForASendPacketEndsWithTheRemoval) {
  constexpr int32_t kPool = 4;
  int32_t h = 0;
  std::vector<QXNetworkPacket> held;
  {
    win32::ProcessThread in(*app_);
    QXNetworkAdapterConfig c = config(kPool);
    ASSERT_EQ(::QX_openNetworkAdapter(&h, board_.device, &c, QXF_NO_LINK_WAIT), 0) << reports();
    for (int i = 0; i < kPool; ++i) {
      QXNetworkPacket p{24, 0, 0, 0};
      ASSERT_EQ(::QX_requestNetworkPacket(h, &p, kUser | QXF_NO_CHECK), 0);
      held.push_back(p);
    }
    QXNetworkPacket none{24, 0, 0, 0};
    ASSERT_EQ(::QX_requestNetworkPacket(h, &none, kUser | QXF_NO_CHECK), int32_t(QXERROR_NO_PACKETS));
  }
  std::atomic<bool> returned{false};
  std::atomic<int32_t> code{0};
  std::thread waiter([&] {
    win32::ProcessThread in(*app_);
    QXNetworkPacket p{24, 0, 0, 0};
    code = ::QX_requestNetworkPacket(h, &p, kUser | QXF_NO_CHECK | QXF_WAIT);
    returned = true;
  });
  usleep(20000);
  if (removal() == Removal::kDisable) {
    EXPECT_EQ(windows_.pnp().disableDevice(function()), STATUS_SUCCESS);
  } else {
    windows_.pnp().surpriseRemove(function());
  }
  // Bounded: a wait that the removal left asleep is ended here by an abort.
  for (int i = 0; i < 3000 && !returned; ++i) usleep(10000);
  EXPECT_TRUE(returned.load()) << "the removal ended the wait";
  if (!returned) {
    win32::ProcessThread in(*app_);
    QXNetworkPacket p{24, 0, 0, 0};
    ::QX_requestNetworkPacket(h, &p, kUser | QXF_NO_CHECK | QXF_ABORT);
  }
  waiter.join();
  EXPECT_EQ(code.load(), int32_t(QXERROR_DEVICE_GONE)) << std::hex << code.load();
  win32::ProcessThread in(*app_);
  for (QXNetworkPacket& p : held) ::QX_releaseNetworkPacket(h, &p, kUser | QXF_NO_CHECK);
  closeRemoved(h);
}

INSTANTIATE_TEST_SUITE_P(Removals, IgbeRemovalTest,
                         ::testing::Combine(::testing::Values(&i210Board(), &board82599(), &boardX710(), &boardE810()),
                                            ::testing::Values(Removal::kDisable, Removal::kSurprise)),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) {
                           return std::string(std::get<0>(info.param)->name) +
                                  (std::get<1>(info.param) == Removal::kDisable ? "Disable" : "SurpriseRemoval");
                         });

}  // namespace
}  // namespace orvane_test
