// Register accessors over an I/O port range or a mapped memory range.
#include "kernel/pcinode.h"

#include "machine/instructions.h"
#include "machine/mmio.h"

namespace QXC {

// Accepts null. The gate reference is given back first, because the pointer to it lies in the
// block being freed.
void _freeHwAccess(HwAccess* access) {
  if (access == nullptr) return;
  if (access->gate != nullptr) access->gate->release();
  _freeBlock(access);
}

namespace {

// Through the gate while it is open; a closed gate reads all ones and drops
// writes, so that a driver racing the node's stop never reaches an unmapped
// range.
template <typename Value, typename Access>
Value _readGated(HwAccess* self, Access access) {
  // An accessor without a gate goes straight to the hardware.
  if (self->gate == nullptr) return access();
  // The cast narrows the complement back to the width asked for: 0xFF for a byte, 0xFFFF for a
  // word. Callers can't tell this from a register that really holds all ones.
  if (!self->gate->enter()) return Value(~Value(0));
  const Value value = access();
  // Every successful enter is paired with one leave, after the hardware access is done; leaving
  // earlier would let the range go away under the access.
  self->gate->leave();
  return value;
}

// The write counterpart of _readGated, with the same enter and leave pairing; the caller gets no
// sign that a write was dropped.
template <typename Access>
void _writeGated(HwAccess* self, Access access) {
  if (self->gate == nullptr) return access();
  if (!self->gate->enter()) return;
  access();
  self->gate->leave();
}

}  // namespace

// ---- I/O ports ------------------------------------------------------------------------

HwAccess* IoPortAccess::create(uint64_t start, uint32_t bytes, int32_t width) {
  // Zero bytes and a width of -1 mean "as in this accessor", while start is passed on as given.
  // The new accessor also takes this one's gate, so both close together.
  auto* access = new IoPortAccess(start, bytes == 0 ? length : bytes, width == -1 ? stride : width);
  access->_takeGate(gate);
  return access;
}

// The index counts registers of the accessor's stride, not bytes: with stride 4, index 3 reads the
// port at base + 12. A stride other than 1, 2 or 4 reads as 0 without touching the hardware.
uint32_t IoPortAccess::read(uint32_t index) {
  return _readGated<uint32_t>(this, [&]() -> uint32_t {
    switch (stride) {
      case 1: return machine::inb(uint16_t(base + index));
      case 2: return machine::inw(uint16_t(base + 2 * uint64_t(index)));
      case 4: return machine::inl(uint16_t(base + 4 * uint64_t(index)));
      default: return 0;
    }
  });
}

// Scales the index as read does and cuts the value to the stride: with stride 1, 0x1234 writes
// 0x34. An unsupported stride writes nothing.
void IoPortAccess::write(uint32_t index, uint32_t value) {
  _writeGated(this, [&] {
    switch (stride) {
      case 1: machine::outb(uint16_t(base + index), uint8_t(value)); break;
      case 2: machine::outw(uint16_t(base + 2 * uint64_t(index)), uint16_t(value)); break;
      case 4: machine::outl(uint16_t(base + 4 * uint64_t(index)), value); break;
      default: break;
    }
  });
}

// The sized accessors from here on take a byte offset and ignore the stride, so read32 with offset
// 4 is the second doubleword whatever the accessor's width.
uint8_t IoPortAccess::read8(uint32_t offset) {
  return _readGated<uint8_t>(this, [&] { return machine::inb(_port(offset)); });
}
void IoPortAccess::write8(uint32_t offset, uint8_t value) {
  _writeGated(this, [&] { machine::outb(_port(offset), value); });
}
uint16_t IoPortAccess::read16(uint32_t offset) {
  return _readGated<uint16_t>(this, [&] { return machine::inw(_port(offset)); });
}
void IoPortAccess::write16(uint32_t offset, uint16_t value) {
  _writeGated(this, [&] { machine::outw(_port(offset), value); });
}
uint32_t IoPortAccess::read32(uint32_t offset) {
  return _readGated<uint32_t>(this, [&] { return machine::inl(_port(offset)); });
}
void IoPortAccess::write32(uint32_t offset, uint32_t value) {
  _writeGated(this, [&] { machine::outl(_port(offset), value); });
}

// ---- memory ---------------------------------------------------------------------------

HwAccess* MemoryAccess::create(uint64_t start, uint32_t bytes, int32_t width) {
  // Follows the same defaults as the port version: zero bytes and width -1 inherit, and the gate
  // is shared with the new accessor.
  auto* access = new MemoryAccess(start, bytes == 0 ? length : bytes, width == -1 ? stride : width);
  access->_takeGate(gate);
  return access;
}

// Index 3 with stride 2 reads at byte offset 6. The product is formed in 64 bits, so a large index
// doesn't wrap at 32 bits before it reaches _at.
uint32_t MemoryAccess::read(uint32_t index) {
  return _readGated<uint32_t>(this, [&]() -> uint32_t {
    switch (stride) {
      case 1: return machine::readRegister8(_at(index));
      case 2: return machine::readRegister16(_at(2 * uint64_t(index)));
      case 4: return machine::readRegister32(_at(4 * uint64_t(index)));
      default: return 0;
    }
  });
}

// The value is cut to the stride before the store, so the upper bits are lost for strides 1 and 2.
void MemoryAccess::write(uint32_t index, uint32_t value) {
  _writeGated(this, [&] {
    switch (stride) {
      case 1: machine::writeRegister8(_at(index), uint8_t(value)); break;
      case 2: machine::writeRegister16(_at(2 * uint64_t(index)), uint16_t(value)); break;
      case 4: machine::writeRegister32(_at(4 * uint64_t(index)), value); break;
      default: break;
    }
  });
}

// Byte offsets again, independent of the stride; the width of the bus access is fixed by the
// method, which matters for registers that react to their access size.
uint8_t MemoryAccess::read8(uint32_t offset) {
  return _readGated<uint8_t>(this, [&] { return machine::readRegister8(_at(offset)); });
}
void MemoryAccess::write8(uint32_t offset, uint8_t value) {
  _writeGated(this, [&] { machine::writeRegister8(_at(offset), value); });
}
uint16_t MemoryAccess::read16(uint32_t offset) {
  return _readGated<uint16_t>(this, [&] { return machine::readRegister16(_at(offset)); });
}
void MemoryAccess::write16(uint32_t offset, uint16_t value) {
  _writeGated(this, [&] { machine::writeRegister16(_at(offset), value); });
}
uint32_t MemoryAccess::read32(uint32_t offset) {
  return _readGated<uint32_t>(this, [&] { return machine::readRegister32(_at(offset)); });
}
void MemoryAccess::write32(uint32_t offset, uint32_t value) {
  _writeGated(this, [&] { machine::writeRegister32(_at(offset), value); });
}
// One 64-bit register access under a single gate entry, not two 32-bit halves.
uint64_t MemoryAccess::read64(uint32_t offset) {
  return _readGated<uint64_t>(this, [&] { return machine::readRegister64(_at(offset)); });
}
void MemoryAccess::write64(uint32_t offset, uint64_t value) {
  _writeGated(this, [&] { machine::writeRegister64(_at(offset), value); });
}

}  // namespace QXC
