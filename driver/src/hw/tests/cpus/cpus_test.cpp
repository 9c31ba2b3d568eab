// Processor identification, the inventory split, descriptor tables and
// vectors, local APIC programming and inter-processor calls on the
// simulated machine.
#include "hw/apic.h"
#include "hw/bios.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "hw/ipi.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "machine/interrupts.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/msr.h"
#include "nt/seh.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include "hw/tests/firmware_list.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace QXC {
namespace {

using machine::CpuidProfile;
namespace bits = machine::cpuid_bits;

// Tests that loop over machine configurations call start and TearDown themselves for each case.
// Both reset the static real-time error, which would otherwise carry a failure from one case into
// the next.
class CpuFixture : public ::testing::Test {
 protected:
  void start(machine::MachineConfig config) {
    machine_ = std::make_unique<machine::Machine>(std::move(config));
    windows_ = std::make_unique<nt::Windows>();
    // The thread acts as processor 0 from here on. The machine has to exist first, which is why
    // this comes after both objects are built.
    machine::attachCurrentThread(0);
    ReportedErrors::clear();
    HwComponent::_realTimeError = 0;
  }
  void TearDown() override {
    // After a loop that called TearDown itself, the framework calls it once more. The machine is
    // null by then, so the detach is skipped and the resets do nothing. The order is the reverse
    // of start: detach, then Windows, then the machine.
    if (machine_) machine::detachCurrentThread();
    windows_.reset();
    machine_.reset();
    HwComponent::_realTimeError = 0;
  }
  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
};

// ---- identification ---------------------------------------------------------

struct ProfileCase {
  const char* name;
  CpuidProfile profile;
  // Has an effect only when the processor also has the x2APIC feature: the AMD cases set it and
  // still expect xAPIC.
  bool x2ApicEnabled;  // Windows CPUs start in x2APIC mode
  int32_t vendor;
  uint64_t features;   // every bit the table defines
  FpuMethod method;
  bool x2ApicMode;
  bool realTimeAfter;  // no APIC disables real time
};

// Leaves the XSAVE feature bit itself set, which describes a processor that has the instruction
// while the operating system has not turned it on. XSAVE must then not be chosen: Intel falls back
// to FXSAVE and AMD to the fast variant.
CpuidProfile withoutOsXsave(CpuidProfile p) {
  p.leaf1Ecx &= ~bits::kOsXsave;
  return p;
}
// The two bits are in different registers of leaf 1 and are cleared together, matching the
// expected features, which lack both.
CpuidProfile withoutApic(CpuidProfile p) {
  p.leaf1Edx &= ~bits::kApic;
  p.leaf1Ecx &= ~bits::kX2Apic;
  return p;
}

// The table crosses the vendor's feature rules with the two choices made from them. The save
// method depends on OSXSAVE and, for AMD, on fast FXSAVE; the APIC mode needs both the x2APIC
// feature and Windows already running in that mode.
TEST_F(CpuFixture, CpuidProfilesGiveFeaturesSaveMethodAndApicMode) {
  const uint64_t intel = kFeatureCpuid | kFeatureTsc | kFeatureInvariantTsc | kFeatureRdtscp | kFeatureFxsr |
                         kFeatureXsave | kFeatureOsXsave | kFeatureApic | kFeatureX2Apic | kFeaturePat |
                         kFeatureTscDeadline | kFeatureSpeedStep;
  const uint64_t amd = kFeatureCpuid | kFeatureTsc | kFeatureInvariantTsc | kFeatureRdtscp | kFeatureFxsr |
                       kFeatureXsave | kFeatureOsXsave | kFeatureApic | kFeaturePat | kFeatureFastFxsr;
  std::vector<ProfileCase> cases = {
      {"intel x2apic", CpuidProfile::intelSkylake(), true, kVendorIntel, intel, FpuMethod::Xsave, true, true},
      {"intel xapic", CpuidProfile::intelSkylake(), false, kVendorIntel, intel, FpuMethod::Xsave, false, true},
      {"intel without osxsave", withoutOsXsave(CpuidProfile::intelSkylake()), true, kVendorIntel,
       intel & ~kFeatureOsXsave, FpuMethod::Fxsave, true, true},
      {"amd with ffxsr", withoutOsXsave(CpuidProfile::amdZen()), true, kVendorAmd, amd & ~kFeatureOsXsave,
       FpuMethod::FxsaveFast, false, true},
      {"amd xsave", CpuidProfile::amdZen(), true, kVendorAmd, amd, FpuMethod::Xsave, false, true},
      {"no apic", withoutApic(CpuidProfile::intelSkylake()), false, kVendorIntel,
       intel & ~(kFeatureApic | kFeatureX2Apic), FpuMethod::Xsave, false, false},
  };
  for (ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    machine::MachineConfig config = machine::MachineConfig::standard(1, 1);
    config.cpuid = c.profile;
    config.x2Apic = c.x2ApicEnabled;
    start(config);
    // Lists the same two ids the machine was built with: 0 runs Windows and 1 is left for the
    // driver.
    FirmwareList bios({0, 1});
    Cpus cpus(nullptr, &bios);
    ASSERT_EQ(cpus.prepare(), 0);
    EXPECT_EQ(cpus.info->vendor, c.vendor);
    EXPECT_EQ(cpus.info->features, c.features);
    EXPECT_EQ(cpus.fpuMethod, c.method);
    EXPECT_EQ(cpus.x2Apic, c.x2ApicMode);
    EXPECT_STREQ(cpus.apic->getName(), c.x2ApicMode ? "x2Apic" : "xApic");
    EXPECT_EQ(HwComponent::_realTimeError == 0, c.realTimeAfter);
    if (!c.realTimeAfter) {
      // Index 0 is the newest report and index 1 the one before it. Preparing reports something
      // further after the missing APIC, so this one is second.
      EXPECT_EQ(uint32_t(ReportedErrors::recent(1).code), 0x1040A000u);
      EXPECT_STREQ(ReportedErrors::recent(1).message, "No APIC found");
    }
    // Both FXSAVE variants use the fixed 512 bytes; for XSAVE the size is ECX of leaf 0xD, the
    // maximum for the supported components.
    EXPECT_EQ(_fpuAreaSize, c.method == FpuMethod::Xsave ? cpus.info->leaf(0xD).ecx : 512u);
    if (c.method == FpuMethod::Xsave) {
      // These profiles report XSAVEOPT (leaf 0xD sub-leaf 1): the switch saves with it.
      EXPECT_EQ(_fpuSaveRoutine, &_fpuSaveXsaveopt);
      EXPECT_EQ(_fpuRestoreRoutine, &_fpuRestoreXrstor);
    }
    // The next case builds a new machine, so this one has to be detached and destroyed first.
    TearDown();
  }
  // The save method outlives the fixture's objects, so the last case's choice is undone here.
  _setFpuMethod(_fpuMethod(FpuMethod::Fnsave, 0), 1);
}

TEST_F(CpuFixture, FeatureBitsByVendor) {
  // Vendor-specific sources: AMD takes the TSC and PAT from the extended
  // leaf, has an APIC always and never x2APIC or the TSC-deadline timer;
  // Centaur has no invariant TSC, RDTSCP or XSAVE.
  start(machine::MachineConfig::standard(1, 0));
  CpuInfo info;
  // Starts from an empty leaf map, so the expected features can come from nothing but the three
  // leaves below and the vendor's own rules.
  info.leaves.clear();
  // TSC, PAT and APIC are deliberately missing from this leaf's EDX. Intel must then report none
  // of them, although the extended leaf has TSC and PAT set.
  info.leaves[1] = {0, 0, bits::kX2Apic | bits::kTscDeadline | bits::kXsave, bits::kFxsr};
  // Shared by the vendors but read differently: Intel takes RDTSCP from here and ignores the
  // fast-FXSAVE bit, while AMD takes TSC and PAT as well.
  info.leaves[0x80000001] = {0, 0, 0, bits::kTsc | bits::kPat | bits::kFfxsr | bits::kRdtscp};
  info.leaves[0x80000007] = {0, 0, 0, bits::kInvariantTsc};
  struct Case {
    int32_t vendor;
    uint64_t expected;
  };
  const Case cases[] = {
      {kVendorIntel, kFeatureX2Apic | kFeatureTscDeadline | kFeatureXsave | kFeatureFxsr | kFeatureInvariantTsc |
                         kFeatureRdtscp},
      {kVendorAmd, kFeatureApic | kFeatureTsc | kFeaturePat | kFeatureFastFxsr | kFeatureXsave | kFeatureFxsr |
                       kFeatureInvariantTsc | kFeatureRdtscp},
      {kVendorCentaur, kFeatureFxsr},
      {kVendorOther, 0},
  };
  // Calls the feature function directly with a hand-made leaf map, independent of the simulated
  // processor's own profile.
  for (const Case& c : cases) EXPECT_EQ(CpuInfo::_features(c.vendor, info), c.expected) << c.vendor;
}

TEST_F(CpuFixture, MissingLeafRaisesMapIndexError) {
  start(machine::MachineConfig::standard(1, 0));
  CpuInfo info;
  // The lookup raises an exception instead of returning a default leaf. The guard turns it into a
  // non-zero code, so the test can go on to look at the report.
  EXPECT_NE(SehGuard([&] { info.leaf(0x4FFFFFFF); }), 0);
  EXPECT_NE(std::strstr(ReportedErrors::recent(0).message, "Map index does not exist"), nullptr);
  EXPECT_STREQ(ReportedErrors::recent(0).sourceFile, "kmap");
  EXPECT_EQ(ReportedErrors::recent(0).line, 226);
}

// ---- inventory split ---------------------------------------------------------------

struct SplitCase {
  const char* name;
  std::vector<machine::CpuSpec> cpus;  // the machine, firmware order
  std::vector<int32_t> firmware;       // what the firmware lists
  bool realTimeDisabledBefore;
  std::vector<int32_t> expectedIds;    // inventory order: Windows then dedicated
  int32_t windowsCount;
  int32_t dedicatedCount;
  // Index in the inventory, not an APIC id. With dedicated processors it equals windowsCount, the
  // first one after the Windows block; otherwise it is 0.
  int32_t defaultCpu;
  uint32_t reported;                   // last error code, 0 none
};

// In the second case the firmware lists 9, 6, 4, 2. Windows runs 6 and 2, which stay in Windows'
// order at the front; the ids left over, 9 and 4, are sorted and appended, giving 6, 2, 4, 9. In
// the last case processor 3 is still listed, but since real time is off dedicatedCount stays 0.
TEST_F(CpuFixture, FirmwareListSplitsIntoWindowsAndDedicated) {
  std::vector<SplitCase> cases = {
      {"two and two", {{0, true}, {1, true}, {2, false}, {3, false}}, {0, 1, 2, 3}, false, {0, 1, 2, 3}, 2, 2, 2, 0},
      {"spare ids sorted, windows ids dropped",
       {{6, true}, {2, true}, {4, false}, {9, false}},
       {9, 6, 4, 2},
       false,
       {6, 2, 4, 9},
       2,
       2,
       2,
       0},
      {"windows runs every processor", {{0, true}, {1, true}}, {0, 1}, false, {0, 1}, 2, 0, 0, 0x1040C000},
      {"real time off: spare ids among the first windowsCount still dedicated",
       {{0, true}, {5, true}, {3, false}},
       {0, 3, 5},
       true,
       {0, 5, 3},
       2,
       0,
       0,
       0},
  };
  for (SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    machine::MachineConfig config;
    config.cpus = c.cpus;
    start(config);
    // Has to follow start, which clears the error.
    if (c.realTimeDisabledBefore) HwComponent::_realTimeError = 0x1040A000;
    FirmwareList bios(c.firmware);
    Cpus cpus(nullptr, &bios);
    ASSERT_EQ(cpus.prepare(), 0);
    std::vector<int32_t> ids;
    for (auto& cpu : cpus.cpus) ids.push_back(cpu->apicId);
    EXPECT_EQ(ids, c.expectedIds);
    EXPECT_EQ(cpus.windowsCount, c.windowsCount);
    EXPECT_EQ(cpus.dedicatedCount, c.dedicatedCount);
    EXPECT_EQ(cpus.defaultCpu, c.defaultCpu);
    for (int32_t i = 0; i < cpus.cpuCount(); ++i) {
      EXPECT_EQ(cpus.cpu(i)->index, i);
      EXPECT_EQ(cpus.cpu(i)->isWindowsCpu(), i < c.windowsCount);
      // Among the ids in the table only 9 reaches 8, so it is the one processor expected on node
      // 1.
      EXPECT_EQ(cpus.cpu(i)->numaNode, cpus.cpu(i)->apicId >= 8 ? 1 : 0);
    }
    if (c.reported != 0) {
      EXPECT_EQ(uint32_t(ReportedErrors::recent(1).code), c.reported);
      EXPECT_STREQ(ReportedErrors::recent(1).message, "No real-time CPUs found - please enable dedicated mode");
      // Finding no spare processor has the same effect as a missing APIC: real time is switched
      // off for the components that come later.
      EXPECT_NE(HwComponent::_realTimeError, 0);
    }
    TearDown();
  }
}

TEST_F(CpuFixture, BootCountsFromTheEndAndRefusesWindowsProcessors) {
  start(machine::MachineConfig::standard(2, 2));
  FirmwareList bios({0, 1, 2, 3});
  Cpus cpus(nullptr, &bios);
  ASSERT_EQ(cpus.prepare(), 0);
  std::vector<Cpu*> booted;
  // The replacement boot fails for index 2 alone. It marks the processor alive even then, so the
  // count below depends on the returned code.
  Cpus::_bootDedicated = [](Cpu* cpu) {
    static_cast<DedicatedCpu*>(cpu)->alive = 1;
    return cpu->index == 2 ? int32_t(0x10990000) : 0;
  };
  // Index 0 belongs to Windows, so the request is refused before the boot hook matters.
  EXPECT_EQ(uint32_t(cpus.boot(0)), 0x10080000u);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "No dedicated cpu");
  // A negative index counts back from the end: with four processors -1 means index 3.
  EXPECT_EQ(cpus.boot(-1), 0);
  EXPECT_TRUE(cpus.cpu(3)->isBooted());
  EXPECT_EQ(cpus.bootedCount, 1);
  EXPECT_EQ(cpus.boot(3), 0) << "already booted";
  EXPECT_EQ(cpus.bootedCount, 1);
  EXPECT_EQ(uint32_t(cpus.boot(2)), 0x10990000u);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Failed to boot cpu");
  // The failed boot of processor 2 must not be counted, so the number stays at the one successful
  // boot.
  EXPECT_EQ(cpus.bootedCount, 1);
  // The hook is static and would otherwise stay in place for the tests that follow.
  Cpus::_bootDedicated = nullptr;
}

