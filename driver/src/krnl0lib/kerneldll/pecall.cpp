#include "krnl0lib/kerneldll/pecall.h"

#include "nt/process.h"
#include "nt/seh.h"

namespace QXC {

namespace {

PeCallOutcome _guarded(void (*body)(void*), void* context, const int32_t* result) {
  // The image is kernel code: the addresses it hands the driver's functions
  // are its own, not an application's.
  nt::KernelModeCall kernelCode;
  PeCallOutcome outcome;
  outcome.status = uint32_t(SehGuardProcessor(body, context));
  if (outcome.status == 0) outcome.result = *result;
  return outcome;
}

}  // namespace

int32_t _directPeCall(uint64_t routine, void* pArgs, void* pContext, bool withContext) {
  // Also on a proxy task that carries an application's mode: the image's
  // addresses are kernel addresses.
  nt::KernelModeCall kernelCode;
  if (withContext) return reinterpret_cast<PeRoutine2>(routine)(pArgs, pContext);
  return reinterpret_cast<PeRoutine1>(routine)(pArgs);
}

PeCallOutcome _guardedPeCall(uint64_t routine, void* pArgs, void* pContext, bool withContext) {
  struct Call {
    uint64_t routine;
    void* pArgs;
    void* pContext;
    bool withContext;
    int32_t result;
  } call{routine, pArgs, pContext, withContext, 0};
  return _guarded(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        c->result = _directPeCall(c->routine, c->pArgs, c->pContext, c->withContext);
      },
      &call, &call.result);
}

PeCallOutcome _guardedEntryCall(uint64_t entryPoint, uint64_t imageBase, uint32_t reason) {
  struct Call {
    uint64_t entryPoint;
    uint64_t imageBase;
    uint32_t reason;
    int32_t result;
  } call{entryPoint, imageBase, reason, 0};
  return _guarded(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        c->result = reinterpret_cast<PeEntryPoint>(c->entryPoint)(c->imageBase, c->reason, nullptr);
      },
      &call, &call.result);
}

void _raiseOutOfPeCode(uint32_t status) { RaiseStatusOutOfForeignCode(NTSTATUS(status)); }

}  // namespace QXC
