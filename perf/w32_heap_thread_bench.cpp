// HeapAlloc/HeapFree pairs and the time from CreateThread to the new
// thread's first instruction, for kernel DLLs inside the real-time kernel on
// an activated driver in real time, beside the same figures of the host's
// Win32 (a mingw-built console program under Wine) and glibc's malloc/free
// and std::thread, in the same run.
#include "driver_bench.h"
#include "w32/core/heapexports.h"
#include "w32/core/processthreadsexports.h"
#include "w32/core/synchexports.h"
#include "workload.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using QXC::W32::ApiCoreHeap;
using QXC::W32::ApiCoreProcessThreads;
using QXC::W32::ApiCoreSynchV110;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The clock read by the new thread's first instruction.
uint32_t __attribute__((ms_abi)) firstInstruction(void* parameter) {
  *static_cast<Clock::time_point*>(parameter) = Clock::now();
  return 0;
}

// Median nanoseconds from CreateThread to the thread's first instruction,
// on the task of this thread.
double kernelThreadStartNs(int threads) {
  std::vector<double> delays;
  bench::atTaskLevel([&] {
    for (int i = 0; i < threads; ++i) {
      Clock::time_point first{};
      const auto begin = Clock::now();
      const uint64_t handle =
          ApiCoreProcessThreads::CreateThread(nullptr, 0, reinterpret_cast<void*>(&firstInstruction), &first, 0, nullptr);
      if (handle == 0) return;
      ApiCoreSynchV110::WaitForSingleObject(handle, 0xFFFFFFFF);
      delays.push_back(std::chrono::duration<double, std::nano>(first - begin).count());
    }
  });
  return median(delays);
}

double hostThreadStartNs(int threads) {
  std::vector<double> delays;
  for (int i = 0; i < threads; ++i) {
    Clock::time_point first{};
    const auto begin = Clock::now();
    std::thread thread([&first] { first = Clock::now(); });
    thread.join();
    delays.push_back(std::chrono::duration<double, std::nano>(first - begin).count());
  }
  return median(delays);
}


// Nanoseconds per pair in the process heap, on the task of this thread.
double kernelPairNs(uint64_t bytes, int pairs) {
  double ns = 0;
  bench::atTaskLevel([&] {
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

// bytes -> nanoseconds per pair under Wine, and under 0 the thread start;
// empty when Wine cannot run here.
std::map<uint64_t, double> winePairNs(int pairs) {
  std::map<uint64_t, double> figures;
  bench::underWine("orvane_perf_w32heap_wine", W32_HEAP_BENCH_EXE " " + std::to_string(pairs), 180, [&](FILE* pipe) {
    unsigned long long bytes = 0, ns = 0;
    while (std::fscanf(pipe, "%llu %llu", &bytes, &ns) == 2) figures[bytes] = double(ns);
    if (std::fscanf(pipe, " thread %llu", &ns) == 1) figures[0] = double(ns);
  });
  return figures;
}

}  // namespace

int main() {
  const int pairs = bench::workload(200000, 200);
  bench::DriverBenchMachine rig;
  int status = 0;
  {
    win32::ProcessThread in(rig.process());
    if (!bench::openAndActivateDriver() || QX_enableRpc() != 0) {
      std::fprintf(stderr, "cannot open and activate the driver\n");
      return 1;
    }
    bench::atTaskLevel([] {});
    const std::map<uint64_t, double> wine = winePairNs(pairs);
    std::printf("HeapAlloc/HeapFree pairs, nanoseconds per pair\n");
    std::printf("%-40s %12s %12s %12s\n", "path", "real-time", "Wine", "glibc/host");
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
    const int threads = bench::workload(200, 5);
    const double kernelStart = kernelThreadStartNs(threads);
    const double hostStart = hostThreadStartNs(threads);
    auto wineStart = wine.find(0);
    char wineText[32] = "not run";
    if (wineStart != wine.end()) std::snprintf(wineText, sizeof wineText, "%.0f", wineStart->second);
    std::printf("CreateThread to first instruction, median %12.0f %12s %12.0f\n", kernelStart, wineText, hostStart);
    if (kernelStart <= 0) status = 1;
    QX_disableRpc();
    QX_closeDriver();
  }
  return status;
}
