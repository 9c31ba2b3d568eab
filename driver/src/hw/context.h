// Processor state below the level of ordinary functions: the extended-state
// (x87/SSE/AVX) save and restore routines, the interrupted-register record
// shared by the interrupt entries and the dispatcher, and the interrupt-entry
// templates that are copied and patched at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QXC {

// The extended-state save record at the end of an interrupted-register
// record.
struct FpuSave {
  void* allocation;  // what was allocated (area plus 63 spare bytes)
  void* area;        // 64-byte aligned
  uint64_t cr0;      // CR0 as it was before the save
  uint8_t saved;     // the area holds a state to restore
  uint8_t pad[7];
};
static_assert(sizeof(FpuSave) == 32);
static_assert(offsetof(FpuSave, area) == 8 && offsetof(FpuSave, cr0) == 16 && offsetof(FpuSave, saved) == 24);

// Registers of an interrupted context.
struct InterruptedRegisters {
  uint64_t rip, rflags;
  uint64_t rax, rcx, rdx, rbx, rsi, rdi, rsp, rbp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t cs, ds, ss, es, fs;
  uint64_t unused;
  uint64_t cr3;            // 0: do not switch
  void* context;           // the execution-context descriptor
  uint64_t kernelStack;    // kernel stack pointer at the switch
  uint64_t cleared;        // cleared on every save
  uint64_t perCpu[2];      // the per-processor words a task switch carries
  FpuSave fpu;
};
static_assert(offsetof(InterruptedRegisters, rax) == 16 && offsetof(InterruptedRegisters, rcx) == 24 &&
              offsetof(InterruptedRegisters, rdx) == 32 && offsetof(InterruptedRegisters, r8) == 80 &&
              offsetof(InterruptedRegisters, r11) == 104 && offsetof(InterruptedRegisters, cs) == 144 &&
              offsetof(InterruptedRegisters, fs) == 176 && offsetof(InterruptedRegisters, cr3) == 192 &&
              offsetof(InterruptedRegisters, context) == 200 && offsetof(InterruptedRegisters, perCpu) == 224 &&
              offsetof(InterruptedRegisters, fpu) == 240);
static_assert(sizeof(InterruptedRegisters) == 272);

#define QX_MSABI __attribute__((ms_abi))

// A 128-bit vector register image.
struct alignas(16) M128A {
  uint64_t Low;
  int64_t High;
};
static_assert(sizeof(M128A) == 16);

// The jump buffer a kernel DLL's setjmp fills (Windows x64 layout).
struct _JUMP_BUFFER {
  uint64_t Frame;
  uint64_t Rbx, Rsp, Rbp, Rsi, Rdi, R12, R13, R14, R15, Rip;
  uint32_t MxCsr;
  uint16_t FpCsr;
  uint16_t Spare;
  M128A Xmm6, Xmm7, Xmm8, Xmm9, Xmm10, Xmm11, Xmm12, Xmm13, Xmm14, Xmm15;
};
static_assert(sizeof(_JUMP_BUFFER) == 256);
static_assert(offsetof(_JUMP_BUFFER, Rbx) == 8 && offsetof(_JUMP_BUFFER, Rsp) == 16 &&
              offsetof(_JUMP_BUFFER, Rip) == 80 && offsetof(_JUMP_BUFFER, MxCsr) == 88 &&
              offsetof(_JUMP_BUFFER, FpCsr) == 92 && offsetof(_JUMP_BUFFER, Xmm6) == 96 &&
              offsetof(_JUMP_BUFFER, Xmm15) == 240);

// The FXSAVE image.
struct alignas(16) XMM_SAVE_AREA32 {
  uint16_t ControlWord;
  uint16_t StatusWord;
  uint8_t TagWord;
  uint8_t Reserved1;
  uint16_t ErrorOpcode;
  uint32_t ErrorOffset;
  uint16_t ErrorSelector;
  uint16_t Reserved2;
  uint32_t DataOffset;
  uint16_t DataSelector;
  uint16_t Reserved3;
  uint32_t MxCsr;
  uint32_t MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  uint8_t Reserved4[96];
};
static_assert(sizeof(XMM_SAVE_AREA32) == 512);
static_assert(offsetof(XMM_SAVE_AREA32, MxCsr) == 24 && offsetof(XMM_SAVE_AREA32, FloatRegisters) == 32 &&
              offsetof(XMM_SAVE_AREA32, XmmRegisters) == 160);

