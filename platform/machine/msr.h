// Model-specific register numbers and control-register bits of the simulated
// processor.
#pragma once

#include <cstdint>

namespace machine::msr {

constexpr uint32_t kTsc = 0x10;
constexpr uint32_t kApicBase = 0x1B;
constexpr uint32_t kMtrrCap = 0xFE;
constexpr uint32_t kThermStatus = 0x19C;
constexpr uint32_t kMiscEnable = 0x1A0;
constexpr uint32_t kTemperatureTarget = 0x1A2;
constexpr uint32_t kPackageThermStatus = 0x1B1;
// Base and mask of a pair are adjacent, so pair 3 has its base at 0x206 and its mask at 0x207.
constexpr uint32_t kMtrrPhysBase0 = 0x200;  // 0x200 + 2n base, 0x201 + 2n mask
constexpr uint32_t kMtrrFix64K = 0x250;
constexpr uint32_t kMtrrFix16K80000 = 0x258;
constexpr uint32_t kMtrrFix16KA0000 = 0x259;
constexpr uint32_t kMtrrFix4KC0000 = 0x268;  // .. 0x26F
constexpr uint32_t kPat = 0x277;
constexpr uint32_t kMtrrDefType = 0x2FF;
constexpr uint32_t kTscDeadline = 0x6E0;
// x2APIC mode maps the APIC register at memory offset o to MSR 0x800 + o / 16, so the logical
// destination register at 0xD0 becomes 0x80D. Both ends of the range are inclusive.
constexpr uint32_t kX2ApicFirst = 0x800;
constexpr uint32_t kX2ApicLast = 0x8FF;
constexpr uint32_t kEfer = 0xC0000080;
constexpr uint32_t kFsBase = 0xC0000100;
constexpr uint32_t kGsBase = 0xC0000101;
constexpr uint32_t kKernelGsBase = 0xC0000102;
constexpr uint32_t kTscAux = 0xC0000103;

// IA32_APIC_BASE
constexpr uint64_t kApicBaseBsp = 1u << 8;
// Needs the enable bit as well; x2APIC mode with the APIC disabled is an invalid combination.
constexpr uint64_t kApicBaseX2Apic = 1u << 10;
constexpr uint64_t kApicBaseEnable = 1u << 11;
constexpr uint64_t kApicBaseDefault = 0xFEE00000;

// EFER
constexpr uint64_t kEferSce = 1u << 0;
constexpr uint64_t kEferLme = 1u << 8;
// Status rather than a request: the processor sets it when paging is turned on while LME is set.
constexpr uint64_t kEferLma = 1u << 10;
constexpr uint64_t kEferNxe = 1u << 11;
constexpr uint64_t kEferFfxsr = 1u << 14;

}  // namespace machine::msr

namespace machine::cr {

constexpr uint64_t kCr0Pe = 1u << 0;
constexpr uint64_t kCr0Mp = 1u << 1;
constexpr uint64_t kCr0Em = 1u << 2;
constexpr uint64_t kCr0Ts = 1u << 3;
constexpr uint64_t kCr0Et = 1u << 4;
constexpr uint64_t kCr0Ne = 1u << 5;
constexpr uint64_t kCr0Wp = 1u << 16;
// NW set while CD is clear is an invalid combination, and a MOV to CR0 with it raises #GP.
constexpr uint64_t kCr0Nw = 1u << 29;
constexpr uint64_t kCr0Cd = 1u << 30;
constexpr uint64_t kCr0Pg = 1ull << 31;

constexpr uint64_t kCr4Pae = 1u << 5;
constexpr uint64_t kCr4Pge = 1u << 7;
constexpr uint64_t kCr4OsFxsr = 1u << 9;
constexpr uint64_t kCr4OsXmmExcpt = 1u << 10;
constexpr uint64_t kCr4OsXsave = 1u << 18;

constexpr uint64_t kRflagsIf = 1u << 9;

}  // namespace machine::cr
