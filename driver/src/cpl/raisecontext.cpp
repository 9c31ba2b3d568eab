/*
 * Answers questions about real-time tasks through a table of operations that can be installed and
 * removed while the program runs. Each query loads the pointer once, so its null test and its call
 * use the same table. Without a table there is no current task, and killing or waiting does
 * nothing.
 */
#include "cpl/raisecontext.h"

#include "machine/instructions.h"

namespace QXC {

namespace {

const TaskOperations* taskOperations = nullptr;

const TaskOperations* _operations() { return __atomic_load_n(&taskOperations, __ATOMIC_ACQUIRE); }

}  // namespace

void _installTaskOperations(const TaskOperations* operations) {
  __atomic_store_n(&taskOperations, operations, __ATOMIC_RELEASE);
}

Task* _currentRealTimeTask() {
  const TaskOperations* operations = _operations();
  return operations != nullptr ? operations->current() : nullptr;
}

void _killRealTimeTask(Task* task, int32_t exitCode) {
  const TaskOperations* operations = _operations();
  if (task != nullptr && operations != nullptr) operations->kill(task, static_cast<uint32_t>(exitCode));
}

void _waitForRealTimeWakeup(Task* task, int32_t timeout) {
  const TaskOperations* operations = _operations();
  if (task != nullptr && operations != nullptr) operations->waitForWakeup(task, timeout);
}

uint64_t _readInterruptPriority() { return machine::currentCpuIndex() >= 0 ? machine::readCr8() : 0; }

}  // namespace QXC
