#include "machine/task_fibers.h"

#if defined(__SANITIZE_THREAD__)

#include "machine/host_runtime.h"
#include "machine/thread_state.h"

#include <sanitizer/tsan_interface.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace machine {

void* createTaskFiber() { return __tsan_create_fiber(0); }

void destroyTaskFiber(void* fiber) {
  if (fiber != nullptr) {
    __tsan_destroy_fiber(fiber);
  }
}

// The functions below switch fibers, so they must push no frame of their
// own onto a shadow stack: none of them is instrumented.

__attribute__((no_sanitize_thread)) void* runningTaskFiber() {
  detail::ThreadState& ts = machine_threadState;
  return ts.handlerDepth > 0 ? ts.taskFiber : __tsan_get_current_fiber();
}

__attribute__((no_sanitize_thread)) void switchTaskFiber(void* fiber) {
  detail::ThreadState& ts = machine_threadState;
  if (fiber == nullptr) {
    return;
  }
  if (ts.handlerDepth > 0) {
    ts.nextFiber = fiber;
    return;
  }
  if (fiber != __tsan_get_current_fiber()) {
    __tsan_switch_to_fiber(fiber, 0);
  }
}

namespace detail {

__attribute__((no_sanitize_thread)) void inHandlerFiber(void (*handler)(int, siginfo_t*, void*),
                                                        int signal, siginfo_t* info, void* raw) {
  ThreadState& ts = machine_threadState;
  if (ts.handlerFiber == nullptr) {
    handler(signal, info, raw);
    return;
  }
  // Code interrupted inside the sanitizer's runtime may hold its locks or be
  // half-way through its records, and the handler's own instrumented code
  // could neither synchronise with it nor run beside it: the signal is held
  // and taken at the retry timer's signal, as host runtime code holds
  // interrupts back anyway.
  const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
  if (ts.handlerDepth == 0 && !fault) {
    const auto* context = static_cast<const ucontext_t*>(raw);
    if (inHostRuntimeCodeUninstrumented(static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]))) {
      ts.signalsHeld = ts.signalsHeld | (1ull << (signal - 1));
      if (ts.retryTimerId >= 0) {
        itimerspec spec{};
        spec.it_value.tv_nsec = 20'000;
        syscall(SYS_timer_settime, ts.retryTimerId, 0, &spec, nullptr);
      }
      return;
    }
  }
  if (ts.handlerDepth++ == 0) {
    ts.taskFiber = __tsan_get_current_fiber();
    ts.nextFiber = nullptr;
    __tsan_switch_to_fiber(ts.handlerFiber, 0);
  }
  uint64_t held = fault ? 0 : ts.signalsHeld;
  ts.signalsHeld = fault ? ts.signalsHeld : 0;
  held &= ~(1ull << (signal - 1));
  for (int other = 1; held != 0; ++other, held >>= 1) {
    if (held & 1) {
      handler(other, info, raw);
    }
  }
  handler(signal, info, raw);
  if (--ts.handlerDepth == 0) {
    void* next = ts.nextFiber != nullptr ? ts.nextFiber : ts.taskFiber;
    ts.nextFiber = nullptr;
    ts.taskFiber = nullptr;
    __tsan_switch_to_fiber(next, 0);
  }
}

__attribute__((no_sanitize_thread)) void leaveHandlersFor(void* fiber, uint32_t depth) {
  ThreadState& ts = machine_threadState;
  const bool leavingHandlers = ts.handlerDepth > depth;
  if (leavingHandlers) {
    ts.handlerDepth = depth;
  }
  if (ts.handlerDepth == 0) {
    ts.nextFiber = nullptr;
    ts.taskFiber = nullptr;
  }
  void* const handlerFiber = ts.handlerFiber;
  if (fiber != nullptr && fiber != __tsan_get_current_fiber()) {
    __tsan_switch_to_fiber(fiber, 0);
  }
  // The handlers' calls never return: their fiber starts anew.
  if (leavingHandlers && depth == 0 && handlerFiber != nullptr &&
      handlerFiber != __tsan_get_current_fiber()) {
    ts.handlerFiber = __tsan_create_fiber(0);
    __tsan_destroy_fiber(handlerFiber);
  }
}

}  // namespace detail
}  // namespace machine

#endif
