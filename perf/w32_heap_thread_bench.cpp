// HeapAlloc/HeapFree pairs of kernel DLLs inside the real-time kernel, on an
// activated driver in real time, beside the same pairs of the host's Win32
// (a mingw-built console program under Wine) and glibc's malloc/free, in
// the same run.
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
#include "w32/core/heapexports.h"
#include "win32/process.h"
#include "workload.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using QXC::W32::ApiCoreHeap;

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

// Nanoseconds per pair in the process heap, on the task of this thread.
double kernelPairNs(uint64_t bytes, int pairs) {
  double ns = 0;
  atTaskLevel([&] {
    void* heap = ApiCoreHeap::GetProcessHeap();
    for (int i = 0; i < pairs / 10 + 1; ++i) ApiCoreHeap::HeapFree(heap, 0, ApiCoreHeap::HeapAlloc(heap, 0, bytes));
    const auto begin = Clock::now();
    for (int i = 0; i < pairs; ++i) {
      void* volatile p = ApiCoreHeap::HeapAlloc(heap, 0, bytes);
      ApiCoreHeap::HeapFree(heap, 0, p);
    }
    ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / pairs;
  });
  return ns;
}

double mallocPairNs(size_t bytes, int pairs) {
  const auto begin = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    void* volatile p = std::malloc(bytes);
    std::free(p);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / pairs;
}

// bytes -> nanoseconds per pair under Wine; empty when Wine cannot run here.
std::map<uint64_t, double> winePairNs(int pairs) {
  std::map<uint64_t, double> figures;
  if (std::system("command -v wine > /dev/null 2>&1") != 0) return figures;
  const std::string prefix = "/tmp/orvane_perf_w32heap_wine_" + std::to_string(getpid());
  const std::string command = "WINEPREFIX=" + prefix + " WINEDEBUG=-all timeout 180 wine " W32_HEAP_BENCH_EXE " " +
                              std::to_string(pairs) + " 2> /dev/null";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    unsigned long long bytes = 0, ns = 0;
    while (std::fscanf(pipe, "%llu %llu", &bytes, &ns) == 2) figures[bytes] = double(ns);
    pclose(pipe);
  }
  std::system(("rm -rf " + prefix).c_str());
  return figures;
}

}  // namespace

int main() {
  const int pairs = bench::workload(200000, 200);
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
    if (QX_openDriver() != 0 || QX_activateDriver(&tables, 0) != 0 || QX_enableRpc() != 0) {
      std::fprintf(stderr, "cannot open and activate the driver\n");
      return 1;
    }
    atTaskLevel([] {});
    const std::map<uint64_t, double> wine = winePairNs(pairs);
    std::printf("HeapAlloc/HeapFree pairs, nanoseconds per pair\n");
    std::printf("%-40s %12s %12s %12s\n", "path", "real-time", "Wine", "glibc");
    for (uint64_t bytes : {uint64_t(64), uint64_t(4096)}) {
      const double kernel = kernelPairNs(bytes, pairs);
      const double host = mallocPairNs(size_t(bytes), pairs);
      auto found = wine.find(bytes);
      char wineText[32] = "not run";
      if (found != wine.end()) std::snprintf(wineText, sizeof wineText, "%.0f", found->second);
      std::printf("HeapAlloc/HeapFree pair, %4llu bytes     %12.1f %12s %12.1f\n", (unsigned long long)bytes, kernel,
                  wineText, host);
      if (kernel <= 0) status = 1;
    }
    QX_disableRpc();
    QX_closeDriver();
  }
  windows.io().unloadDriver(u"OrvaneDrv");
  QXC::_systemStatus = nullptr;
  return status;
}
