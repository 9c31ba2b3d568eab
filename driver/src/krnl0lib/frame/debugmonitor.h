// The debug monitor: the kernel object through which an application receives
// the faults of its real-time tasks, reads and changes their registers and
// resumes them, with the records that carry a fault between the task
// service, the monitor and the application.
#pragma once

#include "kernel/handle.h"
#include "kernel/krnlobject.h"
#include "klockfree.h"
#include "kvector.h"
#include "nt/mm.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

// The state of a stopped task. Copies take their own extended-state area.
struct FaultContext {
  static constexpr int32_t kRegisterBytes = 15 * 16;

  FaultContext();
  FaultContext(const FaultContext& other);
  FaultContext& operator=(const FaultContext& other);
  ~FaultContext();

  // The 64-bit word at byte offset of the register image.
  uint64_t word(int32_t offset) const;
  void setWord(int32_t offset, uint64_t value);
  // The size of the extended-state area: what the processor inventory
  // reports, else the legacy 512 bytes.
  static uint32_t _extendedSize();

  // Fields, in their order.
  alignas(16) uint8_t registers[kRegisterBytes];
  void* extendedBlock;     // owned
  uint8_t* extendedArea;   // 64-byte aligned, inside extendedBlock
  uint64_t wordA;
  uint8_t flag;
  uint32_t wordB;
  uint64_t wordC;
  void* task;
  uint32_t wordD;
};

// The application's debug-context record: it mirrors the current fault.
#pragma pack(push, 1)
struct QXDebugContext {
  uint32_t reserved;
  uint32_t wordD;
  uint32_t wordB;
  uint64_t wordC;
  uint64_t debugWords[6];  // fault +16 to +56
  uint64_t words80[8];     // fault +80 to +136
  uint64_t word64;
  uint64_t word72;
  uint64_t word0;
  uint64_t word8;
  uint64_t word192;
  uint64_t taskWord;
  uint32_t taskId;
};
#pragma pack(pop)
static_assert(offsetof(QXDebugContext, wordC) == 12);
static_assert(offsetof(QXDebugContext, debugWords) == 20);
static_assert(offsetof(QXDebugContext, words80) == 68);
static_assert(offsetof(QXDebugContext, word64) == 132);
static_assert(offsetof(QXDebugContext, word0) == 148);
static_assert(offsetof(QXDebugContext, word192) == 164);
static_assert(offsetof(QXDebugContext, taskWord) == 172);
static_assert(offsetof(QXDebugContext, taskId) == 180);
static_assert(sizeof(QXDebugContext) == 184);

struct QXTaskCreationInfo {
  int32_t structSize;  // 16
  int32_t words[3];
};
static_assert(sizeof(QXTaskCreationInfo) == 16);

// A handler slot of the monitor and the 16-byte event it hands over:
// {0x10, kind, value1, value2}.
class DebugContext final : public OwnedCallContext {
 public:
  explicit DebugContext(KrnlObject* monitor) : OwnedCallContext(0x10, monitor) {}
  void* getContext(void* out) override;

  uint32_t event[4] = {0x10, 0, 0, 0};
};

// What the monitor needs of the task service: the task record's words that
// the application sees, and stopping and rescheduling a task. Set by the
// real-time core (_installMonitorTaskOperations); a missing operation is
// skipped.
struct DebugTaskOperations {
  uint64_t (*taskWord)(void* task) = nullptr;
  uint32_t (*taskId)(void* task) = nullptr;
  void (*stop)(void* task) = nullptr;
  // Writes the fault's registers and extended state back into the task's
  // saved context, clears its stopped mark and reschedules it.
  void (*resume)(void* task, const FaultContext& fault) = nullptr;
};
extern DebugTaskOperations _debugTaskOperations;

