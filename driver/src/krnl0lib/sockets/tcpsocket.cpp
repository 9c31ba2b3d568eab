// The TCP socket: creation, state requests and the state table, segment
// input and the segment steps, the send queue with its transmit task, ordered
// reassembly with stream receive, events and shutdown.
#include "krnl0lib/sockets/tcpsocket.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/realtime/realtimer.h"
#include "krnl0lib/sockets/socketsvc.h"
#include "krnl0lib/sockets/tcpsequence.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace QXC {

// The nodes of the socket's unlocked lists come from fixed-block pools, so
// the data path never asks the heap.
template <>
struct _NodeStorage<_List<TcpSocket::SendSegment, 0>::Node> {
  using Pool = _AllocationBlock<_List<TcpSocket::SendSegment, 0>::Node, 0x40000, 1>;
  static void* alloc() { return Pool::alloc(); }
  static void free(void* node) { Pool::release(static_cast<_List<TcpSocket::SendSegment, 0>::Node*>(node)); }
};
template <>
struct _NodeStorage<_List<TcpSocket::RecvSegment, 0>::Node> {
  using Pool = _AllocationBlock<_List<TcpSocket::RecvSegment, 0>::Node, 0x40000, 1>;
  static void* alloc() { return Pool::alloc(); }
  static void free(void* node) { Pool::release(static_cast<_List<TcpSocket::RecvSegment, 0>::Node*>(node)); }
};
template <>
struct _NodeStorage<_List<TcpSocket::SequenceNumberSet, 0>::Node> {
  using Pool = _AllocationBlock<_List<TcpSocket::SequenceNumberSet, 0>::Node, 0x40000, 1>;
  static void* alloc() { return Pool::alloc(); }
  static void free(void* node) {
    Pool::release(static_cast<_List<TcpSocket::SequenceNumberSet, 0>::Node*>(node));
  }
};

namespace {
constexpr const char* kSource = "src/krnl0lib/sockets/tcpsocket";
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionPad = 1;
constexpr uint8_t kOptionMss = 2;
constexpr uint8_t kOptionWindowScale = 3;
constexpr uint32_t kSynOptionBytes = 8;  // MSS (4), window scale (3), end of list (1)
constexpr uint32_t kIpv4HeaderBytes = 20;
constexpr uint32_t kIpv6HeaderBytes = 40;
constexpr uint32_t kTcpSegmentViewBytes = 60;

void writeBe32(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v >> 24), at[1] = uint8_t(v >> 16), at[2] = uint8_t(v >> 8), at[3] = uint8_t(v);
}

// Holds a task mutex for the scope.
class MutexScope {
 public:
  explicit MutexScope(TaskMutex& m) : m_(_requestIfTask(m)) {}
  ~MutexScope() { unlock(); }
  void unlock() {
    if (m_ != nullptr) m_->release();
    m_ = nullptr;
  }
  MutexScope(const MutexScope&) = delete;
  MutexScope& operator=(const MutexScope&) = delete;

 private:
  TaskMutex* m_;
};

}  // namespace

TcpSocket::TcpSocket(Ip* layer, const SocketConfig& configuration, bool fast)
    : Socket(layer, configuration),
      tcpConfig(configuration),
      fastRetransmit(fast ? 1 : 0),
      stateTask(new RealTimeTask(_Delegate<void()>(this, &TcpSocket::_runStateTask), kTcpStateTaskPriority,
                                 kSocketTaskStack, nullptr, nullptr)),
      eventTask(new RealTimeTask(_Delegate<void()>(this, &TcpSocket::_runEventTask), kTcpStateTaskPriority + 1,
                                 kSocketTaskStack, nullptr, nullptr)),
      transmitTask(new RealTimeTask(_Delegate<void()>(this, &TcpSocket::_runTransmitTask),
                                    kTcpStateTaskPriority + 2, kSocketTaskStack, nullptr, nullptr)),
      segmentTask(new RealTimeTask(_Delegate<void()>(this, &TcpSocket::_runSegmentTask), kTcpStateTaskPriority + 3,
                                   kSocketTaskStack, nullptr, nullptr)) {
  // Linked, so that a priority given to the socket moves all five.
  eventTask->setPriorityRelative(stateTask, 1);
  transmitTask->setPriorityRelative(stateTask, 2);
  segmentTask->setPriorityRelative(stateTask, 3);
  handlerTask->setPriorityRelative(segmentTask, 1);
}

TcpSocket::~TcpSocket() {
  tcpShutdown();
  delete segmentTask;
  delete transmitTask;
  delete eventTask;
  delete stateTask;
}

// ---- creation ----------------------------------------------------------------------

int TcpSocket::create() {
  _NetRef consumer;
  int result = _getProtocolConsumer(ipLayer->tcpShareMaster, ipLayer, &Tcp::_create, &consumer);
  if (result != 0) return _reportError(result, "Failed to attach to TCP", kSource, __LINE__);
  if (config.tcpRole == 1) {
    port = SocketSvc::allocatePort(SocketSvc::tcpPorts, config.port);
    if (port == 0) return QXERROR_ALREADY_IN_USE;
    portReserved_ = port >= kFirstDynamicPort;
    config.port = port;
  }
  char name[32];
  std::snprintf(name, sizeof name, "TCP_%d_Rx", port);
  recvPool.setName(name);
  std::snprintf(name, sizeof name, "TCP_%d_Tx", port);
  sendPool.setName(name);
  std::snprintf(name, sizeof name, "TCP_%d_Copy", port);
  copyPool.setName(name);
  std::snprintf(name, sizeof name, "TCP_%d_TxCtrl", port);
  controlPool.setName(name);
  result = _createBase(consumer.get());
  if (result != 0) return result;
  result = copyPool.allocateFor(this, 2 * config.sendPacketCount);
  if (result != 0) return _reportError(result, "Failed to allocate send pool", kSource, __LINE__);
  result = controlPool.allocateFor(this, kTcpControlPackets);
  if (result != 0) return _reportError(result, "Failed to allocate send control pool", kSource, __LINE__);
  const _Delegate<void()> spaceFreed([this] { sendSpaceEvent.set(); });
  sendPool.setAboveHalfHandler(spaceFreed);
  copyPool.setAboveHalfHandler(spaceFreed);
  sendSpaceEvent.set();
  sendSpaceEvent.set();
  _recomputeWindow();
  return 0;
}

// ---- state requests ----------------------------------------------------------------

