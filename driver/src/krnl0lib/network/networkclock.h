// An adapter's time-stamp counter as an external clock of the clocks
// component, calibrated against the master clock, so that received time
// stamps convert into system time.
#pragma once

#include "hw/clocks.h"

#include <cstdint>

namespace QXC {

class NetworkAdapter;

constexpr int32_t kNetworkClockId = 57;

class NetworkClock : public HardwareClock {
 public:
  // Stores the adapter and the counter's range; joins no list yet.
  NetworkClock(Clocks* clocks, NetworkAdapter* adapter, int32_t width);
  // The constructed, calibrated clock, entered in the clocks' list; an error
  // ("MasterClock not available") without a master clock.
  static int create(Clocks* clocks, NetworkAdapter* adapter, int32_t width, NetworkClock** out);

  const char* getName() const override { return "NetworkClock"; }
  int32_t getId() const override { return kNetworkClockId; }
  int32_t getIndex() const override { return -1; }
  int32_t getWidth() const override { return counterWidth; }
  bool isAvailable() override { return true; }
  bool isExternal() const override { return true; }
  bool isClock() const override { return true; }
  int64_t read() override;

  // A raw counter value widened against the last value seen: one period back
  // or forward when it lies more than half a period away.
  int64_t widen(int64_t raw);
  // A raw receive time stamp in 100-ns units.
  int64_t toUnits(int64_t raw);
  // Leaves the clocks' master choice and list (the adapter closes).
  void _leaveClocks();

  NetworkAdapter* adapter;
  int32_t counterWidth;
  int64_t counterMask;
  int64_t halfRange;
  int64_t lastWide = 0;
};

}  // namespace QXC
