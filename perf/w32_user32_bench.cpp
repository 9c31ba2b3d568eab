// The native user32 paths a kernel DLL takes without the application:
// wsprintfA through the driver's printf engine beside glibc's snprintf on
// the same format, and the MultiByteToWideChar cache's hit beside its
// insert (a hit allocates nothing and copies only the remembered output).
// The best of kRounds rounds is shown, the least disturbed by other load.
#include "summary_row.h"
#include "w32/core/multibytecache.h"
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

  QXC::W32::MultiByteToWideCharCache cache;
  const char16_t converted[16] = {u'c', u'o', u'n', u'v', u'e', u'r', u't', u'e', u'd'};
  char16_t buffer[16];
  int32_t result = 0;
  cache._insert(10, 65001, 0, "converted", -1, converted, 16);
  const double hit = bestNanoseconds([&] { sink = cache.lookup(65001, 0, "converted", -1, buffer, 16, &result); });
  // Eight inputs in turn: each insert replaces an entry and its copies.
  static const char* const kTexts[8] = {"text0", "text1", "text2", "text3", "text4", "text5", "text6", "text7"};
  int n = 0;
  const double insert = bestNanoseconds([&] { cache._insert(10, 65001, 0, kTexts[n++ & 7], -1, converted, 16); });
  (void)sink;

  std::printf("%-44s %12s\n", "path", "ns per call");
  std::printf("%-44s %12.1f\n", "wsprintfA, four conversions (native)", native);
  std::printf("%-44s %12.1f\n", "snprintf, the same format (glibc)", glibc);
  std::printf("%-44s %12.1f\n", "MultiByteToWideChar cache hit", hit);
  std::printf("%-44s %12.1f\n", "MultiByteToWideChar cache insert", insert);
  bench::printSummaryRow("wsprintfA native", bench::figure(native, 1) + " ns", "within 5x of snprintf",
                         "snprintf " + bench::figure(glibc, 1) + " ns", native <= 5 * glibc);
  bench::printSummaryRow("MultiByteToWideChar cache hit", bench::figure(hit, 1) + " ns", "below an insert",
                         "insert " + bench::figure(insert, 1) + " ns", hit < insert);
  return 0;
}
