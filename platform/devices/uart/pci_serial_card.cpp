#include "devices/uart/pci_serial_card.h"

#include <set>

namespace uart {

PciSerialCard::PciSerialCard(machine::PciFunctionModel& function, std::vector<Port> ports)
    : function_(function), ports_(std::move(ports)) {
  std::set<uint32_t> bars;
  for (const Port& p : ports_) bars.insert(p.bar);
  for (uint32_t bar : bars) {
    function_.setBarHandlers(
        bar, [this, bar](uint64_t offset, unsigned) { return readBar(bar, offset); },
        [this, bar](uint64_t offset, unsigned, uint64_t value) { writeBar(bar, offset, value); });
  }
  for (const Port& p : ports_) p.uart->setInterruptSink([this] { update(); });
}

PciSerialCard::~PciSerialCard() {
  for (const Port& p : ports_) p.uart->setInterruptSink(nullptr);
  std::set<uint32_t> bars;
  for (const Port& p : ports_) bars.insert(p.bar);
  for (uint32_t bar : bars) function_.setBarHandlers(bar, nullptr, nullptr);
  function_.deassertIntx();
}

uint64_t PciSerialCard::readBar(uint32_t bar, uint64_t offset) {
  for (const Port& p : ports_) {
    if (p.bar != bar || offset < p.offset || offset >= p.offset + 8ull * p.stride) continue;
    if ((offset - p.offset) % p.stride != 0) return 0;
    return p.uart->read(unsigned((offset - p.offset) / p.stride));
  }
  return ~uint64_t(0);
}

void PciSerialCard::writeBar(uint32_t bar, uint64_t offset, uint64_t value) {
  for (const Port& p : ports_) {
    if (p.bar != bar || offset < p.offset || offset >= p.offset + 8ull * p.stride) continue;
    if ((offset - p.offset) % p.stride == 0) p.uart->write(unsigned((offset - p.offset) / p.stride), uint8_t(value));
    return;
  }
}

uint64_t PciSerialCard::interruptsSent() {
  std::lock_guard guard(lock_);
  return sent_;
}

// Called after every change of a port. Changes that arrive while an update
// runs (the driver's interrupt routine reading registers inside a line
// interrupt, or another thread) make it look again, and a second look that
// still finds an interrupt pending sends again, so no rise between two
// looks is lost.
void PciSerialCard::update() {
  {
    std::lock_guard guard(lock_);
    dirty_ = true;
    if (running_) return;
    running_ = true;
  }
  bool again = false;
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (!dirty_) {
        running_ = false;
        return;
      }
      dirty_ = false;
    }
    bool any = false;
    for (const Port& p : ports_) any = any || p.uart->interruptPending();
    bool raise = false, lower = false;
    {
      std::lock_guard guard(lock_);
      raise = any && (!level_ || again);
      lower = !any && level_;
      level_ = any;
      if (raise) ++sent_;
    }
    if (lower) function_.deassertIntx();
    if (raise) {
      function_.deassertIntx();
      function_.signalMsi(0);
    }
    again = true;
  }
}

}  // namespace uart
