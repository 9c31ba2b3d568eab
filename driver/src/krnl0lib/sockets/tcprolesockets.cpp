// Connect, accept and listen: the role operations of the TCP sockets.
#include "krnl0lib/sockets/tcprolesockets.h"

#include "cpl/errorreport.h"
#include "krnl0lib/realtime/realtimer.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/sockets/tcprolesockets";

class RequestScope {
 public:
  explicit RequestScope(TaskMutex& m) : m_(_requestIfTask(m)) {}
  ~RequestScope() {
    if (m_ != nullptr) m_->release();
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  TaskMutex* m_;
};
}  // namespace

int TcpClientSocket::connect(const SocketAddress& to, int flags) {
  RequestScope request(requestMutex);
  if (state == kTcpTimeWait) {
    // A new connection of this socket takes new numbers (initial sequence
    // numbers grow with the clock): the old one's wait ends here.
    RequestScope guard(stateMutex);
    if (state == kTcpTimeWait) changeState(kTcpClosed, true);
  }
  if (state != kTcpClosed) return QXERROR_ALREADY_IN_USE;
  remoteAddress = to.address;
  remotePort = to.port;
  const int result =
      requestState(kTcpEstablished, (flags & kTcpWaitLimited) ? kTcpLongWait : 0, (flags & kTcpNoWait) == 0);
  if (result != 0) return _reportError(result, "Failed to change state", kSource, __LINE__);
  return 0;
}

int TcpServerSocket::accept(SocketAddress* from, int flags) {
  RequestScope request(requestMutex);
  const int result = requestState(kTcpEstablished, (flags & kTcpWaitLimited) ? kTcpLongWait : 0, true);
  if (result != 0) return _reportError(result, "Failed to change state", kSource, __LINE__);
  if (from != nullptr) {
    from->address = remoteAddress;
    from->protocol = kProtocolTcp;
    from->port = remotePort;
  }
  return 0;
}

TcpListenSocket::TcpListenSocket(Ip* layer, const SocketConfig& configuration) : TcpSocket(layer, configuration) {
  RequestScope guard(stateMutex);
  changeState(kTcpListen, true);
}

TcpListenSocket::~TcpListenSocket() {
  tcpShutdown();
  requestEvent.abortWaiters();
}

int TcpListenSocket::create() {
  // The configured port is used as given: no dynamic port for a listener.
  config.tcpRole = 0;
  return TcpSocket::create();
}

void TcpListenSocket::receiveSegment(TcpPacket* segment) {
  IpPacket* ip = segment->ip;
  // A zero field is no exemption: TCP has no segment without a checksum.
  if (config.checkReceived &&
      ipLayer->transportChecksum(ip, ip->getSource(), ip->getDestination(), kProtocolTcp,
                                 ip->getPayloadLength()) != 0) {
    _reportError(QXERROR_INTERNAL, "TCP checksum error", kSource, __LINE__);
    return;
  }
  onSegment(segment, 0, -1);
}

bool TcpListenSocket::onSegment(TcpPacket* segment, int, int) {
  if ((segment->flags() & (kTcpSyn | kTcpAck | kTcpRst)) != kTcpSyn || state != kTcpListen) return true;
  // A full backlog drops the request: a flood of SYNs cannot exhaust the
  // node pool that the established connections share.
  if (requestCount >= kTcpListenBacklog) {
    __atomic_add_fetch(&droppedRequests, 1, __ATOMIC_SEQ_CST);
    return true;
  }
  int peerMss = 0;
  int peerShift = -1;
  _readOptions(segment, &peerMss, &peerShift);
  ConnectionEntry entry{};
  entry.remoteAddress = segment->ip->getSource();
  entry.remotePort = segment->sourcePort;
  entry.seq = segment->seq;
  entry.window = segment->window();
  entry.mss = peerMss;
  entry.windowShift = peerShift;
  entry.arrival = _taskMasterTime();
  requestQueue.push(entry);
  __atomic_add_fetch(&requestCount, 1, __ATOMIC_SEQ_CST);
  requestEvent.set();
  connected = 1;
  connectEventPending = 1;
  eventTask->trigger();
  return true;
}

int TcpListenSocket::waitConnection(ConnectionEntry* entry, int timeout) {
  for (;;) {
    ConnectionEntry taken{};
    if (requestQueue.pop(&taken)) {
      __atomic_sub_fetch(&requestCount, 1, __ATOMIC_SEQ_CST);
      // A flood of spoofed SYNs leaves stale requests: they are passed over.
      if (_taskMasterTime() - taken.arrival > kTcpRequestLifetime) {
        __atomic_add_fetch(&expiredRequests, 1, __ATOMIC_SEQ_CST);
        continue;
      }
      if (entry != nullptr) *entry = taken;
      return 0;
    }
    if (timeout == -1) return _reportError(kTcpNotConnected, "No connection", kSource, __LINE__);
    if (__atomic_load_n(&aborted, __ATOMIC_SEQ_CST)) {
      return _reportError(QXERROR_ABORTED, "Wait for connection cancelled", kSource, __LINE__);
    }
    const int result = requestEvent.wait(timeout);
    if (result != 0) return _reportError(result, "Wait for connection cancelled", kSource, __LINE__);
  }
}

void TcpListenSocket::_abortCalls() {
  TcpSocket::_abortCalls();
  // Set as well as aborted: a caller between its look at the mark and its
  // wait finds the event set.
  requestEvent.set();
  requestEvent.abortWaiters();
}

int TcpListenSocket::disconnect() {
  requestEvent.abortWaiters();
  return TcpSocket::disconnect();
}

}  // namespace QXC
