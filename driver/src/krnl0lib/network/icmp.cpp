// ICMP: message parsing and checksum, echo replies.
#include "krnl0lib/network/icmp.h"

#include "cpl/errorreport.h"
#include "kalloc.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/network/arp.h"
#include "krnl0lib/network/ipv4.h"

#include <cstring>

namespace QXC {
namespace {
// Answers ICMP echo requests that reach an IPv4 layer. A received view chain is flattened into one
// block the message owns, its checksum is recomputed and compared, and a request that passes the
// filters becomes a reply in packets of the responder's own pool, handed back to the layer's
// sendTo. create has to fill that pool before a request can be answered; the destructor empties
// it.
constexpr const char* kSource = "src/krnl0lib/network/icmp";
}

IcmpMessage::~IcmpMessage() {
  if (ownsData && data != nullptr) _freeBlock(data);
}

bool IcmpMessage::parse(IpPacket* chain) {
  uint32_t total = 0;
  for (IpPacket* v = chain; v != nullptr; v = v->nextView) total += uint32_t(v->getPayloadLength());
  // A total below 8 has no full header; refusing it here also keeps the subtraction for dataLength
  // from wrapping.
  if (total < kIcmpHeaderBytes) return false;
  auto* all = static_cast<uint8_t*>(_allocBlock(total));
  if (all == nullptr) return false;
  chain->copyPayload(0, all);
  type = all[0];
  code = all[1];
  checksum = uint16_t(all[2] << 8 | all[3]);
  std::memcpy(&rest, all + 4, 4);
  dataLength = total - kIcmpHeaderBytes;
  // The data slides down over the header so that data points at the start of the block, which is
  // what _freeBlock gets later. A 20-byte payload leaves 12 data bytes.
  std::memmove(all, all + kIcmpHeaderBytes, dataLength);
  // The block of an earlier parse goes only after the last failure return, so a failed parse
  // leaves the message as it was.
  if (ownsData && data != nullptr) _freeBlock(data);
  data = all;
  ownsData = 1;
  return true;
}

void IcmpMessage::copy(IcmpMessage* out) const {
  if (out->ownsData && out->data != nullptr) _freeBlock(out->data);
  out->type = type, out->code = code, out->checksum = checksum, out->rest = rest;
  out->headerLength = headerLength;
  out->dataLength = dataLength;
  out->data = static_cast<uint8_t*>(_allocBlock(dataLength > 0 ? dataLength : 1));
  out->ownsData = 1;
  if (dataLength > 0) std::memcpy(out->data, data, dataLength);
}

// Sums the header with a zero checksum field, then the data, so one function serves both to check
// a request and to fill in a reply.
uint16_t icmpChecksum(const IcmpMessage& m) {
  uint8_t header[kIcmpHeaderBytes] = {m.type, m.code, 0, 0};
  std::memcpy(header + 4, &m.rest, 4);
  return _internetChecksum(_internetSum(m.data, m.dataLength, _internetSum(header, sizeof header)));
}

Icmp::Icmp(Ipv4* ipv4, const QXNetworkIcmpConfig& configuration) : ipv4(ipv4), config(configuration) {}

Icmp::~Icmp() { pool.freeAll(); }

int Icmp::create() {
  int result = pool.allocateFor(ipv4, kIcmpPoolPackets);
  if (result != 0) return _reportError(result, "Failed to allocate send pool", kSource, __LINE__);
  pool.setName("ICMP_Tx");
  return 0;
}

void Icmp::dispatch(IpPacket* view) {
  IcmpMessage message;
  if (!message.parse(view)) return;
  const uint16_t computed = icmpChecksum(message);
  if (computed != message.checksum) {
    _logWarning("Icmp::dispatch; wrong checksum, packet checksum=%.4X, calculated checksum=%.4X", message.checksum,
                computed);
    return;
  }
  if (message.type != kIcmpEchoRequest || !config.echoReply) return;
  // Echo is answered for our own unicast addresses only, and only to a host:
  // a request to a broadcast or from a group or martian source goes unanswered.
  auto* request = static_cast<Ipv4Packet*>(view);
  if (_ipv4Key(request->destination) == 0 || !static_cast<Arp*>(ipv4->arp.get())->_isOwnAddress(_ipv4Key(request->destination)) ||
      !ipv4->_answerable(request->source)) {
    return;
  }
  _sendEchoReply(view, message);
}

void Icmp::_sendEchoReply(IpPacket* request, const IcmpMessage& message) {
  Packet* p = pool.request();
  if (p == nullptr) {
    _reportError(QXERROR_NO_PACKETS, "No packets available", kSource, __LINE__);
    return;
  }
  IpPacket* first = ipv4->allocView(p);
  if (first == nullptr) {
    p->dropRef();
    return;
  }
  IcmpMessage reply;
  message.copy(&reply);
  reply.type = kIcmpEchoReply;
  // The type is part of the sum, so the request's checksum does not fit the reply.
  reply.checksum = icmpChecksum(reply);
  uint8_t header[kIcmpHeaderBytes] = {reply.type, reply.code, uint8_t(reply.checksum >> 8), uint8_t(reply.checksum)};
  std::memcpy(header + 4, &reply.rest, 4);
  // With a full 1500-byte limit, 2000 data bytes make 2008 with the header: 1480 in the first
  // packet, 528 in a second.
  const bool placed = IpPacket::fillChain(first, header, sizeof header, reply.data, reply.dataLength,
                                          _Delegate<Packet*()>([this] { return pool.request(); }), kDefaultMtu);
  if (!placed) {
    first->freeChain();
    _reportError(kIcmpNoPacketsForData, "No packets available", kSource, __LINE__);
    return;
  }
  // The checksum is already in the header, so sendTo is told not to place one.
  ipv4->sendTo(first, request->getDestination(), request->getSource(), kProtocolIcmp,
               int(kIcmpHeaderBytes + reply.dataLength), kNoChecksumPosition, kDefaultMtu);
}

}  // namespace QXC
