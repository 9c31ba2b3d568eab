// The kernel module: enters the kernel-DLL family of the API once, by
// dispatch code in the Kernel's table and by ordinal in the registry that
// kernel DLLs import from, and lends the task API its way to the functions
// of loaded kernel DLLs.
#pragma once

#include "krnl0lib/frame/kernel.h"

namespace QXC {

class KernelModule final : public Module, public _SingleInstance<KernelModule> {
 public:
  KernelModule() : _SingleInstance<KernelModule>(this) {}
  // The task API finds no kernel-DLL function once the module is gone.
  ~KernelModule() override;
  const char* getName() const override { return "Kernel Module"; }
  // With true, the first time: enters every function of the family; 0.
  int32_t registerApi(bool enable) override;

  bool registered = false;
};

}  // namespace QXC