// The Windows x64 processor context.
struct alignas(16) CONTEXT {
  uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  uint32_t ContextFlags;
  uint32_t MxCsr;
  uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  uint32_t EFlags;
  uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
  uint64_t Rip;
  union {
    XMM_SAVE_AREA32 FltSave;
    struct {
      M128A Header[2];
      M128A Legacy[8];
      M128A Xmm0, Xmm1, Xmm2, Xmm3, Xmm4, Xmm5, Xmm6, Xmm7;
      M128A Xmm8, Xmm9, Xmm10, Xmm11, Xmm12, Xmm13, Xmm14, Xmm15;
    };
  };
  M128A VectorRegister[26];
  uint64_t VectorControl;
  uint64_t DebugControl;
  uint64_t LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 0x4D0);
static_assert(offsetof(CONTEXT, ContextFlags) == 0x30 && offsetof(CONTEXT, MxCsr) == 0x34 &&
              offsetof(CONTEXT, SegCs) == 0x38 && offsetof(CONTEXT, SegSs) == 0x42 &&
              offsetof(CONTEXT, EFlags) == 0x44 && offsetof(CONTEXT, Rax) == 0x78 &&
              offsetof(CONTEXT, Rsp) == 0x98 && offsetof(CONTEXT, R15) == 0xF0 && offsetof(CONTEXT, Rip) == 0xF8 &&
              offsetof(CONTEXT, FltSave) == 0x100 && offsetof(CONTEXT, Xmm0) == 0x1A0 &&
              offsetof(CONTEXT, VectorRegister) == 0x300 && offsetof(CONTEXT, VectorControl) == 0x4A0);

// What _captureContext stores: control, integer and floating-point state.
constexpr uint32_t kContextCaptured = 0x10000B;

using FpuSaveRoutine = void QX_MSABI (*)(void* area, uint64_t* cr0);
using FpuRestoreRoutine = void QX_MSABI (*)(void* area, uint64_t cr0);

// The save method, chosen once when the processor inventory is prepared.
enum class FpuMethod : int32_t { Fnsave = 0, Fxsave = 1, FxsaveFast = 2, Xsave = 3 };

struct FpuMethodInfo {
  FpuMethod method;
  FpuSaveRoutine save;
  FpuRestoreRoutine restore;
  uint32_t size;  // bytes of the area
};

// Selects the routines and area size of method; the XSAVE size comes from
// the caller (CPUID leaf 0xD). With saveOptimised (CPUID leaf 0xD sub-leaf 1,
// EAX bit 0) XSAVE saves by XSAVEOPT: the same area image, but a component in
// its initial state, or unchanged since XRSTOR last loaded it from this area,
// is not written again (its header bit still says which it is).
FpuMethodInfo _fpuMethod(FpuMethod method, uint32_t xsaveSize, bool saveOptimised = false);
void _setFpuMethod(const FpuMethodInfo& info, uint64_t xfeatureMask);

// Allocates a zeroed, 64-byte aligned area of the current size into record
// (and frees it again).
void _allocFpuArea(FpuSave& record);
void _freeFpuArea(FpuSave& record);

