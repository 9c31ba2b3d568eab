// The boot of a dedicated core on the simulated PC: INIT and start-up IPIs,
// the start-up page run from the core's reset state, the driver's 64-bit entry,
// the core's own initialisation, step limits, time-outs and shut-down.
#include "core_ticker.h"
#include "hw/apic.h"
#include "hw/coreboot.h"
#include "hw/descriptors.h"
#include "hw/ipi.h"
#include "hw/pager.h"
#include "machine/dedicated_thread.h"
#include "machine/local_apic.h"
#include "machine/msr.h"
#include "machine/pit_speaker.h"
#include "memory_fixture.h"
#include "nt/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

constexpr const char16_t* kModuleKey = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Dedicated";
constexpr int32_t kBootTimeOut = 0x28001000;

struct MsrWrite {
  uint32_t msr;
  uint64_t value;
  bool operator==(const MsrWrite&) const = default;
};

class CoreBootFixture : public MemoryFixture {
 protected:
  machine::MachineConfig machineConfig() override { return machine::MachineConfig::standard(2, 1); }

  void SetUp() override {
    MemoryFixture::SetUp();
    ASSERT_EQ(root_->doActivation(true), 0);
    activateCpus();
    cpu_ = static_cast<DedicatedCpu*>(cpus_->cpu(-1));
    ASSERT_TRUE(cpu_->isDedicated());
    ASSERT_EQ(cpu_->_activateTree(), 0);
    core_ = &machine_->cpu(size_t(cpu_->index));
    core_->setMsrWriteObserver([this](uint32_t msr, uint64_t value) {
      std::lock_guard<std::mutex> guard(lock_);
      msrWrites_.push_back({msr, value});
    });
    _localTimerCalls = {nullptr, nullptr, nullptr};
    _measureTscOffsets = nullptr;
    speaker_ = std::make_unique<machine::PitSpeakerModel>(machine_->clock(), machine_->ports());
  }

  void TearDown() override {
    if (cpu_ != nullptr && cpu_->isBooted()) shutDown();
    _localTimerCalls = {nullptr, nullptr, nullptr};
    _measureTscOffsets = nullptr;
    if (core_ != nullptr) core_->setMsrWriteObserver(nullptr);
    speaker_.reset();
    // A record whose core took it and never parked (a boot given up on)
    // waits for the core in virtual time.
    whileCoreTicks(*machine_, core_, [this] { _dropCpus(); });
    if (root_ != nullptr) root_->doActivation(false);
    MemoryFixture::TearDown();
  }

  int32_t boot() {
    CoreTicker ticker(*machine_, *core_);
    return cpus_->boot(cpu_->index);
  }
  int32_t bootDirectly() {
    CoreTicker ticker(*machine_, *core_);
    return _bootDedicatedCpu(cpu_);
  }
  void shutDown() {
    CoreTicker ticker(*machine_, *core_);
    cpu_->deactivate();
  }
  void setDebugSteps(uint32_t steps) { nt::windows().registry().setDword(kModuleKey, u"DebugSteps", steps); }

  std::vector<MsrWrite> msrWrites() {
    std::lock_guard<std::mutex> guard(lock_);
    return msrWrites_;
  }
  machine::StartupResult lastStartup() { return core_->dedicatedThread()->lastStartup(); }
  // The core's current execution context, read through its storage block.
  ExecutionContext* coreContext() {
    ExecutionContext* context;
    std::memcpy(&context, cpu_->storage + _perCpuSlot, sizeof context);
    return context;
  }

  DedicatedCpu* cpu_ = nullptr;
  machine::Cpu* core_ = nullptr;
  std::unique_ptr<machine::PitSpeakerModel> speaker_;
  std::mutex lock_;
  std::vector<MsrWrite> msrWrites_;
};

