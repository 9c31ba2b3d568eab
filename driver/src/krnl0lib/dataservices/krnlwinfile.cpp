/*
 * Implements a file object whose file is held by the agent in the application. Each operation
 * becomes a FileRequestData that _send passes to FileSvc, and the reply overwrites the request.
 * File bytes do not travel in the record: they pass through one buffer mapped for both the
 * application and the kernel. transferLock keeps that buffer for one read or write at a time, and
 * a close takes the same lock before freeing it.
 */
#include "krnl0lib/dataservices/krnlwinfile.h"

#include "cpl/errorreport.h"
#include "kksyslib/sysmemory.h"
#include "krnl0lib/dataservices/filesvc.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/krnlwinfile";
constexpr int32_t kWaitForever = 0;
constexpr int32_t kNoBuffer = qxErrorCode(QXERROR_NO_MEMORY, 1);
constexpr const char* kReadFailed = "FileSvc::readFileRequest; Failed to send file request";
constexpr const char* kWriteFailed = "FileSvc::writeFileRequest; Failed to send file request";
constexpr const char* kWriteAtFailed = "FileSvc::writeAtFileRequest; Failed to send file request";
constexpr const char* kSeekFailed = "FileSvc::seekFileRequest; Failed to send file request";

// The reply's count, kept inside the chunk asked for: no copy passes the
// transfer buffer or the caller's buffer.
uint32_t _replyCount(const FileRequestData& reply, uint32_t asked) {
  // The count comes from the agent and is signed. With 4096 asked for, a reply of -5 gives 0 and
  // one of 5000 gives 4096.
  const int32_t count = reply.length();
  if (count <= 0) return 0;
  return uint32_t(count) < asked ? uint32_t(count) : asked;
}

// Holds the transfer lock for a scope and gives it back on every way out, but only when the
// request succeeded; code tells which.
class _TransferHold {
 public:
  explicit _TransferHold(TaskMutex& mutex) : mutex_(mutex), code_(mutex.request(kWaitForever)) {}
  ~_TransferHold() {
    if (code_ == 0) mutex_.release();
  }
  int32_t code() const { return code_; }

 private:
  TaskMutex& mutex_;
  int32_t code_;
};

}  // namespace

KrnlWinFile::KrnlWinFile(int32_t type, const _string<char>& name, uint32_t flags, uint32_t fileId)
    : KrnlFile(type, name, flags), fileId(fileId) {}

KrnlWinFile::~KrnlWinFile() {
  // Does nothing when a close has already freed the buffer.
  _freeBuffer();
  transferLock.close();
}

int32_t KrnlWinFile::createObject() {
  void* app = nullptr;
  void* sys = nullptr;
  if (!_allocMappedMem(&app, &sys, kTransferBytes)) return _reportError(kNoBuffer, "Failed to allocate buffer", kSource, __LINE__);
  // One buffer under two addresses: appBuffer goes into requests for the agent, sysBuffer is the
  // one used for copies here.
  appBuffer = uint64_t(uintptr_t(app));
  sysBuffer = uint64_t(uintptr_t(sys));
  return 0;
}

void KrnlWinFile::_freeBuffer() {
  if (sysBuffer == 0) return;
  _freeMappedMem(reinterpret_cast<void*>(uintptr_t(sysBuffer)));
  sysBuffer = 0;
  appBuffer = 0;
}

// Returns only whether the exchange worked. The agent's verdict is in request->result, which
// callers must test separately, and only after a 0 from here.
int32_t KrnlWinFile::_send(FileRequestData* request, const char* message) {
  request->file = int32_t(fileId);
  FileSvc* service = FileSvc::instance();
  const int32_t code = service != nullptr ? service->sendRequest(request) : QXERROR_NOT_READY;
  if (code != 0) return _reportError(code, "%s", kSource, __LINE__, message);
  return 0;
}

int32_t KrnlWinFile::_read(uint32_t kind, int64_t position, void* buffer, uint32_t length, uint32_t* pDone) {
  uint32_t total = 0;
  int32_t code = 0;
  _TransferHold hold(transferLock);
  if (hold.code() != 0) code = hold.code();
  // sysBuffer is tested under the lock, because _closeAs clears it under the same lock. A length
  // of two buffers and 10 bytes goes as two full chunks and one of 10.
  while (code == 0 && total < length && sysBuffer != 0) {
    const uint32_t chunk = length - total < kTransferBytes ? length - total : kTransferBytes;
    FileRequestData request = _fileRequest(kind);
    // Only the kind with a position carries one, moved on by what is already done; a plain read
    // sends none.
    if (kind == kFileRequestReadAt) request.setPosition(position + int64_t(total));
    request.setBuffer(appBuffer);
    request.setLength(int32_t(chunk));
    code = _send(&request, kReadFailed);
    if (code != 0) break;
    if (request.result != 0) {
      code = request.result;
      break;
    }
    const uint32_t got = _replyCount(request, chunk);
    std::memcpy(static_cast<uint8_t*>(buffer) + total, reinterpret_cast<const void*>(uintptr_t(sysBuffer)), got);
    total += got;
    // A chunk that comes back short marks the end of the data, so no further request is sent.
    if (got < chunk) break;
  }
  // Set on failure too: the bytes of the chunks before the failing one are in the caller's buffer
  // and are counted.
  if (pDone != nullptr) *pDone = total;
  return code;
}