int TcpSocket::requestState(int target, int timeout, bool wait) {
  MutexScope request(requestMutex);
  stateTask->join(0);
  __atomic_store_n(&cancelRequest, uint8_t(0), __ATOMIC_SEQ_CST);
  requestedState = target;
  requestTimeout = timeout;
  stateTask->trigger();
  if (!wait) return QXERROR_PENDING;
  if (stateTask->join(0) != 0) {
    return _reportError(QXERROR_TIMEOUT, "Timeout while requesting TCP state", kSource, __LINE__);
  }
  return requestResult;
}

void TcpSocket::_runStateTask() {
  requestResult = 0;
  const int64_t start = _taskMasterTime();
  // TIME-WAIT is closed as far as the caller goes: the connection only
  // keeps its numbers until the timer lets them go.
  auto reached = [this] { return state == requestedState || (requestedState == kTcpClosed && state == kTcpTimeWait); };
  if (reached()) return;
  auto fail = [this](int code, const char* text) {
    {
      // A connection in TIME-WAIT is over already: its numbers stay taken.
      MutexScope guard(stateMutex);
      if (state != kTcpTimeWait) changeState(kTcpClosed, true);
    }
    requestResult = _reportError(code, text, kSource, __LINE__);
  };
  for (;;) {
    int result;
    {
      MutexScope guard(stateMutex);
      result = changeState(requestedState, false);
    }
    if (result != 0 && result != QXERROR_PENDING) {
      fail(result, "Error while changing TCP state");
      return;
    }
    if (result == QXERROR_PENDING) {
      int32_t limit = 0;
      if (requestTimeout > 0) {
        const int64_t left = int64_t(requestTimeout) - (_taskMasterTime() - start);
        limit = int32_t(std::max<int64_t>(left, 1));
      }
      if (stateEvent.wait(limit) != 0) {
        fail(QXERROR_TIMEOUT, "Error while changing TCP state");
        return;
      }
    }
    if (__atomic_load_n(&cancelRequest, __ATOMIC_SEQ_CST)) {
      fail(QXERROR_ABORTED, "Cancel changing TCP state");
      return;
    }
    if (reached()) return;
  }
}

// ---- the state table ---------------------------------------------------------------

void TcpSocket::_newInitialSequence() {
  const uint32_t isn = _tcpInitialSequence(_taskMasterTime(), config._getLocalAddress(), port, remoteAddress, remotePort);
  sndNxt = isn;
  sndUna = isn;
  outOfOrder.clear();
  outOfOrderCount = 0;
  _recomputeWindow();
}

void TcpSocket::_enter(int32_t target, bool fromSegment) {
  const int32_t previous = state;
  state = target;
  if (previous == kTcpEstablished && target != kTcpEstablished) {
    connected = 0;
    disconnectEventPending = 1;
    eventTask->trigger();
  }
  if (target == kTcpEstablished && previous != kTcpEstablished && !isServerSocket()) {
    connected = 1;
    connectEventPending = 1;
    eventTask->trigger();
  }
  // A receiver waiting for data learns that no more will come.
  if (target != kTcpEstablished) recvEvent.set();
  if (fromSegment) stateEvent.set();
}

void TcpSocket::_dropConnection(bool sendReset, bool fromSegment) {
  if (sendReset) queueSegment(kTcpRst, nullptr, 0);
  if (Tcp* consumer = tcp()) consumer->removeConnection(this);
  {
    // What the dead connection still had to send (or resend) goes.
    MutexScope guard(sendQueueMutex);
    for (auto it = sendQueue.begin(); it != sendQueue.end();) {
      if (it->hasSeq) {
        if (it->view != nullptr) it->view->ip->releaseChain(it->view->ip->packet->pool);
        it = sendQueue.erase(it);
        __atomic_sub_fetch(&sendQueueCount, 1, __ATOMIC_SEQ_CST);
      } else {
        ++it;
      }
    }
    sendQueueTidy = 0;  // the next pass counts again
  }
  _enter(kTcpClosed, fromSegment);
}

int TcpSocket::changeState(int target, bool fromSegment) {
  auto set = [&](int32_t s) {
    _enter(s, fromSegment);
    return 0;
  };
  auto queued = [&](int flags, int32_t s) {
    const int result = queueSegment(flags, nullptr, 0);
    return result != 0 ? result : set(s);
  };
  auto abortOrPending = [&] {
    if (!fromSegment) return int(QXERROR_PENDING);
    _dropConnection(true, true);
    return 0;
  };
  for (;;) {
    const int32_t current = state;
    switch (current) {
      case kTcpClosed:
        if (target == kTcpClosed || target == kTcpListen) return set(target);
        if (target == kTcpEstablished) {
          target = isServerSocket() ? kTcpSynReceived : kTcpSynSent;
          continue;
        }
        if (target == kTcpSynReceived || target == kTcpSynSent) {
          // A server connection whose handshake failed is not started again.
          if (handshakeStarted_) {
            return _reportError(kTcpNotConnected, "Connection request ended", kSource, __LINE__);
          }
          _newInitialSequence();
          if (!tcp()->addConnection(this)) return QXERROR_ALREADY_IN_USE;
          if (target == kTcpSynReceived) {
            _recordReceived(readSeq, readSeq + 1, 0);
            readSeq = readSeq + 1;
          }
          // The state goes first: the answer to the SYN can be processed
          // before this task runs again.
          state = target;
          const int result = queueSegment(kTcpSyn, nullptr, 0);
          if (result != 0) {
            state = kTcpClosed;
            tcp()->removeConnection(this);
            return result;
          }
          return set(target);
        }
        break;
      case kTcpListen:
        if (target == kTcpClosed) return set(target);
        break;
      case kTcpSynReceived:
      case kTcpSynSent:
        if (target == kTcpEstablished) return fromSegment ? set(target) : int(QXERROR_PENDING);
        if (current == kTcpSynReceived && target == kTcpFinWait1) return queued(kTcpFin | kTcpAck, target);
        if (target == kTcpClosed) {
          if (current == kTcpSynReceived && !fromSegment) {
            target = kTcpFinWait1;
            continue;
          }
          _dropConnection(true, fromSegment);
          return 0;
        }
        break;
      case kTcpEstablished:
        if (target == kTcpFinWait1) return queued(kTcpFin | kTcpAck, target);
        if (target == kTcpCloseWait) return set(target);
        if (target == kTcpLastAck) return queued(kTcpFin, target);
        if (target == kTcpClosed) {
          if (!fromSegment) {
            target = kTcpFinWait1;
            continue;
          }
          _dropConnection(true, true);
          return 0;
        }
        break;
      case kTcpFinWait1:
        if (target == kTcpFinWait2 || target == kTcpClosing || target == kTcpTimeWait) return set(target);
        if (target == kTcpClosed) return abortOrPending();
        break;
      case kTcpFinWait2:
      case kTcpClosing:
        if (target == kTcpTimeWait) return set(target);
        if (target == kTcpClosed) return abortOrPending();
        break;
      case kTcpTimeWait:
        if (target == kTcpClosed) {
          // A request finds it closed already; the timer ends it.
          if (!fromSegment) return 0;
          tcp()->removeConnection(this);
          return set(target);
        }
        break;
      case kTcpCloseWait:
        if (target == kTcpLastAck) return queued(kTcpFin, target);
        if (target == kTcpClosed) return abortOrPending();
        break;
      case kTcpLastAck:
        if (target == kTcpClosed) {
          if (!fromSegment) return QXERROR_PENDING;
          tcp()->removeConnection(this);
          return set(target);
        }
        break;
      default:
        break;
    }
    return _reportError(QXERROR_INTERNAL, "Invalid TCP state change", kSource, __LINE__);
  }
}

