// How a received fragment fits the fragments held of its datagram, shared by
// the IPv4 and IPv6 reassembly (RFC 791, RFC 8200, RFC 5722).
#pragma once

#include "kernel/packet.h"

#include <cstdint>

namespace QXC {

enum class FragmentFit {
  kAdds,       // new data: goes into the chain
  kDuplicate,  // the same offset, length and last flag as one held: dropped alone
  kConflict,   // overlaps a held fragment, or disagrees on where the datagram ends: all of it goes
};

// View is Ipv4Packet or Ipv6Packet: both keep the offset in bytes and the
// last-fragment flag of the fragment they stand for.
template <typename View>
FragmentFit _fitFragment(IpPacket* chain, View* fragment) {
  const int32_t begin = fragment->fragmentOffset;
  const int32_t end = begin + fragment->getPayloadLength();
  for (IpPacket* v = chain; v != nullptr; v = v->nextView) {
    auto* held = static_cast<View*>(v);
    const int32_t heldBegin = held->fragmentOffset;
    const int32_t heldEnd = heldBegin + held->getPayloadLength();
    if (heldBegin == begin && heldEnd == end && held->lastFragment == fragment->lastFragment) {
      return FragmentFit::kDuplicate;
    }
    if (begin < heldEnd && heldBegin < end) return FragmentFit::kConflict;
    if (heldBegin == begin) return FragmentFit::kConflict;  // same start, another length
    // Nothing lies past the last fragment.
    if (held->lastFragment && end > heldEnd) return FragmentFit::kConflict;
    if (fragment->lastFragment && heldEnd > end) return FragmentFit::kConflict;
    if (held->lastFragment && fragment->lastFragment) return FragmentFit::kConflict;
  }
  return FragmentFit::kAdds;
}

// True when the chain (in offset order) covers its datagram from 0 to its
// last fragment without a gap.
template <typename View>
bool _chainComplete(IpPacket* chain) {
  int32_t bytes = 0;
  for (IpPacket* v = chain; v != nullptr; v = v->nextView) {
    auto* f = static_cast<View*>(v);
    if (f->fragmentOffset != bytes) return false;
    bytes += f->getPayloadLength();
    if (f->lastFragment) return v->nextView == nullptr;
  }
  return false;
}

}  // namespace QXC
