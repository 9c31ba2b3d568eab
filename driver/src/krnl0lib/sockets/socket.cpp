// The socket base: construction, attaching and filling the pools, the send
// chain, the queued receive, the handler task and shutdown.
#include "krnl0lib/sockets/socket.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkadapter.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/sockets/socket";
}

// ---- the receive queue -------------------------------------------------------------

_DatagramQueue::~_DatagramQueue() {
  // The owner drains before; a datagram left here would keep its packets.
  IpPacket* rest = nullptr;
  while (queue_.pop(&rest)) {
  }
}

// The head is moved out of the lock-free queue and kept in head_, so repeated calls return the
// same datagram until dropHead(). That lets a size probe or a too small buffer leave it for the
// next receive.
IpPacket* _DatagramQueue::peek() {
  if (head_ == nullptr) {
    IpPacket* next = nullptr;
    if (queue_.pop(&next)) head_ = next;
  }
  return head_;
}

void _DatagramQueue::drain(PacketPool* pool) {
  // A datagram that peek() took out is no longer in the queue and has to be released separately.
  if (head_ != nullptr) head_->releaseChain(pool);
  head_ = nullptr;
  IpPacket* next = nullptr;
  while (queue_.pop(&next)) next->releaseChain(pool);
}

// ---- the MTU -----------------------------------------------------------------------

int32_t _mtuLimitOf(NetworkAdapter* adapter) {
  if (adapter == nullptr) return kDefaultMtu;
  // The link header and frame check sequence take their share of a frame.
  const int32_t frame = std::min(adapter->getMaxFrameSize(), adapter->getBufferSize());
  return frame - int32_t(kEthernetHeaderBytes) - int32_t(kEthernetFcsBytes);
}

int32_t _socketMtuLimit(Ip* layer) { return _mtuLimitOf(layer != nullptr ? layer->getAdapter() : nullptr); }

// Both bounds are inclusive, and a null layer is judged as IPv4. An MTU of 1000 therefore passes
// the lower bound on IPv4 but fails on IPv6, which needs 1280.
bool _socketMtuFits(Ip* layer, int32_t mtu) {
  const int32_t least = layer != nullptr && layer->getType() == NetConsumer::kIpv6 ? kMinIpv6Mtu : kMinIpv4Mtu;
  return mtu >= least && mtu <= _socketMtuLimit(layer);
}

// ---- the socket --------------------------------------------------------------------

Socket::Socket(Ip* layer, const SocketConfig& configuration)
    : port(configuration.port),
      mtu(configuration.mtu != 0 ? configuration.mtu : std::min(kDefaultMtu, _socketMtuLimit(layer))),
      config(configuration),
      ipLayer(layer),
      handlerTask(new RealTimeTask(_Delegate<void()>(this, &Socket::_runHandler), kSocketTaskPriority,
                                   kSocketTaskStack, nullptr, nullptr)) {
  // An address without a kind cannot be compared in the consumer tables: it
  // is the unspecified address of the layer's own kind.
  IpAddress local = config._getLocalAddress();
  if (local.kind == IpAddress::None) {
    local.kind = layer != nullptr && layer->getType() == kIpv6 ? IpAddress::V6 : IpAddress::V4;
    config._setLocalAddress(local);
  }
}

Socket::~Socket() {
  // Does nothing if a subclass destructor has already run it; the handler task must be stopped
  // before it is deleted.
  shutdown();
  delete handlerTask;
}

Packet* Socket::requestSendPacket() {
  Packet* p = sendPool.request();
  // A linkIndex of -1 means that no link is chosen, and the packet keeps its own value.
  if (p != nullptr && linkIndex != -1) p->linkIndex = linkIndex;
  return p;
}

// These defaults answer for operations that a socket kind does not override; RawSocket, for one,
// leaves send, recv, connect and accept to them.
int Socket::create() { return QXERROR_NOT_SUPPORTED; }
int Socket::sendTo(const SocketAddress&, const void*, int, int*) { return QXERROR_NOT_SUPPORTED; }
int Socket::recvFrom(SocketAddress*, void*, int, int*) { return QXERROR_NOT_SUPPORTED; }
int Socket::send(const void*, int, int*) { return QXERROR_NOT_SUPPORTED; }
int Socket::recv(void*, int, int*) { return QXERROR_NOT_SUPPORTED; }
int Socket::connect(const SocketAddress&) { return QXERROR_NOT_SUPPORTED; }
int Socket::accept(Socket**) { return QXERROR_NOT_SUPPORTED; }

void Socket::setRecvHandler(const _Delegate<void()>& handler) { recvHandler = handler; }

// Completion is reported by the pool as a whole, through its all-free handler, and not for single
// sends.
void Socket::setSendCompleteHandler(const _Delegate<void()>& handler) { sendPool.setAllFreeHandler(handler); }

void Socket::_runHandler() {
  // Working on a copy keeps the test and the call on the same delegate if the member is replaced
  // in between.
  _Delegate<void()> handler = recvHandler;
  if (!handler.isDefault()) handler();
}

