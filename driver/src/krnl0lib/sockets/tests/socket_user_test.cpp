// Both socket interfaces through the user-mode library from a Windows thread
// of an application: every function's argument checks in order, and the
// handle checks that refuse 0, unknown handles and handles of another kind.
#include "../../../../../userlib/tests/api_case_table.h"

namespace orvane_test {
namespace {

// Bit that switches the argument checks off. QX_createIpSocket takes it in its last argument;
// QX_closeSocket has no such argument, so a row below passes it inside the handle. The handle
// lookup still runs with the bit set, and a wrong handle is still refused.
constexpr int32_t Q = 0x40000000;
// Handle 0 is refused by the argument checks, before the lookup. The codes in both tables follow
// the parameter: 0x1006n000 is a bad value for parameter n, so 0x10063000 blames the third.
constexpr const char* kSocketNull = "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)";
// Goes with the lookup that follows the argument checks, whose codes read 0x1011n000: 0x10112000
// is a handle refused as second parameter. An unknown handle and one of another kind give the same
// code and text, so a caller cannot tell them apart.
constexpr const char* kSocketInvalid = "Invalid handle for 1st parameter 'hSocket'";
// The text names the parameter and its position, so it fits the create call alone. QX_recvIpSocket
// takes its address as second parameter, and its row spells out a text of its own.
const char* kAddressSize =
    "Member 'structSize' in QXIpSocketAddress must be set correctly for 3rd parameter 'pAddress' or kernel version "
    "too old";
const char* kConfigSize =
    "Member 'structSize' in QXIpSocketConfig must be set correctly for 4th parameter 'pConfig' or kernel version "
    "too old";

// Adds one allocated handle that is neither a socket, a connection nor an adapter, so that the
// tables test the kind of a handle as well as its existence.
class SocketUser : public ApiCaseFixture {
 protected:
  // The base set-up and the clients come first, because the handle is then allocated as a thread
  // of app_, for as long as the ProcessThread object is in scope. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    ApiCaseFixture::SetUp();
    openClients(false);
    win32::ProcessThread in(*app_);
    // 0x1234 is a bare number cast to a pointer, with no object behind it, so the socket functions
    // have to refuse this handle by its kind before they use what it refers to.
    ASSERT_EQ(QX_allocHandle(&other_, reinterpret_cast<void*>(0x1234), 0), 0);
  }
  // Must not be 0 when the tables run: the row for a connection of another kind would then stop at
  // the argument check with 0x10062000 and miss the expected 0x10112000.
  int32_t other_ = 0;
};

// Each row holds a call, the code it must return and the text that goes with it. As h is an
// unknown handle, a row with h that expects 0x1006n000 also shows that the argument checks run
// before the lookup; once the arguments are good, the same h gives 0x1011n000.
TEST_F(SocketUser, IpSocketFunctionsCheckTheirArgumentsAndHandles) {
  int32_t out = 0, n = 0, param = 1;
  uint8_t buffer[8] = {};
  // bad is copied from good before its size is changed, so the size of 39 instead of 40 is the one
  // thing a call can object to.
  QXIpSocketAddress good{40, QX_IP_SOCKET_UDP, 0, 0, 0, 4, {169, 254, 31, 1}}, bad = good;
  bad.structSize = 39;
  // Same pattern as the address: shortConfig differs from config by one byte of structSize, 23
  // against 24.
  QXIpSocketConfig config{24, 0, 0, 0, 8, 8}, shortConfig = config;
  shortConfig.structSize = 23;
  // shortState is one byte too large, not too small: 17 against 16. Its row shows that the size
  // check is more than a lower bound.
  QXIpSocketState state{16, 0, 0, 0}, shortState{17, 0, 0, 0};
  // Has to stay a value that no allocated handle has. It is not 0 and does not contain the bit Q,
  // so it passes the argument checks and fails at the lookup.
  const int32_t h = 0x777;
  // The quiet create row passes two faults at once, the 39-byte address and a null config. With
  // checks on, the address alone would give 0x10063000; with Q both are passed over and the
  // unknown connection gives 0x10112000.
  run(*app_, {
      {"create, no out", [&] { return QX_createIpSocket(nullptr, h, &good, &config, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phSocket' (phSocket == null)"},
      {"create, connection 0", [&] { return QX_createIpSocket(&out, 0, &good, &config, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'hConnection' (hConnection == QX_INVALID_HANDLE)"},
      {"create, no address", [&] { return QX_createIpSocket(&out, h, nullptr, &config, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pAddress' (pAddress == null)"},
      {"create, address of 39 bytes", [&] { return QX_createIpSocket(&out, h, &bad, &config, 0); }, 0x10063000,
       kAddressSize},
      {"create, no config", [&] { return QX_createIpSocket(&out, h, &good, nullptr, 0); }, 0x10064000,
       "Bad value for 4th parameter 'pConfig' (pConfig == null)"},
      {"create, config of 23 bytes", [&] { return QX_createIpSocket(&out, h, &good, &shortConfig, 0); }, 0x10064000,
       kConfigSize},
      {"create, unknown connection", [&] { return QX_createIpSocket(&out, h, &good, &config, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hConnection'"},
      {"create, quiet: records not checked, handle still", [&] { return QX_createIpSocket(&out, h, &bad, nullptr, Q); },
       0x10112000, "Invalid handle for 2nd parameter 'hConnection'"},
      {"create, connection of another kind", [&] { return QX_createIpSocket(&out, other_, &good, &config, 0); },
       0x10112000, "Invalid handle for 2nd parameter 'hConnection'"},
      {"close 0", [&] { return QX_closeIpSocket(0, 0); }, 0x10061000, kSocketNull},
      {"close, another kind", [&] { return QX_closeIpSocket(other_, 0); }, 0x10111000, kSocketInvalid},
      {"connect 0", [&] { return QX_connectIpSocket(0, &good, 0, 0); }, 0x10061000, kSocketNull},
      {"connect, no target", [&] { return QX_connectIpSocket(h, nullptr, 0, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pTargetAddress' (pTargetAddress == null)"},
      {"connect, unknown socket", [&] { return QX_connectIpSocket(h, &good, 0, 0); }, 0x10111000, kSocketInvalid},
      {"accept, no out", [&] { return QX_acceptIpSocket(h, nullptr, nullptr, &config, -1, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'phAcceptSocket' (phAcceptSocket == null)"},
      {"accept, no config", [&] { return QX_acceptIpSocket(h, &out, nullptr, nullptr, -1, 0); }, 0x10064000,
       "Bad value for 4th parameter 'pConfig' (pConfig == null)"},
      {"disconnect 0", [&] { return QX_disconnectIpSocket(0, 0); }, 0x10061000, kSocketNull},
      {"send, length -1", [&] { return QX_sendIpSocket(h, &good, buffer, -1, &n, 0); }, 0x10064000,
       "Bad value for 4th parameter 'length' (length < 0)"},
      {"send, another kind", [&] { return QX_sendIpSocket(other_, &good, buffer, 8, &n, 0); }, 0x10111000,
       kSocketInvalid},
      {"recv, length -1", [&] { return QX_recvIpSocket(h, &good, buffer, -1, &n, 0); }, 0x10064000,
       "Bad value for 4th parameter 'length' (length < 0)"},
      {"recv, source of 39 bytes", [&] { return QX_recvIpSocket(h, &bad, buffer, 8, &n, 0); }, 0x10062000,
       "Member 'structSize' in QXIpSocketAddress must be set correctly for 2nd parameter 'pSourceAddress' or "
       "kernel version too old"},
      {"handler, unknown socket", [&] { return QX_installIpSocketHandler(h, 0xB03, 0, 0); }, 0x10111000,
       kSocketInvalid},
      {"command, no param", [&] { return QX_execIpSocketCommand(h, 1, nullptr, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pParam' (pParam == null)"},
      {"command, unknown socket", [&] { return QX_execIpSocketCommand(h, 1, &param, 0); }, 0x10111000,
       kSocketInvalid},
      {"state, none", [&] { return QX_getIpSocketState(h, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pState' (pState == null)"},
      {"state of 17 bytes", [&] { return QX_getIpSocketState(h, &shortState, 0); }, 0x10062000,
       "Member 'structSize' in QXIpSocketState must be set correctly for 2nd parameter 'pState' or kernel version "
       "too old"},
      {"state, unknown socket", [&] { return QX_getIpSocketState(h, &state, 0); }, 0x10111000, kSocketInvalid},
  });
  // The create rows share out, apart from the one that passes null, so a single look after the
  // table covers them.
  EXPECT_EQ(out, 0) << "no failed creation leaves a handle";
}

// Same scheme as the IP socket table, but QXSocketAddr has no size member to check, and the first
// parameter is called hSocket, hClient or hServer depending on the function, which the expected
// texts follow.
TEST_F(SocketUser, ClassicSocketFunctionsCheckTheirArgumentsAndHandles) {
  int32_t out = 0, n = 0, param = 1;
  uint8_t buffer[8] = {};
  // The address is held in network byte order: on a little-endian machine 0x011FFEA9 lies in
  // memory as A9 FE 1F 01, which is 169.254.31.1.
  QXSocketAddr addr{4, 0, 0x011FFEA9};
  const int32_t h = 0x777;
  // Shared by the rows for protocol 3 and -1. Protocol 1 passes this check, as the row with an
  // adapter of another kind uses it and gets as far as the handle lookup.
  const char* kProtocol =
      "Bad value for 4th parameter 'protocol' (protocol != QX_PROTOCOL_RAW && protocol != QX_PROTOCOL_UDP && "
      "protocol != QX_PROTOCOL_TCP)";
  // The limits on length differ by function: recvFrom and sendTo refuse 0 as well as negative
  // values, while recv and send refuse negative ones, so recv with length 0 goes on to the lookup
  // and fails there. Closing Q shows the same step for handles: 0 gives 0x10061000, but 0 with the
  // bit set gives 0x10111000.
  run(*app_, {
      {"open, no out", [&] { return QX_openSocket(nullptr, h, &addr, 1, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phSocket' (phSocket == null)"},
      {"open, adapter 0", [&] { return QX_openSocket(&out, 0, &addr, 1, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)"},
      {"open, no address", [&] { return QX_openSocket(&out, h, nullptr, 1, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pSocketAddr' (pSocketAddr == null)"},
      {"open, protocol 3", [&] { return QX_openSocket(&out, h, &addr, 3, 0); }, 0x10064000, kProtocol},
      {"open, protocol -1", [&] { return QX_openSocket(&out, h, &addr, -1, 0); }, 0x10064000, kProtocol},
      {"open, adapter of another kind", [&] { return QX_openSocket(&out, other_, &addr, 1, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hAdapter'"},
      {"close 0", [&] { return QX_closeSocket(0); }, 0x10061000, kSocketNull},
      {"close, quiet bit in the handle: no check of 0", [&] { return QX_closeSocket(Q); }, 0x10111000,
       kSocketInvalid},
      {"recvFrom, no source", [&] { return QX_recvFromSocket(h, nullptr, buffer, 8, &n, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pSourceAddr' (pSourceAddr == null)"},
      {"recvFrom, no buffer", [&] { return QX_recvFromSocket(h, &addr, nullptr, 8, &n, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pBuffer' (pBuffer == null)"},
      {"recvFrom, length 0", [&] { return QX_recvFromSocket(h, &addr, buffer, 0, &n, 0); }, 0x10064000,
       "Bad value for 4th parameter 'length' (length <= 0)"},
      {"sendTo, no target", [&] { return QX_sendToSocket(h, nullptr, buffer, 8, &n, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pTargetAddr' (pTargetAddr == null)"},
      {"sendTo, length -5", [&] { return QX_sendToSocket(h, &addr, buffer, -5, &n, 0); }, 0x10064000,
       "Bad value for 4th parameter 'length' (length <= 0)"},
      {"recv, length -1", [&] { return QX_recvSocket(h, buffer, -1, &n, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'length' (length < 0)"},
      {"recv, length 0 passes the checks", [&] { return QX_recvSocket(h, buffer, 0, &n, 0); }, 0x10111000,
       kSocketInvalid},
      {"send, length -1", [&] { return QX_sendSocket(h, buffer, -1, &n, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'length' (length < 0)"},
      {"handler, another kind", [&] { return QX_installSocketHandler(other_, 0xA02, 0, 0); }, 0x10111000,
       kSocketInvalid},
      {"connect, client 0", [&] { return QX_connectSocket(0, &addr, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hClient' (hClient == QX_INVALID_HANDLE)"},
      {"connect, no server", [&] { return QX_connectSocket(h, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pServerAddr' (pServerAddr == null)"},
      {"connect, unknown client", [&] { return QX_connectSocket(h, &addr, 0); }, 0x10111000,
       "Invalid handle for 1st parameter 'hClient'"},
      {"accept, server 0", [&] { return QX_acceptSocket(0, &addr, 1); }, 0x10061000,
       "Bad value for 1st parameter 'hServer' (hServer == QX_INVALID_HANDLE)"},
      {"accept, unknown server", [&] { return QX_acceptSocket(h, &addr, 1); }, 0x10111000,
       "Invalid handle for 1st parameter 'hServer'"},
      {"acceptEx, no out", [&] { return QX_acceptSocketEx(h, nullptr, &addr, 1); }, 0x10062000,
       "Bad value for 2nd parameter 'phAcceptSocket' (phAcceptSocket == null)"},
      {"command, no param", [&] { return QX_execSocketCommand(h, 1, nullptr, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pParam' (pParam == null)"},
      {"command, unknown socket", [&] { return QX_execSocketCommand(h, 1, &param, 0); }, 0x10111000,
       kSocketInvalid},
  });
}

}  // namespace
}  // namespace orvane_test
