// Choice of the extended-state routines, the save area, and the copy of the
// interrupt-entry templates.
#include "hw/context.h"

#include "cpl/errorreport.h"
#include "machine/instructions.h"
#include "machine/interrupt_frame.h"
#include "nt/mm.h"
#include "qxerror.h"

#include <cstring>

extern "C" {
// Holds the extended-state save and restore routines in force, and turns machine-code templates
// into runnable copies. _fpuMethod describes a method, _setFpuMethod publishes it, and
// _allocFpuArea sizes new areas from the published value, so the method must be set before areas
// are made for it. For a gate, _makeGate measures the stub template, takes executable pool of that
// length and lets _copyTemplate fill in the addresses. The interrupt-flag and CR3 functions touch
// the processor only when the machine layer reports a CPU index of 0 or more.
QXC::FpuSaveRoutine _fpuSaveRoutine = &QXC::_fpuSaveFnsave;
QXC::FpuRestoreRoutine _fpuRestoreRoutine = &QXC::_fpuRestoreFrstor;
uint32_t _fpuAreaSize = 108;
uint64_t _fpuXfeatureMask = 1;
}

namespace QXC {

FpuMethodInfo _fpuMethod(FpuMethod method, uint32_t xsaveSize, bool saveOptimised) {
  switch (method) {
    case FpuMethod::Xsave:
      return {method, saveOptimised ? &_fpuSaveXsaveopt : &_fpuSaveXsave, &_fpuRestoreXrstor, xsaveSize};
    case FpuMethod::FxsaveFast:
      return {method, &_fpuSaveFxsaveFast, &_fpuRestoreFxrstorFast, 512};
    case FpuMethod::Fxsave:
      return {method, &_fpuSaveFxsave, &_fpuRestoreFxrstor, 512};
    case FpuMethod::Fnsave:
      break;
  }
  // Fnsave, and a value outside the enumeration, end here with the 108-byte FNSAVE image.
  return {FpuMethod::Fnsave, &_fpuSaveFnsave, &_fpuRestoreFrstor, 108};
}

// Areas allocated earlier keep their old size, so a change to a larger method does not fit them.
void _setFpuMethod(const FpuMethodInfo& info, uint64_t xfeatureMask) {
  _fpuSaveRoutine = info.save;
  _fpuRestoreRoutine = info.restore;
  _fpuAreaSize = info.size;
  _fpuXfeatureMask = xfeatureMask;
}

void _allocFpuArea(FpuSave& record) {
  // The 63 spare bytes cover the worst rounding: a block at 0x1010 gives (0x1010 + 63) & ~63 =
  // 0x1040. Zeroing matters for XSAVE, because XRSTOR faults on nonzero reserved header bytes and
  // XSAVE does not write them.
  size_t size = _fpuAreaSize + 63;
  auto* block = static_cast<uint8_t*>(::operator new(size));
  std::memset(block, 0, size);
  record.allocation = block;
  record.area = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63));
  record.saved = 0;
}

void _freeFpuArea(FpuSave& record) {
  ::operator delete(record.allocation);
  record.allocation = nullptr;
  record.area = nullptr;
  record.saved = 0;
}

int32_t _templateLength(const uint8_t* code) {
  for (uint32_t offset = 0; offset <= kTemplateSearchLimit; ++offset) {
    uint64_t word;
    // Copied because code bytes have no alignment; the last probe reads up to 1024 bytes from the
    // start.
    std::memcpy(&word, code + offset, sizeof word);
    if (word == kTemplateEnd) return int32_t(offset);
  }
  return -1;
}

int32_t _copyTemplate(const uint8_t* code, uint8_t* out, int32_t capacity, const TemplatePatch* patches,
                      int32_t patchCount) {
  int32_t length = _templateLength(code);
  if (length < 0 || length > capacity) {
    _reportError(QXERROR_INTERNAL, "End label not found", "krnl0lib\\basics", 684);
    return 0;
  }
  std::memcpy(out, code, size_t(length));
  // A placeholder may sit at any byte offset (it is the immediate of a
  // MOVABS), so every offset is compared.
  for (int32_t offset = 0; offset + 8 <= length; ++offset) {
    uint64_t word;
    std::memcpy(&word, out + offset, sizeof word);
    for (int32_t i = 0; i < patchCount; ++i) {
      if (word == patches[i].placeholder) {
        std::memcpy(out + offset, &patches[i].value, sizeof word);
        // With the loop's own increment this skips the eight bytes just written, so a patched-in
        // value is never taken for a placeholder.
        offset += 7;
        break;
      }
    }
  }
  return length;
}

