// The record that the kernel and the application's file agent exchange
// through the agent's two pipes: byte-packed, little-endian, its layout
// shared with the agent. Fields a kind does not use mean nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QXC {

enum FileRequestKind : uint32_t {
  kFileRequestOpen = 0,
  kFileRequestCloseMemFile = 1,
  kFileRequestRead = 2,
  kFileRequestReadAt = 3,
  kFileRequestWrite = 4,
  kFileRequestWriteAt = 5,
  kFileRequestSeek = 6,
  kFileRequestGetSize = 7,
  kFileRequestClose = 8,
  kFileRequestRemove = 9,
};

constexpr int32_t kFileRequestPathBytes = 260;
// Bytes the kernel keeps for one record: the pipes' items lie between the
// record's size and this.
constexpr int32_t kFileRequestKept = 560;
// The close flag that asks for a cut at the current position.
constexpr uint32_t kFileRequestCut = 4;

#pragma pack(push, 1)
struct FileRequestData {
  uint32_t kind;
  uint32_t mode;
  uint32_t flags;
  int32_t file;
  char pathName[kFileRequestPathBytes];
  int32_t result;
  int64_t size;
  // From byte 288 the fields overlap by kind: the position (read at, write
  // at, get size), or the seek mode with its offset; then the transfer
  // buffer and the length.
  uint8_t tail[20];

  static constexpr size_t kPosition = 288;
  static constexpr size_t kSeekMode = 288;
  static constexpr size_t kSeekOffset = 292;
  static constexpr size_t kBuffer = 296;
  static constexpr size_t kLength = 304;

  int64_t position() const { return _get<int64_t>(kPosition); }
  void setPosition(int64_t value) { _set(kPosition, value); }
  uint32_t seekMode() const { return _get<uint32_t>(kSeekMode); }
  void setSeekMode(uint32_t value) { _set(kSeekMode, value); }
  int64_t seekOffset() const { return _get<int64_t>(kSeekOffset); }
  void setSeekOffset(int64_t value) { _set(kSeekOffset, value); }
  uint64_t buffer() const { return _get<uint64_t>(kBuffer); }
  void setBuffer(uint64_t value) { _set(kBuffer, value); }
  int32_t length() const { return _get<int32_t>(kLength); }
  void setLength(int32_t value) { _set(kLength, value); }

  // The path copied up to its zero, the rest zeros; 260 bytes or more are
  // cut to 260 without a zero.
  void setPath(const char* path);

 private:
  template <typename T>
  T _get(size_t offset) const {
    T value;
    std::memcpy(&value, tail + (offset - 288), sizeof value);
    return value;
  }
  template <typename T>
  void _set(size_t offset, T value) {
    std::memcpy(tail + (offset - 288), &value, sizeof value);
  }
};
#pragma pack(pop)
static_assert(sizeof(FileRequestData) == 308);
static_assert(offsetof(FileRequestData, file) == 12);
static_assert(offsetof(FileRequestData, pathName) == 16);
static_assert(offsetof(FileRequestData, result) == 276);
static_assert(offsetof(FileRequestData, size) == 280);
static_assert(offsetof(FileRequestData, tail) == 288);

inline void FileRequestData::setPath(const char* path) {
  std::memset(pathName, 0, sizeof pathName);
  if (path == nullptr) return;
  const size_t length = strnlen(path, sizeof pathName);
  std::memcpy(pathName, path, length);
}

// A record with every field zero.
inline FileRequestData _fileRequest(uint32_t kind) {
  FileRequestData request;
  std::memset(&request, 0, sizeof request);
  request.kind = kind;
  return request;
}

}  // namespace QXC
