// A partition of a disk behind a handle: what the disk's driver hands out
// for each volume it finds, and what QX_openFile opens disk files on. Its
// file system is null when the volume holds none that loads.
#pragma once

#include "disk/partition_fs.h"
#include "kernel/krnlobject.h"
#include "krnl0lib/dataservices/filesystem.h"

#include <cstdint>

namespace QXC {

// Below the files, so that a process's leftover files close before the
// partitions they lie on.
constexpr int32_t kTypePartition = 35;

class KrnlPartition final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypePartition;
  // The partition on image (not owned: the disk's driver keeps it while
  // a partition or a disk file on it exists).
  KrnlPartition(int32_t type, const _string<char>& name, uint32_t flags, disk::PartitionImage* image);
  ~KrnlPartition() override;
  int32_t init() override;

  disk::PartitionImage* image;
  FileSystem* fileSystem = nullptr;  // referenced
};

// A partition handle of the calling process over image, for the disk's
// driver; 0 or the code.
int32_t _openPartition(int32_t* phPartition, const char* name, disk::PartitionImage* image);
// Ends a partition handle of the calling process; the file system goes
// with the last disk file on it.
int32_t _closePartition(int32_t hPartition);

}  // namespace QXC
