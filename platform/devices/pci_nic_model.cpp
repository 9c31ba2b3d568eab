/*
 * Joins a controller family's register and receive logic to the bus, the wire and guest memory.
 * Register writes and received frames go through runLocked, which calls the family's locked method
 * and then flush; reads take the lock and return directly. The register, counter and gathering
 * helpers are building blocks for those locked methods and take no lock themselves. Callbacks from
 * the bus and the wire can arrive only between connect and disconnect.
 */
#include "devices/pci_nic_model.h"

#include "machine/clock.h"
#include "machine/machine.h"
#include "machine/physical_memory.h"

#include <cassert>
#include <cstring>

namespace devices {

namespace {
constexpr uint16_t kIntelVendor = 0x8086;
constexpr uint32_t kEthernetClass = 0x020000;
// This is an integer division, so a clock of 10,000,000 units a second gives exactly 100 ns a
// unit.
constexpr uint64_t kNsPerClockUnit = 1'000'000'000 / machine::Clock::kUnitsPerSecond;
}  // namespace

machine::PciDeviceSpec nicFunctionSpec(const NicFunctionLayout& layout, uint8_t device, uint64_t bar0,
                                       uint64_t msixBarAddress, uint8_t interruptLine) {
  machine::PciDeviceSpec s;
  s.device = device;
  s.vendorId = kIntelVendor;
  s.deviceId = layout.deviceId;
  s.subsystemVendorId = kIntelVendor;
  s.classCode = kEthernetClass;
  s.interruptLine = interruptLine;
  s.bars[0] = {layout.registerBytes, bar0};
  s.bars[layout.msixBar] = {layout.msixBarBytes, msixBarAddress};
  s.powerManagement = true;
  s.msiVectors = 1;
  s.msixEntries = layout.msixEntries;
  s.msixBar = layout.msixBar;
  s.msixPbaOffset = layout.msixPbaOffset;
  s.pciExpress = true;
  return s;
}

// Registers no callback yet, because the pure virtual methods that callbacks lead to exist only
// once the family's own constructor runs.
PciNicModel::PciNicModel(machine::Machine& machine, uint8_t device, net::Switch* wire, const uint8_t (&mac)[6],
                         uint32_t registerBytes)
    : machine_(machine), function_(*machine.pci().function(0, device, 0)), regs_(registerBytes / 4, 0),
      wire_(wire) {
  std::memcpy(mac_, mac, 6);
}

// The family's part of the object is already gone here, so a callback still registered would reach
// methods that no longer exist.
PciNicModel::~PciNicModel() { assert(!connected_ && "the family's destructor disconnects"); }

void PciNicModel::connect() {
  function_.setBarHandlers(
      0, [this](uint64_t offset, unsigned width) { return readBar(uint32_t(offset), width); },
      [this](uint64_t offset, unsigned width, uint64_t value) { writeBar(uint32_t(offset), width, value); });
  if (wire_ != nullptr) port_ = wire_->attach(this);
  connected_ = true;
}

void PciNicModel::disconnect() {
  // Makes a second call, or a call without connect, harmless.
  if (!connected_) return;
  if (wire_ != nullptr) wire_->detach(port_);
  function_.setBarHandlers(0, nullptr, nullptr);
  connected_ = false;
}

uint64_t PciNicModel::readBar(uint32_t offset, unsigned width) {
  if (width != 4 || (offset & 3) != 0) return ~uint64_t(0);
  return readRegister(offset);
}

void PciNicModel::writeBar(uint32_t offset, unsigned width, uint64_t value) {
  if (width == 4 && (offset & 3) == 0) writeRegister(offset, uint32_t(value));
}

bool PciNicModel::inRegisterFile(uint32_t offset) const { return offset < regs_.size() * 4 && (offset & 3) == 0; }

uint32_t PciNicModel::readRegister(uint32_t offset) {
  // Checked before the lock is taken, so readLocked is given only offsets that index regs_.
  if (!inRegisterFile(offset)) return ~0u;
  machine::detail::BriefLockGuard guard(lock_);
  return readLocked(offset);
}

void PciNicModel::writeRegister(uint32_t offset, uint32_t value) {
  if (!inRegisterFile(offset)) return;
  runLocked([&](Outbox& out) { writeLocked(offset, value, out); });
}

void PciNicModel::misreportNextReceive(uint32_t length, bool endOfPacket, uint32_t headerLength) {
  std::lock_guard<std::mutex> guard(lock_);
  misreport_ = {true, length, endOfPacket, headerLength};
}

// Works once: the pending entry is reset, so the following frame is reported as it is. A length of
// 0 keeps the caller's value, while the other two values are replaced regardless.
void PciNicModel::applyMisreport(uint32_t& length, bool& endOfPacket, uint32_t& headerLength) {
  if (!misreport_.pending) return;
  if (misreport_.length != 0) length = misreport_.length;
  endOfPacket = misreport_.endOfPacket;
  headerLength = misreport_.headerLength;
  misreport_ = {};
}

void PciNicModel::deliver(const uint8_t* frame, uint32_t length) {
  runLocked([&](Outbox& out) { receiveLocked(frame, length, out); });
}

// Frames leave before the interrupt, and one message covers however many causes the change raised.
// Without a wire the queued frames are discarded.
void PciNicModel::flush(Outbox& out) {
  if (wire_ != nullptr) {
    for (const auto& f : out.frames) wire_->transmit(port_, f.data(), uint32_t(f.size()));
  }
  if (out.interrupt) {
    ++interrupts_;
    function_.signalMsi(0);
  }
}

uint32_t PciNicModel::readToClear(uint32_t offset) {
  const uint32_t v = reg(offset);
  reg(offset) = 0;
  return v;
}

// Joins the two halves so that a carry crosses them: low 0xFFFFFFFF and high 0 plus 1 become low 0
// and high 1. Bits outside mask are cleared, which is where a narrower counter wraps.
void PciNicModel::addCounter64(uint32_t lowOffset, uint64_t amount, uint64_t mask) {
  const uint64_t v = ((uint64_t(reg(lowOffset + 4)) << 32 | reg(lowOffset)) + amount) & mask;
  reg(lowOffset) = uint32_t(v);
  reg(lowOffset + 4) = uint32_t(v >> 32);
}

uint8_t* PciNicModel::guestBytes(uint64_t address, uint64_t length) const {
  // Testing the last byte instead of the end lets a range finish at the very top of the address
  // space without being taken for an overflow.
  if (length == 0 || address + (length - 1) < address) return nullptr;
  machine::PhysicalMemory& memory = machine_.memory();
  uint8_t* first = static_cast<uint8_t*>(memory.toKernel(address));
  if (first == nullptr || memory.toKernel(address + length - 1) == nullptr) return nullptr;
  return first;
}

void PciNicModel::gatherFragment(std::vector<uint8_t>& frame, uint64_t address, uint32_t length) {
  if (length == 0) return;
  const uint8_t* data = guestBytes(address, length);
  // Dropping empties the frame, so nothing of the earlier fragments is left in it.
  if (data == nullptr || frame.size() + length > net::Switch::kMaxFrame) {
    frame.clear();
    ++framesDropped_;
    return;
  }
  frame.insert(frame.end(), data, data + length);
}

uint64_t PciNicModel::clockNs() const { return machine_.clock().now() * kNsPerClockUnit; }

}  // namespace devices
