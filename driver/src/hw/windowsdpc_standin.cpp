// Calls posted to Windows: from real-time levels through the real-time
// connector while it is connected; otherwise, the stand-in for the deferred
// calls on Windows processors (see hw/cpus.h): one KDPC per posted routine,
// run with an execution-context descriptor of level 2.
#include "hw/cpus.h"
#include "hw/percpu.h"
#include "nt/dpc.h"
#include "nt/system.h"

#include <atomic>

namespace QXC {

namespace {

constexpr int kPostSlots = 8;
KDPC postDpcs[kPostSlots];
void (*postRoutines[kPostSlots])() = {};
// The Windows instance whose engine the deferred-call objects belong to. A
// call still queued when that instance went keeps its queue mark, and the
// next instance would refuse it for ever: each instance starts them afresh.
std::atomic<uint64_t> postGeneration{0};
std::atomic_flag postReset = ATOMIC_FLAG_INIT;

void _runPosted(KDPC*, PVOID context, PVOID, PVOID) {
  _ContextPush dpcLevel(kLevelDispatch);
  reinterpret_cast<void (*)()>(context)();
}

void _preparePostDpcs() {
  const uint64_t generation = nt::windows().generation();
  if (postGeneration.load(std::memory_order_acquire) == generation) return;
  while (postReset.test_and_set(std::memory_order_acquire)) {
  }
  if (postGeneration.load(std::memory_order_relaxed) != generation) {
    for (int j = 0; j < kPostSlots; ++j) KeInitializeDpc(&postDpcs[j], &_runPosted, nullptr);
    postGeneration.store(generation, std::memory_order_release);
  }
  postReset.clear(std::memory_order_release);
}

}  // namespace

bool (*volatile _carryToWindows)(const _Delegate<void()>& delegate) = nullptr;

void _postToWindows(void (*routine)()) {
  // Above Windows' own levels an inter-processor interrupt carries the call
  // to a Windows processor: the real-time connector's message.
  if (_executionLevel() > kLevelAboveDispatch) {
    bool (*carry)(const _Delegate<void()>&) = __atomic_load_n(&_carryToWindows, __ATOMIC_ACQUIRE);
    if (carry != nullptr && carry(_Delegate<void()>(routine))) return;
  }
  _preparePostDpcs();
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
