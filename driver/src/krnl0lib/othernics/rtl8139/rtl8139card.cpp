/*
 * Brings the controller from an unknown state to one its adapter can configure, and owns the
 * receive ring memory. initLink() runs the sequence: identify and reset the chip, read the address
 * from the EEPROM, reset the PHY, then wait for link. The row found by identification is kept in
 * chipIndex and steers later clock handling. Register methods use regs unchecked, so the caller
 * must make sure it is not null.
 */
#include "krnl0lib/othernics/rtl8139/rtl8139card.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/debuglog.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/othernics/realtekmulticast.h"
#include "krnl0lib/othernics/realtekwindow.h"
#include "krnl0lib/othernics/rtl8139/rtl8139regs.h"

namespace QXC {

using namespace rtl8139;

namespace {
constexpr const char* kSource = "rtl8139";
}  // namespace

// Row 0 also stands for a chip that is not identified. The RTL-8139C+ row is
// the controller's own identification (QEMU's model presents it).
const Rtl8139Card::ChipRow Rtl8139Card::kChips[] = {
    {"RTL-8139", 0x40000000, kFlagClockHalt},
    {"RTL-8139 rev K", 0x60000000, kFlagClockHalt},
    {"RTL-8139A", 0x70000000, kFlagClockHalt},
    {"RTL-8139A rev G", 0x70800000, kFlagClockHalt},
    {"RTL-8139B", 0x78000000, kFlagClearExtras},
    {"RTL-8130", 0x7C000000, kFlagClearExtras},
    {"RTL-8139C", 0x74000000, kFlagClearExtras},
    {"RTL-8100", 0x78800000, kFlagClearExtras},
    {"RTL-8100B/8139D", 0x74400000, kFlagClockHalt | kFlagClearExtras},
    {"RTL-8101", 0x74C00000, kFlagClearExtras},
    {"RTL-8139C+", 0x74800000, kFlagClearExtras},
};
// Counted here because the header declares the table without a size.
const uint32_t Rtl8139Card::kChipCount = sizeof(kChips) / sizeof(kChips[0]);

Rtl8139Card::Rtl8139Card(PciNode* node, const NetAdapterConfig* options)
    : regs(_rtlRegisterWindow(node, 1)), node(node), options(options) {}

bool Rtl8139Card::identifyChip() {
  // A halted clock must run before the chip is questioned. Before the first identification
  // chipIndex is 0, whose row carries the flag, so the write is made then too.
  if ((kChips[chipIndex].flags & kFlagClockHalt) != 0) regs->write8(kClockHalt, kClockRun);
  const uint32_t r = regs->read32(kTxConfig);
  if (r == kNoChip) {
    _reportError(kChipNotResponding, "Chip not responding, ignoring board", kSource, __LINE__);
    return false;
  }
  // TxConfig also carries transmit settings; the mask leaves the identification alone, so
  // 0x74800570 becomes 0x74800000.
  const uint32_t id = r & kIdentificationMask;
  for (uint32_t i = 0; i < kChipCount; ++i) {
    if (kChips[i].identification == id) {
      chipIndex = i;
      break;
    }
  }
  // Reached both when nothing matched and when row 0 itself matched, so 0x40000000 is refused like
  // an unlisted value.
  if (chipIndex == 0) {
    _reportError(kUnknownChip, "Unknown chip version", kSource, __LINE__);
    return false;
  }
  _log("Realtek NIC Adapter chipset id (%d) == '%s'", int(id), kChips[chipIndex].name);
  const uint32_t flags = kChips[chipIndex].flags;
  // Rows 1 to 3 take the Config1 change directly; the later rows need the configuration registers
  // unlocked around it.
  if (chipIndex < 4) {
    regs->write8(kConfig1, uint8_t(regs->read8(kConfig1) & 0xFC));
  } else {
    regs->write8(kEepromControl, kConfigUnlock);
    const uint8_t c = regs->read8(kConfig1);
    uint8_t n = c;
    if ((flags & kFlagClearExtras) != 0 && (n & 0x10) != 0) n = uint8_t(n & ~0x10);
    n |= 0x01;
    // Written only on a change: with the extras flag, 0x10 becomes 0x01, while 0x01 stays and is
    // skipped.
    if (n != c) regs->write8(kConfig1, n);
    regs->write8(kConfig3, uint8_t(regs->read8(kConfig3) & 0xCF));
    if ((flags & kFlagClearExtras) != 0) {
      const uint8_t c4 = regs->read8(kConfig4);
      if ((c4 & 0x04) != 0) regs->write8(kConfig4, uint8_t(c4 & ~0x04));
    }
    regs->write8(kEepromControl, kConfigLock);
  }
  softReset();
  return true;
}

// Returns after the poll limit even if the bit is still set; callers are not told.
void Rtl8139Card::softReset() {
  regs->write8(kCommand, kCommandReset);
  for (int32_t i = 0; i < kResetPolls; ++i) {
    _delay(kResetPollDelay);
    if ((regs->read8(kCommand) & kCommandReset) == 0) break;
  }
}

void Rtl8139Card::_eepromWrite(uint8_t value) { regs->write8(kEepromControl, value); }

// The word must be below 64, since a higher bit would alter the read opcode above the 6-bit
// address.
uint16_t Rtl8139Card::readEeprom(uint32_t word) {
  const uint8_t selected = kEepromProgram | kEepromSelect;
  // Select goes from low to high here, which starts a new EEPROM command.
  _eepromWrite(kEepromProgram);
  _eepromWrite(selected);
  const uint32_t command = kEepromRead | word;
  for (int bit = kEepromCommandBits - 1; bit >= 0; --bit) {
    const uint8_t data = ((command >> bit) & 1) != 0 ? kEepromDataIn : 0;
    // The data bit is set up with the clock low and then held while it rises, because the EEPROM
    // samples on the rising edge. Bits go out highest first.
    _eepromWrite(uint8_t(selected | data));
    _eepromWrite(uint8_t(selected | data | kEepromClock));
  }
  _eepromWrite(selected);
  uint16_t value = 0;
  for (int bit = 0; bit < kEepromWordBits; ++bit) {
    _eepromWrite(uint8_t(selected | kEepromClock));
    // Data out is bit 0 of the register, so it joins the value without a shift; the first bit read
    // ends up as bit 15.
    value = uint16_t(value << 1 | (regs->read8(kEepromControl) & kEepromDataOut));
    _eepromWrite(selected);
  }
  _eepromWrite(kEepromDone);
  return value;
}

// The address is written to addressOut before the link is tried, so it is filled even when the
// link then fails.
int32_t Rtl8139Card::initLink(uint8_t* addressOut) {
  if (!identifyChip()) return kIdentifyFailed;
  for (uint32_t w = 0; w < 3; ++w) {
    const uint16_t value = readEeprom(kEepromMacWord + w);
    // Each word holds two address bytes, low byte first: 0x5452 gives 0x52, 0x54.
    addressOut[2 * w] = uint8_t(value);
    addressOut[2 * w + 1] = uint8_t(value >> 8);
  }
  regs->write8(kEepromControl, kConfigUnlock);
  regs->write16(kPhyControl, kPhyReset);
  regs->write8(kEepromControl, kConfigLock);
  // Autonegotiation is restarted only after the reset bit clears or the rounds run out, as a PHY
  // still in reset would lose the request.
  for (int32_t i = 0; i < kPhyResetPolls && (regs->read16(kPhyControl) & kPhyReset) != 0; ++i) _delay(kPhyResetDelay);
  regs->write8(kEepromControl, kConfigUnlock);
  regs->write16(kPhyControl, kPhyAutonegRestart);
  regs->write8(kEepromControl, kConfigLock);
  for (int32_t i = 0; i < kLinkPolls; ++i) {
    if (isLinkUp()) return 0;
    _delay(kLinkPollDelay);
  }
  // Without this option a missing link is no failure: open() succeeds and a later link-change
  // interrupt reports the cable.
  if (options != nullptr && options->flags[NetAdapterConfig::kRequireLink] != 0) {
    return _reportError(kLinkNotEstablished, "Link could not be established! Cable connected? Link LED on?", kSource,
                        __LINE__);
  }
  return 0;
}

// Only PHY registers with a counterpart in the window are served; others, such as the identifiers
// 2 and 3, read as 0.
uint16_t Rtl8139Card::readPhyRegister(uint32_t n) {
  switch (n) {
    case 0: return regs->read16(kPhyControl);
    case 1: return regs->read16(kPhyStatus);
    case 4: return regs->read16(kPhyAdvertise);
    case 5: return regs->read16(kPhyPartner);
    case 6: return regs->read16(kPhyExpansion);
    default: return 0;
  }
}

bool Rtl8139Card::writeMulticastFilter(const uint8_t (*addresses)[6], int count) {
  uint32_t words[2];
  // If no hash can be made, the filter registers keep their old contents.
  if (!_realtekMulticastHash(addresses, count, words)) return false;
  regs->write32(kMar0, words[0]);
  regs->write32(kMar4, words[1]);
  return true;
}

bool Rtl8139Card::isLinkUp() { return (regs->read16(kPhyStatus) & kPhyLinkUp) != 0; }

// Call freeRing() before allocating again, or the earlier memory is lost.
bool Rtl8139Card::allocateRing() {
  ringMemory = Memory::allocDevice(nullptr, node != nullptr ? node->dmaAdapter : nullptr, kRingMemoryBytes);
  if (ringMemory == nullptr) return false;
  // Rounds up by at most 7 bytes: an address ending in 4 moves to the next one ending in 8.
  // ringMemory keeps the original pointer for the release, and the physical address is taken from
  // the aligned one.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(ringMemory) + kRingAlignment - 1) & ~uintptr_t(kRingAlignment - 1);
  rxRing = reinterpret_cast<uint8_t*>(start);
  ringPhysical = uint64_t(PhysicalAddress::init(rxRing).QuadPart);
  return true;
}

// May be called without a ring. The controller must no longer be receiving when one exists.
void Rtl8139Card::freeRing() {
  if (ringMemory != nullptr) Memory::free(nullptr, ringMemory);
  ringMemory = nullptr;
  rxRing = nullptr;
  ringPhysical = 0;
}

}  // namespace QXC
