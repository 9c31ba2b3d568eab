// The fatal stop of the driver. Below real-time levels Windows is stopped
// with a bug check; a real-time task, the dispatcher or an interrupt handler
// stops its own processor with a trap instead, because Windows cannot be
// entered from there. On this machine the trap unwinds the processor's code
// as the same BugCheckStop, without the Windows bug-check callbacks. A
// debug-build assertion that fails (kassert.h) ends in the same stop.
#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "kassert.h"
#include "nt/bugcheck.h"
#include "qxerror.h"

namespace QXC {

void _bugCheck(uint32_t code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  _reportError(QXERROR_INTERNAL, "_bugCheck; code=0x%08X, p1=0x%08zX, p2=0x%08zX, p3=0x%08zX, p4=0x%08zX",
               "krnl0lib\\debugsvc", __LINE__, code, p1, p2, p3, p4);
  BugCheckStop stop(code, p1, p2, p3, p4);
  _noteBugCheck(stop);
  if (_callerLevel() < kLevelTask) {
    try {
      KeBugCheckEx(code, p1, p2, p3, p4);
    } catch (const nt::BugCheck&) {
      // Windows has run its callbacks and stopped; the driver's stop unwinds
      // with its own record.
    }
  }
  throw stop;
}

// A broken precondition means the state it guards may already be damaged:
// the driver does not go on from it.
void _assertionFailed(const char* text, const char* sourceFile, int line) {
  _reportError(QXERROR_INTERNAL, "Assertion failed: %s", sourceFile, line, text);
  _bugCheck(uint32_t(QXERROR_INTERNAL), reinterpret_cast<ULONG_PTR>(sourceFile), ULONG_PTR(line), 0, 0);
}

}  // namespace QXC
