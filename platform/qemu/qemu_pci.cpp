#include "qemu/qemu_pci.h"

#include <time.h>

#include <cstring>

namespace qemu {

namespace {
// What the cell holds while no message is waiting: QEMU writes the 16-bit
// message data zero-extended, never this.
constexpr uint32_t kCellIdle = 0xFFFFFFFF;
// How often the poller looks at the cell; QEMU's own pace is far slower.
constexpr long kPollNanoseconds = 50000;
}  // namespace

QemuPciFunction::QemuPciFunction(QtestMachine& qemu, uint32_t bus, uint32_t device, uint32_t function)
    : qemu_(qemu), bus_(bus), device_(device), function_(function) {}

QemuPciFunction::~QemuPciFunction() {
  if (poller_.joinable()) {
    stopPoller_ = true;
    poller_.join();
  }
  if (intxLine_ >= 0) qemu_.onLine(intxLine_, nullptr);
  if (attached_ != nullptr) attached_->detachForeign(bus_, device_, function_);
}

bool QemuPciFunction::routeIntx(int qemuLine) {
  if (attached_ == nullptr || !qemu_.interceptIn("ioapic")) return false;
  intxLine_ = qemuLine;
  // The chipset sees the line the firmware wrote into the function. QEMU
  // never changes that register itself and every write reaches it through
  // writeConfig: it is read once here rather than over qtest at each change.
  interruptLine_.store(int(readConfig(machine::pci::kInterruptLine, 1)));
  qemu_.onLine(qemuLine, [this](bool raised) { attached_->lineChanged(uint8_t(interruptLine_.load()), raised); });
  return true;
}

uint32_t QemuPciFunction::readConfig(uint32_t offset, unsigned width) {
  std::lock_guard guard(lock_);
  qemu_.out(machine::pci::kConfigAddressPort, 4,
            machine::pci::kConfigEnable | bus_ << 16 | device_ << 11 | function_ << 8 | (offset & 0xFC));
  return qemu_.in(uint16_t(machine::pci::kConfigDataPort + (offset & 3)), width);
}

void QemuPciFunction::writeConfig(uint32_t offset, unsigned width, uint32_t value) {
  std::lock_guard guard(lock_);
  const uint32_t line = machine::pci::kInterruptLine;
  if (offset <= line && line < offset + width) interruptLine_.store(int((value >> (8 * (line - offset))) & 0xFF));
  qemu_.out(machine::pci::kConfigAddressPort, 4,
            machine::pci::kConfigEnable | bus_ << 16 | device_ << 11 | function_ << 8 | (offset & 0xFC));
  qemu_.out(uint16_t(machine::pci::kConfigDataPort + (offset & 3)), width, value);
}

bool QemuPciFunction::attach(machine::PciBus& bus) {
  machine::PciBus::ForeignFunction handlers;
  handlers.read = [this](uint32_t offset, unsigned width) { return _pcRead(offset, width); };
  handlers.write = [this](uint32_t offset, unsigned width, uint32_t value) { _pcWrite(offset, width, value); };
  if (!bus.attachForeign(bus_, device_, function_, std::move(handlers))) return false;
  attached_ = &bus;
  return true;
}

// ---- message interrupts ---------------------------------------------------------------

bool QemuPciFunction::routeMsi(uint64_t cell, volatile uint32_t* view) {
  if (attached_ == nullptr || view == nullptr || msiCap_ != 0) return false;
  if ((readConfig(machine::pci::kStatus, 2) & machine::pci::kStatusCapabilities) == 0) return false;
  uint32_t at = readConfig(machine::pci::kCapabilityPointer, 1) & 0xFC;
  // A bounded walk: a looping list ends it.
  for (int steps = 0; at != 0 && steps < 48; ++steps) {
    if (readConfig(at, 1) == machine::pci::kCapMsi) break;
    at = readConfig(at + 1, 1) & 0xFC;
  }
  if (at == 0 || readConfig(at, 1) != machine::pci::kCapMsi) return false;
  msi64_ = (readConfig(at + 2, 2) & machine::pci::kMsi64Bit) != 0;
  {
    std::lock_guard guard(shadowLock_);
    std::memset(shadow_, 0, sizeof shadow_);
  }
  *view = kCellIdle;
  cellView_ = view;
  writeConfig(at + 4, 4, uint32_t(cell));
  if (msi64_) writeConfig(at + 8, 4, uint32_t(cell >> 32));
  msiCap_ = at;
  poller_ = std::thread([this] { _pollMsi(); });
  return true;
}

bool QemuPciFunction::_inShadow(uint32_t offset) const {
  // The address (and its high half) only: the data goes through, QEMU
  // writes it into the cell.
  return msiCap_ != 0 && offset >= msiCap_ + 4 && offset < msiCap_ + (msi64_ ? 12 : 8);
}

uint32_t QemuPciFunction::_pcRead(uint32_t offset, unsigned width) {
  if (!_inShadow(offset)) return readConfig(offset, width);
  std::lock_guard guard(shadowLock_);
  uint32_t value = 0;
  std::memcpy(&value, &shadow_[offset - msiCap_ - 4], width);
  return value;
}

void QemuPciFunction::_pcWrite(uint32_t offset, unsigned width, uint32_t value) {
  if (!_inShadow(offset)) {
    writeConfig(offset, width, value);
    return;
  }
  std::lock_guard guard(shadowLock_);
  std::memcpy(&shadow_[offset - msiCap_ - 4], &value, width);
}

void QemuPciFunction::_pollMsi() {
  const timespec pause{0, kPollNanoseconds};
  while (!stopPoller_) {
    if (*cellView_ == kCellIdle) {
      nanosleep(&pause, nullptr);
      continue;
    }
    // Two messages that meet in the cell become one, as a message to a
    // vector already pending is.
    const uint32_t data = __atomic_exchange_n(cellView_, kCellIdle, __ATOMIC_SEQ_CST);
    uint64_t address = 0;
    {
      std::lock_guard guard(shadowLock_);
      uint32_t low = 0, high = 0;
      std::memcpy(&low, &shadow_[0], 4);
      if (msi64_) std::memcpy(&high, &shadow_[4], 4);
      address = uint64_t(high) << 32 | low;
    }
    attached_->deliverMessage(address, data);
    msiDelivered_.fetch_add(1);
  }
}

}  // namespace qemu
