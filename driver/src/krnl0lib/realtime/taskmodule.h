// The task module: registers the task and task-synchronisation API once, by
// dispatch code in the Kernel's tables and by ordinal in the registry of
// the driver's own API library.
#pragma once

#include "krnl0lib/frame/kernel.h"

namespace QXC {

class TaskModule final : public Module, public _SingleInstance<TaskModule> {
 public:
  TaskModule() : _SingleInstance<TaskModule>(this) {}
  // The per-thread task settings go with the driver.
  ~TaskModule() override;
  const char* getName() const override { return "MultiTasking Module"; }
  // With true, the first time: enters every function of the module; 0.
  int32_t registerApi(bool enable) override;

  bool registered = false;
};

}  // namespace QXC
