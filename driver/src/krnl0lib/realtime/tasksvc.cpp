// The task service: task ids, the thread-request channel and the SMI
// configuration.
#include "krnl0lib/realtime/tasksvc.h"

#include "cpl/errorreport.h"
#include "hw/chipset.h"
#include "hw/percpu.h"
#include "kernel/faulthandler.h"
#include "kernel/handle.h"
#include "kernel/task.h"
#include "kernel/tasksync.h"
#include "kksyslib/sysioport.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/debugservice.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/realtime/threadrequestpipes.h"
#include "krnl0lib/frame/process.h"
#include "machine/instructions.h"
#include "nt/mm.h"
#include "nt/process.h"
#include "qxapitable.h"

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\tasksvc";

// Joins two bytes with the low one first, as PCI configuration space stores them: bytes 0x34, 0x12
// give 0x1234.
uint16_t _configWord(const QXBusData& data, uint32_t offset) {
  return uint16_t(data.bytes[offset] | data.bytes[offset + 1] << 8);
}

}  // namespace

namespace {
// Declared ahead because the constructor and destructor take its address before the definition
// further down.
int32_t _handleOfTask(Task* task);
}  // namespace

TaskSvc::TaskSvc()
    : _SingleInstance<TaskSvc>(this), smiTimer(_Delegate<void()>(this, &TaskSvc::_disableSmi)) {
  Task::_registerHook = &TaskSvc::_taskHook;
  _taskHandleHook = &_handleOfTask;
  if (Kernel* kernel = _kernel()) {
    kernel->registerDispatch(QX_API_CODE_CLASSIC(23), new ClassicDispatchEntry(&_registerRequestPipeEntry));
    kernel->registerDispatch(QX_API_CODE_CLASSIC(109), new ClassicDispatchEntry(&_unregisterRequestPipeEntry));
    kernel->registerDispatch(QX_API_CODE_CLASSIC(72), new ClassicDispatchEntry(&_enterTaskEntry));
  }
}

// Each hook is cleared only if it is still this service's own, so one installed by somebody else
// stays. The hooks go before the tables are emptied, and the first guard ends before taskIdsLock
// is taken, so the two locks are not nested.
TaskSvc::~TaskSvc() {
  if (Task::_registerHook == &TaskSvc::_taskHook) Task::_registerHook = nullptr;
  if (_taskHandleHook == &_handleOfTask) _taskHandleHook = nullptr;
  smiTimer.cancel();
  {
    _SpinGuard guard(lock);
    requestEntries.clear();
  }
  _SpinGuard guard(taskIdsLock);
  taskIds.clear();
}

int32_t TaskSvc::setConfig(int32_t type, void*) {
  switch (type) {
    case 1:
      // The timer must start before the direct call: on a chipset of another vendor _disableSmi
      // cancels it, and a start afterwards would arm it again. The result is 0 even if disabling
      // fails, since failures are only reported.
      smiTimer.start(kSmiPeriod, true);
      _disableSmi();
      return 0;
    case 2:
      return 0;
    default:
      return QXERROR_NOT_SUPPORTED;
  }
}

// Runs once directly from setConfig and again from smiTimer. Only a foreign vendor cancels the
// timer; a failed read or a bit that stays set leaves it armed.
void TaskSvc::_disableSmi() {
  _log("TaskSvc::setConfig; before getBusData!");
  QXBusData data{};
  const int read = QX_getBusData(&data, 0, kSmiLpcSlot, kBusDataPciConfiguration | QX_FLAG_QUIET);
  if (read != 0) {
    _reportError(read, "Failed to get bus data", kSource, __LINE__);
    return;
  }
  const uint16_t vendor = _configWord(data, 0);
  _log("TaskSvc::setConfig; busData.vendorID=%04x", unsigned(vendor));
  if (vendor != kPciVendorIntel) {
    smiTimer.cancel();
    _reportError(QXERROR_NOT_SUPPORTED, "Disabling SMIs only avaible for Intel systems", kSource, __LINE__);
    return;
  }
  // The masked configuration word is the base of an I/O port block, and the enable register lies
  // at a fixed offset from it.
  const uint16_t port = uint16_t((_configWord(data, kSmiPmBaseOffset) & kSmiPmBaseMask) + kSmiEnableRegister);
  uint32_t value = machine::inl(port);
  _log("TaskSvc::setConfig; QXCONFIG_DISABLE_SMI regval=%08x", unsigned(value));
  // Clears only the kSmiSources bits and writes the others back as read. The register is then read
  // again, because the write alone does not prove that the bits changed.
  machine::outl(port, value & ~kSmiSources);
  value = machine::inl(port);
  _log("TaskSvc::setConfig; QXCONFIG_DISABLE_SMI set regval=%08x", unsigned(value));
  if ((value & kSmiSources) != 0) {
    _reportError(QXERROR_INTERNAL, "Failed to disable smi!", kSource, __LINE__);
    return;
  }
  _log("TaskSvc::setConfig; SMI disabled!");
}

// ---- task ids -----------------------------------------------------------------------

