// The two walks over the frames of kernel-DLL code: the search for a handler
// of a raised exception, and the unwind to a target frame.
#include "w32/core/exceptiondispatch.h"

#include "cpl/errorreport.h"
#include "hw/debuglog.h"
#include "qxerror.h"
#include "w32/core/virtualunwind.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kSource = "exceptiondispatch";
// Tested together with the self pointer, so that other stack contents are not taken for an
// activation.
constexpr uint64_t kActivationMagic = 0x4E4F495441564954ull;
// The activation's place in _w32CallHandler's frame.
constexpr uint64_t kActivationSlot = 40;
// More parameters than this are not dispatched.
constexpr uint32_t kDispatchedParameters = 14;

// line is the caller's __LINE__, so the report points at the step that failed and not at this
// helper.
void _failure(const char* message, int line) {
  _reportError(QXERROR_EXCEPTION_DISPATCH, "%s", kSource, line, message);
}

// entry is usable only after _frameAt has returned true.
struct Frame {
  UnwindImage image;
  const RUNTIME_FUNCTION* entry = nullptr;
};

// The function of the kernel DLL that holds rip, or false.
bool _frameAt(uint64_t rip, Frame& frame) {
  if (!_findUnwindImage(rip, frame.image)) return false;
  frame.entry = _lookupEntryIn(frame.image, rip);
  return frame.entry != nullptr;
}

// Leaves both contexts unset: the caller must fill them before a handler runs, because a nested
// walk may read them. self ties the mark to this address, so a byte copy elsewhere does not pass.
WalkActivation* _newActivation(WalkActivation& activation) {
  activation.magic = kActivationMagic;
  activation.self = &activation;
  return &activation;
}

}  // namespace

WalkActivation* _activationAt(const CONTEXT& context, const StackBounds& stack) {
  // Only at this return site does the stack hold an activation slot at a known offset, so nothing
  // is read before this test.
  if (context.Rip != reinterpret_cast<uint64_t>(_w32HandlerReturnSite)) return nullptr;
  uint64_t slot = 0;
  if (!stack.holds(context.Rsp + kActivationSlot, sizeof slot)) return nullptr;
  std::memcpy(&slot, reinterpret_cast<const void*>(context.Rsp + kActivationSlot), sizeof slot);
  // The activation lives in the frame of the walk that called the handler. The stack grows down,
  // so it must lie above the handler call's stack pointer.
  if (slot <= context.Rsp || !stack.holds(slot, sizeof(WalkActivation))) return nullptr;
  auto* activation = reinterpret_cast<WalkActivation*>(slot);
  if (activation->magic != kActivationMagic || activation->self != activation) return nullptr;
  return activation;
}

// Steps through the frames on a copied context and asks each exception handler in turn. No frame
// is removed here; a handler that takes the exception for itself starts an unwind instead of
// returning.
bool _dispatchException(const CONTEXT& raiser, uint64_t address, uint32_t code, uint32_t flags, uint32_t count,
                        const uint64_t* parameters, const StackBounds& stack) {
  // Must come before the copy below, whose size depends on count.
  if (count > kDispatchedParameters) return false;
  if (code == kStatusCppException) _log("C++ exception thrown");
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = flags;
  record.ExceptionAddress = address;
  record.NumberParameters = count;
  if (count != 0) std::memcpy(record.ExceptionInformation, parameters, count * sizeof(uint64_t));
  // Handlers see (and may change) this one; the walk keeps its own.
  CONTEXT exceptionContext = raiser;
  WalkActivation activation;
  _newActivation(activation);
  // An unwind started from inside a handler begins again at the raiser, since the frames the
  // search passed are still to be unwound.
  activation.forUnwind = raiser;
  // A reference and not a copy: each step of the walk also updates what a nested dispatch would
  // continue from.
  CONTEXT& walking = activation.forDispatch;
  walking = raiser;
  for (;;) {
    if (!stack.contains(walking.Rsp)) return false;
    if (WalkActivation* earlier = _activationAt(walking, stack)) {
      // Raised inside a handler of an earlier walk: go on above its frame.
      if (earlier->forDispatch.Rsp <= walking.Rsp) return false;
      // The earlier search has already asked the frames below this point. The check before it
      // makes sure the jump goes up the stack.
      walking = earlier->forDispatch;
      continue;
    }
    Frame frame;
    if (!_frameAt(walking.Rip, frame)) return false;
    DISPATCHER_CONTEXT dispatcher{};
    dispatcher.ControlPc = walking.Rip;
    dispatcher.ImageBase = frame.image.base;
    dispatcher.FunctionEntry = const_cast<RUNTIME_FUNCTION*>(frame.entry);
    dispatcher.ContextRecord = &walking;
    // Taken before the virtual unwind, which moves walking on to the caller's frame.
    const uint64_t below = walking.Rsp;
    const int32_t result = _virtualUnwind(dispatcher, kHandlerException, frame.image, stack);
    if (result == kUnwindFailed) return false;
    // Every caller lies above its callee: a walk that does not climb loops.
    if (!stack.contains(dispatcher.EstablisherFrame) || walking.Rsp <= below) return false;
    // No exception handler in this function; walking already describes its caller.
    if (result == kUnwindNoHandler) continue;
    const auto disposition = int32_t(_w32CallHandler(&record, dispatcher.EstablisherFrame, &exceptionContext, &dispatcher,
                                                dispatcher.LanguageHandler, &activation));
    if (disposition == kContinueExecution) return true;
    if (disposition != kContinueSearch) return false;
  }
}

