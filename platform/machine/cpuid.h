// Synthetic CPUID profile. The host's own CPUID is never shown to simulated
// code: under the hypervisor it describes another machine, and tests need to
// choose the vendor and feature set.
#pragma once

#include "machine/instructions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace machine {

// Feature bits of the leaves the profile describes.
namespace cpuid_bits {
// leaf 1 ECX
constexpr uint32_t kSse3 = 1u << 0;
constexpr uint32_t kEst = 1u << 7;
constexpr uint32_t kSsse3 = 1u << 9;
constexpr uint32_t kCx16 = 1u << 13;
constexpr uint32_t kSse41 = 1u << 19;
constexpr uint32_t kSse42 = 1u << 20;
constexpr uint32_t kX2Apic = 1u << 21;
constexpr uint32_t kPopcnt = 1u << 23;
constexpr uint32_t kTscDeadline = 1u << 24;
constexpr uint32_t kXsave = 1u << 26;
constexpr uint32_t kOsXsave = 1u << 27;  // mirrors CR4.OSXSAVE of the asking CPU
constexpr uint32_t kAvx = 1u << 28;
// leaf 1 EDX
constexpr uint32_t kFpu = 1u << 0;
constexpr uint32_t kTsc = 1u << 4;
constexpr uint32_t kMsr = 1u << 5;
constexpr uint32_t kPae = 1u << 6;
constexpr uint32_t kCx8 = 1u << 8;
constexpr uint32_t kApic = 1u << 9;  // clear while IA32_APIC_BASE's global enable is off
constexpr uint32_t kSep = 1u << 11;
constexpr uint32_t kMtrr = 1u << 12;
constexpr uint32_t kPge = 1u << 13;
constexpr uint32_t kCmov = 1u << 15;
constexpr uint32_t kPat = 1u << 16;
constexpr uint32_t kClflush = 1u << 19;
constexpr uint32_t kMmx = 1u << 23;
constexpr uint32_t kFxsr = 1u << 24;
constexpr uint32_t kSse = 1u << 25;
constexpr uint32_t kSse2 = 1u << 26;
constexpr uint32_t kHtt = 1u << 28;
// leaf 0x80000001 EDX
constexpr uint32_t kSyscall = 1u << 11;
constexpr uint32_t kNx = 1u << 20;
constexpr uint32_t kFfxsr = 1u << 25;
constexpr uint32_t kPage1Gb = 1u << 26;
constexpr uint32_t kRdtscp = 1u << 27;
constexpr uint32_t kLongMode = 1u << 29;
// leaf 0x80000001 ECX
constexpr uint32_t kLahf = 1u << 0;
// leaf 0x80000007 EDX
constexpr uint32_t kInvariantTsc = 1u << 8;
}  // namespace cpuid_bits

// One state component of the XSAVE area (leaf 0xD sub-leaf = bit).
struct XsaveComponent {
  uint32_t bit;
  uint32_t size;
  uint32_t offset;
};

struct CpuidProfile {
  std::string vendor;  // exactly 12 characters: "GenuineIntel", "AuthenticAMD", ...
  std::string brand;   // up to 48 characters (leaves 0x80000002..4)
  uint32_t family = 6;
  uint32_t model = 0;
  uint32_t stepping = 0;
  uint32_t maxStandardLeaf = 0xD;
  uint32_t maxExtendedLeaf = 0x80000008;

  uint32_t leaf1Ecx = 0;
  uint32_t leaf1Edx = 0;
  uint32_t leaf6Eax = 0;  // thermal and power management: bit 0 digital thermal sensor
  uint32_t leaf7Ebx = 0;
  uint32_t leaf7Ecx = 0;
  uint32_t leaf7Edx = 0;
  uint32_t ext1Ecx = 0;
  uint32_t ext1Edx = 0;
  uint32_t ext7Edx = 0;

  // Topology reported by leaves 1 and 0xB.
  uint32_t threadsPerCore = 1;
  uint32_t coresPerPackage = 8;

  // XSAVE: supported XCR0 bits and the layout of the components above the
  // legacy area and header (bits 0 and 1 live in the first 576 bytes).
  uint64_t xcr0Supported = 0;
  std::vector<XsaveComponent> xsaveComponents;

  uint32_t physicalAddressBits = 39;
  uint32_t linearAddressBits = 48;

  // Presets. Each is a complete, self-consistent processor.
  static CpuidProfile intelSkylake();  // GenuineIntel 6/0x5E: x2APIC, TSC deadline, invariant TSC, XSAVE, AVX-512 layout
  static CpuidProfile amdZen();        // AuthenticAMD 0x19 (Zen 4): no x2APIC, no TSC deadline, FFXSR
  static CpuidProfile centaur();       // CentaurHauls: FXSR only
  static CpuidProfile legacy();        // GenuineIntel without FXSR/XSAVE (FNSAVE path)

  // Size of the XSAVE area for the components in xcr0 (standard format).
  uint32_t xsaveSize(uint64_t xcr0) const;
};

// The per-CPU state that live CPUID bits depend on.
struct CpuidState {
  uint32_t apicId = 0;
  uint64_t cr4 = 0;
  uint64_t xcr0 = 1;
  uint64_t apicBase = 0;  // IA32_APIC_BASE
};

// The answer of the profile for (leaf, subleaf) on a CPU in the given state.
// Leaves above the maximum answer four zero registers.
CpuidResult computeCpuid(const CpuidProfile& profile, const CpuidState& state, uint32_t leaf,
                         uint32_t subleaf);

}  // namespace machine
