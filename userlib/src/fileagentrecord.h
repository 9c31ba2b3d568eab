// The file agent's reading of one request record from the kernel: the
// record is taken as outside input, every field the request's kind uses is
// checked before the agent acts on it.
#pragma once

#include "krnl0lib/dataservices/filerequest.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanedrv {

// The most a data request moves: the file's transfer buffer.
constexpr int32_t kFileTransferBytes = 4096;

struct FileAgentRequest {
  QXC::FileRequestData record;  // as it came, for the reply
  std::string path;             // open: at most 260 bytes, no zero inside
};

enum class RecordRefusal {
  kNone,
  kShort,        // fewer bytes than a record
  kKind,         // no request kind
  kPath,         // open without a path
  kLength,       // a data request of no bytes or more than the transfer buffer
  kBuffer,       // a data request without a buffer
  kPosition,     // a negative position
  kSeekMode,     // no seek mode
};

// The request in bytes (size of them), into *out when it passes.
RecordRefusal readFileRequest(const uint8_t* bytes, size_t size, FileAgentRequest* out);

}  // namespace orvanedrv
