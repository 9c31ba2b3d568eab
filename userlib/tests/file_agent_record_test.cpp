// The file agent's check of the request records it takes from the kernel's
// pipe: each field a kind uses, at its edges.
#include "../src/fileagentrecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orvanedrv;
using namespace QXC;

// Builds request records field by field, hands them to readFileRequest as raw bytes with a size,
// and compares the refusal it returns. The helpers start from _fileRequest(kind) and fill in what
// that kind needs. The defaults of data() form an acceptable transfer, so a row changes just the
// field it is about.
FileRequestData data(uint32_t kind, int32_t length = 4096, uint64_t buffer = 0x10000, int64_t position = 0) {
  FileRequestData r = _fileRequest(kind);
  r.setLength(length);
  r.setBuffer(buffer);
  r.setPosition(position);
  return r;
}

// Takes a plain number so that a mode past the last valid one, 2, can be built too.
FileRequestData seek(uint32_t mode) {
  FileRequestData r = _fileRequest(kFileRequestSeek);
  r.setSeekMode(mode);
  return r;
}

// Copies no terminator and cuts the path at the field's size, so a long path fills all 260 bytes
// without a zero.
FileRequestData open(const std::string& path) {
  FileRequestData r = _fileRequest(kFileRequestOpen);
  std::memcpy(r.pathName, path.data(), std::min(path.size(), sizeof r.pathName));
  return r;
}

TEST(FileAgentRecord, EachKindIsCheckedOnTheFieldsItUses) {
  struct Case {
    const char* what;
    FileRequestData record;
    RecordRefusal expected;
  };
  // Each refused row has one bad field, so the expected reason is unambiguous. The limits are met
  // from both sides: 4096 bytes pass and 4097 do not, mode 2 passes and 3 does not.
  const Case cases[] = {
      {"an open", open("C:\\a.txt"), RecordRefusal::kNone},
      {"an open of 260 bytes without a zero", open(std::string(260, 'p')), RecordRefusal::kNone},
      {"an open without a path", open(""), RecordRefusal::kPath},
      {"a read of the whole buffer", data(kFileRequestRead), RecordRefusal::kNone},
      {"a read past the buffer", data(kFileRequestRead, 4097), RecordRefusal::kLength},
      {"a write of nothing", data(kFileRequestWrite, 0), RecordRefusal::kLength},
      {"a write of a negative count", data(kFileRequestWrite, -1), RecordRefusal::kLength},
      {"a read without a buffer", data(kFileRequestRead, 10, 0), RecordRefusal::kBuffer},
      {"a read at a negative position", data(kFileRequestReadAt, 10, 0x10000, -1), RecordRefusal::kPosition},
      {"a write at the largest position", data(kFileRequestWriteAt, 10, 0x10000, INT64_MAX), RecordRefusal::kNone},
      {"a seek from the end", seek(2), RecordRefusal::kNone},
      {"a seek of no mode", seek(3), RecordRefusal::kSeekMode},
      {"a size", _fileRequest(kFileRequestGetSize), RecordRefusal::kNone},
      {"a close", _fileRequest(kFileRequestClose), RecordRefusal::kNone},
      {"a remove", _fileRequest(kFileRequestRemove), RecordRefusal::kNone},
      {"a kind past the last", _fileRequest(10), RecordRefusal::kKind},
      {"a kind of all ones", _fileRequest(0xFFFFFFFFu), RecordRefusal::kKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh request for each row keeps one row's result out of the next.
    FileAgentRequest request;
    EXPECT_EQ(readFileRequest(reinterpret_cast<const uint8_t*>(&c.record), sizeof c.record, &request), c.expected);
  }
  FileAgentRequest request;
  // The table checks only that a full field is accepted. This checks what is read from it: 300
  // bytes are cut to 260, and reading must stop there without a zero to end it.
  const FileRequestData full = open(std::string(300, 'q'));
  ASSERT_EQ(readFileRequest(reinterpret_cast<const uint8_t*>(&full), sizeof full, &request), RecordRefusal::kNone);
  EXPECT_EQ(request.path, std::string(260, 'q')) << "the path stays inside its field";
}

TEST(FileAgentRecord, AnItemShorterThanARecordIsRefused) {
  const FileRequestData r = _fileRequest(kFileRequestGetSize);
  FileAgentRequest request;
  // One byte missing is enough, even for a kind that needs no path or transfer fields.
  EXPECT_EQ(readFileRequest(reinterpret_cast<const uint8_t*>(&r), sizeof r - 1, &request), RecordRefusal::kShort);
  // The size claims a whole record, so the null pointer alone must cause the refusal.
  EXPECT_EQ(readFileRequest(nullptr, sizeof r, &request), RecordRefusal::kShort);
}

}  // namespace
