/*
 * Answers register accesses from the bus and frames from the wire, and moves frame data between
 * the wire and two rings of fixed-size entries in guest memory. Writing 3 to DMA control walks the
 * transmit ring, while deliver fills one receive entry per accepted frame. Both work under lock_,
 * gather outgoing frames and the interrupt request in local variables, and pass them to flush once
 * the lock is released. A ring moves only after the driver has set its address, its entry count
 * and the matching command bit.
 */
#include "devices/morethanip/morethanip_model.h"

#include "machine/machine.h"
#include "machine/physical_memory.h"

#include <cstring>

namespace devices::morethanip {

namespace {
constexpr uint32_t kEthernetClass = 0x020000;
constexpr uint32_t kIrqStatus = 0x114, kIrqMask = 0x118, kIdent = 0x244, kDmaControl = 0x500, kTxLow = 0x50C,
                   kTxHigh = 0x510, kRxLow = 0x514, kRxHigh = 0x518, kTxCount = 0x52C, kRxCount = 0x530,
                   kTimeHigh = 0x700, kTimeLow = 0x704;
constexpr uint32_t kCommand = 0x08, kPhyBase = 0x200;
// An entry starts with a word whose top bit gives it to the device and whose other bits hold the
// frame length. The next word takes the time stamp. Frame data starts at byte 8 of a receive entry
// and at byte 16 of a transmit entry.
constexpr uint32_t kRxEntryBytes = 1536, kTxEntryBytes = 1792, kOwned = 0x80000000;
constexpr uint32_t kCauseRx = 0x01, kCauseTx = 0x02, kCauseOverflow = 0x10;
constexpr uint32_t kFramesOk = 0x78, kFramesReceivedOk = 0x7C;  // two of the statistics counters
}  // namespace

machine::PciDeviceSpec pciSpec(const MoreThanIpProfile& profile, uint8_t device, uint64_t bar0, uint64_t bar1) {
  machine::PciDeviceSpec s;
  s.device = device;
  s.vendorId = profile.vendorId;
  s.deviceId = profile.deviceId;
  s.subsystemVendorId = profile.vendorId;
  s.classCode = kEthernetClass;
  s.bars[0] = {kWindowBytes, bar0};
  s.bars[1] = {kWindowBytes, bar1};
  s.msiVectors = 1;
  s.pciExpress = true;
  return s;
}

MoreThanIpModel::MoreThanIpModel(machine::Machine& machine, uint8_t device, const MoreThanIpProfile& profile,
                                 net::Switch* wire)
    : machine_(machine), function_(*machine.pci().function(0, device, 0)), profile_(profile), wire_(wire),
      window0_(kWindowBytes / 4, 0), window1_(kWindowBytes / 4, 0) {
  w0(kIdent) = profile.broadRReach ? 0x00003138 : 0x00000100;
  // Bit 2 of PHY register 1 is the link state, the same bit that setLink changes.
  phy_[1] = wire != nullptr ? 0x0004 : 0;
  for (int w = 0; w < 2; ++w) {
    function_.setBarHandlers(
        uint32_t(w), [this, w](uint64_t o, unsigned width) { return read(w, uint32_t(o), width); },
        [this, w](uint64_t o, unsigned width, uint64_t v) { write(w, uint32_t(o), width, v); });
  }
  // Attached last, because deliver can be called as soon as the wire knows this port.
  if (wire_ != nullptr) port_ = wire_->attach(this);
}

// The BAR handlers capture this, so they are removed before the object goes away.
MoreThanIpModel::~MoreThanIpModel() {
  if (wire_ != nullptr) wire_->detach(port_);
  function_.setBarHandlers(0, nullptr, nullptr);
  function_.setBarHandlers(1, nullptr, nullptr);
}

// Takes no lock, so the ring code can call it while holding lock_. The cast keeps the low 32 bits,
// so at 100 ns a unit the value wraps after about 429 seconds.
uint32_t MoreThanIpModel::timestamp() const { return uint32_t(machine_.clock().now()); }

// Goes through read, which takes lock_, so it must not be called with the lock held. A read
// changes no register, so looking at the interrupt status leaves it pending.
uint32_t MoreThanIpModel::peek(int window, uint32_t offset) { return uint32_t(read(window, offset, 4)); }

uint16_t MoreThanIpModel::phy(uint32_t reg) {
  std::lock_guard<std::mutex> guard(lock_);
  return reg < 32 ? phy_[reg] : 0;
}

void MoreThanIpModel::setLink(bool up) {
  std::lock_guard<std::mutex> guard(lock_);
  phy_[1] = up ? uint16_t(phy_[1] | 4) : uint16_t(phy_[1] & ~4);
}

// Gives a host pointer to guest memory, or null when the first or the last byte has no mapping.
// The length must be at least 1, since the last byte is found at address + length - 1.
uint8_t* MoreThanIpModel::guest(uint64_t address, uint64_t length) const {
  machine::PhysicalMemory& memory = machine_.memory();
  auto* first = static_cast<uint8_t*>(memory.toKernel(address));
  if (first == nullptr || memory.toKernel(address + length - 1) == nullptr) return nullptr;
  return first;
}

uint64_t MoreThanIpModel::read(int window, uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> guard(lock_);
  if (width != 4 || (offset & 3) != 0 || offset >= kWindowBytes) return ~uint64_t(0);
  if (window == 0) {
    if (offset == kTimeHigh) return 0;
    if (offset == kTimeLow) return timestamp();
    return w0(offset);
  }
  if (offset >= kPhyBase && offset < kPhyBase + 4 * 32) return phy_[(offset - kPhyBase) / 4];
  return w1(offset);
}

// Latches the causes even when they are masked, and requests an interrupt if any latched cause is
// unmasked. The flag is never cleared here, so several calls under one hold of the lock end in a
// single message.
void MoreThanIpModel::raiseLocked(uint32_t causes, bool& interrupt) {
  w0(kIrqStatus) |= causes;
  if ((w0(kIrqStatus) & w0(kIrqMask)) != 0) interrupt = true;
}

// Runs without lock_, which is not recursive, so that a transmit or an interrupt leading back into
// this model cannot deadlock. wire_ needs no check because transmitLocked queues frames only when
// there is a wire.
void MoreThanIpModel::flush(std::vector<std::vector<uint8_t>>& out, bool interrupt) {
  for (const auto& f : out) wire_->transmit(port_, f.data(), uint32_t(f.size()));
  if (interrupt) {
    ++interrupts_;
    function_.signalMsi(0);
  }
}

void MoreThanIpModel::write(int window, uint32_t offset, unsigned width, uint64_t value) {
  std::vector<std::vector<uint8_t>> out;
  bool interrupt = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (width != 4 || (offset & 3) != 0 || offset >= kWindowBytes) return;
    const uint32_t v = uint32_t(value);
    if (window == 0) {
      if (offset == kIrqStatus) {
        w0(offset) &= ~v;  // written bits are cleared
      } else if (offset == kIrqMask) {
        w0(offset) = v;
        // Adds no cause, but a cause that was latched while masked must interrupt once the new
        // mask lets it through.
        raiseLocked(0, interrupt);
      } else if (offset == kTxLow || offset == kRxLow) {
        // Writing the low half of a ring address restarts that ring at entry 0; writing the high
        // half leaves the index alone.
        w0(offset) = v;
        (offset == kTxLow ? txIndex_ : rxIndex_) = 0;
      } else if (offset == kDmaControl) {
        w0(offset) = v;
        if (v == 3) transmitLocked(out, interrupt);
      } else if (offset != kIdent && offset != kTimeHigh && offset != kTimeLow) {
        w0(offset) = v;
      }
    } else if (offset >= kPhyBase && offset < kPhyBase + 4 * 32) {
      const uint32_t reg = (offset - kPhyBase) / 4;
      phy_[reg] = uint16_t(v);
      if (reg == 0) phy_[0] &= uint16_t(~0x8000);  // the PHY reset completes at once
      if (reg == 23 && v == 0x0F0E) phy_[23] = 0x0F0E;
    } else if (offset == kCommand) {
      w1(offset) = v & ~0x2000u;  // the core reset completes at once
    } else {
      w1(offset) = v;
    }
  }
  flush(out, interrupt);
}

