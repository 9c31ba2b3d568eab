// The Win32 synchronisation exports inside the real-time kernel, beside the
// same calls under Wine on the host, in one run: an uncontended
// EnterCriticalSection/LeaveCriticalSection pair (mean), and the wake-up of
// a task waiting for an event (half the median round trip of an event
// ping-pong between two real-time tasks).
#include "driver_bench.h"
#include "w32/core/synchexports.h"
#include "workload.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Synch = QXC::W32::ApiCoreSynchV110;
constexpr uint32_t kInfinite = 0xFFFFFFFF;

double criticalSectionPairNs(int pairs) {
  double ns = 0;
  bench::atTaskLevel([&] {
    alignas(16) static uint8_t section[40];
    Synch::InitializeCriticalSection(section);
    const auto begin = Clock::now();
    for (int i = 0; i < pairs; ++i) {
      Synch::EnterCriticalSection(section);
      Synch::LeaveCriticalSection(section);
    }
    ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / pairs;
    Synch::DeleteCriticalSection(section);
  });
  return ns;
}

// Two tasks (each Windows thread has its own) play ping-pong on two
// auto-reset events.
double eventWakeNs(int rounds) {
  uint64_t ping = 0, pong = 0;
  bench::atTaskLevel([&] {
    ping = Synch::CreateEventA(nullptr, 0, 0, nullptr);
    pong = Synch::CreateEventA(nullptr, 0, 0, nullptr);
  });
  std::atomic<bool> ready{false};
  win32::Process* process = &win32::Process::current();
  std::thread answerer([&] {
    win32::ProcessThread in(*process);
    bench::atTaskLevel([&] {
      ready = true;
      for (int i = 0; i < rounds; ++i) {
        Synch::WaitForSingleObject(ping, kInfinite);
        Synch::SetEvent(pong);
      }
    });
  });
  while (!ready) std::this_thread::yield();
  std::vector<double> halves(size_t(rounds), 0);
  bench::atTaskLevel([&] {
    for (int i = 0; i < rounds; ++i) {
      const auto begin = Clock::now();
      Synch::SetEvent(ping);
      Synch::WaitForSingleObject(pong, kInfinite);
      halves[size_t(i)] = std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / 2;
    }
  });
  answerer.join();
  std::sort(halves.begin(), halves.end());
  return halves[halves.size() / 2];
}

struct WineFigures {
  bool ran = false;
  double pairNs = 0;
  double wakeNs = 0;
};

// The yardstick program under Wine, in a prefix of its own that goes after.
WineFigures underWine(int pairs, int rounds) {
  WineFigures figures;
  bench::underWine("orvane_perf_w32_sync",
                   W32_SYNC_WINE_EXE " " + std::to_string(pairs) + " " + std::to_string(rounds), 170,
                   [&](FILE* out) { figures.ran = std::fscanf(out, "%lf %lf", &figures.pairNs, &figures.wakeNs) == 2; });
  return figures;
}

}  // namespace

int main() {
  const int pairs = bench::workload(2000000, 1000);
  const int rounds = bench::workload(20000, 50);
  bench::DriverBenchMachine rig;
  int status = 0;
  {
    win32::ProcessThread in(rig.process());
    if (!bench::openAndActivateDriver()) {
      std::fprintf(stderr, "cannot open and activate the driver\n");
      return 1;
    }
    // The first call at task level brings the real-time processor up.
    bench::atTaskLevel([] {});
    const double pairNs = criticalSectionPairNs(pairs);
    const double wakeNs = eventWakeNs(rounds);
    const WineFigures wine = underWine(pairs, rounds);
    std::printf("Win32 synchronisation in the real-time kernel and under Wine\n");
    std::printf("%-52s %12s %12s\n", "call", "real time", "Wine");
    auto row = [&](const char* what, double ours, double theirs) {
      if (wine.ran) {
        std::printf("%-52s %9.1f ns %9.1f ns\n", what, ours, theirs);
      } else {
        std::printf("%-52s %9.1f ns %12s\n", what, ours, "no Wine");
      }
    };
    row("EnterCriticalSection/LeaveCriticalSection, mean", pairNs, wine.pairNs);
    row("SetEvent to waiting task wake-up, median", wakeNs, wine.wakeNs);
    if (pairNs <= 0 || wakeNs <= 0) status = 1;
    QX_closeDriver();
  }
  return status;
}
