// The IPv6 layer: creation with its NDP and fragment pool, the checks of a
// received datagram and its delivery, fragmentation on send, and the
// transport checksum over the IPv6 pseudo-header.
#include "krnl0lib/network/ipv6.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/icmp.h"
#include "krnl0lib/network/icmpv6.h"
#include "krnl0lib/network/ndp.h"

#include <cstring>
#include <new>

namespace QXC {
namespace {
// Turns received frames into datagrams for the layers above, and chains of views into frames for
// the layer below. receive checks the header in place, lays a view over the packet and passes that
// view, or the chain _reassemble completes, to _deliver, which splits neighbour discovery from
// other traffic. Outgoing chains run through _sendChain, which checks the chain, fills in the
// checksum, writes a header per packet and sends each one through NDP or to a given MAC address.
// create comes first: it sets the address receive filters on and the pool reassembly uses.
constexpr const char* kSource = "src/krnl0lib/network/ipv6";

uint32_t readBe32(const uint8_t* at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}
void writeBe32(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value >> 24), at[1] = uint8_t(value >> 16), at[2] = uint8_t(value >> 8), at[3] = uint8_t(value);
}
// Each VLAN tag moves the IP header back by kVlanTagSize, so the offset is worked out per packet.
uint8_t* headerOf(Packet* p) { return p->data + kEthernetHeaderBytes + kVlanTagSize * p->vlanLevel; }
}  // namespace

Ipv6::Ipv6() : Ip(kEtherTypeIpv6), ndp(new Ndp(this)) {}

// freeAll comes last because _discard still gives the packets of held chains back to fragmentPool.
Ipv6::~Ipv6() {
  icmp.reset();
  // _discard takes no lock itself. request tells whether the lock was taken here, and only then is
  // it released below.
  const bool taken = reassemblyLock.request();
  while (!ageList.empty()) _discard(ageList[0].key);
  if (taken) reassemblyLock.release();
  // The held frames go before the layer that would send them.
  ndp.reset();
  _detachFromLower();
  fragmentPool.freeAll();
}

// Copies the address before attaching, because receive filters on it. A failing step undoes
// nothing here; the destructor detaches the layer and frees the pool.
int Ipv6::create(NetConsumer* parent, const Ipv6Config& configuration) {
  std::memcpy(address, configuration.address, sizeof address);
  if (attach(parent) != 0) return _reportError(QXERROR_NOT_CREATED, "Could not attach to parent", kSource, __LINE__);
  int result = static_cast<Ndp*>(ndp.get())->create();
  if (result != 0) return _reportError(result, "Failed to create NDP", kSource, __LINE__);
  result = fragmentPool.allocateFor(this, kIpv6FragmentPoolPackets);
  if (result != 0) return _reportError(result, "Failed to allocate fragment pool", kSource, __LINE__);
  fragmentPool.setName("IPv6_Frag");
  return 0;
}

int Ipv6::setIcmpConfig(const QXNetworkIcmpConfig& configuration) {
  return _replaceIcmpResponder<Icmpv6>(this, configuration);
}

IpPacket* Ipv6::allocView(Packet* packet) {
  void* area = packet->allocView(sizeof(Ipv6Packet));
  return area != nullptr ? new (area) Ipv6Packet(packet) : nullptr;
}

void Ipv6::getBroadcastAddress(IpAddress* out) {
  static const uint8_t kNone[16] = {};
  *out = _ipv6Address(kNone);
}

// Seeds the payload sum with the pseudo-header: source at 0, destination at 16, length at 32,
// protocol in byte 39. A 20-byte UDP message gives 00 00 00 14 at 32 and 17 at 39. length is that
// of the whole message, over all views of the chain.
uint16_t Ipv6::transportChecksum(IpPacket* chain, const IpAddress& source, const IpAddress& destination,
                                 int protocol, int length) {
  uint8_t pseudo[40] = {};
  std::memcpy(pseudo, _ipv6Bytes(source), 16);
  std::memcpy(pseudo + 16, _ipv6Bytes(destination), 16);
  writeBe32(pseudo + 32, uint32_t(length));
  pseudo[39] = uint8_t(protocol);
  return _internetChecksum(_chainPayloadSum(chain, _internetSum(pseudo, sizeof pseudo)));
}

// Reads the id from bytes 4 to 7 of the fragment header, so the packet must still hold its
// headers.
uint32_t Ipv6::_fragmentIdentification(Ipv6Packet* view) {
  if (view->extensionLength < kIpv6FragmentHeaderBytes) return 0;
  return readBe32(headerOf(view->packet) + kIpv6HeaderBytes + 4);
}

bool Ipv6::_acceptsDestination(const uint8_t* to) {
  static const uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t solicitedNode[16];
  // Worked out from the current address on each call: one ending in 12:3456 gives
  // ff02::1:ff12:3456.
  _solicitedNodeAddress(address, solicitedNode);
  return std::memcmp(to, address, 16) == 0 || std::memcmp(to, kAllNodes, 16) == 0 ||
         std::memcmp(to, solicitedNode, 16) == 0;
}

