// The base of every file object (type 36): the operations that the file
// functions call, each kind implementing them on its own data.
#pragma once

#include "kernel/krnlobject.h"
#include "krnl0lib/dataservices/fileapi.h"

#include <cstdint>

namespace QXC {

class KrnlFile : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeFile;
  using KrnlHandle::KrnlHandle;

  int32_t init() override { return createObject(); }
  virtual int32_t createObject() { return 0; }

  virtual int32_t close(bool cutAtPosition) = 0;
  virtual int32_t closeAndRemove();
  virtual int32_t read(void* buffer, uint32_t length, uint32_t* pDone, uint32_t flags) = 0;
  virtual int32_t write(const void* buffer, uint32_t length, uint32_t* pDone, uint32_t flags) = 0;
  virtual int32_t readAt(int64_t position, void* buffer, uint32_t length, uint32_t* pDone) = 0;
  virtual int32_t writeAt(int64_t position, const void* buffer, uint32_t length, uint32_t* pDone) = 0;
  // The new position, or -1.
  virtual int64_t seek(int64_t offset, int32_t mode, uint32_t flags) = 0;
  // The size, or -1.
  virtual int64_t getSize(uint32_t flags) = 0;

  // Set by the first QX_closeFile.
  volatile uint8_t closeTaken = 0;
};

// The position that seek mode names from position and size, or -1 when it
// would be negative (or pass the largest position). Another mode keeps the
// position.
int64_t _seekTarget(int64_t position, int64_t size, int64_t offset, int32_t mode);

// The end of a transfer of length bytes at position, cut to limit; 0 or less
// when nothing of it lies below limit.
int64_t _transferCount(int64_t position, uint32_t length, int64_t limit);

}  // namespace QXC
