// GVSP, the GigE Vision stream protocol: the header of one received stream
// datagram and the copies out of its IP fragments. The header's sizes are
// checked against what arrived before anything is read or copied.
#pragma once

#include "kernel/packet.h"

#include <cstdint>

namespace QXC {

namespace gvsp {
constexpr uint8_t kFormatLeader = 1, kFormatTrailer = 2, kFormatPayload = 3, kFormatMultiZonePayload = 6;
constexpr uint8_t kExtendedIdFlag = 0x80, kFormatMask = 0x0F;
// The nominal header sizes of a stream packet: IPv4 (20) + UDP (8) + GVSP.
constexpr uint16_t kNominalIpHeader = 20, kUdpHeader = 8;
constexpr uint16_t kStandardHeaderSize = 36, kExtendedHeaderSize = 48, kMultiZoneHeaderSize = 56;
}  // namespace gvsp

struct GvspHeader {
  IpPacket* packet;
  // Nominal IP + UDP + GVSP header bytes: what the camera subtracts from its
  // packet size to get the payload of one packet.
  uint16_t headerSize;
  uint16_t payloadSize;
  uint16_t status;
  uint8_t format;
  uint8_t testPacket;
  uint64_t blockId;
  uint64_t zoneOffset;
  uint32_t packetId;
  // Where the payload starts in the first fragment's IP payload (UDP + GVSP
  // header); the IP header's real length is the view's business.
  uint16_t dataOffset;
};

// Decodes the datagram's header; test packets only when testAllowed. False
// (nothing decoded) when the UDP length disagrees with the IP payload that
// arrived, or the headers do not fit into it.
bool parseGvspHeader(IpPacket* datagram, bool testAllowed, GvspHeader* header);

// Copies at most length payload bytes from the fragments, skipping skip
// bytes of the payload first; stops at a fragment that ends early. Returns
// the bytes copied.
uint32_t copyGvspPayload(const GvspHeader& header, uint32_t skip, uint8_t* destination, uint32_t length);

// Whether a test packet carries the generator's bytes: a 16-bit state from
// 0xFFFF, each byte its low 8 bits, then shifted right with 0x8016 folded in
// on a one.
bool isGvspTestDataGood(const GvspHeader& header);

}  // namespace QXC
