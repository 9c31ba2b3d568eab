// The Win32 synchronisation exports inside the real-time kernel, beside the
// same calls under Wine on the host, in one run: an uncontended
// EnterCriticalSection/LeaveCriticalSection pair (mean), and the wake-up of
// a task waiting for an event (half the median round trip of an event
// ping-pong between two real-time tasks).
#include "OrvaneDrv.h"

#include "hw/percpu.h"
#include "kclosure.h"
#include "kernel/krnlobject.h"
#include "kksyslib/sysentry.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/io.h"
#include "nt/process.h"
#include "nt/system.h"
#include "w32/core/synchexports.h"
#include "win32/process.h"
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

template <typename Body>
int32_t atTaskLevel(Body body) {
  auto call = [&]() -> int32_t {
    body();
    return 0;
  };
  QXC::_LambdaClosure<decltype(call), decltype(&decltype(call)::operator())> closure(call);
  nt::KernelModeCall own;
  return QXC::_runAtTaskLevel("bench", closure);
}

double criticalSectionPairNs(int pairs) {
  double ns = 0;
  atTaskLevel([&] {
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
  atTaskLevel([&] {
    ping = Synch::CreateEventA(nullptr, 0, 0, nullptr);
    pong = Synch::CreateEventA(nullptr, 0, 0, nullptr);
  });
  std::atomic<bool> ready{false};
  win32::Process* process = &win32::Process::current();
  std::thread answerer([&] {
    win32::ProcessThread in(*process);
    atTaskLevel([&] {
      ready = true;
      for (int i = 0; i < rounds; ++i) {
        Synch::WaitForSingleObject(ping, kInfinite);
        Synch::SetEvent(pong);
      }
    });
  });
  while (!ready) std::this_thread::yield();
  std::vector<double> halves(size_t(rounds), 0);
  atTaskLevel([&] {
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
  if (std::system("command -v wine > /dev/null 2>&1") != 0) return figures;
  const std::string prefix = "/tmp/orvane_perf_w32_sync_" + std::to_string(getpid());
  const std::string command = "WINEPREFIX=" + prefix + " WINEDEBUG=-all timeout 170 wine " W32_SYNC_WINE_EXE " " +
                              std::to_string(pairs) + " " + std::to_string(rounds) + " 2> /dev/null";
  if (FILE* out = popen(command.c_str(), "r")) {
    figures.ran = std::fscanf(out, "%lf %lf", &figures.pairNs, &figures.wakeNs) == 2;
    pclose(out);
  }
  std::system(("rm -rf " + prefix).c_str());
  return figures;
}

}  // namespace

int main() {
  const int pairs = bench::workload(2000000, 1000);
  const int rounds = bench::workload(20000, 50);
  machine::MachineConfig config = machine::MachineConfig::standard(2, 1);
  config.clockMode = machine::ClockMode::Real;
  machine::Machine pc(config);
  nt::Windows windows;
  machine::ThreadAttachment onCpu0(0);
  windows.io().registerDriver(u"OrvaneDrv", &DriverEntry);
  windows.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
  auto process = win32::Process::create("bench.exe", true);
  int status = 0;
  {
    win32::ProcessThread in(*process);
    void* tables = nullptr;
    if (QX_openDriver() != 0 || QX_activateDriver(&tables, 0) != 0) {
      std::fprintf(stderr, "cannot open and activate the driver\n");
      return 1;
    }
    // The first call at task level brings the real-time processor up.
    atTaskLevel([] {});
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
  windows.io().unloadDriver(u"OrvaneDrv");
  QXC::_systemStatus = nullptr;
  return status;
}
