// UDP sockets: creation on the layer's UDP consumer with a port, the checks
// and queueing of received datagrams, send with fragmentation, broadcast
// reception, and the teardown that drains and gives the port back.
#include "krnl0lib/sockets/udpsocket.h"

#include "cpl/errorreport.h"
#include "cpl/string.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/sockets/socketsvc.h"

#include <cstdio>

namespace QXC {

namespace {
// Carries UDP datagrams between the IP layer and a socket's callers. Creation attaches the socket
// to the layer's shared UDP consumer and takes a port, which send later writes as the source port.
// Received datagrams are checked, charged to the receive pool and queued, and receivers are then
// woken to read them from that queue. Teardown runs the other way: detach, drain the queue, give
// the port back.
constexpr const char* kSource = "src/krnl0lib/sockets/udpsocket";
constexpr int kUdpChecksumOffset = 6;
}  // namespace

UdpSocket::UdpSocket(Ip* layer, const SocketConfig& configuration)
    : Socket(layer, configuration), broadcastOn(configuration.broadcast != 0 ? 1 : 0) {}

UdpSocket::~UdpSocket() {
  // No datagram may arrive while the queue is drained.
  _detachFromLower();
  recvQueue.drain(&recvPool);
  // Only a port that creation marked as dynamic goes back; clearing the flag afterwards keeps it
  // from being released twice.
  if (portReserved) SocketSvc::releasePort(SocketSvc::udpPorts, port);
  portReserved = false;
  shutdown();
}

int UdpSocket::create() {
  _NetRef consumer;
  int result = _getProtocolConsumer(ipLayer->udpShareMaster, ipLayer, &Udp::_create, &consumer);
  if (result != 0) return _reportError(result, "Failed to attach to UDP", kSource, __LINE__);
  port = SocketSvc::allocatePort(SocketSvc::udpPorts, config.port);
  if (port == 0) return QXERROR_ALREADY_IN_USE;
  portReserved = port >= kFirstDynamicPort;
  // Written back so that the configuration names the port really taken, which may differ from the
  // one asked for.
  config.port = port;
  char name[32];
  std::snprintf(name, sizeof name, "UDP_%d_Rx", port);
  recvPool.setName(name);
  std::snprintf(name, sizeof name, "UDP_%d_Tx", port);
  sendPool.setName(name);
  return _createBase(consumer.get());
}

void UdpSocket::onDatagram(IpPacket* datagram) {
  const uint8_t* header = datagram->payload();
  const uint16_t udpLength = _readBe16(header + 4);
  const uint16_t checksum = _readBe16(header + 6);
  // With checking off, neither checksum nor length is compared and the datagram goes straight to
  // the pool.
  if (config.checkReceived) {
    const char* fault = nullptr;
    // Over IPv6 the checksum is mandatory: a zero field is no checksum.
    if (checksum == 0 && datagram->getVersion() != 0) {
      fault = "UDP checksum error";
    } else if (checksum != 0 && ipLayer->transportChecksum(datagram, datagram->getSource(), datagram->getDestination(),
                                                    kProtocolUdp, udpLength) != 0) {
      fault = "UDP checksum error";
    } else {
      int32_t total = 0;
      // A datagram may span several views, and the UDP length counts its header too: views of 1480
      // and 528 bytes match a length of 2008, which is 2000 bytes of data.
      for (IpPacket* v = datagram; v != nullptr; v = v->nextView) total += v->getPayloadLength();
      if (total != udpLength) fault = "UDP invalid length";
    }
    if (fault != nullptr) {
      _reportError(QXERROR_INTERNAL, fault, kSource, __LINE__);
      if (MacConsumer* mac = getMacConsumer()) __atomic_add_fetch(&mac->framesDropped, 1, __ATOMIC_SEQ_CST);
      return;
    }
  }
  // The pool must accept the datagram before it is queued, since draining the queue settles with
  // that same pool. A refusal drops it and counts on the socket, not on the MAC consumer.
  if (!_takeIntoRecvPool(datagram)) {
    __atomic_add_fetch(&recvDrops, 1, __ATOMIC_SEQ_CST);
    _reportError(QXERROR_NO_PACKETS, "UdpSocket: receive pool empty", kSource, __LINE__);
    return;
  }
  recvQueue.push(datagram);
  _triggerHandler();
}

// Queued datagrams still begin with their UDP header, so its size is passed along.
int UdpSocket::recvFrom(SocketAddress* from, void* buffer, int length, int* received) {
  return _receiveQueued(recvQueue, recvMutex, kUdpHeaderBytes, from, buffer, length, received);
}

int UdpSocket::sendTo(const SocketAddress& to, const void* data, int length, int* sent) {
  // An empty datagram is allowed, and only then may data be null.
  if (length < 0 || length > _maxPayload(kMaxUdpPayload, kMaxUdpIpv4Payload) ||
      (length > 0 && data == nullptr)) {
    return _reportError(kSocketBadLength, "Invalid length parameter", kSource, __LINE__);
  }
  // The IP layer reads the destination in its own kind.
  if (to.address.kind != config._getLocalAddress().kind) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  Packet* first = requestSendPacket();
  if (first == nullptr) return _reportError(QXERROR_NO_PACKETS, "No packets available", kSource, __LINE__);
  uint8_t header[kUdpHeaderBytes] = {};
  _writeBe16(header, uint16_t(port));
  _writeBe16(header + 2, uint16_t(to.port));
  // The length field includes the header: 100 bytes of data give 108.
  _writeBe16(header + 4, uint16_t(length + int(kUdpHeaderBytes)));
  IpPacket* chain = nullptr;
  int result = _fillSendChain(first, &chain, header, kUdpHeaderBytes, data, uint32_t(length));
  if (result != 0) return result;
  ipLayer->sendTo(chain, config._getLocalAddress(), to.address, kProtocolUdp, length + int(kUdpHeaderBytes),
                  config.sendChecksum ? kUdpChecksumOffset : kNoChecksumPosition, mtu);
  if (sent != nullptr) *sent = length;
  return 0;
}

bool UdpSocket::setBroadcast(bool on) {
  if ((broadcastOn != 0) == on) return true;
  Udp* consumer = udp();
  if (consumer == nullptr) {
    // Not registered yet: creation enters the flag's state.
    broadcastOn = on ? 1 : 0;
    return true;
  }
  return _underStackLock(this, [&] {
    if (on) {
      // The flag follows a successful entry, so a refused one leaves it off and a later call tries
      // again.
      if (!consumer->_enterBroadcast(this)) return false;
      broadcastOn = 1;
    } else {
      broadcastOn = 0;
      consumer->_removeBroadcast(this);
    }
    return true;
  });
}

}  // namespace QXC