// ---- segments out ------------------------------------------------------------------

int32_t TcpSocket::_mssLimit() const {
  const uint32_t ipHeader = config._getLocalAddress().kind == IpAddress::V6 ? kIpv6HeaderBytes : kIpv4HeaderBytes;
  return mtu - int32_t(ipHeader + kTcpHeaderBytes);
}

void TcpSocket::_takePeerMss(int32_t peerMss) {
  // Absent, the default size; a tiny one would cut the stream into a segment
  // per byte or two. Never more than one of our frames carries.
  const int32_t wanted = peerMss == 0 ? kTcpDefaultMss : std::max(peerMss, kTcpMinPeerMss);
  mss = std::max(1, std::min(wanted, _mssLimit()));
}

void TcpSocket::_recomputeWindow() {
  const int64_t bytes = int64_t(recvPool.freeCount()) * mss >> rcvShift;
  rcvWnd = int32_t(std::min<int64_t>(bytes, kTcpMaxWindow));
}

uint16_t TcpSocket::_advertisedWindow(bool syn) {
  _recomputeWindow();
  // The window of a SYN is never scaled.
  if (syn) return uint16_t(std::min<int64_t>(int64_t(recvPool.freeCount()) * mss, kTcpMaxWindow));
  return uint16_t(rcvWnd);
}

int TcpSocket::queueSegment(int flags, const void* data, int length) {
  Packet* packet = data != nullptr ? requestSendPacket() : controlPool.request();
  if (packet == nullptr) return QXERROR_NO_PACKETS;
  IpPacket* ip = ipLayer->allocView(packet);
  TcpPacket* view = ip != nullptr ? TcpPacket::allocIn(ip) : nullptr;
  if (view == nullptr) {
    packet->dropRef();
    return QXERROR_NO_MEMORY;
  }
  uint8_t header[kTcpSegmentViewBytes] = {};
  uint32_t headerLength = kTcpHeaderBytes;
  if (flags & kTcpSyn) {
    uint8_t* o = header + kTcpHeaderBytes;
    o[0] = kOptionMss, o[1] = 4;
    _writeBe16(o + 2, uint16_t(_mssLimit()));
    o[4] = kOptionWindowScale, o[5] = 3, o[6] = uint8_t(kTcpWindowShift);
    o[7] = kOptionEnd;
    headerLength += kSynOptionBytes;
  }
  if (__atomic_exchange_n(&ackPending, 0, __ATOMIC_SEQ_CST)) flags |= kTcpAck;
  // Once both sides are synchronised every segment acknowledges.
  const int32_t now = state;
  if (now == kTcpSynReceived || now >= kTcpEstablished) flags |= kTcpAck;
  _writeBe16(header, uint16_t(port));
  _writeBe16(header + 2, uint16_t(remotePort));
  header[12] = uint8_t((headerLength / 4) << 4);
  header[13] = uint8_t(flags);
  const uint32_t dataLength = data != nullptr ? uint32_t(length) : 0;
  if (!IpPacket::fillChain(ip, header, headerLength, data, dataLength, _Delegate<Packet*()>(), mtu) ||
      ip->nextView != nullptr) {
    ip->freeChain();
    return QXERROR_NO_MEMORY;
  }
  view->offsetFlagsWindow = uint32_t(headerLength / 4) << 28 | uint32_t(flags & 0xFF) << 16;
  view->sourcePort = uint16_t(port);
  view->destinationPort = uint16_t(remotePort);
  {
    MutexScope guard(sendQueueMutex);
    const uint32_t seq = sndNxt;
    view->seq = seq;
    writeBe32(ip->payload() + 4, seq);
    SendSegment s{};
    s.view = view;
    s.endSeq = seq + dataLength + ((flags & (kTcpSyn | kTcpFin)) != 0 ? 1 : 0);
    s.hasSeq = s.endSeq != seq ? 1 : 0;
    s.length = int32_t(dataLength);
    s.retriesLeft = s.hasSeq ? kTcpRetries : 0;
    // A server's SYN-ACK is not kept up for long: a spoofed request must
    // not hold a socket for an hour.
    if ((flags & kTcpSyn) && isServerSocket()) s.retriesLeft = kTcpSynAckRetries;
    s.dueTime = 0;
    sendQueue.append(s);
    ++sendQueueUnsent;
    __atomic_add_fetch(&sendQueueCount, 1, __ATOMIC_SEQ_CST);
    sndNxt = s.endSeq;
  }
  transmitTask->trigger();
  return 0;
}

int TcpSocket::_transmit(SendSegment& segment) {
  TcpPacket* view = segment.view;
  uint8_t* h = view->header();
  const uint8_t flags = h[13];
  const uint32_t acked = rcvNxt;
  writeBe32(h + 8, (flags & kTcpAck) ? acked : 0);
  const uint16_t window = _advertisedWindow((flags & kTcpSyn) != 0);
  if (window == 0) zeroWindowSent = 1;
  if (flags & kTcpAck) {
    const uint32_t edge = acked + ((flags & kTcpSyn) ? uint32_t(window) : uint32_t(window) << rcvShift);
    if (_seqBefore(rcvAdvertisedEnd, edge)) rcvAdvertisedEnd = edge;
  }
  _writeBe16(h + 14, window);
  _writeBe16(h + 16, 0);
  const uint32_t headerLength = view->headerLength();
  const int32_t length = segment.length;
  IpPacket* out = view->ip;
  if (segment.hasSeq) {
    const int32_t transmissions = (flags & kTcpSyn) && isServerSocket() ? kTcpSynAckRetries : kTcpRetries;
    segment.dueTime = _taskMasterTime() + (int64_t(rto) << (transmissions - segment.retriesLeft));
    if (segment.retriesLeft >= 1) {
      Packet* copy = copyPool.request();
      // No copy now: the segment waits for its next turn.
      if (copy == nullptr) return 0;
      IpPacket* copyView = ipLayer->allocView(copy);
      if (copyView == nullptr ||
          !IpPacket::fillChain(copyView, h, headerLength, h + headerLength, uint32_t(length),
                               _Delegate<Packet*()>(), mtu)) {
        copy->dropRef();
        return 0;
      }
      --segment.retriesLeft;
      out = copyView;
    } else {
      segment.view = nullptr;
    }
  }
  return ipLayer->sendTo(out, config._getLocalAddress(), remoteAddress, kProtocolTcp, int(headerLength) + length,
                         kTcpChecksumOffset, mtu);
}

