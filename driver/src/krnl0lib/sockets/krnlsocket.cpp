// The classic socket handle: its configuration from the open's flags, the
// socket chosen by protocol number on the adapter's IPv4 layer, and the
// handler slots of the classic event codes.
#include "krnl0lib/sockets/krnlsocket.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/krnlnetworkqueue.h"
#include "krnl0lib/sockets/rawsocket.h"
#include "krnl0lib/sockets/tcprolesockets.h"
#include "krnl0lib/sockets/udpsocket.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/socketsvc";
// Position i here names the code of slots[i]: 0xA02 is slot 0 and 0xA00 is slot 1, so a slot
// cannot be found by subtracting a base code. The constructor and installHandler() both rely on
// this order.
constexpr int32_t kSlotCodes[kSocketEventCount] = {0xA02, 0xA00, 0xA01, 0xA03, 0xA04, 0xA05};

// Swaps the two bytes of a port: 0x5000 becomes 0x0050, which is port 80. The cast drops the bits
// that the left shift moves above bit 15.
uint16_t fromNetwork(uint16_t value) { return uint16_t(value >> 8 | value << 8); }
}  // namespace

SocketConfig KrnlSocket::_configFor(const QXSocketAddr& address, int32_t protocol, uint32_t flags) {
  SocketConfig c{};
  c.sendChecksum = (flags & QX_SOCKET_SEND_CHECKSUM) != 0 ? 1 : 0;
  c.checkReceived = (flags & QX_SOCKET_CHECK_RECEIVED) != 0 ? 1 : 0;
  c.broadcast = (flags & QX_SOCKET_BROADCAST) != 0 ? 1 : 0;
  c.recvPacketCount = kClassicPoolPackets;
  c.sendPacketCount = kClassicPoolPackets;
  c.mtu = kDefaultMtu;
  const bool client = (flags & QX_SOCKET_TCP_CLIENT) != 0;
  const bool server = (flags & QX_SOCKET_TCP_SERVER) != 0;
  // Exactly one of the two flags gives a role, client 1 or server 2. Both together count as
  // neither and give 0.
  c.tcpRole = client && !server ? 1 : server && !client ? 2 : 0;
  uint8_t bytes[4];
  // The address is copied in memory order and needs no swap, unlike the port, which is used as a
  // number.
  std::memcpy(bytes, &address.address, 4);
  c._setLocalAddress(IpAddress::fromV4(bytes));
  const int32_t port = fromNetwork(address.port);
  switch (protocol) {
    case QX_PROTOCOL_RAW:
      // For a raw open the record's port field carries the IP protocol number, so it moves to
      // protocol and the port itself becomes 0.
      c.protocol = port;
      c.port = 0;
      break;
    case QX_PROTOCOL_UDP:
      c.protocol = kProtocolUdp;
      c.port = port;
      break;
    // Any code other than raw and UDP ends up as TCP; no protocol value is refused here.
    default:
      c.protocol = kProtocolTcp;
      c.port = port;
      break;
  }
  return c;
}

KrnlSocket::KrnlSocket(int32_t type, const _string<char>& name, uint32_t flags, KrnlNetworkIpInterface* adapterObject,
                       const QXSocketAddr* address, int32_t protocol)
    : KrnlHandle(type, name, flags),
      adapter(adapterObject),
      adapterHandle(adapterObject != nullptr ? adapterObject->handle : 0),
      config(_configFor(address != nullptr ? *address : QXSocketAddr{}, protocol, flags)),
      slots{{kSlotCodes[0], this}, {kSlotCodes[1], this}, {kSlotCodes[2], this},
            {kSlotCodes[3], this}, {kSlotCodes[4], this}, {kSlotCodes[5], this}} {}

KrnlSocket::~KrnlSocket() {
  // Both sockets go before the members are destroyed: slots is declared last and would be
  // destroyed first, while hooks of the sockets could still refer to it.
  socket.reset();
  listenSocket.reset();
}

