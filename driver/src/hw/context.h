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
// the caller (CPUID leaf 0xD).
FpuMethodInfo _fpuMethod(FpuMethod method, uint32_t xsaveSize);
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
void QX_MSABI _fpuRestoreFrstor(void* area, uint64_t cr0);
void QX_MSABI _fpuRestoreFxrstor(void* area, uint64_t cr0);
void QX_MSABI _fpuRestoreFxrstorFast(void* area, uint64_t cr0);
void QX_MSABI _fpuRestoreXrstor(void* area, uint64_t cr0);
void QX_MSABI _fpuReinit();
// Mark the record saved and save with the current routine; restore when it
// is marked (and clear the mark).
void QX_MSABI _fpuSaveEntry(FpuSave* record);
void QX_MSABI _fpuRestoreEntry(FpuSave* record);

// Enters interrupt-entry code with a processor-style interrupt frame on an
// aligned stack; returns when the code's IRETQ does.
void _enterInterruptCode(const void* code);

// Templates (see copyTemplate).
extern const uint8_t _ipiEntryTemplate[];
extern const uint8_t _ipiTailTemplate[];
extern const uint8_t _plainEntryTemplate[];
}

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
// reporting 0x10080000 "End label not found" when the template has no end
// marker, or when out is too small.
int32_t _copyTemplate(const uint8_t* code, uint8_t* out, int32_t capacity, const TemplatePatch* patches,
                      int32_t patchCount);

// Executable memory for code copied or written at run time.
uint8_t* _allocCode(size_t size);
void _freeCode(uint8_t* code, size_t size);

}  // namespace QXC