// Threads that find the processor down at the same time: the first boots
// it, the others wait for that boot instead of starting the core again.
TEST_F(CpuFixture, BootsAtTheSameTimeBootTheProcessorOnce) {
  start(machine::MachineConfig::standard(2, 2));
  FirmwareList bios({0, 1, 2, 3});
  Cpus cpus(nullptr, &bios);
  ASSERT_EQ(cpus.prepare(), 0);
  // Static so that the lambda can reach it without a capture. Being static it also keeps its value
  // between runs, hence the reset on the next line.
  static std::atomic<int> boots;
  boots = 0;
  Cpus::_bootDedicated = [](Cpu* cpu) {
    boots++;
    // A core takes a while to come up: long enough for every caller to see
    // it down.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set after the sleep, so the processor looks down during the whole boot and the other callers
    // can't take the early return for a booted one.
    static_cast<DedicatedCpu*>(cpu)->alive = 1;
    return 0;
  };
  constexpr int kCallers = 4;
  // Filled with -1 so that a caller which stored no result can't be mistaken for success. The size
  // is fixed before the threads start, so each can write its own slot without a lock.
  std::vector<int32_t> results(kCallers, -1);
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // The attachment belongs to a thread, so the fixture's own attachment does not cover these
      // callers.
      machine::attachCurrentThread(0);
      // Works as a starting gate: a caller spins until all four have arrived, so that they enter
      // boot nearly together.
      ready++;
      while (ready.load() < kCallers) std::this_thread::yield();
      results[size_t(i)] = cpus.boot(3);
      machine::detachCurrentThread();
    });
  }
  for (std::thread& t : callers) t.join();
  Cpus::_bootDedicated = nullptr;
  // The three callers that waited must get the result of the one boot, 0, rather than an error
  // about a boot in progress.
  EXPECT_EQ(results, std::vector<int32_t>(kCallers, 0));
  EXPECT_EQ(boots.load(), 1);
  EXPECT_EQ(cpus.bootedCount, 1);
}

