// The record of a client process: everything the process created in the
// driver (its kernel objects, its action thread, its environment, the handler
// slot of its task errors), and the way it ends: shutdown of its objects,
// the wait for the last user, and the ring-0 cleaner that closes whatever is
// left, highest type code first.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/string.h"
#include "kernel/krnlobject.h"
#include "klock.h"
#include "klockfree.h"
#include "kvector.h"
#include "krnl0lib/apcthread.h"
#include "ktree.h"
#include "nt/process.h"
#include "nt/types.h"

#include <cstdint>

namespace QXC {

class Heap;

// The task-error slot of a process and the data of one task error.
class TaskErrorContext final : public OwnedCallContext {
 public:
  explicit TaskErrorContext(KrnlObject* object) : OwnedCallContext(1, object) {}
  // Writes the 176-byte task error record into out.
  void* getContext(void* out) override;

  int32_t code = 0;
  uint64_t address = 0;
  uint64_t reserved = 0;
  int32_t sourceHandle = 0;
  _string<char> functionName;
  uint64_t moduleBase = 0;
  _string<char> moduleName;
  int32_t offset = 0;
  int32_t sourceType = 0;
  KrnlObject* defaultSignal = nullptr;
};

constexpr int32_t kTaskErrorRecordSize = 176;

class Process {
 public:
  explicit Process(EPROCESS* process = IoGetCurrentProcess(), bool is32Bit = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Above Windows level the process of the execution context; else the
  // record of the current Windows process in the Kernel's table.
  static Process* current();

  // The exit: shutdown of the objects, wait for the last user, the cleaner.
  static void waitAndDestroy(Process* record);
  void terminate();
  void cleanup();
  void drainCleanerQueue();
  // Defers the close of object to the cleaner (any level).
  void queueForCleaner(KrnlObject* object);

  void insertObject(KrnlObject* object);
  void eraseObject(KrnlObject* object);
  int32_t objectCount() const { return objects.size(); }

  bool raiseError(KrnlObject* source, int32_t code, uint64_t address);
  bool raiseErrorDefault(KrnlObject* source, const _string<char>& moduleName);
  int32_t installTaskErrorHandler(KrnlObject* signal);

  int32_t setEnvironment(const char* block);
  int32_t enumEnvironmentVariable(int32_t index, char* buffer, int32_t length, int32_t* needed);
  int32_t getEnvironmentVariable(const char* name, char* buffer, int32_t length, int32_t* needed);

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* record) { _freeBlock(record); }

  volatile uint8_t alive = 1;
  ApcThread* apcThread = nullptr;
  uint64_t processId;
  EPROCESS* process;
  volatile uint8_t terminating = 0;
  _Set<KrnlObject*> objects;
  // Deferred closes; lock-free, so a real-time task may push.
  _LockFreeQueue<KrnlObject*> cleanerQueue;
  SpinLock objectLock;
  uint8_t is32Bit;
  uint8_t debugOutput = 0;
  Heap* heap = nullptr;  // the process heap; processes get none yet
  volatile int32_t useCount = 0;
  TaskErrorContext taskError{nullptr};
  _Map<_string<char>, _string<char>> environment;
};

// Holds a process record for the length of a call: the exit waits for it.
class ProcessUse {
 public:
  explicit ProcessUse(Process* record) : record_(record) {
    if (record_ != nullptr) __atomic_add_fetch(&record_->useCount, 1, __ATOMIC_SEQ_CST);
  }
  ~ProcessUse() {
    if (record_ != nullptr) __atomic_sub_fetch(&record_->useCount, 1, __ATOMIC_SEQ_CST);
  }
  ProcessUse(const ProcessUse&) = delete;
  ProcessUse& operator=(const ProcessUse&) = delete;

 private:
  Process* record_;
};

}  // namespace QXC
