// The TCP state machine on the test adapter in virtual time, with the test
// as the peer: handshakes of both roles with and without window scaling, the
// close paths through every state, resets in each state (in and out of the
// window), acknowledgements of unsent data, retransmission times and the
// failed connection, the listen backlog under a SYN flood, and the stream
// send and receive rules.
#include "tcp_fixture.h"

#include <atomic>
#include <map>

namespace QXC {
namespace {

using frames::Bytes;
using namespace tcpwire;

class TcpStateTest : public TcpFixture {
 protected:
  // The cases read the stack's timers and the times its segments left: time
  // must not run on while the host keeps the test's task away.
  TcpStateTest() { clockOnIdle = true; }

  // Where a case starts.
  enum class Start { ClientSynSent, ClientEstablished, ServerSynReceived, ServerEstablished };

  struct Conn {
    _NetRef ref;
    _NetRef listenRef;
    TcpSocket* s = nullptr;
    uint32_t peerNext = 0;  // the peer's next sequence number
    int connects = 0;
    int disconnects = 0;
  };

  void prepare() {
    makeIp();
    resolvePeer();
    forget();
  }

  uint16_t localPort(Conn& c) { return uint16_t(c.s->port); }

  // A segment from the peer's port to the connection's.
  void fromPeer(Conn& c, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, const Bytes& data = {},
                const Bytes& options = {}, bool goodSum = true) {
    receive(segment(kPeerPort, localPort(c), seq, ack, flags, window, data, options, goodSum));
  }
  // A segment at the peer's next number (plus seqOffset), acknowledging all we sent.
  void inject(Conn& c, uint8_t flags, const Bytes& data = {}, uint32_t seqOffset = 0, bool advance = true) {
    const uint32_t ack = (flags & ACK) ? c.s->sndNxt : 0;
    fromPeer(c, c.peerNext + seqOffset, ack, flags, 0xFFFF, data);
    if (advance) c.peerNext += uint32_t(data.size()) + ((flags & (SYN | FIN)) ? 1 : 0);
  }

  // A client socket of configuration config that counts its connect and
  // disconnect events in c.
  void client(Conn& c, const SocketConfig& config) {
    auto* s = made<TcpClientSocket>(c.ref, config);
    ASSERT_NE(s, nullptr);
    c.s = s;
    s->setEventHandlerA00(_Delegate<void()>([&c] { ++c.connects; }));
    s->setEventHandlerA01(_Delegate<void()>([&c] { ++c.disconnects; }));
  }
  // Starts the client's connect request and waits for its SYN.
  void connect(Conn& c, SentSegment* syn) {
    SocketAddress to{IpAddress::fromV4(kPeerIp), kProtocolTcp, kPeerPort};
    EXPECT_EQ(static_cast<TcpClientSocket*>(c.s)->connect(to, kTcpNoWait), QXERROR_PENDING);
    EXPECT_TRUE(reportedText(QXERROR_PENDING, "Failed to change state"));
    ASSERT_TRUE(awaitSent([](const SentSegment& x) { return x.flags == SYN; }, syn));
    EXPECT_EQ(c.s->state, kTcpSynSent);
  }
  // The peer's SYN-ACK to syn with its initial number peerIsn and window
  // shift peerShift (-1: no scale option); the client gets ESTABLISHED.
  void answerSyn(Conn& c, const SentSegment& syn, uint32_t peerIsn, int peerShift) {
    fromPeer(c, peerIsn, syn.seq + 1, SYN | ACK, 0xFFFF, {}, synOptions(1460, peerShift));
    c.peerNext = peerIsn + 1;
    ASSERT_TRUE(awaitInTask([&] { return c.s->state == kTcpEstablished; }));
  }

  void open(Conn& c, Start start, int peerShift = 7) {
    const bool isClient = start == Start::ClientSynSent || start == Start::ClientEstablished;
    if (isClient) {
      ASSERT_NO_FATAL_FAILURE(client(c, tcpConfig(0, 1)));
      SentSegment syn{};
      ASSERT_NO_FATAL_FAILURE(connect(c, &syn));
      if (start == Start::ClientSynSent) return;
      ASSERT_NO_FATAL_FAILURE(answerSyn(c, syn, 7000, peerShift));
      ASSERT_TRUE(awaitSent([&](const SentSegment& x) { return x.flags == ACK && x.ack == c.peerNext; }));
      ASSERT_TRUE(awaitInTask([&] { return c.connects == 1; }));
      return;
    }
    auto* listen = made<TcpListenSocket>(c.listenRef, tcpConfig(kListenPort, 0));
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(listen->state, kTcpListen);
    c.peerNext = 5000;
    receive(segment(kPeerPort, kListenPort, c.peerNext, 0, SYN, 0xFFFF, {}, synOptions(1460, peerShift)));
    TcpSocket::ConnectionEntry entry{};
    ASSERT_TRUE(awaitInTask([&] { return listen->requestCount == 1; }));
    ASSERT_EQ(listen->waitConnection(&entry, -1), 0);
    c.peerNext += 1;
    auto* s = made<TcpServerSocket>(c.ref, tcpConfig(kListenPort, 2));
    ASSERT_NE(s, nullptr);
    c.s = s;
    s->setEventHandlerA01(_Delegate<void()>([&c] { ++c.disconnects; }));
    ASSERT_EQ(s->acceptConnection(entry), 0);
    EXPECT_EQ(s->state, kTcpSynReceived);
    SentSegment synAck{};
    ASSERT_TRUE(awaitSent([](const SentSegment& x) { return x.flags == (SYN | ACK); }, &synAck));
    EXPECT_EQ(synAck.ack, 5001u);
    if (start == Start::ServerSynReceived) return;
    inject(c, ACK);
    SocketAddress from{};
    ASSERT_EQ(s->accept(&from, 0), 0);
    EXPECT_EQ(s->state, kTcpEstablished);
    EXPECT_EQ(from.port, kPeerPort);
    EXPECT_FALSE(s->getState()) << "a server connection does not report itself connected";
  }

