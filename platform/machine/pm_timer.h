// The ACPI power-management timer: a free-running 3.579545 MHz counter of 24
// or 32 bits at an I/O port, following the machine clock.
#pragma once

#include "machine/clock.h"
#include "machine/port_io.h"

#include <atomic>
#include <cstdint>

namespace machine {

class PmTimerModel {
 public:
  PmTimerModel(Clock& clock, PortBus& ports, uint16_t port, bool width32);
  ~PmTimerModel();
  PmTimerModel(const PmTimerModel&) = delete;
  PmTimerModel& operator=(const PmTimerModel&) = delete;
  uint32_t value() const;
  // What an IN from the port answers.
  uint32_t portRead();
  // A timer that reads 0 (a chipset with the block switched off).
  void stop(bool stopped) { stopped_ = stopped; }

 private:
  Clock& clock_;
  PortBus& ports_;
  bool width32_;
  bool stopped_ = false;
  std::atomic<uint32_t> lastRead_{0xFFFFFFFF};
  PortBus::Token token_;
};

}  // namespace machine
