/*
 * Joins a UDP socket and the GVSP receiver in one object, whose create must succeed before the
 * stream uses it.
 */
#include "krnl0lib/camera/gevstreamlink.h"

#include "krnl0lib/sockets/ipprotocol.h"

namespace QXC {

GevStreamLink::GevStreamLink(const GevAdapter& adapter, const SocketConfig& config, GevStream* stream)
    : UdpSocket(adapter.ip, config), GvspReceiver(stream), adapter(adapter) {}

GevStreamLink::~GevStreamLink() {
  // No datagram may reach the receiver while its pool and queue go.
  _detachFromLower();
}

int GevStreamLink::create() {
  const int r = UdpSocket::create();
  if (r != 0) return r;
  // Runs only once the socket exists. The pool is sized by the link count, or 1 without
  // aggregation; without a controller there is no parcel id to pass.
  createPool(adapter.aggregated() ? adapter.linkCount() : 1, adapter.controller != nullptr ? adapter.controller->parcelId : nullptr);
  return 0;
}

int32_t GevStreamLink::sendDatagram(uint32_t ipv4, uint16_t toPort, const void* data, int32_t length) {
  int sent = 0;
  return sendTo(SocketAddress{ipv4Address(ipv4), kProtocolUdp, toPort}, data, length, &sent);
}

}  // namespace QXC
