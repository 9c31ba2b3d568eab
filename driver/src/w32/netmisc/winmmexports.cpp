// winmm.dll: the millisecond clock over the driver's UTC.
#include "krnl0lib/realtime/clocksvc.h"
#include "w32/netmisc/apismall.h"

namespace QXC::W32 {

namespace {
constexpr int32_t kUtcClock = 12;  // 100 ns since 1 January 1601
constexpr int64_t kUnitsPerMillisecond = 10'000;
}  // namespace

uint32_t ApiWinMM::timeGetTime() {
  ClockSvc* clocks = ClockSvc::instance();
  ClockSource* clock = clocks != nullptr ? clocks->getClock(kUtcClock, false) : nullptr;
  return clock != nullptr ? uint32_t(uint64_t(clock->read() / kUnitsPerMillisecond)) : 0;
}

}  // namespace QXC::W32
