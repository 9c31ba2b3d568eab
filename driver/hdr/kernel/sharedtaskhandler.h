// A real-time task that carries out one operation for whoever calls it: a
// real-time task runs the operation itself under the handler's task mutex;
// a Windows thread, which may not take a task mutex, hands its arguments to
// the handler task and sleeps until the task has run the operation. Windows
// callers queue on the handler's Windows mutex, tasks on its task mutex, so
// that tasks and Windows threads never block each other in a forbidden way.
#pragma once

#include "kclosure.h"
#include "kernel/task.h"
#include "kernel/tasksync.h"
#include "hw/sysbasics.h"

#include <cstdint>

namespace QXC {

class SharedTaskHandler : public RealTimeTask {
 public:
  using Operation = _Delegate<void(void*, void*)>;

  SharedTaskHandler(const Operation& operation, TaskMutex* taskMutex, Mutex* windowsMutex, int32_t priority,
                    int32_t stackSize, RealTimeDispatcher* dispatcher = nullptr);
  ~SharedTaskHandler() override;

  // Runs the operation with (a, b) and returns once it has run; from a
  // level other than a Windows thread or a real-time task it does nothing.
  void call(void* a, void* b);

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* handler) { _freeBlock(handler); }

  Operation operation;
  TaskMutex* taskMutex;
  Mutex* windowsMutex;
  // Set by the handler task when the operation of a Windows caller has run.
  Event done{0};
  void* slotA = nullptr;
  void* slotB = nullptr;

 private:
  // One activation of the handler task: the stored call of a Windows thread.
  void _body();
};

}  // namespace QXC
