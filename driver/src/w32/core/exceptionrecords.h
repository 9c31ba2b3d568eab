// The Windows x64 exception records that kernel-DLL code and the driver
// exchange directly: the exception record, the function-table entry, the
// dispatcher context and the unwind information of an image.
#pragma once

#include "hw/context.h"

#include <cstddef>
#include <cstdint>

namespace QXC::W32 {

constexpr uint32_t kExceptionMaximumParameters = 15;

struct EXCEPTION_RECORD {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  uint64_t ExceptionAddress;
  uint32_t NumberParameters;
  uint32_t fill;
  uint64_t ExceptionInformation[kExceptionMaximumParameters];
};
static_assert(sizeof(EXCEPTION_RECORD) == 152);
static_assert(offsetof(EXCEPTION_RECORD, ExceptionAddress) == 16 &&
              offsetof(EXCEPTION_RECORD, NumberParameters) == 24 &&
              offsetof(EXCEPTION_RECORD, ExceptionInformation) == 32);

// Begin, end and unwind data, offsets from the image base.
struct RUNTIME_FUNCTION {
  uint32_t BeginAddress;
  uint32_t EndAddress;
  uint32_t UnwindData;
};
static_assert(sizeof(RUNTIME_FUNCTION) == 12);

struct DISPATCHER_CONTEXT;
using ExceptionRoutine = int32_t QX_MSABI (*)(EXCEPTION_RECORD* record, uint64_t establisherFrame,
                                             CONTEXT* context, DISPATCHER_CONTEXT* dispatcher);

struct DISPATCHER_CONTEXT {
  uint64_t ControlPc;
  uint64_t ImageBase;
  RUNTIME_FUNCTION* FunctionEntry;
  uint64_t EstablisherFrame;
  uint64_t TargetIp;
  CONTEXT* ContextRecord;
  ExceptionRoutine LanguageHandler;
  void* HandlerData;
  void* HistoryTable;
  uint32_t ScopeIndex;
  uint32_t Fill0;
};
static_assert(sizeof(DISPATCHER_CONTEXT) == 80);
static_assert(offsetof(DISPATCHER_CONTEXT, ContextRecord) == 40 && offsetof(DISPATCHER_CONTEXT, HistoryTable) == 64 &&
              offsetof(DISPATCHER_CONTEXT, ScopeIndex) == 72);

// Exception record flags.
constexpr uint32_t kExceptionUnwinding = 0x2;
constexpr uint32_t kExceptionTargetUnwind = 0x20;

// Status codes of raised exceptions and unwinds.
constexpr uint32_t kStatusCppException = 0xE06D7363;
constexpr uint32_t kStatusUnwind = 0xC0000027;
constexpr uint32_t kStatusUnwindConsolidate = 0x80000029;
constexpr uint32_t kStatusLongJump = 0x80000026;

// Handler kinds asked of an unwind step, and the flags of unwind information.
enum HandlerKind : uint32_t { kHandlerNone = 0, kHandlerException = 1, kHandlerTermination = 2 };
constexpr uint8_t kUnwindFlagChained = 4;

// Results of an unwind step.
enum UnwindResult : int32_t { kUnwindHandler = 0, kUnwindNoHandler = 1, kUnwindFailed = 2 };

// Handler dispositions.
constexpr int32_t kContinueExecution = 0;
constexpr int32_t kContinueSearch = 1;

// Unwind operations.
enum UnwindOp : uint8_t {
  kOpPushNonvolatile = 0,
  kOpAllocLarge = 1,
  kOpAllocSmall = 2,
  kOpSetFramePointer = 3,
  kOpSaveNonvolatile = 4,
  kOpSaveNonvolatileFar = 5,
  kOpSaveXmm = 6,
  kOpSaveXmmFar = 7,
  kOpSaveXmm128 = 8,
  kOpSaveXmm128Far = 9,
  kOpPushMachineFrame = 10,
};

// The fixed head of an unwind-information record.
struct UnwindInfoHead {
  uint8_t versionAndFlags;
  uint8_t prologSize;
  uint8_t codeCount;
  uint8_t frame;  // register in bits 0-3, offset / 16 in bits 4-7
};
static_assert(sizeof(UnwindInfoHead) == 4);

// The general registers of a context by unwind-code register number.
inline uint64_t& _contextRegister(CONTEXT& context, uint32_t number) { return (&context.Rax)[number & 15]; }
inline M128A& _contextXmm(CONTEXT& context, uint32_t number) { return (&context.Xmm0)[number & 15]; }

}  // namespace QXC::W32
