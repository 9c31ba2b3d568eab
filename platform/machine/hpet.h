// The HPET: capabilities and ID, general configuration (enable, legacy
// replacement), the main counter following the machine clock while enabled,
// and the configuration and comparator registers of its timers.
#pragma once

#include "machine/clock.h"
#include "machine/device_windows.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace machine {

class HpetModel {
 public:
  static constexpr uint64_t kDefaultPeriodFs = 69841279;  // 14.318180 MHz

  struct Options {
    uint64_t address = 0xFED00000;
    uint32_t timers = 3;
    uint64_t periodFs = kDefaultPeriodFs;
    uint8_t revision = 1;
  };
  HpetModel(Clock& clock, Options options);
  ~HpetModel();
  HpetModel(const HpetModel&) = delete;
  HpetModel& operator=(const HpetModel&) = delete;

  uint64_t frequency() const { return 1'000'000'000'000'000ull / options_.periodFs; }
  uint64_t counter();
  uint64_t readRegister(uint64_t offset);
  void writeRegister(uint64_t offset, uint64_t value);

 private:
  uint64_t counterLocked();

  Clock& clock_;
  Options options_;
  std::mutex lock_;
  uint64_t config_ = 0;
  uint64_t counterBase_ = 0;  // counter value at enableTime_
  uint64_t enableTime_ = 0;
  std::vector<uint64_t> timerConfig_;
  std::vector<uint64_t> comparator_;
  DeviceWindows::Token token_ = 0;
};

}  // namespace machine
