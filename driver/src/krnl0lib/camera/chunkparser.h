// Chunk data in a received buffer: walked from the buffer's end, every
// chunk's data followed by an 8-byte trailer (chunk id, data length). Each
// chunk found is entered into the camera's node map, so that its chunk
// features read their values from the application's buffer.
#pragma once

#include "ktree.h"

#include <cstdint>

namespace QXC {

class KrnlCameraDevice;

class ChunkParser {
 public:
  explicit ChunkParser(KrnlCameraDevice* camera) : camera(camera) {}
  // Forgets the registrations without touching the node map: the node map
  // has gone with the camera's close by then.
  virtual ~ChunkParser() = default;
  ChunkParser(const ChunkParser&) = delete;
  ChunkParser& operator=(const ChunkParser&) = delete;

  // Registers the chunks of the buffer at data, length bytes long (clearing
  // those of the previous buffer first). blockId is not used.
  virtual void parse(const uint8_t* data, int32_t length, uint64_t blockId);
  // Removes the registrations of the previous buffer.
  virtual void clear();
  // Removes them when they point into the size bytes at base: that buffer
  // is about to be freed.
  void forget(const void* base, uint32_t size);

  _Set<int32_t> chunkIds;
  KrnlCameraDevice* camera;  // not owned

 protected:
  // The bytes the registrations point into; under the genicam mutex.
  const uint8_t* registeredData_ = nullptr;
  int32_t registeredLength_ = 0;

  // The trailer's words in the transport's byte order.
  virtual uint32_t _word(const uint8_t* at) const = 0;
};

// GigE Vision: trailers in network byte order.
class GevChunkParser : public ChunkParser {
 public:
  using ChunkParser::ChunkParser;

 protected:
  uint32_t _word(const uint8_t* at) const override;
};

// USB3 Vision: trailers in little-endian byte order.
class U3VChunkParser : public ChunkParser {
 public:
  using ChunkParser::ChunkParser;

 protected:
  uint32_t _word(const uint8_t* at) const override;
};

}  // namespace QXC
