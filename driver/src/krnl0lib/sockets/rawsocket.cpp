// Raw sockets: creation on the layer's raw consumer, queueing every packet of
// the socket's protocol, and sending whole IP payloads.
#include "krnl0lib/sockets/rawsocket.h"

#include "cpl/errorreport.h"
#include "krnl0lib/sockets/ipprotocol.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/sockets/rawsocket";
}

RawSocket::RawSocket(Ip* layer, const SocketConfig& configuration) : Socket(layer, configuration) {}

RawSocket::~RawSocket() {
  // Detaching first stops new arrivals, then the queued datagrams go back to the receive pool
  // while it still exists. shutdown() frees that pool, so it has to come last.
  _detachFromLower();
  recvQueue.drain(&recvPool);
  shutdown();
}

int RawSocket::create() {
  _NetRef consumer;
  int result = _getProtocolConsumer(ipLayer->rawShareMaster, ipLayer, &RawIp::_create, &consumer);
  if (result != 0) return _reportError(result, "Failed to attach to RAW IP", kSource, __LINE__);
  recvPool.setName("IP_Rx");
  sendPool.setName("IP_Tx");
  return _createBase(consumer.get());
}

void RawSocket::onPacket(IpPacket* packet) {
  // The datagram is charged to the receive pool before it is queued, which bounds what a slow
  // receiver can pile up. A refused one is counted in recvDrops and does not wake the handler.
  if (!_takeIntoRecvPool(packet)) {
    __atomic_add_fetch(&recvDrops, 1, __ATOMIC_SEQ_CST);
    _reportError(QXERROR_NO_PACKETS, "RawSocket: receive pool empty", kSource, __LINE__);
    return;
  }
  recvQueue.push(packet);
  _triggerHandler();
}

int RawSocket::recvFrom(SocketAddress* from, void* buffer, int length, int* received) {
  return _receiveQueued(recvQueue, recvMutex, 0, from, buffer, length, received);
}

int RawSocket::sendTo(const SocketAddress& to, const void* data, int length, int* sent) {
  // A null data pointer is accepted only together with length 0, which sends an empty payload.
  if (length < 0 || length > _maxPayload(kMaxRawPayload, kMaxRawIpv4Payload) || (length > 0 && data == nullptr)) {
    return _reportError(kSocketBadLength, "Invalid length parameter", kSource, __LINE__);
  }
  // The base constructor gives the local address a kind, so this refuses sending from IPv4 to IPv6
  // and the reverse.
  if (to.address.kind != config._getLocalAddress().kind) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  Packet* first = requestSendPacket();
  if (first == nullptr) return _reportError(QXERROR_NO_PACKETS, "No packets available", kSource, __LINE__);
  IpPacket* chain = nullptr;
  int result = _fillSendChain(first, &chain, nullptr, 0, data, uint32_t(length));
  // The chain helper has already let go of the packet, so nothing is left to release here.
  if (result != 0) return result;
  ipLayer->sendTo(chain, config._getLocalAddress(), to.address, to.protocol, length, kNoChecksumPosition, mtu);
  if (sent != nullptr) *sent = length;
  return 0;
}

}  // namespace QXC
