// A hostile host in a Linux namespace: scapy sends crafted TCP group by
// group (flag combinations, blind resets, FINs and data in and out of the
// window of an established connection, a SYN flood beyond the backlog). After
// each group the established connection still echoes, a fresh connection
// from Linux to our listener carries data both ways, a UDP datagram is
// answered, and the adapter's receive pool is back to its count.
#include "tcp_peer_fixture.h"

#include "krnl0lib/sockets/udpsocket.h"

namespace QXC {
namespace {

constexpr int kEchoPort = 7050;    // Linux: TCP echo
constexpr int kListenPort = 7051;  // ours
constexpr int kUdpPort = 7052;     // ours: UDP echo
constexpr int kPackets = 64;

const std::string kHostileScript = std::string(net::kVethOffloadsOff) + R"(import random, socket, sys
mode, dev = sys.argv[1], sys.argv[2]
offloads_off(dev)
if mode == 'echo':
    ready = sys.argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('169.254.29.2', 7050))
    s.listen(4)
    s.settimeout(300)
    open(ready, 'w').close()
    c, _ = s.accept()
    c.settimeout(300)
    while True:
        d = c.recv(4096)
        if not d:
            break
        c.sendall(d)
    sys.exit(0)
if mode == 'udp':
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(2)
    for attempt in range(5):
        u.sendto(b'udp-ping', ('169.254.29.1', 7052))
        try:
            d, _ = u.recvfrom(100)
            sys.exit(0 if d == b'udp-ping' else 'wrong echo')
        except socket.timeout:
            pass
    sys.exit('no UDP echo')
from scapy.all import IP, TCP, Raw, send, conf
conf.verb = 0
group, port = mode, int(sys.argv[3])
rng = random.Random(port)
ours, peer = '169.254.29.1', '169.254.29.2'
out = []
def blind(flags, data=b''):
    seg = TCP(sport=7050, dport=port, flags=flags, seq=rng.getrandbits(32), ack=rng.getrandbits(32), window=0)
    out.append(IP(src=peer, dst=ours) / seg / Raw(data) if data else IP(src=peer, dst=ours) / seg)
if group == 'flags':
    for flags in ['', 'F', 'S', 'R', 'P', 'U', 'FS', 'SR', 'FR', 'FSRPAUEC', 'FPU', 'SA', 'RA', 'SF']:
        for dport in (port, 7051):
            out.append(IP(src=peer, dst=ours) / TCP(sport=rng.randint(20000, 60000), dport=dport, flags=flags,
                       seq=rng.getrandbits(32), ack=rng.getrandbits(32)))
            blind(flags)
elif group == 'blind':
    for i in range(200):
        blind('R')
        blind('RA')
        blind('FA')
        blind('A')
        blind('PA', b'injected')
        blind('P', b'no-ack')
elif group == 'synflood':
    for i in range(600):
        out.append(IP(src='169.254.77.%d' % rng.randint(1, 254), dst=ours) /
                   TCP(sport=rng.randint(1024, 65535), dport=7051, flags='S', seq=rng.getrandbits(32)))
send(out, iface=dev, inter=0.0005)
)";

