// An application that misuses every socket function of both interfaces, on
// an activated driver through the user-mode library: MTUs out of range,
// lengths and buffers that do not match, pointers that name nothing, and the
// handles of another process. Each call gets its error code and the driver,
// and the sockets of the caller, go on working.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "krnl0lib/frame/tests/activation_fixture.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

// Low addresses that no process maps.
void* const kNowhere = reinterpret_cast<void*>(uintptr_t(0x10));
// The 7100 and 7200 used by some refused creates below differ from both of these, so those
// refusals can't come from a port that is already in use.
constexpr uint16_t kIpPort = 7000, kClassicPort = 7001;

// Swaps the two bytes: 7000 is 0x1B58, the shifts give 0x1B581B as an int, and the cast keeps
// 0x581B. A second swap restores the value, so the same function also reads a port back out of a
// received classic record.
uint16_t networkOrder(uint16_t port) { return uint16_t(port >> 8 | port << 8); }

class SocketHostileApp : public ActivationFixture {
 protected:
  // This ticker ends with the function, so the test body starts one of its own. A failed ASSERT
  // here keeps the body from running at all.
  void SetUp() override {
    ActivationFixture::SetUp();
    steadyClocks();
    open(*a_);
    open(*b_);
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    ASSERT_EQ(activateDriver(), 0);
  }

  // The call is stored and made later, under the process that expectRefused enters. Its lambdas
  // hold the test's locals by reference, so a list must not outlive them.
  struct Call {
    const char* what;
    std::function<int32_t()> call;
  };
  // Every call fails with a code of its own kind (never 0) and the driver lives on.
  static void expectRefused(win32::Process& process, const std::vector<Call>& calls) {
    // Held for the whole loop, so that each call is made as the given process and the same closure
    // can serve the owner and a stranger alike.
    win32::ProcessThread in(process);
    for (const Call& c : calls) {
      const int32_t code = c.call();
      // The check is against 0 alone, and it is an EXPECT, so one accepted call is reported by
      // name and the remaining ones are still tried.
      EXPECT_NE(code, 0) << c.what;
    }
  }
};

