// The file service: the exchange of file requests with the file agent of
// the calling process, one request in flight in the whole system. The
// Windows-file and memory-file objects send their requests through it.
#pragma once

#include "kernel/tasksync.h"
#include "klock.h"
#include "krnl0lib/dataservices/filerequest.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"

#include <cstdint>

namespace QXC {

// The agent's reply is looked for every slice (in the tasks' units of
// 100 ns: 100 ms) and given up after 10 s.
constexpr int32_t kFileAgentWaitSlice = 1000000;
constexpr int32_t kFileAgentAnswerSlices = 100;

class FileSvc final : public Service, public _SingleInstance<FileSvc> {
 public:
  FileSvc();
  ~FileSvc() override;
  const char* getName() const override { return "FileSvc"; }

  // Kind 0: the reply's handle into *phFile. The exchange's code, else the
  // reply's result.
  int32_t openFileRequest(int32_t* phFile, const char* pathName, uint32_t mode, uint32_t maxSize, uint32_t flags);
  // Kind 1, for memory file hFile with its final size.
  int32_t closeFileRequest(int32_t hFile, int64_t size);
  // Kinds 2 to 9: the reply overwrites request; 0 or the exchange's code
  // (the reply's own result is the caller's to read).
  int32_t sendRequest(FileRequestData* request);

  // Stores agent (or none) as process's registration and hands back the
  // one it replaces, for the caller to free.
  FileAgentRegistration* replaceAgent(Process* process, FileAgentRegistration* agent);

  // Serialises every exchange with every agent.
  TaskMutex mutex;

 private:
  struct Messages {
    const char* putFailed;
    const char* getFailed;
  };
  // unregistered: the code for a process without any or with an incomplete
  // registration (0 keeps the three codes apart).
  int32_t _exchange(FileRequestData* record, int32_t unregistered, const Messages& messages);
  // The registration's pipes and events carry it; the caller holds mutex.
  int32_t _agentExchange(Process* process, const FileAgentRegistration& agent, FileAgentRegistration* live,
                         FileRequestData* record, const Messages& messages);
  // False when process's registration is no longer live.
  bool _stillRegistered(Process* process, FileAgentRegistration* live);

  // Guards the processes' registrations, which the agents' threads replace
  // while tasks read them.
  SpinLock registrations_;
};

}  // namespace QXC
