// Round trip of an empty QX_ call through the whole chain: user-mode library,
// DeviceIoControl, request dispatch, the system device's device control,
// Kernel::dispatch and the dispatch entry of QX_emptyFunction, in both call
// widths. Prints calls per second, the median and 99th-percentile latency
// and the share of the time spent in the host kernel (system calls), beside
// the yardstick: a direct call of the same dispatch entry in the same run.
#include "OrvaneDrv.h"

#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/kernel.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/io.h"
#include "nt/system.h"
#include "win32/process.h"
#include "summary_row.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

struct Result {
  double callsPerSecond;
  double medianNs;
  double p99Ns;
  double kernelShare;  // host kernel time over all CPU time of the thread
};

double cpuSeconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

template <typename Call>
Result measure(int calls, Call call) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < calls / 10; ++i) call();  // warm up
  std::vector<double> latencies(calls);
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto begin = Clock::now();
    call();
    latencies[i] = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_THREAD, &after);
  const double user = cpuSeconds(after.ru_utime) - cpuSeconds(before.ru_utime);
  const double system = cpuSeconds(after.ru_stime) - cpuSeconds(before.ru_stime);
  std::sort(latencies.begin(), latencies.end());
  return {calls / seconds, latencies[calls / 2], latencies[size_t(calls * 0.99)],
          user + system > 0 ? system / (user + system) : 0};
}

void print(const char* what, const Result& r) {
  std::printf("%-34s %12.0f %10.0f %10.0f %13.0f%%\n", what, r.callsPerSecond, r.medianNs, r.p99Ns,
              100 * r.kernelShare);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 200000;
  machine::Machine pc(machine::MachineConfig::standard(2, 1));
  nt::Windows windows;
  machine::ThreadAttachment onCpu0(0);
  windows.io().registerDriver(u"OrvaneDrv", &DriverEntry);

  std::printf("QX_emptyFunction round trip, %d calls per width\n", calls);
  std::printf("%-34s %12s %10s %10s %14s\n", "path", "calls/s", "median ns", "p99 ns", "host kernel");
  double roundTripMedian = 0, directMedian = 0, roundTripKernelShare = 0;
  for (bool narrow : {false, true}) {
    auto process = win32::Process::create(narrow ? "bench32.exe" : "bench64.exe", true, narrow);
    win32::ProcessThread in(*process);
    if (QX_openDriver() != 0) {
      std::fprintf(stderr, "cannot open the driver\n");
      return 1;
    }
    const Result r = measure(calls, [] { QX_emptyFunction(0); });
    print(narrow ? "QX_ round trip, 32-bit" : "QX_ round trip, 64-bit", r);
    if (!narrow) {
      roundTripMedian = r.medianNs;
      roundTripKernelShare = r.kernelShare;
      // The yardstick: the dispatch entry the round trip ends in, called
      // directly with a call block.
      QXC::DispatchEntry* entry = QXC::_kernel()->entryOf(QXCODE_QX_emptyFunction);
      QXC::QXCallBlock block{};
      const Result direct = measure(calls, [&] {
        block.words[0] = 0;
        entry->call(&block);
      });
      print("direct call of the dispatch entry", direct);
      directMedian = direct.medianNs;
    }
    QX_closeDriver();
  }
  std::printf("\ngoal: round trip under 1000 ns with no system call (%.0f ns, %.0f ns above the direct call): %s\n",
              roundTripMedian, roundTripMedian - directMedian, roundTripMedian < 1000 ? "met" : "not met");
  bench::printSummaryRow("empty QX_ call round trip",
                         bench::figure(roundTripMedian) + " ns median, " + bench::figure(100 * roundTripKernelShare) +
                             "% in the host kernel",
                         "under 1000 ns, no system call",
                         "direct call of the dispatch entry " + bench::figure(directMedian) + " ns",
                         roundTripMedian < 1000);
  windows.io().unloadDriver(u"OrvaneDrv");
  QXC::_systemStatus = nullptr;
  return 0;
}
