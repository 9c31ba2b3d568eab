// Cost of reading each hardware clock of the simulated machine in real time
// mode (the TSC, the HPET and PM timer the machine builds, the local APIC
// timer of the current processor, the Windows counters and the interval
// counter derived from the master), of extending a narrow counter and of
// converting a value into 100-ns units; prints a table of nanoseconds per
// call.
#include "hw/apic.h"
#include "hw/bios.h"
#include "hw/clocks.h"
#include "hw/cpus.h"
#include "hw/hpet.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/mm.h"
#include "nt/system.h"
#include "workload.h"

#include <chrono>
#include <cstdio>
#include <functional>

namespace {

using namespace QXC;

const int kCalls = bench::workload(2'000'000, 2'000);

// Answers the PM timer port; nothing else is asked.
class PmTimerBios : public _BiosInterface {
 public:
  const char* getName() const override { return "PmTimerBios"; }
  int32_t getId() const override { return 5; }
  bool isPresent() override { return true; }
  int32_t getIoApicCount() override { return 0; }
  int32_t getIoApicId(int32_t) override { return 0; }
  uint64_t getIoApicAddress(int32_t) override { return 0; }
  int32_t getCpuCount(bool) override { return 1; }
  int32_t getCpuApicId(int32_t, bool) override { return 0; }
  uint64_t getLocalApicAddress() override { return 0xFEE00000; }
  bool hasPmTimer() override { return true; }
  int32_t getPmTimerPort() override { return 0x608; }
  bool routeIoApicInput(int32_t, int32_t, int32_t, IrqRoute*) override { return false; }
  bool routeBusIrq(int32_t, int32_t, int32_t, IrqRoute*) override { return false; }
};

volatile int64_t sink;

double nanosecondsPerCall(const std::function<int64_t()>& call) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    int64_t sum = 0;
    for (int i = 0; i < kCalls; ++i) sum += call();
    auto end = std::chrono::steady_clock::now();
    sink = sum;
    double ns = std::chrono::duration<double, std::nano>(end - start).count() / kCalls;
    if (ns < best) best = ns;
  }
  return best;
}

}  // namespace

int main() {
  machine::MachineConfig config = machine::MachineConfig::standard(1, 0);
  config.clockMode = machine::ClockMode::Real;
  machine::Machine machine(config);
  nt::Windows windows;
  machine::attachCurrentThread(0);
  {
    PmTimerBios bios;

    Clocks clocks(nullptr, &bios, nullptr, nullptr);
    HpetChip chip(nullptr, nullptr);
    PHYSICAL_ADDRESS hpetAddress;
    hpetAddress.QuadPart = 0xFED00000;
    chip.registers = static_cast<volatile uint8_t*>(MmMapIoSpace(hpetAddress, hpet::kWindowLength, MmNonCached));
    if (chip.registers == nullptr || chip._initialize() != 0) {
      std::fprintf(stderr, "HPET not available\n");
      return 1;
    }
    // The local APIC of the current processor, whose timer the clock reads.
    Cpus cpus(nullptr, &bios);
    cpus.apic = new X2Apic(&cpus);
    if (!cpus.apic->startFreeRunningTimer()) {
      std::fprintf(stderr, "local APIC timer not available\n");
      return 1;
    }
    auto* tsc = new TscClock(&clocks);
    auto* hpet = new HpetClock(&clocks, &chip);
    auto* apicTimer = new LocalApicTimerClock(&clocks, &cpus);
    auto* pm = new PmTimerClock(&clocks, &bios);
    auto* counter = new PerformanceCounterClock(&clocks);
    auto* interval = new IntervalCounterClock(&clocks);
    auto* systemTime = new WindowsSystemTimeClock(&clocks);
    HardwareClock* all[] = {tsc, hpet, apicTimer, pm, counter, interval, systemTime};
    _Ptr<HardwareClock> owned[] = {tsc, hpet, apicTimer, pm, counter, interval, systemTime};
    for (HardwareClock* clock : {static_cast<HardwareClock*>(hpet), static_cast<HardwareClock*>(pm),
                                 static_cast<HardwareClock*>(counter), static_cast<HardwareClock*>(interval),
                                 static_cast<HardwareClock*>(systemTime)}) {
      if (clock->prepare() != 0) {
        std::fprintf(stderr, "%s did not start\n", clock->getName());
        return 1;
      }
    }
    const auto tscFrequency = int64_t(machine.clock().tscFrequency());
    tsc->_publish({tscFrequency, 0, 0, tscFrequency, 0});
    const auto apicFrequency = int64_t(machine.config().apicTimerFrequency);
    apicTimer->_publish({apicFrequency, 0, 0, apicFrequency, 0});
    // The interval counter reads the master's time.
    clocks.master = tsc;

    std::printf("%-26s %12s %14s %16s\n", "clock", "read ns", "extended ns", "to 100 ns ns");
    for (HardwareClock* clock : all) {
      const double read = nanosecondsPerCall([clock] { return clock->read(); });
      const double extended = nanosecondsPerCall([clock] { return clock->readExtended(); });
      const int64_t value = clock->readExtended();
      const double convert = nanosecondsPerCall([clock, value] { return clock->ticksToUnits(value, kUnitsPerSecond); });
      std::printf("%-26s %12.1f %14.1f %16.1f\n", clock->getName(), read, extended, convert);
    }
    MmUnmapIoSpace(const_cast<uint8_t*>(chip.registers), hpet::kWindowLength);
    chip.registers = nullptr;
  }
  machine::detachCurrentThread();
  return 0;
}
