// TCP through both socket interfaces: the socket each creation makes, the
// accepts that need a listen socket and a queued request, connect without
// waiting, and the TCP rules reaching the caller through the calls.
#include "socket_api_fixture.h"
#include "krnl0lib/sockets/tcprolesockets.h"

namespace QXC {
namespace {

// Creates one socket per row and looks at the object behind each handle, then uses the client and
// the listen socket for calls that must fail. The last call of the table starts a connection, and
// the checks after it read the state which that attempt leaves behind.
TEST_F(SocketApiFixture, IpTcpSocketsAreMadeByTypeAndOnlyAListenSocketAccepts) {
  inTask([&] {
    struct Row {
      const char* what;
      int32_t type;
      int32_t port;
      uint32_t configFlags;
      // Tests the class of the object with dynamic_cast; the lambdas capture nothing, so they
      // convert to a plain function pointer.
      bool (*kind)(Socket*);
      int32_t tcpRole;
      uint8_t fast;
    };
    // The order matters: the client has to be row 0 and the listen socket row 3, since they are
    // picked by index below. Port 0 asks for a dynamic port.
    const Row rows[] = {
        {"client", QX_IP_SOCKET_TCP_CLIENT, 0, 0, [](Socket* s) { return dynamic_cast<TcpClientSocket*>(s) != nullptr; },
         1, 0},
        {"client, fast retransmit", QX_IP_SOCKET_TCP_CLIENT, 0, QX_IP_SOCKET_FAST_RETRANSMIT,
         [](Socket* s) { return dynamic_cast<TcpClientSocket*>(s) != nullptr; }, 1, 1},
        {"server", QX_IP_SOCKET_TCP_SERVER, 6001, 0,
         [](Socket* s) { return dynamic_cast<TcpServerSocket*>(s) != nullptr; }, 2, 0},
        {"listen", QX_IP_SOCKET_TCP_LISTEN, 6000, 0,
         [](Socket* s) { return dynamic_cast<TcpListenSocket*>(s) != nullptr; }, 0, 0},
    };
    std::vector<int32_t> made;
    for (const Row& r : rows) {
      QXIpSocketAddress a = address(r.type, r.port, 4, kProtocolTcp);
      QXIpSocketConfig c = config(r.configFlags);
      int32_t h = 0;
      // A failed ASSERT leaves the whole task lambda, so the code below does not index made with
      // rows missing.
      ASSERT_EQ(QX_createIpSocket(&h, adapter_, &a, &c, 0), 0) << r.what;
      sockets_.push_back(h);
      made.push_back(h);
      // The cast itself checks nothing, so the class is asserted before the fields are read.
      auto* s = static_cast<TcpSocket*>(socketOf(h));
      ASSERT_TRUE(r.kind(s)) << r.what;
      EXPECT_EQ(int32_t{s->config.tcpRole}, r.tcpRole) << r.what;
      EXPECT_EQ(s->fastRetransmit, r.fast) << r.what;
      if (r.port == 0) {
        EXPECT_GE(s->port, kFirstDynamicPort) << r.what;
      } else {
        EXPECT_EQ(s->port, r.port) << r.what;
      }
    }
    const int32_t client = made[0], listen = made[3];
    // Creation alone brings the socket to this state; there is no separate listen call.
    EXPECT_EQ(static_cast<TcpSocket*>(socketOf(listen))->state, kTcpListen);

    QXIpSocketConfig c = config();
    QXIpSocketAddress peer = address(QX_IP_SOCKET_TCP_CLIENT, 7000, 4, kProtocolTcp);
    peer.address[3] = 2;
    // Starts at a value other than 0, so the check after the table proves that a failed accept
    // cleared it.
    int32_t out = 0x5555, n = 0;
    uint8_t buffer[8] = {};
    QXIpSocketState state{16, 7, 0, 0};
    // The send and receive rows need the client still unconnected, so the connect that changes its
    // state comes last. That connect reports 0x10390000 because it does not wait for the
    // handshake, although the attempt goes on.
    run({
        {"accept, nothing queued and no wait", [&] { return QX_acceptIpSocket(listen, &out, nullptr, &c, -1, 0); },
         0x26030000, "No connection"},
        {"accept on a client", [&] { return QX_acceptIpSocket(client, &out, nullptr, &c, -1, 0); }, 0x10111000,
         "Invalid handle for 1st parameter 'hSocket'"},
        {"connect a listen socket", [&] { return QX_connectIpSocket(listen, &peer, 0, 0); }, 0x100A0000,
         "QX_connectIpSocket returned an error"},
        {"send before connecting", [&] { return QX_sendIpSocket(client, nullptr, buffer, 8, &n, 0); }, 0x26030000,
         "TCP-socket not connected"},
        {"send a datagram on TCP", [&] { return QX_sendIpSocket(client, &peer, buffer, 8, &n, 0); }, 0x100A0000,
         "QX_sendIpSocket returned an error"},
        {"receive on a closed connection", [&] { return QX_recvIpSocket(client, nullptr, buffer, 8, &n, 0); },
         0x26030000, "TCP-socket is closed"},
        {"connect without waiting", [&] { return QX_connectIpSocket(client, &peer, 0, kTcpNoWait); }, 0x10390000,
         "Failed to change state"},
    });
    EXPECT_EQ(out, 0) << "no handle without a request";
    auto* s = static_cast<TcpSocket*>(socketOf(client));
    EXPECT_TRUE(s->state == kTcpSynSent) << "the connection is on its way";
    EXPECT_EQ(QX_getIpSocketState(client, &state, 0), 0);
    EXPECT_EQ(state.connected, 0);
    // The first connect's error did not put the socket back to CLOSED, so a repeat is refused with
    // a code of its own.
    EXPECT_EQ(QX_connectIpSocket(client, &peer, 0, kTcpNoWait), 0x10190000) << "a second connect while not CLOSED";
    // Closing the handle ends the attempt and takes the socket away.
    EXPECT_EQ(QX_closeIpSocket(client, 0), 0);
    // Drops the client, the first handle pushed, so that the list holds just the handles still
    // open.
    sockets_.erase(sockets_.begin());
  });
}

// A classic handle can hold two sockets, its own and a listen socket beside it. The loop checks
// which of them each combination of role flags creates; the table then shows that accept depends
// on the listen socket.
TEST_F(SocketApiFixture, ClassicTcpServerHandlesGetAListenSocketAndAcceptFromIt) {
  inTask([&] {
    struct Row {
      const char* what;
      uint32_t flags;
      bool listen;
      bool client;
      uint8_t fast;
    };
    // With both role flags set the handle gets a TcpServerSocket but no listen socket, so it can't
    // accept.
    const Row rows[] = {
        {"client", QX_SOCKET_TCP_CLIENT, false, true, 0},
        {"server", QX_SOCKET_TCP_SERVER | QX_SOCKET_FAST_RETRANSMIT, true, false, 1},
        {"both roles", QX_SOCKET_TCP_CLIENT | QX_SOCKET_TCP_SERVER, false, false, 0},
    };
    // Swapping the bytes of 0x7017 gives 0x1770, which is 6000. Adding 0x100 raises the low byte
    // of the real port: 0x7117 is 6001.
    uint16_t port = 0x7017;  // 6000 + n in network order
    std::vector<int32_t> made;
    for (const Row& r : rows) {
      const QXSocketAddr local{4, port, 0x011EFEA9};
      port = uint16_t(port + 0x100);
      int32_t h = 0;
      ASSERT_EQ(QX_openSocket(&h, adapter_, &local, QX_PROTOCOL_TCP, int32_t(r.flags)), 0) << r.what;
      classic_.push_back(h);
      made.push_back(h);
      // The reference returned here is a temporary, so object is used only while the handle is
      // open.
      auto* object = static_cast<KrnlSocket*>(_handleSvc()->reference(h).get());
      EXPECT_EQ(object->listenSocket.get() != nullptr, r.listen) << r.what;
      auto* s = static_cast<TcpSocket*>(object->getSocket());
      EXPECT_EQ(dynamic_cast<TcpClientSocket*>(s) != nullptr, r.client) << r.what;
      EXPECT_EQ(dynamic_cast<TcpServerSocket*>(s) != nullptr, !r.client) << r.what;
      EXPECT_EQ(s->fastRetransmit, r.fast) << r.what;
      if (r.listen) {
        auto* l = static_cast<TcpListenSocket*>(object->listenSocket.get());
        EXPECT_EQ(l->state, kTcpListen);
        EXPECT_EQ(l->port, s->port) << "listen and server socket share the port";
      }
    }
    const int32_t client = made[0], server = made[1], neither = made[2];
    QXSocketAddr from{};
    int32_t out = 0x5555;
    const QXSocketAddr peer{4, 0x581B, 0x021EFEA9};
    // The last argument 1 means no waiting here, where the IP accept takes -1. The handle with
    // both roles exists, yet accept calls it invalid for want of a listen socket.
    run({
        {"accept, nothing queued and no wait", [&] { return QX_acceptSocket(server, &from, 1); }, 0x26030000,
         "No connection"},
        {"acceptEx, nothing queued and no wait", [&] { return QX_acceptSocketEx(server, &out, &from, 1); },
         0x26030000, "No connection"},
        {"accept on a handle without listen socket", [&] { return QX_acceptSocket(neither, &from, 1); }, 0x10111000,
         "Invalid handle for 1st parameter 'hServer'"},
        {"connect a server handle", [&] { return QX_connectSocket(server, &peer, 0); }, 0x100A0000,
         "QX_connectSocket returned an error"},
        {"connect without waiting", [&] { return QX_connectSocket(client, &peer, 1); }, 0x10390000,
         "Failed to change state"},
    });
    EXPECT_EQ(out, 0);
    // The port arrived as 0x581B and is kept in host order, even though the connect returned an
    // error.
    EXPECT_EQ(static_cast<TcpSocket*>(socketOf(client))->remotePort, 7000);
  });
}

}  // namespace
}  // namespace QXC