  // Runs body in a task on a fresh IP layer, with a connection opened to start.
  void withOpen(Start start, const std::function<void(Conn&, TcpSocket*)>& body) {
    inTask([&] {
      prepare();
      Conn c;
      ASSERT_NO_FATAL_FAILURE(open(c, start));
      ASSERT_NE(c.s, nullptr);
      body(c, c.s);
    });
  }
  // Lets a case's sockets go and forgets what they sent, before the next case.
  void closeCase(Conn& c) {
    c.ref.reset();
    c.listenRef.reset();
    forget();
  }
  // Runs body for each case of a table (with its name, its start and maybe
  // the peer's window shift) on a connection opened as the case says, all in
  // one task on one IP layer.
  template <typename Case>
  void forEachOpen(const std::vector<Case>& cases, const std::function<void(const Case&, Conn&)>& body) {
    inTask([&] {
      prepare();
      for (const Case& k : cases) {
        Conn c;
        if constexpr (requires { k.peerShift; }) {
          ASSERT_NO_FATAL_FAILURE(open(c, k.start, k.peerShift));
        } else {
          ASSERT_NO_FATAL_FAILURE(open(c, k.start));
        }
        ASSERT_NE(c.s, nullptr) << k.name;
        body(k, c);
        if (HasFatalFailure()) return;
        closeCase(c);
      }
    });
  }

  // One step of a close script.
  enum class Op { LocalClose, Peer, PeerAhead, PeerCrossing, State, Sent };
  struct Step {
    Op op;
    uint8_t flags;   // Peer, PeerAhead: flags of the peer's segment; Sent: flags expected
    int32_t state;   // State: the state expected
  };

  void run(Conn& c, const std::vector<Step>& steps, const std::string& name) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      const std::string where = name + " step " + std::to_string(i);
      switch (st.op) {
        case Op::LocalClose:
          EXPECT_EQ(c.s->requestState(kTcpClosed, 0, false), QXERROR_PENDING) << where;
          break;
        case Op::Peer:
          inject(c, st.flags);
          break;
        case Op::PeerCrossing:
          // Sent before ours arrived: it acknowledges all but our FIN.
          fromPeer(c, c.peerNext, c.s->sndNxt - 1, st.flags | ACK, 0xFFFF);
          c.peerNext += (st.flags & FIN) ? 1 : 0;
          break;
        case Op::PeerAhead:
          // Ten bytes beyond a gap of ten.
          inject(c, st.flags, Bytes(10, 0x5A), 10, false);
          break;
        case Op::State:
          EXPECT_TRUE(awaitInTask([&] { return c.s->state == st.state; }))
              << where << ": state " << c.s->state << " expected " << st.state;
          break;
        case Op::Sent: {
          SentSegment x{};
          EXPECT_TRUE(awaitSent([&](const SentSegment& y) { return y.flags == st.flags; }, &x))
              << where << ": no segment with flags " << int(st.flags);
          if (st.flags & ACK) {
            EXPECT_EQ(x.ack, c.peerNext) << where;
          }
          break;
        }
      }
    }
  }
};

TEST_F(TcpStateTest, HandshakesOfBothRolesTakeTheWindowScaleOnlyWhenThePeerOffersIt) {
  struct Case {
    const char* name;
    Start start;
    int peerShift;
    int32_t rcvShift, sndShift;
  };
  const std::vector<Case> cases = {
      {"client, peer shift 7", Start::ClientEstablished, 7, 8, 7},
      {"client, no peer shift", Start::ClientEstablished, -1, 0, 0},
      {"server, peer shift 5", Start::ServerEstablished, 5, 8, 5},
      {"server, no peer shift", Start::ServerEstablished, -1, 0, 0},
  };
  forEachOpen<Case>(cases, [&](const Case& k, Conn& c) {
    const bool isClient = k.start == Start::ClientEstablished;
    EXPECT_EQ(c.s->rcvShift, k.rcvShift) << k.name;
    EXPECT_EQ(c.s->sndShift, k.sndShift) << k.name;
    EXPECT_EQ(c.s->mss, 1460) << k.name;
    EXPECT_EQ(c.s->getState(), isClient) << k.name;
    EXPECT_EQ(c.s->readSeq, c.peerNext) << k.name;
    EXPECT_EQ(c.s->rcvNxt, c.peerNext) << k.name;
    EXPECT_EQ(c.s->sndUna, c.s->sndNxt) << k.name;
    if (isClient) {
      EXPECT_GE(c.s->port, kFirstDynamicPort);
      EXPECT_STREQ(c.s->copyPool.name, ("TCP_" + std::to_string(c.s->port) + "_Copy").c_str());
      EXPECT_STREQ(c.s->controlPool.name, ("TCP_" + std::to_string(c.s->port) + "_TxCtrl").c_str());
    }
    // A window advertised after the handshake is scaled by our shift.
    inject(c, ACK | PSH, Bytes(1, 1));
    SentSegment ack{};
    ASSERT_TRUE(awaitSent([&](const SentSegment& x) { return x.flags == ACK && x.ack == c.peerNext; }, &ack))
        << k.name;
    const int64_t bytes = int64_t(c.s->recvPool.freeCount()) * 1460;
    EXPECT_NEAR(double(ack.window), double(std::min<int64_t>(bytes >> k.rcvShift, 65535)), 1460 >> k.rcvShift)
        << k.name;
  });
}

TEST_F(TcpStateTest, TheSynCarriesSizeAndScaleOptionsAndAnUnscaledWindow) {
  inTask([&] {
    prepare();
    Conn c;
    ASSERT_NO_FATAL_FAILURE(client(c, tcpConfig(0, 1, 16)));
    SentSegment syn{};
    ASSERT_NO_FATAL_FAILURE(connect(c, &syn));
    const Bytes options = {
        2, 4, 0x05, 0xB4,  // maximum segment size 1460
        3, 3, 8,           // window scale 8
        0,                 // end of list
    };
    EXPECT_EQ(syn.options, options);
    EXPECT_EQ(syn.window, 16 * 536) << "free receive packets times the default size, unscaled";
    EXPECT_TRUE(syn.checksumRight);
    EXPECT_EQ(syn.destinationPort, kPeerPort);
    EXPECT_EQ(syn.ack, 0u);
  });
}

TEST_F(TcpStateTest, InitialSequenceNumbersDependOnTheConnectionNotOnlyOnTheClock) {
  inTask([&] {
    prepare();
    std::vector<uint32_t> isns;
    for (int i = 0; i < 3; ++i) {
      Conn c;
      ASSERT_NO_FATAL_FAILURE(client(c, tcpConfig(50100 + i, 1)));
      SentSegment syn{};
      ASSERT_NO_FATAL_FAILURE(connect(c, &syn));
      // Less the clock part: what remains is the keyed hash.
      isns.push_back(syn.seq - uint32_t(syn.time / 40));
      closeCase(c);
    }
    // Within a few microseconds of clock, three ports give three unrelated values.
    EXPECT_GT(std::min({isns[0] - isns[1], isns[1] - isns[0]}), 1000u);
    EXPECT_GT(std::min({isns[1] - isns[2], isns[2] - isns[1]}), 1000u);
    EXPECT_NE(_tcpSequenceHash(IpAddress::fromV4(kOurIp), 1, IpAddress::fromV4(kPeerIp), 2),
              _tcpSequenceHash(IpAddress::fromV4(kOurIp), 2, IpAddress::fromV4(kPeerIp), 1));
  });
}

