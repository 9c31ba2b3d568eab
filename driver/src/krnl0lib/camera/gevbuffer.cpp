/*
 * Reassembles one GVSP block at a time into memory mapped for both driver and application. After
 * allocate, beginBlock clears the state of the previous block and addPacket then takes packets in
 * whatever order they come. Leader and trailer go to small side arrays and are parsed there, while
 * payload bytes are copied straight to their final offset. Stored packets pass through _stored,
 * which filters repeats and reports when the count reaches what the trailer announced. Failures go
 * into status, and the getters answer from the fields the parsers left behind.
 */
#include "krnl0lib/camera/gevbuffer.h"

#include "cpl/errorreport.h"
#include "kksyslib/sysmemory.h"
#include "krnl0lib/camera/gevstream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace QXC {
namespace {

using namespace gvsp;

constexpr const char* kSource = "src/krnl0lib/camera/gevbuffer";
// One bit of the stored-id map per this many bytes of buffer: enough for
// every packet of at least that much payload.
constexpr uint32_t kBytesPerIdBit = 64;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
// Going through memcpy lets p have any alignment, which the fixed byte offsets into leader and
// trailer do not promise. Values are in the CPU's own order, unlike the be helpers.
template <typename T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool isImageLeader(uint16_t t) { return t == kPayloadImage || t == kPayloadExtendedChunk || t == kPayloadImageExtendedChunk; }
bool isMultiZone(uint16_t t) { return t == kPayloadMultiZoneImage || t == kPayloadMultiZoneExtendedChunk; }
bool isJpeg(uint16_t t) {
  return t == kPayloadJpeg || t == kPayloadJpeg2000 || t == kPayloadJpegExtendedChunk ||
         t == kPayloadJpeg2000ExtendedChunk;
}

int32_t genTlPayloadType(uint16_t t) {
  switch (t) {
    case kPayloadImage:
    case kPayloadMultiZoneImage:
      return 1;
    case kPayloadRawData:
    case kPayloadRawDataExtendedChunk:
      return 2;
    case kPayloadFile:
    case kPayloadFileExtendedChunk:
      return 3;
    case kPayloadChunkData:
      return 8;
    case kPayloadExtendedChunk:
    case kPayloadImageExtendedChunk:
    case kPayloadMultiZoneExtendedChunk:
      return 4;
    case kPayloadJpeg:
    case kPayloadJpegExtendedChunk:
      return 5;
    case kPayloadJpeg2000:
    case kPayloadJpeg2000ExtendedChunk:
      return 6;
    case kPayloadH264:
    case kPayloadH264ExtendedChunk:
      return 7;
    default:
      return 0;
  }
}

}  // namespace

// --- information of the leader and trailer ------------------------------------------

GenTlStream* GevBufferBase::getStream() { return stream; }

// Reads the type in host order, so it is right only after parseLeader has swapped the field in
// place.
uint16_t GevBufferBase::leaderPayloadType() const { return load<uint16_t>(leader + 2); }

int32_t GevBufferBase::getPayloadType() { return genTlPayloadType(leaderPayloadType()); }

GenTlText GevBufferBase::getFileName() {
  if (leaderPayloadType() != kPayloadFile) return GenTlText();
  char name[20] = {};
  // Copies 19 of the 20 bytes, so the last one stays zero and ends the name even when the field is
  // full.
  std::memcpy(name, leader + 20, 19);
  return GenTlText(name);
}

uint64_t GevBufferBase::getTimestamp() {
  return uint64_t(load<uint32_t>(leader + 4)) << 32 | load<uint32_t>(leader + 8);
}

// Swaps type and time stamp inside the leader array itself, so it must run once per fresh copy: a
// second run on the same bytes would swap them back.
void GevBufferBase::parseLeader() {
  const uint16_t type = be16(leader + 2);
  store(leader + 2, type);
  const uint32_t high = be32(leader + 4), low = be32(leader + 8);
  store(leader + 4, high);
  store(leader + 8, low);
  // Cleared first because the buffer is reused: a type without geometry, such as JPEG or raw data,
  // must not show the size of an earlier image.
  width = height = xOffset = yOffset = xPadding = yPadding = 0;
  pixelFormat = 0;
  jpegFlag = 0;
  jpegWord12 = jpegWord20 = 0;
  jpegWord28 = 0;
  if (isImageLeader(type)) {
    pixelFormat = be32(leader + 12);
    width = int32_t(be32(leader + 16));
    height = int32_t(be32(leader + 20));
    xOffset = int32_t(be32(leader + 24));
    yOffset = int32_t(be32(leader + 28));
    xPadding = be16(leader + 32);
    yPadding = be16(leader + 34);
  } else if (isMultiZone(type)) {
    // The multi-zone layout has the same fields as the plain image, each four bytes further on.
    pixelFormat = be32(leader + 16);
    width = int32_t(be32(leader + 20));
    height = int32_t(be32(leader + 24));
    xOffset = int32_t(be32(leader + 28));
    yOffset = int32_t(be32(leader + 32));
    xPadding = be16(leader + 36);
    yPadding = be16(leader + 38);
  } else if (isJpeg(type)) {
    jpegFlag = leader[1] & 1;
    jpegWord12 = be64(leader + 12);
    jpegWord20 = be64(leader + 20);
    jpegWord28 = be32(leader + 28);
  }
  const bool known = genTlPayloadType(type) != 0;
  // One byte carries both values: 0x21 gives field count 1 and field id 2. Types that map to 0
  // report neither.
  fieldCount = known ? leader[0] & 0xF : 0;
  fieldId = known ? leader[0] >> 4 : 0;
  pixelFormatNamespace = pixelFormat != 0 ? 4 : 0;
}

