// What the memory layer asks of the client processes above it: to run work
// in the current process's address space (on its action thread), and the
// heap of application memory of the current process. The frame keeps the
// process records and installs the answers with its first record; without
// them there is no current process.
#pragma once

#include "kclosure.h"

namespace QXC {

class Heap;

struct ProcessContext {
  // Runs work on the current process's action thread and waits for it;
  // false when there is no process record or action thread to run it.
  bool (*runInProcess)(const _Closure<void()>& work);
  // The application heap of the current process, or null.
  Heap* (*currentHeap)();
};

// Null removes them.
void _installProcessContext(const ProcessContext* context);

bool _runInProcessContext(const _Closure<void()>& work);
Heap* _currentProcessHeap();

// Runs work on the current process's action thread, in that process's
// address space, and waits for it; false when there is no process record or
// action thread to run it.
template <typename Work>
bool _inProcessContext(Work&& work) {
  auto lambda = [&work] { work(); };
  _LambdaClosure<decltype(lambda), decltype(&decltype(lambda)::operator())> closure(lambda);
  return _runInProcessContext(closure);
}

}  // namespace QXC
