#include "machine/pm_timer.h"

#include "machine/firmware_tables.h"

namespace machine {

PmTimerModel::PmTimerModel(Clock& clock, PortBus& ports, uint16_t port, bool width32)
    : clock_(clock), ports_(ports), width32_(width32) {
  token_ = ports.claim(port, 4, [this](uint16_t, unsigned) { return portRead(); },
                       [](uint16_t, unsigned, uint32_t) {});
}

PmTimerModel::~PmTimerModel() { ports_.release(token_); }

uint32_t PmTimerModel::value() const {
  if (stopped_) return 0;
  unsigned __int128 ticks = (unsigned __int128)clock_.now() * firmware::kPmTimerFrequency;
  auto count = uint64_t(ticks / Clock::kUnitsPerSecond);
  return width32_ ? uint32_t(count) : uint32_t(count & 0xFFFFFF);
}

uint32_t PmTimerModel::portRead() {
  uint32_t count = value();
  // An IN from the timer's port takes about a microsecond on the LPC bus,
  // longer than one 279 ns tick, so two reads in a row never see the same
  // count; firmware and drivers take an unchanged count for a stopped
  // timer. In virtual time the count stands still until a test moves it.
  if (clock_.mode() == ClockMode::Real && !stopped_) {
    while (count == lastRead_.load()) count = value();
  }
  lastRead_ = count;
  return count;
}

}  // namespace machine
