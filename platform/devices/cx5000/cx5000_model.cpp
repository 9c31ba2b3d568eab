/*
 * Emulates a polled PCI network controller whose frames live in slots in guest memory. Register
 * writes arrive through the two BAR handlers: the second BAR sets the DMA window bases, and FIFO
 * words in the first name slots inside those windows. A transmit word copies its slot's frame out
 * to the switch, while frames from the switch queue in held_ and are paired in order with posted
 * receive words. lock_ guards the registers and both queues, and frames are transmitted only after
 * it is released.
 */
#include "devices/cx5000/cx5000_model.h"

#include "machine/device_access.h"

#include "machine/machine.h"
#include "machine/physical_memory.h"

#include <cstring>

namespace devices::cx5000 {

namespace {
constexpr uint32_t kOtherClass = 0x028000;  // network, other
constexpr uint32_t kTxFifo = 0x00, kTxFifoControl = 0x08, kRxFifo = 0x10, kRxFifoControl = 0x18;
constexpr uint32_t kWindowRegisters = 0x1000;
// The largest frame is 0x800 - 40 = 2008 bytes, so header and data together never run past a slot.
constexpr uint32_t kSlotBytes = 0x800, kFrameData = 40, kMaxFrame = kSlotBytes - kFrameData;
// Frames the receive memory holds while no slot is posted.
constexpr size_t kHeldFrames = 1024;
constexpr uint32_t kRxFlags = 20, kLength = 24, kTxFlags = 28;

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

machine::PciDeviceSpec pciSpec(const Cx5000Profile& profile, uint8_t device, uint64_t bar0, uint64_t bar1) {
  machine::PciDeviceSpec s;
  s.device = device;
  s.vendorId = profile.vendorId;
  s.deviceId = profile.deviceId;
  s.subsystemVendorId = profile.vendorId;
  s.classCode = kOtherClass;
  s.interruptPin = 0;
  s.bars[0] = {kBar0Size, bar0};
  s.bars[1] = {kBar1Size, bar1};
  return s;
}

Cx5000Model::Cx5000Model(machine::Machine& machine, uint8_t device, const Cx5000Profile& profile, net::Switch* wire,
                         const uint8_t (&mac)[6])
    : machine_(machine), function_(*machine.pci().function(0, device, 0)), profile_(profile), wire_(wire),
      bar0_(kBar0Size, 0) {
  // Function table: its information entry (3 entries), the master, an empty one.
  put16(&bar0_[0], 1);
  bar0_[4] = 3;
  // Without a master the 16-byte entry stays zero, so a driver that searches the table finds none.
  if (profile.master) {
    put16(&bar0_[16], 0x14);
    bar0_[16 + 4] = kTxChannel;
    bar0_[16 + 5] = kRxChannel;
    put32(&bar0_[16 + 8], kMasterBlock);
  }
  put32(&bar0_[kMasterBlock + 4], kAddressBlock);
  put32(&bar0_[kMasterBlock + 8], kFifoBlock);
  put32(&bar0_[kMasterBlock + 12], kThirdBlock);
  std::memcpy(&bar0_[kMasterBlock + kAddressBlock + 8], mac, 6);
  // Sets bytes 0x0E and 0x0F to 1. setLink() toggles bit 0 of the second, so the link starts up.
  put16(&bar0_[kMasterBlock + kAddressBlock + 0x0E], 0x101);
  function_.setBarHandlers(
      0, [this](uint64_t o, unsigned w) { return read(0, uint32_t(o), w); },
      [this](uint64_t o, unsigned w, uint64_t v) {
        // write() fills this list under lock_ and the loop transmits after it returns, because a
        // frame sent back to this model would need the lock in deliver(). With no wire the list
        // stays empty, so wire_ is not touched.
        std::vector<std::vector<uint8_t>> out;
        write(0, uint32_t(o), w, v, out);
        for (const auto& f : out) wire_->transmit(port_, f.data(), uint32_t(f.size()));
      });
  function_.setBarHandlers(
      1, [this](uint64_t o, unsigned w) { return read(1, uint32_t(o), w); },
      [this](uint64_t o, unsigned w, uint64_t v) {
        std::vector<std::vector<uint8_t>> out;
        write(1, uint32_t(o), w, v, out);
      });
  if (wire_ != nullptr) port_ = wire_->attach(this);
}

Cx5000Model::~Cx5000Model() {
  // Leaves the switch first, then removes the handlers, which hold a pointer to this object.
  if (wire_ != nullptr) wire_->detach(port_);
  function_.setBarHandlers(0, nullptr, nullptr);
  function_.setBarHandlers(1, nullptr, nullptr);
}

void Cx5000Model::setLink(bool up) {
  std::lock_guard<std::mutex> guard(lock_);
  uint8_t* word = &bar0_[kMasterBlock + kAddressBlock + 0x0E];
  word[1] = up ? uint8_t(word[1] | 1) : uint8_t(word[1] & ~1);
}

uint32_t Cx5000Model::peek(uint32_t bar, uint32_t offset) { return uint32_t(read(bar, offset, 4)); }

uint64_t Cx5000Model::read(uint32_t bar, uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> guard(lock_);
  if (bar == 0) {
    // An access past the end or of an odd width reads as all ones.
    if (offset + width > kBar0Size || (width != 1 && width != 2 && width != 4 && width != 8)) return ~uint64_t(0);
    uint64_t v = 0;
    std::memcpy(&v, &bar0_[offset], width);
    return v;
  }
  for (int c = 0; c < 2; ++c) {
    if (offset == kWindowRegisters + 8 * uint32_t(c))
      return probing_[c] ? profile_.windowMask : (width == 8 ? windowRegister_[c] : uint32_t(windowRegister_[c]));
  }
  return 0;
}

uint8_t* Cx5000Model::slotAt(uint64_t base, uint32_t word, uint32_t headerAt) const {
  // Negating the mask gives the window size: 0xFFFF0000 becomes 0x10000.
  const uint32_t window = uint32_t(-int32_t(profile_.windowMask));
  const uint32_t offset = word & 0x00FFFFFF;
  // A FIFO word points headerAt bytes into its slot, so a smaller offset has no slot start. With
  // headerAt 0x18, word 0x818 names the slot at base + 0x800. A base of zero means the window was
  // not set.
  if (base == 0 || offset < headerAt || offset >= window) return nullptr;
  const uint64_t slot = base + offset - headerAt;
  machine::PhysicalMemory& memory = machine_.memory();
  auto* first = static_cast<uint8_t*>(memory.toKernel(slot));
  if (first == nullptr || memory.toKernel(slot + kSlotBytes - 1) == nullptr) return nullptr;
  return first;
}

void Cx5000Model::write(uint32_t bar, uint32_t offset, unsigned width, uint64_t value,
                        std::vector<std::vector<uint8_t>>& out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (bar == 1) {
    for (int c = 0; c < 2; ++c) {
      if (offset != kWindowRegisters + 8 * uint32_t(c)) continue;
      // Only a 32-bit write of all ones starts a size probe; any other write ends it and sets the
      // base.
      if (width == 4 && uint32_t(value) == 0xFFFFFFFF) {
        probing_[c] = true;
      } else {
        probing_[c] = false;
        windowRegister_[c] = value & profile_.windowMask;
      }
    }
    return;
  }
  if (offset + width > kBar0Size || (width != 1 && width != 2 && width != 4 && width != 8)) return;
  const uint32_t fifo = kMasterBlock + kFifoBlock;
  if (offset == fifo + kTxFifo && width == 4) {
    uint8_t* slot = slotAt(windowRegister_[kTxChannel], uint32_t(value), 0x18);
    uint16_t length = 0;
    if (slot != nullptr) std::memcpy(&length, slot + kLength, 2);
    // The guest supplies the length, so it is checked before the copy; beyond 2008 bytes the copy
    // would leave the slot.
    if (slot == nullptr || length > kMaxFrame || wire_ == nullptr) {
      ++framesDropped_;
      return;
    }
    out.emplace_back(slot + kFrameData, slot + kFrameData + length);
    // Set after the copy, since the guest may reuse the slot once it sees the bit.
    put32(slot + kTxFlags, get32(slot + kTxFlags) | 1);
    ++framesSent_;
    return;
  }
  if (offset == fifo + kRxFifo && width == 4) {
    // Bit 31 marks a word as a posted slot; a word without it adds nothing.
    if ((value & 0x80000000u) != 0 && rxFifo_.size() < 4096) rxFifo_.push_back(uint32_t(value));
    placeHeldLocked();
    return;
  }
  // A zero address part empties the posted slots and the held frames, then the value is stored
  // like any other.
  if (offset == fifo + kRxFifoControl && width == 4 && (value & 0x00FFFFFF) == 0) {
    rxFifo_.clear();
    held_.clear();
  }
  std::memcpy(&bar0_[offset], &value, width);
}

void Cx5000Model::deliver(const uint8_t* frame, uint32_t length) {
  // A frame sent from a task arrives on that task's CPU: its interrupts are
  // held back while the lock is held, or a task that cut in and wrote a
  // register would wait for ever on this lock.
  machine::detail::DeviceAccess access;
  std::lock_guard<std::mutex> guard(lock_);
  if (length > kMaxFrame || held_.size() >= kHeldFrames) {
    ++framesDropped_;
    return;
  }
  // Goes through the queue even when a slot is free, so that it cannot overtake older frames.
  held_.emplace_back(frame, frame + length);
  placeHeldLocked();
}

void Cx5000Model::placeHeldLocked() {
  while (!held_.empty() && !rxFifo_.empty()) {
    const std::vector<uint8_t> frame = std::move(held_.front());
    held_.pop_front();
    const uint32_t word = rxFifo_.front();
    rxFifo_.pop_front();
    uint8_t* slot = slotAt(windowRegister_[kRxChannel], word, 0x10);
    // An unusable slot word costs both itself and the frame paired with it.
    if (slot == nullptr) {
      ++framesDropped_;
      continue;
    }
    std::memcpy(slot + kFrameData, frame.data(), frame.size());
    // The receive length field counts 0x14 bytes more than the frame: 60 bytes are reported as 80.
    put16(slot + kLength, uint16_t(frame.size() + 0x14));
    // Release order makes the data and length visible to a CPU that polls this bit with acquire
    // order and finds it set.
    __atomic_fetch_or(reinterpret_cast<uint32_t*>(slot + kRxFlags), 1u, __ATOMIC_RELEASE);
    ++framesReceived_;
  }
}

}  // namespace devices::cx5000
