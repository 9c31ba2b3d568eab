// The file agent of an application: serves the kernel's requests for the
// process's Windows files. A thread per process takes each request record
// from the request pipe when the request event is set, does it with the
// process's own file calls, puts the completed record into the reply pipe
// and sets the reply event: one reply per request, in order. An open for
// reading only makes a memory file (classic 12, fileagentmemfile.h) where
// the file fits one; every other open makes a Windows file object in the
// kernel (classic 79) whose transfer buffer, mapped into this process,
// carries the data of reads and writes.
#include "OrvaneDrv.h"

#include "drivercall.h"
#include "fileagentmemfile.h"
#include "fileagentrecord.h"
#include "krnl0lib/dataservices/fileagententries.h"
#include "nt/mm.h"
#include "qxerror.h"
#include "win32/device_io.h"
#include "win32/files.h"
#include "win32/process.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace QXC;
using orvanedrv::FileAgentRequest;
using orvanedrv::RecordRefusal;

constexpr int32_t kSlice = 1000000;  // a wait of 100 ms, in 100 ns units
constexpr int32_t kTaskEvent = 0x4;  // QXF_KERNEL_EXEC: a real-time task waits on it
constexpr int32_t kPipeItems = 4;
constexpr int32_t kItemBytes = int32_t(sizeof(FileRequestData));
constexpr int32_t kItemRoom = kFileRequestKept;
constexpr int32_t kWaitTimedOut = QXERROR_TIMEOUT;

constexpr uint32_t kModeCreate = 0x01;
constexpr uint32_t kModeOpen = 0x02;
constexpr uint32_t kModeAppend = 0x04;
constexpr uint32_t kModeTruncate = 0x08;
constexpr uint32_t kModeRead = 0x10;
constexpr uint32_t kModeWrite = 0x20;
constexpr uint32_t kFlagExclusive = 0x00008000;

struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
  // The transfer buffer the file's first data request named: the only one
  // its later requests may name.
  uint64_t buffer = 0;
};

struct Agent {
  win32::Process* process = nullptr;
  int32_t requestPipe = 0, replyPipe = 0, requestEvent = 0, replyEvent = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::map<int32_t, OpenFile> files;  // by the agent's file id
  std::map<int32_t, orvanedrv::MemFileView> memFiles;  // by the kernel's handle
  int32_t nextId = 1;
};

std::mutex agentsLock;
auto* agents = new std::map<EPROCESS*, std::unique_ptr<Agent>>;

int32_t codeOfError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return QXERROR_FILE_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return QXERROR_ACCESS_FAILED;
    case ERROR_FILE_EXISTS: return QXERROR_ALREADY_IN_USE;
    case ERROR_NEGATIVE_SEEK: return QXERROR_FILE;
    default: return QXERROR_FAILED;
  }
}

// Device names ("\\.\X", "\\?\X") reach devices, not files: the agent
// serves files only.
bool namesADevice(const std::string& path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

void open(Agent& agent, FileAgentRequest& request) {
  FileRequestData& r = request.record;
  r.file = 0;
  if (namesADevice(request.path)) {
    r.result = QXERROR_ACCESS_FAILED;
    return;
  }
  const uint32_t mode = r.mode;
  DWORD access = 0;
  if ((mode & kModeRead) != 0) access |= GENERIC_READ;
  if ((mode & kModeWrite) != 0) access |= GENERIC_WRITE;
  const DWORD disposition = (mode & kModeCreate) == 0 ? OPEN_EXISTING : OPEN_ALWAYS;
  const DWORD share = (r.flags & kFlagExclusive) != 0 ? 0 : FILE_SHARE_READ;
  HANDLE handle = CreateFileA(request.path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    r.result = codeOfError(GetLastError());
    return;
  }
  LARGE_INTEGER none{};
  if ((mode & kModeTruncate) != 0 && (mode & kModeWrite) != 0) SetEndOfFile(handle);
  if ((mode & kModeAppend) != 0) SetFilePointerEx(handle, none, nullptr, FILE_END);
  if (orvanedrv::servesAsMemFile(mode, r.flags)) {
    orvanedrv::MemFileView view;
    const int32_t made = orvanedrv::makeMemFile(handle, mode, &view);
    if (made != 0) {
      agent.memFiles[made] = view;
      r.file = made;
      r.result = 0;
      return;
    }
  }
  const int32_t id = agent.nextId++;
  uint64_t words[1] = {uint32_t(id)};
  const int32_t code = orvanedrv::callDriverWords(QX_API_CODE_CLASSIC(kFileAgentSlotCreateWinFile), words, 1);
  if (code != 0) {
    CloseHandle(handle);
    r.result = code;
    return;
  }
  agent.files[id] = OpenFile{handle, request.path, 0};
  r.file = int32_t(words[0]);
  r.result = 0;
}

// The file's transfer buffer as the request names it, or null.
uint8_t* transferBuffer(OpenFile& file, const FileRequestData& r) {
  if (file.buffer == 0) file.buffer = r.buffer();
  return file.buffer == r.buffer() ? reinterpret_cast<uint8_t*>(uintptr_t(r.buffer())) : nullptr;
}

bool seekTo(HANDLE handle, int64_t position) {
  LARGE_INTEGER at;
  at.QuadPart = position;
  return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) != 0;
}