// Sends from txIndex_ onward until an entry is not owned by the device. The count limits one call
// to a single lap, even if the driver hands entries back in the meantime.
void MoreThanIpModel::transmitLocked(std::vector<std::vector<uint8_t>>& out, bool& interrupt) {
  const uint64_t ring = uint64_t(w0(kTxHigh)) << 32 | w0(kTxLow);
  const uint32_t count = w0(kTxCount);
  if (ring == 0 || count == 0 || (w1(kCommand) & 1) == 0) return;
  for (uint32_t n = 0; n < count; ++n) {
    uint8_t* entry = guest(ring + uint64_t(txIndex_) * kTxEntryBytes, kTxEntryBytes);
    if (entry == nullptr) return;
    uint32_t word;
    std::memcpy(&word, entry, 4);
    if ((word & kOwned) == 0) break;
    const uint32_t length = word & ~kOwned;
    // The limit is 1792 - 16 = 1776 bytes. A longer frame, or any frame without a wire, counts as
    // dropped, but its entry is still returned below so the ring moves on.
    if (length <= kTxEntryBytes - 16 && wire_ != nullptr) {
      out.emplace_back(entry + 16, entry + 16 + length);
      ++framesSent_;
      ++w1(kFramesOk);
    } else {
      ++framesDropped_;
    }
    const uint32_t stamp = timestamp();
    std::memcpy(entry + 4, &stamp, 4);
    // The bare length has the ownership bit clear. It is stored last, with release order, so a
    // driver that sees the entry returned also sees its time stamp.
    __atomic_store_n(reinterpret_cast<uint32_t*>(entry), length, __ATOMIC_RELEASE);
    txIndex_ = (txIndex_ + 1) % count;
    raiseLocked(kCauseTx, interrupt);
  }
}

