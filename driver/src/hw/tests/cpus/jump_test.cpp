// Non-local jumps through a kernel DLL's jump buffer, and Windows contexts
// captured and restored: each continues where it should with the registers
// it should have.
#include "hw/context.h"

#include "machine/cpu.h"
#include "machine/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

// The asserts pin this layout byte for byte: 64 bytes of gpr, 160 of xmm up to 224, then 4 + 2 + 2
// bytes, so pad is what brings result to 232.
struct JumpState {
  uint64_t gpr[8];  // rbx, rbp, rsi, rdi, r12-r15
  uint8_t xmm[10][16];
  uint32_t mxcsr;
  uint16_t fpuControl;
  uint16_t pad;
  uint64_t result;  // setjmp's result (out)
};
static_assert(offsetof(JumpState, xmm) == 64 && offsetof(JumpState, mxcsr) == 224 &&
              offsetof(JumpState, fpuControl) == 228 && offsetof(JumpState, result) == 232);

// rcx stands apart from gpr because the test cannot choose it: it carries the context argument
// into the capture. The trailing pad rounds the size to 384, a multiple of 16.
struct CaptureState {
  uint64_t gpr[14];  // rax, rbx, rdx, rbp, rsi, rdi, r8-r15
  uint8_t xmm[16][16];
  uint64_t rcx;  // out only
  uint64_t pad;
};
static_assert(offsetof(CaptureState, xmm) == 112 && offsetof(CaptureState, rcx) == 368);

extern "C" {
// No test resets this, yet each expects exactly 2 after its probe call, so it has to count the
// passes of one call, not a running total.
uint64_t probePasses;
void jumpProbe(QXC::_JUMP_BUFFER* buffer, const JumpState* in, JumpState* out, uint64_t value);
void captureProbe(QXC::CONTEXT* context, const CaptureState* in, CaptureState* out);
extern const uint8_t captureReturn[];
void accessorProbe(uint64_t* out, void* stack);
// Toggles instead of setting a fixed state, so the flag ends up different from its start whichever
// state a test began with.
void flipInterruptFlag() {
  if (machine::interruptsEnabled()) {
    machine::disableInterrupts();
  } else {
    machine::enableInterrupts();
  }
}
}

namespace QXC {
namespace {

TEST(LongJump, SetjmpReturnsTheValueWithItsRegisters) {
  // 0 must come back as 0, unlike C's longjmp, which turns it into 1. The last value needs all 64
  // bits of the result.
  const uint64_t values[] = {0, 1, 0xFEDCBA9876543210ull};
  for (uint64_t value : values) {
    SCOPED_TRACE(value);
    JumpState in{};
    // Adding value makes the registers differ from round to round, so leftovers of an earlier
    // round cannot pass. With value 1, r12 (index 4) gets 0x5105.
    for (int i = 0; i < 8; ++i) in.gpr[i] = 0x5100 + uint64_t(i) + value;
    for (int r = 0; r < 10; ++r) {
      for (int i = 0; i < 16; ++i) in.xmm[r][i] = uint8_t(r * 16 + i + value);
    }
    in.mxcsr = 0x7F80;
    in.fpuControl = 0x27F;  // double precision
    _JUMP_BUFFER buffer{};
    JumpState out{};
    jumpProbe(&buffer, &in, &out, value);
    EXPECT_EQ(probePasses, 2u) << "setjmp returned twice";
    EXPECT_EQ(out.result, value);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out.gpr[i], in.gpr[i]) << "register " << i;
    // Index 0 is xmm6: the ten slots are xmm6 to xmm15, the vector registers a Windows x64 callee
    // must preserve.
    for (int r = 0; r < 10; ++r) EXPECT_EQ(std::memcmp(out.xmm[r], in.xmm[r], 16), 0) << "xmm" << r + 6;
    EXPECT_EQ(out.mxcsr, in.mxcsr);
    EXPECT_EQ(out.fpuControl, in.fpuControl);
  }
}

TEST(WindowsContext, CapturedContextContinuesAfterTheCapture) {
  auto m = std::make_unique<machine::Machine>(machine::MachineConfig::standard(1, 0));
  machine::ThreadAttachment on(0);
  for (bool interrupts : {true, false}) {
    SCOPED_TRACE(interrupts);
    if (interrupts) {
      machine::enableInterrupts();
    } else {
      machine::disableInterrupts();
    }
    CaptureState in{};
    for (int i = 0; i < 14; ++i) in.gpr[i] = 0x7700 + uint64_t(i) * 3 + (interrupts ? 1 : 0);
    for (int r = 0; r < 16; ++r) {
      // The 256 bytes take each byte value once. The cast wraps at register 12, where 0x40 + 0xC0
      // becomes 0.
      for (int i = 0; i < 16; ++i) in.xmm[r][i] = uint8_t(0x40 + r * 16 + i);
    }
    auto context = std::make_unique<CONTEXT>();
    CaptureState out{};
    captureProbe(context.get(), &in, &out);
    EXPECT_EQ(probePasses, 2u) << "the capture returned twice";
    EXPECT_EQ(context->ContextFlags, kContextCaptured);
    EXPECT_EQ(context->Rip, reinterpret_cast<uint64_t>(captureReturn));
    EXPECT_EQ(context->Rax, in.gpr[0]);
    // The Windows convention passes the first argument in rcx, so at the moment of the capture rcx
    // holds the context's own address.
    EXPECT_EQ(context->Rcx, reinterpret_cast<uint64_t>(context.get()));
    EXPECT_EQ(context->R15, in.gpr[13]);
    EXPECT_EQ((context->EFlags & 0x200) != 0, interrupts);
    EXPECT_EQ(std::memcmp(&context->Xmm7, in.xmm[7], 16), 0);
    // A Windows CONTEXT holds MXCSR twice, on its own and inside the FXSAVE area, and both copies
    // must agree.
    EXPECT_EQ(context->FltSave.MxCsr, context->MxCsr);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(out.gpr[i], in.gpr[i]) << "register " << i;
    EXPECT_EQ(out.rcx, reinterpret_cast<uint64_t>(context.get()));
    for (int r = 0; r < 16; ++r) EXPECT_EQ(std::memcmp(out.xmm[r], in.xmm[r], 16), 0) << "xmm" << r;
    EXPECT_EQ(machine::interruptsEnabled(), interrupts) << "the restore brings the interrupt flag back";
  }
  // The last round leaves interrupts disabled.
  machine::enableInterrupts();
}

TEST(Accessors, StackFramePointerAndCodeSegment) {
  alignas(16) static uint8_t stack[256];
  uint64_t out[4] = {};
  // The probe starts in the middle of the buffer, with 128 bytes free on either side and the
  // pointer still 16-byte aligned.
  accessorProbe(out, stack + 128);
  EXPECT_EQ(out[1], out[0]) << "the caller's stack pointer after the return";
  EXPECT_EQ(out[2], reinterpret_cast<uint64_t>(stack + 128)) << "returned on the new stack";
  EXPECT_EQ(out[3], 0x5A5Au);
  uint16_t cs;
  __asm__("mov %%cs, %0" : "=r"(cs));
  EXPECT_EQ(_readCs(), cs);
}

}  // namespace
}  // namespace QXC
