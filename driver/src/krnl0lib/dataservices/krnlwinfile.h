// A Windows file: open in the file agent, every operation a request to it;
// the data pass through a 4096-byte transfer buffer that both sides see.
#pragma once

#include "kernel/tasksync.h"
#include "krnl0lib/dataservices/filerequest.h"
#include "krnl0lib/dataservices/krnlfile.h"

#include <cstdint>

namespace QXC {

class KrnlWinFile final : public KrnlFile {
 public:
  static constexpr uint32_t kTransferBytes = 4096;

  // fileId: the agent's id of the open file. The transfer buffer is mapped
  // into the creating (agent) process.
  KrnlWinFile(int32_t type, const _string<char>& name, uint32_t flags, uint32_t fileId);
  ~KrnlWinFile() override;

  int32_t createObject() override;
  int32_t close(bool cutAtPosition) override;
  int32_t closeAndRemove() override;
  int32_t read(void* buffer, uint32_t length, uint32_t* pDone, uint32_t flags) override;
  int32_t write(const void* buffer, uint32_t length, uint32_t* pDone, uint32_t flags) override;
  int32_t readAt(int64_t position, void* buffer, uint32_t length, uint32_t* pDone) override;
  int32_t writeAt(int64_t position, const void* buffer, uint32_t length, uint32_t* pDone) override;
  int64_t seek(int64_t offset, int32_t mode, uint32_t flags) override;
  int64_t getSize(uint32_t flags) override;

  uint32_t fileId;
  uint64_t sysBuffer = 0;
  uint64_t appBuffer = 0;
  // One operation at a time uses the transfer buffer.
  TaskMutex transferLock;

 private:
  int32_t _read(uint32_t kind, int64_t position, void* buffer, uint32_t length, uint32_t* pDone);
  int32_t _write(uint32_t kind, int64_t position, const void* buffer, uint32_t length, uint32_t* pDone);
  // One request of kind for this file: 0, or the exchange's code reported
  // with message.
  int32_t _send(FileRequestData* request, const char* message);
  int32_t _closeAs(uint32_t kind, uint32_t flags, const char* message);
  void _freeBuffer();
};

}  // namespace QXC
