/*
 * Models a PCI bus and its functions: configuration space, BAR decoding, MSI, MSI-X and INTx. A
 * configuration access arrives through the ports or the memory-mapped area, is routed by PciBus to
 * a foreign handler or a PciFunctionModel, and may move that function's BAR windows. Accesses in a
 * window go to the MSI-X structures or to the handlers set for the BAR. Interrupts take the other
 * direction: signalMsi forms a message or raises the line, and the bus finds the target
 * processors. Handlers, sinks and message deliveries run with lock_ released, so that they can
 * call back in.
 */
#include "machine/pci.h"

#include "machine/cpu.h"
#include "machine/brief_lock.h"
#include "machine/device_access.h"
#include "machine/local_apic.h"
#include "machine/machine.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace machine {

namespace {

uint32_t onesOf(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint32_t log2Of(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

using Messages = std::vector<std::pair<uint64_t, uint32_t>>;

}  // namespace

// ---- one function ---------------------------------------------------------------

PciFunctionModel::PciFunctionModel(PciBus& bus, PortBus& ports, const PciDeviceSpec& spec)
    : bus_(bus), ports_(ports), spec_(spec) {
  // The checks come before anything is claimed, so a bad spec throws without leaving a window or
  // port range behind.
  if (spec.device > 31 || spec.function > 7) throw std::invalid_argument("pci: device or function out of range");
  for (uint32_t i = 0; i < 6; ++i) {
    const PciBarSpec& b = spec.bars[i];
    if (b.size == 0) continue;
    // The low bits of a BAR register hold flags, 2 for I/O and 4 for memory, which sets the
    // smallest size. The alignment test relies on a power of two: size 0x1000 requires the low 12
    // address bits to be 0.
    if (!powerOfTwo(b.size) || b.size < (b.io ? 4u : 16u) || (b.io && b.size > 256) || (b.address & (b.size - 1)))
      throw std::invalid_argument("pci: BAR " + std::to_string(i) + " has a bad size or an unaligned address");
    // i == 5 is tested before bars[i + 1] is read; the last BAR has no neighbour to hold the upper
    // address half.
    if (b.is64 && (b.io || i == 5 || spec.bars[i + 1].size != 0))
      throw std::invalid_argument("pci: a 64-bit BAR takes a memory BAR and the next, empty one");
    if (!b.is64 && !b.io && b.address + b.size > (1ull << 32))
      throw std::invalid_argument("pci: a 32-bit BAR lies below 4 GiB");
  }
  if (spec.msiVectors != 0 && (!powerOfTwo(spec.msiVectors) || spec.msiVectors > 32))
    throw std::invalid_argument("pci: MSI offers 1, 2, 4, 8, 16 or 32 vectors");
  if (spec.msixEntries != 0) {
    const PciBarSpec& b = spec.bars.at(spec.msixBar);
    const uint64_t tableEnd = uint64_t(spec.msixTableOffset) + spec.msixEntries * pci::kMsiXEntrySize;
    // One pending bit per entry, rounded up to whole 64-bit words: 65 entries take (65 + 63) / 64
    // * 8 = 16 bytes.
    const uint64_t pbaEnd = uint64_t(spec.msixPbaOffset) + (spec.msixEntries + 63) / 64 * 8;
    if (spec.msixEntries > 2048 || b.size == 0 || b.io || (spec.msixTableOffset & 7) || (spec.msixPbaOffset & 7) ||
        tableEnd > b.size || pbaEnd > b.size)
      throw std::invalid_argument("pci: the MSI-X table and pending bits lie inside one memory BAR");
    msixTable_.assign(size_t(spec.msixEntries) * 4, 0);
    // Word 3 of an entry is its vector control. Entries start masked, so an interrupt signalled
    // before the driver has filled in and unmasked its entry is not sent to address 0.
    for (uint32_t i = 0; i < spec.msixEntries; ++i) msixTable_[i * 4 + 3] = pci::kMsiXVectorMasked;
    msixPba_.assign((spec.msixEntries + 63) / 64, 0);
  }
  buildHeader();
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  // Comes last because it opens the windows, through which other processors can reach this object
  // at once.
  updateDecodeLocked();
}

PciFunctionModel::~PciFunctionModel() {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  for (uint32_t i = 0; i < 6; ++i) releaseDecodeLocked(i);
}

// Fills config_ with the initial values and writable_ with the bits of each dword that a
// configuration write may change. The model itself still changes read-only bits by writing config_
// directly, as with the MSI pending bits.
void PciFunctionModel::buildHeader() {
  // Bytes past the 256 of the space are dropped (a record cut off at the end).
  auto put = [&](uint32_t o, uint32_t v, unsigned width) {
    for (unsigned i = 0; i < width && o + i < config_.size(); ++i) config_[o + i] = uint8_t(v >> (8 * i));
  };
  auto put16 = [&](uint32_t o, uint16_t v) { put(o, v, 2); };
  auto put32 = [&](uint32_t o, uint32_t v) { put(o, v, 4); };
  auto writable = [&](uint32_t o, unsigned width, uint32_t mask) {
    if (o >= config_.size()) return;
    writable_[o / 4] |= (mask & onesOf(width)) << (8 * (o % 4));
  };
  put16(pci::kVendorId, spec_.vendorId);
  put16(pci::kDeviceId, spec_.deviceId);
  put16(pci::kCommand, spec_.command);
  config_[pci::kRevision] = spec_.revision;
  config_[pci::kClassCode] = uint8_t(spec_.classCode);
  config_[pci::kClassCode + 1] = uint8_t(spec_.classCode >> 8);
  config_[pci::kClassCode + 2] = uint8_t(spec_.classCode >> 16);
  put16(pci::kSubsystemVendorId, spec_.subsystemVendorId);
  put16(pci::kSubsystemId, spec_.subsystemId);
  config_[pci::kInterruptLine] = spec_.interruptLine;
  config_[pci::kInterruptPin] = spec_.interruptPin;
  writable(pci::kCommand, 2,
           pci::kCommandIo | pci::kCommandMemory | pci::kCommandBusMaster | 1u << 6 | 1u << 8 |
               pci::kCommandInterruptDisable);
  writable(0x0C, 2, 0xFFFF);  // cache line size, latency timer
  writable(pci::kInterruptLine, 1, 0xFF);

  for (uint32_t i = 0; i < 6; ++i) {
    const PciBarSpec& b = spec_.bars[i];
    if (b.size == 0) continue;
    const uint32_t o = pci::kBar0 + 4 * i;
    if (b.io) {
      put32(o, uint32_t(b.address) | pci::kBarIo);
      // The address bits below the size stay read-only zeros, which is how a driver sizes the BAR:
      // after writing all ones to a BAR of 0x20 ports it reads 0xFFFFFFE1.
      writable(o, 4, ~uint32_t(b.size - 1) & 0xFFFFFFFCu);
      continue;
    }
    put32(o, uint32_t(b.address) | (b.is64 ? pci::kBarMemory64 : 0) | (b.prefetchable ? pci::kBarPrefetchable : 0));
    writable(o, 4, ~uint32_t(b.size - 1) & 0xFFFFFFF0u);
    if (b.is64) {
      put32(o + 4, uint32_t(b.address >> 32));
      writable(o + 4, 4, ~uint32_t((b.size - 1) >> 32));
    }
  }

  // Capabilities from 0x40 on, each dword-aligned, linked in this order.
  uint32_t at = spec_.capabilityStart;
  uint32_t previousLink = pci::kCapabilityPointer;
  // Starts a capability at the current offset, stores that offset in the previous link and returns
  // it. The first link is the header's capability pointer, later ones the byte after an id. With
  // start 0x40 and 8 bytes of power management, MSI begins at 0x48; 14 bytes of MSI end at 0x56,
  // so the next begins at 0x58.
  auto link = [&](uint8_t id, uint8_t length) {
    config_[previousLink] = uint8_t(at);
    config_[at] = id;
    previousLink = at + 1;
    const uint8_t here = uint8_t(at);
    at = (at + length + 3) & ~3u;
    return here;
  };
  if (spec_.powerManagement) {
    pmCap_ = link(pci::kCapPowerManagement, 8);
    put16(pmCap_ + 2, 0x0003);  // version 3
    writable(pmCap_ + 4, 2, 0x0103);  // power state, PME enable
  }
  if (spec_.msiVectors != 0) {
    const bool perVector = spec_.msiPerVectorMask;
    // 10 bytes for the basic form, 4 more for the upper address and 10 more for padding, mask and
    // pending bits, so the full form takes 24.
    const uint8_t length = uint8_t((spec_.msi64 ? 14 : 10) + (perVector ? 10 : 0));
    msiCap_ = link(pci::kCapMsi, length);
    put16(msiCap_ + 2, uint16_t(log2Of(spec_.msiVectors) << pci::kMsiMultipleCapableShift |
                                (spec_.msi64 ? pci::kMsi64Bit : 0) | (perVector ? pci::kMsiPerVectorMask : 0)));
    writable(msiCap_ + 2, 2, pci::kMsiEnable | 7u << pci::kMsiMultipleEnableShift);
    writable(msiCap_ + 4, 4, 0xFFFFFFFC);
    const uint32_t data = spec_.msi64 ? 12 : 8;
    if (spec_.msi64) writable(msiCap_ + 8, 4, 0xFFFFFFFF);
    writable(msiCap_ + data, 2, 0xFFFF);
    if (perVector) writable(msiCap_ + data + 4, 4, spec_.msiVectors == 32 ? 0xFFFFFFFF : (1u << spec_.msiVectors) - 1);
  }
  if (spec_.msixEntries != 0) {
    msixCap_ = link(pci::kCapMsiX, 12);
    put16(msixCap_ + 2, uint16_t(spec_.msixEntries - 1));
    // The offsets are multiples of 8, so their low three bits are free for the BAR number: table
    // offset 0x2000 in BAR 4 reads as 0x2004.
    put32(msixCap_ + 4, spec_.msixTableOffset | spec_.msixBar);
    put32(msixCap_ + 8, spec_.msixPbaOffset | spec_.msixBar);
    writable(msixCap_ + 2, 2, pci::kMsiXFunctionMask | pci::kMsiXEnable);
  }
  if (spec_.pciExpress) {
    pcieCap_ = link(pci::kCapPciExpress, 0x3C);
    put16(pcieCap_ + 2, 0x0002);                         // version 2, endpoint
    put32(pcieCap_ + 0x0C, 3u << 10 | 1u << 4 | 1u);    // link: L0s and L1 supported, x1, 2.5 GT/s
    put16(pcieCap_ + 0x12, 1u << 4 | 1u);               // link status: x1, 2.5 GT/s
    writable(pcieCap_ + 0x08, 2, 0x7FFF);                // device control
    writable(pcieCap_ + 0x10, 2, 0x0FFB);                // link control (ASPM in bits 0-1)
  }
  if (config_[pci::kCapabilityPointer] != 0) {
    put16(pci::kStatus, pci::kStatusCapabilities);
  }
}

uint16_t PciFunctionModel::config16(uint32_t offset) const {
  uint16_t v;
  std::memcpy(&v, &config_[offset], 2);
  return v;
}

uint32_t PciFunctionModel::config32(uint32_t offset) const {
  uint32_t v;
  std::memcpy(&v, &config_[offset], 4);
  return v;
}

void PciFunctionModel::setMultiFunction() {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  config_[pci::kHeaderType] |= pci::kHeaderMultiFunction;
}

// offset is dword-aligned. The interrupt status bit is not kept in config_ but merged in from
// intx_; the status register is the upper half of the dword that starts with the command register.
uint32_t PciFunctionModel::readDword(uint32_t offset) {
  if (offset >= config_.size()) return 0;  // extended space: no extended capabilities
  uint32_t v = config32(offset);
  if (offset == pci::kCommand && intx_) v |= uint32_t(pci::kStatusInterrupt) << 16;
  return v;
}

// Assembles the value byte by byte, so an unaligned access may cross dwords. A 2-byte read at
// offset 6 takes bytes 2 and 3 of the dword at 4. A bad offset or width reads as ones.
uint32_t PciFunctionModel::readConfig(uint32_t offset, unsigned width) {
  if (offset >= pci::kEcamFunctionSize || (width != 1 && width != 2 && width != 4)) return onesOf(width);
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  uint32_t value = 0;
  for (unsigned i = 0; i < width && offset + i < pci::kEcamFunctionSize; ++i) {
    const uint32_t at = offset + i;
    value |= ((readDword(at & ~3u) >> (8 * (at & 3))) & 0xFF) << (8 * i);
  }
  return value;
}

void PciFunctionModel::writeDwordMasked(uint32_t offset, uint32_t value, uint32_t byteMask) {
  if (offset >= config_.size()) return;
  const uint32_t mask = writable_[offset / 4] & byteMask;
  const uint32_t v = (config32(offset) & ~mask) | (value & mask);
  std::memcpy(&config_[offset], &v, 4);
}

// After storing the bytes it applies their effects: the BAR windows follow, and messages held back
// earlier go out if nothing blocks them any more. This does not depend on the register written, so
// enabling bus mastering releases them just as unmasking does.
void PciFunctionModel::writeConfig(uint32_t offset, unsigned width, uint32_t value) {
  if (offset >= pci::kEcamFunctionSize || (width != 1 && width != 2 && width != 4)) return;
  Messages messages;
  {
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    std::lock_guard guard(lock_);
    // Group the bytes by dword.
    for (unsigned i = 0; i < width;) {
      const uint32_t dword = (offset + i) & ~3u;
      uint32_t bytes = 0, mask = 0;
      // Collects the bytes that fall in one dword. A 4-byte write at 0x3E makes two rounds: value
      // bytes 0 and 1 go to 0x3C with mask 0xFFFF0000, bytes 2 and 3 to 0x40 with mask 0x0000FFFF.
      for (; i < width && ((offset + i) & ~3u) == dword; ++i) {
        const uint32_t shift = 8 * ((offset + i) & 3);
        bytes |= ((value >> (8 * i)) & 0xFF) << shift;
        mask |= 0xFFu << shift;
      }
      writeDwordMasked(dword, bytes, mask);
    }
    updateDecodeLocked();
    // Unmasking lets pending messages go.
    if (msixCap_ != 0) {
      const uint16_t control = config16(msixCap_ + 2);
      if ((control & pci::kMsiXEnable) && !(control & pci::kMsiXFunctionMask)) {
        for (uint32_t n = 0; n < spec_.msixEntries; ++n) {
          uint64_t address;
          uint32_t data;
          if ((msixPba_[n / 64] >> (n % 64) & 1) && msixMessageLocked(n, address, data)) {
            msixPba_[n / 64] &= ~(1ull << (n % 64));
            messages.emplace_back(address, data);
          }
        }
      }
    }
    const bool msixOn = msixCap_ != 0 && (config16(msixCap_ + 2) & pci::kMsiXEnable);
    // MSI-X takes precedence when both are enabled, as in signalMsi. Without per-vector masking
    // the capability has no pending bits to look at.
    if (msiCap_ != 0 && spec_.msiPerVectorMask && !msixOn) {
      const uint32_t pendingOffset = msiCap_ + (spec_.msi64 ? 0x14 : 0x10);
      uint32_t pending = config32(pendingOffset);
      for (uint32_t n = 0; n < spec_.msiVectors; ++n) {
        uint64_t address;
        uint32_t data;
        if ((pending >> n & 1) && msiMessageLocked(n, address, data)) {
          pending &= ~(1u << n);
          messages.emplace_back(address, data);
        }
      }
      std::memcpy(&config_[pendingOffset], &pending, 4);
    }
  }
  // Sent after the lock is released: delivery takes the bus lock and raises interrupts, whose
  // handlers may access this function again.
  for (const auto& [address, data] : messages) bus_.deliverMessage(address, data);
}

uint64_t PciFunctionModel::barAddressLocked(uint32_t bar) const {
  const PciBarSpec& b = spec_.bars[bar];
  const uint32_t low = config32(pci::kBar0 + 4 * bar);
  if (b.io) return low & 0xFFFCu;
  uint64_t address = low & ~0xFu;
  if (b.is64) address |= uint64_t(config32(pci::kBar0 + 4 * bar + 4)) << 32;
  return address;
}

// The address at which the BAR is decoded at present, 0 while it is not. It can differ from the
// register, for example when decoding is off or another device holds the range.
uint64_t PciFunctionModel::barAddress(uint32_t bar) {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  return bar < 6 ? decode_[bar].address : 0;
}

void PciFunctionModel::releaseDecodeLocked(uint32_t bar) {
  Decode& d = decode_[bar];
  if (d.memory != 0) DeviceWindows::release(d.memory);
  if (d.io != 0) ports_.release(d.io);
  d.memory = 0;
  d.io = 0;
  d.address = 0;
}

// Brings the claimed ranges in line with the command register and the BARs. A failed claim leaves
// the decoded address at 0, so the next configuration write tries again. Sizing a BAR while
// decoding is on moves its window too: all ones written to a 32-bit memory BAR of 0x4000 bytes
// gives address 0xFFFFC000.
void PciFunctionModel::updateDecodeLocked() {
  const uint16_t command = config16(pci::kCommand);
  for (uint32_t i = 0; i < 6; ++i) {
    const PciBarSpec& b = spec_.bars[i];
    if (b.size == 0) continue;
    const bool enabled = command & (b.io ? pci::kCommandIo : pci::kCommandMemory);
    const uint64_t address = enabled ? barAddressLocked(i) : 0;
    Decode& d = decode_[i];
    if (address == d.address && (d.memory != 0 || d.io != 0)) continue;
    releaseDecodeLocked(i);
    // Address 0 stands for not decoded, so a BAR programmed to 0 gets no window even with decoding
    // enabled.
    if (address == 0) continue;
    // A range that overlaps another device's stays undecoded, as a bus
    // conflict would leave it unusable.
    if (b.io) {
      if (address + b.size > 0x10000) continue;
      d.io = ports_.claim(
          uint16_t(address), uint32_t(b.size),
          [this, i](uint16_t port, unsigned width) { return uint32_t(readBar(i, port - barAddress(i), width)); },
          [this, i](uint16_t port, unsigned width, uint32_t value) { writeBar(i, port - barAddress(i), width, value); });
      if (d.io != 0) d.address = address;
    } else {
      d.memory = DeviceWindows::claim(
          address, b.size, [this, i](uint64_t offset, unsigned width) { return readBar(i, offset, width); },
          [this, i](uint64_t offset, unsigned width, uint64_t value) { writeBar(i, offset, width, value); });
      if (d.memory != 0) d.address = address;
    }
  }
}

bool PciFunctionModel::inMsixTable(uint32_t bar, uint64_t offset) const {
  return spec_.msixEntries != 0 && bar == spec_.msixBar && offset >= spec_.msixTableOffset &&
         offset < spec_.msixTableOffset + uint64_t(spec_.msixEntries) * pci::kMsiXEntrySize;
}

bool PciFunctionModel::inMsixPba(uint32_t bar, uint64_t offset) const {
  return spec_.msixEntries != 0 && bar == spec_.msixBar && offset >= spec_.msixPbaOffset &&
         offset < spec_.msixPbaOffset + msixPba_.size() * 8;
}

// Reads that begin in the MSI-X table or pending bits are answered here and do not reach the
// device's handler. The handler is copied under the lock and called without it, so it may call
// signalMsi. A BAR without a read handler reads as 0.
uint64_t PciFunctionModel::readBar(uint32_t bar, uint64_t offset, unsigned width) {
  DeviceWindows::ReadHandler handler;
  {
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    detail::BriefLockGuard guard(lock_);
    if (inMsixTable(bar, offset) || inMsixPba(bar, offset)) {
      uint64_t value = 0;
      for (unsigned i = 0; i < width; ++i) {
        const uint64_t at = offset + i;
        uint8_t byte = 0;
        if (inMsixTable(bar, at)) {
          const uint64_t rel = at - spec_.msixTableOffset;
          byte = uint8_t(msixTable_[rel / 4] >> (8 * (rel % 4)));
        } else if (inMsixPba(bar, at)) {
          const uint64_t rel = at - spec_.msixPbaOffset;
          byte = uint8_t(msixPba_[rel / 8] >> (8 * (rel % 8)));
        }
        value |= uint64_t(byte) << (8 * i);
      }
      return value;
    }
    handler = decode_[bar].read;
  }
  return handler ? handler(offset, width) : 0;
}

void PciFunctionModel::writeBar(uint32_t bar, uint64_t offset, unsigned width, uint64_t value) {
  DeviceWindows::WriteHandler handler;
  Messages messages;
  {
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    detail::BriefLockGuard guard(lock_);
    if (inMsixTable(bar, offset)) {
      for (unsigned i = 0; i < width; ++i) {
        const uint64_t at = offset + i;
        if (!inMsixTable(bar, at)) break;
        const uint64_t rel = at - spec_.msixTableOffset;
        uint32_t& word = msixTable_[rel / 4];
        const uint32_t shift = 8 * (rel % 4);
        word = (word & ~(0xFFu << shift)) | uint32_t((value >> (8 * i)) & 0xFF) << shift;
      }
      // Only the mask bit of vector control is writable; the address keeps
      // its dword alignment.
      for (uint32_t n = 0; n < spec_.msixEntries; ++n) {
        msixTable_[n * 4] &= ~3u;
        msixTable_[n * 4 + 3] &= pci::kMsiXVectorMasked;
      }
      // The entry of the first byte is enough: the table is 8-aligned with 16-byte entries, so an
      // aligned access of up to 8 bytes stays within one.
      const uint32_t entry = uint32_t((offset - spec_.msixTableOffset) / pci::kMsiXEntrySize);
      uint64_t address;
      uint32_t data;
      if ((msixPba_[entry / 64] >> (entry % 64) & 1) && msixMessageLocked(entry, address, data)) {
        msixPba_[entry / 64] &= ~(1ull << (entry % 64));
        messages.emplace_back(address, data);
      }
    } else if (inMsixPba(bar, offset)) {
      return;  // read-only
    } else {
      handler = decode_[bar].write;
    }
  }
  for (const auto& [address, data] : messages) bus_.deliverMessage(address, data);
  if (handler) handler(offset, width, value);
}

// Takes effect at the next access without a new claim, because the windows call readBar and
// writeBar, which look the handlers up. A bar out of range makes at() throw.
void PciFunctionModel::setBarHandlers(uint32_t bar, DeviceWindows::ReadHandler read,
                                      DeviceWindows::WriteHandler write) {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  decode_.at(bar).read = std::move(read);
  decode_.at(bar).write = std::move(write);
}

bool PciFunctionModel::msixEntryMaskedLocked(uint32_t index) const {
  return msixTable_[index * 4 + 3] & pci::kMsiXVectorMasked;
}

// Builds the message of a table entry, or returns false while the enable bit, the function mask,
// the entry's mask or disabled bus mastering holds it back. The caller must have checked that the
// function has MSI-X and that index is below msixEntries.
bool PciFunctionModel::msixMessageLocked(uint32_t index, uint64_t& address, uint32_t& data) const {
  const uint16_t control = config16(msixCap_ + 2);
  if (!(control & pci::kMsiXEnable) || (control & pci::kMsiXFunctionMask) || msixEntryMaskedLocked(index) ||
      !(config16(pci::kCommand) & pci::kCommandBusMaster))
    return false;
  address = msixTable_[index * 4] | uint64_t(msixTable_[index * 4 + 1]) << 32;
  data = msixTable_[index * 4 + 2];
  return true;
}

// The vectors share one address and data value, and a masked or disabled vector gives false. The
// driver may enable fewer vectors than offered but not more: with 4 offered (code 2) and 32
// requested (code 5), enabled is 2 and count is 4.
bool PciFunctionModel::msiMessageLocked(uint32_t index, uint64_t& address, uint32_t& data) const {
  const uint16_t control = config16(msiCap_ + 2);
  const uint32_t capable = (control >> pci::kMsiMultipleCapableShift) & 7;
  const uint32_t enabled = std::min<uint32_t>((control >> pci::kMsiMultipleEnableShift) & 7, capable);
  // With count 4, message data 0x4050 and index 3, the data sent is 0x4053.
  const uint32_t count = 1u << enabled;
  if (!(control & pci::kMsiEnable) || index >= count || !(config16(pci::kCommand) & pci::kCommandBusMaster))
    return false;
  if (spec_.msiPerVectorMask) {
    const uint32_t mask = config32(msiCap_ + (spec_.msi64 ? 0x10 : 0x0C));
    if (mask >> index & 1) return false;
  }
  address = config32(msiCap_ + 4);
  uint16_t messageData;
  if (spec_.msi64) {
    address |= uint64_t(config32(msiCap_ + 8)) << 32;
    messageData = config16(msiCap_ + 12);
  } else {
    messageData = config16(msiCap_ + 8);
  }
  // The function puts the vector number into the low bits that Multiple
  // Message Enable gives it.
  data = (messageData & ~(count - 1)) | index;
  return true;
}

// Signals interrupt index by the mechanism the driver has enabled: MSI-X first, then MSI, else the
// INTx line, which has index 0 alone. True means that a message was sent or that the line is
// asserted and not disabled; false means that the interrupt was held back or dropped.
bool PciFunctionModel::signalMsi(uint32_t index) {
  uint64_t address = 0;
  uint32_t data = 0;
  bool line = false;
  {
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    detail::BriefLockGuard guard(lock_);
    const bool msix = msixCap_ != 0 && (config16(msixCap_ + 2) & pci::kMsiXEnable);
    const bool msi = msiCap_ != 0 && (config16(msiCap_ + 2) & pci::kMsiEnable);
    if (msix) {
      if (index >= spec_.msixEntries) return false;
      if (!msixMessageLocked(index, address, data)) {
        // Kept until writeConfig or writeBar finds the entry deliverable. Signals repeated in the
        // meantime merge into one message.
        msixPba_[index / 64] |= 1ull << (index % 64);
        return false;
      }
    } else if (msi) {
      if (!msiMessageLocked(index, address, data)) {
        const uint16_t control = config16(msiCap_ + 2);
        const uint32_t count = 1u << std::min<uint32_t>((control >> 4) & 7, (control >> 1) & 7);
        // Without per-vector masking there is no place to record the interrupt, so it is dropped,
        // as is a vector beyond the enabled count.
        if (spec_.msiPerVectorMask && index < count) {
          const uint32_t pendingOffset = msiCap_ + (spec_.msi64 ? 0x14 : 0x10);
          const uint32_t pending = config32(pendingOffset) | 1u << index;
          std::memcpy(&config_[pendingOffset], &pending, 4);
        }
        return false;
      }
    } else {
      if (index != 0 || spec_.interruptPin == 0) return false;
      const bool wasAsserted = intx_;
      // Recorded even while INTx is disabled, so that the status register shows the interrupt to a
      // driver that polls.
      intx_ = true;
      if (config16(pci::kCommand) & pci::kCommandInterruptDisable) return false;
      // The sink hears of changes in level, so a repeat while the line is asserted reports success
      // without a second call.
      line = !wasAsserted;
      if (!line) return true;
    }
  }
  if (line) {
    bus_.lineChanged(config_[pci::kInterruptLine], true);
    return true;
  }
  bus_.deliverMessage(address, data);
  return true;
}

bool PciFunctionModel::msixPending(uint32_t index) {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  return index < spec_.msixEntries && (msixPba_[index / 64] >> (index % 64) & 1);
}

// The sink is told if the line was asserted and not disabled, which mirrors signalMsi. Calling
// this with the line already down does nothing.
void PciFunctionModel::deassertIntx() {
  bool wasAsserted;
  uint8_t line;
  {
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    std::lock_guard guard(lock_);
    wasAsserted = intx_ && !(config16(pci::kCommand) & pci::kCommandInterruptDisable);
    intx_ = false;
    line = config_[pci::kInterruptLine];
  }
  if (wasAsserted) bus_.lineChanged(line, false);
}

bool PciFunctionModel::intxAsserted() {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  return intx_;
}

// ---- the bus ------------------------------------------------------------------------

PciBus::PciBus(Machine& machine, const std::vector<PciDeviceSpec>& devices, uint64_t ecamBase)
    : machine_(machine), ecamBase_(ecamBase) {
  for (const PciDeviceSpec& spec : devices) {
    if (function(spec.bus, spec.device, spec.function) != nullptr)
      throw std::invalid_argument("pci: two functions in one slot");
    functions_.push_back(std::make_unique<PciFunctionModel>(*this, machine.ports(), spec));
    lastBus_ = std::max<uint32_t>(lastBus_, spec.bus);
  }
  for (const auto& f : functions_) {
    const PciDeviceSpec& s = f->spec();
    if (s.function == 0) continue;
    // Software looks at functions 1 to 7 only if function 0 carries the multi-function bit. It is
    // set in a second pass, since function 0 may be listed after the others.
    if (PciFunctionModel* first = function(s.bus, s.device, 0)) first->setMultiFunction();
  }
  ports_ = machine.ports().claim(
      pci::kConfigAddressPort, 8, [this](uint16_t port, unsigned width) { return portRead(port, width); },
      [this](uint16_t port, unsigned width, uint32_t value) { portWrite(port, width, value); });
  if (ports_ == 0) throw std::logic_error("pci: the configuration ports are taken");
  // 256 buses of 1 MiB. The offset holds bus, device, function and register from bits 20, 15, 12
  // and 0 on: 0x219040 is bus 2, device 3, function 1, register 0x40.
  ecam_ = DeviceWindows::claim(
      ecamBase_, 256ull << 20,
      [this](uint64_t offset, unsigned width) -> uint64_t {
        const auto b = uint32_t(offset >> 20), d = uint32_t(offset >> 15 & 31), f = uint32_t(offset >> 12 & 7);
        const auto o = uint32_t(offset & 0xFFF);
        if (width == 8)
          return readConfig(b, d, f, o, 4) | uint64_t(readConfig(b, d, f, o + 4, 4)) << 32;
        return readConfig(b, d, f, o, width);
      },
      [this](uint64_t offset, unsigned width, uint64_t value) {
        const auto b = uint32_t(offset >> 20), d = uint32_t(offset >> 15 & 31), f = uint32_t(offset >> 12 & 7);
        const auto o = uint32_t(offset & 0xFFF);
        if (width == 8) {
          writeConfig(b, d, f, o, 4, uint32_t(value));
          writeConfig(b, d, f, o + 4, 4, uint32_t(value >> 32));
          return;
        }
        writeConfig(b, d, f, o, width, uint32_t(value));
      });
  if (ecam_ == 0) {
    // The destructor does not run for a constructor that throws, so the ports claimed above are
    // given back here.
    machine.ports().release(ports_);
    throw std::logic_error("pci: the configuration area overlaps another device");
  }
}

// The ways into configuration space are closed first, and the functions are destroyed after that,
// releasing their own BAR ranges.
PciBus::~PciBus() {
  DeviceWindows::release(ecam_);
  machine_.ports().release(ports_);
  functions_.clear();
}

// Finds modelled functions; foreign ones are not in this list and give nullptr. Takes no lock: the
// constructor fills the list and the destructor empties it.
PciFunctionModel* PciBus::function(uint32_t bus, uint32_t device, uint32_t function) {
  for (const auto& f : functions_) {
    const PciDeviceSpec& s = f->spec();
    if (s.bus == bus && s.device == device && s.function == function) return f.get();
  }
  return nullptr;
}

namespace {
uint32_t slotKey(uint32_t bus, uint32_t device, uint32_t function) { return bus << 8 | device << 3 | function; }
}  // namespace

// Puts caller-supplied handlers at a slot. A slot with a modelled function is refused, while an
// earlier foreign entry at the slot is replaced.
bool PciBus::attachForeign(uint32_t bus, uint32_t device, uint32_t function, ForeignFunction handlers) {
  if (this->function(bus, device, function) != nullptr) return false;
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  foreign_[slotKey(bus, device, function)] = std::move(handlers);
  if (bus > lastBus_) lastBus_ = bus;
  return true;
}

// A configuration access that has already copied its handler can still call it after this returns,
// so what the handler uses must outlive that call.
void PciBus::detachForeign(uint32_t bus, uint32_t device, uint32_t function) {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  foreign_.erase(slotKey(bus, device, function));
}

bool PciBus::present(uint32_t bus, uint32_t device, uint32_t function) {
  if (this->function(bus, device, function) != nullptr) return true;
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  return foreign_.count(slotKey(bus, device, function)) != 0;
}

// Foreign handlers are looked up first, then the modelled functions; an empty slot reads as ones,
// which tells a bus scan that nothing is there. The handler is copied and lock_ released before
// the call, so it may use the bus itself.
uint32_t PciBus::readConfig(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, unsigned width) {
  {
    std::unique_lock guard(lock_);
    auto it = foreign_.find(slotKey(bus, device, function));
    if (it != foreign_.end()) {
      auto read = it->second.read;
      guard.unlock();
      return read(offset, width);
    }
  }
  PciFunctionModel* f = this->function(bus, device, function);
  return f != nullptr ? f->readConfig(offset, width) : onesOf(width);
}

void PciBus::writeConfig(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, unsigned width,
                         uint32_t value) {
  {
    std::unique_lock guard(lock_);
    auto it = foreign_.find(slotKey(bus, device, function));
    if (it != foreign_.end()) {
      auto write = it->second.write;
      guard.unlock();
      write(offset, width, value);
      return;
    }
  }
  if (PciFunctionModel* f = this->function(bus, device, function)) f->writeConfig(offset, width, value);
}

// The address port selects a register and the data ports transfer it. With 0x80021940 stored, a
// 2-byte read at the data port plus 2 reads register 0x42 of bus 2, device 3, function 1. This way
// reaches the first 256 bytes alone.
uint32_t PciBus::portRead(uint16_t port, unsigned width) {
  uint32_t address;
  {
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    std::lock_guard guard(lock_);
    address = address_;
  }
  if (port < pci::kConfigDataPort) {
    return port == pci::kConfigAddressPort && width == 4 ? address : onesOf(width);
  }
  if (!(address & pci::kConfigEnable)) return onesOf(width);
  return readConfig(address >> 16 & 0xFF, address >> 11 & 0x1F, address >> 8 & 7,
                    (address & 0xFC) + (port - pci::kConfigDataPort), width);
}

void PciBus::portWrite(uint16_t port, unsigned width, uint32_t value) {
  if (port < pci::kConfigDataPort) {
    // Only a dword access reaches the address register; narrower ones go to
    // other chipset registers that share these ports.
    if (port == pci::kConfigAddressPort && width == 4) {
      detail::DeviceAccess access;  // a task holding the lock is not preempted
      std::lock_guard guard(lock_);
      address_ = value & 0x80FFFFFCu;
    }
    return;
  }
  uint32_t address;
  {
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    std::lock_guard guard(lock_);
    address = address_;
  }
  if (!(address & pci::kConfigEnable)) return;
  writeConfig(address >> 16 & 0xFF, address >> 11 & 0x1F, address >> 8 & 7,
              (address & 0xFC) + (port - pci::kConfigDataPort), width, value);
}

void PciBus::setRemapper(Remapper remapper) {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  remapper_ = std::move(remapper);
}

void PciBus::setLineSink(LineSink sink) {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  lineSink_ = std::move(sink);
}

void PciBus::lineChanged(uint8_t line, bool asserted) {
  LineSink sink;
  {
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    std::lock_guard guard(lock_);
    sink = lineSink_;
  }
  if (sink) sink(line, asserted);
}

// Turns a device's message write into interrupts. The address names the destination and the data
// the vector: 0xFEE01000 with data 0x0051 is vector 0x51 in fixed mode for APIC id 1. An address
// outside the interrupt range is written to memory, or dropped if memory does not hold it.
void PciBus::deliverMessage(uint64_t address, uint32_t data) {
  if ((address & pci::kInterruptAddressMask) != pci::kInterruptAddressBase) {
    // An ordinary memory write of the device.
    if (void* target = machine_.memory().toKernel(address); target != nullptr && address + 4 <= machine_.memory().size())
      std::memcpy(target, &data, 4);
    return;
  }
  Remapper remapper;
  {
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    std::lock_guard guard(lock_);
    remapper = remapper_;
  }
  uint8_t vector = uint8_t(data);
  uint32_t destination = uint32_t(address >> 12) & 0xFF;
  bool logical = address & (1u << 2);
  uint32_t mode = (data >> 8) & 7;
  // The mode of processor 0 stands for the whole machine.
  const bool x2 = machine_.cpu(0).apic().x2ApicMode();
  if (address & (1u << 4)) {
    // Remappable format: the handle names an entry of the remapping table.
    uint32_t handle = uint32_t(address >> 5 & 0x7FFF) | uint32_t(address >> 2 & 1) << 15;
    // Bit 3 says that the data holds a subhandle: address 0xFEE00118 carries handle 8, and data 3
    // makes it entry 11.
    if (address & (1u << 3)) handle += data & 0xFFFF;
    std::optional<Remapped> entry = remapper ? remapper(handle) : std::nullopt;
    if (!entry) {
      detail::DeviceAccess access;  // a task holding the lock is not preempted
      std::lock_guard guard(lock_);
      deliveries_.push_back({address, data, UINT32_MAX, 0});
      return;
    }
    vector = entry->vector;
    // In xAPIC mode the entry keeps the 8-bit id in bits 8 to 15, so 0x0300 is id 3. In x2APIC
    // mode the whole field is the id.
    destination = x2 ? entry->destination : (entry->destination >> 8) & 0xFF;
    logical = false;
    mode = 0;
  }
  std::vector<Cpu*> targets;
  for (size_t i = 0; i < machine_.cpuCount(); ++i) {
    Cpu& cpu = machine_.cpu(i);
    bool selected;
    if (!logical) {
      // The broadcast id is 0xFF, or 0xFFFFFFFF where the destination has 32 bits, which takes
      // both x2APIC mode and a remapped message.
      selected = destination == (x2 && address & (1u << 4) ? 0xFFFFFFFFu : 0xFFu) || cpu.apicId() == destination;
    } else {
      const uint32_t ldr = cpu.apic().readRegister(apic::kLdr);
      if (x2) {
        // Cluster in the upper half, member bit in the lower: LDR 0x00010002 is matched by
        // destination 0x12.
        selected = (destination >> 4) == (ldr >> 16) && (destination & ldr & 0xF);
      } else if ((cpu.apic().readRegister(apic::kDfr) >> 28) == 0xF) {
        // Flat model with a bit per processor: destination 0x06 selects LDR 0x02000000 and
        // 0x04000000.
        selected = (ldr >> 24) & destination;
      } else {
        // Cluster model: the high four bits must be equal and the low four share a bit, so
        // destination 0x13 selects LDR 0x12000000.
        selected = (destination >> 4) == (ldr >> 28) && (destination & (ldr >> 24) & 0xF);
      }
    }
    if (selected) targets.push_back(&cpu);
  }
  {
    // Recorded before the interrupt is raised: whoever sees the interrupt
    // sees its message.
    detail::DeviceAccess access;  // a task holding the lock is not preempted
    std::lock_guard guard(lock_);
    deliveries_.push_back({address, data, targets.empty() ? UINT32_MAX : targets.front()->apicId(), vector});
  }
  for (Cpu* cpu : targets) {
    // Mode 4 is NMI and has no use for the vector. Fixed (0) and lowest priority (1) are treated
    // alike, raising the vector on each selected processor; other modes raise nothing.
    if (mode == 4) {
      cpu->apic().requestNmi();
    } else if (mode == 0 || mode == 1) {
      cpu->raiseInterrupt(vector);
    }
  }
}

std::vector<PciBus::Delivery> PciBus::deliveries() {
  detail::DeviceAccess access;  // a task holding the lock is not preempted
  std::lock_guard guard(lock_);
  return deliveries_;
}

}  // namespace machine
