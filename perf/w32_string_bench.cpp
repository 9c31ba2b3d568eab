// The string conversions of kernel DLLs inside the real-time kernel: what a
// call costs when the ASCII fast path, the thread's cache or the character
// table answers it, beside a call that goes to the application each time.
#include "driver_bench.h"
#include "w32/system/stringexports.h"
#include "workload.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
using QXC::W32::StringExports;

// The mean of calls of one, at task level.
template <typename Call>
double meanNs(int calls, Call call) {
  double ns = 0;
  bench::atTaskLevel([&] {
    call(0);  // the thread's cache and the table exist before the clock runs
    const auto begin = Clock::now();
    for (int i = 0; i < calls; ++i) call(i);
    ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / calls;
  });
  return ns;
}

}  // namespace

int main() {
  const int fast = bench::workload(1000000, 200);
  const int forwarded = bench::workload(20000, 20);
  bench::DriverBenchMachine rig;
  int status = 0;
  {
    win32::ProcessThread in(rig.process());
    if (!bench::openAndActivateDriver() || QX_enableRpc() != 0) {
      std::fprintf(stderr, "cannot open and activate the driver\n");
      return 1;
    }
    bench::atTaskLevel([] {});
    char16_t wide[32];
    uint16_t types[32];
    const double ascii = meanNs(fast, [&](int) {
      StringExports::MultiByteToWideChar(1252, 0, "kernel32.dll", 12, wide, 32);
    });
    const double cached = meanNs(fast, [&](int) {
      StringExports::MultiByteToWideChar(65001, 0, "kernel32.dll", -1, wide, 32);
    });
    const double table = meanNs(fast, [&](int) { StringExports::GetStringTypeW(1, u"kernel32.dll", 12, types); });
    // Six texts in turn: a cache of four keeps none of them.
    const char* texts[] = {"\xe9" "0", "\xe9" "1", "\xe9" "2", "\xe9" "3", "\xe9" "4", "\xe9" "5"};
    const double remote = meanNs(forwarded, [&](int i) {
      StringExports::MultiByteToWideChar(1252, 0, texts[i % 6], 2, wide, 32);
    });
    std::printf("String conversions of kernel DLLs in the real-time kernel\n");
    std::printf("%-56s %12s\n", "call", "mean");
    std::printf("%-56s %9.1f ns\n", "MultiByteToWideChar, ASCII fast path, 12 bytes", ascii);
    std::printf("%-56s %9.1f ns\n", "MultiByteToWideChar, thread cache hit, 13 bytes", cached);
    std::printf("%-56s %9.1f ns\n", "GetStringTypeW CT_CTYPE1, table, 12 units", table);
    std::printf("%-56s %9.1f ns\n", "MultiByteToWideChar, forwarded to the application", remote);
    if (ascii <= 0 || cached <= 0 || table <= 0 || remote <= 0) status = 1;
    QX_disableRpc();
    QX_closeDriver();
  }
  return status;
}
