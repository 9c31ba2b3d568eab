// The task service of the real-time module: the map from task ids to tasks,
// the limit of dedicated CPUs the task API may boot, the request channel
// through which the driver asks an application to lend a thread to a task,
// and the driver configuration that turns off the chipset's
// system-management interrupt sources on Intel systems.
#pragma once

#include "kksyslib/syshandler.h"
#include "klock.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/kernel.h"
#include "ktree.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class Task;
class Process;

constexpr int32_t kMaxDedicatedCpus = 8;
constexpr int32_t kSmiPeriod = 10000000;  // 1 s

// The LPC bridge of Intel chipsets (bus 0, device 31, function 0), the
// power-management I/O base in its configuration space and the SMI enable
// register in that block.
constexpr int32_t kSmiLpcSlot = 31;
constexpr uint32_t kSmiPmBaseOffset = 0x40;
constexpr uint16_t kSmiPmBaseMask = 0xFF80;
constexpr uint16_t kSmiEnableRegister = 0x30;
// Legacy USB, sleep, APM and legacy USB 2 SMI enables (bits 3, 4, 5, 17).
constexpr uint32_t kSmiSources = 0x20038;

// A request for an application thread, as the application reads it from its
// request pipe (little endian).
#pragma pack(push, 1)
struct TaskThreadRequest {
  uint64_t taskObject;  // identifies the KrnlTask waiting for a thread
  uint64_t routine;
  uint64_t argument;
  uint32_t flags;
  uint32_t reserved;
  int32_t priority;
  int32_t handle;
};
#pragma pack(pop)
static_assert(sizeof(TaskThreadRequest) == 40);
static_assert(offsetof(TaskThreadRequest, routine) == 8 && offsetof(TaskThreadRequest, argument) == 16 &&
              offsetof(TaskThreadRequest, flags) == 24 && offsetof(TaskThreadRequest, reserved) == 28 &&
              offsetof(TaskThreadRequest, priority) == 32 && offsetof(TaskThreadRequest, handle) == 36);

class TaskSvc final : public Service, public _SingleInstance<TaskSvc> {
 public:
  TaskSvc();
  ~TaskSvc() override;
  const char* getName() const override { return "TaskSvc"; }
  const char* getModuleName() const override { return "RealTime"; }
  // 1: turn the SMI sources off now and every second; 2: accepted, nothing
  // happens; other types QXERROR_NOT_SUPPORTED.
  int32_t setConfig(int32_t type, void* data) override;

  // Task creation and deletion (Task::_registerHook).
  void registerTask(Task* task);
  void unregisterTask(Task* task);
  // The live task of id, or null.
  Task* findTask(int32_t id);
  // Posts record into the calling process's request pipe and sets its
  // request event; false when nothing was posted.
  bool postThreadRequest(const TaskThreadRequest* record);

  // The SMI enable bits off (the delegate of smiTimer).
  void _disableSmi();

  // Classic dispatch entries.
  static int _registerRequestPipeEntry(QXCallBlock* block);
  static int _unregisterRequestPipeEntry(QXCallBlock* block);
  static int _enterTaskEntry(QXCallBlock* block);

  struct RequestEntry {
    int32_t eventHandle;
    int32_t pipeHandle;
  };

  int32_t maxDedicatedCpus = kMaxDedicatedCpus;
  // Several entries of one process are kept in the order they came.
  _Map<Process*, RequestEntry, _Comparer<Process*, 0, 0>, 0, 1> requestEntries;
  SpinLock lock;
  _Map<int32_t, Task*> taskIds;
  SpinLock taskIdsLock;
  Timer smiTimer;

 private:
  static void _taskHook(Task* task, int kind);
};

inline TaskSvc* _taskSvc() { return TaskSvc::instance(); }

}  // namespace QXC
