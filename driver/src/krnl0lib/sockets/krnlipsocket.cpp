// The IP socket handle: the socket built from the creation records on the
// connection's layer of the address family, its teardown, and the handler
// slots wired to the socket's hooks.
#include "krnl0lib/sockets/krnlipsocket.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/krnlnetworkqueue.h"
#include "krnl0lib/sockets/rawsocket.h"
#include "krnl0lib/sockets/tcprolesockets.h"
#include "krnl0lib/sockets/udpsocket.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/socketsvc";
}

// Writes eight bytes when out is given: the event type, then the number of the object's handle, or
// 0 without an object. The pointer comes back unchanged, so a null out yields null.
void* _SocketEventContext::getContext(void* out) {
  if (out != nullptr) {
    const int32_t words[2] = {eventType, object != nullptr ? static_cast<KrnlHandle*>(object)->handle : 0};
    std::memcpy(out, words, sizeof words);
  }
  return out;
}

// Unless family is 4, bytes must hold 16 readable bytes, as the family is not compared with 6
// here; init() refuses other families before it calls this. The copy into words avoids reading
// 16-bit values through a byte pointer that may be misaligned.
IpAddress _recordAddress(int32_t family, const uint8_t* bytes) {
  if (family == 4) return IpAddress::fromV4(bytes);
  uint16_t words[8];
  std::memcpy(words, bytes, sizeof words);
  return IpAddress::fromV6(words);
}

void _recordFromAddress(const IpAddress& address, int32_t* family, uint8_t* bytes) {
  // Clearing all 16 bytes first leaves bytes 4 to 15 zero for an IPv4 address. An address without
  // a kind comes out as family 4 with zero bytes.
  std::memset(bytes, 0, 16);
  if (address.kind == IpAddress::V6) {
    *family = 6;
    std::memcpy(bytes, address.ipv6(), 16);
  } else {
    *family = 4;
    if (address.kind == IpAddress::V4) std::memcpy(bytes, address.ipv4(), 4);
  }
}

KrnlIpSocket::KrnlIpSocket(int32_t type, const _string<char>& name, uint32_t flags,
                           KrnlNetworkIpInterface* connectionObject, const QXIpSocketAddress* addressRecord,
                           const QXIpSocketConfig* configRecord)
    : KrnlHandle(type, name, flags),
      connection(connectionObject),
      connectionHandle(connectionObject != nullptr ? connectionObject->handle : 0),
      slots{{0xB00, this}, {0xB01, this}, {0xB02, this}, {0xB03, this}, {0xB04, this}, {0xB05, this}} {
  if (addressRecord != nullptr) address = *addressRecord;
  if (configRecord != nullptr) {
    config = *configRecord;
    hasConfig = 1;
  }
}

// The reset has to run in the body: slots is declared after socket and would otherwise be
// destroyed first, while the socket's hooks could still hold closures made from those slots.
KrnlIpSocket::~KrnlIpSocket() { socket.reset(); }

int32_t KrnlIpSocket::init() {
  Ip* layer = nullptr;
  if (address.family == 4) {
    layer = connection != nullptr ? static_cast<Ip*>(connection->ipv4.get()) : nullptr;
  } else if (address.family == 6) {
    layer = connection != nullptr ? static_cast<Ip*>(connection->ipv6.get()) : nullptr;
  } else {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "IP address family invalid", kSource, __LINE__);
  }
  // A null connection ends here too, just like an interface that lacks a layer of the requested
  // family.
  if (layer == nullptr) return _reportError(QXERROR_FAILED, "Adapter has no IP config", kSource, __LINE__);
  SocketConfig c{};
  c.sendChecksum = 1;
  c.checkReceived = 1;
  if (hasConfig) {
    c.broadcast = (config.flags & QX_IP_SOCKET_BROADCAST) != 0 ? 1 : 0;
    c.recvPacketCount = config.recvPacketCount;
    c.sendPacketCount = config.sendPacketCount;
    c.mtu = config.mtu;
  } else {
    // Only the MTU gets a default; without a configuration record both packet counts keep the 0
    // from the initializer.
    c.mtu = kDefaultMtu;
  }
  const bool fastRetransmit = hasConfig && (config.flags & QX_IP_SOCKET_FAST_RETRANSMIT) != 0;
  c._setLocalAddress(_recordAddress(address.family, address.address));
  c.protocol = address.protocol;
  // The port is used as it stands in the record, whereas the classic open swaps its bytes in
  // KrnlSocket::_configFor.
  c.port = address.port;
  Socket* made = nullptr;
  switch (address.type) {
    case QX_IP_SOCKET_RAW:
      made = new RawSocket(layer, c);
      break;
    case QX_IP_SOCKET_UDP:
      made = new UdpSocket(layer, c);
      break;
    case QX_IP_SOCKET_TCP_CLIENT:
      c.tcpRole = 1;
      made = new TcpClientSocket(layer, c, fastRetransmit);
      break;
    case QX_IP_SOCKET_TCP_SERVER:
      c.tcpRole = 2;
      made = new TcpServerSocket(layer, c, fastRetransmit);
      break;
    case QX_IP_SOCKET_TCP_LISTEN:
      made = new TcpListenSocket(layer, c);
      break;
    default:
      return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Invalid socket type", kSource, __LINE__);
  }
  // The reference is taken before create() can fail, so an early return lets the new object go.
  // The member is set only after success, which keeps getSocket() null on a handle whose init()
  // failed.
  _NetRef held(made);
  const int32_t code = made->create();
  if (code != 0) return _reportError(code, "Failed to create socket", kSource, __LINE__);
  socket = held;
  return 0;
}

void KrnlIpSocket::cleanup() {
  // Calls still running keep the handle and so its socket: they are woken
  // here and the socket goes with the handle once the last call let it go.
  if (Socket* s = getSocket()) s->_abortCalls();
}

// Gives null as long as init() has not succeeded, since there is no socket to ask for its task.
Task* KrnlIpSocket::getPriorityTask() {
  Socket* s = getSocket();
  return s != nullptr ? s->getSignal() : nullptr;
}

int32_t KrnlIpSocket::installHandler(int32_t eventCode, KrnlObject* signal) {
  if (eventCode < kIpSocketEventFirst || eventCode >= kIpSocketEventFirst + kIpSocketEventCount) {
    return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  }
  // Code 0xB03 selects slots[3]. The range check keeps the index within 0 to 5, and the
  // constructor fills the slots in code order.
  IpSocketContext* slot = &slots[eventCode - kIpSocketEventFirst];
  // The slot receives the signal before the socket receives the closure, so a hook that fires at
  // once already finds it in place.
  const int32_t code = SignalSlot::install(slot, signal);
  if (code != 0) return code;
  Socket* s = getSocket();
  if (s == nullptr) return 0;
  // Removal hands the socket an empty delegate in place of the slot's closure.
  const _Delegate<void()> hook = signal != nullptr ? slot->firing() : _Delegate<void()>();
  switch (eventCode) {
    case 0xB00:
    case 0xB01:
      s->setEventHandlerA00(hook);
      break;
    case 0xB02:
      s->setEventHandlerA01(hook);
      break;
    case 0xB03:
      s->setRecvHandler(hook);
      break;
    case 0xB04:
      s->setSendCompleteHandler(hook);
      break;
    // After the range check, 0xB05 is the only code left for this branch.
    default:
      s->setEventHandlerA03(hook);
      break;
  }
  return 0;
}

}  // namespace QXC
