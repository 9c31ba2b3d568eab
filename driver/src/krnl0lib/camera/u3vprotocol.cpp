/*
 * Builds and parses the byte images of USB3 Vision control and event packets. The builders for
 * memory requests check the room in the packet, write a common header with the payload behind it
 * and set the length. The parsers check size and prefix before they read further, match
 * acknowledgements to their request id and translate the camera's status. Fields are
 * little-endian, and the length field counts the payload without the header.
 */
#include "krnl0lib/camera/u3vprotocol.h"

#include "krnl0lib/camera/cameraerror.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace QXC {
namespace {

using namespace u3vc;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v)), put16(p + 2, uint16_t(v >> 16)); }
void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v)), put32(p + 4, uint32_t(v >> 32)); }

void header(uint8_t* p, uint16_t flags, uint16_t id, uint16_t length, uint16_t requestId) {
  put32(p, kControlPrefix);
  put16(p + 4, flags);
  put16(p + 6, id);
  put16(p + 8, length);
  put16(p + 10, requestId);
}

// An acknowledgement carries its status in bytes 4 and 5, where a command has its flags.
int32_t statusOf(const uint8_t* p) {
  const uint16_t status = get16(p + 4);
  return status == 0 ? 0 : cameraStatus(status);
}

}  // namespace

// Id 0 comes up after a restart; counting on, 0xFFFF is followed by 1, so a wrap does not look
// like a restart.
uint16_t U3VProtocol::nextRequestId(RequestIdState& state) {
  if (state.restart) {
    state.restart = 0;
    state.id = 0;
  } else {
    state.id = uint16_t(state.id == 0xFFFF ? 1 : state.id + 1);
  }
  return state.id;
}

int32_t U3VProtocol::buildReadMem(GenCpPacket& p, uint16_t requestId, uint16_t flags, uint64_t address,
                                  int32_t count) {
  if (p.capacity < 4 || p.capacity < 24 || count < 0 || count >= 0x10000) return CAMERA_PACKET_SHORT;
  header(p.data, flags, kReadMem, 12, requestId);
  put64(p.data + 12, address);
  put16(p.data + 20, 0);
  put16(p.data + 22, uint16_t(count));
  p.length = 24;
  return 0;
}

// A 4-byte write has a length field of 12 (8 address bytes and the data) and takes 24 bytes in
// all. The length field has 16 bits, which limits count to 65527.
int32_t U3VProtocol::buildWriteMem(GenCpPacket& p, uint16_t requestId, uint16_t flags, uint64_t address,
                                   const void* data, int32_t count) {
  if (p.capacity < 4 || count < 0 || int64_t(p.capacity) - 4 < int64_t(count) + 16 || count + 8 >= 0x10000)
    return CAMERA_PACKET_SHORT;
  header(p.data, flags, kWriteMem, uint16_t(count + 8), requestId);
  put64(p.data + 12, address);
  if (count > 0) std::memcpy(p.data + 20, data, size_t(count));
  p.length = uint32_t(20 + count);
  return 0;
}

// The prefix needs 4 bytes and the request id at bytes 10 and 11 needs 12, so each size test
// stands before the read it covers.
int32_t U3VProtocol::_checkAck(const GenCpPacket& p, uint16_t requestId) {
  if (p.capacity < 4) return CAMERA_PACKET_SHORT;
  if (get32(p.data) != kControlPrefix) return CAMERA_WRONG_CODE;
  if (p.capacity - 4 < 8) return CAMERA_PACKET_SHORT;
  if (get16(p.data + 10) != requestId) return CAMERA_WRONG_ID;
  return 0;
}

int32_t U3VProtocol::parsePendingAck(const GenCpPacket& p, uint16_t requestId, uint32_t* milliseconds) {
  const int32_t r = _checkAck(p, requestId);
  if (r != 0) return r;
  if (get16(p.data + 6) != kPendingAck) return CAMERA_WRONG_CODE;
  if (p.capacity - 4 < 12) return CAMERA_PACKET_SHORT;
  *milliseconds = get16(p.data + 14);
  return statusOf(p.data);
}

// A pending acknowledgement is reported before anything is copied, so the caller can go on waiting
// for the same request. Otherwise the smaller of payload and count is copied: 8 bytes sent for a
// count of 4 give 4. *received is set even when the camera's status is an error.
int32_t U3VProtocol::parseReadMemAck(const GenCpPacket& p, uint16_t requestId, void* destination, int32_t count,
                                     int32_t* received) {
  const int32_t r = _checkAck(p, requestId);
  if (r != 0) return r;
  const uint16_t id = get16(p.data + 6);
  if (id == kPendingAck) return CAMERA_PENDING;
  if (id != kReadMemAck) return CAMERA_WRONG_CODE;
  const uint32_t length = get16(p.data + 8);
  if (p.capacity - 4 < length + 8) return CAMERA_PACKET_SHORT;
  const int32_t n = std::min(int32_t(length), std::max(count, 0));
  if (n > 0) std::memcpy(destination, p.data + kHeader, size_t(n));
  *received = n;
  return statusOf(p.data);
}

// *written becomes -1 when the payload is empty and no count is reported, or the count from the
// last two of four payload bytes. Another length leaves it as it was.
int32_t U3VProtocol::parseWriteMemAck(const GenCpPacket& p, uint16_t requestId, int32_t* written) {
  const int32_t r = _checkAck(p, requestId);
  if (r != 0) return r;
  const uint16_t id = get16(p.data + 6);
  if (id == kPendingAck) return CAMERA_PENDING;
  if (id != kWriteMemAck) return CAMERA_WRONG_CODE;
  const uint32_t length = get16(p.data + 8);
  if (length == 0) *written = -1;
  if (p.capacity - 4 < length + 8) return CAMERA_PACKET_SHORT;
  if (length == 4) *written = get16(p.data + kHeader + 2);
  return statusOf(p.data);
}

// Returns 0 even when the event could not be allocated, so the caller has to test *event as well.
int32_t U3VProtocol::parseEvent(const GenCpPacket& p, uint16_t* requestId, uint16_t* flags, GenCpEvent** event) {
  *event = nullptr;
  if (p.capacity < 4) return CAMERA_PACKET_SHORT;
  if (get32(p.data) != kEventPrefix) return CAMERA_WRONG_CODE;
  if (p.capacity - 4 < 8) return CAMERA_PACKET_SHORT;
  if (get16(p.data + 6) != kEventCommand) return CAMERA_WRONG_CODE;
  const uint32_t length = get16(p.data + 8);
  if (p.capacity - 4 < length + 8) return CAMERA_LENGTH_BEYOND_PACKET;
  *requestId = get16(p.data + 10);
  *flags = get16(p.data + 4);
  *event = new (std::nothrow) GenCpEvent(p.data + kHeader, int32_t(length), false);
  return 0;
}

int32_t U3VProtocol::buildEventAck(GenCpPacket&, uint16_t, uint16_t, bool) { return QXERROR_NOT_SUPPORTED; }

}  // namespace QXC
