// Round trip of an empty QX_ call through the whole chain: user-mode library,
// DeviceIoControl, request dispatch, the system device's device control,
// Kernel::dispatch and the dispatch entry of QX_emptyFunction, in both call
// widths. Prints calls per second and the median and 99th-percentile latency.
#include "OrvaneDrv.h"

#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/io.h"
#include "nt/system.h"
#include "win32/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

struct Result {
  double callsPerSecond;
  double medianNs;
  double p99Ns;
};

Result measure(int calls) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < calls / 10; ++i) QX_emptyFunction(0);  // warm up
  std::vector<double> latencies(calls);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto before = Clock::now();
    QX_emptyFunction(0);
    latencies[i] = std::chrono::duration<double, std::nano>(Clock::now() - before).count();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  return {calls / seconds, latencies[calls / 2], latencies[size_t(calls * 0.99)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 200000;
  machine::Machine pc(machine::MachineConfig::standard(2, 1));
  nt::Windows windows;
  machine::ThreadAttachment onCpu0(0);
  windows.io().registerDriver(u"OrvaneDrv", &DriverEntry);

  std::printf("QX_emptyFunction round trip, %d calls per width\n", calls);
  std::printf("%-8s %14s %12s %12s\n", "width", "calls/s", "median ns", "p99 ns");
  for (bool narrow : {false, true}) {
    auto process = win32::Process::create(narrow ? "bench32.exe" : "bench64.exe", true, narrow);
    win32::ProcessThread in(*process);
    if (QX_openDriver() != 0) {
      std::fprintf(stderr, "cannot open the driver\n");
      return 1;
    }
    Result r = measure(calls);
    std::printf("%-8s %14.0f %12.0f %12.0f\n", narrow ? "32-bit" : "64-bit", r.callsPerSecond, r.medianNs, r.p99Ns);
    QX_closeDriver();
  }
  windows.io().unloadDriver(u"OrvaneDrv");
  QXC::_systemStatus = nullptr;
  return 0;
}