TEST_F(CoreBootFixture, BootRunsTheStartupPageAndInitialisesTheCore) {
  // Memory types of the booting processor that the core must copy.
  for (uint32_t i = 0; i < 20; ++i) machine::wrmsr(0x200 + i, 0x1000u * (i + 1) + (i % 2 ? 0x800 : 6));
  machine::wrmsr(0x250, 0x0606060606060606ull);
  machine::wrmsr(0x277, 0x0007010600070106ull);

  ASSERT_EQ(boot(), 0);
  EXPECT_TRUE(cpu_->isBooted());
  EXPECT_EQ(cpus_->bootedCount, 1);
  EXPECT_EQ(core_->stats().initIpis.load(), 1u);
  EXPECT_EQ(core_->stats().startupIpis.load(), 2u) << "the second start-up IPI is ignored by a running core";

  // The start-up page left the core in 64-bit mode, at the driver's entry,
  // with the boot stack the page named.
  const machine::StartupResult run = lastStartup();
  EXPECT_EQ(run.end, machine::StartupResult::End::Native) << run.fault;
  EXPECT_EQ(run.rip, reinterpret_cast<uint64_t>(&_dedicatedCpuEntry));
  EXPECT_EQ(run.rsp, reinterpret_cast<uint64_t>(cpu_->bootStack) + 0x10000 - 0x30);

  // The MSR writes of the start-up code and the core initialisation, in order.
  std::vector<MsrWrite> expected = {{0xC0000080, 0x100},  // EFER.LME
                                    {0xC0000101, reinterpret_cast<uint64_t>(cpu_->storage)}};
  for (uint32_t i = 0; i < 20; ++i) expected.push_back({0x200 + i, machine::rdmsr(0x200 + i)});
  for (uint32_t m : {0x250u, 0x258u, 0x259u, 0x268u, 0x269u, 0x26Au, 0x26Bu, 0x26Cu, 0x26Du, 0x26Eu, 0x26Fu})
    expected.push_back({m, machine::rdmsr(m)});
  expected.push_back({0x2FF, machine::rdmsr(0x2FF)});
  expected.push_back({0x277, 0x0007010600070106ull});
  expected.push_back({0xC0000103, 0});
  expected.push_back({0x10, _memoryTypes.tsc + 0x10000000});
  std::vector<MsrWrite> seen = msrWrites();
  ASSERT_GE(seen.size(), expected.size());
  EXPECT_EQ(std::vector<MsrWrite>(seen.begin(), seen.begin() + long(expected.size())), expected);
  // Then the local APIC: x2APIC mode like the inventory, software-enabled.
  const uint64_t apicBase = core_->apic().baseMsr();
  EXPECT_TRUE(apicBase & machine::msr::kApicBaseX2Apic);
  EXPECT_TRUE(core_->apic().readRegister(machine::apic::kSvr) & machine::apic::kSvrEnable);
  EXPECT_EQ(core_->apic().tpr(), 0xE0u) << "CR8 = 14";

  // Descriptor tables, task register and control registers of the core.
  auto* gdt = static_cast<DedicatedGdt*>(cpu_->gdt.get());
  auto* idt = static_cast<DedicatedIdt*>(cpu_->idt.get());
  EXPECT_EQ(core_->gdtr(), (machine::DescriptorTableRegister{0x7F, reinterpret_cast<uint64_t>(gdt->descriptors)}));
  EXPECT_EQ(core_->idtr(), (machine::DescriptorTableRegister{0x1000, reinterpret_cast<uint64_t>(idt->gates)}));
  EXPECT_EQ(core_->tr(), 0x60);
  EXPECT_EQ(core_->cr0() & ((1u << 29) | (1u << 30)), 0u) << "caches on";
  EXPECT_EQ(core_->cr0() & 0x80000001u, 0x80000001u) << "protection and paging";
  EXPECT_EQ(core_->cr3(), _currentPager->root) << "the real-time address space";
  EXPECT_EQ(core_->cr4() & (0x200 | 0x400 | 0x40000), 0x200u | 0x40000u);
  EXPECT_EQ(core_->xcr0(), _fpuXfeatureMask);

  const uint64_t tss = reinterpret_cast<uint64_t>(cpu_->tss);
  EXPECT_EQ(gdt->descriptors[2], 0x0020980000000000ull);
  EXPECT_EQ(gdt->descriptors[3], 0x00CF92000000FFFFull);
  EXPECT_EQ(gdt->descriptors[5], 0x00CFF2000000FFFFull);
  EXPECT_EQ(gdt->descriptors[10], 0x0040F2000000FFFFull);
  EXPECT_EQ(gdt->descriptors[12], 0x67 | (tss & 0xFFFFFF) << 16 | 0x89ull << 40 | (tss >> 24 & 0xFF) << 56);
  EXPECT_EQ(gdt->descriptors[13], tss >> 32);
  uint64_t ist7;
  std::memcpy(&ist7, cpu_->tss + 0x54, 8);
  EXPECT_EQ(ist7, ((reinterpret_cast<uint64_t>(cpu_->interruptStack) + 4095) & ~4095ull) + 8192);
  EXPECT_EQ(cpu_->tss[0x66], 104);
  EXPECT_EQ(cpu_->storage[0x184], uint8_t(cpu_->number));

  // The core runs at task level in a frame over its root record.
  const ExecutionContext& root = _rootContexts[cpu_->index];
  EXPECT_EQ(root.processor, uint8_t(cpu_->index));
  EXPECT_EQ(root.level, kLevelTask);
  EXPECT_EQ(reinterpret_cast<uint64_t>(root.previous), kRootMarkerDedicated);
  ExecutionContext* current = coreContext();
  ASSERT_NE(current, nullptr);
  ExecutionContext* previous = current->previous;  // packed record: copied out before comparing
  EXPECT_EQ(previous, &root);
  EXPECT_EQ(current->depth, 1);
  EXPECT_EQ(current->level, kLevelTask);

  ASSERT_EQ(speaker_->writes().size(), 1u) << "no beep asked for: only the switch-off";
  EXPECT_EQ(speaker_->writes()[0].port, 0x61);
  EXPECT_FALSE(speaker_->sounding());
  EXPECT_EQ(cpus_->boot(cpu_->index), 0) << "a booted processor is left alone";
  EXPECT_EQ(core_->stats().startupIpis.load(), 2u);
}

