// The fatal stop of the driver. Below real-time levels Windows is stopped
// with a bug check; a real-time task, the dispatcher or an interrupt handler
// stops its own processor with a trap instead, because Windows cannot be
// entered from there. On this machine the trap unwinds the processor's code
// as the same BugCheckStop, without the Windows bug-check callbacks.
#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "nt/bugcheck.h"

namespace QXC {

void _bugCheck(uint32_t code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  _reportError(0x10080000, "_bugCheck; code=0x%08X, p1=0x%08zX, p2=0x%08zX, p3=0x%08zX, p4=0x%08zX",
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

}  // namespace QXC
