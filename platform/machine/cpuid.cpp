/*
 * Answers CPUID queries from a made-up processor description rather than from the host. Four
 * preset builders fill a CpuidProfile with identity, feature words, topology and XSAVE layout;
 * computeCpuid then combines that fixed profile with the asking CPU's state to give the registers
 * for one leaf and sub-leaf. APIC ID, CR4, XCR0 and the APIC base come from the state, so the same
 * leaf can differ between CPUs or change over time. Nothing is cached and no mutable state is
 * shared.
 */
#include "machine/cpuid.h"

#include "machine/msr.h"

#include <algorithm>
#include <cstring>

namespace machine {

namespace {

using namespace cpuid_bits;

// Families above 0xF saturate the base field and put the excess in bits 20 and up; the model's
// high nibble goes to bits 16-19 for base families 6 and 0xF. Family 0x19, model 0x11, stepping 1
// gives base 0xF, excess 0xA and the value 0x00A10F11.
uint32_t signature(uint32_t family, uint32_t model, uint32_t stepping) {
  uint32_t baseFamily = family > 0xF ? 0xF : family;
  uint32_t extendedFamily = family > 0xF ? family - 0xF : 0;
  uint32_t value = (stepping & 0xF) | ((model & 0xF) << 4) | (baseFamily << 8);
  if (baseFamily == 0x6 || baseFamily == 0xF) {
    value |= ((model >> 4) & 0xF) << 16;
  }
  return value | (extendedFamily << 20);
}

// The first character lands in the lowest byte, so "Genu" becomes 0x756E6547. Positions past the
// end of the text read as zero, which lets callers pass short or empty strings.
uint32_t packChars(const std::string& text, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t c = offset + i < text.size() ? static_cast<uint8_t>(text[offset + i]) : 0;
    value |= static_cast<uint32_t>(c) << (8 * i);
  }
  return value;
}

// Rounds up to the next power of two: 32 gives 5, 17 also gives 5, and 1 gives 0. The count must
// not exceed 2^31, or the shift would reach the width of the type.
uint32_t bitsFor(uint32_t count) {
  uint32_t shift = 0;
  while ((1u << shift) < count) {
    ++shift;
  }
  return shift;
}

// FPU, VME, DE, PSE, TSC, MSR, PAE, MCE, CX8, APIC, SEP, MTRR, PGE, MCA, CMOV,
// PAT, PSE-36, CLFLUSH, MMX, FXSR, SSE, SSE2, HTT.
constexpr uint32_t kModernLeaf1Edx = kFpu | (1u << 1) | (1u << 2) | (1u << 3) | kTsc | kMsr | kPae |
                                     (1u << 7) | kCx8 | kApic | kSep | kMtrr | kPge | (1u << 14) |
                                     kCmov | kPat | (1u << 17) | kClflush | kMmx | kFxsr | kSse |
                                     kSse2 | kHtt;
// FSGSBASE, BMI1, AVX2, SMEP, BMI2, AVX512F/DQ, RDSEED, ADX, SMAP, CLFLUSHOPT,
// AVX512CD/BW/VL.
constexpr uint32_t kAvx512Leaf7Ebx = (1u << 0) | (1u << 3) | (1u << 5) | (1u << 7) | (1u << 8) |
                                     (1u << 16) | (1u << 17) | (1u << 18) | (1u << 19) |
                                     (1u << 20) | (1u << 23) | (1u << 28) | (1u << 30) |
                                     (1u << 31);

// Component layout of the standard (non-compacted) XSAVE format.
const std::vector<XsaveComponent> kIntelAvx512Layout = {
    {2, 256, 576}, {5, 64, 1088}, {6, 512, 1152}, {7, 1024, 1664}, {9, 8, 2688}};
// Here component 5 directly follows AVX (576 + 256 = 832), while the Intel layout starts it at
// 1088. The full area therefore ends at 2440 instead of 2696, and code has to take offsets from
// leaf 0xD.
const std::vector<XsaveComponent> kAmdAvx512Layout = {
    {2, 256, 576}, {5, 64, 832}, {6, 512, 896}, {7, 1024, 1408}, {9, 8, 2432}};

}  // namespace

// Takes the furthest end, not a sum, because offsets are fixed in this format and disabled
// components leave gaps. With the Intel layout, XCR0 = 7 gives 832, but adding just bit 9 gives
// 2696.
uint32_t CpuidProfile::xsaveSize(uint64_t xcr0) const {
  uint32_t size = 576;  // legacy area and header
  for (const auto& component : xsaveComponents) {
    if (xcr0 & (1ull << component.bit)) {
      size = std::max(size, component.offset + component.size);
    }
  }
  return size;
}

