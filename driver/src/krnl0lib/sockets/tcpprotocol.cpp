// The TCP consumer: registration of sockets, the connection table and listen
// list, and the dispatch of arriving segments.
#include "krnl0lib/sockets/tcpprotocol.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/sockets/tcpsocket.h"

#include <new>

namespace QXC {

namespace {
// Sockets enter through addConsumer, and connections additionally through addConnection, which
// files them under local and remote address and port. An arriving segment reaches dispatch, which
// checks its header, builds a TcpPacket view and offers it first to the exact connection, then to
// matching listeners. Registration changes take the stack lock first and tableMutex inside it;
// keep that order. The table and listen list hold plain pointers, so a socket must be taken out of
// both before it goes away.
constexpr const char* kSource = "src/krnl0lib/sockets/tcpprotocol";

uint32_t readBe32(const uint8_t* at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// Holds the table mutex when the caller is a task.
class TableGuard {
 public:
  // mutex_ is null when no lock was taken, so the destructor releases only what this guard holds.
  explicit TableGuard(TaskMutex& mutex) : mutex_(_requestIfTask(mutex)) {}
  ~TableGuard() {
    if (mutex_ != nullptr) mutex_->release();
  }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

 private:
  TaskMutex* mutex_;
};
}  // namespace

TcpPacket* TcpPacket::allocIn(IpPacket* ip) {
  Packet* p = ip->packet;
  // The queue's spare-node word is exchanged atomically: keep it aligned.
  const uint32_t pad = (8 - p->viewCursor % 8) % 8;
  // The pad rounds the cursor up to a multiple of 8: cursor 52 gives pad 4 and the view starts at
  // 56, while cursor 48 gives 0 through the outer modulo.
  auto* area = static_cast<uint8_t*>(p->allocView(pad + kTcpViewBytes));
  if (area == nullptr) return nullptr;
  auto* view = new (area + pad) TcpPacket();
  view->ip = ip;
  return view;
}

// The first differing field decides, so local port 80 sorts before 443 whatever the remote side
// is. Keys with neither less than the other count as equal, which is what find relies on.
bool TcpConnectionKey::lessThan(const TcpConnectionKey& other) const {
  if (_ipAddressLess(localAddress, other.localAddress)) return true;
  if (_ipAddressLess(other.localAddress, localAddress)) return false;
  if (localPort != other.localPort) return localPort < other.localPort;
  if (_ipAddressLess(remoteAddress, other.remoteAddress)) return true;
  if (_ipAddressLess(other.remoteAddress, remoteAddress)) return false;
  return remotePort < other.remotePort;
}

// On failure *out stays untouched and the new object is deleted here; on success the caller gets
// it through *out.
int Tcp::_create(Ip* ip, SharedNetConsumer** out) {
  auto* tcp = new Tcp();
  int result = tcp->attach(ip);
  if (result != 0) {
    delete tcp;
    return result;
  }
  *out = tcp;
  return 0;
}

Tcp::~Tcp() {
  // Detaching comes first, so that no segment is dispatched into a table being cleared.
  _detachFromLower();
  connectionTable.clear();
  listenList.clear();
  listenCount = 0;
}

int Tcp::addConsumer(NetConsumer* consumer) {
  // The cast is unchecked: only TcpSocket objects may be registered here.
  auto* socket = static_cast<TcpSocket*>(consumer);
  return _underStackLock(this, [&] {
    if (socket->isListenSocket()) {
      TableGuard guard(tableMutex);
      listenList.append(socket);
      ++listenCount;
    }
    return NetConsumer::addConsumer(consumer);
  });
}

void Tcp::removeConsumer(NetConsumer* consumer) {
  auto* socket = static_cast<TcpSocket*>(consumer);
  _underStackLock(this, [&] {
    NetConsumer::removeConsumer(consumer);
    TableGuard guard(tableMutex);
    // The search goes by pointer, so a socket that is no listener matches nothing and leaves
    // listenCount alone.
    for (auto it = listenList.begin(); it != listenList.end(); ++it) {
      if (*it == socket) {
        listenList.erase(it);
        --listenCount;
        break;
      }
    }
    return 0;
  });
}

TcpConnectionKey Tcp::_keyOf(TcpSocket* socket) {
  return TcpConnectionKey{socket->config._getLocalAddress(), socket->port, socket->remoteAddress, socket->remotePort};
}

bool Tcp::addConnection(TcpSocket* socket) {
  // Addresses of another kind (or none) cannot be ordered in the table.
  if (socket->remoteAddress.kind != socket->config._getLocalAddress().kind) return false;
  const TcpConnectionKey key = _keyOf(socket);
  return _underStackLock(this, [&] {
    TableGuard guard(tableMutex);
    // Lookup and insertion share one locked section, so two sockets with the same key cannot both
    // succeed.
    if (connectionTable.find(key) != connectionTable.end()) return false;
    connectionTable.insert(key, socket);
    return true;
  });
}

void Tcp::removeConnection(TcpSocket* socket) {
  if (socket->remoteAddress.kind != socket->config._getLocalAddress().kind) return;
  // The key is rebuilt from the socket's current fields, so this must run before its remote
  // address or port changes.
  const TcpConnectionKey key = _keyOf(socket);
  _underStackLock(this, [&] {
    TableGuard guard(tableMutex);
    auto it = connectionTable.find(key);
    // A socket whose addConnection was refused may still come here at shutdown; the value check
    // keeps it from removing the entry of the socket that owns the key.
    if (it != connectionTable.end() && it->value == socket) connectionTable.erase(it);
    return 0;
  });
}

void Tcp::dispatch(IpPacket* view) {
  if (view->nextView != nullptr) {
    _reportError(QXERROR_INTERNAL, "No fragmentation allowed for TCP", kSource, __LINE__);
    return;
  }
  if (view->getPayloadLength() < int(kTcpHeaderBytes)) return;
  const uint8_t* h = view->payload();
  // The high four bits count 32-bit words: 0x50 gives 20 bytes, no options; 0x60 gives 24 and an
  // optionsLength of 4. The length check above makes h[12] readable.
  const uint32_t offset = uint32_t(h[12] >> 4) * 4;
  // A data offset outside the segment would make the options run past it.
  if (offset < kTcpHeaderBytes || offset > uint32_t(view->getPayloadLength())) return;
  TcpPacket* segment = TcpPacket::allocIn(view);
  if (segment == nullptr) return;
  const uint32_t ports = readBe32(h);
  segment->sourcePort = uint16_t(ports >> 16);
  segment->destinationPort = uint16_t(ports);
  segment->seq = readBe32(h + 4);
  segment->ack = readBe32(h + 8);
  segment->offsetFlagsWindow = readBe32(h + 12);
  segment->checksumUrgent = readBe32(h + 16);
  segment->optionsLength = int32_t(offset) - int32_t(kTcpHeaderBytes);

  const IpAddress destination = view->getDestination();
  const IpAddress source = view->getSource();
  TcpSocket* connection = nullptr;
  {
    TableGuard guard(tableMutex);
    // The segment's destination is the socket's local side and its source the remote side, hence
    // the swapped order.
    auto it = connectionTable.find(
        TcpConnectionKey{destination, segment->destinationPort, source, segment->sourcePort});
    if (it != connectionTable.end()) connection = it->value;
  }
  if (connection != nullptr) {
    connection->receiveSegment(segment);
    return;
  }
  bool taken = false;
  for (NetConsumer* c : consumers) {
    auto* socket = static_cast<TcpSocket*>(c);
    if (!socket->isListenSocket() || socket->port != segment->destinationPort) continue;
    if (!_ipAddressEqual(socket->config._getLocalAddress(), destination)) continue;
    // Listeners read the request from the header and keep no packet, so
    // every matching one sees the same view.
    socket->receiveSegment(segment);
    // Taken means that a listener matched, even if it then ignored the segment.
    taken = true;
  }
  if (!taken) __atomic_add_fetch(&unmatched, 1, __ATOMIC_SEQ_CST);
}

}  // namespace QXC
