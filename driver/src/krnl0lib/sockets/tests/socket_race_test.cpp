// Socket calls racing the close of their handle, on both dedicated CPUs at
// once and for many rounds: an accept waiting without limit on an IP socket
// and on a classic socket, and a loop of sends and receives on UDP sockets of
// both interfaces. Run under AddressSanitizer and ThreadSanitizer too.
#include "../../network/tests/race_fixture.h"
#include "socket_api_fixture.h"

namespace QXC {
namespace {

constexpr int32_t Q = QXF_NO_CHECK;
constexpr int kRounds = 60;
constexpr int kMaxCalls = 100000;

bool invalidHandle(int32_t code) { return qxErrorIs(code, QXERROR_INVALID_HANDLE); }

class SocketCloseRace : public RaceFixture<SocketApiFixture> {
 protected:
  enum Kind { kIpAccept, kClassicAccept, kIpUdp, kClassicUdp };

  // A socket of kind on the fixture's adapter (from inside a task).
  int32_t open(Kind kind, int round) {
    int32_t h = 0;
    const int32_t port = 6100 + round % 50;
    QXIpSocketConfig c = config();
    switch (kind) {
      case kIpAccept: {
        QXIpSocketAddress a = address(QX_IP_SOCKET_TCP_LISTEN, port, 4, kProtocolTcp);
        EXPECT_EQ(QX_createIpSocket(&h, adapter_, &a, &c, 0), 0);
        break;
      }
      case kIpUdp: {
        QXIpSocketAddress a = address(QX_IP_SOCKET_UDP, port);
        EXPECT_EQ(QX_createIpSocket(&h, adapter_, &a, &c, 0), 0);
        break;
      }
      case kClassicAccept: {
        const QXSocketAddr local{4, uint16_t(port >> 8 | (port & 0xFF) << 8), 0x011EFEA9};
        EXPECT_EQ(QX_openSocket(&h, adapter_, &local, QX_PROTOCOL_TCP, int32_t(QX_SOCKET_TCP_SERVER)), 0);
        break;
      }
      case kClassicUdp: {
        const QXSocketAddr local{4, uint16_t(port >> 8 | (port & 0xFF) << 8), 0x011EFEA9};
        EXPECT_EQ(QX_openSocket(&h, adapter_, &local, QX_PROTOCOL_UDP, 0), 0);
        break;
      }
    }
    return h;
  }

  // One call of the caller: an accept that waits without limit, or a send
  // or a receive by turn; its result.
  static int32_t oneCall(Kind kind, int32_t h, int turn) {
    uint8_t buffer[32] = {1, 2, 3};
    int32_t n = 0;
    switch (kind) {
      case kIpAccept: {
        int32_t out = 0;
        QXIpSocketConfig c{24, 0, 0, 0, 8, 8};
        return QX_acceptIpSocket(h, &out, nullptr, &c, 0, Q);
      }
      case kClassicAccept: {
        QXSocketAddr from{};
        return QX_acceptSocket(h, &from, Q);
      }
      case kIpUdp: {
        QXIpSocketAddress to{40, QX_IP_SOCKET_UDP, 6000, kProtocolUdp, 0, 4, {169, 254, 255, 255}};
        QXIpSocketAddress from{40, 0, 0, 0, 0, 4, {}};
        if (turn % 2 == 0) return QX_sendIpSocket(h, &to, buffer, sizeof buffer, &n, Q);
        return QX_recvIpSocket(h, &from, buffer, sizeof buffer, &n, Q);
      }
      case kClassicUdp: {
        QXSocketAddr to{4, 0x7017, 0xFFFFFEA9};
        QXSocketAddr from{};
        if (turn % 2 == 0) return QX_sendToSocket(h, &to, buffer, sizeof buffer, &n, Q);
        return QX_recvFromSocket(h, &from, buffer, sizeof buffer, &n, Q);
      }
    }
    return 0;
  }
  static int32_t close(Kind kind, int32_t h) {
    return kind == kIpAccept || kind == kIpUdp ? QX_closeIpSocket(h, 0) : QX_closeSocket(h);
  }
};

TEST_F(SocketCloseRace, CallsRacingACloseEndWithAnErrorAndNeverOutliveTheirSocket) {
  struct Row {
    const char* what;
    Kind kind;
    bool waits;  // the call waits until the close ends it
  };
  const Row rows[] = {
      {"IP socket: accept without limit", kIpAccept, true},
      {"classic socket: accept without limit", kClassicAccept, true},
      {"IP socket: UDP sends and receives", kIpUdp, false},
      {"classic socket: UDP sends and receives", kClassicUdp, false},
  };
  for (const Row& r : rows) {
    for (int round = 0; round < kRounds; ++round) {
      int32_t h = 0;
      inTask([&] { h = open(r.kind, round); });
      ASSERT_NE(h, 0) << r.what;
      std::atomic<int> calls{0};
      std::atomic<int32_t> last{0}, closed{-1}, first{0};
      const bool ended = race(
          [&] {
            for (int i = 0; i < kMaxCalls; ++i) {
              const int32_t code = oneCall(r.kind, h, i);
              if (i == 0) first = code;
              calls.fetch_add(1);
              if (invalidHandle(code)) {
                last = code;
                return;
              }
            }
          },
          [&] {
            // The close comes at another point of the caller's loop each
            // round; a waiting accept is given time to start its wait.
            within([&] { return r.waits || calls.load() >= round % 7; });
            if (r.waits && round % 4 != 0) Task::current()->waitForWakeup(1000 * (round % 4));
            closed = close(r.kind, h);
          });
      ASSERT_TRUE(ended) << r.what << ", round " << round << ": a call still runs or waits after the close";
      EXPECT_EQ(closed.load(), 0) << r.what << ", round " << round;
      EXPECT_TRUE(invalidHandle(last.load())) << r.what << ", round " << round << ": the caller met the close";
      if (r.waits) {
        EXPECT_NE(first.load(), 0) << r.what << ", round " << round << ": the accept ended without a connection";
      }
      EXPECT_EQ(_handleSvc()->reference(h).get(), nullptr) << r.what << ", round " << round;
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace QXC
