#include "qemu/qemu_pci.h"

namespace qemu {

QemuPciFunction::QemuPciFunction(QtestMachine& qemu, uint32_t bus, uint32_t device, uint32_t function)
    : qemu_(qemu), bus_(bus), device_(device), function_(function) {}

QemuPciFunction::~QemuPciFunction() {
  if (intxLine_ >= 0) qemu_.onLine(intxLine_, nullptr);
  if (attached_ != nullptr) attached_->detachForeign(bus_, device_, function_);
}

bool QemuPciFunction::routeIntx(int qemuLine) {
  if (attached_ == nullptr || !qemu_.interceptIn("ioapic")) return false;
  intxLine_ = qemuLine;
  qemu_.onLine(qemuLine, [this](bool raised) {
    // The chipset sees the line the firmware wrote into the function.
    const uint8_t line = uint8_t(readConfig(machine::pci::kInterruptLine, 1));
    attached_->lineChanged(line, raised);
  });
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
  qemu_.out(machine::pci::kConfigAddressPort, 4,
            machine::pci::kConfigEnable | bus_ << 16 | device_ << 11 | function_ << 8 | (offset & 0xFC));
  qemu_.out(uint16_t(machine::pci::kConfigDataPort + (offset & 3)), width, value);
}

bool QemuPciFunction::attach(machine::PciBus& bus) {
  machine::PciBus::ForeignFunction handlers;
  handlers.read = [this](uint32_t offset, unsigned width) { return readConfig(offset, width); };
  handlers.write = [this](uint32_t offset, unsigned width, uint32_t value) { writeConfig(offset, width, value); };
  if (!bus.attachForeign(bus_, device_, function_, std::move(handlers))) return false;
  attached_ = &bus;
  return true;
}

}  // namespace qemu