_List<TcpSocket::SendSegment>::Iterator TcpSocket::_dropSendSegment(_List<SendSegment>::Iterator it) {
  __atomic_sub_fetch(&sendQueueCount, 1, __ATOMIC_SEQ_CST);
  return sendQueue.erase(it);
}

TcpSocket::PassResult TcpSocket::_passSegment(_List<SendSegment>::Iterator& it, int64_t now, int64_t* earliest) {
  SendSegment& s = *it;
  auto note = [&] {
    if (s.dueTime != 0 && (*earliest == 0 || s.dueTime < *earliest)) *earliest = s.dueTime;
  };
  if (s.hasSeq && _seqAtOrBefore(s.endSeq, sndUna)) {
    if (s.view != nullptr) s.view->ip->releaseChain(s.view->ip->packet->pool);
    it = _dropSendSegment(it);
    return PassResult::Dropped;
  }
  // Beyond the peer's window a segment waits, but for the oldest one: it
  // goes as the window probe, again and again on its retransmission
  // timer, so that a window update lost (or a forged zero window)
  // cannot park the stream for good.
  const bool oldest = s.endSeq - uint32_t(s.length) == sndUna;
  bool due = !(s.length > 0 && s.endSeq - sndUna > sndWnd && !oldest);
  if (due && !(fastRetransmit && s.hasSeq && s.dueTime != 0 &&
               __atomic_exchange_n(&retransmitNow, 0, __ATOMIC_SEQ_CST))) {
    due = now >= s.dueTime;
  }
  if (!due) {
    note();
    ++it;
    return PassResult::Kept;
  }
  if (s.hasSeq && s.view == nullptr) return PassResult::Failed;
  _transmit(s);
  if (!s.hasSeq) {
    it = _dropSendSegment(it);
    return PassResult::Dropped;
  }
  note();
  ++it;
  return PassResult::Kept;
}

void TcpSocket::_runTransmitTask() {
  bool failed = false;
  int64_t earliest = 0;
  bool rearm = true;
  {
    MutexScope guard(sendQueueMutex);
    const int64_t now = _taskMasterTime();
    // Every segment is looked at when a retransmission may be due, a fast
    // retransmit is asked for, or a sent segment stands behind an unsent
    // one. Otherwise the segments in flight are all acknowledged or not yet
    // due (and beyond the window they would wait too), so the pass drops
    // those acknowledged from the front and starts at the unsent tail.
    const bool full = !sendQueueTidy || (sendQueueEarliest != 0 && now >= sendQueueEarliest) ||
                      (fastRetransmit && retransmitNow);
    auto it = sendQueue.begin();
    if (full) {
      sendQueueTidy = 1;
    } else {
      while (it != sendQueue.end() && it->hasSeq && _seqAtOrBefore(it->endSeq, sndUna)) {
        if (it->view != nullptr) it->view->ip->releaseChain(it->view->ip->packet->pool);
        it = _dropSendSegment(it);
      }
      if (sendQueueUnsent > sendQueue.size()) sendQueueUnsent = sendQueue.size();
      it = sendQueue.end();
      for (int32_t i = 0; i < sendQueueUnsent; ++i) --it;
      earliest = sendQueueEarliest;
      rearm = false;
    }
    // Counts the unsent segments that end the queue, and notes a sent one
    // behind an unsent one.
    int32_t unsent = 0;
    while (it != sendQueue.end()) {
      const auto at = it;
      const PassResult result = _passSegment(it, now, &earliest);
      if (result == PassResult::Failed) {
        failed = true;
        break;
      }
      if (result == PassResult::Dropped) continue;
      if (at->dueTime == 0) {
        ++unsent;
      } else {
        if (unsent != 0) sendQueueTidy = 0;
        unsent = 0;
      }
    }
    sendQueueUnsent = unsent;
    sendQueueEarliest = earliest;
  }
  if (failed) {
    MutexScope guard(stateMutex);
    const int32_t now = state;
    const bool reset = now >= kTcpSynReceived && now <= kTcpCloseWait && now != kTcpTimeWait;
    if (now != kTcpClosed && now != kTcpListen) _dropConnection(reset, true);
    return;
  }
  if (state == kTcpTimeWait) {
    const int64_t end = timeWaitEnd;
    if (_taskMasterTime() >= end) {
      MutexScope guard(stateMutex);
      if (state == kTcpTimeWait) changeState(kTcpClosed, true);
    } else if (earliest == 0 || end < earliest) {
      earliest = end;
    }
  }
  // A timer already armed for the same time stands.
  if (earliest == 0) transmitArmedFor = 0;
  if (earliest != 0 && (rearm || earliest != transmitArmedFor)) {
    transmitArmedFor = earliest;
    transmitTask->startTimer(earliest, 0);
  }
}

// ---- segments in -------------------------------------------------------------------

void TcpSocket::receiveSegment(TcpPacket* segment) {
  IpPacket* ip = segment->ip;
  // A zero field is no exemption: TCP has no segment without a checksum.
  if (config.checkReceived &&
      ipLayer->transportChecksum(ip, ip->getSource(), ip->getDestination(), kProtocolTcp,
                                 ip->getPayloadLength()) != 0) {
    _reportError(QXERROR_INTERNAL, "TCP checksum error", kSource, __LINE__);
    return;
  }
  if (!_takeIntoRecvPool(ip)) {
    __atomic_add_fetch(&recvDrops, 1, __ATOMIC_SEQ_CST);
    _reportError(QXERROR_NO_PACKETS, "Packet dropped", kSource, __LINE__);
    _reportError(QXERROR_NO_PACKETS, "TcpSocket: receive pool empty", kSource, __LINE__);
    return;
  }
  incoming.push(segment);
  segmentTask->trigger();
}

