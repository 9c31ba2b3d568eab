// The shared parts of the Win32 file objects of a process: one W32File per
// opened path and open flags, shared by the handles that opened it, each
// handle (W32FilePointer) with its own position, and the reference through
// which handles and mappings reach the file together with the process's
// file lock, which may outlive the process record.
#pragma once

#include "cpl/string.h"
#include "kernel/tasksync.h"
#include "kptr.h"
#include "w32/core/w32countedobject.h"

#include <cstdint>

namespace QXC {

// A task mutex shared by reference: the lock of a process's open-file table,
// which file objects may still release after the process record is gone;
// enabled is cleared then and the lock is no longer taken.
class TaskMutexShared : public SmartObj {
 public:
  TaskMutex mutex;
  volatile uint8_t enabled = 1;
};

namespace W32 {

class W32File : public _W32CountedObject<kW32File> {
 public:
  // Leaves the process's open-file table and closes the driver file.
  ~W32File() override;

  TaskMutex lock;  // serialises moves of the file position
  uint32_t fileHandle = 0;
  uint32_t openFlags = 0;
  uint8_t writable = 0;
};

class W32FileRef {
 public:
  W32FileRef(W32File* file, TaskMutexShared* fileLock) : file(file), fileLock(fileLock) {}
  ~W32FileRef() { release(); }
  W32FileRef(const W32FileRef&) = delete;
  W32FileRef& operator=(const W32FileRef&) = delete;
  // Drops the file under the process's file lock (while it is enabled): the
  // last reference destroys the file there.
  void release();

  _Ptr<W32File> file;
  _Ptr<TaskMutexShared> fileLock;
};

// The seek methods of the driver file functions.
enum : uint32_t { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

class W32FilePointer : public _W32CountedObject<kW32FilePointer> {
 public:
  W32FilePointer(W32File* file, TaskMutexShared* fileLock, bool direct) : file(file, fileLock), direct(direct) {}
  // Moves this handle's position; a result code, 0 on success.
  int32_t seek(int64_t distance, uint32_t method);

  W32FileRef file;
  int64_t position = 0;
  uint8_t direct;
};

// A mapping of a file: it keeps the file, and so the driver file whose
// memory its views are, open while it lives.
class W32FileMapping : public _W32CountedObject<kW32FileMapping> {
 public:
  W32FileMapping(W32File* file, TaskMutexShared* fileLock) : file(file, fileLock) {}
  W32FileRef file;
};

}  // namespace W32
}  // namespace QXC
