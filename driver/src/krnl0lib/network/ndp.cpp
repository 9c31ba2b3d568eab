// Neighbour discovery: the messages received and sent, and the frames held
// while their neighbour is being resolved.
#include "krnl0lib/network/ndp.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/macconsumer.h"

#include <cstring>
#include <new>

namespace QXC {
namespace {
constexpr const char* kSource = "src/krnl0lib/network/ndp";
constexpr int kNdpChecksumPosition = 2;
}  // namespace

void _ipv6MulticastMac(const uint8_t* address, uint8_t* mac) {
  mac[0] = 0x33, mac[1] = 0x33;
  std::memcpy(mac + 2, address + 12, 4);
}

void _solicitedNodeAddress(const uint8_t* address, uint8_t* out) {
  static const uint8_t kPrefix[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
  std::memcpy(out, kPrefix, sizeof kPrefix);
  std::memcpy(out + 13, address + 13, 3);
}

Ndp::Ndp(Ipv6* ipv6)
    : ipv6(ipv6),
      table(_Delegate<int(const uint8_t*)>(this, &Ndp::sendSolicitation),
            _Delegate<void()>(this, &Ndp::_workPending)) {}

Ndp::~Ndp() {
  // No pass may work the held frames while they go.
  table._stopTask();
  flushPending();
  pool.freeAll();
}

int Ndp::create() {
  int result = pool.allocateFor(ipv6, kNdpPoolPackets);
  if (result != 0) return _reportError(result, "Failed to allocate send pool", kSource, __LINE__);
  pool.setName("NDP_Tx");
  return 0;
}

void Ndp::dispatch(Ipv6Packet* view, uint8_t type) {
  const uint32_t length = view->payloadLength;
  if (type == kIcmpv6NeighbourSolicitation && length != kNdpMessageBytes) {
    _reportError(QXERROR_INTERNAL, "Invalid size of Icmpv6NeighborSolicitationHeader", kSource, __LINE__);
    return;
  }
  if (type == kIcmpv6NeighbourAdvertisement && length != kNdpMessageBytes) {
    _reportError(QXERROR_INTERNAL, "Invalid size of Icmpv6NeighborAdvertisementHeader", kSource, __LINE__);
    return;
  }
  if (type != kIcmpv6NeighbourSolicitation && type != kIcmpv6NeighbourAdvertisement) return;
  const uint8_t* m = view->payload();
  const uint8_t* target = m + 8;
  const uint8_t* option = m + 24;
  // RFC 4861's checks: a hop limit of 255 proves the sender is on the link;
  // the option must be the one address option this message carries.
  if (view->hopLimit != kIpv6HopLimit || m[1] != 0 || target[0] == 0xFF || option[1] != 1) return;
  if (type == kIcmpv6NeighbourSolicitation) {
    static const uint8_t kUnspecified[16] = {};
    // A duplicate-address probe comes from the unspecified address and
    // teaches nothing; a solicitation for another host's address is not ours.
    if (option[0] != kNdpOptionSourceMac || std::memcmp(view->source, kUnspecified, 16) == 0 ||
        std::memcmp(target, ipv6->address, 16) != 0) {
      return;
    }
    if (!ipv6->_answerable(view->source) || (option[2] & 1) != 0) return;
    // The answer goes to the MAC address the solicitation names; the cache
    // learns from it only for an entry it is already asking for, so an
    // unasked solicitation can neither add a neighbour nor move a known one.
    if (table.update(view->source, option + 2)) _workPending();
    sendAdvertisement(view->source, option + 2);
    return;
  }
  if (option[0] != kNdpOptionTargetMac) return;
  if (table.advertised(target, option + 2)) _workPending();
}

int Ndp::_sendMessage(uint8_t type, uint8_t flags, const uint8_t* target, uint8_t option, const uint8_t* destination,
                      const uint8_t* destinationMac) {
  MacConsumer* mac = ipv6->getMacConsumer();
  if (mac == nullptr) return QXERROR_NOT_CREATED;
  Packet* p = pool.request();
  if (p == nullptr) return _reportError(QXERROR_NO_PACKETS, "No packets available", kSource, __LINE__);
  auto* view = static_cast<Ipv6Packet*>(ipv6->allocView(p));
  if (view == nullptr) {
    p->dropRef();
    return QXERROR_NO_MEMORY;
  }
  uint8_t* m = view->payload();
  std::memset(m, 0, kNdpMessageBytes);
  m[0] = type;
  m[4] = flags;
  std::memcpy(m + 8, target, 16);
  m[24] = option;
  m[25] = 1;  // in units of 8 bytes
  std::memcpy(m + 26, mac->macAddress, 6);
  view->payloadLength = kNdpMessageBytes;
  return ipv6->_sendChain(view, _ipv6Address(ipv6->address), _ipv6Address(destination), kProtocolIcmpv6,
                          int(kNdpMessageBytes), kNdpChecksumPosition, kDefaultMtu, destinationMac);
}

int Ndp::sendSolicitation(const uint8_t* target) {
  uint8_t group[16];
  _solicitedNodeAddress(target, group);
  return _sendMessage(kIcmpv6NeighbourSolicitation, 0, target, kNdpOptionSourceMac, group, nullptr);
}

int Ndp::sendAdvertisement(const uint8_t* destination, const uint8_t* destinationMac) {
  return _sendMessage(kIcmpv6NeighbourAdvertisement, kNdpSolicitedOverride, ipv6->address, kNdpOptionTargetMac,
                      destination, destinationMac);
}

bool Ndp::resolve(Packet* packet, bool* unresolved) {
  const uint8_t* destination = packet->data + kEthernetHeaderBytes + kVlanTagSize * packet->vlanLevel + 24;
  if (destination[0] == 0xFF) {
    _ipv6MulticastMac(destination, packet->data);
    return true;
  }
  if (!ipv6->_answerable(destination)) {
    // No neighbour has that address (unspecified, loopback, our own): nothing
    // is asked for it, the frame goes.
    if (unresolved != nullptr) {
      *unresolved = true;
    } else {
      packet->dropRef();
      __atomic_add_fetch(&dropped, 1, __ATOMIC_SEQ_CST);
    }
    return false;
  }
  // A copy: once queued, the frame may leave with an answer at any time.
  const Ipv6Key key = _ipv6Key(destination);
  bool start = false;
  bool resolved = false;
  // The frame joins the queue under the lock, so an answer that comes in
  // meanwhile finds it there.
  const bool taken = table.lock.request();
  auto found = table.map.find(key);
  if (found == table.map.end()) {
    if (unresolved != nullptr) {
      *unresolved = true;
    } else if (table._startResolution(key)) {
      pending.push(packet);
      start = true;
    } else {
      packet->dropRef();
      __atomic_add_fetch(&dropped, 1, __ATOMIC_SEQ_CST);
    }
  } else if (found->value.state == kNeighbourResolved || found->value.refreshing) {
    std::memcpy(packet->data, found->value.mac, 6);
    resolved = true;
  } else if (unresolved != nullptr) {
    *unresolved = found->value.state == kNeighbourGivenUp;
  } else {
    // A second sender to a neighbour being resolved waits on the same answer.
    pending.push(packet);
  }
  if (taken) table.lock.release();
  if (start) sendSolicitation(key.bytes);
  return resolved;
}

void Ndp::_workPending() {
  const int32_t count = pending.size();
  int32_t failures = 0;
  for (int32_t i = 0; i < count; ++i) {
    Packet* p = pending.pop();
    if (p == nullptr) break;
    bool failed = false;
    if (resolve(p, &failed)) {
      ipv6->EtherTypeConsumer::send(p);
    } else if (failed) {
      p->dropRef();
      __atomic_add_fetch(&dropped, 1, __ATOMIC_SEQ_CST);
      ++failures;
    } else {
      pending.push(p);
    }
  }
  if (failures > 0) _reportError(QXERROR_NOT_CREATED, "Failed to resolve IP-address", kSource, __LINE__);
}

void Ndp::flushPending() {
  while (Packet* p = pending.pop()) p->dropRef();
}

}  // namespace QXC