void TcpSocket::_readOptions(TcpPacket* segment, int* peerMss, int* peerShift) {
  *peerMss = 0;
  *peerShift = -1;
  const uint8_t* o = segment->options();
  const int32_t n = segment->optionsLength;
  for (int32_t i = 0; i < n;) {
    const uint8_t kind = o[i];
    if (kind == kOptionEnd) break;
    if (kind == kOptionPad) {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    const uint8_t length = o[i + 1];
    if (length < 2 || i + length > n) break;
    if (kind == kOptionMss && length == 4) *peerMss = _readBe16(o + i + 2);
    if (kind == kOptionWindowScale && length == 3) *peerShift = o[i + 2];
    i += length;
  }
}

void TcpSocket::_runSegmentTask() {
  while (TcpPacket* segment = incoming.pop()) {
    IpPacket* ip = segment->ip;
    if (!isListenSocket() &&
        (!_ipAddressEqual(ip->getSource(), remoteAddress) || segment->sourcePort != uint16_t(remotePort))) {
      ip->releaseChain(&recvPool);
      continue;
    }
    if (!isListenSocket() && !_acceptable(segment)) {
      ip->releaseChain(&recvPool);
      continue;
    }
    int peerMss = 0;
    int peerShift = -1;
    _readOptions(segment, &peerMss, &peerShift);
    // The step reads only the header fields: the data may be consumed by a
    // receiver as soon as onSegment has queued it.
    TcpPacket facts = *segment;
    const bool giveBack = onSegment(segment, peerMss, peerShift);
    {
      MutexScope guard(stateMutex);
      _segmentStep(&facts, peerMss, peerShift);
    }
    if (giveBack) ip->releaseChain(&recvPool);
    // Each segment beyond a gap gets its duplicate acknowledgement, so that
    // the peer resends the missing one without waiting for its timer.
    if (gapAckNow) {
      gapAckNow = 0;
      queueSegment(kTcpAck, nullptr, 0);
    }
  }
  _trimOutOfOrder();
  if (ackPending) queueSegment(kTcpAck, nullptr, 0);
}

void TcpSocket::_trimOutOfOrder() {
  // Data beyond a gap can fill the pool so that the segment filling the gap
  // finds no packet: the window counts free packets, and the gap is in it.
  MutexScope guard(recvQueueMutex);
  while (recvPool.freeCount() < kTcpRecvReserve && outOfOrderCount != 0) {
    auto last = recvQueue.end();
    if (last == recvQueue.begin()) break;
    --last;
    if (!_seqBefore(rcvNxt, last->seq)) break;
    const uint32_t cut = last->seq;
    last->view->ip->releaseChain(&recvPool);
    recvQueue.erase(last);
    __atomic_sub_fetch(&recvQueueCount, 1, __ATOMIC_SEQ_CST);
    for (auto it = outOfOrder.begin(); it != outOfOrder.end();) {
      if (!_seqBefore(it->start, cut)) {
        it = outOfOrder.erase(it);
        --outOfOrderCount;
      } else if (_seqBefore(cut, it->end)) {
        // A range running into the cut keeps what lies before it.
        it->length = std::max(0, it->length - int32_t(it->end - cut));
        it->end = cut;
        ++it;
      } else {
        ++it;
      }
    }
  }
  _recomputeWindow();
}

bool TcpSocket::onSegment(TcpPacket* segment, int, int) {
  const uint8_t flags = segment->flags();
  // A reset changes nothing here: the state step judges it.
  if (flags & kTcpRst) return true;
  const int32_t current = state;
  if ((flags & kTcpAck) && current != kTcpSynSent && current != kTcpClosed && current != kTcpListen &&
      _seqBefore(sndNxt, segment->ack)) {
    // It acknowledges what was never sent: answer with our numbers, take
    // nothing from it.
    __atomic_add_fetch(&ignoredAcks, 1, __ATOMIC_SEQ_CST);
    ackPending = 1;
    return true;
  }
  if (current == kTcpSynSent) {
    // Only the answer to our SYN counts: SYN with ACK of exactly our SYN.
    if ((flags & (kTcpSyn | kTcpAck)) != (kTcpSyn | kTcpAck) || segment->ack != sndNxt) return true;
    rcvNxt = segment->seq;
  }
  if (flags & kTcpAck) _takeWindow(segment);
  if (flags & kTcpAck) {
    if (rcvNxt == segment->seq + 1) ackPending = 1;
    const uint32_t ack = segment->ack;
    if (_seqBefore(sndUna, ack) && _seqAtOrBefore(ack, sndNxt)) {
      sndUna = ack;
      transmitTask->trigger();
    } else if (ack != sndUna) {
      __atomic_add_fetch(&ignoredAcks, 1, __ATOMIC_SEQ_CST);
    }
    if (fastRetransmit && ack == sndUna && sndUna != sndNxt) {
      retransmitNow = 1;
      transmitTask->trigger();
    }
  }
  const int32_t length = segment->dataLength();
  const uint32_t seq = segment->seq + ((flags & kTcpSyn) ? 1 : 0);
  // Data that is acknowledged must reach the application: besides the open
  // states, a handshake-completing segment and the closing states keep it.
  const bool takesData = current == kTcpEstablished || current == kTcpCloseWait || current == kTcpFinWait1 ||
                         current == kTcpFinWait2 ||
                         (current == kTcpSynReceived && (flags & kTcpAck) && segment->ack == sndNxt);
  bool inserted = false;
  {
    MutexScope guard(recvQueueMutex);
    if (takesData && length > 0 && _seqBefore(rcvNxt, seq + uint32_t(length))) {
      auto it = recvQueue.begin();
      while (it != recvQueue.end() && _seqBefore(it->seq, seq)) ++it;
      if (it != recvQueue.end() && it->seq == seq) {
        // A resent segment may carry more than the first one did.
        if (it->length < length) {
          it->view->ip->releaseChain(&recvPool);
          *it = RecvSegment{segment, seq, length, uint8_t((flags & kTcpPsh) ? 1 : 0)};
          inserted = true;
        }
      } else {
        recvQueue.insert(it, RecvSegment{segment, seq, length, uint8_t((flags & kTcpPsh) ? 1 : 0)});
        __atomic_add_fetch(&recvQueueCount, 1, __ATOMIC_SEQ_CST);
        inserted = true;
      }
    }
    _recomputeWindow();
  }
  const uint32_t control = ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);
  _recordReceived(segment->seq, segment->seq + uint32_t(length) + control, length);
  if (inserted) {
    recvEvent.set();
    _triggerHandler();
    return false;
  }
  return true;
}