extern "C" {
// The current method: routine pointers, area size and the XCR0 value that a
// dedicated processor loads when XSAVE is used.
extern FpuSaveRoutine _fpuSaveRoutine;
extern FpuRestoreRoutine _fpuRestoreRoutine;
extern uint32_t _fpuAreaSize;
extern uint64_t _fpuXfeatureMask;

void QX_MSABI _fpuSaveFnsave(void* area, uint64_t* cr0);
void QX_MSABI _fpuSaveFxsave(void* area, uint64_t* cr0);
void QX_MSABI _fpuSaveFxsaveFast(void* area, uint64_t* cr0);
void QX_MSABI _fpuSaveXsave(void* area, uint64_t* cr0);
void QX_MSABI _fpuSaveXsaveopt(void* area, uint64_t* cr0);
void QX_MSABI _fpuRestoreFrstor(void* area, uint64_t cr0);
void QX_MSABI _fpuRestoreFxrstor(void* area, uint64_t cr0);
void QX_MSABI _fpuRestoreFxrstorFast(void* area, uint64_t cr0);
void QX_MSABI _fpuRestoreXrstor(void* area, uint64_t cr0);
void QX_MSABI _fpuReinit();
// Mark the record saved and save with the current routine; restore when it
// is marked (and clear the mark).
void QX_MSABI _fpuSaveEntry(FpuSave* record);
void QX_MSABI _fpuRestoreEntry(FpuSave* record);

// rbp, read and written for the caller; CS; the caller's stack pointer once
// the call has returned; and a return to the caller with rsp = stack.
uint64_t QX_MSABI _readRbp();
void QX_MSABI _writeRbp(uint64_t value);
uint64_t QX_MSABI _readCs();
uint64_t QX_MSABI _callerStackPointer();
void QX_MSABI _switchStack(void* stack);

// Continues where a kernel DLL's setjmp filled buffer, making that setjmp
// return value (0 included). Never returns.
[[noreturn]] void QX_MSABI _longJump(const _JUMP_BUFFER* buffer, uint64_t value);
// Stores the caller's context as it was at the call (continuing after it).
void QX_MSABI _captureContext(CONTEXT* context);
// Continues in context. Never returns.
[[noreturn]] void QX_MSABI _restoreContext(const CONTEXT* context);

// Enters interrupt-entry code with a processor-style interrupt frame on an
// aligned stack; returns when the code's IRETQ does.
void _enterInterruptCode(const void* code);

// The restore a task switch uses: restores a saved record, initialises the
// x87 unit when the record holds nothing.
void QX_MSABI _fpuLoadEntry(FpuSave* record);
// The same after a cooperative switch saved outgoing a moment ago: XRSTOR asks
// only for the components either image holds (see context.S).
void QX_MSABI _fpuLoadAfterSave(FpuSave* incoming, FpuSave* outgoing);

// The interrupt flag of the processor that runs the caller, as bit 9 (0x200)
// of a flags word; _interruptFlagOff also disables interrupts, and
// _interruptFlagLoad sets the flag from bit 9 of flags (delivering what is
// pending when it enables). For the switch code, which must not trap for
// them (see context.S).
uint64_t QX_MSABI _readInterruptFlag();
uint64_t QX_MSABI _interruptFlagOff();
void QX_MSABI _interruptFlagLoad(uint64_t flags);
// CR3 of the processor that runs the caller.
uint64_t QX_MSABI _readCr3();

// Templates (see copyTemplate).
extern const uint8_t _ipiEntryTemplate[];
extern const uint8_t _ipiTailTemplate[];
extern const uint8_t _plainEntryTemplate[];

// Task switching. A dispatcher keeps two words that the switch code reads
// through immediate addresses: the current interrupted-register record and
// the current extended-state record (FpuSave). It copies each template below
// with _copyTemplate and patches kMarkContext with the address of the record
// word and kMarkFpu with the address of the extended-state word; in the
// switch call also kMarkMethod and kMarkObject with its switch decision:
//
//   const uint8_t* QX_MSABI decide(void* object);
//
// The dispatcher calls its copy of the switch call as a function,
// void QX_MSABI (*)(), in any interrupt state. The copy disables interrupts,
// pushes the flags and both current words and calls decide(object). decide
// returns where the copy continues:
//   - _switchReturn: nothing is switched; the caller's flags (interrupt flag
//     included) come back and the call returns.
//   - the copy of _switchTaskTemplate, after decide stored the incoming
//     records in the two words: the outgoing context is saved into the
//     records pushed at the call (it resumes later as a return from that
//     call; callee-saved and extended state kept, RAX, RCX, RDX, R8-R11 not)
//     and the incoming one is loaded.
//   - the copy of _switchLoadTemplate: the incoming one is loaded, the
//     outgoing context is dropped.
// Loading restores the extended state (or initialises the x87 unit when the
// record never saved one), loads CR3 when the record's word is not 0 and
// differs from CR3 (bit 0 cleared on the load), every general register, RSP
// from the record's kernelStack word (the interrupt-return frame is built
// there), the current-context slot and the two per-processor words, and
// ends with IRETQ to the record's rip, rsp and flags; interrupts are enabled
// when the record's flags have bit 9. A record for a context that never ran
// needs rip, rflags (0x202), rsp and kernelStack (a 16-byte aligned stack
// top minus 8, as after a call), the argument registers and context.
//
// The switching interrupt entry saves the volatile registers into the
// current record and the extended state into the current extended-state
// record, then calls method(object, interrupted rip); the method returns
// _interruptReturn (resume the interrupted context), a copy of
// _switchInterruptTemplate (save the rest of the interrupted context, load
// the current records) or a copy of _switchLoadTemplate. On the simulated
// machine the entry is reached through a redirecting gate (_makeGate), which
// makes the interrupted context itself run the entry.
extern const uint8_t _switchCallTemplate[];
extern const uint8_t _switchTaskTemplate[];
extern const uint8_t _switchInterruptTemplate[];
extern const uint8_t _switchLoadTemplate[];
extern const uint8_t _interruptEntryTemplate[];
void _switchReturn();
void _interruptReturn();

// The fault entry and its resume (placeholders described in context.S), the
// Win32 thunk (kMarkThunkValue: the value it passes in r9) and the host gate
// stub.
extern const uint8_t _faultEntryTemplate[];
extern const uint8_t _faultResumeTemplate[];
extern const uint8_t _win32ThunkTemplate[];
extern const uint8_t _gateStubTemplate[];
}

