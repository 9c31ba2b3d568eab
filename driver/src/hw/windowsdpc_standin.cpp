// Stand-in for the deferred calls on Windows processors (see hw/cpus.h):
// one KDPC per posted routine, run with an execution-context descriptor of
// level 2.
#include "hw/cpus.h"
#include "hw/percpu.h"
#include "nt/dpc.h"

#include <mutex>

namespace QXC {

namespace {

constexpr int kPostSlots = 8;
KDPC postDpcs[kPostSlots];
void (*postRoutines[kPostSlots])() = {};
std::once_flag postInit;

void _runPosted(KDPC*, PVOID context, PVOID, PVOID) {
  _ContextPush dpcLevel(kLevelDispatch);
  reinterpret_cast<void (*)()>(context)();
}

}  // namespace

void _postToWindows(void (*routine)()) {
  std::call_once(postInit, [] {
    for (int j = 0; j < kPostSlots; ++j) KeInitializeDpc(&postDpcs[j], &_runPosted, nullptr);
  });
  // One deferred-call object per routine: a routine already queued runs once
  // for all the posts made meanwhile.
  for (int i = 0; i < kPostSlots; ++i) {
    void (*expected)() = nullptr;
    bool mine = __atomic_load_n(&postRoutines[i], __ATOMIC_ACQUIRE) == routine ||
                __atomic_compare_exchange_n(&postRoutines[i], &expected, routine, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE) ||
                expected == routine;
    if (!mine) continue;
    postDpcs[i].DeferredContext = reinterpret_cast<PVOID>(routine);
    KeInsertQueueDpc(&postDpcs[i], nullptr, nullptr);
    return;
  }
}

}  // namespace QXC