void TcpSocket::_recordReceived(uint32_t start, uint32_t end, int32_t length) {
  if (start == end) return;
  // A segment received before is answered again: our acknowledgement of it
  // may be what the wire lost.
  if (_seqAtOrBefore(end, rcvNxt)) {
    ackPending = 1;
    return;
  }
  for (;;) {
    if (_seqBefore(start, rcvNxt)) {
      // The part before rcvNxt is known already; what follows still counts.
      if (_seqBefore(rcvNxt, end)) {
        const int32_t known = int32_t(rcvNxt - start);
        length = std::max(0, length - known);
        start = rcvNxt;
      }
    }
    if (start == rcvNxt) {
      if (_seqBefore(rcvNxt, end)) rcvNxt = end;
      __atomic_add_fetch(&bytesAvailable, length, __ATOMIC_SEQ_CST);
      ackPending = 1;
    } else if (_seqBefore(rcvNxt, start)) {
      auto it = outOfOrder.begin();
      while (it != outOfOrder.end() && _seqBefore(it->start, start)) ++it;
      if (it != outOfOrder.end() && it->start == start) {
        if (_seqBefore(it->end, end)) *it = SequenceNumberSet{start, end, length};
      } else {
        outOfOrder.insert(it, SequenceNumberSet{start, end, length});
        ++outOfOrderCount;
      }
      if (fastRetransmit) {
        ackPending = 1;
        gapAckNow = 1;
      }
      return;
    }
    if (outOfOrderCount == 0) return;
    auto lowest = outOfOrder.begin();
    start = lowest->start;
    end = lowest->end;
    length = lowest->length;
    outOfOrder.erase(lowest);
    --outOfOrderCount;
  }
}

bool TcpSocket::_resetAcceptable(TcpPacket* segment) {
  if (state == kTcpSynSent) return (segment->flags() & kTcpAck) && segment->ack == sndNxt;
  // Only a reset at exactly the next number ends a connection; one
  // elsewhere in the window got a challenge before it came here.
  return segment->seq == rcvNxt;
}

uint32_t TcpSocket::_receiveRoom() {
  const uint32_t now = uint32_t(rcvWnd) << rcvShift;
  const uint32_t end = rcvAdvertisedEnd;
  const uint32_t promised = _seqBefore(rcvNxt, end) ? end - rcvNxt : 0;
  return std::max(now, promised);
}

void TcpSocket::_takeWindow(TcpPacket* segment) {
  const uint8_t flags = segment->flags();
  // The newest segment sets the window: an older one that arrives late does not.
  if (!_seqBefore(sndWl1, segment->seq) && !(sndWl1 == segment->seq && _seqAtOrBefore(sndWl2, segment->ack))) {
    return;
  }
  const uint32_t before = sndWnd;
  sndWnd = (flags & kTcpSyn) ? segment->window() : uint32_t(segment->window()) << sndShift;
  sndWl1 = segment->seq;
  sndWl2 = segment->ack;
  if (sndWnd > maxSndWnd) maxSndWnd = sndWnd;
  // A window that opens lets waiting segments go.
  if (sndWnd > before) transmitTask->trigger();
}

bool TcpSocket::_acceptable(TcpPacket* segment) {
  const int32_t current = state;
  if (current == kTcpClosed || current == kTcpListen || current == kTcpSynSent) return true;
  const uint8_t flags = segment->flags();
  const uint32_t seq = segment->seq;
  const int32_t data = std::max(0, segment->dataLength());
  const uint32_t length = uint32_t(data) + ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);
  const uint32_t room = _receiveRoom();
  const int64_t start = int32_t(seq - rcvNxt);
  const int64_t end = start + int64_t(length);
  const bool inWindow = start >= 0 && start < int64_t(room);
  auto refuse = [&](volatile uint32_t* counter, bool answer) {
    __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
    if (answer) ackPending = 1;
    return false;
  };
  auto challenge = [&] {
    __atomic_add_fetch(&challengeAcks, 1, __ATOMIC_SEQ_CST);
    return refuse(&ignoredResets, true);
  };
  if (flags & kTcpRst) {
    // A reset must name a number we could have sent, and land exactly at
    // rcvNxt; one elsewhere in the window is asked to prove itself.
    if ((flags & kTcpAck) && (_seqBefore(sndNxt, segment->ack) ||
                              _seqBefore(segment->ack, sndUna - std::max(uint32_t(maxSndWnd), uint32_t(kTcpMaxWindow))))) {
      return refuse(&ignoredResets, false);
    }
    if (seq == rcvNxt) return true;
    if (inWindow) return challenge();
    return refuse(&ignoredResets, false);
  }
  // The sequence test: something new in the window, no more than it holds.
  bool fits;
  if (length == 0) {
    fits = room == 0 ? start == 0 : inWindow;
  } else {
    fits = room != 0 && end > 0 && start < int64_t(room) && end <= int64_t(room);
  }
  if (flags & kTcpSyn) {
    // Our SYN-ACK answers a repeated SYN on its own timer.
    if (current == kTcpSynReceived && seq + 1 == rcvNxt) return refuse(&unacceptable, false);
    __atomic_add_fetch(&challengeAcks, 1, __ATOMIC_SEQ_CST);
    return refuse(&unacceptable, true);
  }
  if (!fits) return refuse(&unacceptable, true);
  if (!(flags & kTcpAck)) return refuse(&unacceptable, false);
  const uint32_t ack = segment->ack;
  if (_seqBefore(sndNxt, ack)) return refuse(&ignoredAcks, true);
  if (_seqBefore(ack, sndUna - std::max(uint32_t(maxSndWnd), uint32_t(kTcpMaxWindow)))) return refuse(&ignoredAcks, true);
  // In SYN-RECEIVED only an acknowledgement of our SYN moves on.
  if (current == kTcpSynReceived && !_seqBefore(sndUna, ack)) return refuse(&ignoredAcks, false);
  return true;
}

