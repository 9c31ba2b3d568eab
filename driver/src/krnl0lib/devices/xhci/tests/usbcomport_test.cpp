#include "xhci_fixture.h"

#include "krnl0lib/devices/xhci/usbcomport.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;

class UsbComPortTest : public XhciFixture {
 protected:
  void openPort(int32_t recvLength) {
    usbNode_ = nodeOn(1);
    ASSERT_NE(usbNode_, nullptr);
    run([&] {
      port_ = _Ptr<UsbComPort>(new UsbComPort(usbNode_, QXUartProperties{115200, 'n', 8, 1, 0}, recvLength, 256));
      ASSERT_EQ(port_->open(), 0);
    });
    port_->setDataHandler(0, UartDataClosure([this](int32_t, int32_t) { ++dataCalls_; }), false);
  }
  void TearDown() override {
    run([&] { port_.reset(); });
    XhciFixture::TearDown();
  }
  void deliver(const std::vector<uint8_t>& bytes) {
    serial_.feed(bytes);
    run([&] { controller_->pollEvents(); });
  }

  _Ptr<UsbComPort> port_;
  int dataCalls_ = 0;
};

TEST_F(UsbComPortTest, AHundredByteBlockGoesAsPacketsOf64And36) {
  openPort(256);
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 3 + 1);
  int32_t count = 0;
  run([&] { ASSERT_EQ(port_->xmitBlock(bytes.data(), 100, &count), 0); });
  EXPECT_EQ(count, 100);
  EXPECT_EQ(serial_.sentPackets(), (std::vector<size_t>{64, 36}));
  EXPECT_EQ(serial_.sent(), bytes);
  run([&] { ASSERT_EQ(port_->xmit('Z', 0), 0); });
  EXPECT_EQ(serial_.sent().back(), 'Z');
}

// Bytes that xmit accepted stay with the port while the endpoint refuses
// them (halted here) and go out once it takes packets again.
TEST_F(UsbComPortTest, BytesOfARefusedTransmitGoOutLater) {
  openPort(256);
  serial_.stallNext(UsbComPort::kDataOutEndpoint);
  const uint8_t lost[] = {'a', 'b', 'c'};  // the stalled transfer: the device dropped these
  run([&] { ASSERT_EQ(port_->xmitBlock(lost, 3, nullptr), 0); });
  ASSERT_EQ(port_->dataOut->halted, 1);
  run([&] {
    EXPECT_EQ(port_->xmit('X', 0), 0);
    EXPECT_EQ(port_->xmit('Y', 0), 0);
  });
  EXPECT_TRUE(serial_.sent().empty());
  run([&] { ASSERT_EQ(port_->dataOut->reset(), 0); });
  run([&] { ASSERT_EQ(port_->xmit('Z', 0), 0); });
  EXPECT_EQ(serial_.sent(), (std::vector<uint8_t>{'X', 'Y', 'Z'}));
}

TEST_F(UsbComPortTest, ReceivedBytesReachTheRingAndTheDataHandler) {
  openPort(256);
  int32_t value = 0;
  EXPECT_EQ(port_->recv(&value, nullptr), QXERROR_NO_DATA);
  deliver({'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(dataCalls_, 1);
  uint8_t buffer[16] = {};
  int32_t count = 0;
  EXPECT_EQ(port_->recvBlock(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(std::memcmp(buffer, "hello", 5), 0);
  EXPECT_EQ(port_->recvBlock(buffer, 4, nullptr), int32_t(0x170B1000));
}

TEST_F(UsbComPortTest, APacketLargerThanTheFreeRoomIsTakenInParts) {
  openPort(32);
  std::vector<uint8_t> first(40);
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i);
  deliver(first);
  EXPECT_EQ(dataCalls_, 0);  // 8 bytes still wait in the packet
  uint8_t buffer[64] = {};
  int32_t count = 0;
  ASSERT_EQ(port_->recvBlock(buffer, 32, &count), 0);
  EXPECT_EQ(count, 32);
  deliver({0xAA});  // the next completion finishes the first packet
  EXPECT_EQ(dataCalls_, 1);
  ASSERT_EQ(port_->recvBlock(buffer + 32, 32, &count), 0);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 40), first);
}

TEST_F(UsbComPortTest, ClosingWaitsOutARunningCompletionBeforeItsRingsGo) {
  openPort(256);
  UsbComPort* port = port_.get();
  std::atomic<bool> closed{false};
  run([&] {
    // Completions run under the controller's event lock: holding it stands
    // for one that is just writing into the port's rings.
    controller_->eventMutex.request();
    std::thread closer([&] {
      machine::attachCurrentThread(0);
      port_.reset();
      machine::detachCurrentThread();
      closed = true;
    });
    // The close goes as far as it can without the lock (bounded).
    for (int i = 0; i < 200 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(closed.load()) << "the port went while a completion still ran";
    if (!closed) {
      // The rings are packed records: their buffer addresses are read by value.
      const uint8_t* receiveBuffer = port->recvRing.buffer;
      const uint8_t* transmitBuffer = port->xmitRing.buffer;
      EXPECT_TRUE(receiveBuffer != nullptr) << "receive ring freed under a running completion";
      EXPECT_TRUE(transmitBuffer != nullptr) << "transmit ring freed under a running completion";
      // What the completion does with the ring.
      const uint8_t byte = 'x';
      if (receiveBuffer != nullptr) {
        EXPECT_EQ(port->recvRing.put(&byte, 1), 1);
      }
    }
    controller_->eventMutex.release();
    closer.join();
  });
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace orvane_test
