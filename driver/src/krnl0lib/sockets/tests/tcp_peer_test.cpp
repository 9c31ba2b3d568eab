// TCP sockets against Linux over the wire: our client to a Linux listener
// (our close first) and a Linux client to our listener (its close first),
// each with data both ways checked by SHA-256, on a clean link and with 1%
// and 10% loss and reordering; tshark reads the handshake options, the
// closes and the retransmissions from the capture.
#include "tcp_peer_fixture.h"

#include <algorithm>

namespace QXC {
namespace {

constexpr int kLinuxPort = 7029;
constexpr int kOurPort = 7030;
constexpr int kPackets = 128;

class TcpPeerTest : public TcpPeerFixture {
 protected:
  // Both connections with bytes each way; fast: the sockets' fast retransmit.
  void exchange(size_t bytes, bool fast) {
    inPacedTask([&] {
      openStack();
      if (ip != nullptr) connections(bytes, fast);
      closeStack();
    });
    wire.setCapture(nullptr);
    capture.reset();
    // Our SYN and SYN+ACK carry the size and scale options.
    const std::string syns = tshark("-Y 'tcp.flags.syn == 1 && ip.src == 169.254.29.1' -T fields -e tcp.flags.ack "
                                    "-e tcp.options.mss_val -e tcp.options.wscale.shift");
    // (A lossy wire may have made either go out twice.)
    EXPECT_NE(syns.find("0\t1460\t8\n"), std::string::npos) << syns;
    EXPECT_NE(syns.find("1\t1460\t8\n"), std::string::npos) << syns;
    size_t lines = 0;
    for (size_t at = 0; (at = syns.find("\t1460\t8\n", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, size_t(std::count(syns.begin(), syns.end(), '\n'))) << syns;
    // Both connections end with FINs from both sides.
    const std::string fins = tshark("-Y 'tcp.flags.fin == 1' -T fields -e ip.src -e tcp.srcport");
    for (const std::string& end : {std::string("169.254.29.1\t"), std::string("169.254.29.2\t")}) {
      EXPECT_NE(fins.find(end), std::string::npos) << fins;
    }
  }

  void connections(size_t bytes, bool fast) {
    const std::string n = std::to_string(bytes);
    {
      {
        SCOPED_TRACE("our client, Linux listener, our close first");
        auto server = std::async(std::launch::async, [&] {
          return std::system(python("server", std::to_string(kLinuxPort) + " " + n + " " + base + ".ready " +
                                                  base + ".out")
                                 .c_str());
        });
        ASSERT_TRUE(awaitFile(base + ".ready")) << peerLog();
        _NetRef ref(new TcpClientSocket(ip, tcpConfig(0, 1, kPackets), fast));
        auto* s = static_cast<TcpClientSocket*>(ref.get());
        ASSERT_EQ(s->create(), 0);
        const SocketAddress to{IpAddress::fromV4(kTcpPeer), kProtocolTcp, kLinuxPort};
        ASSERT_EQ(s->connect(to, kTcpWaitLimited), 0);
        EXPECT_TRUE(s->getState());
        ASSERT_TRUE(sendAll(s, bytes, 1));
        const std::string sent = ourHash();
        ASSERT_TRUE(receiveAll(s, bytes));
        const std::string got = ourHash();
        EXPECT_EQ(s->disconnect(), 0);
        // Our close first: TIME-WAIT keeps the numbers; had Linux's FIN come
        // before it, LAST-ACK ends in CLOSED.
        EXPECT_TRUE(s->state == kTcpTimeWait || s->state == kTcpClosed) << s->state;
        ASSERT_TRUE(awaitPeer(server));
        EXPECT_EQ(server.get(), 0) << peerLog();
        EXPECT_EQ(peerHashes(), sent + " " + got) << "Linux's received and sent bytes";
        EXPECT_EQ(s->sendQueueCount, 0);
        ref.reset();
      }
      {
        SCOPED_TRACE("Linux client, our listener, its close first");
        _NetRef listenRef(new TcpListenSocket(ip, tcpConfig(kOurPort, 0, kPackets)));
        auto* listen = static_cast<TcpListenSocket*>(listenRef.get());
        ASSERT_EQ(listen->create(), 0);
        auto client = std::async(std::launch::async, [&] {
          return std::system(
              python("client", "169.254.29.1 " + std::to_string(kOurPort) + " " + n + " " + base + ".out").c_str());
        });
        TcpSocket::ConnectionEntry entry{};
        ASSERT_EQ(listen->waitConnection(&entry, kTcpLongWait), 0) << peerLog();
        _NetRef ref(new TcpServerSocket(ip, tcpConfig(kOurPort, 2, kPackets), fast));
        auto* s = static_cast<TcpServerSocket*>(ref.get());
        ASSERT_EQ(s->create(), 0);
        ASSERT_EQ(s->acceptConnection(entry), 0);
        SocketAddress from{};
        ASSERT_EQ(s->accept(&from, kTcpWaitLimited), 0);
        EXPECT_EQ(std::memcmp(from.address.ipv4(), kTcpPeer, 4), 0);
        ASSERT_TRUE(receiveAll(s, bytes));
        const std::string got = ourHash();
        ASSERT_TRUE(sendAll(s, bytes, 2));
        const std::string sent = ourHash();
        ASSERT_TRUE(awaitPeer(client));
        EXPECT_EQ(client.get(), 0) << peerLog();
        EXPECT_EQ(peerHashes(), sent + " " + got) << "Linux's received and sent bytes";
        // Its FIN, our FIN at once (LAST-ACK), its ACK: CLOSED. On a lossy
        // wire Linux's timer may be backed off when it closes, and a lost
        // FIN doubles it again: up to a minute is allowed.
        for (int i = 0; i < 6000 && s->state != kTcpClosed; ++i) Task::current()->waitForWakeup(100000);
        EXPECT_EQ(s->state, kTcpClosed);
        ref.reset();
        listenRef.reset();
      }
    }
  }
};

TEST_F(TcpPeerTest, OneMegabyteEachWayOnBothConnectionsAndEveryCloseWithoutReset) {
  exchange(1 << 20, false);
  EXPECT_EQ(tshark("-Y 'tcp.flags.reset == 1' -T fields -e frame.number -e ip.src -e tcp.srcport -e tcp.dstport "
                   "-e tcp.seq -e tcp.ack"),
            "");
  EXPECT_EQ(tshark("-Y 'tcp.checksum.status == \"Bad\"' -T fields -e ip.src"), "");
}

TEST_F(TcpPeerTest, OnePercentLossAndReorderingLeaveTheTransfersIntact) {
  impair(1);
  exchange(1 << 20, true);
  EXPECT_GT(wire.dropped(), 0);
  EXPECT_GT(wire.reordered(), 0);
}

TEST_F(TcpPeerTest, TenPercentLossAndReorderingLeaveTheTransfersIntact) {
  impair(10);
  exchange(128 << 10, true);
  EXPECT_GT(wire.dropped(), 0);
  EXPECT_GT(wire.reordered(), 0);
  EXPECT_NE(tshark("-Y 'tcp.analysis.retransmission && ip.src == 169.254.29.1' -T fields -e tcp.seq"), "")
      << "our side resent what the wire lost";
}

}  // namespace
}  // namespace QXC