TEST_F(CpuFixture, PrepareOfAProcessorWithoutApicIdFails) {
  start(machine::MachineConfig::standard(1, 1));
  FirmwareList bios({0, 1});
  Cpus cpus(nullptr, &bios);
  ASSERT_EQ(cpus.prepare(), 0);
  // Built directly with index 9 and APIC id -1, outside the inventory, because the firmware list
  // used here gives valid ids.
  DedicatedCpu bad(&cpus, 9, -1);
  EXPECT_EQ(uint32_t(bad.prepare()), 0x10080000u);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "APIC ID invalid");
  // Preparing a processor creates its parts, and the kind depends on who runs it: a dedicated one
  // gets its own tables and can be sent calls, a Windows one gets a DPC and an IPI object that
  // stands for none.
  ASSERT_EQ(cpus.cpu(1)->prepare(), 0);
  EXPECT_STREQ(cpus.cpu(1)->dpc->getName(), "NoDpc");
  EXPECT_STREQ(cpus.cpu(1)->gdt->getName(), "DedicatedGdt");
  EXPECT_STREQ(cpus.cpu(1)->idt->getName(), "DedicatedIdt");
  EXPECT_STREQ(cpus.cpu(1)->ipi->getName(), "RealTimeIpi");
  ASSERT_EQ(cpus.cpu(0)->prepare(), 0);
  EXPECT_STREQ(cpus.cpu(0)->dpc->getName(), "WindowsDpc");
  EXPECT_STREQ(cpus.cpu(0)->ipi->getName(), "NoIpi");
}