bool Ipv6::_possibleSource(const uint8_t* from) {
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The unspecified address passes here, since duplicate address detection sends from it;
  // _answerable is the check that refuses it.
  return from[0] != 0xFF && std::memcmp(from, kLoopback, 16) != 0 && std::memcmp(from, address, 16) != 0;
}

bool Ipv6::_answerable(const uint8_t* from) {
  static const uint8_t kUnspecified[16] = {};
  return std::memcmp(from, kUnspecified, 16) != 0 && _possibleSource(from);
}

void Ipv6::receive(Packet* packet) {
  const uint32_t base = kEthernetHeaderBytes + kVlanTagSize * packet->vlanLevel;
  // Comes before any header byte is read; an untagged frame needs 14 + 40 = 54 bytes.
  if (packet->length < base + kIpv6HeaderBytes) return;
  const uint8_t* h = packet->data + base;
  const uint16_t payloadLength = _readBe16(h + 4);
  // A datagram that does not fit the frame is not read (the frame may be longer: padding).
  if ((h[0] >> 4) != 6 || base + kIpv6HeaderBytes + payloadLength > packet->length) return;
  if (!_acceptsDestination(h + 24) || !_possibleSource(h + 8)) return;
  auto* view = static_cast<Ipv6Packet*>(allocView(packet));
  if (view == nullptr) return;
  view->versionClassFlow = readBe32(h);
  view->payloadLength = payloadLength;
  view->nextHeader = h[6];
  view->hopLimit = h[7];
  std::memcpy(view->source, h + 8, 16);
  std::memcpy(view->destination, h + 24, 16);
  // A fragment header is unpacked only directly behind the fixed header; any other next header
  // value goes to _deliver as it stands.
  if (view->nextHeader != kIpv6NextHeaderFragment) {
    _deliver(view, false);
    return;
  }
  // Also keeps the subtraction for payloadLength below from wrapping.
  if (payloadLength < kIpv6FragmentHeaderBytes) return;
  const uint8_t* f = h + kIpv6HeaderBytes;
  const uint16_t offsetAndFlags = _readBe16(f + 2);
  view->nextHeader = f[0];
  view->extensionLength = kIpv6FragmentHeaderBytes;
  view->payloadLength = uint16_t(payloadLength - kIpv6FragmentHeaderBytes);
  // The offset counts 8-byte units in the upper 13 bits, so masking alone gives bytes: 0x05A9 is
  // offset 0x05A8 = 1448 with more fragments to follow.
  view->fragmentOffset = offsetAndFlags & kIpv6OffsetMask;
  view->lastFragment = (offsetAndFlags & kIpv6MoreFragments) == 0 ? 1 : 0;
  if (view->fragmentOffset == 0 && view->lastFragment) {
    _deliver(view, true);  // an atomic fragment: the whole datagram
    return;
  }
  // Every fragment but the last carries whole 8-byte units; none reaches
  // past the largest datagram.
  if ((!view->lastFragment && (view->payloadLength == 0 || (view->payloadLength & 7) != 0)) ||
      view->fragmentOffset + view->payloadLength > 0xFFFF) {
    // At offset 65528 a last fragment of 7 bytes ends at 65535 and passes; one of 8 bytes is
    // dropped here.
    return;
  }
  // Null means the datagram is still incomplete or the fragment was dropped. A completed chain has
  // left the reassembly map, so it is delivered without reassemblyLock, and its packets must be
  // released to the pool here.
  if (IpPacket* complete = _reassemble(view)) {
    _deliver(complete, true);
    complete->releaseChain(&fragmentPool);
  }
}

void Ipv6::_deliver(IpPacket* view, bool fragmented) {
  auto* first = static_cast<Ipv6Packet*>(view);
  if (first->nextHeader == kProtocolIcmpv6) {
    uint32_t total = 0;
    for (IpPacket* v = view; v != nullptr; v = v->nextView) total += uint32_t(v->getPayloadLength());
    // Type, code and checksum take 4 bytes.
    if (total < 4) return;
    // Summed over the message with its checksum field, a right one gives 0.
    if (transportChecksum(view, first->getSource(), first->getDestination(), kProtocolIcmpv6, int(total)) != 0) {
      _reportError(QXERROR_INTERNAL, "Checksum error", kSource, __LINE__);
      return;
    }
    const uint8_t type = first->payload()[0];
    if (type >= kIcmpv6RouterSolicitation && type <= kIcmpv6Redirect) {
      // Neighbour discovery never comes in fragments (RFC 6980).
      if (!fragmented) static_cast<Ndp*>(ndp.get())->dispatch(first, type);
      // Neighbour discovery ends here even when it was ignored: neither the protocol consumers nor
      // the responder see it. An atomic fragment counts as fragmented too.
      return;
    }
  }
  dispatchProtocol(view);
  if (first->nextHeader == kProtocolIcmpv6 && icmpEnabled) {
    // A local reference, so that the test and the call use the same responder.
    _NetRef responder = icmp;
    if (responder) static_cast<Icmpv6*>(responder.get())->dispatch(view);
  }
}

