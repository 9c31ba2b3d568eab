/*
 * Serves reads and writes of a memory file as copies in a view that belongs to the agent's
 * process. createObject checks the agent's numbers, fetches the view's address, describes it with
 * an MDL and locks it into system space; the transfers then use sysAddress. close unlocks the view
 * and afterwards reports the final size through FileSvc. cleanup and the destructor unlock a view
 * that was never closed.
 */
#include "krnl0lib/dataservices/krnlmemfile.h"

#include "cpl/bucket.h"
#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "hw/processcontext.h"
#include "krnl0lib/dataservices/filesvc.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/krnlmemfile";
constexpr int32_t kNoMdl = qxErrorCode(QXERROR_NO_MEMORY, 1);

}  // namespace

KrnlMemFile::KrnlMemFile(int32_t type, const _string<char>& name, uint32_t flags, uint64_t viewRecord,
                         int64_t size, int64_t capacity, uint32_t mode)
    : KrnlFile(type, name, flags),
      size(size),
      capacity(capacity),
      finalSize(size),
      mode(mode),
      viewRecord(viewRecord),
      writable((mode & QX_FILE_WRITE) != 0),
      readable((mode & QX_FILE_READ) != 0) {}

KrnlMemFile::~KrnlMemFile() { _unlock(); }

int32_t KrnlMemFile::createObject() {
  // The agent's numbers are checked before the view is described: an MDL
  // spans at most 4 GiB, and no copy may pass the view.
  if (capacity <= 0 || capacity > int64_t(UINT32_MAX) || size < 0 || size > capacity)
    return _reportError(kNoMdl, "Failed to allocate MDL", kSource, __LINE__);
  uint64_t view = 0;
  // The record lies in user memory, so its view address is copied once into a local, and that one
  // value is tested and used.
  if (nt::copyFromUser(&view, reinterpret_cast<const void*>(uintptr_t(viewRecord + kViewAddressOffset)),
                       sizeof view) != 0 ||
      view == 0) {
    return _reportError(kNoMdl, "Failed to allocate MDL", kSource, __LINE__);
  }
  MDL* made = IoAllocateMdl(reinterpret_cast<void*>(uintptr_t(view)), ULONG(capacity), FALSE, FALSE, nullptr);
  if (made == nullptr) return _reportError(kNoMdl, "Failed to allocate MDL", kSource, __LINE__);
  void* system = nullptr;
  // A file without write access has its pages locked for reading only.
  const int32_t code = Memory::lockMemory(&system, made, writable == 0);
  if (code != 0) {
    IoFreeMdl(made);
    return _reportError(code, "Failed to lock memory.", kSource, __LINE__);
  }
  // The fields are set only after the lock succeeded, so _unlock, which tests mdl, never touches
  // an MDL that createObject has freed.
  mdl = made;
  sysAddress = uint64_t(uintptr_t(system));
  // Append mode starts at the end of the present content.
  if ((mode & QX_FILE_APPEND) != 0) seek(0, QX_FILE_END, 0);
  return 0;
}

void KrnlMemFile::_unlock() {
  if (mdl == nullptr) return;
  // The order matters: the area is unregistered while its pages are still locked, and the MDL,
  // which supplies ByteCount, is freed last. Clearing mdl makes further calls harmless.
  Memory::releaseArea(kBucketLocked, reinterpret_cast<void*>(uintptr_t(sysAddress)), mdl->ByteCount);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  mdl = nullptr;
  sysAddress = 0;
}

void KrnlMemFile::cleanup() {
  // A file that its process leaves open still has its view locked: the
  // pages are given back before the process's memory goes, unless a call
  // still holds the object (the destructor then does it).
  if ((__atomic_load_n(&holds, __ATOMIC_SEQ_CST) & ~kDeletePending) != 0) return;
  _unlock();
}

int32_t KrnlMemFile::readAt(int64_t at, void* buffer, uint32_t length, uint32_t* pDone) {
  if (readable == 0) return _reportError(QXERROR_ACCESS_FAILED, "File not opened for read access", kSource, __LINE__);
  // Reads end at size, the written content, while writes may go on to capacity.
  const int64_t count = _transferCount(at, length, size);
  if (count < 1) return QXERROR_FILE;
  // A null buffer skips the copy, but the count is still reported.
  if (buffer != nullptr) std::memcpy(buffer, reinterpret_cast<const uint8_t*>(uintptr_t(sysAddress)) + at, size_t(count));
  if (pDone != nullptr) *pDone = uint32_t(count);
  return 0;
}

int32_t KrnlMemFile::writeAt(int64_t at, const void* buffer, uint32_t length, uint32_t* pDone) {
  if (writable == 0) return _reportError(QXERROR_ACCESS_FAILED, "File not opened for write access", kSource, __LINE__);
  const int64_t count = _transferCount(at, length, capacity);
  if (count < 1) return QXERROR_FILE;
  std::memcpy(reinterpret_cast<uint8_t*>(uintptr_t(sysAddress)) + at, buffer, size_t(count));
  // Writing 50 bytes at 80 into a file of size 100 moves size to 130; writing them at 10 leaves it
  // at 100.
  if (at + count > size) size = at + count;
  finalSize = size;
  if (pDone != nullptr) *pDone = uint32_t(count);
  return 0;
}

int32_t KrnlMemFile::read(void* buffer, uint32_t length, uint32_t* pDone, uint32_t) {
  uint32_t done = 0;
  const int32_t code = readAt(position, buffer, length, &done);
  if (code == 0) position += done;
  // readAt leaves its count alone on failure, so the caller gets the 0 set above.
  if (pDone != nullptr) *pDone = done;
  return code;
}

int32_t KrnlMemFile::write(const void* buffer, uint32_t length, uint32_t* pDone, uint32_t) {
  uint32_t done = 0;
  const int32_t code = writeAt(position, buffer, length, &done);
  if (code == 0) position += done;
  if (pDone != nullptr) *pDone = done;
  return code;
}

int64_t KrnlMemFile::seek(int64_t offset, int32_t seekMode, uint32_t) {
  const int64_t target = _seekTarget(position, size, offset, seekMode);
  // A refused target leaves the position as it was.
  if (target < 0) return -1;
  position = target;
  return target;
}

int32_t KrnlMemFile::close(bool cutAtPosition) {
  // With position 40 in a file of size 100, the agent is told 40. A later write would set
  // finalSize back to size, so the cut is made here at the close.
  if (cutAtPosition && writable != 0) finalSize = position;
  // The view is the agent's memory: it is given back in the process's own
  // context, on its action thread from a task.
  if (_executionLevel() == kLevelWindows) {
    _unlock();
  } else {
    _inProcessContext([this] { _unlock(); });
  }
  FileSvc* service = FileSvc::instance();
  // The view is already unlocked here, so a missing service loses only the message to the agent.
  if (service == nullptr) return QXERROR_NOT_READY;
  return service->closeFileRequest(handle, finalSize);
}

}  // namespace QXC
