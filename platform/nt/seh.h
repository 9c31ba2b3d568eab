// Structured exception handling stand-in.
//
// A raised status leaves as a C++ exception that carries it. A guard runs a body
// and hands a caught status to a filter, which decides whether the guard
// handles it (EXCEPTION_EXECUTE_HANDLER) or lets it travel on
// (EXCEPTION_CONTINUE_SEARCH), as an __except filter does.
#pragma once

#include "nt/types.h"

#include <utility>

constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

namespace nt {

// The object that carries a raised status up the stack.
struct RaisedStatus {
  NTSTATUS status;
  // Where it was raised: the code just after the raising call.
  ULONG_PTR address = 0;
};

}  // namespace nt

// Raises a structured exception with the given status. Never returns.
[[noreturn]] void ExRaiseStatus(NTSTATUS status);

// Runs body(). Returns 0 (STATUS_SUCCESS) when it completes; when it raises a
// status that filter(status) accepts, returns that status; otherwise the raise
// travels on to an outer guard.
template <typename Body, typename Filter>
NTSTATUS SehGuard(Body&& body, Filter&& filter) {
  try {
    std::forward<Body>(body)();
    return 0;
  } catch (const nt::RaisedStatus& raised) {
    if (filter(raised.status) == EXCEPTION_EXECUTE_HANDLER) {
      return raised.status;
    }
    throw;
  }
}

// As above; address receives where a handled status was raised.
template <typename Body, typename Filter>
NTSTATUS SehGuard(Body&& body, Filter&& filter, ULONG_PTR* address) {
  try {
    std::forward<Body>(body)();
    return 0;
  } catch (const nt::RaisedStatus& raised) {
    if (filter(raised.status) == EXCEPTION_EXECUTE_HANDLER) {
      if (address != nullptr) *address = raised.address;
      return raised.status;
    }
    throw;
  }
}

// The common form: handle every raised status.
template <typename Body>
NTSTATUS SehGuard(Body&& body) {
  return SehGuard(std::forward<Body>(body), [](NTSTATUS) { return EXCEPTION_EXECUTE_HANDLER; });
}

// Runs body(context) with processor exceptions caught as well, as an __except
// block catches a fault of the code it guards: 0 when body returned,
// otherwise the status of the exception that ended it (a raised status, a
// processor exception, or one from RaiseStatusOutOfForeignCode). After a
// processor exception no destructor of body's own frames runs: the guard is
// meant for calls into code that has none (loaded images).
NTSTATUS SehGuardProcessor(void (*body)(void*), void* context);

// Ends the innermost SehGuardProcessor of the calling thread with status,
// from code that was called by frames without the host's unwind information,
// where a C++ exception could not travel. Outside such a guard it is an
// invalid-opcode exception of the processor. Never returns.
[[noreturn]] void RaiseStatusOutOfForeignCode(NTSTATUS status);