CpuidProfile CpuidProfile::intelSkylake() {
  CpuidProfile p;
  p.vendor = "GenuineIntel";
  p.brand = "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz";
  p.family = 6;
  p.model = 0x55;
  p.stepping = 4;
  p.maxStandardLeaf = 0x16;
  p.maxExtendedLeaf = 0x80000008;
  p.leaf1Ecx = kSse3 | (1u << 1) | kEst | kSsse3 | (1u << 12) | kCx16 | kSse41 | kSse42 | kX2Apic |
               (1u << 22) | kPopcnt | kTscDeadline | (1u << 25) | kXsave | kOsXsave | kAvx |
               (1u << 29) | (1u << 30);
  p.leaf1Edx = kModernLeaf1Edx;
  p.leaf7Ebx = kAvx512Leaf7Ebx | (1u << 9) | (1u << 10);  // and ERMS, INVPCID
  p.ext1Ecx = kLahf | (1u << 5) | (1u << 8);
  p.ext1Edx = kSyscall | kNx | kPage1Gb | kRdtscp | kLongMode;
  p.ext7Edx = kInvariantTsc;
  p.threadsPerCore = 2;
  p.coresPerPackage = 16;
  p.xcr0Supported = 0x2E7;  // x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM, PKRU
  // Each bit of xcr0Supported above bit 1 needs an entry here, otherwise xsaveSize would leave
  // that component out of the area.
  p.xsaveComponents = kIntelAvx512Layout;
  p.physicalAddressBits = 46;
  return p;
}

CpuidProfile CpuidProfile::amdZen() {
  CpuidProfile p;
  p.vendor = "AuthenticAMD";
  p.brand = "AMD EPYC 9124 16-Core Processor";
  p.family = 0x19;
  p.model = 0x11;
  p.stepping = 1;
  p.maxStandardLeaf = 0xD;
  p.maxExtendedLeaf = 0x8000001F;
  p.leaf1Ecx = kSse3 | (1u << 1) | kSsse3 | (1u << 12) | kCx16 | kSse41 | kSse42 | (1u << 22) |
               kPopcnt | (1u << 25) | kXsave | kOsXsave | kAvx | (1u << 29) | (1u << 30);
  // Has to be set before ext1Edx, which is derived from it. The mask there drops bits 11, 25 and
  // 26, whose meaning differs in the extended leaf, and the named flags then set them anew.
  p.leaf1Edx = kModernLeaf1Edx;
  p.leaf7Ebx = kAvx512Leaf7Ebx;
  p.ext1Ecx = kLahf | (1u << 1) | (1u << 5) | (1u << 6) | (1u << 8);
  // AMD repeats most leaf-1 EDX bits here.
  p.ext1Edx = (p.leaf1Edx & 0x0183F3FF) | kSyscall | kNx | (1u << 22) | kFfxsr | kPage1Gb |
              kRdtscp | kLongMode;
  p.ext7Edx = kInvariantTsc;
  p.threadsPerCore = 2;
  p.coresPerPackage = 16;
  p.xcr0Supported = 0x2E7;
  p.xsaveComponents = kAmdAvx512Layout;
  p.physicalAddressBits = 48;
  return p;
}

CpuidProfile CpuidProfile::centaur() {
  CpuidProfile p;
  p.vendor = "CentaurHauls";
  p.brand = "VIA Nano processor U2250 @1.6+GHz";
  p.family = 6;
  p.model = 0xF;
  p.stepping = 3;
  // Leaves 0xB and 0xD lie above this limit, so topology and XSAVE queries answer zeros.
  p.maxStandardLeaf = 0xA;
  p.maxExtendedLeaf = 0x80000008;
  p.leaf1Ecx = kSse3 | kEst | kSsse3 | kCx16;
  p.leaf1Edx = kFpu | kTsc | kMsr | kPae | kCx8 | kApic | kSep | kMtrr | kPge | kCmov | kPat |
               kClflush | kMmx | kFxsr | kSse | kSse2;
  p.ext1Ecx = kLahf;
  p.ext1Edx = kSyscall | kNx | kLongMode;
  p.threadsPerCore = 1;
  p.coresPerPackage = 1;
  p.physicalAddressBits = 36;
  return p;
}

CpuidProfile CpuidProfile::legacy() {
  CpuidProfile p;
  p.vendor = "GenuineIntel";
  p.brand = "";
  p.family = 5;
  p.model = 4;
  p.stepping = 3;
  p.maxStandardLeaf = 1;
  // The extended range holds nothing but its own maximum, so a probe of 0x80000000 succeeds and
  // shows that no feature, brand or address-size leaf follows.
  p.maxExtendedLeaf = 0x80000000;
  p.leaf1Edx = kFpu | kTsc | kMsr | kCx8 | kApic | kMmx;
  p.threadsPerCore = 1;
  p.coresPerPackage = 1;
  p.physicalAddressBits = 32;
  p.linearAddressBits = 32;
  return p;
}

