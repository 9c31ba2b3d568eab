// Extended-state save and restore by every method, and the interrupt-entry
// templates copied, patched and run natively.
#include "hw/context.h"
#include "hw/w32forward_standin.h"

#include "cpl/errorreport.h"
#include "machine/machine.h"
#include "machine/msr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
// The image pointers are untyped, so the compiler can't check them: out and pattern must both
// point at a StateImage, whose offsets are pinned by the static_assert below.
void fpuRoundTrip(QXC::FpuSaveRoutine save, QXC::FpuRestoreRoutine restore, void* area, void* out,
                  const void* pattern);
// The tests pass 20 slots. Slots 0 to 9 hold the values loaded before the code is entered and
// slots 10 to 19 the values found afterwards, so slot 10 + i is compared with slot i. Slot 7 is
// left at zero and not compared.
void runInterruptCode(const void* code, uint64_t* regs);
}

namespace QXC {
namespace {

// Three doubles (24 bytes) plus mxcsr and pad (8 bytes) put ymm at offset 32, so each 32-byte row
// is aligned. Four rows take 128 bytes, which puts cr0 at 160; spare fills the struct up to 192, a
// multiple of its alignment.
struct alignas(32) StateImage {
  double x87[3];
  uint32_t mxcsr;
  uint32_t pad;
  uint8_t ymm[4][32];
  uint64_t cr0;
  uint64_t spare[3];
};
// The round-trip routine gets this struct through void pointers, so moving a field would otherwise
// go unnoticed until the comparisons fail. The check turns a layout change into a build error.
static_assert(offsetof(StateImage, ymm) == 32 && offsetof(StateImage, cr0) == 160);

StateImage pattern() {
  StateImage p{};
  p.x87[0] = 3.25;
  p.x87[1] = -1e300;
  p.x87[2] = 0.1;
  // This is 0x6000 for the rounding mode on top of the default 0x1F80. It therefore differs from
  // the value expected in the FNSAVE case, where the pattern's mxcsr is not kept.
  p.mxcsr = 0x7F80;  // round toward zero, every exception masked
  for (int r = 0; r < 4; ++r) {
    // Row 0 runs from 0x11 to 0x30 and row 3 from 0x44 to 0x63. No byte is zero and no two rows
    // are equal, so a cleared or swapped register can't pass for a restored one.
    for (int i = 0; i < 32; ++i) p.ymm[r][i] = uint8_t(0x11 * (r + 1) + i);
  }
  return p;
}

struct MethodCase {
  const char* name;
  FpuMethod method;
  machine::CpuidProfile profile;
  // Compared in both directions by the test: where this is false, the upper halves must come back
  // changed.
  bool keepsUpperYmm;  // XSAVE covers the AVX halves
  bool keepsSse;
};

class FpuRoundTrip : public ::testing::TestWithParam<int> {};

std::vector<MethodCase> methodCases() {
  return {
      {"fnsave", FpuMethod::Fnsave, machine::CpuidProfile::legacy(), false, false},
      {"fxsave", FpuMethod::Fxsave, machine::CpuidProfile::centaur(), false, true},
      {"fxsave-fast", FpuMethod::FxsaveFast, machine::CpuidProfile::amdZen(), false, true},
      {"xsave", FpuMethod::Xsave, machine::CpuidProfile::intelSkylake(), true, true},
  };
}

TEST(FpuMethods, EveryMethodRoundTripsItsState) {
  for (const MethodCase& c : methodCases()) {
    SCOPED_TRACE(c.name);
    machine::MachineConfig config = machine::MachineConfig::standard(1, 0);
    config.cpuid = c.profile;
    // The native XSAVE writes the host's state components.
    if (c.method != FpuMethod::Xsave) config.cpuid.leaf1Ecx &= ~(machine::cpuid_bits::kXsave | machine::cpuid_bits::kOsXsave);
    auto m = std::make_unique<machine::Machine>(config);
    // CR0 and MSR accesses act on the simulated processor the thread is attached to. Being
    // declared after the machine, the attachment is also destroyed before it.
    machine::ThreadAttachment on(0);

    if (c.method == FpuMethod::FxsaveFast) {
      // With EFER.FFXSR set a ring-0 FXSAVE would skip the XMM registers:
      // the fast-save routine must keep them anyway and leave the bit set.
      machine::wrmsr(machine::msr::kEfer, machine::rdmsr(machine::msr::kEfer) | machine::msr::kEferFfxsr);
    }
    // With TS set, a processor faults on FPU instructions, so the save and restore routines have
    // to deal with the bit and then put it back. Starting with it set makes a routine that leaves
    // it cleared show up.
    const uint64_t cr0 = machine::readCr0() | machine::cr::kCr0Ts;
    machine::writeCr0(cr0);

    uint32_t xsaveSize = 0;
    // ECX of this leaf is the area size for every state component the processor supports, not just
    // the enabled ones, so the area is large enough whichever are enabled.
    if (c.method == FpuMethod::Xsave) xsaveSize = machine::cpuid(0xD, 0).ecx;
    FpuMethodInfo info = _fpuMethod(c.method, xsaveSize);
    // Selected before the allocation below, which is given just the record and no size.
    _setFpuMethod(info, 1);
    FpuSave record{};
    _allocFpuArea(record);
    // XSAVE faults on an area that is not 64-byte aligned. FXSAVE needs 16, so the stricter rule
    // covers both.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(record.area) % 64, 0u);

    StateImage in = pattern();
    StateImage out{};
    fpuRoundTrip(info.save, info.restore, record.area, &out, &in);

    // Two separate checks: out.cr0 was captured inside the round trip, after the save, while
    // readCr0 gives the value after the restore.
    EXPECT_EQ(out.cr0, cr0) << "the save keeps CR0 as it found it";
    EXPECT_EQ(machine::readCr0(), cr0) << "the restore puts CR0 back";
    // A double converts to the 80-bit x87 format and back without loss, so comparing bytes is
    // valid even for 0.1.
    EXPECT_EQ(std::memcmp(out.x87, in.x87, sizeof in.x87), 0);
    if (c.keepsSse) {
      EXPECT_EQ(out.mxcsr, in.mxcsr);
      // Sixteen bytes is the XMM half of the row; the AVX half is checked on its own below.
      for (int r = 0; r < 4; ++r) EXPECT_EQ(std::memcmp(out.ymm[r], in.ymm[r], 16), 0) << "xmm " << r;
    } else {
      EXPECT_EQ(out.mxcsr, 0x1F80u) << "FNSAVE has no SSE state";
    }
    for (int r = 0; r < 4; ++r) {
      // Requiring a mismatch for the methods that don't cover the AVX halves also proves that the
      // round trip really destroys the registers between save and restore. Without that, a routine
      // that does nothing could pass.
      bool upperKept = std::memcmp(out.ymm[r] + 16, in.ymm[r] + 16, 16) == 0;
      EXPECT_EQ(upperKept, c.keepsUpperYmm) << "upper ymm " << r;
    }
    if (c.method == FpuMethod::FxsaveFast) {
      EXPECT_TRUE(machine::rdmsr(machine::msr::kEfer) & machine::msr::kEferFfxsr);
    }
    _freeFpuArea(record);
    // The selected method is global, so it is put back to a fixed one before the next case or
    // test.
    _setFpuMethod(_fpuMethod(FpuMethod::Fnsave, 0), 1);
  }
}

TEST(FpuMethods, SizesOfTheAreas) {
  // The 32-bit FNSAVE image is a 28-byte environment plus eight 10-byte registers: 28 + 80 = 108.
  // FXSAVE has a fixed 512-byte image, and for XSAVE the size passed in is returned as it is.
  EXPECT_EQ(_fpuMethod(FpuMethod::Fnsave, 0).size, 108u);
  EXPECT_EQ(_fpuMethod(FpuMethod::Fxsave, 0).size, 512u);
  EXPECT_EQ(_fpuMethod(FpuMethod::FxsaveFast, 0).size, 512u);
  EXPECT_EQ(_fpuMethod(FpuMethod::Xsave, 2696).size, 2696u);
}

// ---- Templates ------------------------------------------------------------

TEST(Templates, EndMarkerIsSearchedUpToTheLimit) {
  struct Case {
    int32_t markerAt;  // -1: none
    int32_t expected;
  };
  // The 8-byte marker has to lie wholly within the first 1024 bytes: at 1016 it ends at 1024 and
  // is found, at 1017 it would end at 1025 and is not.
  const Case cases[] = {{0, 0}, {1, 1}, {300, 300}, {1016, 1016}, {1017, -1}, {-1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markerAt);
    // Longer than the 1024 bytes searched, so the marker at 1017 is complete in the buffer and is
    // rejected by the limit alone.
    std::vector<uint8_t> code(1100, 0x90);
    if (c.markerAt >= 0) std::memcpy(code.data() + c.markerAt, &kTemplateEnd, 8);
    EXPECT_EQ(_templateLength(code.data()), c.expected);
  }
}

TEST(Templates, CopyReplacesEveryPlaceholderOccurrence) {
  const uint64_t marks[] = {kMarkContext, kMarkFpu,   kMarkMethod, kMarkObject,
                            kMarkErrorCode, kMarkStack, kMarkCr2,    kMarkThunkValue};
  std::vector<uint8_t> code;
  auto put = [&](uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    code.insert(code.end(), b, b + 8);
  };
  // Each placeholder twice, at odd and even offsets, with bytes between.
  for (uint64_t mark : marks) {
    code.push_back(0x48);
    put(mark);
  }
  // The first pass used 9 bytes per mark, placing them at 1, 10, 19 and so on up to 64. This pass
  // packs the second set back to back from 72 to 135. The 0xCC lands at 136 and the end marker at
  // 137, so the expected length is 137 of 145 bytes.
  for (uint64_t mark : marks) put(mark);
  code.push_back(0xCC);
  put(kTemplateEnd);

  std::vector<TemplatePatch> patches;
  // The values run from 0x1111... to 0x8888..., a different one per mark, so a value written into
  // the wrong placeholder is noticed.
  for (size_t i = 0; i < std::size(marks); ++i) patches.push_back({marks[i], 0x1111111111111111ull * (i + 1)});
  std::vector<uint8_t> out(code.size());
  int32_t length = _copyTemplate(code.data(), out.data(), int32_t(out.size()), patches.data(), int32_t(patches.size()));
  ASSERT_EQ(length, int32_t(code.size() - 8));

  std::vector<uint8_t> expected;
  auto putExpected = [&](uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    expected.insert(expected.end(), b, b + 8);
  };
  for (size_t i = 0; i < std::size(marks); ++i) {
    expected.push_back(0x48);
    putExpected(patches[i].value);
  }
  for (size_t i = 0; i < std::size(marks); ++i) putExpected(patches[i].value);
  expected.push_back(0xCC);
  // The output buffer was sized for the end marker too, which is not part of the copy; the tail is
  // cut before comparing.
  out.resize(size_t(length));
  EXPECT_EQ(out, expected);
}

TEST(Templates, MissingEndLabelIsReportedAndCopiesNothing) {
  ReportedErrors::clear();
  std::vector<uint8_t> code(1100, 0x90);
  std::vector<uint8_t> out(1100, 0xAB);
  EXPECT_EQ(_copyTemplate(code.data(), out.data(), int32_t(out.size()), nullptr, 0), 0);
  ASSERT_EQ(ReportedErrors::count(), 1);
  ReportedError e = ReportedErrors::recent(0);
  EXPECT_EQ(uint32_t(e.code), 0x10080000u);
  EXPECT_STREQ(e.message, "End label not found");
  EXPECT_STREQ(e.sourceFile, "krnl0lib\\basics");
  // The output was filled with 0xAB beforehand, so an unchanged first byte shows that the search
  // for the end comes before the copying.
  EXPECT_EQ(out[0], 0xAB);
}

TEST(Templates, ShippedTemplatesEndWithinTheLimit) {
  // The tail is a label inside the entry template. If the end marker came before it, a copy would
  // lack the code that the method's return value points to.
  EXPECT_GT(_templateLength(_ipiEntryTemplate), _ipiTailTemplate - _ipiEntryTemplate);
  const uint8_t* templates[] = {_plainEntryTemplate,  _switchCallTemplate,     _switchTaskTemplate,
                                _switchInterruptTemplate, _switchLoadTemplate, _interruptEntryTemplate,
                                _faultEntryTemplate,  _faultResumeTemplate,    _win32ThunkTemplate,
                                _gateStubTemplate};
  for (const uint8_t* t : templates) EXPECT_GT(_templateLength(t), 0);
}

// A copy of the Win32 thunk passes the caller's first three arguments on
// unchanged and its own value in r9, whatever the caller had there.
TEST(Templates, Win32ThunkForwardsWithItsValue) {
  // The last value has its highest and lowest bits set, so a thunk that kept 32 bits or
  // sign-extended them would be caught.
  const uint64_t values[] = {0, 0x1234, 0x8000000000000001ull};
  for (uint64_t value : values) {
    SCOPED_TRACE(value);
    const int32_t length = _templateLength(_win32ThunkTemplate);
    uint8_t* code = _allocCode(size_t(length));
    const TemplatePatch patch{kMarkThunkValue, value};
    // The length excludes the end marker, so a buffer of exactly that many bytes is enough for the
    // copy.
    ASSERT_EQ(_copyTemplate(_win32ThunkTemplate, code, length, &patch, 1), length);
    using Thunk = uint64_t QX_MSABI (*)(uint64_t, uint64_t, uint64_t, uint64_t);
    const uint64_t before = W32::_lastForwardedCall.count;
    // In the Microsoft calling convention the four arguments travel in rcx, rdx, r8 and r9. The
    // 0xDEAD in r9 is what the thunk must replace with its own value.
    const uint64_t result = reinterpret_cast<Thunk>(code)(11, 22, 33, 0xDEAD);
    EXPECT_EQ(W32::_lastForwardedCall.count, before + 1);
    EXPECT_EQ(W32::_lastForwardedCall.rcx, 11u);
    EXPECT_EQ(W32::_lastForwardedCall.rdx, 22u);
    EXPECT_EQ(W32::_lastForwardedCall.r8, 33u);
    EXPECT_EQ(W32::_lastForwardedCall.value, value);
    EXPECT_EQ(result, value) << "the entry's result comes back to the caller";
    _freeCode(code, size_t(length));
  }
}

// The inter-processor entry, copied and patched, entered as an interrupt: the
// method gets the object and the interrupted address, and what it clobbers
// (volatile registers, vector state) is back when the IRETQ returns.
struct StubTarget {
  // Address within the copied code that stubMethod hands back to the entry, so it can be filled in
  // only after the copy's buffer exists.
  const uint8_t* tail = nullptr;
  void* object = nullptr;
  uint64_t rip = 0;
  int calls = 0;
  bool fpuSavedDuringCall = false;
  // The save record that stubMethod looks at while the entry's call is in progress.
  FpuSave* fpu = nullptr;
};
// The patched code calls a plain function with fixed arguments, so the stubs have no other way to
// reach the test's record. A test must set this before it enters the code.
StubTarget* stubTarget;

const uint8_t* QX_MSABI stubMethod(void* object, uint64_t rip) {
  stubTarget->object = object;
  stubTarget->rip = rip;
  ++stubTarget->calls;
  // Sampled here because the mark is set for just the duration of the call: the test expects it
  // cleared again once the tail has run.
  stubTarget->fpuSavedDuringCall = stubTarget->fpu->saved != 0;
  // Clobber the vector state the way compiled code may.
  __asm__ volatile("pcmpeqb %%xmm0, %%xmm0" ::: "xmm0");
  return stubTarget->tail;
}

// Unlike stubMethod it gets no interrupted address and returns null, as the plain entry test
// supplies no tail to go on with.
const uint8_t* QX_MSABI plainMethod(void* object) {
  stubTarget->object = object;
  ++stubTarget->calls;
  return nullptr;
}

TEST(Templates, InterProcessorEntryRunsNativelyAndRestores) {
  auto m = std::make_unique<machine::Machine>(machine::MachineConfig::standard(1, 0));
  machine::ThreadAttachment on(0);
  _setFpuMethod(_fpuMethod(FpuMethod::Xsave, machine::cpuid(0xD, 0).ecx), 7);

  InterruptedRegisters context{};
  _allocFpuArea(context.fpu);
  // The FPU placeholder takes the address of a pointer to the save record, not the record's own
  // address, so this variable must stay in place while the code runs.
  FpuSave* slot = &context.fpu;
  StubTarget target;
  target.fpu = &context.fpu;
  stubTarget = &target;
  // Its value is irrelevant; the address serves as an identity to recognise in the stub.
  int object = 0;

  const int32_t length = _templateLength(_ipiEntryTemplate);
  uint8_t* code = _allocCode(size_t(length));
  ASSERT_NE(code, nullptr);
  const TemplatePatch patches[] = {
      {kMarkContext, reinterpret_cast<uint64_t>(&context)},
      {kMarkFpu, reinterpret_cast<uint64_t>(&slot)},
      {kMarkMethod, reinterpret_cast<uint64_t>(&stubMethod)},
      {kMarkObject, reinterpret_cast<uint64_t>(&object)},
  };
  ASSERT_EQ(_copyTemplate(_ipiEntryTemplate, code, length, patches, 4), length);
  // Patching replaces 8 bytes with 8 bytes, so offsets don't shift and the tail is as far into the
  // copy as it is into the template.
  target.tail = code + (_ipiTailTemplate - _ipiEntryTemplate);

  uint64_t regs[20] = {0xA0, 0xC1, 0xD2, 0x88, 0x99, 0x1010, 0x1111, 0, 0x0123456789ABCDEF, 0xFEDCBA9876543210};
  runInterruptCode(code, regs);

  EXPECT_EQ(target.calls, 1);
  EXPECT_EQ(target.object, &object);
  EXPECT_NE(target.rip, 0u);
  EXPECT_TRUE(target.fpuSavedDuringCall);
  EXPECT_EQ(context.fpu.saved, 0) << "the tail clears the mark when it restores";
  // The context receives the interrupted values: rax comes from slot 0 and r11 from slot 6 of the
  // array.
  EXPECT_EQ(context.rax, 0xA0u);
  EXPECT_EQ(context.r11, 0x1111u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(regs[10 + i], regs[i]) << "register " << i;
  // Slots 8 and 9 hold the wide patterns, which are compared in full to see that vector state
  // clobbered by the stub comes back.
  EXPECT_EQ(regs[18], regs[8]);
  EXPECT_EQ(regs[19], regs[9]);

  _freeCode(code, size_t(length));
  _freeFpuArea(context.fpu);
  _setFpuMethod(_fpuMethod(FpuMethod::Fnsave, 0), 1);
}

TEST(Templates, PlainEntryCallsTheMethodAndReturns) {
  StubTarget target;
  stubTarget = &target;
  int object = 0;
  const int32_t length = _templateLength(_plainEntryTemplate);
  uint8_t* code = _allocCode(size_t(length));
  // Two patches are enough here: this entry is given neither a register context nor an FPU record.
  const TemplatePatch patches[] = {
      {kMarkMethod, reinterpret_cast<uint64_t>(&plainMethod)},
      {kMarkObject, reinterpret_cast<uint64_t>(&object)},
  };
  ASSERT_EQ(_copyTemplate(_plainEntryTemplate, code, length, patches, 2), length);
  uint64_t regs[20] = {1, 2, 3, 4, 5, 6, 7, 0, 8, 9};
  runInterruptCode(code, regs);
  EXPECT_EQ(target.calls, 1);
  EXPECT_EQ(target.object, &object);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(regs[10 + i], regs[i]) << "register " << i;
  _freeCode(code, size_t(length));
}

}  // namespace
}  // namespace QXC
