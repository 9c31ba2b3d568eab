/*
 * Drives I/O APICs through a register window in which one register selects an index and another
 * carries the data. IoApics maps a window for each chip the firmware reports, builds an IoApic on
 * it and later unmaps it. The IoApic constructor settles the id, the entry count and whether
 * registers read back; readEntry obeys that verdict, writeEntry does not. Select and data form one
 * shared pair, so the chip's lock is held across both accesses.
 */
#include "hw/ioapic.h"

#include "cpl/errorreport.h"
#include "cpl/string.h"
#include "hw/memory.h"
#include "hw/sysreg.h"
#include "hw/debuglog.h"
#include "machine/mmio.h"

namespace QXC {
namespace {
constexpr const char* kSourceFile = "hw\\ioapic";
// Returned by the registry reader for a value that is missing or no DWORD.
constexpr int kAbsent = 0x7FFFFFFF;

int baseDword(const char* name, int defaultValue) {
  return _readModuleDword(_string<char>("Base"), _string<char>(name), &defaultValue);
}
}  // namespace

IoApic::IoApic(IoApics* owner, int32_t firmwareId, volatile uint8_t* registers)
    : _HwComponent<IoApics>(owner), window(registers) {
  apicId = _read(ioapic::kIdRegister) >> 24;
  // The field holds the highest input number, not the count: 0x00170020 gives 0x17 + 1 = 24
  // entries.
  entryCount = ((_read(ioapic::kVersionRegister) >> 16) & 0xFF) + 1;
  auto id = uint32_t(firmwareId);
  // With firmware id 0, a correct id and a dead register both read as 0, so no test is possible
  // and the chip counts as readable.
  if (firmwareId == 0) {
    _logWarning("Cannot test IoApic for readability!");
    readable = 1;
    return;
  }
  int test = baseDword("TestIoApicId", kAbsent);
  if (test == 0) {
    readable = 1;
    if (apicId == 0) apicId = id;
    return;
  }
  if (apicId != 0) {
    readable = 1;
    return;
  }
  // The id reads 0 although the firmware names another. After writing that id, any nonzero value
  // read back proves the chip readable and is kept, even if it differs from what was written.
  if (baseDword("WriteIoApicId", 1) != 0) {
    _write(ioapic::kIdRegister, id << 24);
    uint32_t back = _read(ioapic::kIdRegister) >> 24;
    if (back != 0) {
      readable = 1;
      apicId = back;
      return;
    }
  }
  apicId = id;
  readable = 0;
  _logWarning("IoApic seems not to be readable!");
}

uint32_t IoApic::_read(uint8_t index) {
  bool took = lock.request();
  machine::writeRegister8(window + ioapic::kSelect, index);
  uint32_t value = machine::readRegister32(window + ioapic::kData);
  if (took) lock.release();
  return value;
}

void IoApic::_write(uint8_t index, uint32_t value) {
  bool took = lock.request();
  machine::writeRegister8(window + ioapic::kSelect, index);
  machine::writeRegister32(window + ioapic::kData, value);
  if (took) lock.release();
}

bool IoApic::writeEntry(uint32_t input, uint32_t low, uint32_t high) {
  if (input >= entryCount) return false;
  // Each input takes two registers: input 3 has its low half at 0x16 and its high half at 0x17.
  auto index = uint8_t(ioapic::kRedirection + 2 * input);
  bool took = lock.request();
  // Masked first, so that the entry never fires half written.
  machine::writeRegister8(window + ioapic::kSelect, index);
  machine::writeRegister32(window + ioapic::kData, ioapic::kMasked);
  machine::writeRegister8(window + ioapic::kSelect, uint8_t(index + 1));
  machine::writeRegister32(window + ioapic::kData, high);
  // The low half goes last because it carries the mask bit; the high half is then already in place
  // when the entry goes live.
  machine::writeRegister8(window + ioapic::kSelect, index);
  machine::writeRegister32(window + ioapic::kData, low);
  if (took) lock.release();
  return true;
}

bool IoApic::readEntry(uint32_t input, uint32_t* low, uint32_t* high) {
  if (!readable || input >= entryCount) return false;
  auto index = uint8_t(ioapic::kRedirection + 2 * input);
  bool took = lock.request();
  machine::writeRegister8(window + ioapic::kSelect, index);
  *low = machine::readRegister32(window + ioapic::kData);
  machine::writeRegister8(window + ioapic::kSelect, uint8_t(index + 1));
  *high = machine::readRegister32(window + ioapic::kData);
  if (took) lock.release();
  return true;
}

IoApics::IoApics(HwComponent* hardware, Bios* bios) : _HwComponent<HwComponent>(hardware), bios_(bios) {}

IoApics::~IoApics() { unprepare(); }

int32_t IoApics::prepare() {
  int32_t n = bios_->getIoApicCount();
  for (int32_t i = 0; i < n; ++i) {
    auto* window = static_cast<volatile uint8_t*>(
        Memory::mapPhysical(bios_->getIoApicAddress(i), ioapic::kWindowLength));
    // Chips appended before the failure stay in the list until unprepare releases them.
    if (window == nullptr) return _reportError(QXERROR_NO_MEMORY, "Failed to map IoApic.", kSourceFile, __LINE__);
    ioApics.append(new IoApic(this, bios_->getIoApicId(i), window));
    count = ioApics.count;
  }
  return 0;
}

void IoApics::unprepare() {
  for (int32_t i = 0; i < ioApics.count; ++i) {
    IoApic* chip = *ioApics.at(i);
    // The chip does not unmap its own window, so this happens while chip->window can still be
    // read.
    _unmapPhysical(const_cast<uint8_t*>(chip->window), ioapic::kWindowLength);
    delete chip;
  }
  ioApics.clear();
  count = 0;
}

}  // namespace QXC
