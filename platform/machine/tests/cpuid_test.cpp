/*
 * Tests the CPUID answers of the simulated processors. A profile in the machine's configuration
 * fixes vendor, features and limits, while a few fields follow the state of the CPU that is asked,
 * such as its APIC id, CR4 and XCR0. Most tests ask a chosen CPU directly; one uses the accessor,
 * which answers for the CPU of the calling thread. The last test shows that a profile that cannot
 * work is refused when the machine is built.
 */
#include "machine/machine.h"
#include "machine/msr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace machine {
namespace {

// The vendor's twelve letters are spread over EBX, EDX and ECX in that order. The thirteenth byte
// stays zero and ends the string.
std::string vendorOf(const CpuidResult& leaf0) {
  char text[13] = {};
  std::memcpy(text, &leaf0.ebx, 4);
  std::memcpy(text + 4, &leaf0.edx, 4);
  std::memcpy(text + 8, &leaf0.ecx, 4);
  return text;
}

// Three leaves give 16 letters each. The copy takes the whole result at once, so it relies on the
// registers lying in the order EAX, EBX, ECX, EDX.
std::string brandOf(Cpu& cpu) {
  char text[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidResult r = cpu.cpuid(0x80000002 + i, 0);
    std::memcpy(text + 16 * i, &r, 16);
  }
  return text;
}

// One profile with the answers expected from it; the flags are compared with single feature bits.
struct ProfileCase {
  const char* name;
  CpuidProfile profile;
  const char* vendor;
  uint32_t leaf1Eax;
  bool x2Apic, tscDeadline, xsave, invariantTsc, rdtscp, ffxsr;
  uint32_t xsaveMax;  // leaf 0xD ECX, 0 without XSAVE
};

TEST(Cpuid, ProfileDrivesTheAnswers) {
  const ProfileCase cases[] = {
      {"intel", CpuidProfile::intelSkylake(), "GenuineIntel", 0x00050654, true, true, true, true,
       true, false, 2696},
      {"amd", CpuidProfile::amdZen(), "AuthenticAMD", 0x00A10F11, false, false, true, true, true,
       true, 2440},
      {"centaur", CpuidProfile::centaur(), "CentaurHauls", 0x000006F3, false, false, false, false,
       false, false, 0},
      {"legacy", CpuidProfile::legacy(), "GenuineIntel", 0x00000543, false, false, false, false,
       false, false, 0},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    MachineConfig config = MachineConfig::standard(2, 1);
    config.cpuid = c.profile;
    // Three of the four profiles report no x2APIC, so the machines here are built without it. The
    // Intel profile still reports the feature bit.
    config.x2Apic = false;
    Machine m(config);
    Cpu& cpu = m.cpu(1);
    EXPECT_EQ(vendorOf(cpu.cpuid(0, 0)), c.vendor);
    EXPECT_EQ(cpu.cpuid(0, 0).eax, c.profile.maxStandardLeaf);
    CpuidResult leaf1 = cpu.cpuid(1, 0);
    EXPECT_EQ(leaf1.eax, c.leaf1Eax);
    EXPECT_EQ(leaf1.ebx >> 24, 1u) << "initial APIC id of CPU 1";
    EXPECT_EQ((leaf1.ecx & cpuid_bits::kX2Apic) != 0, c.x2Apic);
    EXPECT_EQ((leaf1.ecx & cpuid_bits::kTscDeadline) != 0, c.tscDeadline);
    EXPECT_EQ((leaf1.ecx & cpuid_bits::kXsave) != 0, c.xsave);
    EXPECT_EQ((cpu.cpuid(0x80000007, 0).edx & cpuid_bits::kInvariantTsc) != 0, c.invariantTsc);
    EXPECT_EQ((cpu.cpuid(0x80000001, 0).edx & cpuid_bits::kRdtscp) != 0, c.rdtscp);
    EXPECT_EQ((cpu.cpuid(0x80000001, 0).edx & cpuid_bits::kFfxsr) != 0, c.ffxsr);
    EXPECT_EQ(cpu.cpuid(0xD, 0).ecx, c.xsaveMax);
    EXPECT_EQ(brandOf(cpu), c.profile.brand);
    // Above the maximum leaves every register is zero.
    EXPECT_EQ(cpu.cpuid(c.profile.maxStandardLeaf + 1, 0), CpuidResult{});
    EXPECT_EQ(cpu.cpuid(c.profile.maxExtendedLeaf + 1, 0), CpuidResult{});
    EXPECT_EQ(cpu.cpuid(0x40000000, 0), CpuidResult{}) << "no hypervisor leaves";
  }
}

TEST(Cpuid, LiveBitsFollowTheCpuState) {
  MachineConfig config = MachineConfig::standard(1, 1);
  // An id that differs from the CPU's index shows which of the two an answer uses.
  config.cpus[1].apicId = 6;
  Machine m(config);
  Cpu& windows = m.cpu(0);
  Cpu& dedicated = m.cpu(1);

  // Windows enabled XSAVE on its CPU; the dedicated CPU is in its reset state.
  EXPECT_TRUE(windows.cpuid(1, 0).ecx & cpuid_bits::kOsXsave);
  EXPECT_FALSE(dedicated.cpuid(1, 0).ecx & cpuid_bits::kOsXsave);
  EXPECT_EQ(windows.cpuid(0xD, 0).ebx, 2696u) << "size for the enabled XCR0";
  // 512 bytes of legacy area and a 64-byte header: the least that XSAVE needs.
  EXPECT_EQ(dedicated.cpuid(0xD, 0).ebx, 576u);

  // XCR0 is set only after CR4 has enabled XSAVE, the order a processor requires.
  ASSERT_TRUE(dedicated.setCr4(dedicated.cr4() | cr::kCr4OsXsave));
  EXPECT_TRUE(dedicated.cpuid(1, 0).ecx & cpuid_bits::kOsXsave);
  ASSERT_TRUE(dedicated.setXcr0(0x7));
  // The AVX part of 256 bytes starts at 576, so the area ends at 832.
  EXPECT_EQ(dedicated.cpuid(0xD, 0).ebx, 832u) << "x87, SSE and AVX";
  EXPECT_FALSE(dedicated.setXcr0(0x5)) << "AVX without SSE";
  EXPECT_FALSE(dedicated.setXcr0(0x1000)) << "unsupported component";

  // Leaf 0xB reports the asking CPU's x2APIC id at every level.
  for (uint32_t subleaf = 0; subleaf < 3; ++subleaf) {
    EXPECT_EQ(dedicated.cpuid(0xB, subleaf).edx, 6u);
    EXPECT_EQ(windows.cpuid(0xB, subleaf).edx, 0u);
  }
  // Bits 8 to 15 of ECX hold the level type, and 0 marks the end of the list.
  EXPECT_EQ(dedicated.cpuid(0xB, 0).ecx >> 8 & 0xFF, 1u) << "SMT level";
  EXPECT_EQ(dedicated.cpuid(0xB, 1).ecx >> 8 & 0xFF, 2u) << "core level";
  EXPECT_EQ(dedicated.cpuid(0xB, 2).ecx >> 8 & 0xFF, 0u) << "no further level";
  EXPECT_EQ(dedicated.cpuid(0xD, 2).eax, 256u) << "AVX component size";
  EXPECT_EQ(dedicated.cpuid(0xD, 2).ebx, 576u) << "AVX component offset";

  // A globally disabled local APIC disappears from leaf 1.
  EXPECT_TRUE(dedicated.cpuid(1, 0).edx & cpuid_bits::kApic);
  // The value written has no enable bit, which turns the local APIC off.
  ASSERT_TRUE(dedicated.writeMsr(msr::kApicBase, msr::kApicBaseDefault));
  EXPECT_FALSE(dedicated.cpuid(1, 0).edx & cpuid_bits::kApic);
}

TEST(Cpuid, AccessorAnswersForTheCallingThreadsCpu) {
  MachineConfig config = MachineConfig::standard(2, 1);
  config.cpus[1].apicId = 4;
  config.cpus[2].apicId = 9;
  Machine m(config);
  EXPECT_THROW(cpuid(1), std::logic_error) << "a thread on no CPU has no processor";
  {
    ThreadAttachment on(1);
    EXPECT_EQ(cpuid(1).ebx >> 24, 4u);
    // Moving the thread within the attachment's scope changes the answer at once, from id 4 to id
    // 0.
    attachCurrentThread(0);
    EXPECT_EQ(cpuid(1).ebx >> 24, 0u);
  }
  uint32_t seen = 0;
  // Leaf 0xB gives the full id in EDX, here asked from the dedicated CPU's own thread.
  m.cpu(2).runAndWait([&] { seen = cpuid(0xB, 0).edx; });
  EXPECT_EQ(seen, 9u);
}

TEST(Cpuid, ProfileWithTooSmallXsaveAreaIsRefused) {
  MachineConfig config = MachineConfig::standard(1, 0);
  config.cpuid.xsaveComponents.clear();
  config.cpuid.xcr0Supported = 0x3;  // promises 576 bytes; the host's XSAVE writes more
  EXPECT_THROW(Machine{config}, std::invalid_argument);
  // The failed construction must not leave a current machine behind, or the next one would be
  // refused.
  EXPECT_EQ(current(), nullptr);
}

}  // namespace
}  // namespace machine
