#include "w32/core/w32threadtask.h"

#include "w32/core/fiberexports.h"
#include "w32/core/w32process.h"

#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "kernel/task.h"
#include "krnl0lib/dataservices/rpcconnection.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/moduletls.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/realtime/taskapi.h"
#include "qxerror.h"

namespace QXC {
namespace {

constexpr const char* kSource = "w32thread";
constexpr uint32_t kTaskObjectFlags = 0x10;
constexpr uint32_t kCallBackObjectFlags = 0x0010004C;
// The creator's wait for the new task, in 100-ns units: looked at in
// slices so that a task that ended before registering does not hold it.
constexpr int32_t kStartSlice = 100000;
constexpr int32_t kStartSlices = 1000;

int32_t _threadStart(void* argument, void*) {
  static_cast<W32ThreadTask*>(argument)->run();
  return 0;
}

}  // namespace

W32ThreadTask::W32ThreadTask(W32Process* owner, int32_t priority, int32_t stackSize)
    : W32Thread(0, owner->processAffinityMask), process(owner) {
  const int32_t previous = _getTargetProcessor();
  const int32_t cpu = owner->threads.chooseCpu();
  if (cpu >= 0) _setTargetProcessor(cpu);
  KrnlTask* object = nullptr;
  const int32_t code = _allocHandle(&object, _string<char>(""), kTaskObjectFlags,
                                    reinterpret_cast<void*>(&_threadStart), static_cast<void*>(this),
                                    kCallBackObjectFlags, priority, stackSize,
                                    _getTargetDispatcher(_getTargetProcessor()));
  _setTargetProcessor(previous);
  if (code != 0 || object == nullptr || object->getTask() == nullptr) {
    if (object != nullptr) object->terminate();
    _reportError(code != 0 ? code : QXERROR_INTERNAL, "W32Thread; thread creation failed (1)", kSource, __LINE__);
    return;
  }
  krnlTask = object;
}

W32ThreadTask::~W32ThreadTask() {
  if (krnlTask != nullptr && !process->closing) {
    if (Task* task = krnlTask->getTask()) task->kill(0xFFFFFFFF);
    krnlTask->terminate();
  }
  krnlTask = nullptr;
}

void W32ThreadTask::start(StartRoutine startRoutine, void* startParameter, bool suspended) {
  routine = startRoutine;
  parameter = startParameter;
  if (krnlTask == nullptr) return;
  krnlTask->getTask()->trigger();
  // The Part's wait has no limit; a task that ended before it set the event
  // (no RPC connection for it) would hold the creator for ever.
  for (int32_t slice = 0; slice < kStartSlices && !ended; ++slice) {
    if (started.wait(kStartSlice) == 0) break;
  }
  if (suspended) suspend();
  go.set();
}

void W32ThreadTask::run() {
  process->threads.registerTask(Task::current(), this);
  // Binds the connection and moves the record under the connection's id.
  // A new connection gives the thread attach; a reused one does not, yet
  // to the kernel DLLs this is a new thread all the same.
  W32Thread::current();
  if (static_cast<RealTimeTask*>(Task::current())->dllThreadAttached == 0) _attachThreadToModules(process->process);
  started.set();
  go.wait(0);
  const uint32_t exitCode = routine != nullptr ? routine(parameter) : kNoRoutine;
  _exitW32Thread(process->threads, exitCode);
}

Task* _w32ThreadTask(W32Thread* thread) {
  if (auto* created = dynamic_cast<W32ThreadTask*>(thread)) {
    return created->krnlTask != nullptr ? created->krnlTask->getTask() : nullptr;
  }
  return thread->task();
}

bool _waitForW32Thread(W32Thread* thread, int32_t timeout) {
  Task* task = _w32ThreadTask(thread);
  if (task == nullptr) return true;
  if (task == Task::current()) return false;
  return task->join(timeout) == 0;
}

bool _w32ThreadEnded(W32Thread* thread) {
  Task* task = _w32ThreadTask(thread);
  if (task == nullptr) return true;
  return task != Task::current() && task->dormant != 0;
}

void _exitW32Thread(W32ThreadMgr& manager, uint32_t exitCode) {
  RpcConnection* connection = RpcConnection::current();
  auto* thread = static_cast<W32Thread*>(connection->w32Thread);
  if (thread == nullptr) thread = manager.currentThread(connection);
  // Both may still call Win32 functions on this connection.
  W32::_endFiberLocalStorage(manager, thread);
  _detachThreadFromModules(Process::current());
  connection->w32Thread = nullptr;
  RpcConnection::releaseCurrent();
  if (!manager.retire(thread)) {
    _reportError(QXERROR_BAD_INDEX, "W32::ExitThread; unknown thread", kSource, __LINE__);
    exitCode = 0xFFFFFFFF;
  }
  Task* task = Task::current();
  task->requestAbort();
  Task::exitCurrent(exitCode);
}

}  // namespace QXC
