// The file system of a partition as the disk files see it: the partition
// file system below (its tree of directory and file nodes on the image),
// made ready by load, with the task mutexes that order lookups, creations
// and changes of a directory's children.
#pragma once

#include "disk/partition_fs.h"
#include "kernel/tasksync.h"
#include "krnl0lib/dataservices/diskconsumer.h"

#include <cstdint>

namespace QXC {

using DirectoryNode = disk::Directory;
using FileNode = disk::File;

class FileSystem final : public DiskConsumer {
 public:
  // The file system on image (not owned).
  explicit FileSystem(disk::PartitionImage* image) : partition(image) {}
  ~FileSystem() override;

  // Makes the file system ready; 0 or a result code.
  int32_t load(int32_t);
  DirectoryNode* root() const { return partition.root(); }

  // Directory nodes: a new empty file named name in dir (referenced for the
  // caller), and the directory written to the image.
  int32_t createFile(DirectoryNode* dir, FileNode** out, const char* name, int32_t);
  int32_t flush(DirectoryNode* dir);
  // Unlinks node from its directory, drops the directory's reference and
  // flushes the directory.
  int32_t removeNode(disk::Node* node);

  // File nodes.
  int32_t read(FileNode* file, int64_t position, void* buffer, uint32_t length, uint32_t* pDone);
  int32_t write(FileNode* file, int64_t position, const void* buffer, uint32_t length, uint32_t* pDone);
  int32_t setSize(FileNode* file, int64_t size);
  int32_t close(FileNode* file);
  int32_t flush(FileNode* file);
  int32_t discard(FileNode* file);

  disk::PartitionFs partition;
  // Guards lookups and creations of nodes.
  TaskMutex mutex;
  // Guards changes of the directories' children; taken inside mutex.
  TaskMutex directoryMutex;
};

// The result code of a partition file-system result.
int32_t _fileSystemCode(int32_t result);

}  // namespace QXC