void TcpSocket::_segmentStep(TcpPacket* segment, int peerMss, int peerShift) {
  const uint8_t flags = segment->flags();
  const int32_t current = state;
  if (flags & kTcpRst) {
    // A reset does not cut TIME-WAIT short: the numbers stay reserved.
    if (current == kTcpClosed || current == kTcpListen || current == kTcpTimeWait) return;
    if (!_resetAcceptable(segment)) {
      __atomic_add_fetch(&ignoredResets, 1, __ATOMIC_SEQ_CST);
      return;
    }
    _dropConnection(false, true);
    return;
  }
  const bool allAcked = sndNxt == sndUna;
  const bool fin = (flags & kTcpFin) != 0;
  auto throughTimeWait = [&] {
    timeWaitEnd = _taskMasterTime() + kTcpTimeWaitTime;
    changeState(kTcpTimeWait, true);
    transmitTask->trigger();
  };
  switch (current) {
    case kTcpClosed:
      queueSegment(kTcpRst, nullptr, 0);
      break;
    case kTcpSynReceived:
      if (allAcked) changeState(kTcpEstablished, true);
      break;
    case kTcpSynSent:
      if ((flags & (kTcpSyn | kTcpAck)) != (kTcpSyn | kTcpAck) || !allAcked) {
        queueSegment(kTcpRst, nullptr, 0);
        break;
      }
      readSeq = segment->seq;
      sndShift = peerShift < 0 ? 0 : std::min(peerShift, 14);
      sndWnd = segment->window();
      maxSndWnd = sndWnd;
      sndWl1 = segment->seq;
      sndWl2 = segment->ack;
      rcvAdvertisedEnd = segment->seq + 1;
      rcvShift = peerShift >= 0 ? kTcpWindowShift : 0;
      _takePeerMss(peerMss);
      readSeq = readSeq + 1;
      changeState(kTcpEstablished, true);
      break;
    case kTcpEstablished:
      if (fin) changeState(outOfOrderCount != 0 ? kTcpCloseWait : kTcpLastAck, true);
      break;
    case kTcpFinWait1:
      if (fin && allAcked && (flags & kTcpAck)) {
        throughTimeWait();
      } else if (fin) {
        changeState(kTcpClosing, true);
      } else if (allAcked) {
        changeState(kTcpFinWait2, true);
      }
      break;
    case kTcpFinWait2:
      if (fin) throughTimeWait();
      break;
    case kTcpClosing:
      if (allAcked) throughTimeWait();
      break;
    case kTcpCloseWait:
      if (outOfOrderCount == 0) changeState(kTcpLastAck, true);
      break;
    case kTcpLastAck:
      if (allAcked) changeState(kTcpClosed, true);
      break;
    default:
      break;
  }
}

// ---- stream send and receive -------------------------------------------------------

