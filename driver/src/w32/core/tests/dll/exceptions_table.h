// The exception cases that both sides run, with their arguments:
// X(export, first argument, second argument).
#pragma once

// Applies a macro supplied by the including code to each row, in this order, so one list drives
// every user. The test's CHECK_CASE finds a Wine result by name and first argument alone, so rows
// that differ just in the second would share one expected value.
#define EXCEPTION_CASES(X)               \
  X(ThrowCatchAcrossFrames, 6, 0)        \
  X(ThrowCatchAcrossFrames, 0, 0)        \
  X(DestructorsDuringUnwinding, 4, 0)    \
  X(Rethrow, 5, 0)                       \
  X(ExceptionPointer, 8, 0)              \
  X(NestedExceptions, 3, 0)              \
  X(StandardExceptionTypes, 4, 0)        \
  X(AcrossTwoDlls, 3, 0)                 \
  X(LongJumpAcrossFrames, 5, 0)          \
  X(ConsolidationUnwind, 4, 0)           \
  X(HandlerContinuesExecution, 7, 0)     \
  X(BacktraceThroughUnwindExports, 4, 0) \
  X(ImageOfAnAddress, 0, 0)              \
  X(ThrowLoop, 10, 20)                   \
  X(ProfileDefaults, 0, 0)               \
  X(ProcessorAndPackage, 0, 0)           \
  X(ProcessState, 0, 0)                  \
  X(ApplicationPaths, 0, 0)
