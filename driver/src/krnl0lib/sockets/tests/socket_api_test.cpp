// Both socket interfaces as kernel DLLs call them: the argument checks in
// their order, handles of another kind or process refused, creation by type,
// family and protocol, the classic flags, the MTU command and state, handler
// slots, and receive and send through the handles.
#include "krnl0lib/realtime/taskapi.h"
#include "socket_api_fixture.h"

namespace QXC {
namespace {

// Suppresses the closing report of a failed call and the early test for handle 0. In the tables
// below, a quiet receive with nothing queued expects no text, and a quiet state query on handle 0
// gives 0x10111000 where the checked close of 0 gives 0x10061000.
constexpr int32_t Q = QXF_NO_CHECK;
constexpr const char* kSocketNull = "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)";
constexpr const char* kSocketInvalid = "Invalid handle for 1st parameter 'hSocket'";

// In the argument errors the fourth hex digit names the parameter: 0x10063000 is a bad third
// parameter, and 0x10112000 an invalid handle as the second. A row that expects the wrong digit
// therefore tests the wrong check, even when the call fails as intended.
TEST_F(SocketApiFixture, IpSocketArgumentsAreCheckedInOrder) {
  inTask([&] {
    const int32_t s = udpSocket();
    ASSERT_NE(s, 0);
    // param holds an acceptable MTU, so the row for command 2 can fail only because of the command
    // number.
    int32_t out = 0, n = 0, param = 1500;
    QXIpSocketAddress good = address(QX_IP_SOCKET_UDP, 0), bad = good;
    // One byte short of the accepted 40. Both address parameters and the target and source of send
    // and receive are tried with this record.
    bad.structSize = 39;
    QXIpSocketConfig c = config(), shortConfig = c;
    // The accepted size is 24, as config() sets it.
    shortConfig.structSize = 20;
    // 16 is the accepted size and 15 the nearest one below it. The good record is shared by the
    // quiet row and the final successful row.
    QXIpSocketState state{16, 0, 0, 0}, shortState{15, 0, 0, 0};
    uint8_t buffer[16] = {};
    // A live handle of a kind that is neither connection, socket nor signal. It shows that the
    // calls test the kind of object and not merely whether the handle exists.
    const int32_t other = other_->handle;
    // Most rows carry one fault, so the code points at one check. The row with handle 0x777 and a
    // 39-byte address carries two: it expects 0x10063000 and not 0x10112000, which fixes that the
    // record size is tested before the handle is looked up. Keep that order when changing the
    // checks. Rows that get past the argument checks, such as connect on UDP, expect the general
    // text "returned an error" with the socket's own code. The last row succeeds and shows that
    // the handle survived all the refusals before it.
    run({
        {"create, no out", [&] { return QX_createIpSocket(nullptr, adapter_, &good, &c, 0); }, 0x10061000,
         "Bad value for 1st parameter 'phSocket' (phSocket == null)"},
        {"create, no connection", [&] { return QX_createIpSocket(&out, 0, &good, &c, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'hConnection' (hConnection == QX_INVALID_HANDLE)"},
        {"create, no address", [&] { return QX_createIpSocket(&out, adapter_, nullptr, &c, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pAddress' (pAddress == null)"},
        {"create, address of 39 bytes, before the handle", [&] { return QX_createIpSocket(&out, 0x777, &bad, &c, 0); },
         0x10063000,
         "Member 'structSize' in QXIpSocketAddress must be set correctly for 3rd parameter 'pAddress' or kernel "
         "version too old"},
        {"create, no config", [&] { return QX_createIpSocket(&out, adapter_, &good, nullptr, 0); }, 0x10064000,
         "Bad value for 4th parameter 'pConfig' (pConfig == null)"},
        {"create, config of 20 bytes", [&] { return QX_createIpSocket(&out, adapter_, &good, &shortConfig, 0); },
         0x10064000,
         "Member 'structSize' in QXIpSocketConfig must be set correctly for 4th parameter 'pConfig' or kernel "
         "version too old"},
        {"create, connection of another kind", [&] { return QX_createIpSocket(&out, other, &good, &c, 0); },
         0x10112000, "Invalid handle for 2nd parameter 'hConnection'"},
        {"create, a socket as connection", [&] { return QX_createIpSocket(&out, s, &good, &c, 0); }, 0x10112000,
         "Invalid handle for 2nd parameter 'hConnection'"},
        {"close 0", [&] { return QX_closeIpSocket(0, 0); }, 0x10061000, kSocketNull},
        {"close, another kind", [&] { return QX_closeIpSocket(other, 0); }, 0x10111000, kSocketInvalid},
        {"connect, no target", [&] { return QX_connectIpSocket(s, nullptr, 0, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'pTargetAddress' (pTargetAddress == null)"},
        {"connect, target of 39 bytes", [&] { return QX_connectIpSocket(s, &bad, 0, 0); }, 0x10062000,
         "Member 'structSize' in QXIpSocketAddress must be set correctly for 2nd parameter 'pTargetAddress' or "
         "kernel version too old"},
        {"connect on UDP", [&] { return QX_connectIpSocket(s, &good, 0, 0); }, 0x100A0000,
         "QX_connectIpSocket returned an error"},
        {"accept, no out", [&] { return QX_acceptIpSocket(s, nullptr, nullptr, &c, -1, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'phAcceptSocket' (phAcceptSocket == null)"},
        {"accept, target of 39 bytes", [&] { return QX_acceptIpSocket(s, &out, &bad, &c, -1, 0); }, 0x10063000,
         "Member 'structSize' in QXIpSocketAddress must be set correctly for 3rd parameter 'pTargetAddress' or "
         "kernel version too old"},
        {"accept, no config", [&] { return QX_acceptIpSocket(s, &out, nullptr, nullptr, -1, 0); }, 0x10064000,
         "Bad value for 4th parameter 'pConfig' (pConfig == null)"},
        {"accept on a UDP socket", [&] { return QX_acceptIpSocket(s, &out, nullptr, &c, -1, 0); }, 0x10111000,
         kSocketInvalid},
        {"disconnect", [&] { return QX_disconnectIpSocket(s, 0); }, 0x10290000,
         "QX_disconnectIpSocket returned an error"},
        {"send, target of 39 bytes", [&] { return QX_sendIpSocket(s, &bad, buffer, 1, &n, 0); }, 0x10062000,
         "Member 'structSize' in QXIpSocketAddress must be set correctly for 2nd parameter 'pTargetAddress' or "
         "kernel version too old"},
        {"send, length -1", [&] { return QX_sendIpSocket(s, &good, buffer, -1, &n, 0); }, 0x10064000,
         "Bad value for 4th parameter 'length' (length < 0)"},
        {"send, no buffer", [&] { return QX_sendIpSocket(s, &good, nullptr, 4, &n, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pBuffer' (pBuffer == null)"},
        {"send without target on UDP", [&] { return QX_sendIpSocket(s, nullptr, buffer, 4, &n, 0); }, 0x100A0000,
         "QX_sendIpSocket returned an error"},
        {"recv, source of 39 bytes", [&] { return QX_recvIpSocket(s, &bad, buffer, 16, &n, 0); }, 0x10062000,
         "Member 'structSize' in QXIpSocketAddress must be set correctly for 2nd parameter 'pSourceAddress' or "
         "kernel version too old"},
        {"recv, length -1", [&] { return QX_recvIpSocket(s, &good, buffer, -1, &n, 0); }, 0x10064000,
         "Bad value for 4th parameter 'length' (length < 0)"},
        {"recv without source on UDP", [&] { return QX_recvIpSocket(s, nullptr, buffer, 16, &n, 0); }, 0x100A0000,
         "QX_recvIpSocket returned an error"},
        {"recv, nothing queued", [&] { return QX_recvIpSocket(s, &good, buffer, 16, &n, 0); }, 0x170B0000,
         "QX_recvIpSocket returned an error"},
        {"recv, nothing queued, quiet", [&] { return QX_recvIpSocket(s, &good, buffer, 16, &n, Q); }, 0x170B0000,
         nullptr},
        {"handler, another kind as signal", [&] { return QX_installIpSocketHandler(s, 0xB03, other, 0); },
         0x10113000, "Invalid handle for 3rd parameter 'hSignal'"},
        {"handler, code 0xB06", [&] { return QX_installIpSocketHandler(s, 0xB06, 0, 0); }, 0x10062000,
         "QX_installIpSocketHandler returned an error"},
        {"command, no param", [&] { return QX_execIpSocketCommand(s, 1, nullptr, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pParam' (pParam == null)"},
        {"command 2", [&] { return QX_execIpSocketCommand(s, 2, &param, 0); }, 0x10062000,
         "invalid socket command"},
        {"state, none", [&] { return QX_getIpSocketState(s, nullptr, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'pState' (pState == null)"},
        {"state of 15 bytes", [&] { return QX_getIpSocketState(s, &shortState, 0); }, 0x10062000,
         "Member 'structSize' in QXIpSocketState must be set correctly for 2nd parameter 'pState' or kernel version "
         "too old"},
        {"state, quiet, handle 0", [&] { return QX_getIpSocketState(0, &state, Q); }, 0x10111000, kSocketInvalid},
        {"state", [&] { return QX_getIpSocketState(s, &state, 0); }, 0, nullptr},
    });
  });
}

// Creation is checked from both sides: a refused request must clear the output handle and leave
// its reports, and an accepted one must produce the right socket class with the right
// configuration.
TEST_F(SocketApiFixture, IpSocketsAreMadeByTypeAndFamilyOnTheConnectionsLayers) {
  inTask([&] {
    QXIpSocketConfig c = config();
    struct Row {
      const char* what;
      QXIpSocketAddress address;
      int32_t code;
      const char* text;
    };
    // The two successful rows come first, so sockets_[0] is the UDP socket that the MTU part below
    // uses. The IPv6 row fails because SetUp configures IPv4 only, and it has a code of its own,
    // while an unknown family or type counts as a bad third parameter.
    const Row rows[] = {
        {"UDP on a dynamic port", address(QX_IP_SOCKET_UDP, 0), 0, nullptr},
        {"raw for ICMP", address(QX_IP_SOCKET_RAW, 0, 4, 1), 0, nullptr},
        {"IPv6 without IPv6 configuration", address(QX_IP_SOCKET_UDP, 0, 6), 0x10210000, "Adapter has no IP config"},
        {"family 5", address(QX_IP_SOCKET_UDP, 0, 5), 0x10063000, "IP address family invalid"},
        {"type 5", address(5, 0), 0x10063000, "Invalid socket type"},
    };
    for (const Row& r : rows) {
      // Without this, a text reported by an earlier row could satisfy the check of a later one,
      // since the general creation text is the same for every refusal.
      ReportedErrors::clear();
      // A value that is not 0, so that finding 0 after a failure proves the call wrote it.
      int32_t h = 0x5555;
      EXPECT_EQ(QX_createIpSocket(&h, adapter_, &r.address, &c, 0), r.code) << r.what;
      if (r.code != 0) {
        EXPECT_EQ(h, 0) << r.what;
        // A refusal leaves two reports under the same code: the specific cause and the general one
        // of the API function. Both have to be present.
        EXPECT_TRUE(reported(r.code, r.text)) << r.what;
        EXPECT_TRUE(reported(r.code, "QX_createIpSocket returned an error")) << r.what;
        continue;
      }
      ASSERT_NE(h, 0) << r.what;
      sockets_.push_back(h);
      Socket* s = socketOf(h);
      ASSERT_NE(s, nullptr);
      if (r.address.type == QX_IP_SOCKET_UDP) {
        // Port 0 was requested, so the socket must have been given one from the dynamic range.
        EXPECT_GE(s->port, kFirstDynamicPort) << r.what;
        EXPECT_NE(dynamic_cast<UdpSocket*>(s), nullptr);
      } else {
        // The protocol comes from the fourth argument of address(), which is 1 for ICMP.
        EXPECT_EQ(int32_t{s->config.protocol}, 1);
        EXPECT_NE(dynamic_cast<RawSocket*>(s), nullptr);
      }
      // An IP socket with flags 0 has both checksum settings on. The classic interface is the
      // other way round: there flags 0 leaves both off and a bit switches each on.
      EXPECT_EQ(s->config.sendChecksum, 1);
      EXPECT_EQ(s->config.checkReceived, 1);
    }
    // The MTU command and the state it shows.
    const int32_t h = sockets_[0];
    // Zero is tried first and is refused as a bad third parameter, not taken as a request for a
    // default.
    int32_t mtu = 0;
    EXPECT_EQ(QX_execIpSocketCommand(h, 1, &mtu, 0), 0x10063000);
    EXPECT_TRUE(reported(0x10063000, "Invalid value for MTU"));
    // Past what the adapter's frame buffers hold, or below the least datagram.
    for (int32_t refused : {9000, 1501, 67, -1}) {
      ReportedErrors::clear();
      mtu = refused;
      EXPECT_EQ(QX_execIpSocketCommand(h, 1, &mtu, 0), 0x10063000) << refused;
      EXPECT_TRUE(reported(0x10063000, "Invalid value for MTU")) << refused;
    }
    // Inside the limits and different from 1500, so the state read below can show it only if the
    // command took effect.
    mtu = 1400;
    EXPECT_EQ(QX_execIpSocketCommand(h, 1, &mtu, 0), 0);
    // The record is preset with values the call would not produce by itself, so written and
    // untouched members can be told apart. The last member, 0x55, must survive.
    QXIpSocketState state{16, 7, 0, 0x55};
    EXPECT_EQ(QX_getIpSocketState(h, &state, 0), 0);
    EXPECT_EQ(state.mtu, 1400);
    // A UDP socket counts as connected although no connect call was made.
    EXPECT_EQ(state.connected, 1);
    EXPECT_EQ(state.structSize, 16) << "a task caller's record keeps what the call does not write";
    EXPECT_EQ(state.reserved, 0x55);
    // Closed, the handle names nothing.
    EXPECT_EQ(QX_closeIpSocket(h, 0), 0);
    // The closed handle is the first entry. Removing it keeps TearDown from closing it a second
    // time.
    sockets_.erase(sockets_.begin());
    EXPECT_EQ(QX_getIpSocketState(h, &state, 0), 0x10111000);
  });
}

// The running count of signals is the main evidence here: 1 after the first installation, still 1
// after the refused one and the removal, 2 after the second installation, and 3 once the classic
// socket is included.
TEST_F(SocketApiFixture, HandlerSlotsSignalTheirCodeAndHandle) {
  inTask([&] {
    const int32_t h = udpSocket();
    EXPECT_EQ(QX_installIpSocketHandler(h, 0xB04, signal_->handle, 0), 0);
    ASSERT_EQ(signal_->codes.size(), 1u) << "the send-complete slot fires once at installation";
    EXPECT_EQ(signal_->codes[0], 0xB04);
    EXPECT_EQ(signal_->handles[0], h);
    // An occupied slot refuses even the same signal. The refused call must not signal either,
    // which the count of 2 further down confirms.
    EXPECT_EQ(QX_installIpSocketHandler(h, 0xB04, signal_->handle, 0), 0x10190000);
    EXPECT_TRUE(reported(0x10190000, "Signal has already been installed. Uninstall first."));
    EXPECT_EQ(QX_installIpSocketHandler(h, 0xB04, 0, 0), 0) << "0 removes it";
    EXPECT_EQ(QX_installIpSocketHandler(h, 0xB04, signal_->handle, 0), 0);
    EXPECT_EQ(signal_->codes.size(), 2u);
    // These slots accept a signal without firing at installation, unlike 0xB04, so the count has
    // to stay where it was.
    for (int32_t code : {0xB00, 0xB01, 0xB02, 0xB05}) {
      EXPECT_EQ(QX_installIpSocketHandler(h, code, signal_->handle, 0), 0) << code;
    }
    EXPECT_EQ(signal_->codes.size(), 2u) << "UDP sockets never signal the connection slots";
    // The classic 0xA05 slot fires at installation too.
    QXSocketAddr any{4, 0, 0};
    // Port and address are both 0 in this record, which the open call accepts.
    int32_t c = 0;
    ASSERT_EQ(QX_openSocket(&c, adapter_, &any, QX_PROTOCOL_UDP, 0), 0);
    classic_.push_back(c);
    EXPECT_EQ(QX_installSocketHandler(c, 0xA05, signal_->handle, 0), 0);
    ASSERT_EQ(signal_->codes.size(), 3u);
    EXPECT_EQ(signal_->codes[2], 0xA05);
    // The signal object is the same one as before, so the handle word is what tells the classic
    // socket's signal from the IP socket's.
    EXPECT_EQ(signal_->handles[2], c);
    // The first code past the accepted one is refused as a bad second parameter, just as 0xB06 is
    // for IP sockets.
    EXPECT_EQ(QX_installSocketHandler(c, 0xA06, signal_->handle, 0), 0x10062000);
  });
}

// Calls the conversion directly, so no task, adapter or socket is involved and a wrong field
// cannot be hidden by a later step.
TEST_F(SocketApiFixture, ClassicFlagsMakeTheSocketConfiguration) {
  struct Row {
    const char* what;
    int32_t protocol;
    uint16_t portField;  // as the record holds it (network order)
    uint32_t flags;
    uint8_t broadcast, sendChecksum, checkReceived;
    int32_t tcpRole, socketProtocol, port;
  };
  // The port field 0x8813 lies in memory as the bytes 13 88, which read in network order are
  // 0x1388, or 5000. For a raw socket the same field carries the protocol: 0x0100 is the bytes 00
  // 01, so the protocol becomes 1 and the port 0. Each UDP flag must set its own field and leave
  // the other two at 0. Role bits 0x20 and 0x40 give roles 1 and 2, but both together give 0, the
  // same as neither.
  const Row rows[] = {
      {"UDP, no flags", QX_PROTOCOL_UDP, 0x8813, 0, 0, 0, 0, 0, 17, 5000},
      {"UDP, broadcast", QX_PROTOCOL_UDP, 0x8813, 0x800000, 1, 0, 0, 0, 17, 5000},
      {"UDP, send checksum", QX_PROTOCOL_UDP, 0x8813, 0x200000, 0, 1, 0, 0, 17, 5000},
      {"UDP, check received", QX_PROTOCOL_UDP, 0x8813, 0x400000, 0, 0, 1, 0, 17, 5000},
      {"raw, port field 1", QX_PROTOCOL_RAW, 0x0100, 0, 0, 0, 0, 0, 1, 0},
      {"TCP client", QX_PROTOCOL_TCP, 0x8813, 0x20, 0, 0, 0, 1, 6, 5000},
      {"TCP server", QX_PROTOCOL_TCP, 0x8813, 0x40, 0, 0, 0, 2, 6, 5000},
      {"TCP, both roles", QX_PROTOCOL_TCP, 0x8813, 0x60, 0, 0, 0, 0, 6, 5000},
  };
  for (const Row& r : rows) {
    // The address word is in network order too: 0x011EFEA9 is stored as A9 FE 1E 01, which is
    // 169.254.30.1.
    const QXSocketAddr a{4, r.portField, 0x011EFEA9};
    const SocketConfig c = KrnlSocket::_configFor(a, r.protocol, r.flags);
    EXPECT_EQ(c.broadcast, r.broadcast) << r.what;
    EXPECT_EQ(c.sendChecksum, r.sendChecksum) << r.what;
    EXPECT_EQ(c.checkReceived, r.checkReceived) << r.what;
    EXPECT_EQ(int32_t{c.tcpRole}, r.tcpRole) << r.what;
    EXPECT_EQ(int32_t{c.protocol}, r.socketProtocol) << r.what;
    EXPECT_EQ(int32_t{c.port}, r.port) << r.what;
    // Packet counts and MTU have no place in the classic record or its flags, so these values must
    // be the same in every row.
    EXPECT_EQ(int32_t{c.recvPacketCount}, 1024) << r.what;
    EXPECT_EQ(int32_t{c.sendPacketCount}, 1024) << r.what;
    EXPECT_EQ(int32_t{c.mtu}, 1500) << r.what;
    // Compared byte by byte, so the check does not depend on how a 32-bit word would be read.
    const uint8_t expected[4] = {169, 254, 30, 1};
    EXPECT_EQ(std::memcmp(c._getLocalAddress().ipv4(), expected, 4), 0) << r.what;
  }
}

// Covers the classic interface from open to close: argument checks, the choice of socket class,
// the differences between its receive functions, and the refusal of handles from the other
// interface.
TEST_F(SocketApiFixture, ClassicOpenChecksAndChoosesTheSocketByProtocolNumber) {
  inTask([&] {
    int32_t out = 0, n = 0;
    uint8_t buffer[8] = {};
    // For a raw open the port field is the protocol number in network order: 0x1100 is the bytes
    // 00 11, so 17 for UDP, and 0x0100 is 1 for ICMP. The first record has a zero field and serves
    // as a plain valid address.
    QXSocketAddr local{4, 0, 0x011EFEA9}, udpPort{4, 0x1100, 0x011EFEA9}, icmp{4, 0x0100, 0x011EFEA9};
    const char* kProtocolText =
        "Bad value for 4th parameter 'protocol' (protocol != QX_PROTOCOL_RAW && protocol != QX_PROTOCOL_UDP && "
        "protocol != QX_PROTOCOL_TCP)";
    const int32_t other = other_->handle;
    // The protocol values 3 and -1 lie on either side of the accepted ones. The last row has valid
    // arguments throughout except for the kind of the adapter handle, so it shows the lookup
    // failing after the plain checks have passed.
    run({
        {"open, no out", [&] { return QX_openSocket(nullptr, adapter_, &local, 1, 0); }, 0x10061000,
         "Bad value for 1st parameter 'phSocket' (phSocket == null)"},
        {"open, no adapter", [&] { return QX_openSocket(&out, 0, &local, 1, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)"},
        {"open, no address", [&] { return QX_openSocket(&out, adapter_, nullptr, 1, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pSocketAddr' (pSocketAddr == null)"},
        {"open, protocol 3", [&] { return QX_openSocket(&out, adapter_, &local, 3, 0); }, 0x10064000, kProtocolText},
        {"open, protocol -1", [&] { return QX_openSocket(&out, adapter_, &local, -1, 0); }, 0x10064000,
         kProtocolText},
        {"open, adapter of another kind", [&] { return QX_openSocket(&out, other, &local, 1, 0); }, 0x10112000,
         "Invalid handle for 2nd parameter 'hAdapter'"},
    });
    // Raw with port field 17 is a UDP socket on a dynamic port; port field 1 a raw ICMP socket.
    ASSERT_EQ(QX_openSocket(&out, adapter_, &udpPort, QX_PROTOCOL_RAW, 0), 0);
    classic_.push_back(out);
    // Opened as raw, yet the object must be a UdpSocket: the protocol number decides the class,
    // not the protocol argument.
    auto* udp = dynamic_cast<UdpSocket*>(socketOf(out));
    ASSERT_NE(udp, nullptr);
    // The 17 was used up as the protocol. Had it also been taken as a port, the socket would sit
    // on port 17, below the dynamic range.
    EXPECT_GE(udp->port, kFirstDynamicPort);
    int32_t raw = 0;
    ASSERT_EQ(QX_openSocket(&raw, adapter_, &icmp, QX_PROTOCOL_RAW, 0), 0);
    classic_.push_back(raw);
    EXPECT_NE(dynamic_cast<RawSocket*>(socketOf(raw)), nullptr);
    EXPECT_EQ(int32_t{socketOf(raw)->config.protocol}, 1);
    const int32_t h = out;
    // Length 0 is treated differently by the calls: recvFrom and sendTo refuse it as a bad fourth
    // parameter, while recvSocket lets it through and returns 0x100A0000 from the socket, refusing
    // only negative lengths. The last two rows cross the interfaces: each refuses the other's
    // handle although the handle is open. The very last also passes a null state pointer, and with
    // the quiet flag the invalid handle is what gets reported. The row that calls udpSocket()
    // creates its socket when the row runs, and TearDown closes it.
    run({
        {"recvFrom, length 0", [&] { return QX_recvFromSocket(h, &local, buffer, 0, &n, 0); }, 0x10064000,
         "Bad value for 4th parameter 'length' (length <= 0)"},
        {"recvFrom, no source", [&] { return QX_recvFromSocket(h, nullptr, buffer, 8, &n, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'pSourceAddr' (pSourceAddr == null)"},
        {"recvFrom, no buffer", [&] { return QX_recvFromSocket(h, &local, nullptr, 8, &n, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pBuffer' (pBuffer == null)"},
        {"recvFrom, nothing queued", [&] { return QX_recvFromSocket(h, &local, buffer, 8, &n, 0); }, 0x170B0000,
         "QX_recvFromSocket returned an error"},
        {"recvSocket, length 0 passes the checks", [&] { return QX_recvSocket(h, buffer, 0, &n, 0); }, 0x100A0000,
         "QX_recvSocket returned an error"},
        {"recvSocket, length -1", [&] { return QX_recvSocket(h, buffer, -1, &n, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'length' (length < 0)"},
        {"sendTo, no target", [&] { return QX_sendToSocket(h, nullptr, buffer, 8, &n, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'pTargetAddr' (pTargetAddr == null)"},
        {"sendTo, length 0", [&] { return QX_sendToSocket(h, &local, buffer, 0, &n, 0); }, 0x10064000,
         "Bad value for 4th parameter 'length' (length <= 0)"},
        {"connect, client 0", [&] { return QX_connectSocket(0, &local, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hClient' (hClient == QX_INVALID_HANDLE)"},
        {"connect, no server", [&] { return QX_connectSocket(h, nullptr, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'pServerAddr' (pServerAddr == null)"},
        {"accept, server 0", [&] { return QX_acceptSocket(0, &local, 1); }, 0x10061000,
         "Bad value for 1st parameter 'hServer' (hServer == QX_INVALID_HANDLE)"},
        {"accept without listen socket", [&] { return QX_acceptSocket(h, &local, 1); }, 0x10111000,
         "Invalid handle for 1st parameter 'hServer'"},
        {"acceptEx, no out", [&] { return QX_acceptSocketEx(h, nullptr, &local, 1); }, 0x10062000,
         "Bad value for 2nd parameter 'phAcceptSocket' (phAcceptSocket == null)"},
        {"command, no param", [&] { return QX_execSocketCommand(h, 1, nullptr, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pParam' (pParam == null)"},
        {"an IP socket handle to a classic function", [&] { return QX_execSocketCommand(udpSocket(), 1, &n, 0); },
         0x10111000, kSocketInvalid},
        {"a classic handle to an IP function", [&] { return QX_getIpSocketState(h, nullptr, Q); }, 0x10111000,
         kSocketInvalid},
    });
    // Closing with the quiet bit in the handle value.
    EXPECT_EQ(QX_closeSocket(raw | int32_t(QXF_NO_CHECK)), 0);
    // raw was the last one added, so this removes exactly the closed handle and leaves the UDP
    // socket for TearDown.
    classic_.pop_back();
    // The plain value is now unknown, which shows that the close above found the handle with the
    // extra bit masked off.
    EXPECT_EQ(QX_closeSocket(raw), 0x10111000);
  });
}

// Both kinds of socket handle must lead the general task functions to the same task that the
// socket returns from getSignal().
TEST_F(SocketApiFixture, TheTaskPriorityOfASocketHandleIsItsHandlerTasks) {
  inTask([&] {
    const int32_t h = udpSocket();
    QXSocketAddr local{4, 0, 0x011EFEA9};
    int32_t classic = 0;
    ASSERT_EQ(QX_openSocket(&classic, adapter_, &local, QX_PROTOCOL_UDP, 0), 0);
    classic_.push_back(classic);
    for (int32_t handle : {h, classic}) {
      Task* handler = socketOf(handle)->getSignal();
      // The starting value is checked first, so that the 150 below can only come from the call.
      EXPECT_EQ(handler->basePriority, kSocketTaskPriority);
      EXPECT_EQ(QX_setTaskPriority(handle, 150, 0), 0);
      // Read from the task itself and then through the API, so a setter and getter that merely
      // agreed with each other would not pass.
      EXPECT_EQ(handler->basePriority, 150);
      int32_t priority = 0;
      EXPECT_EQ(QX_getTaskPriority(handle, &priority, 0), 0);
      EXPECT_EQ(priority, 150);
    }
    // The handle is valid, so the answer is not an invalid-handle code such as 0x10111000 but the
    // 0x100A0000 that sockets also return for an unsupported operation.
    EXPECT_EQ(QX_setTaskPriority(other_->handle, 150, 0), 0x100A0000) << "a handle without a priority task";
  });
}

// The same calls behave differently here than inside inTask: output records are replaced as a
// whole by driver copies, so members the call did not write come back as 0 instead of keeping the
// caller's values.
TEST_F(SocketApiFixture, AWindowsThreadGetsZeroFilledOutputWhereTheCallWroteNothing) {
  // Declared outside the task body because the calls under test are made after it, on the test's
  // own thread.
  int32_t h = 0, classic = 0;
  inTask([&] {
    h = udpSocket();
    QXSocketAddr local{4, 0, 0x011EFEA9};
    ASSERT_EQ(QX_openSocket(&classic, adapter_, &local, QX_PROTOCOL_UDP, 0), 0);
    classic_.push_back(classic);
    int32_t mtu = 1400;
    ASSERT_EQ(QX_execIpSocketCommand(h, 1, &mtu, 0), 0);
  });
  // A failed ASSERT inside the lambda ends only the lambda, so the handle has to be checked again
  // before it is used here.
  ASSERT_NE(h, 0);
  // This thread is a Windows thread: its calls run on its task with driver copies.
  QXIpSocketState state{16, 7, 7, 0x55555555};
  ASSERT_EQ(QX_getIpSocketState(h, &state, 0), 0);
  EXPECT_EQ(state.mtu, 1400);
  EXPECT_EQ(state.connected, 1);
  // In a task the same query leaves structSize at 16, so code that reuses the record after a call
  // from a Windows thread has to set the size again.
  EXPECT_EQ(state.structSize, 0) << "the copy started zero-filled and went back whole";
  EXPECT_EQ(state.reserved, 0);
  QXIpSocketAddress source{40, 9, 9, 9, 9, 9, {9, 9}};
  uint8_t buffer[32];
  // A fill that is not zero makes the copy visible. Nothing was received and the call fails, yet
  // all 32 bytes must come back as 0, so the copies are returned on failure as well.
  std::memset(buffer, 0xAA, sizeof buffer);
  int32_t n = 77;
  EXPECT_EQ(QX_recvIpSocket(h, &source, buffer, sizeof buffer, &n, 0), 0x170B0000);
  EXPECT_EQ(source.structSize, 0);
  EXPECT_EQ(source.family, 0);
  for (uint8_t b : buffer) EXPECT_EQ(b, 0);
  // Unlike the buffer and the source record, the length is copied in before the call, so a call
  // that does not write it leaves the caller's 77.
  EXPECT_EQ(n, 77) << "the length word goes in and comes back as it was";
  // The classic receive follows the same rule for its source record: every member is preset to
  // something other than 0 and must be 0 afterwards. The length pointer is null here, and the call
  // still gets as far as finding nothing queued.
  QXSocketAddr from{4, 0x1234, 0x01020304};
  EXPECT_EQ(QX_recvFromSocket(classic, &from, buffer, 8, nullptr, 0), 0x170B0000);
  EXPECT_EQ(from.family, 0);
  EXPECT_EQ(from.port, 0);
  EXPECT_EQ(from.address, 0u);
}

}  // namespace
}  // namespace QXC