void transfer(OpenFile& file, FileRequestData& r) {
  uint8_t* buffer = transferBuffer(file, r);
  const int32_t length = r.length();
  r.setLength(0);
  if (buffer == nullptr) {
    r.result = QXERROR_INVALID_ADDRESS;
    return;
  }
  const bool at = r.kind == kFileRequestReadAt || r.kind == kFileRequestWriteAt;
  if (at && !seekTo(file.handle, r.position())) {
    r.result = codeOfError(GetLastError());
    return;
  }
  uint8_t chunk[orvanedrv::kFileTransferBytes];
  DWORD done = 0;
  if (r.kind == kFileRequestRead || r.kind == kFileRequestReadAt) {
    if (!ReadFile(file.handle, chunk, DWORD(length), &done, nullptr)) {
      r.result = codeOfError(GetLastError());
      return;
    }
    // The buffer is the kernel's mapping in this process: copied checked,
    // so a record that names something else fails instead of faulting.
    if (nt::copyToUser(buffer, chunk, done) != 0) {
      r.result = QXERROR_INVALID_ADDRESS;
      return;
    }
  } else {
    if (nt::copyFromUser(chunk, buffer, size_t(length)) != 0) {
      r.result = QXERROR_INVALID_ADDRESS;
      return;
    }
    if (!WriteFile(file.handle, chunk, DWORD(length), &done, nullptr)) {
      r.result = codeOfError(GetLastError());
      return;
    }
  }
  r.setLength(int32_t(done));
  r.result = 0;
}

// The kernel has unlocked the view before it asks: the view goes with the
// file. Memory files are read only, so the final size changes nothing.
void closeMemFile(Agent& agent, FileRequestData& r) {
  auto found = agent.memFiles.find(r.file);
  if (found == agent.memFiles.end()) {
    r.result = QXERROR_INVALID_HANDLE;
    return;
  }
  orvanedrv::closeMemFile(found->second);
  agent.memFiles.erase(found);
  r.result = 0;
}

void serve(Agent& agent, FileAgentRequest& request) {
  FileRequestData& r = request.record;
  if (r.kind == kFileRequestOpen) return open(agent, request);
  if (r.kind == kFileRequestCloseMemFile) return closeMemFile(agent, r);
  auto found = agent.files.find(r.file);
  if (found == agent.files.end()) {
    r.result = QXERROR_INVALID_HANDLE;
    return;
  }
  OpenFile& file = found->second;
  switch (r.kind) {
    case kFileRequestRead:
    case kFileRequestReadAt:
    case kFileRequestWrite:
    case kFileRequestWriteAt: return transfer(file, r);
    case kFileRequestSeek: {
      LARGE_INTEGER offset, now{};
      offset.QuadPart = r.seekOffset();
      const bool moved = SetFilePointerEx(file.handle, offset, &now, r.seekMode()) != 0;
      r.result = moved ? 0 : codeOfError(GetLastError());
      if (moved) r.setSeekOffset(now.QuadPart);
      return;
    }
    case kFileRequestGetSize: {
      LARGE_INTEGER size{};
      const bool known = GetFileSizeEx(file.handle, &size) != 0;
      r.result = known ? 0 : codeOfError(GetLastError());
      if (known) r.setPosition(size.QuadPart);
      return;
    }
    case kFileRequestClose:
    case kFileRequestRemove: {
      if (r.kind == kFileRequestClose && (r.flags & kFileRequestCut) != 0) SetEndOfFile(file.handle);
      CloseHandle(file.handle);
      r.result = 0;
      if (r.kind == kFileRequestRemove && !DeleteFileA(file.path.c_str())) r.result = codeOfError(GetLastError());
      agent.files.erase(found);
      return;
    }
    default: r.result = QXERROR_BAD_PARAMETER; return;
  }
}

