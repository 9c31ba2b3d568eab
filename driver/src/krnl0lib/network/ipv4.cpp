// The IPv4 layer: creation with its ARP and fragment pool, the checks of a
// received datagram, delivery, fragmentation on send, and the header checksum.
#include "krnl0lib/network/ipv4.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/arp.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/icmp.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkadapter.h"

#include <cstring>
#include <new>

namespace QXC {
namespace {
// Receives and sends IPv4 datagrams between the Ethernet level and the protocol consumers. On
// receive a header copy is checked for size, checksum and addresses, a view is built in the
// packet, and the datagram goes to _deliver at once or, when fragmented, through _reassemble
// first. On send, sendTo writes one header per view of a filled chain and passes each packet to
// send, which settles the checksum and asks ARP for the hardware address. create must succeed
// before traffic flows, and the interface configuration is shared by both directions.
constexpr const char* kSource = "src/krnl0lib/network/ipv4";
constexpr uint8_t kTimeToLive = 128;
}  // namespace

Ipv4::Ipv4() : Ip(kEtherTypeIpv4), arp(new Arp(this)) {}

Ipv4::~Ipv4() {
  icmp.reset();
  // The held datagrams are discarded before fragmentPool is emptied below. The loop needs _discard
  // to take the key's entry out of ageList, or it would not end.
  const bool taken = reassemblyLock.request();
  while (!ageList.empty()) _discard(ageList[0].key);
  if (taken) reassemblyLock.release();
  arp.reset();
  _detachFromLower();
  fragmentPool.freeAll();
}

// A failing step returns at once and undoes nothing; the destructor detaches the layer and frees
// the pool.
int Ipv4::create(NetConsumer* parent, bool verify) {
  if (attach(parent) != 0) return _reportError(QXERROR_NOT_CREATED, "Could not attach to parent", kSource, __LINE__);
  verifyChecksums = verify ? 1 : 0;
  NetworkAdapter* adapter = getAdapter();
  checksumOffload = adapter != nullptr && adapter->offloadChecksum() ? 1 : 0;
  int result = static_cast<Arp*>(arp.get())->create();
  if (result != 0) return result;
  result = fragmentPool.allocateFor(this, kFragmentPoolPackets);
  if (result != 0) return _reportError(result, "Failed to allocate fragment pool", kSource, __LINE__);
  fragmentPool.setName("IPv4_Frag");
  return 0;
}

int Ipv4::setIcmpConfig(const QXNetworkIcmpConfig& configuration) {
  return _replaceIcmpResponder<Icmp>(this, configuration);
}

void Ipv4::setConfig(const Ipv4Config& configuration) {
  _underStackLock(this, [&] {
    const bool taken = configLock.request();
    config = configuration;
    if (taken) configLock.release();
  });
}

// Copies under configLock, so the caller gets an address and mask from the same setConfig call and
// holds no lock while using them.
Ipv4Config Ipv4::currentConfig() {
  const bool taken = configLock.request();
  const Ipv4Config copy = config;
  if (taken) configLock.release();
  return copy;
}

IpPacket* Ipv4::allocView(Packet* packet) {
  void* area = packet->allocView(sizeof(Ipv4Packet));
  return area != nullptr ? new (area) Ipv4Packet(packet) : nullptr;
}

void Ipv4::getBroadcastAddress(IpAddress* out) {
  const Ipv4Config own = currentConfig();
  // All host bits set: with a 24-bit mask the last octet becomes 255. A zero mask gives the
  // limited broadcast address.
  const uint32_t broadcast = _ipv4Key(own.address) | ~_ipv4Key(own.subnetMask);
  uint8_t bytes[4];
  _ipv4Bytes(broadcast, bytes);
  *out = IpAddress::fromV4(bytes);
}

// The 12-byte pseudo header has an even length, so the payload's 16-bit words follow it without a
// shift. When the result is to be stored in the payload, the checksum field there must be zero
// beforehand.
uint16_t Ipv4::transportChecksum(IpPacket* chain, const IpAddress& source, const IpAddress& destination,
                                 int protocol, int length) {
  uint8_t pseudo[12];
  std::memcpy(pseudo, source.ipv4(), 4);
  std::memcpy(pseudo + 4, destination.ipv4(), 4);
  pseudo[8] = 0;
  pseudo[9] = uint8_t(protocol);
  _writeBe16(pseudo + 10, uint16_t(length));
  return _internetChecksum(_chainPayloadSum(chain, _internetSum(pseudo, sizeof pseudo)));
}

// A nonzero field counts as already filled in and is kept, so a header to be summed must arrive
// with bytes 10 and 11 zero, as sendTo leaves them.
void Ipv4::_headerChecksum(uint8_t* header) {
  if (header[10] != 0 || header[11] != 0) return;
  _writeBe16(header + 10, _internetChecksum(_internetSum(header, (header[0] & 0xF) * 4u)));
}

bool Ipv4::_acceptsDestination(const uint8_t* address) {
  const uint32_t d = _ipv4Key(address);
  const uint32_t mask = _ipv4Key(config.subnetMask);
  if (d == 0xFFFFFFFF) return true;
  // A full mask has no host bits, so the formula would give the interface's own address; a zero
  // mask would give the limited broadcast, which is accepted above.
  if (mask != 0 && mask != 0xFFFFFFFF && d == (_ipv4Key(config.address) | ~mask)) return true;
  return d != 0 && static_cast<Arp*>(arp.get())->_isOwnAddress(d);
}

bool Ipv4::_possibleSource(const uint8_t* address) {
  const uint32_t s = _ipv4Key(address);
  const uint32_t own = _ipv4Key(config.address);
  const uint32_t mask = _ipv4Key(config.subnetMask);
  // 127/8 loopback, 224/4 groups, 240/4 reserved with the limited broadcast.
  if ((s >> 24) == 127 || (s >> 28) >= 0xE) return false;
  // A datagram that claims to come from this interface is refused; the test is skipped while no
  // address is set.
  if (own != 0 && s == own) return false;
  return !(mask != 0 && mask != 0xFFFFFFFF && s == (own | ~mask));
}

// Stricter than _possibleSource: a sender whose first octet is 0, such as a host without an
// address yet, can be received but not replied to.
bool Ipv4::_answerable(const uint8_t* address) { return (_ipv4Key(address) >> 24) != 0 && _possibleSource(address); }

void Ipv4::receive(Packet* packet) {
  const uint32_t base = kEthernetHeaderBytes + kVlanTagSize * packet->vlanLevel;
  if (packet->length < base + kIpv4HeaderBytes) return;
  // Frame memory may be mapped into an application: the header is read once,
  // into a copy, and every check and field comes from that copy.
  const uint8_t versionIhl = packet->data[base];
  // The low four bits count 32-bit words: 5 gives the minimum of 20 bytes, 15 the maximum of 60,
  // which bounds the copy into h.
  const uint32_t headerLength = (versionIhl & 0xF) * 4u;
  if ((versionIhl >> 4) != 4 || headerLength < kIpv4HeaderBytes || packet->length < base + headerLength) return;
  uint8_t h[kIpv4MaxHeaderBytes];
  std::memcpy(h, packet->data + base, headerLength);
  // The copy read this byte a second time; putting back the value already checked keeps the header
  // consistent with headerLength.
  h[0] = versionIhl;
  const uint16_t totalLength = _readBe16(h + 2);
  // A header or datagram that does not fit the frame is not read.
  if (totalLength < headerLength || base + totalLength > packet->length) return;
  if (verifyChecksums) {
    bool bad;
    NetworkAdapter* adapter = packet->allocator;
    // The adapter's verdict is used only for untagged frames. Otherwise the header is summed with
    // its checksum included, which gives 0 when it is intact.
    if (adapter == nullptr || !adapter->offloadChecksum() || packet->vlanLevel != 0) {
      bad = _internetChecksum(_internetSum(h, headerLength)) != 0;
      if (bad) _reportError(QXERROR_LINE, "IP checksum not correct", kSource, __LINE__);
    } else {
      bad = packet->checksumError != 0;
    }
    if (bad) {
      _reportError(QXERROR_INTERNAL, "Checksum error", kSource, __LINE__);
      if (MacConsumer* mac = getMacConsumer()) __atomic_add_fetch(&mac->framesDropped, 1, __ATOMIC_SEQ_CST);
      return;
    }
  }
  if (!_acceptsDestination(h + 16) || !_possibleSource(h + 12)) return;
  const uint16_t fragment = _readBe16(h + 6);
  // The field counts 8-byte units, so 185 stands for byte 1480.
  const int32_t fragmentOffset = int32_t(fragment & kIpv4OffsetMask) * 8;
  const bool lastFragment = (fragment & kIpv4MoreFragments) == 0;
  const uint32_t payloadLength = totalLength - headerLength;
  // The limit leaves room for a 20-byte header in front of the joined payload, so a fragment may
  // end at byte 65515 at the latest.
  if (!lastFragment || fragmentOffset != 0) {
    // Every fragment but the last carries whole 8-byte units, and none
    // reaches past the largest datagram.
    if ((!lastFragment && (payloadLength == 0 || (payloadLength & 7) != 0)) ||
        uint32_t(fragmentOffset) + payloadLength + kIpv4HeaderBytes > 0xFFFF) {
      return;
    }
  }
  auto* view = static_cast<Ipv4Packet*>(allocView(packet));
  if (view == nullptr) return;
  view->versionIhl = versionIhl;
  view->typeOfService = h[1];
  view->totalLength = totalLength;
  view->identification = _readBe16(h + 4);
  view->fragment = fragment;
  view->timeToLive = h[8];
  view->protocol = h[9];
  view->checksum = _readBe16(h + 10);
  std::memcpy(view->source, h + 12, 4);
  std::memcpy(view->destination, h + 16, 4);
  view->fragmentOffset = fragmentOffset;
  view->payloadOffset = uint16_t(base + headerLength);
  view->lastFragment = lastFragment ? 1 : 0;
  if (view->lastFragment && view->fragmentOffset == 0) {
    _deliver(view);
    return;
  }
  // Null means there is no complete datagram to deliver yet.
  if (IpPacket* complete = _reassemble(view)) {
    _deliver(complete);
    complete->releaseChain(&fragmentPool);
  }
}

void Ipv4::_deliver(IpPacket* view) {
  dispatchProtocol(view);
  if (view->getProtocol() == kProtocolIcmp && icmpEnabled) {
    // A local reference keeps the responder alive through dispatch even if the configuration
    // replaces it meanwhile.
    _NetRef responder = icmp;
    if (responder) static_cast<Icmp*>(responder.get())->dispatch(view);
  }
}

void Ipv4::send(Packet* packet) {
  uint8_t* header = packet->data + kEthernetHeaderBytes + kVlanTagSize * packet->vlanLevel;
  NetworkAdapter* adapter = packet->allocator;
  const bool offload = checksumOffload || (adapter != nullptr && adapter->offloadChecksum());
  if (!offload || packet->vlanLevel != 0) {
    _headerChecksum(header);
  } else {
    packet->insertChecksum = 1;
  }
  if (!static_cast<Arp*>(arp.get())->resolve(packet, nullptr)) return;
  EtherTypeConsumer::send(packet);
}

int Ipv4::sendTo(IpPacket* chain, const IpAddress& source, const IpAddress& destination, int protocol,
                 int payloadLength, int checksumPosition, int mtu) {
  const uint8_t* from = source.ipv4();
  const uint8_t* to = destination.ipv4();
  // An unset source is the interface's: the transport checksum covers the
  // address the datagram goes out with.
  static const uint8_t kUnset[4] = {};
  // from may point into this copy, so it has to live until the last header is written.
  const Ipv4Config own = currentConfig();
  if (std::memcmp(from, kUnset, 4) == 0) from = own.address;
  if (checksumPosition >= 0) {
    const uint16_t sum = transportChecksum(chain, IpAddress::fromV4(from), destination, protocol, payloadLength);
    // The field is written through the first view, so it must lie wholly within the first
    // fragment's payload.
    _writeBe16(chain->payload() + checksumPosition, sum);
  }
  // One number for all fragments of the datagram, since the receiver matches them by it; the
  // atomic step keeps concurrent senders apart.
  const uint16_t id = uint16_t(__atomic_fetch_add(&identification, 1, __ATOMIC_SEQ_CST));
  (void)mtu;  // the views were filled to it
  uint32_t before = 0;
  IpPacket* v = chain;
  while (v != nullptr) {
    IpPacket* next = v->nextView;  // the view goes with its packet on send
    Packet* p = v->packet;
    const uint32_t share = uint32_t(v->getPayloadLength());
    const uint32_t base = kEthernetHeaderBytes + kVlanTagSize * p->vlanLevel;
    uint8_t* h = p->data + base;
    h[0] = 0x45;
    h[1] = 0;
    _writeBe16(h + 2, uint16_t(share + kIpv4HeaderBytes));
    _writeBe16(h + 4, id);
    // A payload of 3000 bytes in shares of 1480, 1480 and 40 gets offsets 0, 185 and 370, with the
    // more-fragments bit on the first two. Each share but the last must be a multiple of 8, or the
    // division would lose bytes.
    _writeBe16(h + 6, uint16_t((next != nullptr ? kIpv4MoreFragments : 0) | ((before / 8) & kIpv4OffsetMask)));
    h[8] = kTimeToLive;
    h[9] = uint8_t(protocol);
    h[10] = h[11] = 0;
    std::memcpy(h + 12, from, 4);
    std::memcpy(h + 16, to, 4);
    p->length = base + kIpv4HeaderBytes + share;
    before += share;
    send(p);
    v = next;
  }
  return 0;
}

}  // namespace QXC
