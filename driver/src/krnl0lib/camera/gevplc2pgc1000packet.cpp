/*
 * Splits one completed block into its block id, leader payload and trailer payload, entirely in
 * the constructor. A failed check returns at once, so valid turns true only after both packets
 * have passed. The payload pointers lead into the caller's buffers, which must outlive this
 * object.
 */
#include "krnl0lib/camera/gevplc2pgc1000packet.h"

#include "krnl0lib/camera/gvspheader.h"
#include "hw/debuglog.h"

namespace QXC {

namespace {
constexpr uint32_t kStandardHeader = 8, kExtendedHeader = 20;
constexpr int kTestPacketTrace = 9989;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t headerOf(const uint8_t* packet) {
  return (packet[4] & gvsp::kExtendedIdFlag) != 0 ? kExtendedHeader : kStandardHeader;
}
}  // namespace

GevPlc2Pgc1000Packet::GevPlc2Pgc1000Packet(const uint8_t* first, uint32_t firstLength, const uint8_t* last,
                                           uint32_t lastLength, uint32_t capacity, bool probing) {
  if (first == nullptr || last == nullptr || firstLength > capacity || lastLength > capacity) return;
  if (firstLength < kStandardHeader) return;
  // Tested ahead of the status and the leader format, so a test packet needs neither; valid stays
  // false for it.
  if (probing && be16(first + 2) == 0) {
    _logId(kTestPacketTrace, "GevPlc2Pgc1000Packet; test packet");
    testPacket = true;
    return;
  }
  if (be16(first) != 0) return;  // the packet's status
  const uint32_t header = headerOf(first);
  if (firstLength < header) return;
  // The extended header holds a 64-bit id in bytes 8-15, the standard one 16 bits in bytes 2-3. A
  // failure further down leaves this id set with valid false.
  blockId = header == kExtendedHeader ? uint64_t(be32(first + 8)) << 32 | be32(first + 12) : be16(first + 2);
  if ((first[4] & gvsp::kFormatMask) != gvsp::kFormatLeader) {
    _logWarning("GevPlc2Pgc1000Packet::ctor; first packet is not a leader packet");
    return;
  }
  // The minimum of 8 bytes comes first because headerOf reads byte 4.
  if (lastLength < kStandardHeader || lastLength < headerOf(last) ||
      (last[4] & gvsp::kFormatMask) != gvsp::kFormatTrailer) {
    _logWarning("GevPlc2Pgc1000Packet::ctor; last packet is not a trailer packet");
    return;
  }
  leaderPayload = first + header;
  leaderPayloadLength = firstLength - header;
  trailerPayload = last + headerOf(last);
  trailerPayloadLength = lastLength - headerOf(last);
  valid = true;
}

}  // namespace QXC
