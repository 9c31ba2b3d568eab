#include "devices/uart/pci_serial_card.h"

#include "machine/cpu.h"
#include "machine/machine.h"

#include <set>

namespace uart {

PciSerialCard::PciSerialCard(machine::PciFunctionModel& function, std::vector<Port> ports)
    : function_(function), ports_(std::move(ports)), machine_(machine::current()) {
  std::set<uint32_t> bars;
  for (const Port& p : ports_) bars.insert(p.bar);
  for (uint32_t bar : bars) {
    function_.setBarHandlers(
        bar, [this, bar](uint64_t offset, unsigned) { return readBar(bar, offset); },
        [this, bar](uint64_t offset, unsigned, uint64_t value) { writeBar(bar, offset, value); });
  }
  for (const Port& p : ports_) p.uart->setInterruptSink([this] { changed(); });
  thread_ = std::thread([this] { wire(); });
}

PciSerialCard::~PciSerialCard() {
  for (const Port& p : ports_) p.uart->setInterruptSink(nullptr);
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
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

void PciSerialCard::changed() {
  {
    std::lock_guard guard(lock_);
    dirty_ = true;
  }
  wake_.notify_all();
}

void PciSerialCard::wire() {
  if (machine_ != nullptr) machine::attachCurrentThread(0);
  std::unique_lock guard(lock_);
  bool again = false;
  for (;;) {
    wake_.wait(guard, [this] { return dirty_ || stop_; });
    if (stop_) break;
    dirty_ = false;
    guard.unlock();
    update(again);
    guard.lock();
    // A change while the interrupt routine ran (a line's routine runs inside
    // the update) and a level still up afterwards send again, as a level
    // line that stays asserted interrupts again.
    again = dirty_;
  }
  guard.unlock();
  if (machine_ != nullptr) machine::detachCurrentThread();
}

void PciSerialCard::update(bool again) {
  // The falls are read first: a fall after this look wakes the wire again.
  uint64_t falls = 0;
  for (const Port& p : ports_) falls += p.uart->interruptFalls();
  bool any = false;
  for (const Port& p : ports_) any = any || p.uart->interruptPending();
  bool raise = false, lower = false;
  {
    std::lock_guard guard(lock_);
    // A level that looks unchanged may have fallen and risen again between
    // two looks (the interrupt routine cleared the chip, a new source came):
    // that is a new rise, and a message-signalled interrupt must go again.
    raise = any && (!level_ || again || falls != falls_);
    lower = !any && level_;
    level_ = any;
    falls_ = falls;
    if (raise) ++sent_;
  }
  if (lower) function_.deassertIntx();
  if (raise) {
    function_.deassertIntx();
    function_.signalMsi(0);
  }
}

}  // namespace uart
