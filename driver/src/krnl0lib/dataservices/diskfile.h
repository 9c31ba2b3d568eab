// A disk file: one file node of a partition's file system, opened by path,
// with its position and size. A file node is open through at most one disk
// file at a time.
#pragma once

#include "cpl/string.h"
#include "kernel/tasksync.h"
#include "krnl0lib/dataservices/diskconsumer.h"
#include "krnl0lib/dataservices/filesystem.h"

#include <cstdint>

namespace QXC {

class DiskFile final : public _DiskConsumer<FileSystem> {
 public:
  DiskFile(const _string<char>& path, uint32_t mode);
  ~DiskFile() override;

  // Attaches to fs and opens the node of the path (created as the mode
  // says). 0 or the reported code.
  int32_t open(FileSystem* fs);
  int32_t read(void* buffer, uint32_t length, uint32_t* pDone);
  int32_t readAt(int64_t position, void* buffer, uint32_t length, uint32_t* pDone);
  int32_t write(const void* buffer, uint32_t length, uint32_t* pDone);
  int32_t writeAt(int64_t position, const void* buffer, uint32_t length, uint32_t* pDone);
  int32_t close(bool cut);
  // Deletes the file from its directory (the node goes with it).
  int32_t closeAndRemove();
  int64_t seek(int64_t offset, int32_t mode);

  FileNode* node = nullptr;  // referenced while open
  _string<char> path;
  int64_t position = 0;
  int64_t size = 0;
  uint8_t writable;
  uint8_t readable;
  uint32_t mode;
  // Operations on one disk file from several tasks take turns: they share
  // the position and the node's bytes.
  TaskMutex operationLock;

 private:
  int32_t _readAt(int64_t at, void* buffer, uint32_t length, uint32_t* pDone, bool reportEnd);
  int32_t _writeAt(int64_t at, const void* buffer, uint32_t length, uint32_t* pDone);
};

// The file node of path in fs, found or created as mode says, marked in use
// and referenced for the caller.
int32_t _openFileNode(FileSystem* fs, const _string<char>& path, uint32_t mode, FileNode** out);

}  // namespace QXC