TEST_F(SocketHostileApp, EveryMisuseGetsAnErrorAndTheSocketsGoOn) {
  // Declared first and therefore destroyed last: it is still there for the closing calls at the
  // end of the test.
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  // Two handles on one virtual adapter, each with its address: frames of one
  // reach the other.
  int32_t adapter = 0, second = 0, ip = 0, classic = 0;
  const uint8_t ours[4] = {169, 254, 40, 2};
  // This record takes its port in host order, while the classic record below needs it swapped.
  QXIpSocketAddress self{40, QX_IP_SOCKET_UDP, kIpPort, 0, 0, 4, {169, 254, 40, 1}};
  QXSocketAddr classicSelf{4, networkOrder(kClassicPort), 0};
  // Copying the bytes keeps them in network order within the integer field, with no arithmetic on
  // the value.
  std::memcpy(&classicSelf.address, ours, 4);
  {
    // The block ends this stay in the first process before expectRefused enters a process itself.
    win32::ProcessThread in(*a_);
    QXNetworkAdapterConfig c{};
    c.structSize = sizeof c;
    c.recvPoolLength = 16;
    c.sendPoolLength = 16;
    ASSERT_EQ(QX_openNetworkAdapterEx(&adapter, 0, &c, 0), 0);
    uint8_t config[12] = {169, 254, 40, 1, 255, 255, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(QX_execNetworkCommand(adapter, 3, config, 0), 0);
    ASSERT_EQ(QX_openNetworkAdapterEx(&second, adapter, &c, 0), 0);
    config[3] = 2;
    ASSERT_EQ(QX_execNetworkCommand(second, 3, config, 0), 0);
    // The fourth field is the MTU. A 0 is accepted here at creation, whereas the command that sets
    // the MTU must refuse 0.
    QXIpSocketConfig sc{24, 0, 0, 0, 8, 8};
    ASSERT_EQ(QX_createIpSocket(&ip, adapter, &self, &sc, 0), 0);
    ASSERT_EQ(QX_openSocket(&classic, second, &classicSelf, QX_PROTOCOL_UDP, 0), 0);
  }
  uint8_t buffer[64] = {};
  int32_t n = 0;
  QXIpSocketAddress source{40, 0, 0, 0, 0, 0, {}};
  QXSocketAddr from{};
  auto badMtu = [&](int32_t mtu) {
    // The MTU is captured by value because the parameter is gone when the closure runs; the handle
    // is read by reference at that time.
    return [&, mtu] {
      int32_t value = mtu;
      return QX_execIpSocketCommand(ip, QX_IP_SOCKET_SET_MTU, &value, 0);
    };
  };
  auto createWithMtu = [&](int32_t mtu) {
    return [&, mtu] {
      QXIpSocketAddress a = self;
      a.port = 7100;
      QXIpSocketConfig sc{24, 0, 0, mtu, 8, 8};
      int32_t h = 0;
      const int32_t code = QX_createIpSocket(&h, adapter, &a, &sc, 0);
      // Should a create succeed after all, its socket is closed so that it can't hold port 7100
      // against the next case. The 0 is still returned and fails the check.
      if (h != 0) QX_closeIpSocket(h, 0);
      return code;
    };
  };
  expectRefused(*a_, {
      {"MTU past the frame buffers", badMtu(9000)},
      {"MTU 0", badMtu(0)},
      {"MTU below an IP header", badMtu(19)},
      {"MTU negative", badMtu(-1)},
      {"MTU INT_MAX", badMtu(INT_MAX)},
      {"create with MTU 9000", createWithMtu(9000)},
      {"create with MTU -5", createWithMtu(-5)},
      {"create with MTU 10", createWithMtu(10)},
      {"create, family 5", [&] {
         QXIpSocketAddress a = self;
         a.family = 5;
         QXIpSocketConfig sc{24, 0, 0, 0, 8, 8};
         int32_t h = 0;
         return QX_createIpSocket(&h, adapter, &a, &sc, 0);
       }},
      {"send from nowhere", [&] { return QX_sendIpSocket(ip, &self, kNowhere, 32, &n, 0); }},
      {"send INT_MAX bytes", [&] { return QX_sendIpSocket(ip, &self, buffer, INT_MAX, &n, 0); }},
      {"send to a record nowhere", [&] {
         return QX_sendIpSocket(ip, static_cast<QXIpSocketAddress*>(kNowhere), buffer, 8, &n, 0);
       }},
      {"send, count nowhere", [&] { return QX_sendIpSocket(ip, &self, buffer, 8, static_cast<int32_t*>(kNowhere), 0); }},
      {"receive into nowhere", [&] { return QX_recvIpSocket(ip, &source, kNowhere, 64, &n, 0); }},
      {"receive, source nowhere", [&] {
         return QX_recvIpSocket(ip, static_cast<QXIpSocketAddress*>(kNowhere), buffer, 64, &n, 0);
       }},
      {"receive, length -1", [&] { return QX_recvIpSocket(ip, &source, buffer, -1, &n, 0); }},
      {"state into nowhere", [&] {
         return QX_getIpSocketState(ip, static_cast<QXIpSocketState*>(kNowhere), 0);
       }},
      {"command, parameter nowhere", [&] { return QX_execIpSocketCommand(ip, QX_IP_SOCKET_SET_MTU, kNowhere, 0); }},
      {"command 77", [&] {
         // 1500 would be a reasonable MTU and the pointer is good, which leaves the command number
         // as the reason to refuse.
         int32_t v = 1500;
         return QX_execIpSocketCommand(ip, 77, &v, 0);
       }},
      {"handler, event 5", [&] { return QX_installIpSocketHandler(ip, 5, 0, 0); }},
      {"classic send from nowhere", [&] { return QX_sendToSocket(classic, &classicSelf, kNowhere, 16, &n, 0); }},
      {"classic send INT_MAX bytes", [&] { return QX_sendToSocket(classic, &classicSelf, buffer, INT_MAX, &n, 0); }},
      {"classic receive into nowhere", [&] { return QX_recvFromSocket(classic, &from, kNowhere, 64, &n, 0); }},
      {"classic receive, source nowhere", [&] {
         return QX_recvFromSocket(classic, static_cast<QXSocketAddr*>(kNowhere), buffer, 64, &n, 0);
       }},
      {"classic command, parameter nowhere", [&] { return QX_execSocketCommand(classic, 1, kNowhere, 0); }},
      {"classic open, address nowhere", [&] {
         int32_t h = 0;
         return QX_openSocket(&h, adapter, static_cast<QXSocketAddr*>(kNowhere), QX_PROTOCOL_UDP, 0);
       }},
  });
  // Another process names this one's handles: none of them is its own.
  expectRefused(*b_, {
      {"other: send", [&] { return QX_sendIpSocket(ip, &self, buffer, 8, &n, 0); }},
      {"other: receive", [&] { return QX_recvIpSocket(ip, &source, buffer, 64, &n, 0); }},
      {"other: MTU", badMtu(1400)},
      {"other: state", [&] {
         // The record is mapped memory of the test, so the refusal has to come from whose handle
         // it is.
         QXIpSocketState state{16, 0, 0, 0};
         return QX_getIpSocketState(ip, &state, 0);
       }},
      {"other: close", [&] { return QX_closeIpSocket(ip, 0); }},
      {"other: create on the adapter", [&] {
         QXIpSocketAddress a = self;
         a.port = 7200;
         QXIpSocketConfig sc{24, 0, 0, 0, 8, 8};
         int32_t h = 0;
         return QX_createIpSocket(&h, adapter, &a, &sc, 0);
       }},
      {"other: classic send", [&] { return QX_sendToSocket(classic, &classicSelf, buffer, 8, &n, 0); }},
      {"other: classic receive", [&] { return QX_recvFromSocket(classic, &from, buffer, 64, &n, 0); }},
      {"other: classic close", [&] { return QX_closeSocket(classic); }},
  });
  // The sockets still work, the size probe included (it used to kill the
  // caller's task), and a receive longer than any datagram takes one.
  win32::ProcessThread in(*a_);
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  QXSocketAddr toIp{4, networkOrder(kIpPort), 0};
  std::memcpy(&toIp.address, self.address, 4);
  // The lengths 5 and 3 tell the two datagrams apart when they are received. That both sockets
  // still work also shows that the other process's close calls had no effect.
  ASSERT_EQ(QX_sendToSocket(classic, &toIp, payload, 5, &n, 0), 0);
  ASSERT_EQ(QX_sendToSocket(classic, &toIp, payload, 3, &n, 0), 0);
  QXIpSocketAddress toClassic = self;
  toClassic.port = kClassicPort;
  std::memcpy(toClassic.address, ours, 4);
  int32_t size = -1;
  bool probed = false;
  // Delivery is not immediate, so the probe is repeated with a pause of 1 ms, for at least about
  // two seconds before giving up.
  for (int i = 0; i < 2000 && !probed; ++i) {
    source = QXIpSocketAddress{40, 0, 0, 0, 0, 0, {}};
    // A null buffer of length 0 asks for the size and leaves the datagram queued: the loop further
    // down still takes two.
    probed = QX_recvIpSocket(ip, &source, nullptr, 0, &size, 0) == 0;
    if (!probed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(probed) << "a datagram reached the IP socket";
  EXPECT_EQ(size, 5);
  EXPECT_EQ(source.port, kClassicPort);
  EXPECT_EQ(source.family, 4);
  EXPECT_EQ(std::memcmp(source.address, ours, 4), 0);
  // 70000 is more than the 65535 bytes that an IPv4 length field can express.
  std::vector<uint8_t> big(70000, 0);
  for (int i = 0; i < 2; ++i) {
    // A Windows caller's record comes back whole: its size is set again.
    source = QXIpSocketAddress{40, 0, 0, 0, 0, 0, {}};
    ASSERT_EQ(QX_recvIpSocket(ip, &source, big.data(), 2000, &size, 0), 0) << i;
  }
  // The second pass overwrote the 5 of the first, so a 3 here proves that the datagrams came out
  // in the order sent.
  EXPECT_EQ(size, 3);
  // Now the opposite direction, from the IP socket to the classic one.
  ASSERT_EQ(QX_sendIpSocket(ip, &toClassic, payload, 5, &n, 0), 0);
  bool taken = false;
  for (int i = 0; i < 2000 && !taken; ++i) {
    // There is no probe this time: the call that succeeds also takes the datagram.
    taken = QX_recvFromSocket(classic, &from, big.data(), int32_t(big.size()), &size, 0) == 0;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(taken) << "a receive longer than any datagram";
  EXPECT_EQ(size, 5);
  EXPECT_EQ(std::memcmp(big.data(), payload, 5), 0);
  EXPECT_EQ(networkOrder(from.port), kIpPort);
  // Sockets go before their adapters, and the second handle before the one it was opened from.
  EXPECT_EQ(QX_closeSocket(classic), 0);
  EXPECT_EQ(QX_closeIpSocket(ip, 0), 0);
  EXPECT_EQ(QX_closeNetwork(second, 0), 0);
  EXPECT_EQ(QX_closeNetwork(adapter, 0), 0);
}

}  // namespace
}  // namespace orvane_test