// The MTU is checked before anything is attached; the constructor replaces only 0, so an explicit
// value out of range fails here. A failure after attaching is not undone at this point:
// shutdown(), which the destructor runs, detaches and frees the pools.
int Socket::_createBase(NetConsumer* protocol) {
  if (!_socketMtuFits(ipLayer, mtu)) {
    return _reportError(QXERROR_BAD_PARAMETER, "Invalid value for MTU", kSource, __LINE__);
  }
  int result = attach(protocol);
  if (result != 0) return _reportError(result, "Failed to attach to parent", kSource, __LINE__);
  result = recvPool.allocateFor(this, config.recvPacketCount);
  if (result != 0) return _reportError(result, "Failed to allocate receive pool", kSource, __LINE__);
  result = sendPool.allocateFor(this, config.sendPacketCount);
  if (result != 0) return _reportError(result, "Failed to allocate send pool", kSource, __LINE__);
  return 0;
}

bool Socket::_takeIntoRecvPool(IpPacket* datagram) {
  for (IpPacket* v = datagram; v != nullptr; v = v->nextView) {
    if (v->packet->swap(&recvPool)) continue;
    // Fragments already taken go back, so every packet keeps one pool.
    for (IpPacket* w = datagram; w != v; w = w->nextView) w->packet->release(&recvPool);
    return false;
  }
  return true;
}

int Socket::_maxPayload(int general, int ipv4) const {
  return config._getLocalAddress().kind == IpAddress::V6 ? general : ipv4;
}

// Takes over first in every case: without a view its reference is dropped, and a chain that cannot
// be completed is freed. The caller gets a chain only with result 0.
int Socket::_fillSendChain(Packet* first, IpPacket** chain, const void* header, uint32_t headerLength,
                           const void* data, uint32_t length) {
  IpPacket* view = ipLayer->allocView(first);
  if (view == nullptr) {
    first->dropRef();
    return QXERROR_NO_MEMORY;
  }
  // Further fragments are requested through the virtual requestSendPacket(), so they get the same
  // linkIndex as the first packet.
  if (!IpPacket::fillChain(view, header, headerLength, data, length,
                           _Delegate<Packet*()>([this] { return requestSendPacket(); }), mtu)) {
    view->freeChain();
    return _reportError(kSocketNoFragmentPacket, "No packets available", kSource, __LINE__);
  }
  *chain = view;
  return 0;
}

int Socket::_receiveQueued(_DatagramQueue& queue, TaskMutex& mutex, uint32_t headerSkip, SocketAddress* from,
                           void* buffer, int length, int* received) {
  // The result can be null, in which case no mutex was taken; each exit below releases only what
  // is held.
  TaskMutex* held = _requestIfTask(mutex);
  IpPacket* head = queue.peek();
  if (head == nullptr) {
    if (held) held->release();
    return QXERROR_NO_DATA;
  }
  int32_t total = 0;
  for (IpPacket* v = head; v != nullptr; v = v->nextView) total += v->getPayloadLength();
  // For UDP the header sits only in the first fragment, so it is subtracted once: payloads of 1480
  // and 28 bytes with headerSkip 8 give 1508 - 8 = 1500.
  const int32_t size = total - int32_t(headerSkip);
  if (received != nullptr) *received = size;
  // The sender is known to a size probe too: callers fill their address
  // records from it whenever the call succeeds.
  if (from != nullptr) {
    from->address = head->getSource();
    if (headerSkip != 0) {
      from->protocol = kProtocolUdp;
      // The UDP header starts with the source port in network byte order, which is why it is read
      // before the header is skipped.
      from->port = _readBe16(head->payload());
    } else {
      from->protocol = head->getProtocol();
      from->port = 0;
    }
  }
  // An empty datagram fits any buffer: it is taken, or it would block the
  // queue for good.
  if (size > 0 && (buffer == nullptr || length == 0)) {
    if (held) held->release();
    return 0;
  }
  // A buffer that is too small also leaves the datagram queued, and received already tells the
  // caller how much is needed.
  if (length < size) {
    if (held) held->release();
    return QXERROR_NO_MEMORY;
  }
  // Once it is off the queue under the mutex, the datagram belongs to this call alone, so the copy
  // can run without holding up other receivers. Its packets go back to the pool only after the
  // copy.
  queue.dropHead();
  if (held) held->release();
  if (size > 0) head->copyPayload(headerSkip, buffer);
  head->releaseChain(&recvPool);
  if (received != nullptr) *received = size;
  return 0;
}

void Socket::_stopHandlerTask() {
  // A dormant task that is not active has no run to wait for.
  if (handlerTask->dormant && !handlerTask->isActive()) return;
  handlerTask->stopTimer();
  // The abort is requested before the task is rescheduled, so it can notice the request when it
  // runs again. The wait is limited to half a second, and kill() is the last resort.
  handlerTask->requestAbort();
  handlerTask->reschedule();
  if (!handlerTask->pollStopped(kSocketStopLimit)) handlerTask->kill(0);
}

void Socket::shutdown() {
  if (shutDown) return;
  // Set before the work begins, so the repeated calls from the destructors return at once.
  shutDown = true;
  _stopHandlerTask();
  // The handlers are cleared before the pools are freed, so packets returning during the teardown
  // cannot fire closures of the socket handle.
  sendPool.setAboveHalfHandler(_Delegate<void()>());
  sendPool.allFreeHandler = _Delegate<void()>();
  recvPool.freeAll();
  sendPool.freeAll();
  _detachFromLower();
}

}  // namespace QXC