class TcpHostilePeerTest : public TcpPeerFixture {
 protected:
  std::string scapy(const std::string& args) const {
    return "ip netns exec " + nsName + " /usr/bin/python3 " + base + ".hostile.py " + args + " >>" + base + ".log 2>&1";
  }
  // Runs command in Linux while this task goes on serving the UDP echo.
  int whileServing(const std::string& command, UdpSocket* udp, int seconds = 120) {
    auto run = std::async(std::launch::async, [&] { return std::system(command.c_str()); });
    for (int i = 0; i < seconds * 1000; ++i) {
      if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      serveUdp(udp);
      Task::current()->waitForWakeup(10000);
    }
    if (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return -1;
    return run.get();
  }
  static void serveUdp(UdpSocket* udp) {
    uint8_t buffer[256];
    int got = 0;
    SocketAddress from{};
    while (udp->recvFrom(&from, buffer, sizeof buffer, &got) == 0) {
      int sent = 0;
      udp->sendTo(from, buffer, got, &sent);
    }
  }
  // The established connection echoes a fresh message.
  bool echoes(TcpSocket* s, int round) {
    const std::string message = "round " + std::to_string(round);
    int n = 0;
    if (s->send(message.data(), int(message.size()), &n, kTcpWait) != 0) return false;
    std::string back;
    char buffer[64];
    for (int i = 0; i < 20 && back.size() < message.size(); ++i) {
      int got = 0;
      if (s->recv(buffer, sizeof buffer, &got, kTcpWait | kTcpWaitLimited | kTcpFirstPiece) == 0) back.append(buffer, size_t(got));
    }
    return back == message;
  }
  // A Linux client connects to our listener and exchanges bytes each way.
  void freshConnection(TcpListenSocket* listen, UdpSocket* udp) {
    auto client = std::async(std::launch::async, [&] {
      return std::system(python("client", "169.254.29.1 " + std::to_string(kListenPort) + " 20000 " + base + ".out").c_str());
    });
    // The flood's requests still in the queue are passed over by address
    // here: an application cannot tell them apart, and each one it accepts
    // costs it the handshake's time limit (only SYN cookies, which this stack
    // does not have, would keep them out of the queue).
    _NetRef ref;
    TcpServerSocket* s = nullptr;
    // (Bounded: the flood queued at most a backlog of requests, each passed over at once.)
    for (int attempt = 0; attempt < 4 * kTcpListenBacklog && s == nullptr; ++attempt) {
      TcpSocket::ConnectionEntry entry{};
      if (listen->waitConnection(&entry, kTcpLongWait) != 0) continue;
      if (!_ipAddressEqual(entry.remoteAddress, IpAddress::fromV4(kTcpPeer))) continue;
      ref = _NetRef(new TcpServerSocket(ip, tcpConfig(kListenPort, 2, kPackets)));
      auto* made = static_cast<TcpServerSocket*>(ref.get());
      ASSERT_EQ(made->create(), 0);
      if (made->acceptConnection(entry) != 0 || made->accept(nullptr, kTcpWaitLimited) != 0) {
        ref.reset();
        continue;
      }
      s = made;
    }
    ASSERT_NE(s, nullptr) << peerLog();
    ASSERT_TRUE(receiveAll(s, 20000));
    ASSERT_TRUE(sendAll(s, 20000, 5));
    ASSERT_TRUE(awaitPeer(client));
    EXPECT_EQ(client.get(), 0) << peerLog();
    serveUdp(udp);
    ref.reset();
  }
};

TEST_F(TcpHostilePeerTest, CraftedSegmentsGroupByGroupLeaveEveryServiceWorking) {
  if (std::system("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null") != 0) GTEST_SKIP() << "scapy is not installed";
  std::ofstream(base + ".hostile.py") << kHostileScript;
  inPacedTask([&] {
    openStack();
    ASSERT_NE(ip, nullptr);
    SocketConfig u = tcpConfig(kUdpPort, 0, 16);
    u.protocol = kProtocolUdp;
    _NetRef udpRef(new UdpSocket(ip, u));
    auto* udp = static_cast<UdpSocket*>(udpRef.get());
    ASSERT_EQ(udp->create(), 0);
    _NetRef listenRef(new TcpListenSocket(ip, tcpConfig(kListenPort, 0, kPackets)));
    auto* listen = static_cast<TcpListenSocket*>(listenRef.get());
    ASSERT_EQ(listen->create(), 0);
    std::remove((base + ".ready").c_str());
    auto echoServer = std::async(std::launch::async, [&] {
      return std::system(scapy("echo " + peerEnd + " " + base + ".ready").c_str());
    });
    ASSERT_TRUE(awaitFile(base + ".ready")) << peerLog();
    _NetRef clientRef(new TcpClientSocket(ip, tcpConfig(0, 1, kPackets)));
    auto* conn = static_cast<TcpClientSocket*>(clientRef.get());
    ASSERT_EQ(conn->create(), 0);
    ASSERT_EQ(conn->connect(SocketAddress{IpAddress::fromV4(kTcpPeer), kProtocolTcp, kEchoPort}, kTcpWaitLimited), 0);
    ASSERT_TRUE(echoes(conn, 0));
    const int32_t rxTotal = adapter->rxPool.total;
    int round = 1;
    for (const char* group : {"flags", "blind", "synflood"}) {
      SCOPED_TRACE(group);
      ASSERT_EQ(whileServing(scapy(std::string(group) + " " + peerEnd + " " + std::to_string(conn->port)), udp), 0)
          << peerLog();
      EXPECT_EQ(conn->state, kTcpEstablished) << "the connection survived";
      EXPECT_TRUE(echoes(conn, round++));
      ASSERT_NO_FATAL_FAILURE(freshConnection(listen, udp));
      EXPECT_EQ(whileServing(scapy("udp " + peerEnd), udp), 0) << peerLog();
      EXPECT_TRUE(awaitFile(base + ".out"));
      // Every receive packet is home again (or posted to the controller).
      EXPECT_TRUE(awaitInTask([&] { return adapter->rxPool.freeCount() + adapter->postedCount == rxTotal; }))
          << adapter->rxPool.freeCount() << " + " << adapter->postedCount << " of " << rxTotal;
    }
    EXPECT_GT(conn->ignoredResets + conn->unacceptable, 0u);
    EXPECT_EQ(conn->bytesAvailable, 0) << "no injected byte reached the stream";
    EXPECT_TRUE(conn->disconnect() == 0);
    awaitPeer(echoServer);
    clientRef.reset();
    listenRef.reset();
    udpRef.reset();
    closeStack();
  });
  std::remove((base + ".hostile.py").c_str());
}

}  // namespace
}  // namespace QXC
