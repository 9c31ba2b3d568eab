/*
 * Carries file requests to the file agent registered for the calling process and brings back the
 * replies. A request passes through _exchange, which copies the registration under a spin lock and
 * takes the mutex, then through _agentExchange, which fills the request pipe, signals the agent
 * and reads the reply pipe. Replies are matched to requests by their order alone, so the
 * registration counts the replies still owed and a later exchange skips that many.
 */
#include "krnl0lib/dataservices/filesvc.h"

#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileagententries.h"
#include "krnl0lib/dataservices/pipeapi.h"
#include "krnl0lib/realtime/eventsvc.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/filesvc";
constexpr int32_t kWaitForever = 0;
constexpr int32_t kNoProcess = QXERROR_INTERNAL;
constexpr int32_t kNoAgent = qxErrorCode(QXERROR_INTERNAL, 1);
constexpr int32_t kAgentIncomplete = qxErrorCode(QXERROR_INTERNAL, 2);
constexpr int32_t kNoPipeMemory = qxErrorCode(QXERROR_INVALID_HANDLE, 1);
constexpr int32_t kAgentGone = QXERROR_DEVICE_GONE;

bool _complete(const FileAgentRegistration& agent) {
  return agent.replyEvent != 0 && agent.requestEvent != 0 && agent.replyPipe != 0 && agent.requestPipe != 0;
}

// A pipe of the agent whose items hold one record: no shorter, and no
// longer than the kernel keeps.
HeldPipe _recordPipe(int32_t handle) {
  HeldPipe pipe = _pipeOfHandle(handle);
  if (!pipe) return pipe;
  const int32_t itemSize = pipe->shape().itemSize;
  // _agentExchange moves whole items through arrays of kFileRequestKept bytes, so a longer item
  // could pass the array, and a shorter one could not hold a record.
  if (itemSize < int32_t(sizeof(FileRequestData)) || itemSize > kFileRequestKept) {
    _reportError(kNoPipeMemory, "Could not get pipe memory.", kSource, __LINE__);
    return HeldPipe();
  }
  return pipe;
}

}  // namespace

FileSvc::FileSvc() : _SingleInstance<FileSvc>(this) { _installFileAgentEntries(); }

FileSvc::~FileSvc() { mutex.close(); }

// The swap happens under registrations_, so a reader under that lock sees either the old or the
// new pointer. The caller may free the old one afterwards, which is why an exchange compares its
// saved pointer with process->fileAgent before using it.
FileAgentRegistration* FileSvc::replaceAgent(Process* process, FileAgentRegistration* agent) {
  const bool taken = registrations_.request();
  FileAgentRegistration* old = process->fileAgent;
  process->fileAgent = agent;
  if (taken) registrations_.release();
  return old;
}

bool FileSvc::_stillRegistered(Process* process, FileAgentRegistration* live) {
  const bool taken = registrations_.request();
  const bool still = process->fileAgent == live;
  if (taken) registrations_.release();
  return still;
}

int32_t FileSvc::_exchange(FileRequestData* record, int32_t unregistered, const Messages& messages) {
  Process* process = Process::current();
  if (process == nullptr) return kNoProcess;
  // Copied: a new registration meanwhile does not change this exchange.
  FileAgentRegistration reached;
  const bool taken = registrations_.request();
  FileAgentRegistration* live = process->fileAgent;
  if (live != nullptr) reached = *live;
  if (taken) registrations_.release();
  // A nonzero unregistered replaces both codes: openFileRequest and closeFileRequest pass
  // kNoProcess, while sendRequest passes 0 and gets kNoAgent or kAgentIncomplete.
  if (live == nullptr) return unregistered != 0 ? unregistered : kNoAgent;
  if (!_complete(reached)) return unregistered != 0 ? unregistered : kAgentIncomplete;
  if (int32_t code = mutex.request(kWaitForever)) return code;
  const int32_t code = _agentExchange(process, reached, live, record, messages);
  mutex.release();
  return code;
}