void Ipv6::send(Packet* packet) {
  if (!static_cast<Ndp*>(ndp.get())->resolve(packet, nullptr)) return;
  EtherTypeConsumer::send(packet);
}

// before is the payload sent ahead of this packet and must be a multiple of 8, or the mask would
// cut it. With 1448 bytes before and a last 100, the length field is 108 and the offset field
// 0x05A8.
void Ipv6::_writeHeader(Ipv6Packet* view, const uint8_t* from, const uint8_t* to, uint8_t nextHeader,
                        uint32_t before, bool fragmented, bool more, uint32_t id) {
  Packet* p = view->packet;
  uint8_t* h = headerOf(p);
  const uint32_t extension = fragmented ? kIpv6FragmentHeaderBytes : 0;
  writeBe32(h, 6u << 28);  // traffic class and flow label 0
  _writeBe16(h + 4, uint16_t(extension + view->payloadLength));
  h[6] = fragmented ? kIpv6NextHeaderFragment : nextHeader;
  h[7] = kIpv6HopLimit;
  std::memcpy(h + 8, from, 16);
  std::memcpy(h + 24, to, 16);
  if (fragmented) {
    uint8_t* f = h + kIpv6HeaderBytes;
    f[0] = nextHeader;
    f[1] = 0;
    _writeBe16(f + 2, uint16_t((before & kIpv6OffsetMask) | (more ? kIpv6MoreFragments : 0)));
    writeBe32(f + 4, id);
  }
  p->length = kEthernetHeaderBytes + kVlanTagSize * p->vlanLevel + kIpv6HeaderBytes + extension + view->payloadLength;
}

int Ipv6::sendTo(IpPacket* chain, const IpAddress& source, const IpAddress& destination, int protocol,
                 int payloadLength, int checksumPosition, int mtu) {
  return _sendChain(chain, source, destination, protocol, payloadLength, checksumPosition, mtu, nullptr);
}

// Uses up the chain either way: refused chains are freed, others go out packet by packet. The
// whole chain is checked first, so a refused one is not sent in part.
int Ipv6::_sendChain(IpPacket* chain, const IpAddress& source, const IpAddress& destination, int protocol,
                     int payloadLength, int checksumPosition, int mtu, const uint8_t* mac) {
  const uint8_t* from = _ipv6Bytes(source);
  const uint8_t* to = _ipv6Bytes(destination);
  static const uint8_t kUnset[16] = {};
  if (std::memcmp(from, kUnset, 16) == 0) from = address;
  (void)mtu;  // the views were filled to it
  auto* first = static_cast<Ipv6Packet*>(chain);
  const bool fragmented = chain->nextView != nullptr || first->extensionLength != 0;
  // Fragments need room for their header and, but for the last, whole
  // 8-byte units: a chain not cut that way is refused and given back.
  bool sendable = true;
  for (IpPacket* v = chain; v != nullptr; v = v->nextView) {
    auto* f = static_cast<Ipv6Packet*>(v);
    if (v->getVersion() != 1 || f->extensionLength != (fragmented ? kIpv6FragmentHeaderBytes : 0) ||
        (v->nextView != nullptr && (f->payloadLength & 7) != 0)) {
      sendable = false;
    }
  }
  // The checksum field must lie whole in the first packet: for UDP at position 6, that takes 8
  // payload bytes.
  if (checksumPosition >= 0 && uint32_t(checksumPosition) + 2 > first->payloadLength) sendable = false;
  if (!sendable) {
    chain->freeChain();
    return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "IPv6 fragmentation not supported, yet", kSource, __LINE__);
  }
  if (checksumPosition >= 0) {
    uint8_t* field = chain->payload() + checksumPosition;
    // The field is part of the sum, so it has to be zero first. The sum uses from, which may have
    // replaced an unset source.
    field[0] = field[1] = 0;
    _writeBe16(field, transportChecksum(chain, _ipv6Address(from), destination, protocol, payloadLength));
  }
  // One id for the whole chain; the atomic step keeps concurrent senders from drawing the same
  // one.
  const uint32_t id = fragmented ? __atomic_add_fetch(&identification, 1, __ATOMIC_SEQ_CST) : 0;
  uint32_t before = 0;
  IpPacket* v = chain;
  while (v != nullptr) {
    IpPacket* next = v->nextView;  // the view goes with its packet on send
    auto* f = static_cast<Ipv6Packet*>(v);
    _writeHeader(f, from, to, uint8_t(protocol), before, fragmented, next != nullptr, id);
    before += f->payloadLength;
    if (mac != nullptr) {
      // Overwrites the destination at the start of the frame and goes straight down, past the
      // neighbour lookup in send.
      std::memcpy(v->packet->data, mac, 6);
      EtherTypeConsumer::send(v->packet);
    } else {
      send(v->packet);
    }
    v = next;
  }
  return 0;
}

}  // namespace QXC
