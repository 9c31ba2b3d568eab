// The file object of a disk file: QX_openFile makes one when it is given a
// partition handle.
#pragma once

#include "cpl/string.h"
#include "krnl0lib/dataservices/diskfile.h"
#include "krnl0lib/dataservices/krnlfile.h"

#include <cstdint>

namespace QXC {

// A file object that owns one DiskFile and shares the FileSystem below it. Construction only
// stores the parameters; the disk is reached in createObject, which can return a code.
class KrnlDiskFile final : public KrnlFile {
 public:
  KrnlDiskFile(int32_t type, const _string<char>& name, uint32_t flags, const char* path, FileSystem* fileSystem,
               uint32_t mode, int64_t maxSize);
  ~KrnlDiskFile() override;

  int32_t createObject() override;
  int32_t close(bool cutAtPosition) override;
  int32_t closeAndRemove() override;
  int32_t read(void* buffer, uint32_t length, uint32_t* pDone, uint32_t flags) override;
  int32_t write(const void* buffer, uint32_t length, uint32_t* pDone, uint32_t flags) override;
  int32_t readAt(int64_t position, void* buffer, uint32_t length, uint32_t* pDone) override;
  int32_t writeAt(int64_t position, const void* buffer, uint32_t length, uint32_t* pDone) override;
  int64_t seek(int64_t offset, int32_t mode, uint32_t flags) override;
  int64_t getSize(uint32_t flags) override;

  // Null before createObject, after a failed open and after a successful close or removal.
  DiskFile* file = nullptr;
  // An own copy, because createObject opens the file from it after the constructor has returned.
  _string<char> path;
  FileSystem* fileSystem;  // referenced
  uint32_t mode;
  int64_t maxSize;

 private:
  // Releases file and clears the pointer, so a second call, as from the destructor after a close,
  // does nothing.
  void _dropFile();
};

}  // namespace QXC
