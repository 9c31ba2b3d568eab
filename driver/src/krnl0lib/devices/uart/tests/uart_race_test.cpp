// A serial port closed while other threads of the application are inside
// its calls: receiving, transmitting and reading its state. Each call either
// finishes on the port it found or is refused for the closed handle; none
// may touch the port after it was freed.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "devices/uart/pci_serial_card.h"
#include "devices/uart/uart_model.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/uart/tests/uart_card_fixture.h"
#include "krnl0lib/devices/uart/tests/uart_ticker.h"
#include "nt/registry.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using uart::UartModel;

constexpr int32_t kInvalidHandle = 0x10111000;
constexpr int32_t kNodeStillClaimed = 0x10191000;
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 3;  // each open measures the chip, many times slower here
#else
constexpr int kRounds = 12;
#endif
// Calls per thread and round at most: a call that is never refused ends
// the round anyway.
constexpr int kCallsPerRound = 200000;

class UartRaceTest : public UartCardFixture<UartRaceTest> {
 protected:
  // Opens one port of the two-port card while the clock follows its chip.
  int32_t openPort(int32_t* handle, int32_t port) {
    const uint64_t character = uint64_t(10) * 16 * 32 * 10000000 / kUartClock;
    QXC::UartTicker ticker(machine_.clock(), {port == 0 ? dual0_.get() : dual1_.get()}, character / 64,
                           QXC::UartTicker::kMeasureSteps);
    win32::ProcessThread in(*app_);
    const QXUartProperties properties{115200, 'n', 8, 1, 0};
    return ::QX_openUart(handle, kDual, port, &properties, 256, 256, QX_FLAG_QUIET);
  }
  int32_t closePort(int32_t handle) {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*app_);
    return ::QX_closeUart(handle, QX_FLAG_QUIET);
  }
  // The card's node, held by the lookup until the holder goes.
  struct HeldNode {
    QXC::DeviceNode* node;
    ~HeldNode() {
      if (node != nullptr) node->releaseReference();
    }
    QXC::DeviceNode* operator->() const { return node; }
  };
  HeldNode cardNode() { return HeldNode{QXC::_deviceNodeSvc()->findNode(kDual)}; }
};

// Both ports of one card share its node: a close takes out only its own
// holder closure and hands the place to the port still open.
TEST_F(UartRaceTest, TheNodesHolderClosureNamesAPortStillOpen) {
  const HeldNode node = cardNode();
  ASSERT_NE(node.node, nullptr);
  for (const int32_t first : {0, 1}) {
    SCOPED_TRACE(first);
    int32_t handles[2] = {};
    ASSERT_EQ(openPort(&handles[first], first), 0);
    ASSERT_EQ(openPort(&handles[1 - first], 1 - first), 0);
    EXPECT_FALSE(node->holderClosure.isDefault());
    ASSERT_EQ(closePort(handles[1 - first]), 0) << "the later port closes first";
    EXPECT_FALSE(node->holderClosure.isDefault()) << "the port still open holds the node";
    node->holderClosure();  // announces the open port, which is still there
    ASSERT_EQ(closePort(handles[first]), 0);
  }
}

// The two ports open and close at once, many rounds: the node's holder
// closure is written by both (the thread sanitizer sees any unguarded write).
TEST_F(UartRaceTest, BothPortsOfACardOpenAndCloseAtOnce) {
  const HeldNode node = cardNode();
  ASSERT_NE(node.node, nullptr);
  std::atomic<int32_t> failed{0};
  auto cycle = [&](int32_t port) {
    for (int round = 0; round < kRounds && failed.load() == 0; ++round) {
      int32_t handle = 0;
      int32_t code = openPort(&handle, port);
      // An open that meets the other port's close of the card's last use
      // finds the node still claimed by the device on its way out.
      if (code == kNodeStillClaimed) continue;
      if (code == 0) code = closePort(handle);
      if (code != 0) failed = code;
    }
  };
  std::thread zero(cycle, 0), one(cycle, 1);
  zero.join();
  one.join();
  EXPECT_EQ(failed.load(), 0) << std::hex << failed.load();
  EXPECT_TRUE(node->holderClosure.isDefault()) << "no closure of a closed port is left";
}

TEST_F(UartRaceTest, CallsInFlightWhileThePortClosesFinishOrAreRefused) {
  const uint64_t character = uint64_t(10) * 16 * 32 * 10000000 / kUartClock;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The clock follows the chip through the open's measurement and through
    // the calls; time moves while the port is closed, too.
    QXC::UartTicker ticker(machine_.clock(), {dual0_.get()}, character / 64, QXC::UartTicker::kMeasureSteps);
    int32_t handle = 0;
    {
      win32::ProcessThread in(*app_);
      const QXUartProperties properties{115200, 'n', 8, 1, 0};
      ASSERT_EQ(::QX_openUart(&handle, kDual, 0, &properties, 4096, 4096, kFifoMode | QX_FLAG_QUIET), 0);
    }
    std::atomic<int> started{0};
    std::atomic<bool> wrongCode{false};
    // Each caller loops in one kind of call until the handle is refused.
    auto caller = [&](int kind) {
      win32::ProcessThread in(*app_);
      started.fetch_add(1);
      uint8_t bytes[64] = {};
      for (int call = 0; call < kCallsPerRound; ++call) {
        int32_t code = 0;
        switch (kind) {
          case 0: {
            int32_t value = 0, lineError = 0;
            code = ::QX_recvUart(handle, &value, &lineError, QX_FLAG_QUIET);
            if (code == int32_t(QXERROR_NO_DATA)) code = 0;
            break;
          }
          case 1: {
            int32_t count = 0;
            code = ::QX_xmitUartBlock(handle, bytes, int32_t(sizeof bytes), &count, QX_FLAG_QUIET);
            if (code == int32_t(QXERROR_NO_MEMORY)) code = 0;  // the ring is full
            break;
          }
          default: {
            QXUartState s{};
            s.structSize = sizeof s;
            code = ::QX_getUartState(handle, &s, QX_FLAG_QUIET);
            break;
          }
        }
        if (code == kInvalidHandle) return;
        if (code != 0) {
          wrongCode = true;
          return;
        }
      }
    };
    std::vector<std::thread> callers;
    for (int kind = 0; kind < 3; ++kind) callers.emplace_back(caller, kind);
    while (started.load() < 3) std::this_thread::yield();
    // Let the calls get going, then close under them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 4));
    {
      // The close, and the port's end that the last call in flight may be
      // left with, wait on the clock while the chip still sends.
      QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
      {
        win32::ProcessThread in(*app_);
        EXPECT_EQ(::QX_closeUart(handle, QX_FLAG_QUIET), 0);
      }
      for (std::thread& t : callers) t.join();
    }
    EXPECT_FALSE(wrongCode.load()) << "a call on the closing port failed otherwise than for the closed handle";
    {
      win32::ProcessThread in(*app_);
      EXPECT_EQ(::QX_closeUart(handle, QX_FLAG_QUIET), kInvalidHandle) << "closed";
    }
    // The line finishes what the closed port left in the chip before the
    // next open measures it: the ticker moves time only for a settled chip.
    for (int step = 0; step < 100000 && !dual0_->settled(); ++step) machine_.clock().advance(dual0_->frameTime());
    ASSERT_TRUE(dual0_->settled());
  }
}

}  // namespace
}  // namespace orvane_test
