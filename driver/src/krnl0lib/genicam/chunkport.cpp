/*
 * Serves register reads and writes from memory blocks that the node map finds by chunk or event
 * id. Both ports look the block up anew on each access, then share the copy helpers, which clip
 * the transfer to the block.
 */
#include "krnl0lib/genicam/chunkport.h"

#include "krnl0lib/genicam/genicamerror.h"

#include <cstring>

namespace QXC::GeniCam {

int64_t _dataTransferCount(const NodeMapData& data, uint64_t address, int64_t n) {
  // Only the low 32 bits of the address count inside a chunk.
  int64_t offset = static_cast<uint32_t>(address);
  // Signed arithmetic lets an offset past the end go negative and become 0. With length 16,
  // address 0x10000000C and n 8, the offset is 12 and the count 4.
  int64_t count = static_cast<int64_t>(data.length) - offset;
  if (n < count) count = n;
  return count > 0 ? count : 0;
}

namespace {

// A missing block is an error, but a null pointer or a clipped copy still returns 0; bytes of
// buffer beyond the count stay unchanged.
QXError _copyOut(const NodeMapData* data, void* buffer, uint64_t address, int64_t n) {
  if (data == nullptr) return GENICAM_NOT_AVAILABLE;
  if (buffer == nullptr || data->data == nullptr) return 0;
  int64_t count = _dataTransferCount(*data, address, n);
  if (count > 0) std::memcpy(buffer, data->data + static_cast<uint32_t>(address), static_cast<size_t>(count));
  return 0;
}

QXError _copyIn(const NodeMapData* data, const void* buffer, uint64_t address, int64_t n) {
  if (data == nullptr) return GENICAM_NOT_AVAILABLE;
  if (buffer == nullptr || data->data == nullptr) return 0;
  int64_t count = _dataTransferCount(*data, address, n);
  // The chunk lies in an image buffer the camera service lent the node map.
  if (count > 0) {
    std::memcpy(const_cast<uint8_t*>(data->data) + static_cast<uint32_t>(address), buffer, static_cast<size_t>(count));
  }
  return 0;
}

}  // namespace

// The id comes from a value source that can itself fail, and that error is returned before any
// lookup.
QXError ChunkPort::read(void* buffer, uint64_t address, int64_t n) {
  int64_t id = 0;
  QXError result = chunkId.getValue(id);
  if (result != 0) return result;
  return _copyOut(nodeMap->findChunkData(static_cast<uint32_t>(id)), buffer, address, n);
}

QXError ChunkPort::write(const void* buffer, uint64_t address, int64_t n) {
  int64_t id = 0;
  QXError result = chunkId.getValue(id);
  if (result != 0) return result;
  return _copyIn(nodeMap->findChunkData(static_cast<uint32_t>(id)), buffer, address, n);
}

QXError EventPort::read(void* buffer, uint64_t address, int64_t n) {
  return _copyOut(nodeMap->findEventData(eventId), buffer, address, n);
}

QXError EventPort::write(const void* buffer, uint64_t address, int64_t n) {
  return _copyIn(nodeMap->findEventData(eventId), buffer, address, n);
}

}  // namespace QXC::GeniCam