TEST_F(TcpStateTest, ClosePathsPassThroughEveryStateOfTheTable) {
  struct Case {
    const char* name;
    Start start;
    std::vector<Step> steps;
  };
  // We close first and the peer acknowledges, then closes: the same script for
  // an established and a half-open connection.
  const std::vector<Step> throughFinWait2 = {{Op::LocalClose, 0, 0},    {Op::Sent, FIN | ACK, 0},
                                             {Op::State, 0, kTcpFinWait1}, {Op::Peer, ACK, 0},
                                             {Op::State, 0, kTcpFinWait2}, {Op::Peer, FIN | ACK, 0},
                                             {Op::State, 0, kTcpTimeWait}, {Op::Sent, ACK, 0}};
  // The peer closes first: the same script for either role.
  const std::vector<Step> peerFirst = {{Op::Peer, FIN | ACK, 0}, {Op::State, 0, kTcpLastAck},
                                       {Op::Sent, FIN | ACK, 0}, {Op::Peer, ACK, 0}, {Op::State, 0, kTcpClosed}};
  const std::vector<Case> cases = {
      {"local first, FIN-WAIT-2", Start::ClientEstablished, throughFinWait2},
      {"simultaneous, CLOSING",
       Start::ClientEstablished,
       {{Op::LocalClose, 0, 0}, {Op::Sent, FIN | ACK, 0}, {Op::State, 0, kTcpFinWait1},
        {Op::PeerCrossing, FIN, 0}, {Op::State, 0, kTcpClosing}, {Op::Sent, ACK, 0},
        {Op::Peer, ACK, 0}, {Op::State, 0, kTcpTimeWait}}},
      {"local first, FIN and ACK at once",
       Start::ServerEstablished,
       {{Op::LocalClose, 0, 0}, {Op::Sent, FIN | ACK, 0}, {Op::State, 0, kTcpFinWait1},
        {Op::Peer, FIN | ACK, 0}, {Op::State, 0, kTcpTimeWait}, {Op::Sent, ACK, 0}}},
      {"peer first, LAST-ACK", Start::ClientEstablished, peerFirst},
      {"peer first on a server connection", Start::ServerEstablished, peerFirst},
      {"peer first with a gap, CLOSE-WAIT",
       Start::ClientEstablished,
       {{Op::PeerAhead, FIN | ACK, 0}, {Op::State, 0, kTcpCloseWait}}},
      {"closing a half-open server connection", Start::ServerSynReceived, throughFinWait2},
  };
  forEachOpen<Case>(cases, [&](const Case& k, Conn& c) {
    const bool wasEstablished = c.s->state == kTcpEstablished;
    run(c, k.steps, k.name);
    if (c.s->state == kTcpTimeWait) {
      // The numbers stay taken for twice the segment lifetime: a repeated
      // FIN is answered, a reset changes nothing, then the connection goes.
      const int64_t entered = _taskMasterTime();
      EXPECT_EQ(c.s->tcp()->connectionTable.size(), 1u) << k.name;
      forget();
      fromPeer(c, c.peerNext - 1, c.s->sndNxt, FIN | ACK, 0xFFFF);
      EXPECT_TRUE(awaitSent([&](const SentSegment& x) { return x.flags == ACK && x.ack == c.peerNext; })) << k.name;
      fromPeer(c, c.peerNext, 0, RST, 0);
      EXPECT_EQ(c.s->disconnect(), 0) << k.name << ": a close request finds it closed";
      EXPECT_EQ(c.s->state, kTcpTimeWait) << k.name;
      // entered was seen late (after the steps that followed the state), by
      // far less than a second even on a loaded machine.
      const int64_t end = c.s->timeWaitEnd;
      EXPECT_GE(end - entered, int64_t(kTcpTimeWaitTime) - 10000000) << k.name;
      while (c.s->state == kTcpTimeWait && _taskMasterTime() - entered < 2 * int64_t(kTcpTimeWaitTime)) {
        Task::current()->waitForWakeup(100000);
      }
      EXPECT_EQ(c.s->state, kTcpClosed) << k.name;
    }
    if (c.s->state == kTcpClosed) {
      Tcp* tcp = c.s->tcp();
      ASSERT_NE(tcp, nullptr);
      EXPECT_EQ(tcp->connectionTable.size(), 0u) << k.name << ": the connection is removed";
      EXPECT_TRUE(awaitInTask([&] { return c.disconnects == (wasEstablished ? 1 : 0); })) << k.name;
      EXPECT_EQ(c.s->recv(nullptr, 0, nullptr, 0), kTcpNotConnected) << k.name;
      EXPECT_TRUE(reportedText(kTcpNotConnected, "TCP-socket is closed"));
    }
  });
}

TEST_F(TcpStateTest, ThePeersFinAfterAGapWaitsForTheGapAndTheDataArriveInOrder) {
  withOpen(Start::ClientEstablished, [&](Conn& c, TcpSocket* s) {
    const uint32_t first = c.peerNext;
    fromPeer(c, first + 4, s->sndNxt, ACK | PSH | FIN, 0xFFFF, Bytes{5, 6, 7});
    ASSERT_TRUE(awaitInTask([&] { return s->state == kTcpCloseWait; }));
    uint8_t buffer[16] = {};
    int got = -1;
    EXPECT_EQ(s->recv(buffer, sizeof buffer, &got, 0), QXERROR_NO_DATA) << "held until the gap is filled";
    EXPECT_EQ(got, 0);
    fromPeer(c, first, s->sndNxt, ACK, 0xFFFF, Bytes{1, 2, 3, 4});
    c.peerNext = first + 8;
    ASSERT_TRUE(awaitInTask([&] { return s->state == kTcpLastAck; }));
    EXPECT_TRUE(awaitSent([&](const SentSegment& x) { return (x.flags & FIN) && x.ack == c.peerNext; }));
    EXPECT_EQ(s->recv(buffer, sizeof buffer, &got, 0), 0);
    EXPECT_EQ(Bytes(buffer, buffer + got), (Bytes{1, 2, 3, 4, 5, 6, 7}));
    inject(c, ACK);
    ASSERT_TRUE(awaitInTask([&] { return s->state == kTcpClosed; }));
  });
}

