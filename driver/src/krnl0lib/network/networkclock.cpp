/*
 * Turns an adapter's hardware time stamps into 100-ns units by running the adapter's counter as
 * one more clock in the shared clock list. create samples the new clock against the master twice,
 * lists it and then waits for a further sample to arrive. After that, toUnits widens each raw
 * stamp against the last one seen and scales the result. _leaveClocks undoes the listing under the
 * same lock.
 */
#include "krnl0lib/network/networkclock.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/network/networkclock";
constexpr int64_t kSampleGap = 1'000'000;  // 100 ms between the two sample pairs
constexpr int32_t kConstructionSamples = 2, kAdjustmentLooks = 100;
}  // namespace

NetworkClock::NetworkClock(Clocks* clocks, NetworkAdapter* owner, int32_t width)
    : HardwareClock(clocks, width), adapter(owner), counterWidth(width) {
  // A 64-bit shift by 64 would be undefined, hence the separate case. Width 32 gives mask
  // 0xFFFFFFFF and half range 0x7FFFFFFF.
  counterMask = width >= 64 ? -1 : int64_t((uint64_t(1) << width) - 1);
  halfRange = int64_t(uint64_t(counterMask) >> 1);
}

int NetworkClock::create(Clocks* clocks, NetworkAdapter* adapter, int32_t width, NetworkClock** out) {
  *out = nullptr;
  if (clocks == nullptr || clocks->master == nullptr) {
    return _reportError(QXERROR_NOT_READY, "MasterClock not available", kSource, __LINE__);
  }
  auto* clock = new NetworkClock(clocks, adapter, width);
  _sampleClockPair(clock, clocks->master);
  _sleep(kSampleGap);
  _sampleClockPair(clock, clocks->master);
  bool listed = false;
  {
    ExclusiveGuard guard(&clocks->usage);
    if (clocks->count < Clocks::kListCapacity) {
      clocks->list[clocks->count++] = clock;
      listed = true;
    }
  }
  if (!listed) {
    // Never adjusted, its conversions would drift: the adapter does not open.
    _Ptr<HardwareClock> drop(clock);
    return _reportError(QXERROR_BUFFER_FULL, "Clock list full", kSource, __LINE__);
  }
  // External and available: the adjuster samples it on its next pass.
  auto adjusted = [clock] { return __atomic_load_n(&clock->samples, __ATOMIC_ACQUIRE) > kConstructionSamples; };
  _Delegate<bool()> condition(adjusted);
  // 100 looks at 100 ms make about 10 seconds; create succeeds even if no third sample came by
  // then.
  _pollUntil(condition.closure(), kAdjustmentLooks, kSampleGap);
  *out = clock;
  return 0;
}

int64_t NetworkClock::read() { return adapter->readSystemTime(); }

// With width 32, lastWide 0xFFFFFFF0 and raw 0x10, the first guess 0x10 lies more than half a
// period back, so one period is added: 0x100000010.
int64_t NetworkClock::widen(int64_t raw) {
  if (counterWidth >= 64) return lastWide = raw;
  const int64_t period = counterMask + 1;
  int64_t wide = (raw & counterMask) | (lastWide & ~counterMask);
  const int64_t difference = wide - lastWide;
  if (difference > halfRange) {
    wide -= period;
  } else if (difference < -halfRange) {
    wide += period;
  }
  lastWide = wide;
  return wide;
}

int64_t NetworkClock::toUnits(int64_t raw) { return ticksToUnits(widen(raw), kUnitsPerSecond); }

void NetworkClock::_leaveClocks() {
  Clocks* clocks = owner();
  if (clocks == nullptr) return;
  ExclusiveGuard guard(&clocks->usage);
  if (clocks->master == this) clocks->master = nullptr;
  for (int32_t i = 0; i < clocks->count; ++i) {
    if (clocks->list[i].get() == this) {
      for (int32_t j = i; j + 1 < clocks->count; ++j) clocks->list[j] = clocks->list[j + 1];
      clocks->list[--clocks->count].reset();
      break;
    }
  }
}

}  // namespace QXC
