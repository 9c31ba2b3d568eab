// A C++ throw and catch across 10 frames of a kernel DLL built by mingw-w64's
// g++, at task level in the real-time kernel, beside the same loop of the
// same program as a console program under Wine on this host. Prints the
// nanoseconds per throw and catch of each.
#include "driver_bench.h"
#include "summary_row.h"
#include "workload.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kTaskExec = 0x100;
constexpr int32_t kNoContext = 0x8000;

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Seconds of one loop of count throws at task level.
double loopSeconds(int32_t dll, int32_t count) {
  int32_t args[] = {10, count};
  const auto start = Clock::now();
  const int32_t sum = QX_execKernelFunction(dll, "ThrowLoop", args, nullptr, kTaskExec | kNoContext);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return sum == count ? seconds : -1;
}

// Nanoseconds per throw under Wine, in a prefix of this process's own; -1
// when Wine cannot run it.
double wineNsPerThrow(int32_t count) {
  double ns = -1;
  bench::underWine(
      "orvane_w32throw", "exceptions.exe loop " + std::to_string(count), 120,
      [&](FILE* out) {
        char line[256];
        while (std::fgets(line, sizeof line, out) != nullptr) {
          int sum = 0;
          double value = 0;
          if (std::sscanf(line, "loop=%d ns_per_throw=%lf", &sum, &value) == 2 && sum == count) ns = value;
        }
      },
      XDLL_WINE_DIR);
  return ns;
}

}  // namespace

int main() {
  const int32_t throws = bench::workload(20000, 200);
  int status = 0;
  double kernelNs = -1;
  {
    bench::DriverBenchMachine rig;
    win32::ProcessThread in(rig.process());
    if (!bench::openAndActivateDriver()) {
      std::fprintf(stderr, "cannot open and activate the driver\n");
      return 1;
    }
    const std::vector<uint8_t> thrower = fileBytes(XDLL_THROWER);
    const std::vector<uint8_t> cases = fileBytes(XDLL_CASES);
    int32_t none = 0, hThrower = 0, hCases = 0;
    if (QX_loadKernelFromBuffer(&hThrower, "exceptions_thrower.dll", thrower.data(), int32_t(thrower.size()), "Init",
                                &none, 0) != 0 ||
        QX_loadKernelFromBuffer(&hCases, "exceptions_cases.dll", cases.data(), int32_t(cases.size()), "Init", &none,
                                0) != 0) {
      std::fprintf(stderr, "cannot load the exception DLLs\n");
      return 1;
    }
    loopSeconds(hCases, throws / 10);  // warm up
    const double empty = loopSeconds(hCases, 0);
    const double full = loopSeconds(hCases, throws);
    if (empty < 0 || full < 0) status = 1;
    kernelNs = (full - empty) * 1e9 / throws;
    QX_freeKernel(hCases);
    QX_freeKernel(hThrower);
    QX_closeDriver();
  }
  const double wineNs = wineNsPerThrow(throws);
  std::printf("C++ throw and catch across 10 frames, %d throws\n", throws);
  std::printf("%-40s %14s\n", "where", "ns per throw");
  std::printf("%-40s %14.0f\n", "kernel DLL in the real-time kernel", kernelNs);
  if (wineNs >= 0) {
    std::printf("%-40s %14.0f\n", "console program under Wine", wineNs);
  } else {
    std::printf("%-40s %14s\n", "console program under Wine", "not run");
  }
  bench::printSummaryRow("C++ throw and catch across 10 frames", bench::figure(kernelNs) + " ns per throw",
                         "no slower than Wine",
                         wineNs >= 0 ? "Wine " + bench::figure(wineNs) + " ns" : std::string("Wine not run"),
                         wineNs >= 0 && kernelNs <= wineNs);
  return status;
}
