// The UDP and raw-IP consumers: registration of sockets, dispatch of arriving
// datagrams, and the address comparison of their tables.
#include "krnl0lib/sockets/ipprotocol.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/sockets/rawsocket.h"
#include "krnl0lib/sockets/udpsocket.h"

#include <cstring>

namespace QXC {

namespace {
// Keeps UDP sockets in two ordered tables, by port for broadcasts and by local address plus port
// for everything else, and hands an arriving datagram to at most one of them. Raw IP has no table
// and walks its consumer list instead. Registration and removal run under the stack lock, so the
// tables and the base class's consumer list change together. The creators run through a share slot
// and give out a consumer once it is attached to its IP layer.
int compareAddresses(const IpAddress& a, const IpAddress& b) {
  if (a.kind == IpAddress::V4) {
    // Read as big-endian words: the order of memcmp, without a call per
    // comparison on every datagram's table lookup.
    uint32_t x, y;
    std::memcpy(&x, a.ipv4(), 4);
    std::memcpy(&y, b.ipv4(), 4);
    x = __builtin_bswap32(x), y = __builtin_bswap32(y);
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  const uint16_t* x = a.ipv6();
  const uint16_t* y = b.ipv6();
  for (int i = 0; i < 8; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
}  // namespace

bool _ipAddressEqual(const IpAddress& a, const IpAddress& b) { return compareAddresses(a, b) == 0; }
bool _ipAddressLess(const IpAddress& a, const IpAddress& b) { return compareAddresses(a, b) < 0; }

int _getProtocolConsumer(NetShareMaster* share, Ip* ip, int (*creator)(Ip*, SharedNetConsumer**), _NetRef* out) {
  // Binds ip into the one-argument creator that the share slot takes; getOrCreate decides whether
  // it is called.
  return share->getOrCreate(out, NetShareMaster::Creator([ip, creator](SharedNetConsumer** made) {
    return creator(ip, made);
  }));
}

// ---- UDP ---------------------------------------------------------------------------

int Udp::_create(Ip* ip, SharedNetConsumer** out) {
  // Uncounted until the slot takes its reference.
  auto* udp = new Udp();
  // After a failed attach the delete still runs the destructor, and with it _detachFromLower.
  int result = udp->attach(ip);
  if (result != 0) {
    delete udp;
    return result;
  }
  ip->getBroadcastAddress(&udp->broadcastAddress);
  *out = udp;
  return 0;
}

Udp::~Udp() {
  // Detaching comes before the tables are cleared, because dispatch looks sockets up in both of
  // them.
  _detachFromLower();
  broadcastTable.clear();
  unicastTable.clear();
}

int Udp::addConsumer(NetConsumer* consumer) {
  auto* socket = static_cast<UdpSocket*>(consumer);
  return _underStackLock(this, [&] {
    // Both tables are checked before either is changed, so a port or address conflict leaves no
    // entry to undo. Two sockets on port 5000 with different local addresses pass the unicast
    // check, but just one of them can have broadcastOn.
    if (socket->broadcastOn) {
      if (broadcastTable.find(socket->port) != broadcastTable.end()) return int(QXERROR_ALREADY_IN_USE);
    }
    const UdpUnicastKey key{socket->config._getLocalAddress(), socket->port};
    if (unicastTable.find(key) != unicastTable.end()) return int(QXERROR_ALREADY_IN_USE);
    if (socket->broadcastOn) broadcastTable.insert(socket->port, socket);
    unicastTable.insert(key, socket);
    return NetConsumer::addConsumer(consumer);
  });
}

void Udp::removeConsumer(NetConsumer* consumer) {
  auto* socket = static_cast<UdpSocket*>(consumer);
  _underStackLock(this, [&] {
    NetConsumer::removeConsumer(consumer);
    _removeBroadcast(socket);
    auto it = unicastTable.find(UdpUnicastKey{socket->config._getLocalAddress(), socket->port});
    // The value is compared as well as the key, so removing a socket cannot erase an entry that
    // another socket holds under the same address and port.
    if (it != unicastTable.end() && it->value == socket) unicastTable.erase(it);
    return 0;
  });
}

bool Udp::_enterBroadcast(UdpSocket* socket) {
  auto it = broadcastTable.find(socket->port);
  // An entry that is already the socket's own counts as success, so repeating the call changes
  // nothing.
  if (it != broadcastTable.end()) return it->value == socket;
  broadcastTable.insert(socket->port, socket);
  return true;
}

void Udp::_removeBroadcast(UdpSocket* socket) {
  auto it = broadcastTable.find(socket->port);
  if (it != broadcastTable.end() && it->value == socket) broadcastTable.erase(it);
}

void Udp::dispatch(IpPacket* view) {
  // The UDP header must be in the first fragment before its port is read.
  if (view->getPayloadLength() < int(kUdpHeaderBytes)) return;
  const IpAddress destination = view->getDestination();
  // Bytes 2 and 3 of the UDP header are the destination port in network order: 0x13 0x88 gives
  // 5000.
  const int32_t port = _readBe16(view->payload() + 2);
  if (destination.kind == IpAddress::V4) {
    static const uint8_t kAllOnes[4] = {255, 255, 255, 255};
    if (_ipAddressEqual(destination, broadcastAddress) || std::memcmp(destination.ipv4(), kAllOnes, 4) == 0) {
      auto it = broadcastTable.find(port);
      if (it != broadcastTable.end()) it->value->onDatagram(view);
      // A broadcast ends here even when no socket has entered the port; it is not tried against
      // the unicast table.
      return;
    }
  }
  auto it = unicastTable.find(UdpUnicastKey{destination, port});
  if (it != unicastTable.end()) it->value->onDatagram(view);
}

// ---- raw IP ------------------------------------------------------------------------

int RawIp::_create(Ip* ip, SharedNetConsumer** out) {
  auto* raw = new RawIp();
  int result = raw->attach(ip);
  if (result != 0) {
    delete raw;
    return result;
  }
  *out = raw;
  return 0;
}

RawIp::~RawIp() { _detachFromLower(); }

int RawIp::addConsumer(NetConsumer* consumer) {
  // No key is checked here, so several raw sockets can register for the same protocol and each
  // receives the packet.
  return _underStackLock(this, [&] { return NetConsumer::addConsumer(consumer); });
}

void RawIp::removeConsumer(NetConsumer* consumer) {
  _underStackLock(this, [&] {
    NetConsumer::removeConsumer(consumer);
    return 0;
  });
}

void RawIp::dispatch(IpPacket* view) {
  const int32_t protocol = view->getProtocol();
  for (NetConsumer* c : consumers) {
    auto* socket = static_cast<RawSocket*>(c);
    // Protocol 0 in the configuration takes every packet. A socket configured for 17 skips a
    // packet of protocol 6.
    if (socket->config.protocol != 0 && socket->config.protocol != protocol) continue;
    socket->onPacket(view);
  }
}

}  // namespace QXC