void GevBufferBase::parseTrailer() {
  const uint16_t type = be16(trailer + 2);
  store(trailer + 2, type);
  deliveredImageHeight = chunkPayloadSize = 0;
  chunkLayoutId = 0;
  switch (type) {
    case kPayloadImage:
    case kPayloadMultiZoneImage:
      deliveredImageHeight = int32_t(be32(trailer + 4));
      break;
    case kPayloadChunkData:
      chunkPayloadSize = int32_t(be32(trailer + 4));
      break;
    case kPayloadExtendedChunk:
      // Here the chunk size comes before the height; in the two image variants below the order is
      // reversed.
      chunkPayloadSize = int32_t(be32(trailer + 4));
      deliveredImageHeight = int32_t(be32(trailer + 8));
      chunkLayoutId = be32(trailer + 12);
      break;
    case kPayloadImageExtendedChunk:
    case kPayloadMultiZoneExtendedChunk:
      deliveredImageHeight = int32_t(be32(trailer + 4));
      chunkPayloadSize = int32_t(be32(trailer + 8));
      chunkLayoutId = be32(trailer + 12);
      break;
    default:
      break;
  }
}

// --- memory and reassembly ------------------------------------------------------------

GevBuffer::~GevBuffer() {
  _freeMappedMem(driverAddress);
  delete[] storedIds;
}

bool GevBuffer::allocate(int32_t bytes) {
  // The 2 leaves room for leader and trailer, the 63 rounds up to whole words. For 1000000 bytes:
  // 15625 + 2 + 63 = 15690, divided by 64 gives 245 words, or ids 0 to 15679.
  storedIdWords = (uint32_t(bytes) / kBytesPerIdBit + 2 + 63) / 64;
  storedIds = new (std::nothrow) uint64_t[storedIdWords]();
  if (bytes <= 0 || storedIds == nullptr || !_allocMappedMem(&applicationAddress, &driverAddress, uint32_t(bytes))) {
    _reportError(QXERROR_NO_MEMORY, "Cannot create camera buffer, no memory available", kSource, __LINE__);
    return false;
  }
  size = bytes;
  return true;
}

// Compares the code family instead of the whole value, since _fail merges the packet id into the
// status.
bool GevBuffer::isDataLargerThanBuffer() { return isCodeFamily(int32_t(status), GVSP_DATA_LARGER); }

void GevBuffer::beginBlock(uint64_t id) {
  blockId = id;
  beingFilled = 1;
  __atomic_store_n(&packetsStored, 0u, __ATOMIC_RELAXED);
  // Zero means the trailer has not been seen; countPacket compares a count of at least 1, so the
  // block cannot complete before then.
  packetsExpected = 0;
  __atomic_store_n(&bytesStored, 0u, __ATOMIC_RELAXED);
  if (storedIds != nullptr) std::memset(storedIds, 0, storedIdWords * sizeof(uint64_t));
  // Written last with release order, so a thread that sees the new status through an acquire load
  // also sees the cleared counters and id map.
  __atomic_store_n(&status, uint32_t(GVSP_BLOCK_IN_PROGRESS), __ATOMIC_RELEASE);
}