void TaskSvc::_taskHook(Task* task, int kind) {
  // The hook is a plain function pointer without an object, so it looks up the service itself;
  // with none present the event is dropped.
  TaskSvc* service = _taskSvc();
  if (service == nullptr) return;
  if (kind != 0) {
    service->registerTask(task);
  } else {
    service->unregisterTask(task);
  }
}

namespace {

// The handle of a task's handle object; only task objects make themselves
// a task's handle object.
int32_t _handleOfTask(Task* task) {
  auto* object = static_cast<KrnlTask*>(task->handleObject);
  return object != nullptr ? object->handle : 0;
}

void _postTaskEvent(uint8_t kind, Task* task) {
  // The debug event carries handle 0 for a task without a handle object. Kind 1 tells of an
  // entered task, kind 0 of a removed one.
  if (DebugSvc* debug = DebugSvc::instance()) debug->postDebugEvent(kind, uint32_t(_handleOfTask(task)), uint32_t(task->id));
}

}  // namespace

void TaskSvc::registerTask(Task* task) {
  {
    // The inner block releases the lock before the debug event is posted, so the debug service is
    // not called with taskIdsLock held.
    _SpinGuard guard(taskIdsLock);
    taskIds.insert(task->id, task);
  }
  _postTaskEvent(1, task);
}

void TaskSvc::unregisterTask(Task* task) {
  {
    _SpinGuard guard(taskIdsLock);
    auto it = taskIds.find(task->id);
    // The entry goes only if it still points to this task; an id that now maps to another task
    // keeps its entry.
    if (it != taskIds.end() && it->value == task) taskIds.erase(it);
  }
  _postTaskEvent(0, task);
}

Task* TaskSvc::findTask(int32_t id) {
  _SpinGuard guard(taskIdsLock);
  auto it = taskIds.find(id);
  return it != taskIds.end() ? it->value : nullptr;
}

// ---- the thread-request channel ----------------------------------------------------------

bool TaskSvc::postThreadRequest(const TaskThreadRequest* record) {
  Process* process = Process::current();
  _SpinGuard guard(lock);
  // lowerBound may stop at the next greater key, hence the comparison with process. A missing
  // entry, pipe handle 0 or a null record gives false.
  auto it = requestEntries.lowerBound(process);
  if (it == requestEntries.end() || it->key != process || it->value.pipeHandle == 0 || record == nullptr) {
    return false;
  }
  const RequestEntry entry = it->value;
  ThreadRequestPipes* pipes = _threadRequestPipes();
  if (pipes == nullptr || !pipes->put(entry.pipeHandle, record)) return false;
  // The event is set only after the record is in the pipe, so a thread woken by it finds the
  // request. The lock is held throughout, which keeps the process from unregistering in between.
  QX_setEvent(entry.eventHandle);
  return true;
}

int TaskSvc::_registerRequestPipeEntry(QXCallBlock* block) {
  TaskSvc* service = _taskSvc();
  Process* process = Process::current();
  // Both handles are taken from the low 32 bits of their call words.
  const RequestEntry entry{int32_t(uint32_t(block->words[1])), int32_t(uint32_t(block->words[2]))};
  _SpinGuard guard(service->lock);
  service->requestEntries.insert(process, entry);
  return 0;
}

int TaskSvc::_unregisterRequestPipeEntry(QXCallBlock*) {
  TaskSvc* service = _taskSvc();
  Process* process = Process::current();
  _SpinGuard guard(service->lock);
  // Erases until no entry of the process is found, however many there are; a process that has none
  // gets 0 as well.
  while (true) {
    auto it = service->requestEntries.find(process);
    if (it == service->requestEntries.end()) break;
    service->requestEntries.erase(it);
  }
  return 0;
}

int TaskSvc::_enterTaskEntry(QXCallBlock* block) {
  TaskThreadRequest record;
  const void* recordAddress = reinterpret_cast<const void*>(uintptr_t(block->words[1]));
  void* idAddress = reinterpret_cast<void*>(uintptr_t(block->words[2]));
  // The record is copied once, so the checks below and the lookup work on the same values even if
  // the process changes its buffer meanwhile.
  if (nt::copyFromUser(&record, recordAddress, sizeof record) != 0) return QXERROR_INVALID_ADDRESS;
  // Held while the thread waits for the task's triggers.
  _HandleRef held = _referenceHandle(record.handle);
  auto* taskObject = dynamic_cast<KrnlTask*>(held.get());
  // The handle must name a task object of the calling process that accepts this thread. The object
  // address in the record must match too, so a handle value that has come to name another task is
  // refused.
  if (taskObject == nullptr || taskObject->getType() != kTypeTask || taskObject->getOwner() != Process::current() ||
      reinterpret_cast<uint64_t>(taskObject) != record.taskObject ||
      !taskObject->acceptsThread(uint64_t(uintptr_t(PsGetCurrentThreadId())))) {
    return QXERROR_INVALID_HANDLE;
  }
  int32_t taskId = 0;
  const int32_t result = taskObject->waitForTrigger(&taskId);
  // The id address is optional and is first touched after the wait. If copying fails, the address
  // error replaces the result of the wait.
  if (idAddress != nullptr && nt::copyToUser(idAddress, &taskId, sizeof taskId) != 0) return QXERROR_INVALID_ADDRESS;
  return result;
}

}  // namespace QXC