// ---- vectors and descriptors ---------------------------------------------------------

TEST(Vectors, AllocationFromThePool) {
  ReportedErrors::clear();
  DedicatedIdt idt(nullptr);
  ASSERT_EQ(idt.activate(), 0);
  ASSERT_EQ(idt.entries.size(), 256u);
  struct Step {
    int32_t count;
    int32_t expectedFirst;  // -1: fails
  };
  // The pool is 240 to 248, nine vectors. The first four requests take 1 + 1 + 2 + 4 = 8 of them,
  // so 16 and 32 can't be met, but the single vector 248 must still be there afterwards. The last
  // request finds the pool empty.
  const Step steps[] = {{1, 240}, {1, 241}, {2, 242}, {4, 244}, {16, -1}, {32, -1}, {1, 248}, {1, -1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.count);
    // Reset for each step, so a first vector left over from an earlier step can't satisfy the
    // comparison.
    int32_t first = -1;
    int32_t result = allocateVectors(&idt, &first, s.count);
    if (s.expectedFirst < 0) {
      EXPECT_EQ(uint32_t(result), 0x10510000u);
      EXPECT_STREQ(ReportedErrors::recent(0).message, "No free interrupt vector found");
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(first, s.expectedFirst);
    }
  }
  // A failed search gives back what it claimed on the way.
  int claimed = 0;
  // Adds up the in-use marks: the five successful requests hold 1 + 1 + 2 + 4 + 1 = 9, one mark
  // for each vector of the pool.
  for (int v = 240; v <= 248; ++v) claimed += static_cast<RealTimeIdtEntry*>(idt.entry(v))->inUse;
  EXPECT_EQ(claimed, 9);
  // These two were allocated as part of the block of four. Entries are released one by one, and
  // the freed pair can then be handed out as a block of its own.
  idt.entry(246)->release();
  idt.entry(247)->release();
  int32_t first = 0;
  EXPECT_EQ(allocateVectors(&idt, &first, 2), 0);
  EXPECT_EQ(first, 246);
}

TEST(Vectors, SixteenFailsAndGivesBackTheNineItTried) {
  DedicatedIdt idt(nullptr);
  idt.activate();
  int32_t first = 0;
  EXPECT_NE(allocateVectors(&idt, &first, 16), 0);
  // The pool was empty at the start, so a mark still set here could come only from the failed
  // search.
  for (int v = 240; v <= 248; ++v) EXPECT_EQ(static_cast<RealTimeIdtEntry*>(idt.entry(v))->inUse, 0) << v;
}

TEST(Descriptors, GateInstallWritesAnInterruptGateAndUninstallRestores) {
  DedicatedIdt idt(nullptr);
  idt.activate();
  // A 64-bit gate takes 16 bytes, so vector 251 starts at byte 4016. It is seeded with
  // recognisable values to see whether uninstall brings back exactly what was there.
  uint64_t* gate = reinterpret_cast<uint64_t*>(idt.gates + 16 * 251);
  gate[0] = 0x1111;
  gate[1] = 0x2222;
  IdtEntry* e = idt.entry(251);
  EXPECT_EQ(e->uninstall(), 0) << "never installed: nothing changes";
  EXPECT_EQ(gate[0], 0x1111u);
  // The address is scattered over three fields, low part first: 0xDEF0, then 0x9ABC, then
  // 0x12345678.
  ASSERT_TRUE(e->install(0x123456789ABCDEF0ull, 9));
  auto* bytes = reinterpret_cast<const uint8_t*>(gate);
  const uint8_t expected[16] = {
      0xF0, 0xDE,              // offset 0-15
      0x10, 0x00,              // selector
      0x01,                    // interrupt stack 9 & 7
      0x8E,                    // present, DPL 0, interrupt gate
      0xBC, 0x9A,              // offset 16-31
      0x78, 0x56, 0x34, 0x12,  // offset 32-63
      0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), std::vector<uint8_t>(expected, expected + 16));
  // A second install is refused. Accepting it would save the driver's own gate as the original,
  // and uninstall could no longer restore the values from before the first.
  EXPECT_FALSE(e->install(0xAA, 0)) << "second install";
  EXPECT_EQ(bytes[0], 0xF0);
  EXPECT_EQ(e->uninstall(), 0);
  EXPECT_EQ(gate[0], 0x1111u);
  EXPECT_EQ(gate[1], 0x2222u);
}