TEST_F(CoreBootFixture, BootedCoreTakesInterProcessorCallsAndShutsDown) {
  ASSERT_EQ(boot(), 0);
  std::atomic<int> ranOn{-1};
  static_cast<_CpuCall*>(cpu_->ipi.get())
      ->run(_Delegate<void()>([&ranOn] { ranOn = machine::currentCpuIndex(); }).closure(), false);
  while (ranOn.load() < 0) std::this_thread::yield();
  EXPECT_EQ(ranOn.load(), cpu_->index);

  shutDown();
  EXPECT_FALSE(cpu_->isBooted());
  EXPECT_EQ(core_->apic().readRegister(machine::apic::kSvr) & machine::apic::kSvrEnable, 0u);
  const uint64_t delivered = core_->stats().interruptsDelivered.load();
  shutDown();
  EXPECT_EQ(core_->stats().interruptsDelivered.load(), delivered) << "a stopped core gets no call";

  cpu_->prepareSleep();
  EXPECT_EQ(cpu_->bootAgain, 0) << "it was not alive";
}

// A loaded host may leave the booting core's thread unscheduled for long
// while a test moves time on its own. Virtual time holds while the core runs
// its start-up, so the boot's 2 s limit cannot pass meanwhile.
TEST_F(CoreBootFixture, AStarvedCoreStillBootsWhileTimeRunsFree) {
  machine::Clock& clock = machine_->clock();
  std::atomic<uint64_t> movedWhileStarved{~0ull};
  // The core's thread gets no host time until the boot has given up on it
  // (its parking INIT), or for a second of host time.
  const uint64_t initsBefore = core_->stats().initIpis.load() + 1;  // + the boot's own first INIT
  machine_->setStartupRunHook([&](machine::Cpu&) {
    const uint64_t start = clock.now();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (core_->stats().initIpis.load() == initsBefore && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    movedWhileStarved = clock.now() - start;
  });
  int32_t result;
  {
    std::atomic<bool> stop{false};
    // Time runs free, but no faster than the host's clock: the core still
    // needs host time after its start-up, and a loaded host may give it a
    // few milliseconds late.
    std::thread freeRunning([&] {
      while (!stop.load()) {
        clock.advance(10000);  // 1 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    result = cpus_->boot(cpu_->index);
    stop = true;
    freeRunning.join();
  }
  machine_->setStartupRunHook(nullptr);
  EXPECT_EQ(movedWhileStarved.load(), 0u);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(cpu_->isBooted());
}

// On the host's clock nothing holds time, so a core whose thread the host
// keeps from running for longer than the boot's whole wait (200 x 10 ms) must
// still come up: the boot's pauses stand for hardware time, and they wait out
// the start-up.
class RealTimeCoreBootFixture : public CoreBootFixture {
 protected:
  machine::MachineConfig machineConfig() override {
    machine::MachineConfig config = machine::MachineConfig::standard(2, 1);
    config.clockMode = machine::ClockMode::Real;
    return config;
  }
};

TEST_F(RealTimeCoreBootFixture, ACoreStarvedLongerThanTheBootsWaitStillBoots) {
  machine_->setStartupRunHook([](machine::Cpu&) { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); });
  const int32_t result = boot();
  machine_->setStartupRunHook(nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(cpu_->isBooted());
}

// A remote shut-down returns only once the core has made its last access to
// its record (the unload frees it next). The core is held between the stop
// call's return and its idle loop's next look at the record, for half a
// second of virtual time (a quarter of the shut-down's limit).
TEST_F(CoreBootFixture, AShutDownWaitsUntilTheCoreHasLeftItsRecord) {
  ASSERT_EQ(boot(), 0);
  machine::Clock& clock = machine_->clock();
  std::atomic<bool> held{false}, armed{true}, returned{false}, returnedWhileHeld{false};
  std::atomic<uint64_t> holdUntil{0};
  std::atomic<bool> leftBeforeAHalt{false};
  machine_->setHaltReturnHook([&](machine::Cpu&) {
    if (__atomic_load_n(&cpu_->alive, __ATOMIC_ACQUIRE) != 0 || !armed.exchange(false)) return;
    // A stop call that found the core awake lets it park before its next
    // halt: this halt is one after it left the record, nothing to hold.
    if (__atomic_load_n(&cpu_->parked, __ATOMIC_ACQUIRE) != 0) {
      leftBeforeAHalt = true;
      return;
    }
    const uint64_t until = clock.now() + machine::Clock::kUnitsPerSecond / 2;
    holdUntil = until;
    held = true;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock.now() < until && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    returnedWhileHeld = returned.load();
    held = false;
  });
  {
    // Time moves while the core waits or is held, never while it runs. A
    // hold moves it only up to the hold's end: a host that keeps the held
    // thread from running must not carry the clock on to the shut-down's limit.
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (!stop.load()) {
        auto next = clock.nextDeadline();
        if (held.load()) {
          const uint64_t now = clock.now(), until = holdUntil.load();
          if (now < until) clock.advance(std::min<uint64_t>(100000, until - now));  // 10 ms steps
        } else if (next && core_->dedicatedThread()->quiescent()) {
          clock.advanceTo(*next);
        }
        std::this_thread::yield();
      }
    });
    cpu_->deactivate();
    returned = true;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((armed.load() || held.load()) && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    stop = true;
    ticker.join();
  }
  machine_->setHaltReturnHook(nullptr);
  EXPECT_FALSE(armed.load()) << "the core was stopped from its idle loop";
  if (leftBeforeAHalt) GTEST_SKIP() << "the stop call found the core awake: no moment to hold it in";
  EXPECT_FALSE(returnedWhileHeld.load());
  EXPECT_FALSE(cpu_->isBooted());
}

// A booted core whose record goes without a shut-down (its boot was given up
// on, say) sleeps in its idle loop: dropping the record stops it by INIT, so
// that a later interrupt finds a core waiting for a start-up IPI rather than
// one that wakes in code reading the freed record and its interrupt table.
TEST_F(CoreBootFixture, ARecordDroppedWithoutAShutDownStopsItsCoreFirst) {
  ASSERT_EQ(boot(), 0);
  ASSERT_TRUE(cpu_->isBooted());
  {
    CoreTicker ticker(*machine_, *core_);
    _dropCpus();
  }
  cpu_ = nullptr;
  // Taken by the core (through a gate or dropped for want of one) only while
  // it still runs the driver's code with interrupts open.
  auto taken = [this] {
    return core_->stats().interruptsDelivered.load() + core_->stats().undeliverable.load();
  };
  const uint64_t before = taken();
  core_->apic().requestInterrupt(0xF8);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until && taken() == before) std::this_thread::yield();
  EXPECT_EQ(taken(), before) << "the dropped core still took an interrupt";
}

// Each step limit stops the core where its table says; the boot times out and
// parks the core with INIT, after which a full boot brings it up.
TEST_F(CoreBootFixture, StepLimitsStopTheCoreAndTheBootTimesOut) {
  using End = machine::StartupResult::End;
  struct Case {
    uint32_t steps;
    uint32_t startupIpis;  // sent by this boot
    End end;
    bool longMode;         // EFER.LME written
    bool gdtLoaded;        // the dedicated GDT (core initialisation step 1)
    bool apicInitialised;  // the spurious-vector register written (step 7)
  };
  const Case cases[] = {
      {0, 0, End::Halted, false, false, false},   {1, 2, End::Halted, false, false, false},
      {4, 2, End::Halted, false, false, false},   {7, 2, End::Halted, true, false, false},
      {10, 2, End::Halted, true, false, false},   {11, 2, End::Halted, true, false, false},
      {13, 2, End::Native, true, false, false},   {14, 2, End::Native, true, true, false},
      {21, 2, End::Native, true, true, true},    {22, 2, End::Native, true, true, true},
      {23, 2, End::Native, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DebugSteps " + std::to_string(c.steps));
    setDebugSteps(c.steps);
    const uint64_t startupsBefore = core_->stats().startupIpis.load();
    const uint64_t initsBefore = core_->stats().initIpis.load();
    ReportedErrors::clear();
    EXPECT_EQ(bootDirectly(), kBootTimeOut);
    EXPECT_STREQ(ReportedErrors::recent(0).message, "Failed to boot cpu");
    EXPECT_FALSE(cpu_->isBooted());
    EXPECT_EQ(core_->stats().startupIpis.load() - startupsBefore, c.startupIpis);
    EXPECT_EQ(core_->stats().initIpis.load() - initsBefore, c.startupIpis == 0 ? 0u : 2u)
        << "start-up INIT and the parking INIT";
    if (c.startupIpis == 0) continue;
    const machine::StartupResult run = lastStartup();
    EXPECT_EQ(run.end, c.end) << run.fault;
    // The registers the core had when it was parked are gone with INIT; what
    // the start-up code reached shows in the result and the registers it
    // wrote before INIT, read back through the trace of its MSR writes.
    if (c.end == End::Native) {
      EXPECT_EQ(run.rip, reinterpret_cast<uint64_t>(&_dedicatedCpuEntry));
    }
    std::vector<MsrWrite> seen = msrWrites();
    const bool gsLoaded =
        std::find(seen.begin(), seen.end(), MsrWrite{0xC0000101, reinterpret_cast<uint64_t>(cpu_->storage)}) !=
        seen.end();
    EXPECT_EQ(gsLoaded, c.gdtLoaded);
    const bool efer = std::find(seen.begin(), seen.end(), MsrWrite{0xC0000080, 0x100}) != seen.end();
    EXPECT_EQ(efer, c.longMode);
    const bool svr = std::find_if(seen.begin(), seen.end(), [](const MsrWrite& w) { return w.msr == 0x80F; }) !=
                     seen.end();
    EXPECT_EQ(svr, c.apicInitialised);
    std::lock_guard<std::mutex> guard(lock_);
    msrWrites_.clear();
  }

  setDebugSteps(0x7FFFFFFF);
  ASSERT_EQ(bootDirectly(), 0) << "a parked core starts again";
  EXPECT_TRUE(cpu_->isBooted());
}

TEST_F(CoreBootFixture, BorrowedLowPageIsRestored) {
  // Take every free page below 1 MB; the page at 0x1000 gets a pattern.
  std::vector<uint64_t> taken;
  while (auto page = machine_->memory().allocate(4096, {0, 0xFFFFF})) taken.push_back(*page);
  auto* low = static_cast<uint8_t*>(machine_->memory().toKernel(0x1000));
  for (int i = 0; i < 4096; ++i) low[i] = uint8_t(i * 7 + 3);
  std::vector<uint8_t> before(low, low + 4096);

  ASSERT_EQ(boot(), 0);
  EXPECT_TRUE(logged("Failed to alloc startup memory"));
  EXPECT_EQ(std::vector<uint8_t>(low, low + 4096), before);
  EXPECT_EQ(machine::StartupResult::End::Native, lastStartup().end);
  for (uint64_t page : taken) machine_->memory().free(page, 4096);
}

TEST_F(CoreBootFixture, BeepSoundsFromLongModeUntilTheBootSwitchesItOff) {
  machine::PitSpeakerModel& speaker = *speaker_;
  nt::windows().registry().setDword(kModuleKey, u"BeepOnCpuBoot", 1);
  ASSERT_EQ(boot(), 0);
  std::vector<machine::PitSpeakerModel::PortWrite> writes = speaker.writes();
  ASSERT_EQ(writes.size(), 6u);
  const uint16_t ports[] = {0x61, 0x43, 0x42, 0x42, 0x61, 0x61};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(writes[i].port, ports[i]) << "write " << i;
  EXPECT_EQ(writes[1].value, 0xB6);
  EXPECT_EQ(writes[2].value, 0xA6);
  EXPECT_EQ(writes[3].value, 0x08);
  EXPECT_EQ(writes[4].value & 3, 3) << "gate and data on";
  EXPECT_EQ(writes[5].value & 3, 0) << "switched off by the booting processor";
  EXPECT_GE(writes[5].time - writes[4].time, 2000000u) << "not before the 200 ms pause";
  EXPECT_FALSE(speaker.sounding());
}

TEST_F(CoreBootFixture, LocalTimerFailuresFailTheBoot) {
  static std::vector<std::string> calls;
  static int32_t activateResult, wakeResult;
  struct Case {
    int32_t activate, wake;
    int32_t result;
    const char* firstMessage;  // of the two reports, or null
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {0, 0, 0, nullptr, {"activate", "wake", "probe on", "probe off"}},
      {0x10990000, 0, 0x10990000, "Failed to activate local timer", {"activate"}},
      {0, 0x10880000, 0x10880000, "Failed to wake local timer", {"activate", "wake"}},
  };
  _localTimerCalls.activate = [](int32_t) {
    calls.push_back("activate");
    return activateResult;
  };
  _localTimerCalls.wake = [](int32_t) {
    calls.push_back("wake");
    return wakeResult;
  };
  _localTimerCalls.probe = [](int32_t, bool on) { calls.push_back(on ? "probe on" : "probe off"); };
  for (const Case& c : cases) {
    calls.clear();
    activateResult = c.activate;
    wakeResult = c.wake;
    ReportedErrors::clear();
    EXPECT_EQ(bootDirectly(), c.result);
    EXPECT_EQ(calls, c.calls);
    if (c.firstMessage != nullptr) {
      ASSERT_EQ(ReportedErrors::count(), 2);
      EXPECT_STREQ(ReportedErrors::recent(1).message, c.firstMessage);
      EXPECT_STREQ(ReportedErrors::recent(0).message, "Failed to initialize realtimer");
      EXPECT_STREQ(ReportedErrors::recent(0).sourceFile, "krnl0lib\\realtimer");
    }
    shutDown();
  }
}

}  // namespace
}  // namespace QXC
