// The synchronisation objects of real-time tasks as handle objects of an
// application or kernel DLL (task events, task mutexes and read-write locks,
// task semaphores with the give-and-take hand-over, the obsolete semaphore
// family), and the QX_ functions over them, over the per-task signal and
// over the per-task trigger timer.
#pragma once

#include "kernel/handle.h"
#include "kernel/krnlobject.h"
#include "kernel/tasksync.h"

#include <cstdint>

namespace QXC {

class Task;

// Creation flags of the handle objects.
constexpr uint32_t kTaskEventManualReset = 0x200000;
constexpr uint32_t kTaskMutexReadWrite = 0x100000;
constexpr uint32_t kTaskSemaphoreSimple = 0x10000;
constexpr uint32_t kSemaphoreOldSimple = 0x200000;
// Call flag of QX_requestTaskMutex on a read-write lock: a shared hold.
constexpr uint32_t kTaskMutexShared = 0x100000;

constexpr int32_t kReadWriteUnits = 0x7FFFFFFF;

// A semaphore of 0x7FFFFFFF units: a shared hold is one unit, an exclusive
// hold all of them with the writer recorded.
class TaskReadWriteLock {
 public:
  TaskReadWriteLock() : semaphore(kReadWriteUnits, kReadWriteUnits) {}
  // At task level.
  int32_t request(bool shared, int32_t timeout);
  int32_t release();

  TaskSemaphore semaphore;
  Task* volatile writer = nullptr;
  int32_t writerRecursion = 0;
};

class KrnlTaskEvent final : public KrnlHandle {
 public:
  KrnlTaskEvent(int32_t type, const _string<char>& name, uint32_t flags)
      : KrnlHandle(type, name, flags), event((flags & kTaskEventManualReset) != 0) {}
  static constexpr int32_t kType = kTypeTaskEvent;
  // Calls may still hold the object: their waits end with the aborted
  // result before the holds are waited out.
  void shutdown() override;

  TaskEvent event;
};

class KrnlTaskMutex final : public KrnlHandle {
 public:
  KrnlTaskMutex(int32_t type, const _string<char>& name, uint32_t flags);
  ~KrnlTaskMutex() override;
  static constexpr int32_t kType = kTypeTaskMutex;
  void shutdown() override;

  // At task level; shared only matters for a read-write lock.
  int32_t request(int32_t timeout, bool shared);
  int32_t release();

  // Exactly one of the two is set.
  TaskMutex* mutex = nullptr;
  uint8_t ownsMutex = 0;
  TaskReadWriteLock* readWriteLock = nullptr;
  uint8_t ownsReadWriteLock = 0;
};

class KrnlTaskSemaphore : public KrnlHandle {
 public:
  KrnlTaskSemaphore(int32_t type, const _string<char>& name, uint32_t flags, int32_t maximum, int32_t initial);
  ~KrnlTaskSemaphore() override;
  static constexpr int32_t kType = kTypeTaskSemaphore;
  void shutdown() override;

  // At task level (release of a simple semaphore at any level). Units
  // outside 1..maximum are refused.
  int32_t request(int32_t units, int32_t timeout);
  int32_t release(int32_t units);
  // Moves units held by the calling task to target and tells it through the
  // hand-over channel; a simple semaphore has none (QXERROR_NOT_SUPPORTED).
  int32_t give(Task* target, int32_t units);
  // Waits for the notice of a give; every failure is a time-out.
  int32_t take(int32_t units, int32_t timeout);

  // Exactly one of the two is set.
  TaskSemaphore* semaphore = nullptr;
  uint8_t ownsSemaphore = 0;
  SimpleTaskSemaphore* simple = nullptr;
  uint8_t ownsSimple = 0;

 protected:
  int32_t _maximum() const { return semaphore != nullptr ? semaphore->maximum : simple->maximum; }
};

// The obsolete semaphore family: the same object under its own type code and
// its own simple flag.
class KrnlSemaphore final : public KrnlTaskSemaphore {
 public:
  KrnlSemaphore(int32_t type, const _string<char>& name, uint32_t flags, int32_t maximum, int32_t initial)
      : KrnlTaskSemaphore(type, name, flags, maximum, initial) {}
  static constexpr int32_t kType = kTypeSemaphore;
};

// ---- QX_ functions ---------------------------------------------------------------

int QX_createTaskEvent(int32_t* phEvent, const char* name, int32_t flags);
int QX_removeTaskEvent(int32_t hEvent, int32_t flags);
int QX_setTaskEvent(int32_t hEvent, int32_t flags);
int QX_resetTaskEvent(int32_t hEvent, int32_t flags);
int QX_pulseTaskEvent(int32_t hEvent, int32_t flags);
int QX_waitForTaskEvent(int32_t hEvent, int32_t timeout, int32_t flags);

int QX_createTaskMutex(int32_t* phMutex, const char* name, int32_t flags);
int QX_removeTaskMutex(int32_t hMutex, int32_t flags);
int QX_requestTaskMutex(int32_t hMutex, int32_t timeout, int32_t flags);
int QX_releaseTaskMutex(int32_t hMutex, int32_t flags);

int QX_createTaskSemaphore(int32_t* phSemaphore, const char* name, int32_t maximumCount, int32_t initialCount,
                           int32_t flags);
int QX_removeTaskSemaphore(int32_t hSemaphore, int32_t flags);
int QX_requestTaskSemaphore(int32_t hSemaphore, int32_t count, int32_t timeout, int32_t flags);
int QX_releaseTaskSemaphore(int32_t hSemaphore, int32_t count, int32_t flags);
int QX_giveTaskSemaphore(int32_t hSemaphore, int32_t hTask, int32_t count, int32_t flags);
int QX_takeTaskSemaphore(int32_t hSemaphore, int32_t count, int32_t timeout, int32_t flags);

// Obsolete: the quiet bit travels in bit 30 of the handle where there are no
// flags.
int QX_createSemaphore(int32_t* phSemaphoreOld, int32_t maxCount, int32_t initCount, int32_t flags);
int QX_removeSemaphore(int32_t hSemaphoreOld);
int QX_requestSemaphore(int32_t hSemaphoreOld, int32_t timeout);
int QX_releaseSemaphore(int32_t hSemaphoreOld);

int QX_waitForTaskSignal(int32_t timeout, int32_t flags);
int QX_signalTask(int32_t hTask, int32_t flags);
// startTime: an absolute master time (> 0) or a delay of -startTime (<= 0),
// in 100 ns; read through the pointer.
int QX_startTaskTimer(int32_t hTask, const int64_t* startTime, int32_t period, int32_t flags);
int QX_stopTaskTimer(int32_t hTask, int32_t flags);
// Obsolete: creates nothing, always QXERROR_NOT_IMPLEMENTED.
int QX_createSpeedLoopTimer(int32_t cpu, int32_t hCallBack, int32_t period, int32_t flags);

}  // namespace QXC