// The gates the driver writes are the ones the processor enters.
TEST(Descriptors, GatesNameTheirHandlerToTheProcessorAndClear) {
  struct Case {
    uint64_t handler;
    uint8_t interruptStack;
  };
  // The addresses probe the borders between the gate's offset fields: 0xFFFF fills the low 16 bits
  // exactly, 0x10000 has just the first bit of the middle field, and 0xFFFF800000001000 needs the
  // upper 32 bits.
  const Case cases[] = {{0x00007F0012345678ull, 0}, {0xFFFF800000001000ull, 7}, {0xFFFFull, 1}, {0x10000ull, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    machine::IdtGate gate{};
    // Filled with garbage so that a field the write leaves out, such as the reserved one, is seen
    // by the checks.
    std::memset(&gate, 0xA5, sizeof gate);
    _writeGate(&gate, c.handler, c.interruptStack);
    EXPECT_EQ(_gateHandler(&gate), c.handler);
    EXPECT_TRUE(machine::gatePresent(gate));
    EXPECT_EQ(machine::gateOffset(gate), c.handler);
    EXPECT_EQ(gate.typeAttributes, machine::kInterruptGate);
    EXPECT_EQ(gate.ist, c.interruptStack);
    EXPECT_EQ(gate.reserved, 0u);
    _clearGate(&gate);
    EXPECT_FALSE(machine::gatePresent(gate));
    EXPECT_EQ(_gateHandler(&gate), 0u);
  }
}

// Gates go into the inventory's table of a processor where it has one, else
// into the table recorded for the processor, and only where that is long
// enough.
TEST(Descriptors, InterruptTableOfAProcessorIsTheInventorysOrTheRecordedOne) {
  // Aligned and large enough for a full table. It is static because its address goes into a record
  // kept outside this test.
  alignas(16) static uint8_t recorded[256 * kGateSize];
  const auto base = reinterpret_cast<uint64_t>(recorded);
  struct Case {
    const char* name;
    uint64_t base;
    uint16_t limit;
    int32_t vectors;
    bool found;
  };
  // A limit is the offset of the last valid byte, so 32 gates need at least 32 * kGateSize - 1.
  // One byte less cuts off the last gate and the lookup must return null, while a table larger
  // than asked for is accepted.
  const Case cases[] = {
      {"full table", base, 256 * kGateSize - 1, 256, true},
      {"exception vectors only", base, 32 * kGateSize - 1, 32, true},
      {"one gate short", base, 32 * kGateSize - 2, 32, false},
      {"exceptions asked of a full table", base, 256 * kGateSize - 1, 32, true},
      {"nothing recorded", 0, 256 * kGateSize - 1, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _setProcessorTable(5, c.base, c.limit);
    EXPECT_EQ(_interruptTable(nullptr, 5, c.vectors), c.found ? recorded : nullptr);
    // Processor 6 has nothing recorded, so the entry of processor 5 must not be returned for it.
    EXPECT_EQ(_interruptTable(nullptr, 6, c.vectors), nullptr) << "another processor";
  }
  // A full recorded table is put back first, so that the two sources compete and the result shows
  // which one wins.
  _setProcessorTable(5, base, 256 * kGateSize - 1);
  DedicatedCpu cpu(nullptr, 5, 5);
  cpu.idt = cpu.createIdt();
  auto* idt = static_cast<DedicatedIdt*>(cpu.idt.get());
  idt->activate();
  EXPECT_EQ(_interruptTable(&cpu, 5, 256), idt->gates) << "the inventory's table comes first";
  // Clears the global record, so later code can't find this test's buffer through it.
  _setProcessorTable(5, 0, 0);
}

TEST(Descriptors, WindowsIdtBelowFullLimitStillHas256Entries) {
  std::vector<uint8_t> table(4096);
  WindowsIdt idt(nullptr);
  // A limit of 0x7FF means 2048 bytes, which is 128 gates: vector 127 is the last with a gate. The
  // higher vectors still get entry objects, with a null gate, so callers can index all 256 but
  // must check the gate before using it.
  idt._wrap(reinterpret_cast<uint64_t>(table.data()), 0x7FF);
  ASSERT_EQ(idt.entries.size(), 256u);
  EXPECT_EQ(idt.entry(127)->gate, table.data() + 16 * 127);
  EXPECT_EQ(idt.entry(128)->gate, nullptr);
  // Entry 0 does have a gate here, so the refusal comes from the table being Windows' and not from
  // the limit.
  EXPECT_FALSE(idt.entry(0)->claim());
  EXPECT_FALSE(idt.entry(0)->install(1, 0));
}

TEST(Descriptors, GdtReplaceRestoreAndFreeSearch) {
  DedicatedGdt gdt(nullptr);
  // Bit 47 is the present bit of a descriptor. Marking 1 and 15 as taken shapes the searches
  // below.
  gdt.descriptors[1] = 1ull << 47;  // present
  gdt.descriptors[15] = 1ull << 47;
  gdt.activate();
  // Zero asks for a search from the top: 15 is taken, so the answer is 14. With another argument
  // that one index is tested: 3 is free and comes back as 3, 1 is taken and gives 0.
  EXPECT_EQ(gdt.findFree(0), 14);
  EXPECT_EQ(gdt.findFree(1), 0);
  EXPECT_EQ(gdt.findFree(3), 3);
  // Negative indexes count from the end here too: the table has 16 entries, so -2 is 14.
  GdtEntry* e = gdt.entry(-2);
  ASSERT_EQ(e, gdt.entry(14));
  EXPECT_FALSE(e->restore());
  EXPECT_TRUE(e->replace(0x42));
  // Refused so that the saved original, still needed by restore, is not overwritten by the first
  // replacement.
  EXPECT_FALSE(e->replace(0x43));
  EXPECT_EQ(gdt.descriptors[14], 0x42u);
  // The value 0x42 has the present bit clear, so the bit alone would call the entry free. The
  // search has to take the replacement into account as well.
  EXPECT_EQ(gdt.findFree(0), 13) << "a replaced descriptor is not free";
  EXPECT_TRUE(e->restore());
  EXPECT_EQ(gdt.descriptors[14], 0u);
}

// ---- local APIC programming ----------------------------------------------------------

using Trace = std::vector<std::pair<uint32_t, uint64_t>>;

// The register window of the calling thread's simulated APIC.
class WindowAccess : public _MemoryAccess<uint32_t> {
 public:
  WindowAccess() : _MemoryAccess<uint32_t>(nullptr, 1024) {}
  uint32_t read(uint32_t offset) override { return machine::currentCpu()->apic().readRegister(offset); }
  void write(uint32_t offset, uint32_t value) override { machine::currentCpu()->apic().writeRegister(offset, value); }
};

struct ApicRun {
  Trace trace;
};

// Records the register writes made while body runs, as offset and value in the order they arrive.
// Writes made before the call, such as a test's seeding, are not in the trace.
Trace traceOn(machine::Machine& m, uint32_t cpu, const std::function<void()>& body) {
  Trace trace;
  std::mutex lock;
  m.cpu(cpu).apic().setWriteObserver([&](uint32_t offset, uint64_t value) {
    // The observer runs on whichever thread writes the register, which need not be the one running
    // body.
    std::lock_guard<std::mutex> g(lock);
    trace.emplace_back(offset, value);
  });
  body();
  // The observer refers to this function's locals, so it has to be removed before they go out of
  // scope.
  m.cpu(cpu).apic().setWriteObserver(nullptr);
  return trace;
}

TEST_F(CpuFixture, XApicInitialiseSendAndBroadcastTraces) {
  machine::MachineConfig config = machine::MachineConfig::standard(2, 0);
  config.x2Apic = false;
  start(config);
  struct Case {
    int32_t cpuIndex;
    uint32_t dfrBefore;  // decides the model
    Trace expected;
  };
  // In the flat model, index 3 gets logical destination bit 24 + 3, which is 0x08000000 in
  // register 0xD0. In the cluster model with index 8 that write is absent. The 0x10000 entries are
  // the mask bit being set in the local vector table.
  const Case cases[] = {
      {3, 0xFFFFFFFF,
       {{0xE0, 0xFFFFFFFF}, {0xD0, 0x08000000}, {0x370, 0x10000}, {0x320, 0x10000}, {0x350, 0x10000},
        {0x360, 0x10000}, {0x340, 0x10000}, {0x320, 0x10000}, {0x350, 0x10000}, {0x360, 0x10000},
        {0x370, 0x10000}, {0x340, 0x10000}, {0xF0, 0x1FF}}},
      {8, 0x0FFFFFFF,  // cluster model; index 8 gets no logical bit
       {{0xE0, 0x0FFFFFFF}, {0x370, 0x10000}, {0x320, 0x10000}, {0x350, 0x10000}, {0x360, 0x10000},
        {0x340, 0x10000}, {0x320, 0x10000}, {0x350, 0x10000}, {0x360, 0x10000}, {0x370, 0x10000},
        {0x340, 0x10000}, {0xF0, 0x1FF}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuIndex);
    machine_->cpu(0).apic().writeRegister(0xE0, c.dfrBefore);
    // Holds the spurious vector 0xFF with the enable bit clear. The last write of the trace,
    // 0x1FF, is this value plus bit 8, so the vector is kept while the APIC is enabled.
    machine_->cpu(0).apic().writeRegister(0xF0, 0xFF);
    XApic apic(nullptr, new WindowAccess, true);
    EXPECT_EQ(apic.isClusterModel(), c.dfrBefore < 0x10000000);
    Trace t = traceOn(*machine_, 0, [&] { apic.initialise(c.cpuIndex); });
    EXPECT_EQ(t, c.expected);
  }
  XApic apic(nullptr, new WindowAccess, true);
  // A recognisable value in the upper command register, so the trace can show that send puts back
  // what it found.
  machine_->cpu(0).apic().writeRegister(0x310, 0x5A000000);
  // Writing 0x300 is what sends the interrupt, so the destination has to be in 0x310 first: id 1
  // shifted to bit 24 is 0x01000000. The command 0x40FB is the assert bit 0x4000 plus vector 0xFB.
  Trace send = traceOn(*machine_, 0, [&] { apic.send(1, 0xFB, false); });
  EXPECT_EQ(send, (Trace{{0x310, 0x01000000}, {0x300, 0x40FB}, {0x310, 0x5A000000}}))
      << "ICR high is restored after the send";
  Trace level = traceOn(*machine_, 0, [&] { apic.send(1, 0x41, true); });
  // Level triggering adds bit 15: 0x8000 + 0x4000 + 0x41 = 0xC041.
  EXPECT_EQ(level[1], (std::pair<uint32_t, uint64_t>{0x300, 0xC041}));
  Trace all = traceOn(*machine_, 0, [&] { apic.broadcast(0xFC); });
  // The shorthand 0x80000 addresses all processors including the sender, so no destination is
  // needed and 0x310 is left alone.
  EXPECT_EQ(all, (Trace{{0x300, 0x840FC}}));
  Trace timer = traceOn(*machine_, 0, [&] { apic.setTimerInitialCount(1234); });
  // The divider is written first because writing the initial count starts the countdown. The value
  // 11 selects division by 1.
  EXPECT_EQ(timer, (Trace{{0x3E0, 11}, {0x380, 1234}}));
}

TEST_F(CpuFixture, X2ApicInitialiseSendAndBroadcastTraces) {
  start(machine::MachineConfig::standard(2, 0));
  X2Apic apic(nullptr);
  EXPECT_FALSE(apic.isClusterModel());
  // An x2APIC register's MSR number is 0x800 plus the xAPIC offset divided by 16, so 0x80F is
  // offset 0xF0. The traces keep using the offsets in both modes.
  machine_->cpu(0).apic().writeMsr(0x80F, 0xFF);
  Trace init = traceOn(*machine_, 0, [&] { apic.initialise(2); });
  // No destination format, no logical destination in x2APIC mode.
  EXPECT_EQ(init, (Trace{{0x370, 0x10000}, {0x320, 0x10000}, {0x350, 0x10000}, {0x360, 0x10000},
                         {0x340, 0x10000}, {0x320, 0x10000}, {0x350, 0x10000}, {0x360, 0x10000},
                         {0x370, 0x10000}, {0x340, 0x10000}, {0xF0, 0x1FF}}));
  Trace send = traceOn(*machine_, 0, [&] { apic.send(0x10001, 0xFB, false); });
  // Destination and command go out in a single 64-bit write, the id in the upper half. There is
  // nothing to restore afterwards, and an id such as 0x10001, too wide for the 8-bit xAPIC field,
  // fits.
  EXPECT_EQ(send, (Trace{{0x300, 0x00010001000040FBull}}));
  Trace level = traceOn(*machine_, 0, [&] { apic.send(1, 0x41, true); });
  EXPECT_EQ(level, (Trace{{0x300, 0x000000010000C041ull}}));
  Trace all = traceOn(*machine_, 0, [&] { apic.broadcast(0xFC); });
  EXPECT_EQ(all, (Trace{{0x300, 0x840FC}}));
  EXPECT_EQ(apic.getApicId(), 0u);
}

// Without an APIC object, the end of interrupt and a fixed IPI reach the
// executing processor's APIC in the mode it runs in: by MSR in x2APIC mode,
// through the mapped register page in xAPIC mode.
TEST_F(CpuFixture, EndOfInterruptAndFixedIpiWithoutInventoryFollowTheApicMode) {
  struct Case {
    bool x2Apic;
    Trace sendTrace;  // the sender's ICR programming for APIC id 1, vector 0x92
  };
  const Case cases[] = {
      {true, {{0x300, 0x0000000100004092ull}}},
      {false, {{0x310, 0x01000000}, {0x300, 0x4092}, {0x310, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x2Apic ? "x2APIC" : "xAPIC");
    machine::MachineConfig config = machine::MachineConfig::standard(2, 0);
    config.x2Apic = c.x2Apic;
    start(config);
    // Repeated for each case because start has just built a new machine, and the xAPIC path works
    // through the mapped page.
    _mapProcessorApic();
    machine::LocalApic& own = machine_->cpu(0).apic();
    own.requestInterrupt(0x81);
    // Accepting moves the vector from requested to in service. Only then does an end of interrupt
    // have something to clear, as checked two lines below.
    ASSERT_EQ(own.accept(), 0x81);
    _endOfInterrupt(nullptr);
    EXPECT_FALSE(own.inService(0x81));

    // In xAPIC mode the trace ends with 0 written to 0x310, the value the register held before the
    // send.
    Trace send = traceOn(*machine_, 0, [] { _sendFixedInterrupt(nullptr, 1, 0x92); });
    EXPECT_EQ(send, c.sendTrace);
    EXPECT_TRUE(machine_->cpu(1).apic().pending(0x92));
    TearDown();
  }
}

TEST_F(CpuFixture, TimerLvtDecisions) {
  start(machine::MachineConfig::standard(1, 0));
  X2Apic apic(nullptr);
  struct Case {
    uint32_t lvtBefore;
    bool oneShot, deadline;
    bool accepted;
    uint32_t lvtAfter;
  };
  // The accepted values combine mask bit 0x10000 and vector 0xF9 with the mode: 0x40000 for the
  // TSC deadline, 0x20000 for periodic, nothing for one-shot. So 0x500F9 = 0x40000 + 0x10000 +
  // 0xF9. An unmasked entry counts as in use and is left unchanged.
  const Case cases[] = {
      {0x10000, true, true, true, 0x500F9},    // TSC deadline, still masked
      {0x10000, true, false, true, 0x100F9},   // one-shot
      {0x10000, false, false, true, 0x300F9},  // periodic
      {0x000F9, true, false, false, 0x000F9},  // in use (unmasked)
  };
  for (const Case& c : cases) {
    // MSR 0x832 is the timer's entry of the local vector table, offset 0x320 in xAPIC terms.
    machine::wrmsr(0x832, c.lvtBefore);
    EXPECT_EQ(apic.setupTimer(0xF9, c.oneShot, c.deadline), c.accepted);
    EXPECT_EQ(uint32_t(machine::rdmsr(0x832)), c.lvtAfter);
  }
  machine::wrmsr(0x832, 0x100F9);
  // Succeeds just when the timer was masked, so the same call two lines later returns false.
  EXPECT_TRUE(apic.unmaskTimer());
  EXPECT_TRUE(apic.isTimerUnmasked());
  EXPECT_FALSE(apic.unmaskTimer());
  // Refused while the timer is unmasked, since that means it has a user. Once it is masked, the
  // timer runs periodically from the largest count and stays masked, so it can be read without
  // causing interrupts.
  EXPECT_FALSE(apic.startFreeRunningTimer());
  apic.maskTimer();
  EXPECT_TRUE(apic.startFreeRunningTimer());
  EXPECT_EQ(uint32_t(machine::rdmsr(0x832)), 0x300FFu);
  EXPECT_EQ(apic.readTimerInitialCount(), 0xFFFFFFFFu);
}

// Windows' tables describe the processor that reads them, so each table
// object reads its own processor's registers through that processor's
// deferred call, whichever processor activates it.
TEST_F(CpuFixture, WindowsTablesAreReadOnTheirOwnProcessor) {
  start(machine::MachineConfig::standard(2, 0));
  // One set of tables per simulated processor. The addresses and limits differ between the two, so
  // reading the wrong processor's registers shows up in both the entry count and the pointers.
  struct Tables {
    alignas(16) uint64_t gdt[10];
    alignas(16) uint8_t idt[16 * 32];
  } tables[2] = {};
  const uint16_t gdtLimits[2] = {8 * 4 - 1, 8 * 10 - 1};
  const uint16_t idtLimits[2] = {16 * 32 - 1, 16 * 20 - 1};
  for (uint32_t i = 0; i < 2; ++i) {
    // The descriptor table registers belong to a processor, so the thread moves to each one to
    // load them and returns to processor 0 after the loop.
    machine::attachCurrentThread(i);
    machine::loadGdtr({gdtLimits[i], reinterpret_cast<uint64_t>(tables[i].gdt)});
    machine::loadIdtr({idtLimits[i], reinterpret_cast<uint64_t>(tables[i].idt)});
  }
  machine::attachCurrentThread(0);
  FirmwareList bios({0, 1});
  Cpus cpus(nullptr, &bios);
  ASSERT_EQ(cpus.prepare(), 0);
  ASSERT_EQ(cpus.cpuCount(), 2);
  // Processor 1 comes first and is activated from processor 0, the case in which a direct register
  // read would give the wrong table.
  for (int32_t n : {1, 0}) {
    SCOPED_TRACE(n);
    Cpu* cpu = cpus.cpu(n);
    ASSERT_EQ(cpu->prepare(), 0);
    auto* gdt = static_cast<Gdt*>(cpu->gdt.get());
    auto* idt = static_cast<Idt*>(cpu->idt.get());
    ASSERT_EQ(gdt->activate(), 0);
    ASSERT_EQ(idt->activate(), 0);
    EXPECT_EQ(machine::currentCpuIndex(), 0) << "the activating thread stays where it was";
    // The limits 31 and 79 give 4 and 10 descriptors of 8 bytes.
    ASSERT_EQ(gdt->entries.size(), size_t(gdtLimits[n] + 1) / 8);
    for (size_t i = 0; i < gdt->entries.size(); ++i) EXPECT_EQ(gdt->entries[i]->descriptor, &tables[n].gdt[i]);
    ASSERT_EQ(idt->entries.size(), 256u);
    // The limits 511 and 319 give 32 and 20 gates. Vectors above that must still have an entry,
    // with a null gate.
    const size_t gates = size_t(idtLimits[n]) / 16 + 1;
    for (size_t v = 0; v < 256; ++v) {
      void* expected = v < gates ? &tables[n].idt[16 * v] : nullptr;
      EXPECT_EQ(idt->entries[v]->gate, expected) << "vector " << v;
    }
  }
}

// ---- inter-processor calls ---------------------------------------------------------------

// Prepares the IPI object of the dedicated processor 1 and brings the
// processor where its boot would leave it: the inventory's APIC mode, its
// own IDT loaded, interrupts enabled (cr8: its task priority).
RealTimeIpi* _readyIpi(Cpus& cpus, machine::Cpu& dedicated, uint64_t cr8) {
  EXPECT_EQ(cpus.prepare(), 0);
  Cpu* target = cpus.cpu(1);
  EXPECT_EQ(target->prepare(), 0);
  // The IDT must be active before the IPI object, whose activation installs its entry into that
  // table.
  EXPECT_EQ(target->idt->activate(), 0);
  auto* ipi = static_cast<RealTimeIpi*>(target->ipi.get());
  EXPECT_GT(ipi->codeLength, 0);
  EXPECT_EQ(ipi->activate(), 0);
  auto* idt = static_cast<DedicatedIdt*>(target->idt.get());
  dedicated.runAndWait([&] {
    const uint64_t base = machine::rdmsr(machine::msr::kApicBase) | machine::msr::kApicBaseEnable;
    machine::wrmsr(machine::msr::kApicBase, base);
    // The processor does not allow going from a disabled APIC straight to x2APIC mode, so the
    // enable bit is written by itself first and the mode bit in a second write.
    machine::wrmsr(machine::msr::kApicBase, base | machine::msr::kApicBaseX2Apic);
    // The limit 4095 covers the full table: 256 gates of 16 bytes, less one.
    machine::loadIdtr({4095, reinterpret_cast<uint64_t>(idt->gates)});
    machine::writeCr8(cr8);
    // Comes last, so that an interrupt can't arrive before the table and the task priority are in
    // place. A cr8 of 15 still holds back maskable interrupts, 0 lets them through.
    machine::enableInterrupts();
  });
  return ipi;
}

TEST_F(CpuFixture, CallsQueuedBeforeOneInterruptRunInOrderOnTheTarget) {
  start(machine::MachineConfig::standard(1, 1));
  FirmwareList bios({0, 1});
  Cpus cpus(nullptr, &bios);
  machine::Cpu& dedicated = machine_->cpu(1);
  // The processor's task priority masks interrupts, so that three calls
  // queue up before it takes one.
  RealTimeIpi* ipi = _readyIpi(cpus, dedicated, 15);
  EXPECT_EQ(uint32_t(ipi->activate()), 0x10160000u) << "entry 251 is installed already";

  std::vector<std::pair<int, int>> ran;  // (call, machine CPU it ran on)
  std::mutex lock;
  for (int i = 0; i < 3; ++i) {
    // Not waited for, so the closure is queued and runs later on the target's thread. That is why
    // i is captured by value and the shared vector has a lock.
    ipi->run(_Delegate<void()>([&ran, &lock, i] {
               std::lock_guard<std::mutex> g(lock);
               ran.emplace_back(i, machine::currentCpuIndex());
             }).closure(),
             false);
  }
  EXPECT_EQ(ipi->pending, 3);
  EXPECT_TRUE(ran.empty()) << "no call runs before the processor takes the interrupt";
  const uint64_t before = dedicated.stats().interruptsDelivered.load();
  // Lowering the priority on the target itself lets the pending interrupt in. Three sends of the
  // same vector leave a single request bit set in the APIC, so one interrupt arrives and its
  // handler has to empty the whole queue.
  dedicated.runAndWait([] { machine::writeCr8(0); });
  EXPECT_EQ(dedicated.stats().interruptsDelivered.load() - before, 1u) << "one interrupt for the three calls";
  // The first number of each pair shows that the queue is first in, first out, the second that the
  // calls ran on processor 1.
  EXPECT_EQ(ran, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(ipi->pending, 0);
  // Asked on the target after the calls ran. A vector left in service would block further
  // interrupts of its priority.
  dedicated.runAndWait([&] { EXPECT_FALSE(dedicated.apic().inService(kVectorIpi)) << "the handler wrote EOI"; });
  // Done while the inventory and its tables still exist, as they are destroyed at the end of the
  // test.
  ipi->deactivate();
}

TEST_F(CpuFixture, WaitedCallFromAWindowsThreadReturnsAfterTheTargetRanIt) {
  start(machine::MachineConfig::standard(1, 1));
  // Execution levels live in the per-CPU storage.
  ASSERT_TRUE(initPerCpuStorage());
  FirmwareList bios({0, 1});
  Cpus cpus(nullptr, &bios);
  RealTimeIpi* ipi = _readyIpi(cpus, machine_->cpu(1), 0);

  // Repeated to show that a finished wait leaves the object ready for the next one.
  for (int i = 0; i < 3; ++i) {
    // The dedicated processor has no storage of its own until its boot, so
    // the handler's event is set directly rather than through the event
    // service's worker.
    int ranOn = -1;
    // Capturing the local by reference works because the call is waited for: run doesn't return
    // until the target has written it.
    ipi->run(_Delegate<void()>([&ranOn] { ranOn = machine::currentCpuIndex(); }).closure(), true);
    EXPECT_EQ(ranOn, 1) << "the call ran on the target before the caller went on";
    EXPECT_EQ(ipi->pending, 0);
  }

  // Waiting is for Windows threads and tasks only: at DPC level the call is
  // refused before anything is queued.
  {
    // Raises the recorded level to DPC level for this block; its destructor puts the previous
    // level back.
    _ContextPush dpc(kLevelDispatch);
    bool ran = false;
    EXPECT_NE(SehGuard([&] { ipi->run(_Delegate<void()>([&ran] { ran = true; }).closure(), true); }), 0);
    EXPECT_NE(std::strstr(ReportedErrors::recent(0).message, "Bad context"), nullptr);
    EXPECT_EQ(ReportedErrors::recent(0).line, 474);
    EXPECT_FALSE(ran);
    // The refusal comes before queuing, so no closure is left behind that refers to the local
    // variable ran.
    EXPECT_EQ(ipi->pending, 0);
  }
  ipi->deactivate();
  // Released after the IPI object is deactivated, as the storage was set up before it.
  _exitPerCpuStorage();
}

}  // namespace
}  // namespace QXC