int TcpSocket::send(const void* data, int length, int* sent, int flags) {
  if (state != kTcpEstablished) return _reportError(kTcpNotConnected, "TCP-socket not connected", kSource, __LINE__);
  const int64_t space = int64_t(sendPool.freeCount()) * mss;
  if (length == 0) {
    if (sent == nullptr) return kTcpNoLength;
    *sent = int(std::min<int64_t>(space, 0x7FFFFFFF));
    return 0;
  }
  if (length < 0 || data == nullptr) return kTcpNoLength;
  if (space < length && !(flags & kTcpWait)) {
    if (sent != nullptr) *sent = int(space);
    return _reportError(QXERROR_NO_MEMORY, "Buffer too small", kSource, __LINE__);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  int queuedBytes = 0;
  while (queuedBytes < length) {
    const int piece = std::min(mss, length - queuedBytes);
    const int result = queueSegment(kTcpAck | kTcpPsh, bytes + queuedBytes, piece);
    if (result == 0) {
      queuedBytes += piece;
      continue;
    }
    if (qxErrorIs(result, QXERROR_NO_PACKETS)) {
      if (!(flags & kTcpWait)) break;
      if (!__atomic_load_n(&aborted, __ATOMIC_SEQ_CST)) sendSpaceEvent.wait(0);
      if (__atomic_load_n(&aborted, __ATOMIC_SEQ_CST)) return QXERROR_ABORTED;
      // A connection that ended meanwhile takes no more data.
      if (state != kTcpEstablished) break;
      continue;
    }
    return _reportError(result, "Failed to send segment", kSource, __LINE__);
  }
  if (sent != nullptr) *sent = queuedBytes;
  return queuedBytes == length ? 0 : int(QXERROR_NO_MEMORY);
}

int32_t TcpSocket::_copyFromQueue(uint8_t* buffer, int32_t space, bool* push) {
  MutexScope guard(recvQueueMutex);
  for (;;) {
    auto first = recvQueue.begin();
    if (first == recvQueue.end()) return 0;
    RecvSegment& s = *first;
    const uint32_t end = s.seq + uint32_t(s.length);
    if (_seqBefore(rcvNxt, end)) return 0;
    if (!_seqBefore(readSeq, end)) {
      s.view->ip->releaseChain(&recvPool);
      recvQueue.erase(first);
      __atomic_sub_fetch(&recvQueueCount, 1, __ATOMIC_SEQ_CST);
      continue;
    }
    if (_seqBefore(readSeq, s.seq)) readSeq = s.seq;
    const uint32_t offset = readSeq - s.seq;
    const int32_t n = std::min<int32_t>(space, int32_t(end - readSeq));
    std::memcpy(buffer, s.view->data() + offset, size_t(n));
    readSeq = readSeq + uint32_t(n);
    *push = s.push != 0;
    if (readSeq == end) {
      s.view->ip->releaseChain(&recvPool);
      recvQueue.erase(first);
      __atomic_sub_fetch(&recvQueueCount, 1, __ATOMIC_SEQ_CST);
    }
    return n;
  }
}

int TcpSocket::recv(void* buffer, int length, int* received, int flags) {
  if ((state == kTcpClosed || state == kTcpTimeWait) && bytesAvailable == 0) {
    return _reportError(kTcpNotConnected, "TCP-socket is closed", kSource, __LINE__);
  }
  if (length == 0) {
    if (received == nullptr) return kTcpNoLength;
    *received = bytesAvailable;
    return 0;
  }
  if (length < 0 || buffer == nullptr) return kTcpNoLength;
  if (received == nullptr && bytesAvailable < length) return QXERROR_NO_DATA;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t copied = 0;
  int lateLooks = 0;
  for (;;) {
    bool push = false;
    const int32_t n = _copyFromQueue(out + copied, length - copied, &push);
    if (n > 0) {
      copied += n;
      __atomic_sub_fetch(&bytesAvailable, n, __ATOMIC_SEQ_CST);
      if (copied == length || (flags & kTcpFirstPiece) || ((flags & kTcpPushPiece) && push)) break;
      continue;
    }
    if (__atomic_exchange_n(&zeroWindowSent, 0, __ATOMIC_SEQ_CST)) {
      _recomputeWindow();
      queueSegment(kTcpAck, nullptr, 0);
    }
    if (!(flags & kTcpWait)) break;
    // After the peer's FIN (or the end of the connection) nothing more comes,
    // but what came before it may have been counted in since the copy looked:
    // the state task takes a segment in and then the FIN behind it. A FIN
    // behind a gap leaves the connection in CLOSE-WAIT until the gap fills.
    const int32_t now = state;
    const bool gapBeforeFin = now == kTcpCloseWait && __atomic_load_n(&outOfOrderCount, __ATOMIC_SEQ_CST) != 0;
    if (now != kTcpEstablished && now != kTcpFinWait1 && now != kTcpFinWait2 && now != kTcpSynReceived &&
        now != kTcpSynSent && !gapBeforeFin) {
      if (__atomic_load_n(&bytesAvailable, __ATOMIC_SEQ_CST) > 0 && ++lateLooks <= 2) continue;
      break;
    }
    if (__atomic_load_n(&aborted, __ATOMIC_SEQ_CST)) return QXERROR_ABORTED;
    const int result = recvEvent.wait((flags & kTcpWaitLimited) ? kTcpLongWait : 0);
    if (__atomic_load_n(&aborted, __ATOMIC_SEQ_CST)) return QXERROR_ABORTED;
    if (result != 0) break;
  }
  if (received != nullptr) *received = copied;
  return copied > 0 ? 0 : int(QXERROR_NO_DATA);
}

// ---- events ------------------------------------------------------------------------

void TcpSocket::_runEventTask() {
  _Delegate<void()> hook = connectHook;
  if (!hook.isDefault() && __atomic_exchange_n(&connectEventPending, 0, __ATOMIC_SEQ_CST)) hook();
  hook = disconnectHook;
  if (!hook.isDefault() && __atomic_exchange_n(&disconnectEventPending, 0, __ATOMIC_SEQ_CST)) hook();
}

void TcpSocket::setEventHandlerA00(const _Delegate<void()>& hook) {
  connectHook = hook;
  eventTask->trigger();
}

void TcpSocket::setEventHandlerA01(const _Delegate<void()>& hook) {
  disconnectHook = hook;
  eventTask->trigger();
}

void TcpSocket::setRecvHandler(const _Delegate<void()>& handler) {
  recvHandler = handler;
  if (recvQueueCount > 0) _triggerHandler();
}

// ---- disconnect and shutdown -------------------------------------------------------

int TcpSocket::disconnect() {
  __atomic_store_n(&cancelRequest, uint8_t(1), __ATOMIC_SEQ_CST);
  stateEvent.set();
  const int result = requestState(kTcpClosed, kTcpRequestTimeout, true);
  if (result != 0) return queueSegment(kTcpRst, nullptr, 0);
  return 0;
}

void TcpSocket::_stopTask(RealTimeTask* task) {
  if (task->dormant && !task->isActive()) return;
  task->stopTimer();
  task->requestAbort();
  task->reschedule();
  if (!task->pollStopped(kTcpStopLimit)) task->kill(0);
}

void TcpSocket::_releaseQueues() {
  while (TcpPacket* segment = incoming.pop()) segment->ip->releaseChain(&recvPool);
  {
    MutexScope guard(sendQueueMutex);
    for (SendSegment& s : sendQueue) {
      if (s.view != nullptr) s.view->ip->releaseChain(s.view->ip->packet->pool);
    }
    sendQueue.clear();
    sendQueueCount = 0;
    sendQueueUnsent = 0;
    sendQueueTidy = 1;
    sendQueueEarliest = 0;
  }
  MutexScope guard(recvQueueMutex);
  for (RecvSegment& s : recvQueue) s.view->ip->releaseChain(&recvPool);
  recvQueue.clear();
  recvQueueCount = 0;
  outOfOrder.clear();
  outOfOrderCount = 0;
}

void TcpSocket::tcpShutdown() {
  if (shutDown) return;
  if (Task::current() != nullptr && lowerConsumer() != nullptr) disconnect();
  __atomic_store_n(&aborted, uint8_t(1), __ATOMIC_SEQ_CST);
  recvEvent.set();
  sendSpaceEvent.set();
  _stopTask(eventTask);
  _stopTask(segmentTask);
  _stopTask(transmitTask);
  _stopTask(stateTask);
  if (Tcp* consumer = tcp()) consumer->removeConnection(this);
  // No segment may arrive while the queues are emptied.
  _detachFromLower();
  if (portReserved_) SocketSvc::releasePort(SocketSvc::tcpPorts, port);
  portReserved_ = false;
  _releaseQueues();
  sendPool.setAboveHalfHandler(_Delegate<void()>());
  copyPool.setAboveHalfHandler(_Delegate<void()>());
  copyPool.freeAll();
  controlPool.freeAll();
  shutdown();
}

void TcpSocket::_abortCalls() {
  // The mark goes first: a caller that looks after the wake sees it.
  __atomic_store_n(&aborted, uint8_t(1), __ATOMIC_SEQ_CST);
  __atomic_store_n(&cancelRequest, uint8_t(1), __ATOMIC_SEQ_CST);
  recvEvent.set();
  sendSpaceEvent.set();
  stateEvent.set();
}

// ---- a server connection from a request --------------------------------------------

int TcpSocket::acceptConnection(const ConnectionEntry& entry) {
  if (state != kTcpClosed) {
    return _reportError(QXERROR_ALREADY_IN_USE, "Socket already connected", kSource, __LINE__);
  }
  remoteAddress = entry.remoteAddress;
  remotePort = entry.remotePort;
  readSeq = entry.seq;
  rcvNxt = entry.seq;
  sndShift = entry.windowShift == -1 ? 0 : std::min(entry.windowShift, 14);
  // The window of a SYN is not scaled.
  sndWnd = entry.window;
  rcvShift = entry.windowShift != -1 ? kTcpWindowShift : 0;
  _takePeerMss(entry.mss);
  MutexScope guard(stateMutex);
  if (state != kTcpClosed) return _reportError(QXERROR_INTERNAL, "Invalid TCP state change", kSource, __LINE__);
  _newInitialSequence();
  maxSndWnd = sndWnd;
  sndWl1 = entry.seq;
  sndWl2 = sndUna;
  rcvAdvertisedEnd = rcvNxt;
  if (!tcp()->addConnection(this)) return 0;
  _recordReceived(readSeq, readSeq + 1, 0);
  readSeq = readSeq + 1;
  // The state goes first: the peer's answer can arrive while this runs.
  state = kTcpSynReceived;
  handshakeStarted_ = true;
  if (queueSegment(kTcpSyn, nullptr, 0) != 0) {
    state = kTcpClosed;
    tcp()->removeConnection(this);
    return 0;
  }
  stateEvent.set();
  return 0;
}

}  // namespace QXC