uint64_t QX_MSABI _readInterruptFlag() {
  const bool enabled = machine::currentCpuIndex() < 0 || machine::interruptsEnabled();
  return enabled ? 0x200 : 0;
}

uint64_t QX_MSABI _interruptFlagOff() {
  // Read before disabling, so the result can later go to _interruptFlagLoad to bring back the
  // earlier state.
  const uint64_t flag = _readInterruptFlag();
  if (machine::currentCpuIndex() >= 0) machine::disableInterrupts();
  return flag;
}

void QX_MSABI _interruptFlagLoad(uint64_t flags) {
  if (machine::currentCpuIndex() < 0) return;
  if (flags & 0x200) {
    machine::enableInterrupts();
  } else {
    machine::disableInterrupts();
  }
}

uint64_t QX_MSABI _readCr3() { return machine::currentCpuIndex() >= 0 ? machine::readCr3() : 0; }

namespace {

constexpr uint64_t kInterruptFlag = 0x200;
// Host code may keep data this far below its stack pointer.
constexpr uint64_t kRedZone = 128;

uint64_t _hostCodeSelector() {
  uint16_t selector;
  __asm__("mov %%cs, %0" : "=r"(selector));
  return selector;
}

uint64_t _hostStackSelector() {
  uint16_t selector;
  __asm__("mov %%ss, %0" : "=r"(selector));
  return selector;
}

void _gateNested(machine::InterruptFrame*, const uint8_t* code, uint64_t) { _enterInterruptCode(code); }

// Pushes what the processor pushes on an interrupt, on the interrupted
// stack or on the gate's own, and lets the interrupted context go on in code
// with interrupts disabled once the machine's handler returns.
void _gateRedirected(machine::InterruptFrame* frame, const uint8_t* code, uint64_t stack) {
  machine::RegisterSet& regs = frame->regs;
  const uint64_t below = stack != 0 ? stack : regs.rsp - kRedZone;
  // With rsp 0x7FF8 and no own stack: minus 128 is 0x7F78, aligned 0x7F70, and the five words
  // start at 0x7F48. The order from low to high is what IRETQ pops.
  auto* top = reinterpret_cast<uint64_t*>(below & ~uint64_t(15));
  uint64_t* words = top - 5;
  words[0] = regs.rip;
  words[1] = _hostCodeSelector();
  words[2] = regs.rflags;
  words[3] = regs.rsp;
  words[4] = _hostStackSelector();
  // The error code lies below the saved rip, so the entry code must remove it before its IRETQ.
  if (frame->hasErrorCode) *--words = frame->errorCode;
  regs.rsp = reinterpret_cast<uint64_t>(words);
  regs.rip = reinterpret_cast<uint64_t>(code);
  // The flags were stored above with the interrupt flag as it was, so IRETQ restores it.
  regs.rflags &= ~kInterruptFlag;
}

}  // namespace

uint8_t* _makeGate(const uint8_t* code, bool redirect, const void* stackTop) {
  const int32_t length = _templateLength(_gateStubTemplate);
  uint8_t* gate = _allocCode(size_t(length));
  if (gate == nullptr) return nullptr;
  auto adapter = redirect ? &_gateRedirected : &_gateNested;
  const TemplatePatch patches[] = {
      {kMarkObject, reinterpret_cast<uint64_t>(code)},
      {kMarkStack, reinterpret_cast<uint64_t>(stackTop)},
      {kMarkMethod, reinterpret_cast<uint64_t>(adapter)},
  };
  _copyTemplate(_gateStubTemplate, gate, length, patches, 3);
  return gate;
}

void _freeGate(uint8_t* gate) {
  // Measuring the same template again yields the size that _makeGate allocated.
  if (gate != nullptr) _freeCode(gate, size_t(_templateLength(_gateStubTemplate)));
}

namespace {
constexpr ULONG kCodeTag = 0x65646F43;  // "Code"
}  // namespace

// Copied templates run from executable non-paged pool.
uint8_t* _allocCode(size_t size) {
  if (size == 0) return nullptr;
  return static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED_EXECUTE, size, kCodeTag));
}

void _freeCode(uint8_t* code, size_t size) {
  if (code != nullptr) ExFreePoolWithTag(code, kCodeTag);
}

}  // namespace QXC
