// A PCI serial card removed by Windows (a disable through query-remove and
// remove, or a surprise removal) while an application has a port open and
// busy, transmitting to the far end and polling for what comes back: the
// calls in flight end with an error, none reaches the card's released
// registers (an I/O range, or a memory range that is unmapped), and the
// handle still closes.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "devices/uart/pci_serial_card.h"
#include "devices/uart/serial_peer.h"
#include "devices/uart/uart_model.h"
#include "krnl0lib/devices/uart/tests/uart_card_fixture.h"
#include "krnl0lib/devices/uart/tests/uart_ticker.h"
#include "nt/registry.h"

#include <atomic>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace orvane_test {
namespace {

using uart::SerialPeer;
using uart::UartModel;

// Bounds both the application's loop and the wait for it to get busy, so that a driver that never
// reports the removal fails the test instead of hanging it.
constexpr int kMaxRounds = 400000;

enum class Removal { kDisable, kSurprise };
enum class Card { kIoPorts, kMemory };

// Runs one test body over four cases, each card type with each kind of removal.
class UartRemovalTest : public UartCardFixture<UartRemovalTest>,
                        public ::testing::WithParamInterface<std::tuple<Card, Removal>> {
 protected:
  // Finds the card by its PCI address, which holds the device number in the high word and the
  // function in the low one: slot 4, function 0 is 0x40000. Returns null if no bus-owned PCI node
  // matches.
  nt::DeviceNode* function(uint8_t slot) {
    for (nt::DeviceNode* node : windows_.pnp().nodes()) {
      if (node->busOwned && node->legacyBus == PCIBus && node->address == uint32_t(slot) << 16) return node;
    }
    return nullptr;
  }
};

TEST_P(UartRemovalTest, CallsInFlightFailAndTheHandleStillCloses) {
  const bool memory = std::get<0>(GetParam()) == Card::kMemory;
  UartModel& model = memory ? *oxford_ : *dual0_;
  const uint8_t slot = memory ? kOxfordSlot : kDualSlot;
  SerialPeer peer(machine_.clock(), {115200, 'n', 8, 1, false});
  // Both directions are joined: what the port sends reaches the peer, and what the peer sends
  // reaches the port.
  peer.connect(&model);
  model.connect(&peer);

  int32_t handle = 0;
  {
    // The clock follows the chip through its measurement.
    const uint64_t character = uint64_t(10) * 16 * 32 * 10000000 / kUartClock;
    // A look moves at most four steps of 1/64 character, a sixteenth of a character. The block
    // ends this ticker before the next one starts on the same clock.
    QXC::UartTicker ticker(machine_.clock(), {&model}, character / 64, QXC::UartTicker::kMeasureSteps);
    win32::ProcessThread in(*app_);
    const QXUartProperties properties{115200, 'n', 8, 1, 0};
    ASSERT_EQ(::QX_openUart(&handle, memory ? kOxford : kDual, 0, &properties, 4096, 4096, kFifoMode), 0);
  }
  ASSERT_NE(handle, 0);

  std::atomic<bool> busy{false};
  std::atomic<int32_t> lastSend{0}, lastRecv{0};
  std::atomic<int> rounds{0};
  {
    QXC::UartTicker ticker(machine_.clock(), {&model}, 4 * model.frameTime());
    // Gives the receive side real data, so that the removal meets traffic both ways.
    std::vector<uint8_t> back(2048, 0x5A);
    peer.send(back.data(), back.size());
    std::thread application([&] {
      win32::ProcessThread in(*app_);
      uint8_t out[64];
      for (int i = 0; i < 64; ++i) out[i] = uint8_t(i * 7);
      for (int round = 0; round < kMaxRounds; ++round) {
        int32_t queued = 0, got = 0;
        uint8_t buffer[256];
        const int32_t sent = ::QX_xmitUartBlock(handle, out, int32_t(sizeof out), &queued, QX_FLAG_QUIET);
        const int32_t received = ::QX_recvUartBlock(handle, buffer, int32_t(sizeof buffer), &got, QX_FLAG_QUIET);
        lastSend = sent;
        lastRecv = received;
        rounds = round + 1;
        // Busy needs at least 17 rounds and a byte at the far end, so the removal cannot come
        // before the port has really transmitted.
        if (round >= 16 && peer.receivedCount() > 0) busy = true;
        // A full transmit ring and an empty receive buffer are normal when polling. Any other
        // error ends the loop, with both codes of that round already stored for the checks below.
        if ((sent != 0 && sent != int32_t(QXERROR_NO_MEMORY)) ||
            (received != 0 && received != int32_t(QXERROR_NO_DATA)))
          break;
        std::this_thread::yield();
      }
    });
    for (int wait = 0; wait < kMaxRounds && !busy; ++wait) std::this_thread::yield();
    EXPECT_TRUE(busy.load()) << "bytes went out before the removal";
    // The application thread is still calling into the driver here, and the ticker still moves the
    // clock.
    if (std::get<1>(GetParam()) == Removal::kDisable) {
      EXPECT_EQ(windows_.pnp().disableDevice(function(slot)), STATUS_SUCCESS);
    } else {
      windows_.pnp().surpriseRemove(function(slot));
    }
    // Joined inside the block, so the ticker outlives the thread's last calls.
    application.join();
  }
  EXPECT_LT(rounds.load(), kMaxRounds);
  // One of the two is enough: the removal can fall between the calls of the last round, so that
  // the send still returns 0 and only the receive finds the device gone.
  EXPECT_TRUE(lastSend.load() == int32_t(QXERROR_DEVICE_GONE) || lastRecv.load() == int32_t(QXERROR_DEVICE_GONE))
      << std::hex << lastSend.load() << " " << lastRecv.load();

  {
    // This ticker gets only the clock, not the model, so its pace does not hang on register
    // accesses.
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*app_);
    uint8_t buffer[8] = {};
    int32_t got = 0;
    // No removal is racing now, so both directions must give exactly this code.
    EXPECT_EQ(::QX_recvUartBlock(handle, buffer, int32_t(sizeof buffer), &got, QX_FLAG_QUIET),
              int32_t(QXERROR_DEVICE_GONE));
    EXPECT_EQ(::QX_xmitUartBlock(handle, buffer, int32_t(sizeof buffer), &got, QX_FLAG_QUIET),
              int32_t(QXERROR_DEVICE_GONE));
    // The line state reads no register of the gone card.
    QXUartState state{};
    // The caller must fill in the size before the call. The result is not checked, since the call
    // only has to return.
    state.structSize = sizeof state;
    ::QX_getUartState(handle, &state, QX_FLAG_QUIET);
    // The handle outlives the card: the application must still be able to give it back, once.
    EXPECT_EQ(::QX_closeUart(handle, QX_FLAG_QUIET), 0);
    EXPECT_NE(::QX_closeUart(handle, QX_FLAG_QUIET), 0) << "closed: the handle names nothing any more";
  }
  // The peer is local to this test while the model belongs to the fixture, so the model must let
  // go of it before it is destroyed.
  model.connect(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Removals, UartRemovalTest,
                         ::testing::Combine(::testing::Values(Card::kIoPorts, Card::kMemory),
                                            ::testing::Values(Removal::kDisable, Removal::kSurprise)),
                         [](const ::testing::TestParamInfo<std::tuple<Card, Removal>>& info) {
                           // The std::string is needed because two plain literals cannot be added.
                           // Names such as MemoryBarSurpriseRemoval are unique and hold only
                           // letters, as the test framework requires of a suffix.
                           return std::string(std::get<0>(info.param) == Card::kMemory ? "MemoryBar" : "IoBar") +
                                  (std::get<1>(info.param) == Removal::kDisable ? "Disable" : "SurpriseRemoval");
                         });

}  // namespace
}  // namespace orvane_test