int32_t FileSvc::_agentExchange(Process* process, const FileAgentRegistration& agent,
                                FileAgentRegistration* live, FileRequestData* record, const Messages& messages) {
  // Zeroed, so the bytes after the record go out as zeros and not as old stack contents.
  uint8_t item[kFileRequestKept] = {};
  std::memcpy(item, record, sizeof *record);
  {
    HeldPipe request = _recordPipe(agent.requestPipe);
    const int32_t code = request ? _putPipeRecord(static_cast<HeldPipe&&>(request), item, kFileRequestKept) : kNoPipeMemory;
    if (code != 0) return _reportError(code, "%s", kSource, __LINE__, messages.putFailed);
  }
  // Signalled only after the record is in the pipe, so that the agent finds it when it wakes.
  QX_setEvent(agent.requestEvent | int32_t(QXF_NO_CHECK));

  // Replies of requests whose wait gave up come first: each is skipped.
  int32_t skip = 0;
  {
    const bool taken = registrations_.request();
    // live is followed only while it is still the process's registration; a replaced one may
    // already be freed, and skip then stays 0.
    if (process->fileAgent == live) skip = live->unanswered;
    if (taken) registrations_.release();
  }
  // Records that this request's reply is still owed, besides those not yet skipped. With 2 owed at
  // the start and 1 skipped before the timeout, skip is 1 and unanswered becomes 2.
  auto giveUp = [&](int32_t code) {
    const bool taken = registrations_.request();
    if (process->fileAgent == live) live->unanswered = skip + 1;
    if (taken) registrations_.release();
    return _reportError(code, "%s", kSource, __LINE__, messages.getFailed);
  };
  for (;;) {
    // The agent's reply has a limit; a removed registration or request pipe
    // means that no reply will come.
    int32_t slice = 0;
    // The count starts again after a round of skipped replies, so the limit holds for one wait and
    // not for the whole exchange.
    for (; slice < kFileAgentAnswerSlices; ++slice) {
      const int32_t code = QX_waitForEvent(agent.replyEvent, int32_t(QXF_NO_CHECK), kFileAgentWaitSlice);
      if (code == 0) break;
      if (code != QXERROR_TIMEOUT) return giveUp(code);
      if (!_stillRegistered(process, live) || !_pipeOfHandle(agent.requestPipe)) return giveUp(kAgentGone);
    }
    if (slice == kFileAgentAnswerSlices) {
      _reportError(QXERROR_TIMEOUT, "FileSvc; no answer from the file agent", kSource, __LINE__);
      return giveUp(QXERROR_TIMEOUT);
    }
    // One event may stand for several replies: take all that are there.
    bool skipped = false;
    for (;;) {
      HeldPipe reply = _recordPipe(agent.replyPipe);
      if (!reply) return giveUp(kNoPipeMemory);
      uint8_t got[kFileRequestKept] = {};
      const int32_t code = _getPipeRecord(static_cast<HeldPipe&&>(reply), got, kFileRequestKept);
      // With skip at 1 and one item in the pipe, the first pass takes it and brings skip to 0; the
      // second finds no data, and skipped sends the outer loop back to wait.
      if (code == QXERROR_NO_DATA && (skip > 0 || skipped)) break;  // the reply still to come
      // An event without a reply: nothing is owed later.
      if (code == QXERROR_NO_DATA) return _reportError(code, "%s", kSource, __LINE__, messages.getFailed);
      if (code != 0) return giveUp(code);
      if (skip > 0) {
        --skip;
        skipped = true;
        continue;
      }
      {
        const bool taken = registrations_.request();
        // The reply to this request is here and the older ones were taken before it, so nothing is
        // owed.
        if (process->fileAgent == live) live->unanswered = 0;
        if (taken) registrations_.release();
      }
      std::memcpy(record, got, sizeof *record);
      return 0;
    }
  }
}

int32_t FileSvc::openFileRequest(int32_t* phFile, const char* pathName, uint32_t mode, uint32_t maxSize,
                                 uint32_t flags) {
  FileRequestData record = _fileRequest(kFileRequestOpen);
  record.mode = mode;
  record.flags = flags;
  record.setPath(pathName);
  // The int32_t step extends the sign: 0xFFFFFFFF is sent as -1, 0x1000 as 4096.
  record.size = int64_t(int32_t(maxSize));
  const Messages messages{"FileSvc::openFileRequest; Failed to put FileRequestData",
                          "FileSvc::openFileRequest; Failed to get FileRequestData"};
  if (int32_t code = _exchange(&record, kNoProcess, messages)) return code;
  // The agent's own result counts only after the exchange succeeded; *phFile is written when both
  // are 0.
  if (record.result != 0) return record.result;
  *phFile = record.file;
  return 0;
}

int32_t FileSvc::closeFileRequest(int32_t hFile, int64_t size) {
  {
    // Only tests that the handle names an object: the reference ends with this block, before the
    // wait for the agent.
    _HandleRef file = _referenceHandle(hFile);
    if (file.get() == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  }
  FileRequestData record = _fileRequest(kFileRequestCloseMemFile);
  record.file = hFile;
  record.size = size;
  const Messages messages{"FileSvc::closeFileRequest; Failed to put FileRequestData",
                          "FileSvc::closeFileRequest; Failed to get FileRequestData"};
  if (int32_t code = _exchange(&record, kNoProcess, messages)) return code;
  return record.result;
}

int32_t FileSvc::sendRequest(FileRequestData* request) {
  const Messages messages{"FileSvc::sendRequest; failed to put FileRequestData",
                          "FileSvc::sendRequest; failed to get FileRequestData"};
  return _exchange(request, 0, messages);
}

}  // namespace QXC