void MoreThanIpModel::deliver(const uint8_t* frame, uint32_t length) {
  std::vector<std::vector<uint8_t>> out;
  bool interrupt = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t ring = uint64_t(w0(kRxHigh)) << 32 | w0(kRxLow);
    const uint32_t count = w0(kRxCount);
    // Reception needs command bit 1, DMA control bit 0 and a frame of at most 1536 - 8 = 1528
    // bytes. A frame refused here is counted but raises no cause, unlike one that finds no free
    // entry.
    if (ring == 0 || count == 0 || (w1(kCommand) & 2) == 0 || (w0(kDmaControl) & 1) == 0 ||
        length > kRxEntryBytes - 8) {
      ++framesDropped_;
      return;
    }
    uint8_t* entry = guest(ring + uint64_t(rxIndex_) * kRxEntryBytes, kRxEntryBytes);
    uint32_t word = 0;
    if (entry != nullptr) std::memcpy(&word, entry, 4);
    // rxIndex_ stays where it is, so the next frame tries this same entry again.
    if (entry == nullptr || (word & kOwned) == 0) {
      ++framesDropped_;
      raiseLocked(kCauseOverflow, interrupt);
    } else {
      std::memcpy(entry + 8, frame, length);
      const uint32_t stamp = timestamp();
      std::memcpy(entry + 4, &stamp, 4);
      // Hands the entry to the driver, so the data and the stamp must already be in place.
      __atomic_store_n(reinterpret_cast<uint32_t*>(entry), length, __ATOMIC_RELEASE);
      rxIndex_ = (rxIndex_ + 1) % count;
      ++framesReceived_;
      ++w1(kFramesReceivedOk);
      raiseLocked(kCauseRx, interrupt);
    }
  }
  flush(out, interrupt);
}

}  // namespace devices::morethanip
