/*
 * Checks and reads the header of a stream datagram that may be spread over several IP fragments,
 * linked by nextView. parseGvspHeader records where the payload starts; the copy and the
 * test-pattern check then walk the same fragments, so they need a header it accepted and a
 * datagram that still exists.
 */
#include "krnl0lib/camera/gvspheader.h"

#include <algorithm>
#include <cstring>

namespace QXC {
namespace {

using namespace gvsp;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// The first fragment's IP payload from byte from on, then each further
// fragment's whole IP payload.
template <typename Visit>
void forEachPayloadPiece(const GvspHeader& header, Visit visit) {
  // Only the first fragment holds the headers, so the offset is reset to 0 after it. visit returns
  // false to end the walk early.
  uint32_t from = header.dataOffset;
  for (IpPacket* v = header.packet; v != nullptr; v = v->nextView) {
    const int32_t n = v->getPayloadLength();
    if (n < 0 || uint32_t(n) < from) return;
    if (!visit(v->payload() + from, uint32_t(n) - from)) return;
    from = 0;
  }
}

}  // namespace

bool parseGvspHeader(IpPacket* datagram, bool testAllowed, GvspHeader* h) {
  std::memset(h, 0, sizeof *h);
  h->packet = datagram;
  uint32_t arrived = 0;
  for (IpPacket* v = datagram; v != nullptr; v = v->nextView) {
    if (v->getPayloadLength() < 0) return false;
    arrived += uint32_t(v->getPayloadLength());
  }
  const int32_t first = datagram->getPayloadLength();
  // The UDP header and the standard GVSP header lie in the first fragment.
  if (first < kUdpHeader + 8) return false;
  const uint8_t* udp = datagram->payload();
  const uint16_t udpLength = be16(udp + 4);
  // The UDP length must equal the sum over the fragments, so a datagram with a missing piece is
  // refused.
  if (udpLength != arrived) return false;
  const uint8_t* g = udp + kUdpHeader;

  if (testAllowed && be16(g + 2) == 0) {
    h->testPacket = 1;
    h->headerSize = kStandardHeaderSize;
    h->dataOffset = kUdpHeader + 8;
    h->payloadSize = uint16_t(udpLength - h->dataOffset);
    h->status = be16(g);
    return true;
  }
  const bool extended = (g[4] & kExtendedIdFlag) != 0;
  // The size constants include the 28 bytes of IP and UDP headers, which are not part of the GVSP
  // header.
  uint32_t gvspBytes = extended ? kExtendedHeaderSize - 28 : kStandardHeaderSize - 28;
  h->status = be16(g);
  h->format = uint8_t(g[4] & kFormatMask);
  if (extended && h->format == kFormatMultiZonePayload) gvspBytes += 8;
  // The header is read through one pointer, so all of it must lie in the first fragment.
  if (uint32_t(first) < kUdpHeader + gvspBytes || udpLength < kUdpHeader + gvspBytes) return false;
  h->headerSize = uint16_t(28 + gvspBytes);
  h->dataOffset = uint16_t(kUdpHeader + gvspBytes);
  h->payloadSize = uint16_t(udpLength - h->dataOffset);
  // A datagram with an error status is still accepted, but its IDs stay 0 from the memset.
  if (h->status != 0) return true;
  if (extended) {
    h->blockId = be64(g + 8);
    h->packetId = be32(g + 16);
    // The mask keeps the low 48 bits; the upper 16 are not part of the offset.
    if (h->format == kFormatMultiZonePayload) h->zoneOffset = be64(g + 20) & 0xFFFFFFFFFFFFull;
  } else {
    h->blockId = be16(g + 2);
    h->packetId = uint32_t(g[5]) << 16 | uint32_t(g[6]) << 8 | g[7];
  }
  return true;
}

uint32_t copyGvspPayload(const GvspHeader& header, uint32_t skip, uint8_t* destination, uint32_t length) {
  uint32_t copied = 0;
  uint32_t left = std::min<uint32_t>(length, header.payloadSize > skip ? header.payloadSize - skip : 0);
  forEachPayloadPiece(header, [&](const uint8_t* data, uint32_t n) {
    // skip and left carry over between pieces. With two pieces of 100 bytes, skip 120 and length
    // 50, the first is dropped whole, skip falls to 20, and the second gives 50 bytes from its
    // offset 20.
    const uint32_t dropped = std::min(skip, n);
    skip -= dropped;
    const uint32_t take = std::min(n - dropped, left);
    std::memcpy(destination + copied, data + dropped, take);
    copied += take;
    left -= take;
    return left != 0;
  });
  return copied;
}

bool isGvspTestDataGood(const GvspHeader& header) {
  // Each byte must equal the low byte of a shift register that runs on across fragments: 0xFFFF
  // expects 0xFF, the next state 0xFFE9 expects 0xE9.
  uint16_t state = 0xFFFF;
  uint32_t seen = 0;
  bool good = true;
  forEachPayloadPiece(header, [&](const uint8_t* data, uint32_t n) {
    for (uint32_t i = 0; i < n && good; ++i) {
      good = data[i] == uint8_t(state);
      state = uint16_t((state >> 1) ^ ((state & 1) ? 0x8016 : 0));
    }
    seen += n;
    return good;
  });
  // The byte count is compared too, so a walk that ended early does not pass.
  return good && seen == header.payloadSize;
}

}  // namespace QXC
