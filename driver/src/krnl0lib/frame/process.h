// The record of a client process: everything the process created in the
// driver (its kernel objects, its action thread, its environment, the handler
// slot of its task errors), and the way it ends: shutdown of its objects,
// the wait for the last user, and the ring-0 cleaner that closes whatever is
// left, highest type code first.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/string.h"
#include "hw/heap.h"
#include "hw/processcontext.h"
#include "hw/sysbasics.h"
#include "kernel/krnlobject.h"
#include "kclosure.h"
#include "klock.h"
#include "klockfree.h"
#include "kvector.h"
#include "krnl0lib/frame/apcthread.h"
#include "krnl0lib/frame/moduletable.h"
#include "ktree.h"
#include "nt/process.h"
#include "nt/types.h"

#include <cstdint>

namespace QXC {

// The heap of application memory of one process: regions of the process's
// own address space, reserved and committed with ZwAllocateVirtualMemory.
class ProcessHeap final : public Heap {
 public:
  static constexpr uint64_t kGrowthSize = 0xA00000;

  // The heap of process (referenced for the heap's life: its regions are
  // released in its address space).
  explicit ProcessHeap(EPROCESS* process);
  // Releases every region of the heap in the process's address space.
  ~ProcessHeap() override;

  // One region of the growth size, added to the heap; false when the
  // process's address space had none.
  bool grow();
  void* allocRegion(uint64_t& size);
  void freeRegion(void* address, uint64_t size);

  void startMaintenance() override {}
  void* allocateRegion(uint64_t& size) override { return allocRegion(size); }
  void free(void* pointer) override;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* heap) { QXC::_freeBlock(heap); }

  _GenericLock<Mutex> lockObject;
  EPROCESS* process;
  struct Region {
    void* address;
    uint64_t size;
  };
  _Vector<Region> regions;
};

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

// Where an address lies: the module that holds it and the nearest export at
// or below it (empty names, base and offset 0 when nothing holds it).
struct AddressDescription {
  _string<char> functionName;
  _string<char> moduleName;
  uint64_t moduleBase = 0;
  int32_t offset = 0;
};

// The file agent that the application runs for the driver's Windows files:
// the handles of its two events and two pipes.
struct FileAgentRegistration {
  int32_t replyEvent = 0;
  int32_t requestEvent = 0;
  int32_t replyPipe = 0;
  int32_t requestPipe = 0;
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* record) { _freeBlock(record); }
};

// What the remote-procedure-call service keeps per process (its master);
// the process record destroys it with itself.
class ProcessRpcState {
 public:
  virtual ~ProcessRpcState() = default;
};

// What the Win32 emulation keeps per process (its W32Process and the
// creation lock); the exit clean-up destroys it, or the record itself.
class ProcessW32State {
 public:
  virtual ~ProcessW32State() = default;
};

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
  // Polls in 50 ms steps until at most limit holders are left (bounded: a
  // holder that never lets go is reported and no longer waited for).
  void waitForUsers(int32_t limit);
  void terminate();
  void cleanup();
  void drainCleanerQueue();
  // Defers the close of object to the cleaner (any level).
  void queueForCleaner(KrnlObject* object);

  void insertObject(KrnlObject* object);
  void eraseObject(KrnlObject* object);
  int32_t objectCount() const { return objects.size(); }

  // The kernel DLL (or else the driver's own image) that holds address,
  // with the nearest export of that module in this process's module table.
  AddressDescription describeAddress(uint64_t address);
  // The loaded kernel-DLL image that holds an address: its base and file
  // name. The kernel-DLL loader installs it while it lives.
  static inline bool (*_loadedImageAt)(uint64_t address, uint64_t* base, _string<char>* fileName) = nullptr;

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
  uint8_t tracer = 0;  // the process connected the debug service's tracer
  ProcessHeap* heap = nullptr;  // application memory of the process
  volatile int32_t useCount = 0;
  TaskErrorContext taskError{nullptr};
  _Map<_string<char>, _string<char>> environment;
  // The module table and the loaded kernel DLLs.
  ProcessModules modules;
  // Owned; null until the application registers its file agent.
  FileAgentRegistration* fileAgent = nullptr;
  // RPC into the application: its master while enabled.
  ProcessRpcState* rpcMaster = nullptr;
  uint8_t rpcEnabled = 0;
  // Made by the first Win32 call of a task of the process.
  ProcessW32State* volatile w32 = nullptr;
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

// The memory layer's process context (hw/processcontext.h): the current
// process's action thread and heap. Every process record installs it.
void _installFrameProcessContext();

}  // namespace QXC
