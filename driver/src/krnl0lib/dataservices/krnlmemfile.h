// A memory file: the file agent's view of a file in the application,
// locked into system space; reads and writes are copies in the view. The
// agent makes it while it serves an open request, and the close tells the
// agent the final size.
#pragma once

#include "krnl0lib/dataservices/krnlfile.h"
#include "nt/mm.h"

#include <cstdint>

namespace QXC {

class KrnlMemFile final : public KrnlFile {
 public:
  // viewRecord: the agent's record (in the agent's memory) whose 64-bit field
  // at byte 64 is the view address; size: the file's current size; capacity:
  // the view's size; mode: the QX_FILE_ bits.
  KrnlMemFile(int32_t type, const _string<char>& name, uint32_t flags, uint64_t viewRecord, int64_t size,
              int64_t capacity, uint32_t mode);
  ~KrnlMemFile() override;

  static constexpr uint64_t kViewAddressOffset = 64;

  int32_t createObject() override;
  void cleanup() override;
  int32_t close(bool cutAtPosition) override;
  int32_t read(void* buffer, uint32_t length, uint32_t* pDone, uint32_t flags) override;
  int32_t write(const void* buffer, uint32_t length, uint32_t* pDone, uint32_t flags) override;
  int32_t readAt(int64_t position, void* buffer, uint32_t length, uint32_t* pDone) override;
  int32_t writeAt(int64_t position, const void* buffer, uint32_t length, uint32_t* pDone) override;
  int64_t seek(int64_t offset, int32_t mode, uint32_t flags) override;
  int64_t getSize(uint32_t flags) override { return size; }

  int64_t position = 0;
  int64_t size;
  int64_t capacity;
  int64_t finalSize;
  uint32_t mode;
  uint64_t viewRecord;
  uint8_t writable;
  uint8_t readable;
  uint64_t sysAddress = 0;
  MDL* mdl = nullptr;

 private:
  // Unregisters the locked view, unlocks it and frees the MDL.
  void _unlock();
};

}  // namespace QXC
