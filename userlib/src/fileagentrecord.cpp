/*
 * Copies one raw request into an aligned record and then checks the fields its kind uses,
 * answering the first refusal met or kNone. The path is set only for an open that passes; for
 * other kinds it is left empty.
 */
#include "fileagentrecord.h"

#include <cstring>

namespace orvanedrv {

using namespace QXC;

RecordRefusal readFileRequest(const uint8_t* bytes, size_t size, FileAgentRequest* out) {
  if (bytes == nullptr || size < sizeof(FileRequestData)) return RecordRefusal::kShort;
  FileRequestData& r = out->record;
  std::memcpy(&r, bytes, sizeof r);
  out->path.clear();
  switch (r.kind) {
    case kFileRequestOpen: {
      // A path of 260 bytes comes without its zero.
      const size_t length = strnlen(r.pathName, sizeof r.pathName);
      if (length == 0) return RecordRefusal::kPath;
      out->path.assign(r.pathName, length);
      return RecordRefusal::kNone;
    }
    case kFileRequestReadAt:
    case kFileRequestWriteAt:
      if (r.position() < 0) return RecordRefusal::kPosition;
      [[fallthrough]];
    case kFileRequestRead:
    case kFileRequestWrite:
      // The positioned kinds fall through to here, so a write at position -1 is kPosition, while
      // 4097 bytes at position 0 give kLength; 1 to 4096 bytes pass.
      if (r.length() <= 0 || r.length() > kFileTransferBytes) return RecordRefusal::kLength;
      if (r.buffer() == 0) return RecordRefusal::kBuffer;
      return RecordRefusal::kNone;
    case kFileRequestSeek:
      if (r.seekMode() > 2) return RecordRefusal::kSeekMode;
      return RecordRefusal::kNone;
    case kFileRequestCloseMemFile:
    case kFileRequestGetSize:
    case kFileRequestClose:
    case kFileRequestRemove: return RecordRefusal::kNone;
    default: return RecordRefusal::kKind;
  }
}

}  // namespace orvanedrv
