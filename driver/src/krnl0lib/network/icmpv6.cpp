// ICMPv6 echo replies.
#include "krnl0lib/network/icmpv6.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/ipv6.h"

#include <cstring>

namespace QXC {
namespace {
constexpr const char* kSource = "src/krnl0lib/network/icmpv6";
}

Icmpv6::Icmpv6(Ipv6* ipv6, const QXNetworkIcmpConfig& configuration) : ipv6(ipv6), config(configuration) {}

Icmpv6::~Icmpv6() { pool.freeAll(); }

int Icmpv6::create() {
  int result = pool.allocateFor(ipv6, kIcmpPoolPackets);
  if (result != 0) return _reportError(result, "Failed to allocate send pool", kSource, __LINE__);
  pool.setName("ICMPv6_Tx");
  return 0;
}

void Icmpv6::dispatch(IpPacket* view) {
  IcmpMessage message;
  if (!message.parse(view)) return;
  if (message.type != kIcmpv6EchoRequest || message.code != 0 || !config.echoReply) return;
  // Echo is answered for our own unicast address only, and only to a host:
  // a request to a group or from a group or martian source goes unanswered.
  auto* request = static_cast<Ipv6Packet*>(view);
  if (std::memcmp(request->destination, ipv6->address, 16) != 0 || !ipv6->_answerable(request->source)) return;
  _sendEchoReply(view, message);
}

void Icmpv6::_sendEchoReply(IpPacket* request, const IcmpMessage& message) {
  Packet* p = pool.request();
  if (p == nullptr) {
    _reportError(QXERROR_NO_PACKETS, "No packets available", kSource, __LINE__);
    return;
  }
  IpPacket* first = ipv6->allocView(p);
  if (first == nullptr) {
    p->dropRef();
    return;
  }
  // Identifier, sequence number and data as they came; the checksum is the
  // layer's, over the pseudo-header.
  uint8_t header[kIcmpHeaderBytes] = {kIcmpv6EchoReply, message.code, 0, 0};
  std::memcpy(header + 4, &message.rest, 4);
  const bool placed = IpPacket::fillChain(first, header, sizeof header, message.data, message.dataLength,
                                          _Delegate<Packet*()>([this] { return pool.request(); }), kDefaultMtu);
  if (!placed) {
    first->freeChain();
    _reportError(kIcmpNoPacketsForData, "No packets available", kSource, __LINE__);
    return;
  }
  ipv6->sendTo(first, _ipv6Address(ipv6->address), request->getSource(), kProtocolIcmpv6, int(kIcmpHeaderBytes + message.dataLength),
               kIcmpv6ChecksumPosition, kDefaultMtu);
}

}  // namespace QXC