// A host gate handler for native entry code. The simulated machine enters an
// IDT gate by calling a host function with the interrupt frame; the gate
// returned here passes the interrupt on to code. Nested: the code runs on the
// interrupt's own stack and its IRETQ comes back to the machine (it cannot
// switch context). Redirected: the interrupted context continues in the code
// with a processor interrupt frame (and the error code, when the vector has
// one) pushed below the 128 bytes under its stack pointer that host code may
// use, interrupts disabled; the code's IRETQ resumes it or another context.
// With stackTop (redirected only) the frame goes there instead, as with an
// interrupt-stack index: a fault on a broken stack still reaches its entry.
// Returns null when no code memory is left; _freeGate releases it.
uint8_t* _makeGate(const uint8_t* code, bool redirect, const void* stackTop = nullptr);
void _freeGate(uint8_t* gate);

// The 64-bit end marker after every template, and the placeholders that a
// copy replaces.
constexpr uint64_t kTemplateEnd = 0x454E444C4142454CULL;         // "LEBALDNE"
constexpr uint64_t kMarkContext = 0x4354584C4142454CULL;         // "LEBALXTC"
constexpr uint64_t kMarkFpu = 0x4650554C4142454CULL;             // "LEBALUPF"
constexpr uint64_t kMarkMethod = 0x4D45544C4142454CULL;          // "LEBALTEM"
constexpr uint64_t kMarkObject = 0x4F424A4C4142454CULL;          // "LEBALJBO"
constexpr uint64_t kMarkErrorCode = 0x4552524C4142454CULL;
constexpr uint64_t kMarkStack = 0x53544B4C4142454CULL;
constexpr uint64_t kMarkCr2 = 0x5630314C4142454CULL;
constexpr uint64_t kMarkThunkValue = 0x4A4D504C4142454CULL;
// The end marker is searched at byte offsets 0 to this.
constexpr uint32_t kTemplateSearchLimit = 1016;

// Length of the template before its end marker; -1 when there is none
// within the search limit.
int32_t _templateLength(const uint8_t* code);

struct TemplatePatch {
  uint64_t placeholder;
  uint64_t value;
};

// Copies the template into out (capacity bytes) and replaces every
// occurrence of every placeholder. Returns the bytes copied; 0 after
// reporting QXERROR_INTERNAL "End label not found" when the template has no end
// marker, or when out is too small.
int32_t _copyTemplate(const uint8_t* code, uint8_t* out, int32_t capacity, const TemplatePatch* patches,
                      int32_t patchCount);

// Executable memory for code copied or written at run time.
uint8_t* _allocCode(size_t size);
void _freeCode(uint8_t* code, size_t size);

}  // namespace QXC