TEST_F(TcpStateTest, AResetAtTheNextNumberClosesEveryStateOneElsewhereInTheWindowIsChallenged) {
  struct Case {
    const char* name;
    Start start;
    std::vector<Step> toState;
    int32_t state;
  };
  const std::vector<Case> cases = {
      {"SYN-SENT", Start::ClientSynSent, {}, kTcpSynSent},
      {"SYN-RECEIVED", Start::ServerSynReceived, {}, kTcpSynReceived},
      {"ESTABLISHED", Start::ClientEstablished, {}, kTcpEstablished},
      {"FIN-WAIT-1", Start::ClientEstablished, {{Op::LocalClose, 0, 0}}, kTcpFinWait1},
      {"FIN-WAIT-2", Start::ServerEstablished, {{Op::LocalClose, 0, 0}, {Op::State, 0, kTcpFinWait1},
                                                {Op::Peer, ACK, 0}}, kTcpFinWait2},
      {"CLOSING", Start::ClientEstablished, {{Op::LocalClose, 0, 0}, {Op::State, 0, kTcpFinWait1},
                                             {Op::PeerCrossing, FIN, 0}}, kTcpClosing},
      {"CLOSE-WAIT", Start::ClientEstablished, {{Op::PeerAhead, FIN | ACK, 0}}, kTcpCloseWait},
      {"LAST-ACK", Start::ServerEstablished, {{Op::Peer, FIN | ACK, 0}}, kTcpLastAck},
  };
  forEachOpen<Case>(cases, [&](const Case& k, Conn& c) {
    run(c, k.toState, k.name);
    ASSERT_TRUE(awaitInTask([&] { return c.s->state == k.state; })) << k.name;
    TcpSocket* s = c.s;
    if (k.start == Start::ClientSynSent) {
      // Before the peer's number is known, a reset must name our SYN.
      fromPeer(c, 0, s->sndNxt + 1000, RST | ACK, 0);
    } else {
      fromPeer(c, c.peerNext + 0x40000000u, 0, RST, 0);
    }
    EXPECT_TRUE(awaitInTask([&] { return s->ignoredResets == 1; })) << k.name;
    EXPECT_EQ(s->state, k.state) << k.name << ": a forged reset leaves the state";
    forget();
    if (k.start != Start::ClientSynSent) {
      // In the window but not at its start: the peer is asked, with our
      // numbers, and only a reset at the next number would count.
      fromPeer(c, c.peerNext + 1, 0, RST, 0);
      EXPECT_TRUE(awaitInTask([&] { return s->challengeAcks == 1; })) << k.name;
      EXPECT_TRUE(awaitSent([&](const SentSegment& x) { return (x.flags & ACK) && x.ack == c.peerNext; }))
          << k.name << ": the challenge acknowledgement";
      EXPECT_EQ(s->state, k.state) << k.name;
      // With an acknowledgement of what was never sent it is not even that.
      fromPeer(c, c.peerNext, s->sndNxt + 0x40000000u, RST | ACK, 0);
      EXPECT_TRUE(awaitInTask([&] { return s->ignoredResets == 3; })) << k.name;
      EXPECT_EQ(s->state, k.state) << k.name;
      forget();
    }
    // (Read before the reset: the new attempt may be under way at once.)
    const uint32_t before = s->sndUna;
    if (k.start == Start::ClientSynSent) {
      fromPeer(c, 0, s->sndNxt, RST | ACK, 0);
    } else {
      fromPeer(c, c.peerNext, 0, RST, 0);
    }
    if (k.start == Start::ClientSynSent) {
      // The connect request still runs: a new attempt with a new number (the
      // old SYN's retransmission may still have gone out before it).
      SentSegment again{};
      EXPECT_TRUE(awaitSent([&](const SentSegment& x) { return x.flags == SYN && x.seq != before; }, &again))
          << k.name << ": a SYN with a new number";
      EXPECT_EQ(s->state, kTcpSynSent);
      for (const SentSegment& x : pending) EXPECT_FALSE(x.flags & RST) << k.name;
      EXPECT_EQ(s->disconnect(), 0);
      EXPECT_EQ(s->state, kTcpClosed);
      EXPECT_EQ(s->tcp()->connectionTable.size(), 0u) << k.name;
      return;
    }
    EXPECT_TRUE(awaitInTask([&] { return s->state == kTcpClosed; })) << k.name;
    EXPECT_EQ(s->tcp()->connectionTable.size(), 0u) << k.name;
    // Nothing answers a reset (the peer's next segment would be answered).
    for (int i = 0; i < 50; ++i) Task::current()->waitForWakeup(10000);
    for (const SentSegment& x : sent()) {
      EXPECT_FALSE(x.flags & RST) << k.name << ": a reset was answered";
    }
  });
}

TEST_F(TcpStateTest, AListenSocketKeepsListeningAfterAReset) {
  inTask([&] {
    prepare();
    _NetRef ref;
    auto* listen = made<TcpListenSocket>(ref, tcpConfig(kListenPort, 0));
    receive(segment(kPeerPort, kListenPort, 100, 0, RST, 0));
    receive(segment(kPeerPort, kListenPort, 100, 0, SYN, 0xFFFF));
    ASSERT_TRUE(awaitInTask([&] { return listen->requestCount == 1; }));
    EXPECT_EQ(listen->state, kTcpListen);
    EXPECT_TRUE(listen->getState()) << "a queued request shows as connected";
    EXPECT_TRUE(sent().empty());
  });
}

TEST_F(TcpStateTest, AnAcknowledgementOfUnsentDataIsAnsweredAndChangesNothing) {
  withOpen(Start::ClientEstablished, [&](Conn& c, TcpSocket* s) {
    int n = 0;
    ASSERT_EQ(s->send(Bytes(100, 1).data(), 100, &n, 0), 0);
    ASSERT_TRUE(awaitSent([](const SentSegment& x) { return x.data.size() == 100; }));
    const uint32_t una = s->sndUna;
    const uint32_t nxt = s->sndNxt;
    // Data with an acknowledgement far beyond what was sent.
    fromPeer(c, c.peerNext, nxt + 0x10000000u, ACK | PSH, 0, Bytes(20, 9));
    ASSERT_TRUE(awaitInTask([&] { return s->ignoredAcks == 1; }));
    EXPECT_TRUE(awaitSent([&](const SentSegment& x) { return x.flags == ACK && x.ack == c.peerNext; }))
        << "answered with our own numbers";
    EXPECT_EQ(s->sndUna, una);
    EXPECT_NE(s->sndWnd, 0u) << "its window is not taken";
    EXPECT_EQ(s->bytesAvailable, 0) << "its data is not taken";
    EXPECT_EQ(s->state, kTcpEstablished);
    // The real peer goes on.
    inject(c, ACK | PSH, Bytes{1, 2, 3});
    ASSERT_TRUE(awaitInTask([&] { return s->bytesAvailable == 3; }));
    EXPECT_EQ(s->sndUna, nxt);
  });
}