class KrnlDebugMonitor final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeDebugMonitor;

  KrnlDebugMonitor(int32_t type, const _string<char>& name, uint32_t flags, QXDebugContext* userRecord,
                   QXTaskCreationInfo creationInfo);
  ~KrnlDebugMonitor() override;

  // A task under this monitor faulted: it stops, and the fault becomes
  // current or waits in the queue.
  void onTaskFault(const FaultContext& fault);
  // Resumes the current fault with the registers the application left in
  // its record; QXERROR_NOT_READY when no fault is current.
  int32_t resume();
  // Signals the task handler with one event (nothing without a handler).
  void postEvent(uint8_t kind, uint32_t value1, uint32_t value2);

  // Fields, in their order.
  QXDebugContext* userRecord;
  QXTaskCreationInfo creationInfo;
  DebugContext debugHandler;
  DebugContext taskHandler;
  FaultContext current;
  volatile uint32_t busy = 0;
  _LockFreeQueue<FaultContext*> waiting;
  volatile int32_t waitingCount = 0;
  uint64_t debugRegisters[6] = {};
  // Kernel ranges mapped into the application, unmapped with the monitor.
  struct Mapping {
    void* applicationAddress;
    MDL* mdl;
  };
  _Vector<Mapping> mappings;

 private:
  void _publish();
  SpinLock faultLock_;
};

class FaultHandler;
class Task;

// The fault that handler took in task, as the monitor keeps it: the
// handler's frame and extended state, error code, fault address and the
// exception's result code. The real-time core, which owns the handler's
// layout, defines it and hands it to the frame through its calls.
void _faultContextOf(FaultContext& fault, FaultHandler* handler, Task* task);
// The debug service's fault hook: the fault goes to monitor, which stops the
// task and publishes the fault; the answer is 0 (halted).
int32_t _monitorTakesFault(void* monitor, FaultHandler* handler, Task* task);
// Makes it the fault handlers' hook (on) or leaves them none (off). The
// Kernel does so for its lifetime.
void _installMonitorFaultHook(bool on);

// Installs the monitor in the debug service: QXERROR_ALREADY_IN_USE when one is installed.
int32_t _installMonitor(KrnlDebugMonitor* monitor);
// Signals the installed monitor's task handler; QXERROR_BAD_INDEX when none is.
int32_t _postMonitorEvent(void* monitor, uint8_t kind, uint32_t value1, uint32_t value2);

#pragma pack(push, 1)
struct QXKernelModule {
  uint32_t structSize;  // 272
  char name[256];
  uint64_t base;
  uint32_t size;
};
#pragma pack(pop)
static_assert(sizeof(QXKernelModule) == 272);
static_assert(offsetof(QXKernelModule, base) == 260);

int QX_createDebugMonitor(int32_t* phMonitor, QXDebugContext* pDebugContext, QXTaskCreationInfo* pTaskCreationInfo,
                          int32_t flags);
int QX_closeDebugMonitor(int32_t hMonitor, int32_t flags);
int QX_resumeDebugMonitor(int32_t hMonitor, int32_t flags);
int QX_installDebugHandler(int32_t hMonitor, int32_t hSignal, int32_t flags);
int QX_installTaskHandler(int32_t hMonitor, int32_t hSignal, int32_t flags);
int QX_installErrorHandler(int32_t handlerType, int32_t hSignal, int32_t flags);
// Maps size bytes of non-paged kernel memory into the calling application
// without caching; the view lives as long as the monitor.
int QX_mapKernelMemory(int32_t hMonitor, void** ppAppPtr, void* pKernelMemory, int32_t size, int32_t flags);
// Index 0: the driver itself; from 1 on the Windows drivers the system
// service keeps (the table is read again at index 1).
// Sets or removes a breakpoint for the monitor's application (kernel-mode
// callers only until kernel DLLs exist).
int QX_setDebugBreakPoint(int32_t hMonitor, void* pAddress, uint8_t* pOriginal, int32_t flags);
// Connects the user-mode tracer's four shared blocks (hSysMsg 0 closes).
int QX_openTraceChannel(int32_t hSysMsg, int32_t hSysLogSharedData, int32_t hDebugBuffer, int32_t hSysLogSharedMask);
// Copies kernel memory into a shared block of the caller.
int QX_getKernelMemory(int32_t hSharedMemory, void* pAddress, int32_t size, int32_t flags);
int QX_enumKernelModules(int32_t index, QXKernelModule* pKernel, int32_t flags);

}  // namespace QXC
