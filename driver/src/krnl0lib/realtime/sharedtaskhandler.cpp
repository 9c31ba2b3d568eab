// Shared task handlers: one operation run at task level for tasks and
// Windows threads alike.
#include "kernel/sharedtaskhandler.h"

#include "cpl/executioncontext.h"

namespace QXC {

SharedTaskHandler::SharedTaskHandler(const Operation& operation, TaskMutex* taskMutex, Mutex* windowsMutex,
                                     int32_t priority, int32_t stackSize, RealTimeDispatcher* dispatcher)
    : RealTimeTask(_Delegate<void()>(), priority, stackSize, nullptr, dispatcher),
      operation(operation),
      taskMutex(taskMutex),
      windowsMutex(windowsMutex) {
  function = _Delegate<void()>(this, &SharedTaskHandler::_body);
  // A handler serves the driver, not the application whose thread made it:
  // it must not go with that application's process.
  owner = nullptr;
  descriptor.owner = nullptr;
}

SharedTaskHandler::~SharedTaskHandler() {
  // The handler task must not run on (or wait) while its object goes.
  kill(0);
}

void SharedTaskHandler::call(void* a, void* b) {
  switch (_executionLevel()) {
    case kLevelTask: {
      const bool taken = taskMutex->request(0) == 0;
      operation(a, b);
      if (taken) taskMutex->release();
      return;
    }
    case kLevelWindows: {
      const bool held = Mutex::request(windowsMutex, 0);
      done.clear();
      slotA = a;
      slotB = b;
      trigger();
      done.waitFor(0);
      if (held) windowsMutex->release();
      return;
    }
    default:
      return;
  }
}

void SharedTaskHandler::_body() {
  const bool taken = taskMutex->request(0) == 0;
  operation(slotA, slotB);
  if (taken) taskMutex->release();
  done.set();
}

}  // namespace QXC
