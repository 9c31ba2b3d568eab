/*
 * Writes camera control commands into caller-supplied packets and checks the answers. Builders
 * test the capacity, write header and fields, and set packet.length; parsers take packet.capacity
 * as the number of bytes they may read and store results only after their checks pass. Most
 * acknowledges go through checkAck. Nothing is remembered between calls, so an answer is tied to
 * its command only by the request ID the caller passes to both.
 */
#include "krnl0lib/camera/gvcp.h"

#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevevents.h"

#include <cstring>
#include <new>

namespace QXC {
namespace {

using namespace gvcp;

// Working byte by byte makes the result independent of host byte order and alignment: 0x12, 0x34
// gives 0x1234.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }

// The GenCP flag word keeps only its acknowledge bit on the wire.
uint8_t headerFlag(uint16_t flags) { return (flags & GenCpProtocol::kAckWanted) ? kFlagAck : 0; }

// Fills the 8 bytes common to all commands. The length counts only what follows them, and the
// caller has already checked the capacity.
void commandHeader(uint8_t* p, uint8_t flag, uint16_t command, uint16_t length, uint16_t requestId) {
  p[0] = kKey;
  p[1] = flag;
  put16(p + 2, command);
  put16(p + 4, length);
  put16(p + 6, requestId);
}

// Which data length an acknowledge must have. None drops only the comparison with 4; the length
// must still fit the packet.
enum class LengthRule { Exactly4, AtLeast4, None };

// The checks every acknowledge parser makes, in their order.
int32_t checkAck(const GenCpProtocol::GenCpPacket& packet, uint16_t requestId, uint16_t expected, bool pendingStep,
                 LengthRule rule) {
  const uint8_t* p = packet.data;
  if (packet.capacity < 8) return CAMERA_PACKET_SHORT;
  // The ID comes before code and status, so a late answer to another command is not taken for this
  // one's result.
  if (be16(p + 6) != requestId) return CAMERA_WRONG_ID;
  const uint16_t code = be16(p + 2);
  // Tested before the expected code, since a pending answer would otherwise be returned as a wrong
  // code. parsePendingAck reads its waiting time.
  if (pendingStep && code == kPendingAck) return CAMERA_PENDING;
  if (code != expected) return CAMERA_WRONG_CODE;
  // The camera's error goes before the length checks, so that a failing answer without data yields
  // its status and not a length error.
  if (be16(p) != 0) return cameraStatus(be16(p));
  const uint32_t length = be16(p + 4);
  // The 16-bit length is held in 32 bits, so adding 8 cannot wrap even at 0xFFFF.
  if (packet.capacity < length + 8) return CAMERA_LENGTH_BEYOND_PACKET;
  if (rule == LengthRule::Exactly4 && length != 4) return CAMERA_LENGTH_WRONG;
  if (rule == LengthRule::AtLeast4 && length < 4) return CAMERA_LENGTH_WRONG;
  return 0;
}

}  // namespace

int32_t GevProtocol::buildReadMem(GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint64_t address,
                                  int32_t count) {
  if (packet.capacity < 16) return CAMERA_PACKET_SHORT;
  // The interface passes 64-bit addresses but the packet has room for 32, so a larger one is
  // refused instead of being cut.
  if (address > 0xFFFFFFFFull) return CAMERA_WRONG_CODE;
  if (count < 0 || count > 0xFFFF) return CAMERA_COUNT_TOO_LARGE;
  uint8_t* p = packet.data;
  // The 8 data bytes are the address, a zero half-word and the 16-bit count, which is why count
  // may not exceed 0xFFFF.
  commandHeader(p, headerFlag(flags), kReadMemCmd, 8, requestId);
  put32(p + 8, uint32_t(address));
  put16(p + 12, 0);
  put16(p + 14, uint16_t(count));
  packet.length = 16;
  return 0;
}

int32_t GevProtocol::buildWriteMem(GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint64_t address,
                                   const void* data, int32_t count) {
  // The negative test comes first, because the sum is then compared as unsigned.
  if (count < 0 || packet.capacity < uint32_t(12 + count)) return CAMERA_PACKET_SHORT;
  if (address > 0xFFFFFFFFull) return CAMERA_WRONG_CODE;
  if (count + 12 > 0xFFFF) return CAMERA_COUNT_TOO_LARGE;
  uint8_t* p = packet.data;
  // The length covers address and data: for count 4 it is 8, while packet.length is 16 with the
  // header.
  commandHeader(p, headerFlag(flags), kWriteMemCmd, uint16_t(4 + count), requestId);
  put32(p + 8, uint32_t(address));
  // data is not touched when count is 0, so it may be null then.
  if (count != 0) std::memcpy(p + 12, data, size_t(count));
  packet.length = uint32_t(12 + count);
  return 0;
}

int32_t GevProtocol::parsePendingAck(const GenCpPacket& packet, uint16_t requestId, uint32_t* milliseconds) {
  const uint8_t* p = packet.data;
  if (packet.capacity < 8) return CAMERA_PACKET_SHORT;
  if (be16(p + 6) != requestId) return CAMERA_WRONG_ID;
  if (be16(p + 2) != kPendingAck) return CAMERA_WRONG_CODE;
  if (be16(p) != 0) return cameraStatus(be16(p));
  // The status is judged on the bare header first; the 4 data bytes are required only for a good
  // answer. The time is their second half, at offset 10, so it is at most 65535.
  if (packet.capacity < 12) return CAMERA_LENGTH_BEYOND_PACKET;
  if (be16(p + 4) != 4) return CAMERA_LENGTH_WRONG;
  *milliseconds = be16(p + 10);
  return 0;
}

int32_t GevProtocol::parseReadMemAck(const GenCpPacket& packet, uint16_t requestId, void* destination, int32_t count,
                                     int32_t* received) {
  const int32_t r = checkAck(packet, requestId, kReadMemAck, true, LengthRule::AtLeast4);
  if (r != 0) return r;
  // The data starts with a 4-byte address, so the bytes read begin at offset 12. A length of 20
  // leaves 16: with count 32 all 16 are copied and *received is 16, with count 8 only 8 are. A
  // short answer is thus no error here, and the caller has to compare.
  const int32_t available = int32_t(be16(packet.data + 4)) - 4;
  const int32_t n = available < count ? available : count;
  if (n > 0) std::memcpy(destination, packet.data + 12, size_t(n));
  *received = n > 0 ? n : 0;
  return 0;
}

int32_t GevProtocol::parseWriteMemAck(const GenCpPacket& packet, uint16_t requestId, int32_t* written) {
  // Exactly4 guarantees that offsets 8 to 11 exist; the result is the second half of those bytes.
  const int32_t r = checkAck(packet, requestId, kWriteMemAck, true, LengthRule::Exactly4);
  if (r != 0) return r;
  *written = be16(packet.data + 10);
  return 0;
}

// Accepts an event command, with one or more fixed-size items, or an event-data command with one
// item of variable length. On success *event is a newly made object; requestId and flags are
// written only then, while *event is null after a failed check.
int32_t GevProtocol::parseEvent(const GenCpPacket& packet, uint16_t* requestId, uint16_t* flags, GenCpEvent** event) {
  const uint8_t* p = packet.data;
  *event = nullptr;
  if (packet.capacity < 8) return CAMERA_PACKET_SHORT;
  if (p[0] != kKey) return CAMERA_WRONG_CODE;
  const uint32_t n = be16(p + 4);
  if (packet.capacity < n + 8) return CAMERA_LENGTH_BEYOND_PACKET;
  const bool extended = (p[1] & kFlagExtendedIds) != 0;
  const uint16_t command = be16(p + 2);
  const uint8_t* items = p + 8;
  if (command == kEventCmd) {
    const uint32_t item = extended ? 24 : 16;
    if (n < item) return extended ? QXError(0x27722000) : QXError(0x27724000);
    // Items must fill the data exactly: with extended IDs 48 bytes are two items, while 40 leave a
    // remainder of 16 and are refused.
    if (n % item != 0) return extended ? QXError(0x27723000) : QXError(0x27725000);
    const uint32_t count = n / item;
    // Both event types are cast to their base so that the conditional has one type. A failed
    // allocation comes back as null, which each user of make tests.
    auto make = [&](const uint8_t* at) -> GenCpEvent* {
      return extended ? static_cast<GenCpEvent*>(new (std::nothrow) GevEventEx(at, int32_t(item), false))
                      : static_cast<GenCpEvent*>(new (std::nothrow) GevEvent(at, int32_t(item), false));
    };
    // A lone event is returned without a wrapper; GevMultiEvent is used from two up. The count
    // cannot be 0, as n is at least one item.
    if (count == 1) {
      *event = make(items);
      if (*event == nullptr) return QXERROR_NO_MEMORY;
    } else {
      auto* multi = new (std::nothrow) GevMultiEvent();
      if (multi == nullptr) return QXERROR_NO_MEMORY;
      for (uint32_t i = 0; i < count; ++i) {
        GenCpEvent* one = make(items + i * item);
        if (one == nullptr || multi->items.append(_Ptr<GenCpEvent>(one)) == nullptr) {
          if (one != nullptr && one->refCount == 0) delete one;
          delete multi;
          return QXERROR_NO_MEMORY;
        }
      }
      *event = multi;
    }
  } else if (command == kEventDataCmd) {
    // Only the minimum is checked, since whatever follows the fixed part belongs to the event; its
    // whole length is passed on.
    if (extended && n < 24) return QXError(0x27726000);
    if (!extended && n < 16) return QXError(0x27727000);
    *event = extended ? static_cast<GenCpEvent*>(new (std::nothrow) GevEventEx(items, int32_t(n), true))
                      : static_cast<GenCpEvent*>(new (std::nothrow) GevEvent(items, int32_t(n), true));
    if (*event == nullptr) return QXERROR_NO_MEMORY;
  } else {
    return CAMERA_COUNT_TOO_LARGE;  // 0x27711000: not an event command
  }
  *requestId = be16(p + 6);
  *flags = (p[1] & kFlagAck) ? kAckWanted : 0;
  return 0;
}

// An acknowledge starts with the status where a command has key and flag, so commandHeader is not
// used. It carries no data.
int32_t GevProtocol::buildEventAck(GenCpPacket& packet, uint16_t requestId, uint16_t status, bool isEventData) {
  if (packet.capacity < 8) return CAMERA_PACKET_SHORT;
  uint8_t* p = packet.data;
  put16(p, status);
  put16(p + 2, isEventData ? kEventDataAck : kEventAck);
  put16(p + 4, 0);
  put16(p + 6, requestId);
  packet.length = 8;
  return 0;
}

int32_t buildReadReg(GenCpProtocol::GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint32_t address) {
  if (packet.capacity < 12) return CAMERA_PACKET_SHORT;
  commandHeader(packet.data, headerFlag(flags), kReadRegCmd, 4, requestId);
  put32(packet.data + 8, address);
  packet.length = 12;
  return 0;
}

int32_t parseReadRegAck(const GenCpProtocol::GenCpPacket& packet, uint16_t requestId, uint32_t* value) {
  // Exactly4 makes sure the whole register value is there before be32 reads it.
  const int32_t r = checkAck(packet, requestId, kReadRegAck, true, LengthRule::Exactly4);
  if (r != 0) return r;
  *value = be32(packet.data + 8);
  return 0;
}

int32_t buildWriteReg(GenCpProtocol::GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint32_t address,
                      uint32_t value) {
  if (packet.capacity < 16) return CAMERA_PACKET_SHORT;
  commandHeader(packet.data, headerFlag(flags), kWriteRegCmd, 8, requestId);
  put32(packet.data + 8, address);
  put32(packet.data + 12, value);
  packet.length = 16;
  return 0;
}

int32_t parseWriteRegAck(const GenCpProtocol::GenCpPacket& packet, uint16_t requestId) {
  // Only the outcome matters, so any data length that fits the packet will do.
  return checkAck(packet, requestId, kWriteRegAck, true, LengthRule::None);
}

int32_t buildAction(GenCpProtocol::GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint32_t deviceKey,
                    uint32_t groupKey, uint32_t groupMask, bool scheduled, uint64_t actionTime) {
  if (packet.capacity < (scheduled ? 28u : 20u)) return CAMERA_PACKET_SHORT;
  uint8_t* p = packet.data;
  // The flag and the length must agree with the time field: 12 data bytes without it, 20 with it,
  // making packets of 20 or 28 bytes.
  commandHeader(p, uint8_t(headerFlag(flags) | (scheduled ? kFlagActionTime : 0)), kActionCmd, scheduled ? 20 : 12,
                requestId);
  put32(p + 8, deviceKey);
  put32(p + 12, groupKey);
  put32(p + 16, groupMask);
  if (scheduled) {
    // The 64-bit time goes out high word first, like the other fields.
    put32(p + 20, uint32_t(actionTime >> 32));
    put32(p + 24, uint32_t(actionTime));
  }
  packet.length = scheduled ? 28 : 20;
  return 0;
}

int32_t parseActionAck(const GenCpProtocol::GenCpPacket& packet, uint16_t requestId) {
  return checkAck(packet, requestId, kActionAck, true, LengthRule::None);
}

int32_t buildDiscovery(GenCpProtocol::GenCpPacket& packet, bool allowBroadcastAck) {
  if (packet.capacity < 8) return CAMERA_PACKET_SHORT;
  // An acknowledge is requested in any case; the argument only adds the permission to broadcast
  // it. parseDiscoveryAck expects the same fixed request ID.
  commandHeader(packet.data, uint8_t(kFlagAck | (allowBroadcastAck ? kFlagBroadcastAck : 0)), kDiscoveryCmd, 0,
                kBroadcastRequestId);
  packet.length = 8;
  return 0;
}

int32_t parseDiscoveryAck(const GenCpProtocol::GenCpPacket& packet, GevDiscoveryInfo* info) {
  const uint8_t* p = packet.data;
  if (packet.capacity < 8) return CAMERA_PACKET_SHORT;
  if (be16(p + 6) != kBroadcastRequestId) return CAMERA_WRONG_ID;
  if (be16(p + 2) != kDiscoveryAck) return CAMERA_WRONG_CODE;
  if (be16(p) != 0) return cameraStatus(be16(p));
  // The fixed fields need 8 + 248 = 256 bytes. Longer data is accepted and the excess ignored.
  if (packet.capacity < 8 + kDiscoveryAckData) return CAMERA_LENGTH_BEYOND_PACKET;
  if (be16(p + 4) < kDiscoveryAckData) return CAMERA_LENGTH_WRONG;
  const uint8_t* d = p + 8;
  info->versionMajor = be16(d);
  info->versionMinor = be16(d + 2);
  info->deviceMode = be32(d + 4);
  // Data bytes 8 and 9 are not copied; the MAC starts right behind them at byte 10.
  info->reserved = 0;
  info->macHigh = be16(d + 10);
  info->macLow = be32(d + 12);
  info->supportedIpConfig = be32(d + 16);
  info->currentIpConfig = be32(d + 20);
  std::memcpy(info->rest, d + 24, sizeof info->rest);
  return 0;
}

int32_t buildForceIp(GenCpProtocol::GenCpPacket& packet, const uint8_t* mac, uint32_t ip, uint32_t mask,
                     uint32_t gateway) {
  if (packet.capacity < 64) return CAMERA_PACKET_SHORT;
  uint8_t* p = packet.data;
  // The fields below fill only parts of the 64 bytes, so the gaps must be zeroed first or old
  // buffer contents would be sent. The length 0x38 is 56, the 64 bytes less the header.
  std::memset(p, 0, 64);
  commandHeader(p, kFlagAck, kForceIpCmd, 0x0038, kBroadcastRequestId);
  // The six MAC bytes end up contiguous at offsets 10 to 15; mac must point to at least six.
  p[10] = mac[0], p[11] = mac[1];
  std::memcpy(p + 12, mac + 2, 4);
  put32(p + 28, ip);
  put32(p + 44, mask);
  put32(p + 60, gateway);
  packet.length = 64;
  return 0;
}

// The header alone decides; the length field is not looked at.
int32_t parseForceIpAck(const GenCpProtocol::GenCpPacket& packet) {
  const uint8_t* p = packet.data;
  if (packet.capacity < 8) return CAMERA_PACKET_SHORT;
  if (be16(p + 6) != kBroadcastRequestId) return CAMERA_WRONG_ID;
  if (be16(p + 2) != kForceIpAck) return CAMERA_WRONG_CODE;
  if (be16(p) != 0) return cameraStatus(be16(p));
  return 0;
}

}  // namespace QXC
