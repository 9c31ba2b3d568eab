#include "krnl0lib/dataservices/filesvc.h"

#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "qxerror.h"

namespace QXC {

namespace {

constexpr int32_t kWaitForever = 0;
constexpr int32_t kNoProcess = QXERROR_INTERNAL;
constexpr int32_t kNoAgent = qxErrorCode(QXERROR_INTERNAL, 1);
constexpr int32_t kAgentIncomplete = qxErrorCode(QXERROR_INTERNAL, 2);

}  // namespace

FileSvc::~FileSvc() { mutex.close(); }

int32_t FileSvc::_exchange(FileRequestData* record, int32_t unregistered) {
  Process* process = Process::current();
  if (process == nullptr) return kNoProcess;
  const FileAgentRegistration* agent = process->fileAgent;
  if (agent == nullptr) return unregistered != 0 ? unregistered : kNoAgent;
  if (agent->replyEvent == 0 || agent->requestEvent == 0 || agent->replyPipe == 0 || agent->requestPipe == 0)
    return unregistered != 0 ? unregistered : kAgentIncomplete;
  // Copied: a new registration meanwhile does not change this exchange.
  const FileAgentRegistration reached = *agent;
  if (int32_t code = mutex.request(kWaitForever)) return code;
  const int32_t code = transport != nullptr ? transport(reached, record) : QXERROR_NOT_READY;
  mutex.release();
  return code;
}

int32_t FileSvc::openFileRequest(int32_t* phFile, const char* pathName, uint32_t mode, uint32_t maxSize,
                                 uint32_t flags) {
  FileRequestData record = _fileRequest(kFileRequestOpen);
  record.mode = mode;
  record.flags = flags;
  record.setPath(pathName);
  record.size = int64_t(int32_t(maxSize));
  if (int32_t code = _exchange(&record, kNoProcess)) return code;
  if (record.result != 0) return record.result;
  *phFile = record.file;
  return 0;
}

int32_t FileSvc::closeFileRequest(int32_t hFile, int64_t size) {
  {
    _HandleRef file = _referenceHandle(hFile);
    if (file.get() == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  }
  FileRequestData record = _fileRequest(kFileRequestCloseMemFile);
  record.file = hFile;
  record.size = size;
  if (int32_t code = _exchange(&record, kNoProcess)) return code;
  return record.result;
}

int32_t FileSvc::sendRequest(FileRequestData* request) { return _exchange(request, 0); }

}  // namespace QXC