// The exchange loop hands each count to one caller, so a single caller sees the expected total and
// reports completion. A failed exchange reloads count.
bool GevBuffer::countPacket() {
  uint32_t count = __atomic_load_n(&packetsStored, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&packetsStored, &count, count + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
  return int32_t(count + 1) == __atomic_load_n(&packetsExpected, __ATOMIC_ACQUIRE);
}

// True when the id was not marked before. The atomic or settles which of two simultaneous copies
// is first; ids beyond the map are taken as new.
bool GevBuffer::markPacket(uint32_t packetId) {
  if (storedIds == nullptr || packetId / 64 >= storedIdWords) return true;
  const uint64_t bit = uint64_t(1) << (packetId % 64);
  return (__atomic_fetch_or(&storedIds[packetId / 64], bit, __ATOMIC_ACQ_REL) & bit) == 0;
}

int32_t GevBuffer::_stored(uint32_t packetId) {
  // Marking precedes counting, otherwise a repeated packet would stand in for a missing one and
  // complete the block early.
  if (!markPacket(packetId)) return GVSP_PACKET_NOT_STORED;
  return countPacket() ? GVSP_BLOCK_COMPLETE : GVSP_BLOCK_INCOMPLETE;
}

void GevBuffer::_fail(QXError family, uint32_t packetId) {
  uint32_t expected = uint32_t(GVSP_BLOCK_IN_PROGRESS);
  // Replaces only the in-progress status, so the first failure of a block is kept and later ones
  // change nothing.
  __atomic_compare_exchange_n(&status, &expected, uint32_t(withLow16(family, packetId)), false, __ATOMIC_ACQ_REL,
                              __ATOMIC_RELAXED);
}

int32_t GevBuffer::addPacket(const GvspHeader& h, int32_t packetSize) {
  switch (h.format) {
    case kFormatLeader: {
      const uint32_t n = std::min<uint32_t>(h.payloadSize, kLeaderBytes);
      // A leader shorter than the array leaves zeros in the rest, which the parser then reads as
      // zero fields.
      std::memset(leader, 0, sizeof leader);
      if (copyGvspPayload(h, 0, leader, n) != n) break;
      parseLeader();
      return _stored(h.packetId);
    }
    case kFormatTrailer: {
      const uint32_t n = std::min<uint32_t>(h.payloadSize, kTrailerBytes);
      // Ids start at 0 with the leader, so trailer id 10 means 11 packets. This is set before the
      // trailer itself is counted, so a trailer arriving last still completes the block.
      __atomic_store_n(&packetsExpected, int32_t(h.packetId + 1), __ATOMIC_RELEASE);
      std::memset(trailer, 0, sizeof trailer);
      if (copyGvspPayload(h, 0, trailer, n) != n) break;
      parseTrailer();
      return _stored(h.packetId);
    }
    case kFormatPayload: {
      const int64_t stride = int64_t(packetSize) - h.headerSize;
      // Payload ids start at 1. With a stride of 1400, packet 3 lands at 2800; in a 3000 byte
      // buffer it is cut to 200 bytes and still counts as stored, while packet 4 at 4200 finds no
      // room and fails.
      const int64_t offset = stride * (int64_t(h.packetId) - 1);
      const int64_t room = int64_t(size) - offset;
      const int64_t length = room <= 0 ? 0 : std::min<int64_t>(h.payloadSize, room);
      if (stride <= 0 || offset < 0 || length <= 0) {
        _fail(GVSP_DATA_LARGER, h.packetId);
        return GVSP_PACKET_NOT_STORED;
      }
      // A packet already stored is neither copied nor counted again.
      if (h.packetId / 64 < storedIdWords && (storedIds[h.packetId / 64] & (uint64_t(1) << (h.packetId % 64))))
        return GVSP_PACKET_NOT_STORED;
      const uint32_t copied =
          copyGvspPayload(h, 0, static_cast<uint8_t*>(driverAddress) + offset, uint32_t(length));
      if (copied != uint32_t(length)) break;
      // Marked only after the copy, so completion is not reported ahead of this packet's bytes.
      const int32_t r = _stored(h.packetId);
      if (r != GVSP_PACKET_NOT_STORED) __atomic_add_fetch(&bytesStored, copied, __ATOMIC_ACQ_REL);
      return r;
    }
    case kFormatMultiZonePayload:
      return _addMultiZonePacket(h, packetSize);
    default:
      return GVSP_PACKET_NOT_STORED;
  }
  // Reached when a copy came up short. The id stays unmarked, but the failure remains in status
  // until the next beginBlock.
  _fail(GVSP_COPY_FAILED, h.packetId);
  return GVSP_PACKET_NOT_STORED;
}

int32_t GevBuffer::_addMultiZonePacket(const GvspHeader& h, int32_t) {
  const uint64_t offset = h.zoneOffset;
  // Compared as unsigned before the cast, so a huge zone offset gives no room instead of turning
  // negative.
  const int64_t room = offset >= uint64_t(size) ? 0 : int64_t(size) - int64_t(offset);
  const int64_t length = std::min<int64_t>(h.payloadSize, room);
  if (length <= 0) {
    _fail(GVSP_DATA_LARGER, h.packetId);
    return GVSP_PACKET_NOT_STORED;
  }
  const uint32_t copied = copyGvspPayload(h, 0, static_cast<uint8_t*>(driverAddress) + offset, uint32_t(length));
  if (copied != uint32_t(length)) {
    _fail(GVSP_COPY_FAILED, h.packetId);
    return GVSP_PACKET_NOT_STORED;
  }
  // The offset comes from the packet itself, and a repeat is copied again to the same place, but
  // _stored keeps it out of both counters.
  const int32_t r = _stored(h.packetId);
  if (r != GVSP_PACKET_NOT_STORED) __atomic_add_fetch(&bytesStored, copied, __ATOMIC_ACQ_REL);
  return r;
}

}  // namespace QXC
