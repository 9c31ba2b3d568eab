#include "machine/pm_timer.h"

#include "machine/firmware_tables.h"

namespace machine {

PmTimerModel::PmTimerModel(Clock& clock, PortBus& ports, uint16_t port, bool width32)
    : clock_(clock), ports_(ports), width32_(width32) {
  token_ = ports.claim(port, 4, [this](uint16_t, unsigned) { return value(); },
                       [](uint16_t, unsigned, uint32_t) {});
}

PmTimerModel::~PmTimerModel() { ports_.release(token_); }

uint32_t PmTimerModel::value() const {
  if (stopped_) return 0;
  unsigned __int128 ticks = (unsigned __int128)clock_.now() * firmware::kPmTimerFrequency;
  auto count = uint64_t(ticks / Clock::kUnitsPerSecond);
  return width32_ ? uint32_t(count) : uint32_t(count & 0xFFFFFF);
}

}  // namespace machine
