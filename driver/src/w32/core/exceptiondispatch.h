// Dispatch of exceptions raised by kernel-DLL code and the unwinds that their
// handlers start, on the images' x64 unwind data and within the stack of the
// raising task. Processor faults never come here: they take the real-time
// kernel's fault path.
#pragma once

#include "w32/core/exceptionrecords.h"
#include "w32/core/unwindimage.h"

namespace QXC::W32 {

// What a walk that meets a handler call of an earlier, still running walk
// (its return site in _w32CallHandler) continues with: a dispatch takes
// forDispatch, an unwind forUnwind. A dispatch keeps there the state after
// the frame whose handler runs and the raiser's state; an unwind the state
// of that frame in both, since a walk that collides with it handles the
// frame again (the compiler runtime raises and unwinds anew from a
// termination handler to stop in that frame).
struct WalkActivation {
  uint64_t magic;
  WalkActivation* self;
  CONTEXT forDispatch;
  CONTEXT forUnwind;
};

// The activation whose handler call returns to context.Rip, when it is one
// and lies on the stack above context.Rsp; null otherwise.
WalkActivation* _activationAt(const CONTEXT& context, const StackBounds& stack);

// Walks from raiser (the raising caller's state) for a handler that takes
// the exception: true when one asked to continue execution. The walk ends
// false at the edge of the task's stack, an address outside every kernel DLL
// of the process (the driver's own frames and the task's start routine
// among them), a refused unwind code or a disposition other than the two.
bool _dispatchException(const CONTEXT& raiser, uint64_t address, uint32_t code, uint32_t flags, uint32_t count,
                        const uint64_t* parameters, const StackBounds& stack);

// Unwinds from caller (RtlUnwindEx's caller) to the target frame, calling
// the termination handlers on the way, and continues at the target, the
// long jump's buffer or the consolidation callback's address. On a failure
// it returns after the report of the failed step.
void _unwindFrames(const CONTEXT& caller, uint64_t targetFrame, uint64_t targetIp, EXCEPTION_RECORD* record,
                   uint64_t returnValue, const StackBounds& stack);

}  // namespace QXC::W32

extern "C" {
// Entries (exceptionentry.S).
uint32_t QX_MSABI _w32RaiseException(uint32_t code, uint32_t flags, uint32_t count, const uint64_t* arguments);
[[noreturn]] void QX_MSABI _w32RtlUnwindEx(uint64_t targetFrame, uint64_t targetIp,
                                           QXC::W32::EXCEPTION_RECORD* record, uint64_t returnValue,
                                           QXC::CONTEXT* context, void* history);
uint64_t QX_MSABI _w32CallHandler(QXC::W32::EXCEPTION_RECORD* record, uint64_t frame, QXC::CONTEXT* context,
                                 QXC::W32::DISPATCHER_CONTEXT* dispatcher, QXC::W32::ExceptionRoutine handler,
                                 QXC::W32::WalkActivation* activation);
// The handler's result: a disposition in its low 32 bits, or the
// consolidation callback's continuation address.
extern const uint8_t _w32HandlerReturnSite[];
// What the entries call with the caller's context.
void QX_MSABI _raiseFromContext(QXC::CONTEXT* caller, uint32_t code, uint32_t flags, uint32_t count,
                                const uint64_t* arguments);
[[noreturn]] void QX_MSABI _unwindFromContext(QXC::CONTEXT* caller, uint64_t targetFrame, uint64_t targetIp,
                                              QXC::W32::EXCEPTION_RECORD* record, uint64_t returnValue,
                                              QXC::CONTEXT* context);
}