TEST_F(TcpStateTest, RetransmissionsDoubleFromHalfASecondAndTheLastFailureResets) {
  withOpen(Start::ClientEstablished, [&](Conn& c, TcpSocket* s) {
    int n = 0;
    ASSERT_EQ(s->send(Bytes(200, 3).data(), 200, &n, 0), 0);
    // Each transmission schedules the next one rto x 2^n later (a loaded
    // machine may run the timer late, never early).
    const int64_t expected[] = {5000000, 10000000, 20000000, 40000000, 80000000};
    int64_t previousDue = 0;
    for (int i = 0; i < 5; ++i) {
      SentSegment x{};
      ASSERT_TRUE(awaitSent([](const SentSegment& y) { return y.data.size() == 200; }, &x)) << i;
      int64_t due = 0;
      {
        TaskMutex* held = _requestIfTask(s->sendQueueMutex);
        for (const TcpSocket::SendSegment& q : s->sendQueue) {
          if (q.length == 200) due = q.dueTime;
        }
        if (held) held->release();
      }
      // The capture sees the segment after it left: the next time is at most
      // the interval after the capture, and, since the transmission came no
      // earlier than its own time, at least the interval after that.
      EXPECT_LE(due - x.time, expected[i]) << "transmission " << i;
      if (i > 0) {
        EXPECT_GE(x.time, previousDue) << "transmission " << i << " before its time";
        EXPECT_GE(due - previousDue, expected[i]) << "transmission " << i;
      }
      previousDue = due;
    }
    // Acknowledged: no more.
    inject(c, ACK);
    forget();
    for (int i = 0; i < 100; ++i) Task::current()->waitForWakeup(1000000);  // 10 s
    for (const SentSegment& x : sent()) EXPECT_TRUE(x.data.empty());
    EXPECT_EQ(s->sendQueueCount, 0);

    // A peer that never acknowledges (shortened times): 13 transmissions,
    // then a reset and CLOSED.
    s->rto = 10000;
    ASSERT_EQ(s->send(Bytes(10, 4).data(), 10, &n, 0), 0);
    int transmissions = 0;
    EXPECT_TRUE(awaitInTask([&] {
      for (const SentSegment& x : sent()) {
        if (x.data.size() == 10) ++transmissions;
        if (x.flags & RST) return true;
      }
      return false;
    }));
    EXPECT_EQ(transmissions, 13);
    EXPECT_EQ(s->state, kTcpClosed);
    EXPECT_EQ(s->tcp()->connectionTable.size(), 0u);
    EXPECT_TRUE(awaitInTask([&] { return c.disconnects == 1; }));
  });
}

// Segments in flight, segments waiting for the window and a duplicate
// acknowledgement with fast retransmit: each segment goes when its rule says
// and no sooner, and nothing in flight is resent before its time.
TEST_F(TcpStateTest, SegmentsGoInOrderAsTheWindowOpensAndOnlyTheDueOneIsResent) {
  withOpen(Start::ClientEstablished, [&](Conn& c, TcpSocket* s) {
    const uint32_t start = s->sndNxt;
    // 3 << 7 = 384 bytes of window: one 200-byte segment fits, two do not.
    fromPeer(c, c.peerNext, start, ACK, 3);
    ASSERT_TRUE(awaitInTask([&] { return s->sndWnd == 384; }));
    forget();
    int n = 0;
    for (uint8_t piece = 1; piece <= 3; ++piece) ASSERT_EQ(s->send(Bytes(200, piece).data(), 200, &n, 0), 0);
    // What went out with data, by the first byte of each segment, over a while.
    std::vector<uint8_t> out;
    auto watch = [&](int milliseconds) {
      for (int i = 0; i < milliseconds; ++i) {
        for (const SentSegment& x : sent()) {
          if (!x.data.empty()) out.push_back(x.data[0]);
        }
        Task::current()->waitForWakeup(10000);
      }
    };
    watch(50);
    EXPECT_EQ(out, (std::vector<uint8_t>{1})) << "only what fits the window";
    // The first acknowledged: the second fits now, the third still not.
    fromPeer(c, c.peerNext, start + 200, ACK, 3);
    watch(50);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
    // The window opens without new acknowledgement: the third goes.
    fromPeer(c, c.peerNext, start + 200, ACK, 0xFFFF);
    watch(50);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(s->sendQueueCount, 2);
    // With fast retransmit a duplicate acknowledgement resends the oldest
    // outstanding segment at once, and only it.
    s->fastRetransmit = 1;
    fromPeer(c, c.peerNext, start + 200, ACK, 0xFFFF);
    watch(50);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 2}));
    s->fastRetransmit = 0;
    // All acknowledged: nothing more goes, not even on the old due times.
    fromPeer(c, c.peerNext, start + 600, ACK, 0xFFFF);
    watch(int(4 * kTcpRto / 10000));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 2}));
    EXPECT_EQ(s->sendQueueCount, 0);
  });
}

