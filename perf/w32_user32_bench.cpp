// The native user32 path a kernel DLL takes without the application:
// wsprintfA through the driver's printf engine beside glibc's snprintf on
// the same format (perf_w32_string shows the conversion caches).
// The best of kRounds rounds is shown, the least disturbed by other load.
#include "summary_row.h"
#include "w32/ui/user32exports.h"
#include "workload.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace {

const int kCalls = bench::workload(200'000, 200);
const int kRounds = bench::workload(5, 1);

double bestNanoseconds(const std::function<void()>& once) {
  double best = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) once();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (took.count() / kCalls < best) best = took.count() / kCalls;
  }
  return best;
}

}  // namespace

int main() {
  char out[1024];
  volatile int sink = 0;
  const double native = bestNanoseconds([&] {
    sink = QXC::W32::User32Exports::wsprintfA(out, "%d-%s %08x %lu", 7, "ab", 0xBEEFu, 123456u);
  });
  const double glibc = bestNanoseconds([&] { sink = std::snprintf(out, sizeof out, "%d-%s %08x %u", 7, "ab", 0xBEEFu, 123456u); });

  (void)sink;

  std::printf("%-44s %12s\n", "path", "ns per call");
  std::printf("%-44s %12.1f\n", "wsprintfA, four conversions (native)", native);
  std::printf("%-44s %12.1f\n", "snprintf, the same format (glibc)", glibc);
  bench::printSummaryRow("wsprintfA native", bench::figure(native, 1) + " ns", "within 5x of snprintf",
                         "snprintf " + bench::figure(glibc, 1) + " ns", native <= 5 * glibc);
  return 0;
}