int32_t KrnlWinFile::_write(uint32_t kind, int64_t position, const void* buffer, uint32_t length, uint32_t* pDone) {
  uint32_t total = 0;
  uint32_t sent = 0;
  int32_t code = 0;
  _TransferHold hold(transferLock);
  if (hold.code() != 0) code = hold.code();
  while (code == 0 && sent < length && sysBuffer != 0) {
    const uint32_t chunk = length - sent < kTransferBytes ? length - sent : kTransferBytes;
    // The bytes must be in the shared buffer before the request goes out, as the agent works on
    // them during _send.
    std::memcpy(reinterpret_cast<void*>(uintptr_t(sysBuffer)), static_cast<const uint8_t*>(buffer) + sent, chunk);
    FileRequestData request = _fileRequest(kind);
    if (kind == kFileRequestWriteAt) request.setPosition(position + int64_t(sent));
    request.setBuffer(appBuffer);
    request.setLength(int32_t(chunk));
    code = _send(&request, kind == kFileRequestWriteAt ? kWriteAtFailed : kWriteFailed);
    if (code != 0) break;
    if (request.result != 0) {
      code = request.result;
      break;
    }
    // total adds up what the replies report, while sent moves through the caller's buffer by whole
    // chunks; the caller is given total.
    total += _replyCount(request, chunk);
    sent += chunk;
  }
  if (pDone != nullptr) *pDone = total;
  return code;
}

int32_t KrnlWinFile::read(void* buffer, uint32_t length, uint32_t* pDone, uint32_t) {
  return _read(kFileRequestRead, 0, buffer, length, pDone);
}

int32_t KrnlWinFile::readAt(int64_t position, void* buffer, uint32_t length, uint32_t* pDone) {
  return _read(kFileRequestReadAt, position, buffer, length, pDone);
}

int32_t KrnlWinFile::write(const void* buffer, uint32_t length, uint32_t* pDone, uint32_t) {
  return _write(kFileRequestWrite, 0, buffer, length, pDone);
}

int32_t KrnlWinFile::writeAt(int64_t position, const void* buffer, uint32_t length, uint32_t* pDone) {
  return _write(kFileRequestWriteAt, position, buffer, length, pDone);
}

int64_t KrnlWinFile::seek(int64_t offset, int32_t mode, uint32_t) {
  FileRequestData request = _fileRequest(kFileRequestSeek);
  request.setSeekMode(uint32_t(mode));
  request.setSeekOffset(offset);
  // The result is looked at only when the exchange succeeded, since without a reply the record
  // still holds the request.
  if (_send(&request, kSeekFailed) != 0 || request.result != 0) return -1;
  return request.seekOffset() < 0 ? -1 : request.seekOffset();
}

int64_t KrnlWinFile::getSize(uint32_t) {
  FileRequestData request = _fileRequest(kFileRequestGetSize);
  if (_send(&request, kSeekFailed) != 0 || request.result != 0) return -1;
  // The reply brings the size in its position field; a negative one becomes -1.
  return request.position() < 0 ? -1 : request.position();
}

int32_t KrnlWinFile::_closeAs(uint32_t kind, uint32_t flags, const char* message) {
  {
    // Freed only when no transfer still uses it.
    _TransferHold hold(transferLock);
    _freeBuffer();
  }
  // The request is sent after the hold has ended, so transferLock is not kept during the wait for
  // the agent.
  FileRequestData request = _fileRequest(kind);
  request.flags = flags;
  if (int32_t code = _send(&request, message)) return code;
  return request.result;
}

int32_t KrnlWinFile::close(bool cutAtPosition) {
  // The cut is left to the agent, which learns of it by a flag; no size is sent, unlike the close
  // of a memory file.
  return _closeAs(kFileRequestClose, cutAtPosition ? kFileRequestCut : 0,
                  "FileSvc::closeAlternativeFileRequest; Failed to send file request");
}

int32_t KrnlWinFile::closeAndRemove() {
  return _closeAs(kFileRequestRemove, 0, "FileSvc::removeAlternativeFileRequest; Failed to send file request");
}

}  // namespace QXC