CpuidResult computeCpuid(const CpuidProfile& p, const CpuidState& state, uint32_t leaf,
                         uint32_t subleaf) {
  CpuidResult r;
  const bool extended = leaf >= 0x80000000;
  if (leaf >= 0x40000000 && !extended) {
    return r;  // no hypervisor leaves: this is bare metal
  }
  // The two ranges have separate limits; an extended leaf is numerically above any standard
  // maximum and must not be compared with it.
  if ((!extended && leaf > p.maxStandardLeaf) || (extended && leaf > p.maxExtendedLeaf)) {
    return r;
  }
  const bool amd = p.vendor == "AuthenticAMD";
  const uint32_t logical = p.threadsPerCore * p.coresPerPackage;
  switch (leaf) {
    case 0:
      r.eax = p.maxStandardLeaf;
      r.ebx = packChars(p.vendor, 0);
      r.edx = packChars(p.vendor, 4);
      r.ecx = packChars(p.vendor, 8);
      break;
    case 1:
      r.eax = signature(p.family, p.model, p.stepping);
      // Only the low 8 bits of the APIC ID fit here; leaf 0xB reports it whole. The 8 is the
      // CLFLUSH line size in 8-byte units, 64 bytes.
      r.ebx = ((state.apicId & 0xFF) << 24) | ((logical & 0xFF) << 16) | (8u << 8);
      // The presets may carry this bit, so it is cleared first and comes back only if the CPU has
      // set CR4 bit 18.
      r.ecx = p.leaf1Ecx & ~kOsXsave;
      if ((p.leaf1Ecx & kXsave) && (state.cr4 & (1u << 18))) {
        r.ecx |= kOsXsave;
      }
      r.edx = p.leaf1Edx;
      // A default CpuidState has a zero apicBase and so hides the APIC; callers must fill in the
      // real value.
      if (!(state.apicBase & msr::kApicBaseEnable)) {
        r.edx &= ~kApic;
      }
      break;
    case 6:
      r.eax = p.leaf6Eax;
      break;
    case 7:
      if (subleaf == 0) {
        r.ebx = p.leaf7Ebx;
        r.ecx = p.leaf7Ecx;
        r.edx = p.leaf7Edx;
      }
      break;
    case 0xB:
      r.edx = state.apicId;
      r.ecx = subleaf & 0xFF;
      if (subleaf == 0) {
        // The shift strips the thread bits from the APIC ID. With 2 threads and 16 cores, sub-leaf
        // 0 gives 1 and sub-leaf 1 gives 5, each counted from bit 0 of the ID. Higher sub-leaves
        // keep level type 0, which ends enumeration.
        r.eax = bitsFor(p.threadsPerCore);
        r.ebx = p.threadsPerCore;
        r.ecx |= 1u << 8;
      } else if (subleaf == 1) {
        r.eax = bitsFor(logical);
        r.ebx = logical;
        r.ecx |= 2u << 8;
      }
      break;
    case 0xD:
      if (!(p.leaf1Ecx & kXsave)) {
        break;
      }
      if (subleaf == 0) {
        r.eax = static_cast<uint32_t>(p.xcr0Supported);
        r.edx = static_cast<uint32_t>(p.xcr0Supported >> 32);
        // EBX follows what the CPU has enabled now, ECX what it could enable: 832 and 2696 for the
        // Skylake preset with XCR0 = 7.
        r.ebx = p.xsaveSize(state.xcr0);
        r.ecx = p.xsaveSize(p.xcr0Supported);
      } else if (subleaf == 1) {
        r.eax = 1;  // XSAVEOPT
      } else {
        for (const auto& component : p.xsaveComponents) {
          // Comparing the bit first also guards the shift, since a sub-leaf of 64 or more matches
          // no component.
          if (component.bit == subleaf && (p.xcr0Supported & (1ull << subleaf))) {
            r.eax = component.size;
            r.ebx = component.offset;
          }
        }
      }
      break;
    case 0x80000000:
      r.eax = p.maxExtendedLeaf;
      if (amd) {
        r.ebx = packChars(p.vendor, 0);
        r.edx = packChars(p.vendor, 4);
        r.ecx = packChars(p.vendor, 8);
      }
      break;
    case 0x80000001:
      r.eax = amd ? signature(p.family, p.model, p.stepping) : 0;
      r.ecx = p.ext1Ecx;
      r.edx = p.ext1Edx;
      break;
    case 0x80000002:
    case 0x80000003:
    case 0x80000004: {
      // Each leaf carries 16 characters, so 0x80000003 starts at offset 16.
      size_t base = (leaf - 0x80000002) * 16;
      r.eax = packChars(p.brand, base);
      r.ebx = packChars(p.brand, base + 4);
      r.ecx = packChars(p.brand, base + 8);
      r.edx = packChars(p.brand, base + 12);
      break;
    }
    case 0x80000007:
      r.edx = p.ext7Edx;
      break;
    case 0x80000008:
      r.eax = p.physicalAddressBits | (p.linearAddressBits << 8);
      break;
    default:
      break;
  }
  return r;
}

}  // namespace machine
