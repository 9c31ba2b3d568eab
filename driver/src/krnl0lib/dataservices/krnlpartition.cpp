/*
 * Puts a disk partition behind a handle and loads its file system once, when the handle is made.
 * The partition holds one reference to the file system, and open disk files hold their own.
 */
#include "krnl0lib/dataservices/krnlpartition.h"

#include "kernel/handle.h"
#include "qxerror.h"

namespace QXC {

KrnlPartition::KrnlPartition(int32_t type, const _string<char>& name, uint32_t flags, disk::PartitionImage* image)
    : KrnlHandle(type, name, flags), image(image) {}

KrnlPartition::~KrnlPartition() {
  if (fileSystem != nullptr) fileSystem->release();
}

int32_t KrnlPartition::init() {
  // The file system is made here, before any file can share it: its first
  // load needs no lock yet.
  auto* made = new FileSystem(image);
  if (made->partition.load() != disk::kOk) {
    made->release();
    // A volume that does not load is no failure: the handle is made, with fileSystem left null.
    return 0;
  }
  fileSystem = made;
  return 0;
}

int32_t _openPartition(int32_t* phPartition, const char* name, disk::PartitionImage* image) {
  *phPartition = 0;
  _Held<KrnlPartition> made;
  const int32_t code = _allocHandle(&made, _string<char>(name), 0, image);
  if (code != 0) return code;
  *phPartition = made->getHandle();
  return 0;
}

int32_t _closePartition(int32_t hPartition) {
  _Held<KrnlPartition> partition = _referenceHandleAs<KrnlPartition>(hPartition);
  if (partition == nullptr) return QXERROR_INVALID_HANDLE;
  // The exchange lets only the first of several concurrent closes call terminate.
  if (__atomic_exchange_n(&partition->terminated, uint8_t(1), __ATOMIC_SEQ_CST) == 0) partition->terminate();
  return 0;
}

}  // namespace QXC
