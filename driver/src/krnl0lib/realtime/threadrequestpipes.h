// The pipes that carry a process's thread requests from real-time tasks to the
// application. Pipes live in the data services, a library above the real-time
// core: the driver's composition root installs this at start, and the task
// service never names the pipe.
#pragma once

#include <cstdint>

namespace QXC {

class ThreadRequestPipes {
 public:
  // Puts one record of the pipe's item size into the pipe of pipeHandle;
  // false when there is no such pipe or it refuses the record.
  virtual bool put(int32_t pipeHandle, const void* record) = 0;

 protected:
  ~ThreadRequestPipes() = default;
};

// Installs the pipes (null removes them).
void _installThreadRequestPipes(ThreadRequestPipes* pipes);
// The installed pipes, or null.
ThreadRequestPipes* _threadRequestPipes();

}  // namespace QXC
