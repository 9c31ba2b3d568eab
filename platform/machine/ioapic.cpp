/*
 * Answers accesses to a 0x100-byte device window as an indirect register file: a write to offset
 * 0x00 selects a register, and offset 0x10 reads or writes the selected one. The constructor
 * claims the window with callbacks into read() and write(), and the destructor releases it. lock_
 * keeps the selection, the table and the write log consistent across threads.
 */
#include "machine/ioapic.h"

namespace machine {

IoApicModel::IoApicModel(Options options)
    : options_(options),
      idRegister_(options.idReadsZero ? 0 : uint32_t(options.id) << 24),
      table_(options.entries, 1ull << 16) {
  token_ = DeviceWindows::claim(
      options.address, 0x100, [this](uint64_t offset, unsigned) { return read(offset); },
      [this](uint64_t offset, unsigned, uint64_t value) { write(offset, uint32_t(value)); });
}

IoApicModel::~IoApicModel() { DeviceWindows::release(token_); }

uint32_t IoApicModel::registerValue(uint8_t index) {
  if (index == 0) return idRegister_;
  // The highest input number goes in bits 16 and up: 24 entries give 0x170020.
  if (index == 1) return (options_.entries - 1) << 16 | 0x20;
  if (index == 2) return 0;
  // Two registers per entry, even for the low half: index 0x13 is the high half of entry 1.
  if (index >= 0x10 && uint32_t(index - 0x10) / 2 < options_.entries) {
    uint64_t e = table_[(index - 0x10) / 2];
    return (index & 1) ? uint32_t(e >> 32) : uint32_t(e);
  }
  return 0xFFFFFFFF;
}

uint64_t IoApicModel::read(uint64_t offset) {
  std::lock_guard guard(lock_);
  if (offset == 0x00) return select_;
  if (offset == 0x10) return registerValue(select_);
  return 0xFFFFFFFF;
}

void IoApicModel::write(uint64_t offset, uint32_t value) {
  std::lock_guard guard(lock_);
  if (offset == 0x00) {
    select_ = uint8_t(value);
    return;
  }
  if (offset != 0x10) return;
  // Logged before decoding, so writes that change nothing appear too.
  writes_.push_back({select_, value});
  if (select_ == 0) {
    if (!options_.ignoresIdWrites) idRegister_ = value & 0xFF000000u;
  } else if (select_ >= 0x10 && uint32_t(select_ - 0x10) / 2 < options_.entries) {
    uint64_t& e = table_[(select_ - 0x10) / 2];
    if (select_ & 1)
      e = (e & 0xFFFFFFFFull) | uint64_t(value) << 32;
    else
      e = (e & ~0xFFFFFFFFull) | (value & ~(1u << 12 | 1u << 14));  // status bits read-only
  }
}

uint64_t IoApicModel::entry(uint32_t input) {
  std::lock_guard guard(lock_);
  return table_.at(input);
}

std::vector<IoApicModel::Write> IoApicModel::writes() {
  std::lock_guard guard(lock_);
  return writes_;
}

}  // namespace machine
