/*
 * Closes driver files that several handles share and moves each handle's own position over them.
 * The last W32FileRef to let go destroys the file, while seeks on one file take turns under its
 * lock.
 */
#include "w32/core/w32files.h"

#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "w32/core/w32process.h"

namespace QXC::W32 {

namespace {
// Positioning calls of the borrowed shared position report nothing.
constexpr int32_t kQuiet = int32_t(QXF_NO_CHECK);
}  // namespace

W32File::~W32File() {
  if (fileHandle == 0) return;
  if (W32Process* process = W32Process::current(); process != nullptr && process->closing == 0) {
    // Leaves the table before the driver handle is closed.
    process->removeFile(this);
  }
  QX_closeFile(int32_t(fileHandle), 0);
}

void W32FileRef::release() {
  if (file.get() == nullptr) return;
  TaskMutexShared* lock = fileLock.get();
  const bool locked = lock != nullptr && lock->enabled != 0 && lock->mutex.request(0) == 0;
  // The lock's own reference is dropped last, since the mutex lives in that object.
  file = nullptr;
  if (locked) lock->mutex.release();
  fileLock = nullptr;
}

int32_t W32FilePointer::seek(int64_t distance, uint32_t method) {
  W32File* shared = file.file.get();
  if (shared == nullptr) return QXERROR_BAD_PARAMETER;
  _W32TaskGuard guard(shared->lock);
  const int32_t handle = int32_t(shared->fileHandle);
  if (direct) return QX_setFileOffset(handle, distance, int32_t(method), 0);
  // A later handle borrows the shared driver position and puts it back.
  int64_t saved = 0;
  if (int32_t code = QX_getFileOffset(handle, &saved, kQuiet)) return code;
  // A relative move starts from this handle's position: 100 and distance 20 give 120.
  if (method == kSeekCurrent) {
    if (int32_t code = QX_setFileOffset(handle, position, int32_t(kSeekBegin), kQuiet)) return code;
  }
  int32_t result = QX_setFileOffset(handle, distance, int32_t(method), 0);
  if (result == 0) result = QX_getFileOffset(handle, &position, kQuiet);
  // Runs after a failed move too.
  QX_setFileOffset(handle, saved, int32_t(kSeekBegin), kQuiet);
  return result;
}

}  // namespace QXC::W32
