// The processor's model-specific registers and control-register bits that the
// driver reads and writes: each number is defined here once.
#pragma once

#include <cstdint>

namespace QXC {

// ---- Model-specific registers ----------------------------------------------

constexpr uint32_t kMsrTsc = 0x10;
constexpr uint32_t kMsrApicBase = 0x1B;
constexpr uint32_t kMsrMtrrCap = 0xFE;
constexpr uint32_t kMsrThermStatus = 0x19C;
constexpr uint32_t kMsrTemperatureTarget = 0x1A2;
// Variable-range MTRRs: base 0x200 + 2n, mask 0x201 + 2n.
constexpr uint32_t kMsrMtrrVariable = 0x200;
// The eleven fixed-range MTRRs: 64K, two 16K and eight 4K ranges.
constexpr uint32_t kMsrFixedMtrrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                         0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
constexpr uint32_t kMsrPat = 0x277;
constexpr uint32_t kMsrMtrrDefType = 0x2FF;
constexpr uint32_t kMsrTscDeadline = 0x6E0;
// x2APIC registers: the MSR of the xAPIC register at offset o is 0x800 + (o >> 4).
constexpr uint32_t kMsrX2ApicBase = 0x800;
constexpr uint32_t kMsrEfer = 0xC0000080;
constexpr uint32_t kMsrGsBase = 0xC0000101;
constexpr uint32_t kMsrTscAux = 0xC0000103;

// IA32_APIC_BASE
constexpr uint64_t kApicBaseX2Apic = 1u << 10;
constexpr uint64_t kApicBaseEnable = 1u << 11;
constexpr uint64_t kApicBaseAddressMask = 0xFFFFFF000ull;

// EFER
constexpr uint64_t kEferLongModeEnable = 1u << 8;

// ---- Control registers ---------------------------------------------------------

constexpr uint64_t kCr0ProtectionEnable = 1u << 0;
constexpr uint64_t kCr0NotWriteThrough = 1u << 29;
constexpr uint64_t kCr0CacheDisable = 1u << 30;
constexpr uint64_t kCr0Paging = 1ull << 31;

constexpr uint64_t kCr4Pae = 1u << 5;
constexpr uint64_t kCr4OsFxsr = 1u << 9;
constexpr uint64_t kCr4OsXmmExcpt = 1u << 10;
constexpr uint64_t kCr4La57 = 1u << 12;
constexpr uint64_t kCr4OsXsave = 1u << 18;

}  // namespace QXC
