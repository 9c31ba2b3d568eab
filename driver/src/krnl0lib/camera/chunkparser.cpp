#include "krnl0lib/camera/chunkparser.h"

#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/genicam/nodemap.h"

namespace QXC {
namespace {

constexpr int64_t kTrailerBytes = 8;

}  // namespace

void ChunkParser::parse(const uint8_t* data, int32_t length, uint64_t) {
  clear();
  if (data == nullptr || length < kTrailerBytes) return;
  // Signed 64-bit positions: a length word of 0x80000000 or more is negative
  // and would move the walk forward; such a trailer ends it like one that
  // runs past the buffer's start.
  int64_t position = int64_t(length) - kTrailerBytes;
  while (position >= 0 && position < length) {
    const int32_t id = int32_t(_word(data + position));
    const int32_t chunkLength = int32_t(_word(data + position + 4));
    if (chunkLength < 0) break;
    position -= chunkLength;
    if (position < 0) break;
    {
      CameraGenicamLock lock(camera);
      registeredData_ = data;
      registeredLength_ = length;
      if (camera->nodeMap != nullptr) camera->nodeMap->putChunkData(uint32_t(id), data + position, chunkLength);
      chunkIds.insert(id);
    }
    position -= kTrailerBytes;
  }
}

void ChunkParser::clear() {
  CameraGenicamLock lock(camera);
  for (auto i = chunkIds.begin(); i != chunkIds.end(); i.increment()) {
    if (camera->nodeMap != nullptr) camera->nodeMap->eraseChunkData(uint32_t(*i));
  }
  chunkIds.clear();
  registeredData_ = nullptr;
  registeredLength_ = 0;
}

void ChunkParser::forget(const void* base, uint32_t size) {
  // The mutex is recursive: clear takes it again.
  CameraGenicamLock lock(camera);
  const auto at = reinterpret_cast<uintptr_t>(registeredData_);
  const auto start = reinterpret_cast<uintptr_t>(base);
  if (registeredData_ != nullptr && at < start + size && start < at + uintptr_t(registeredLength_)) clear();
}

uint32_t GevChunkParser::_word(const uint8_t* at) const {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

uint32_t U3VChunkParser::_word(const uint8_t* at) const {
  return uint32_t(at[3]) << 24 | uint32_t(at[2]) << 16 | uint32_t(at[1]) << 8 | at[0];
}

}  // namespace QXC
