// The file service: the exchange of file requests with the file agent of
// the calling process, one request in flight in the whole system. The
// Windows-file and memory-file objects send their requests through it.
#pragma once

#include "kernel/tasksync.h"
#include "krnl0lib/dataservices/filerequest.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"

#include <cstdint>

namespace QXC {

// The transport of one exchange with a registered agent: put the record
// into its request pipe, set the request event, wait for the reply event
// and take the reply (over the record) from its reply pipe. The agent's
// pipes carry it; 0 or the exchange's failure code.
using FileAgentTransport = int32_t (*)(const FileAgentRegistration& agent, FileRequestData* record);

class FileSvc final : public Service, public _SingleInstance<FileSvc> {
 public:
  FileSvc() : _SingleInstance<FileSvc>(this) {}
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

  static inline FileAgentTransport transport = nullptr;

  // Serialises every exchange with every agent.
  TaskMutex mutex;

 private:
  // unregistered: the code for a process without any or with an incomplete
  // registration (0 keeps the three codes apart).
  int32_t _exchange(FileRequestData* record, int32_t unregistered);
};

}  // namespace QXC