// The peer's FIN came behind a lost segment: the connection waits for the
// gap in CLOSE-WAIT, and so does a receive that waits for data.
TEST_F(TcpStateTest, AReceiveAfterAFinBehindAGapWaitsForTheGapToFill) {
  withOpen(Start::ServerEstablished, [&](Conn& c, TcpSocket* s) {
    inject(c, ACK | PSH, Bytes{2, 2, 2}, 3, false);
    inject(c, ACK | FIN, {}, 6, false);
    ASSERT_TRUE(awaitInTask([&] { return s->state == kTcpCloseWait; }));
    std::atomic<int> result{-1};
    int got = 0;
    uint8_t buffer[6] = {};
    RealTimeTask* reader = task(90, [&] { result = s->recv(buffer, 6, &got, kTcpWait | kTcpWaitLimited); });
    reader->trigger();
    for (int i = 0; i < 10; ++i) Task::current()->waitForWakeup(10000);
    inject(c, ACK | PSH, Bytes{1, 1, 1});
    ASSERT_TRUE(awaitInTask([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(got, 6);
    EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{1, 1, 1, 2, 2, 2}));
  });
}

TEST_F(TcpStateTest, ASynFloodBeyondTheBacklogIsCountedAndTheConnectionGoesOn) {
  withOpen(Start::ServerEstablished, [&](Conn& c, TcpSocket* s) {
    auto* listen = static_cast<TcpListenSocket*>(c.listenRef.get());
    for (int i = 0; i < 200; ++i) {
      receive(segment(uint16_t(10000 + i), kListenPort, uint32_t(i) * 977, 0, SYN, 0xFFFF));
    }
    EXPECT_EQ(listen->requestCount, kTcpListenBacklog);
    EXPECT_EQ(listen->droppedRequests, 200u - uint32_t(kTcpListenBacklog));
    EXPECT_EQ(s->state, kTcpEstablished);
    // The queue gives back what it holds, oldest first; on a slow machine the
    // flood may outlast a request's lifetime, and the stale ones are passed over.
    TcpSocket::ConnectionEntry entry{};
    ASSERT_EQ(listen->waitConnection(&entry, -1), 0);
    EXPECT_EQ(entry.remotePort, 10000 + listen->expiredRequests);
    inject(c, ACK | PSH, Bytes{7, 7, 7});
    uint8_t buffer[3] = {};
    int got = 0;
    ASSERT_EQ(s->recv(buffer, 3, &got, kTcpWait | kTcpWaitLimited), 0);
    EXPECT_EQ(got, 3);
    ASSERT_EQ(s->send(buffer, 3, &got, 0), 0);
    EXPECT_TRUE(awaitSent([](const SentSegment& x) { return x.data == Bytes{7, 7, 7}; }));
  });
}

TEST_F(TcpStateTest, SpoofedRequestsGoStaleAndAHalfOpenConnectionGivesUpItsSocket) {
  withOpen(Start::ServerSynReceived, [&](Conn& c, TcpSocket* s) {
    auto* listen = static_cast<TcpListenSocket*>(c.listenRef.get());
    // The peer never answers our SYN-ACK: a few more, then the socket is free.
    int synAcks = 1;
    const int64_t start = _taskMasterTime();
    ASSERT_TRUE(awaitInTask([&] {
      for (const SentSegment& x : sent()) {
        if (x.flags == (SYN | ACK)) ++synAcks;
      }
      return s->state == kTcpClosed;
    }));
    EXPECT_EQ(synAcks, 1 + kTcpSynAckRetries);
    EXPECT_LT(_taskMasterTime() - start, 20 * int64_t(kTcpRto) << kTcpSynAckRetries) << "not an hour";
    EXPECT_EQ(s->tcp()->connectionTable.size(), 0u);
    // Its accept ends instead of starting another handshake.
    SocketAddress from{};
    EXPECT_EQ(static_cast<TcpServerSocket*>(s)->accept(&from, 0), kTcpNotConnected);
    EXPECT_TRUE(reportedText(kTcpNotConnected, "Connection request ended"));
    forget();
    for (const SentSegment& x : sent()) EXPECT_FALSE(x.flags & SYN) << "no new handshake";
    // Requests nobody took in time are passed over; a fresh one is taken.
    for (int i = 0; i < 5; ++i) receive(segment(uint16_t(20000 + i), kListenPort, 100, 0, SYN, 0xFFFF));
    ASSERT_TRUE(awaitInTask([&] { return listen->requestCount == 5; }));
    const int64_t queued = _taskMasterTime();
    while (_taskMasterTime() - queued <= kTcpRequestLifetime) Task::current()->waitForWakeup(1000000);
    receive(segment(30000, kListenPort, 100, 0, SYN, 0xFFFF));
    ASSERT_TRUE(awaitInTask([&] { return listen->requestCount == 6; }));
    TcpSocket::ConnectionEntry entry{};
    ASSERT_EQ(listen->waitConnection(&entry, -1), 0);
    EXPECT_EQ(entry.remotePort, 30000);
    EXPECT_EQ(listen->expiredRequests, 5u);
  });
}

TEST_F(TcpStateTest, SendSpaceAndTheReceiveRules) {
  inTask([&] {
    prepare();
    Conn c;
    ASSERT_NO_FATAL_FAILURE(client(c, tcpConfig(0, 1, 64, 100)));
    TcpSocket* s = c.s;
    int n = -1;
    EXPECT_EQ(s->send(Bytes(10).data(), 10, &n, 0), kTcpNotConnected);
    EXPECT_TRUE(reportedText(kTcpNotConnected, "TCP-socket not connected"));
    SentSegment syn{};
    ASSERT_NO_FATAL_FAILURE(connect(c, &syn));
    ASSERT_NO_FATAL_FAILURE(answerSyn(c, syn, 300, 7));

    std::vector<uint8_t> big(1000000, 1);
    EXPECT_EQ(s->send(big.data(), int(big.size()), &n, 0), QXERROR_NO_MEMORY);
    EXPECT_TRUE(reportedText(QXERROR_NO_MEMORY, "Buffer too small"));
    EXPECT_EQ(n, 146000);
    EXPECT_EQ(s->send(nullptr, 0, &n, 0), 0);
    EXPECT_EQ(n, 146000);
    EXPECT_EQ(s->send(nullptr, 0, nullptr, 0), kTcpNoLength);

    // Pieces of at most the peer's size, each with ACK and PSH.
    ASSERT_EQ(s->send(big.data(), 3000, &n, 0), 0);
    std::vector<size_t> sizes;
    ASSERT_TRUE(awaitInTask([&] {
      for (const SentSegment& x : sent()) {
        if (!x.data.empty()) {
          sizes.push_back(x.data.size());
          EXPECT_EQ(x.flags, ACK | PSH);
        }
      }
      return sizes.size() >= 3;
    }));
    // (A slow machine may show retransmissions behind them.)
    sizes.resize(3);
    EXPECT_EQ(sizes, (std::vector<size_t>{1460, 1460, 80}));

    // recv: size probe, flags 0x20 and 0x200000, the ten-second limit.
    inject(c, ACK, Bytes{1, 2, 3});
    inject(c, ACK | PSH, Bytes{4, 5});
    inject(c, ACK, Bytes{6});
    ASSERT_TRUE(awaitInTask([&] { return s->bytesAvailable == 6; }));
    EXPECT_EQ(s->recv(nullptr, 0, &n, 0), 0);
    EXPECT_EQ(n, 6);
    uint8_t buffer[8] = {};
    EXPECT_EQ(s->recv(buffer, 8, nullptr, 0), QXERROR_NO_DATA) << "without received, all or nothing";
    EXPECT_EQ(s->recv(buffer, 8, &n, kTcpFirstPiece), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(s->recv(buffer, 8, &n, kTcpPushPiece), 0);
    EXPECT_EQ(Bytes(buffer, buffer + n), (Bytes{4, 5}));
    EXPECT_EQ(s->recv(buffer, 8, &n, 0), 0);
    EXPECT_EQ(n, 1);
    const int64_t before = _taskMasterTime();
    EXPECT_EQ(s->recv(buffer, 8, &n, kTcpWait | kTcpWaitLimited), QXERROR_NO_DATA);
    EXPECT_GE(_taskMasterTime() - before, kTcpLongWait);
  });
}

TEST_F(TcpStateTest, ASegmentReceivedBeforeIsAcknowledgedAgain) {
  withOpen(Start::ClientEstablished, [&](Conn& c, TcpSocket* s) {
    const uint32_t first = c.peerNext;
    inject(c, ACK | PSH, Bytes{1, 2, 3});
    ASSERT_TRUE(awaitSent([&](const SentSegment& x) { return x.flags == ACK && x.ack == c.peerNext; }));
    // The peer lost our acknowledgement and sends the segment again.
    fromPeer(c, first, s->sndNxt, ACK | PSH, 0xFFFF, Bytes{1, 2, 3});
    EXPECT_TRUE(awaitSent([&](const SentSegment& x) { return x.flags == ACK && x.ack == c.peerNext; }))
        << "answered, or the peer resends until it gives up";
    EXPECT_EQ(s->bytesAvailable, 3) << "counted once";
  });
}

TEST_F(TcpStateTest, DataBeyondAGapYieldsItsPacketsToTheSegmentThatFillsTheGap) {
  inTask([&] {
    prepare();
    Conn c;
    ASSERT_NO_FATAL_FAILURE(client(c, tcpConfig(0, 1, 10)));
    TcpSocket* s = c.s;
    SentSegment syn{};
    ASSERT_NO_FATAL_FAILURE(connect(c, &syn));
    ASSERT_NO_FATAL_FAILURE(answerSyn(c, syn, 900, -1));
    const uint32_t gap = c.peerNext;
    // Nine segments of 100 bytes behind a missing one fill the ten packets.
    for (uint32_t i = 1; i <= 9; ++i) {
      fromPeer(c, gap + 100 * i, s->sndNxt, ACK, 0xFFFF, Bytes(100, uint8_t(i)));
    }
    ASSERT_TRUE(awaitInTask([&] { return s->recvPool.freeCount() >= kTcpRecvReserve; }))
        << "the highest segments beyond the gap are given back";
    EXPECT_EQ(s->rcvNxt, gap);
    fromPeer(c, gap, s->sndNxt, ACK, 0xFFFF, Bytes(100, 0));
    ASSERT_TRUE(awaitInTask([&] { return s->rcvNxt != gap; }));
    const uint32_t kept = s->rcvNxt - gap;
    EXPECT_GE(kept, 100u * 6) << "the gap and the segments kept behind it";
    EXPECT_LT(kept, 100u * 10) << "what was given back is not acknowledged";
    EXPECT_EQ(kept % 100, 0u);
    std::vector<uint8_t> data(1000);
    int n = 0;
    ASSERT_EQ(s->recv(data.data(), int(kept), &n, 0), 0);
    ASSERT_EQ(uint32_t(n), kept);
    for (uint32_t i = 0; i < kept; ++i) ASSERT_EQ(data[i], uint8_t(i / 100)) << i;
    // The peer sends the rest again and the stream goes on.
    for (uint32_t i = kept / 100; i <= 9; ++i) {
      fromPeer(c, gap + 100 * i, s->sndNxt, ACK, 0xFFFF, Bytes(100, uint8_t(i)));
    }
    ASSERT_TRUE(awaitInTask([&] { return s->rcvNxt == gap + 1000; }));
  });
}

TEST_F(TcpStateTest, BlindSegmentsOutsideTheWindowOrWithoutAckChangeNothingAndAreAnswered) {
  struct Case {
    const char* name;
    uint32_t seqOffset;  // from the peer's next number
    int64_t ackOffset;   // from our next number
    uint8_t flags;
    size_t data;
    bool answered;       // with an acknowledgement of our own numbers
  };
  const std::vector<Case> cases = {
      {"FIN far ahead", 0x40000000u, 0, FIN | ACK, 0, true},
      {"FIN behind", uint32_t(-0x40000000), 0, FIN | ACK, 0, true},
      {"data without ACK", 0, 0, PSH, 8, false},
      {"FIN without ACK", 0, 0, FIN, 0, false},
      {"zero window far ahead", 0x20000000u, 0, ACK, 0, true},
      {"data beyond the window", 0x01000000u, 0, ACK | PSH, 8, true},
      {"data running past the window's edge", 0xFFFF00u, 0, ACK | PSH, 1024, true},
      {"data acknowledging far behind", 0, -0x10000000, ACK | PSH, 8, true},
      {"SYN in the window", 1, 0, SYN, 0, true},
      {"SYN-ACK at the next number", 0, 0, SYN | ACK, 0, true},
  };
  withOpen(Start::ClientEstablished, [&](Conn& c, TcpSocket* s) {
    int n = 0;
    for (const Case& k : cases) {
      forget();
      const uint32_t window = s->sndWnd;
      const uint32_t seen = s->unacceptable + s->ignoredAcks;
      fromPeer(c, c.peerNext + k.seqOffset, uint32_t(int64_t(s->sndNxt) + k.ackOffset), k.flags, 0,
               Bytes(k.data, 0x66));
      ASSERT_TRUE(awaitInTask([&] { return s->unacceptable + s->ignoredAcks == seen + 1; })) << k.name;
      if (k.answered) {
        EXPECT_TRUE(awaitSent([&](const SentSegment& x) {
          return x.flags == ACK && x.ack == c.peerNext && x.seq == s->sndNxt;
        })) << k.name;
      }
      EXPECT_EQ(s->state, kTcpEstablished) << k.name;
      EXPECT_EQ(s->sndWnd, window) << k.name << ": the window is not taken";
      EXPECT_EQ(s->bytesAvailable, 0) << k.name << ": the data are not taken";
      EXPECT_EQ(s->rcvNxt, c.peerNext) << k.name;
    }
    EXPECT_GE(s->challengeAcks, 1u);
    // The connection goes on both ways.
    inject(c, ACK | PSH, Bytes{1, 2, 3});
    ASSERT_TRUE(awaitInTask([&] { return s->bytesAvailable == 3; }));
    ASSERT_EQ(s->send(Bytes(5, 4).data(), 5, &n, 0), 0);
    EXPECT_TRUE(awaitSent([](const SentSegment& x) { return x.data == Bytes(5, 4); }));
  });
}

TEST_F(TcpStateTest, AZeroWindowIsProbedUntilItOpens) {
  withOpen(Start::ClientEstablished, [&](Conn& c, TcpSocket* s) {
    // The peer's last word: nothing more fits.
    fromPeer(c, c.peerNext, s->sndNxt, ACK, 0);
    ASSERT_TRUE(awaitInTask([&] { return s->sndWnd == 0; }));
    int n = 0;
    ASSERT_EQ(s->send(Bytes(100, 8).data(), 100, &n, 0), 0);
    // The probes come on the retransmission timer, not all at once.
    std::vector<int64_t> probes;
    ASSERT_TRUE(awaitInTask([&] {
      for (const SentSegment& x : sent()) {
        if (!x.data.empty()) probes.push_back(x.time);
      }
      return probes.size() >= 3;
    }));
    // (Stamped as the adapter sent them: a late first stamp shortens the
    // first interval a little, never by half; a loaded machine runs the
    // timer late, never early.)
    EXPECT_GE(probes[1] - probes[0], int64_t(kTcpRto) / 2);
    EXPECT_GE(probes[2] - probes[1], int64_t(kTcpRto));
    // The window opens with the acknowledgement of the probe.
    forget();
    fromPeer(c, c.peerNext, s->sndNxt, ACK, 0xFFFF);
    ASSERT_TRUE(awaitInTask([&] { return s->sndUna == s->sndNxt; }));
    ASSERT_EQ(s->send(Bytes(10, 9).data(), 10, &n, 0), 0);
    EXPECT_TRUE(awaitSent([](const SentSegment& x) { return x.data == Bytes(10, 9); }));
  });
}

TEST_F(TcpStateTest, ThePeersSegmentSizeIsHeldBetweenAFloorAndOurMtu) {
  struct Case {
    uint16_t peerMss;
    int32_t mss;
  };
  inTask([&] {
    prepare();
    for (const Case& k : {Case{1, kTcpMinPeerMss}, Case{87, kTcpMinPeerMss}, Case{500, 500}, Case{1460, 1460},
                          Case{9000, 1460}}) {
      Conn c;
      ASSERT_NO_FATAL_FAILURE(client(c, tcpConfig(0, 1)));
      SentSegment syn{};
      ASSERT_NO_FATAL_FAILURE(connect(c, &syn));
      fromPeer(c, 7000, syn.seq + 1, SYN | ACK, 0xFFFF, {}, synOptions(k.peerMss, -1));
      c.peerNext = 7001;
      ASSERT_TRUE(awaitInTask([&] { return c.s->state == kTcpEstablished; })) << k.peerMss;
      EXPECT_EQ(c.s->mss, k.mss) << k.peerMss;
      forget();
      int n = 0;
      ASSERT_EQ(c.s->send(Bytes(300, 1).data(), 300, &n, 0), 0);
      // Distinct pieces by sequence number (a slow machine may resend some).
      std::map<uint32_t, size_t> pieces;
      ASSERT_TRUE(awaitInTask([&] {
        size_t bytes = 0;
        for (const SentSegment& x : sent()) {
          if (x.data.empty()) continue;
          pieces[x.seq] = x.data.size();
          EXPECT_LE(x.data.size(), size_t(k.mss)) << k.peerMss;
        }
        for (const auto& piece : pieces) bytes += piece.second;
        return bytes >= 300;
      })) << k.peerMss;
      EXPECT_EQ(pieces.size(), (300 + size_t(k.mss) - 1) / size_t(k.mss)) << k.peerMss;
      closeCase(c);
    }
  });
}

// The segment-size rules as the handshake applies them.
struct SizedClient : TcpClientSocket {
  using TcpClientSocket::TcpClientSocket;
  using TcpSocket::_mssLimit;
  using TcpSocket::_takePeerMss;
};

TEST_F(TcpStateTest, OverIpv6TheSegmentSizeLeavesRoomForTheLongerHeader) {
  inTask([&] {
    makeIp();
    makeIp6();
    uint16_t words[8];
    std::memcpy(words, frames::kOurIp6, sizeof words);
    struct Case {
      bool v6;
      int32_t mtu, peerMss, mss;
    };
    for (const Case& k : {Case{false, 1500, 1460, 1460}, Case{true, 1500, 1460, 1440}, Case{true, 1500, 1440, 1440},
                          Case{true, 1280, 1460, 1220}, Case{false, 576, 1460, 536}}) {
      SocketConfig config = tcpConfig(0, 1);
      config.mtu = k.mtu;
      if (k.v6) config._setLocalAddress(IpAddress::fromV6(words));
      _NetRef ref(new SizedClient(k.v6 ? static_cast<Ip*>(ip6) : static_cast<Ip*>(ip), config));
      auto* s = static_cast<SizedClient*>(ref.get());
      ASSERT_EQ(s->create(), 0) << k.mtu;
      EXPECT_EQ(s->_mssLimit(), k.mtu - (k.v6 ? 60 : 40)) << k.v6 << " " << k.mtu;
      s->_takePeerMss(k.peerMss);
      EXPECT_EQ(s->mss, k.mss) << k.v6 << " " << k.mtu << " " << k.peerMss;
    }
    ip6Ref.reset();
  });
}

TEST_F(TcpStateTest, SegmentsWithAWrongChecksumOrFromAnotherPeerAreDropped) {
  withOpen(Start::ClientEstablished, [&](Conn& c, TcpSocket* s) {
    fromPeer(c, c.peerNext, s->sndNxt, ACK, 0xFFFF, Bytes{1, 2}, {}, false);
    EXPECT_TRUE(reportedText(QXERROR_INTERNAL, "TCP checksum error"));
    // A zero checksum field is checked like any other.
    ReportedErrors::clear();
    Bytes unsummed = segment(kPeerPort, localPort(c), c.peerNext, s->sndNxt, ACK, 0xFFFF, Bytes{1, 2});
    frames::put16(&unsummed[14 + 20 + 16], 0);
    receive(unsummed);
    EXPECT_TRUE(reportedText(QXERROR_INTERNAL, "TCP checksum error")) << "a zero checksum field";
    // And so at a listen socket: no request from it.
    _NetRef listenRef;
    auto* listen = made<TcpListenSocket>(listenRef, tcpConfig(kListenPort, 0));
    Bytes syn = segment(kPeerPort, kListenPort, 900, 0, SYN, 0xFFFF);
    frames::put16(&syn[14 + 20 + 16], 0);
    receive(syn);
    receive(segment(kPeerPort + 1, localPort(c), c.peerNext, s->sndNxt, ACK, 0xFFFF, Bytes{1, 2}));
    for (int i = 0; i < 20; ++i) Task::current()->waitForWakeup(10000);
    EXPECT_EQ(s->bytesAvailable, 0);
    EXPECT_EQ(s->rcvNxt, c.peerNext);
    EXPECT_GE(s->tcp()->unmatched, 1u) << "no connection and no listener for the other port";
    EXPECT_EQ(listen->requestCount, 0);
  });
}

}  // namespace
}  // namespace QXC
