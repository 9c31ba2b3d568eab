// libFuzzer entry: bytes as one request record of the file agent's request
// pipe. A record that passes must ask for what the agent can do: a known
// kind, a path without a zero inside and within its field, a data length
// that fits the transfer buffer, a buffer, a position and a seek mode in range.
#include "../src/fileagentrecord.h"

#include <cstdlib>
#include <cstring>

using namespace orvanedrv;
using namespace QXC;

namespace {
void check(bool condition) {
  if (!condition) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileAgentRequest request;
  if (readFileRequest(data, size, &request) != RecordRefusal::kNone) return 0;
  const FileRequestData& r = request.record;
  check(size >= sizeof r);
  check(r.kind <= kFileRequestRemove);
  switch (r.kind) {
    case kFileRequestOpen:
      check(!request.path.empty() && request.path.size() <= sizeof r.pathName);
      check(std::memchr(request.path.data(), 0, request.path.size()) == nullptr);
      break;
    case kFileRequestRead:
    case kFileRequestReadAt:
    case kFileRequestWrite:
    case kFileRequestWriteAt:
      check(r.length() > 0 && r.length() <= kFileTransferBytes && r.buffer() != 0);
      if (r.kind == kFileRequestReadAt || r.kind == kFileRequestWriteAt) check(r.position() >= 0);
      break;
    case kFileRequestSeek: check(r.seekMode() <= 2); break;
    default: break;
  }
  return 0;
}
