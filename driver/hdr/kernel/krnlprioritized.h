// The part of a handle object whose priority is a task's: setting the
// handle's priority sets that task's (a socket's handler task, for example).
#pragma once

namespace QXC {

class Task;

class _KrnlPrioritized {
 public:
  // The task whose priority follows the handle's; null when there is none.
  virtual Task* getPriorityTask() = 0;

 protected:
  ~_KrnlPrioritized() = default;
};

}  // namespace QXC
