#include "krnl0lib/dataservices/xmlfileread.h"

#include "cpl/errorreport.h"
#include "cpl/blockalloc.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "krnl0lib/dataservices/xmllimits.h"
#include "qxerror.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/dataservices/xmlfileread";
constexpr int32_t kQuiet = int32_t(QXF_NO_CHECK);

// The end-of-file family of results.
bool _isEndOfFile(int32_t code) { return qxErrorIs(code, QXERROR_FILE); }

// The file's size: seek to its end, read the position, seek back.
int32_t _sizeOf(int32_t hFile, int64_t* size) {
  int32_t code = QX_setFileOffset(hFile, 0, QX_FILE_END, kQuiet);
  if (code == 0) code = QX_getFileOffset(hFile, size, kQuiet);
  if (code == 0) code = QX_setFileOffset(hFile, 0, QX_FILE_BEGIN, kQuiet);
  return code;
}
}  // namespace

int32_t _readWholeFile(int32_t hPartition, const _string<char>& path, uint8_t** bytes, int32_t* size) {
  *bytes = nullptr;
  *size = 0;
  int32_t hFile = 0;
  int32_t code = QX_openFile(&hFile, hPartition, path.c_str(), int32_t(QX_FILE_OPEN | QX_FILE_READ), 0,
                             int32_t(QXF_ALTERNATIVE) | kQuiet);
  if (code != 0) return _reportError(code, "Failed to open XML file", kSource, __LINE__);
  int64_t length = -1;
  code = _sizeOf(hFile, &length);
  if (code == 0 && length < 0) code = QXERROR_FILE;
  if (code != 0) {
    QX_closeFile(hFile, kQuiet);
    return _reportError(code, "Failed to seek XML file", kSource, __LINE__);
  }
  // The size comes from the file's side: a text past the reader's bound is
  // refused before anything is allocated for it.
  if (length > kMaxXmlTextBytes) {
    QX_closeFile(hFile, kQuiet);
    return _reportError(QXERROR_BAD_VALUE, "Could not parse XML file", kSource, __LINE__);
  }
  auto* buffer = static_cast<uint8_t*>(_allocBlock(length > 0 ? size_t(length) : 1));
  if (buffer == nullptr) {
    QX_closeFile(hFile, kQuiet);
    return _reportError(QXERROR_NO_MEMORY, "Failed to read XML file", kSource, __LINE__);
  }
  int64_t done = 0;
  while (done < length) {
    int32_t got = 0;
    code = QX_readFile(hFile, buffer + done, int32_t(length - done), &got, kQuiet);
    if (_isEndOfFile(code)) break;
    if (code != 0) {
      _freeBlock(buffer);
      QX_closeFile(hFile, kQuiet);
      return _reportError(code, "Failed to read XML file", kSource, __LINE__);
    }
    // A read that brings nothing ends it: the file is shorter than it said.
    if (got <= 0 || got > length - done) break;
    done += got;
  }
  QX_closeFile(hFile, kQuiet);
  *bytes = buffer;
  *size = int32_t(done);
  return 0;
}

}  // namespace QXC