int32_t KrnlSocket::init() {
  auto* layer = adapter != nullptr ? static_cast<Ip*>(adapter->ipv4.get()) : nullptr;
  if (layer == nullptr) return _reportError(QXERROR_FAILED, "Adapter has no IP config", kSource, __LINE__);
  Socket* made = nullptr;
  _NetRef listen;
  if (config.protocol == kProtocolTcp) {
    const bool fast = (flags & QX_SOCKET_FAST_RETRANSMIT) != 0;
    if (config.tcpRole == 1) {
      made = new TcpClientSocket(layer, config, fast);
    } else {
      // Only the server role gets a separate listening socket beside the server socket, both from
      // the same configuration. TCP with role 0 also becomes a server socket, but without a
      // listener.
      if (config.tcpRole == 2) listen = _NetRef(new TcpListenSocket(layer, config));
      made = new TcpServerSocket(layer, config, fast);
    }
  } else if (config.protocol == kProtocolUdp) {
    made = new UdpSocket(layer, config);
  } else {
    made = new RawSocket(layer, config);
  }
  // From here on both new sockets are held by local references, so a failure of either create()
  // drops the two together. The members are set only when both have succeeded, and the handle is
  // not left with half a pair.
  _NetRef held(made);
  if (listen) {
    const int32_t code = static_cast<Socket*>(listen.get())->create();
    if (code != 0) return _reportError(code, "Failed to create socket", kSource, __LINE__);
  }
  const int32_t code = made->create();
  if (code != 0) return _reportError(code, "Failed to create socket", kSource, __LINE__);
  socket = held;
  listenSocket = listen;
  return 0;
}

void KrnlSocket::cleanup() {
  // Calls still running keep the handle and so its sockets: they are woken
  // here and the sockets go with the handle once the last call let it go.
  if (auto* listen = static_cast<Socket*>(listenSocket.get())) listen->_abortCalls();
  if (Socket* s = getSocket()) s->_abortCalls();
}

Task* KrnlSocket::getPriorityTask() {
  Socket* s = getSocket();
  return s != nullptr ? s->getSignal() : nullptr;
}

int32_t KrnlSocket::installHandler(int32_t eventCode, KrnlObject* signal) {
  int index = -1;
  for (int i = 0; i < kSocketEventCount; ++i) {
    if (kSlotCodes[i] == eventCode) index = i;
  }
  // An unknown code is refused before any slot is touched, so handlers already installed stay as
  // they are.
  if (index < 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  SocketContext* slot = &slots[index];
  // The signal enters the slot first, as the hook for 0xA05 is called before this method returns.
  const int32_t code = SignalSlot::install(slot, signal);
  if (code != 0) return code;
  Socket* s = getSocket();
  if (s == nullptr) return 0;
  const _Delegate<void()> hook = signal != nullptr ? slot->firing() : _Delegate<void()>();
  auto* listen = static_cast<Socket*>(listenSocket.get());
  switch (eventCode) {
    case 0xA00:
      // With a listener present, the same closure goes to both sockets, so the slot fires
      // whichever of them raises the event. Without one, the server, client or other socket is
      // wired alone.
      if (listen != nullptr) listen->setEventHandlerA00(hook);
      s->setEventHandlerA00(hook);
      break;
    case 0xA01:
      if (listen != nullptr) listen->setEventHandlerA01(hook);
      s->setEventHandlerA01(hook);
      break;
    case 0xA02:
      s->setRecvHandler(hook);
      break;
    case 0xA03:
      s->setEventHandlerA03(hook);
      break;
    case 0xA04:
      s->setSendCompleteHandler(hook);
      break;
    default:
      s->sendPool.setAboveHalfHandler(hook);
      // The handler is called once right after it is set, so its owner gets a first signal without
      // waiting for the send pool to report. The test skips this on removal, when the delegate is
      // empty.
      if (!hook.isDefault()) hook();
      break;
  }
  return 0;
}

}  // namespace QXC
