// Start-up code of dedicated cores, written with the x86 code writer.
#include "hw/startup.h"

#include "cpl/blockalloc.h"
#include "cpl/stream.h"
#include "hw/msr.h"
#include "kasmwriter.h"

#include <cstring>

namespace QXC {

namespace {

// GDT32: null, 32-bit code (0x08), data (0x10), ring-3 code, ring-3 data.
constexpr uint64_t kGdt32[5] = {0, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull, 0x00CFFA000000FFFFull,
                                0x00CFF2000000FFFFull};
// GDT64: null, unused, 64-bit code (0x10), data (0x18), unused, ring-3 data (0x28).
constexpr uint64_t kGdt64[6] = {0, 0, 0x0020980000000000ull, 0x00CF92000000FFFFull, 0, 0x00CFF2000000FFFFull};

constexpr uint16_t kCode32Selector = 0x08;
constexpr uint16_t kData32Selector = 0x10;
constexpr uint16_t kCode64Selector = 0x10;
constexpr uint16_t kData64Selector = 0x18;
// Entry 5 of the 64-bit GDT (5 * 8 = 0x28) with requested privilege level 3 in the low two bits.
constexpr uint16_t kUserDataSelector = 0x2B;
// CR0 with protection on and the caches off (PE, NW, CD): memory types are
// not set up yet on the new core.
constexpr uint64_t kCr0ProtectedUncached = kCr0ProtectionEnable | kCr0NotWriteThrough | kCr0CacheDisable;
// Programmable interval timer channel 2 as a square wave of divisor 0x08A6,
// behind the speaker gate of port 0x61.
constexpr uint16_t kPortSpeaker = 0x61;
constexpr uint16_t kPortPitCommand = 0x43;
constexpr uint16_t kPortPitChannel2 = 0x42;
constexpr uint8_t kPitChannel2SquareWave = 0xB6;
constexpr uint8_t kSpeakerDivisorLow = 0xA6;
constexpr uint8_t kSpeakerDivisorHigh = 0x08;

// Copies the code out because the writer's buffer dies with the generating function. Empty code
// gives a null block, which _freeCodeBlock accepts.
_CodeBlock _takeCode(const Buffer& code) {
  _CodeBlock block{0, nullptr};
  if (code.size <= 0) return block;
  block.bytes = static_cast<uint8_t*>(_allocBlock(size_t(code.size)));
  std::memcpy(block.bytes, code.data, size_t(code.size));
  block.length = uint32_t(code.size);
  return block;
}

// Closes the speaker gate (low two bits of port 0x61) while channel 2 is programmed, then opens
// it. The control byte selects low byte first, so the two divisor writes must keep their order.
// Overwrites AL and DX.
void _beep(X86Writer& w) {
  w.append(new _mov(X86_DX, int32_t(kPortSpeaker))).append(new _in(X86_AL));
  w.append(new _and(X86_AL, 0xFC)).append(new _out(X86_AL));
  w.append(new _mov(X86_DX, int32_t(kPortPitCommand))).append(new _mov(X86_AL, int32_t(kPitChannel2SquareWave)));
  w.append(new _out(X86_AL));
  w.append(new _mov(X86_DX, int32_t(kPortPitChannel2))).append(new _mov(X86_AL, int32_t(kSpeakerDivisorLow)));
  w.append(new _out(X86_AL));
  w.append(new _mov(X86_DX, int32_t(kPortPitChannel2))).append(new _mov(X86_AL, int32_t(kSpeakerDivisorHigh)));
  w.append(new _out(X86_AL));
  w.append(new _mov(X86_DX, int32_t(kPortSpeaker))).append(new _in(X86_AL));
  w.append(new _or(X86_AL, 3)).append(new _out(X86_AL));
}

// Overwrites AL and stores through DS, so DS must already reach the page.
void _progress(X86Writer& w, uint8_t value) {
  w.append(new _mov(X86_AL, int32_t(value))).append(new _mov("[check]", X86_AL));
}

}  // namespace

void _freeCodeBlock(_CodeBlock& block) {
  if (block.bytes != nullptr) _freeBlock(block.bytes);
  block.bytes = nullptr;
  block.length = 0;
}

// Emits the boot steps in order up to debugSteps, then a halt. With debugSteps 4, for example, the
// core sets PAE and halts before loading CR3; 7 and 8 give the same code.
_CodeBlock _generateStartupCode(int32_t debugSteps, uint64_t page, uint64_t root, uint64_t stackTop,
                                uint64_t stage, bool beep, uint32_t* progressOffset) {
  Buffer code;
  X86Writer w(&code);

  // Real mode: CS is the page's segment. The progress byte sits in the
  // instruction stream, skipped by the short jump.
  w.append(new _base(0)).append(new _bits(16)).append(new _cli);
  // The writer's base is 0 here, so labels are offsets in the page and DS must equal CS for them
  // to resolve.
  w.append(new _mov(X86_AX, X86_CS)).append(new _mov(X86_DS, X86_AX));
  w.append(new _jmp(int64_t(1))).append(new _label("check")).append(new _dx<uint8_t>(0));
  _progress(w, kProgress16Bit);

  if (debugSteps > 1) {
    w.append(new _mov(X86_EBX, uint32_t(kCr0ProtectedUncached))).append(new _mov(X86_CR0, X86_EBX));
    // No interrupt table exists during the boot: a fault from here on cannot be handled, and
    // interrupts must stay off.
    w.append(new _lidt(0, 0));
    // The limit is the table's size less one: 5 * 8 - 1 = 0x27.
    w.append(new _lgdt(0x27, page + kStartupGdt32Offset));
  }
  if (debugSteps > 2) {
    // Setting the protection bit alone leaves the old CS in use; this far jump loads the 32-bit
    // code segment. It also skips the tables placed behind it.
    w.append(new _jmp(kCode32Selector, int64_t(page + kStartupCode32Offset)));
    w.append(new _offset(kStartupGdt32Offset));
    for (uint64_t descriptor : kGdt32) w.append(new _dx<uint64_t>(descriptor));
    w.append(new _offset(kStartupGdt64Offset));
    for (uint64_t descriptor : kGdt64) w.append(new _dx<uint64_t>(descriptor));
    // The flat segments start at address 0, so from here labels need the page's physical address
    // as base.
    w.append(new _offset(kStartupCode32Offset)).append(new _base(int64_t(page))).append(new _bits(32));
    w.append(new _mov(X86_AX, int32_t(kData32Selector))).append(new _mov(X86_DS, X86_AX));
    _progress(w, kProgressProtected);
  }
  if (debugSteps > 3) {
    w.append(new _mov(X86_EAX, uint32_t(kCr4Pae))).append(new _mov(X86_CR4, X86_EAX));
  }
  if (debugSteps > 4) {
    // The boot pager keeps its top-level table below 4 GB: 32 bits are the
    // whole address.
    w.append(new _mov(X86_EDX, uint32_t(root))).append(new _mov(X86_CR3, X86_EDX));
  }
  if (debugSteps > 5) {
    // Read, change and write back, so the other EFER bits survive. Long mode becomes active only
    // when paging goes on below.
    w.append(new _mov(X86_ECX, uint32_t(kMsrEfer))).append(new _rdmsr);
    w.append(new _or(X86_EAX, kEferLongModeEnable)).append(new _wrmsr);
  }
  if (debugSteps > 6) {
    // PAE, CR3 and EFER must be set by now. The next instruction is fetched through the new
    // tables, so they must map the page at its physical address.
    w.append(new _mov(X86_EBX, X86_CR0)).append(new _or(X86_EBX, kCr0Paging));
    w.append(new _mov(X86_CR0, X86_EBX));
  }
  if (debugSteps >= 9) {
    _progress(w, kProgressPaging);
    // Must precede the far jump: selector 0x10 is data in the old table and 64-bit code in this
    // one.
    w.append(new _lgdt(0x2F, page + kStartupGdt64Offset));
    _progress(w, kProgressGdt64);
    w.append(new _jmp(kCode64Selector, int64_t(page + kStartupCode64Offset)));
    w.append(new _offset(kStartupCode64Offset)).append(new _bits(64));
    w.append(new _mov(X86_AX, int32_t(kData64Selector))).append(new _mov(X86_SS, X86_AX));
    w.append(new _mov(X86_AX, int32_t(kUserDataSelector))).append(new _mov(X86_DS, X86_AX));
    w.append(new _mov(X86_ES, X86_AX)).append(new _mov(X86_FS, X86_AX));
  }
  if (debugSteps > 9) {
    if (beep) _beep(w);
    _progress(w, kProgressLongMode);
  }
  if (debugSteps > 10) {
    // First use of a stack; the steps above push nothing. A stackTop of 0x10000 gives RSP 0xFFD0.
    w.append(new _mov(X86_RSP, int64_t(stackTop - kStartupStackReserve)));
    w.append(new _mov(X86_RAX, int64_t(stage))).append(new _jmp(X86_RAX));
  }
  w.append(new _hlt);
  w.assemble();

  // Taken after assembly; subtracting the base turns the label's address into an offset.
  if (progressOffset != nullptr) *progressOffset = uint32_t(w.addressOf("check") - w.base);
  return _takeCode(code);
}

// Continues the step count of _generateStartupCode: 11 halts here at once, 12 switches the address
// space and halts, 13 enters the driver.
_CodeBlock _generateLongModeStage(int32_t debugSteps, uint64_t root, uint64_t entry) {
  Buffer code;
  X86Writer w(&code);
  w.append(new _base(0)).append(new _bits(64));
  if (debugSteps >= 12) {
    // The following instructions are fetched through the new root, so it must map this block at
    // the same address.
    w.append(new _mov(X86_RAX, int64_t(root))).append(new _mov(X86_CR3, X86_RAX));
  }
  if (debugSteps >= 13) {
    w.append(new _mov(X86_RAX, int64_t(entry))).append(new _jmp(X86_RAX));
  }
  w.append(new _hlt);
  w.assemble();
  return _takeCode(code);
}

}  // namespace QXC