void answer(Agent& agent, const uint8_t* item) {
  FileAgentRequest request;
  const RecordRefusal refusal = orvanedrv::readFileRequest(item, size_t(kItemBytes), &request);
  if (refusal != RecordRefusal::kNone) {
    std::memcpy(&request.record, item, sizeof request.record);
    request.record.result = QXERROR_BAD_PARAMETER;
    request.record.setLength(0);
  } else {
    serve(agent, request);
  }
  uint8_t reply[kItemRoom] = {};
  std::memcpy(reply, &request.record, sizeof request.record);
  ::QX_putPipe(agent.replyPipe, reply, 1, nullptr, 0);
  ::QX_setEvent(agent.replyEvent);
}

void agentThread(Agent* agent) {
  win32::ProcessThread in(*agent->process);
  while (!agent->stop.load()) {
    const int32_t code = ::QX_waitForEvent(agent->requestEvent, QX_FLAG_QUIET, kSlice);
    if (code == kWaitTimedOut) continue;
    if (code != 0) break;  // the event is gone: the driver was closed
    while (!agent->stop.load()) {
      uint8_t item[kItemRoom] = {};
      if (::QX_getPipe(agent->requestPipe, item, 1, nullptr, 0) != 0) break;
      answer(*agent, item);
    }
  }
}

void closeAgent(Agent& agent) {
  agent.stop = true;
  if (agent.thread.joinable()) agent.thread.join();
  for (auto& [id, file] : agent.files) CloseHandle(file.handle);
  agent.files.clear();
  // A memory file still open in the kernel may still have its view locked:
  // the view stays with the process's memory, only the Windows file closes.
  for (auto& [handle, view] : agent.memFiles) CloseHandle(view.handle);
  agent.memFiles.clear();
  if (agent.requestPipe != 0) ::QX_removePipe(agent.requestPipe);
  if (agent.replyPipe != 0) ::QX_removePipe(agent.replyPipe);
  if (agent.requestEvent != 0) ::QX_closeEvent(agent.requestEvent);
  if (agent.replyEvent != 0) ::QX_closeEvent(agent.replyEvent);
}

std::unique_ptr<Agent> takeAgent(EPROCESS* process) {
  std::lock_guard guard(agentsLock);
  auto it = agents->find(process);
  if (it == agents->end()) return nullptr;
  std::unique_ptr<Agent> agent = std::move(it->second);
  agents->erase(it);
  return agent;
}

}  // namespace

int32_t QX_enableFileAgent() {
  EPROCESS* process = win32::Process::current().kernel();
  {
    std::lock_guard guard(agentsLock);
    if (agents->count(process) != 0) return QXERROR_ALREADY_IN_USE;
  }
  auto agent = std::make_unique<Agent>();
  agent->process = &win32::Process::current();
  int32_t code = ::QX_createPipe(&agent->requestPipe, nullptr, kItemBytes, kPipeItems, 0, 0);
  if (code == 0) code = ::QX_createPipe(&agent->replyPipe, nullptr, kItemBytes, kPipeItems, 0, 0);
  if (code == 0) code = ::QX_createEvent(&agent->requestEvent, nullptr, 0);
  if (code == 0) code = ::QX_createEvent(&agent->replyEvent, nullptr, kTaskEvent);
  uint64_t words[4] = {uint32_t(agent->requestEvent), uint32_t(agent->replyEvent), uint32_t(agent->requestPipe),
                       uint32_t(agent->replyPipe)};
  if (code == 0) code = orvanedrv::callDriverWords(QX_API_CODE_CLASSIC(kFileAgentSlotRegister), words, 4);
  if (code != 0) {
    closeAgent(*agent);
    return code;
  }
  agent->thread = std::thread(&agentThread, agent.get());
  std::lock_guard guard(agentsLock);
  (*agents)[process] = std::move(agent);
  return 0;
}

int32_t QX_disableFileAgent() {
  std::unique_ptr<Agent> agent = takeAgent(win32::Process::current().kernel());
  if (agent == nullptr) return QXERROR_NOT_READY;
  uint64_t none[1] = {0};
  orvanedrv::callDriverWords(QX_API_CODE_CLASSIC(kFileAgentSlotUnregister), none, 0);
  closeAgent(*agent);
  return 0;
}

void orvanedrv::stopFileAgent(EPROCESS* process) {
  std::unique_ptr<Agent> agent = takeAgent(process);
  if (agent == nullptr) return;
  uint64_t none[1] = {0};
  orvanedrv::callDriverWords(QX_API_CODE_CLASSIC(kFileAgentSlotUnregister), none, 0);
  closeAgent(*agent);
}