// Keeps two states: current is the frame being left, scratch its caller. Handlers get current,
// unlike in a dispatch, because they clean up in a frame that is still in place.
void _unwindFrames(const CONTEXT& caller, uint64_t targetFrame, uint64_t targetIp, EXCEPTION_RECORD* record,
                   uint64_t returnValue, const StackBounds& stack) {
  EXCEPTION_RECORD local{};
  if (record == nullptr) {
    local.ExceptionCode = kStatusUnwind;
    local.ExceptionAddress = caller.Rip;
    record = &local;
  }
  // Added to the flags already there, also in a record supplied by the caller.
  record->ExceptionFlags |= kExceptionUnwinding;
  WalkActivation activation;
  _newActivation(activation);
  CONTEXT current = caller;
  CONTEXT scratch;
  for (;;) {
    if (!stack.contains(current.Rsp))
      return _failure("Exception handling: stack pointer not within stack limits", __LINE__);
    if (WalkActivation* earlier = _activationAt(current, stack)) {
      // Below us a handler of an earlier walk runs: after a dispatch the
      // unwind goes on from the raiser, after an unwind from the frame whose
      // handler started this one (a collided unwind).
      if (earlier->forUnwind.Rsp <= current.Rsp)
        return _failure("Exception handling: stack pointer not within stack limits", __LINE__);
      current = earlier->forUnwind;
      continue;
    }
    Frame frame;
    if (!_frameAt(current.Rip, frame))
      return _failure("Exception handling: instruction pointer not inside a function", __LINE__);
    // The unwind works on the copy, so current still describes this frame when its handler is
    // called.
    scratch = current;
    DISPATCHER_CONTEXT dispatcher{};
    dispatcher.ControlPc = current.Rip;
    dispatcher.ImageBase = frame.image.base;
    dispatcher.FunctionEntry = const_cast<RUNTIME_FUNCTION*>(frame.entry);
    dispatcher.ContextRecord = &scratch;
    const int32_t result = _virtualUnwind(dispatcher, kHandlerTermination, frame.image, stack);
    if (result == kUnwindFailed) return _failure("Exception handling: context unwinding failed", __LINE__);
    if (scratch.Rsp <= current.Rsp || !stack.contains(scratch.Rsp))
      return _failure("Exception handling: stack pointer not within stack limits", __LINE__);
    const uint64_t establisher = dispatcher.EstablisherFrame;
    if (result == kUnwindHandler) {
      // Callers lie at higher addresses: with a target of 0x1000, a frame at 0x1080 means the
      // target was missed and climbing further cannot reach it.
      if (establisher > targetFrame)
        return _failure("Exception handling: passed target frame while unwinding", __LINE__);
      if (!stack.contains(establisher))
        return _failure("Exception handling: frame not within stack limits while unwinding", __LINE__);
      // Tells the handler that the unwind stops in its frame.
      if (establisher == targetFrame) record->ExceptionFlags |= kExceptionTargetUnwind;
      current.Rax = returnValue;
      dispatcher.TargetIp = targetIp;
      // The dispatcher pointed at the caller's state during the virtual unwind; the handler needs
      // that of its own frame.
      dispatcher.ContextRecord = &current;
      dispatcher.ControlPc = current.Rip;
      dispatcher.ScopeIndex = 0;
      // Both snapshots are taken after Rax is set, so a walk that collides with this one resumes
      // with the return value in place.
      activation.forDispatch = current;
      activation.forUnwind = current;
      const auto disposition = int32_t(
          _w32CallHandler(record, establisher, &current, &dispatcher, dispatcher.LanguageHandler, &activation));
      // Collisions are resolved through activations at the top of the loop, so continuing the
      // search is the only answer accepted here. After any other the function returns without
      // resuming the target.
      if (disposition != kContinueSearch) {
        _reportError(QXERROR_EXCEPTION_DISPATCH, "Exception handling: unsupported disposition %d, while", kSource,
                     __LINE__, disposition);
        return;
      }
    }
    // Leaves before current moves on, so it still describes the target frame, where execution
    // resumes.
    if (establisher == targetFrame) break;
    current = scratch;
  }
  // Set again, since the target may have had no handler, or a handler may have changed the
  // context.
  current.Rax = returnValue;
  // The parameter count is checked first because the buffer's address is in the first parameter.
  if (record->ExceptionCode == kStatusLongJump && record->NumberParameters >= 1) {
    const uint64_t buffer = record->ExceptionInformation[0];
    if (!stack.holds(buffer, sizeof(_JUMP_BUFFER)))
      return _failure("Exception handling: jump buffer not within stack limits", __LINE__);
    _longJump(reinterpret_cast<const _JUMP_BUFFER*>(buffer), returnValue);
  }
  if (record->ExceptionCode == kStatusUnwindConsolidate) {
    if (record->NumberParameters == 0) {
      _logWarning("Exception handling: no consolidation handler");
      return _failure("Exception handling: consolidation unwind returned unexpectedly", __LINE__);
    }
    WalkActivation consolidation;
    _newActivation(consolidation);
    // Both kinds of nested walk continue from the target frame.
    consolidation.forDispatch = current;
    consolidation.forUnwind = current;
    // The callback runs a catch block: a walk from inside it meets this call
    // and skips the frames between here and the target.
    current.Rip = _w32CallHandler(record, 0, nullptr, nullptr,
                                  reinterpret_cast<ExceptionRoutine>(record->ExceptionInformation[0]), &consolidation);
    // Resumes in the target frame at the address the callback returned; targetIp is not used on
    // this path.
    _restoreContext(&current);
  }
  // An ordinary unwind keeps the target frame's registers and replaces only Rax and the
  // instruction pointer.
  current.Rip = targetIp;
  _restoreContext(&current);
}

}  // namespace QXC::W32
