// Calls into the code of a loaded image. PE code follows the Microsoft x64
// convention and carries no unwind information of the host, so nothing may
// leave it as a C++ exception: a processor exception inside a guarded call,
// or a call of a missing import outside task level, ends the call through the
// processor-exception guard instead and comes back here as a status.
#pragma once

#include <cstdint>

namespace QXC {

// The routines of an image as the driver calls them.
typedef int32_t(__attribute__((ms_abi)) * PeRoutine1)(void* pArgs);
typedef int32_t(__attribute__((ms_abi)) * PeRoutine2)(void* pArgs, void* pContext);
typedef int32_t(__attribute__((ms_abi)) * PeEntryPoint)(uint64_t imageBase, uint32_t reason, void* reserved);

// The Windows status a missing import raises where it cannot end a task.
constexpr uint32_t kMissingLinkageStatus = 0xC0000002;  // STATUS_NOT_IMPLEMENTED

// The outcome of a guarded call: status 0 and the routine's result, or the
// status of the exception that ended it.
struct PeCallOutcome {
  uint32_t status = 0;
  int32_t result = 0;
};

// Calls routine(pArgs) (withContext false) or routine(pArgs, pContext).
PeCallOutcome _guardedPeCall(uint64_t routine, void* pArgs, void* pContext, bool withContext);
PeCallOutcome _guardedEntryCall(uint64_t entryPoint, uint64_t imageBase, uint32_t reason);

// Unguarded forms, for task level, where a fault reaches the task's own
// fault handling.
int32_t _directPeCall(uint64_t routine, void* pArgs, void* pContext, bool withContext);

// Ends the innermost guarded call of this thread with status, as a processor
// exception would; where none runs, the exception takes the processor's way
// (the dedicated CPU's fault handling). Does not return.
[[noreturn]] void _raiseOutOfPeCode(uint32_t status);

}  // namespace QXC
