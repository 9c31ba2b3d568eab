// Operations on the view chains of IP datagrams: one view per packet, linked
// in fragment order.
#include "cpl/errorreport.h"
#include "kernel/packet.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/ipv6.h"
#include "krnl0lib/network/networkadapter.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace QXC {
namespace {
constexpr uint32_t kIpv4HeaderBytes = 20;

uint32_t headerOffset(Packet* p) { return kEthernetHeaderBytes + kVlanTagSize * p->vlanLevel; }
}  // namespace

uint8_t* IpPacket::payload() {
  if (getVersion() == 0) return packet->data + static_cast<Ipv4Packet*>(this)->payloadOffset;
  return packet->data + headerOffset(packet) + kIpv6HeaderBytes + static_cast<Ipv6Packet*>(this)->extensionLength;
}

bool IpPacket::swapChain(PacketPool* pool) {
  for (IpPacket* v = this; v != nullptr; v = v->nextView) {
    if (!v->packet->swap(pool)) return false;
  }
  return true;
}

void IpPacket::releaseChain(PacketPool* pool) {
  IpPacket* v = this;
  while (v != nullptr) {
    // The view lives in its packet: read the link before the packet goes.
    IpPacket* next = v->nextView;
    v->packet->release(pool);
    v = next;
  }
}

void IpPacket::freeChain() {
  IpPacket* v = this;
  while (v != nullptr) {
    IpPacket* next = v->nextView;
    v->packet->dropRef();
    v = next;
  }
}

void IpPacket::copyPayload(uint32_t offset, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  for (IpPacket* v = this; v != nullptr; v = v->nextView) {
    const uint32_t n = uint32_t(v->getPayloadLength());
    const uint32_t skip = std::min(offset, n);
    std::memcpy(out, v->payload() + skip, n - skip);
    out += n - skip;
    offset -= skip;
  }
}

bool IpPacket::fillChain(IpPacket* first, const void* prefix, uint32_t prefixLength, const void* data,
                         uint32_t dataLength, const _Delegate<Packet*()>& source, int mtu) {
  const bool v4 = first->getVersion() == 0;
  const uint32_t ipHeader = v4 ? kIpv4HeaderBytes : kIpv6HeaderBytes;
  // A datagram never runs past the frame buffer or what the wire carries,
  // whatever MTU was asked for.
  int64_t limit = mtu;
  if (NetworkAdapter* adapter = first->packet->allocator) {
    limit = std::min<int64_t>(limit, int64_t(adapter->getBufferSize()) - headerOffset(first->packet));
    limit = std::min<int64_t>(limit, int64_t(adapter->getMaxFrameSize()) - kEthernetHeaderBytes - kEthernetFcsBytes);
  }
  // Room for 8-byte units in fragments, and a fragment header, at the least.
  if (limit < int64_t(ipHeader + kIpv6FragmentHeaderBytes + 8)) return false;
  uint32_t room = uint32_t(limit) - ipHeader;
  // An IPv6 datagram that needs more than one packet goes in fragments: each
  // carries a fragment header and, but for the last, whole 8-byte units.
  const uint32_t total = (prefix != nullptr ? prefixLength : 0) + (data != nullptr ? dataLength : 0);
  const bool v6Fragments = !v4 && total > room;
  if (v6Fragments) room = (room - kIpv6FragmentHeaderBytes) & ~7u;
  const uint8_t* parts[2] = {static_cast<const uint8_t*>(prefix), static_cast<const uint8_t*>(data)};
  uint32_t left[2] = {prefix != nullptr ? prefixLength : 0, data != nullptr ? dataLength : 0};
  IpPacket* view = first;
  uint32_t placed = 0;
  auto close = [&](IpPacket* v, uint32_t bytes) {
    if (v4) {
      auto* v4view = static_cast<Ipv4Packet*>(v);
      v4view->totalLength = uint16_t(kIpv4HeaderBytes + bytes);
    } else {
      static_cast<Ipv6Packet*>(v)->payloadLength = uint16_t(bytes);
    }
  };
  auto open = [&](IpPacket* v) {
    if (v4) {
      static_cast<Ipv4Packet*>(v)->payloadOffset = uint16_t(headerOffset(v->packet) + kIpv4HeaderBytes);
    } else {
      static_cast<Ipv6Packet*>(v)->extensionLength = uint16_t(v6Fragments ? kIpv6FragmentHeaderBytes : 0);
    }
  };
  open(first);
  for (int part = 0; part < 2; ++part) {
    const uint8_t* from = parts[part];
    while (left[part] > 0) {
      if (placed == room) {
        close(view, placed);
        Packet* p = source();
        if (p == nullptr) return false;
        void* area = p->allocView(v4 ? sizeof(Ipv4Packet) : sizeof(Ipv6Packet));
        if (area == nullptr) {
          p->dropRef();
          return false;
        }
        IpPacket* next = v4 ? static_cast<IpPacket*>(new (area) Ipv4Packet(p)) : new (area) Ipv6Packet(p);
        view->nextView = next;
        view = next;
        open(view);
        placed = 0;
      }
      const uint32_t n = std::min(left[part], room - placed);
      std::memcpy(view->payload() + placed, from, n);
      from += n;
      left[part] -= n;
      placed += n;
    }
  }
  close(view, placed);
  return true;
}

}  // namespace QXC
