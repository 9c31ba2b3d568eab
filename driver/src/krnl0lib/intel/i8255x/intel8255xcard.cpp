/*
 * Drives an Intel 8255x controller through its registers by polling, with one small DMA block
 * shared by the self test and the action commands. allocateBlock must come first, since the
 * configure, address and multicast methods write their parameters into the single command block
 * and hand it to executeAction, which starts it and polls its status word. Because that block is
 * reused, one action has to finish before the next is filled in. searchPhy has to run before
 * configureController, because the PHY address and duplex it records select bytes of the
 * configuration. Polls are bounded, so a silent controller ends in a failure or default value
 * rather than a hang.
 */
#include "krnl0lib/intel/i8255x/intel8255xcard.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "kernel/tasksync.h"
#include "krnl0lib/intel/i8255x/i8255xregs.h"

#include <cstring>

namespace QXC {

using namespace i8255x;

namespace {
constexpr const char* kSource = "src/krnl0lib/i8255x";
// _delay counts in units of 100 ns, so a wait of 20 microseconds becomes 200 units.
constexpr int64_t kUnitsPerMicrosecond = 10;

uint16_t _get16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }
void _put16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}
void _put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

// The controller reads the command block by DMA: the words it reads must be
// in memory before the command that starts it.
volatile uint16_t* _word(uint8_t* at) { return reinterpret_cast<volatile uint16_t*>(at); }

}  // namespace

void _i8255xWait(uint32_t microseconds) { _delay(int64_t(microseconds) * kUnitsPerMicrosecond); }

// A null node leaves csr null, and the register methods may not be called then.
Intel8255xCard::Intel8255xCard(PciNode* node) : csr(node != nullptr ? node->bars[0] : nullptr), node(node) {
  phy.csr = csr;
  phy.phyAddress = kPhyNotSearched;
  // In field order this sets the transmit FIFO limit to 8 and memory write invalidate to 1, so
  // configuration byte 1 becomes 0 << 4 | 8 = 0x08 and byte 3 becomes 1.
  parameters = {0, 8, 0, 0, 0, 0, 1};
}

uint16_t Intel8255xCard::statusWord() { return csr->read16(kScbStatus); }
uint8_t Intel8255xCard::commandByte() { return csr->read8(kScbCommand); }
void Intel8255xCard::setMask(uint8_t mask) { csr->write8(kScbMask, mask); }
void Intel8255xCard::writePort(uint32_t value) { csr->write32(kPort, value); }

// The lock is taken anew on each try, so a waiting caller does not keep others out while the
// controller is busy. True means the command was written, not that it was accepted; waitForAccept
// tells that.
bool Intel8255xCard::issueCommand(uint8_t command, uint32_t pointer, bool withPointer) {
  for (int32_t i = 0; i < kCommandIssueTries; ++i) {
    _SpinGuard guard(commandLock);
    if (commandByte() != 0) continue;
    if (withPointer) csr->write32(kScbPointer, pointer);
    csr->write8(kScbCommand, command);
    return true;
  }
  _reportError(QXERROR_TIMEOUT, "Controller busy timeout", kSource, __LINE__);
  return false;
}

// Polls for about 0.6 s (60001 reads, 10 microseconds apart). It reports no error itself, which
// leaves the message to the caller.
bool Intel8255xCard::waitForAccept() {
  for (int32_t i = 0; i < kAcceptReads; ++i) {
    if (commandByte() == 0) return true;
    _i8255xWait(kAcceptInterval);
  }
  return false;
}

// Only the value 10 in the top two bits counts: 0x80 is active, while a suspended unit (0x40) is
// not.
bool Intel8255xCard::commandUnitActive() { return (statusByte() & kCommandUnitStateMask) == kCommandUnitActive; }

bool Intel8255xCard::executeAction() {
  uint8_t* cb = areas.commandBlock;
  // The block holds a single command, so it must also end the list: configure (2) becomes 0x8002.
  _word(cb + 2)[0] = uint16_t(_get16(cb + 2) | kCommandEndOfList);
  // The old status has to go before the start, or the poll below would take the previous command's
  // completion for this one's.
  _word(cb)[0] = 0;
  if (commandUnitActive()) return false;
  if (!issueCommand(kCuStart, uint32_t(areas.commandBlockPhysical), true) || !waitForAccept()) return false;
  int32_t i = 0;
  // Waits at most 3000 x 10 microseconds, about 30 ms.
  for (; i < kCompletionChecks && (_word(cb)[0] & kStatusComplete) == 0; ++i) _i8255xWait(kCompletionInterval);
  if ((_word(cb)[0] & kStatusComplete) == 0) {
    _reportError(QXERROR_TIMEOUT, "Command execution timeout", kSource, __LINE__);
    return false;
  }
  const uint16_t causes = uint16_t(statusWord() & kCauseMask);
  if (causes != 0) csr->write16(kScbStatus, causes);
  // Completion and success are separate bits: 0xA000 is a success, 0x8000 alone a command that
  // finished with an error.
  if ((_word(cb)[0] & kStatusOk) == 0) {
    _reportError(kCommandFailed, "Command execution failed", kSource, __LINE__);
    return false;
  }
  return true;
}

bool Intel8255xCard::configureController(bool promiscuous) {
  const bool serial = phy.phyAddress == kPhyNone;
  // The first byte is the length of the table itself. With an MII PHY and promiscuous mode, byte
  // 15 is 0x48 | 0x01 = 0x49; byte 19 becomes 0xC0 only for a full-duplex PHY at address 0.
  const uint8_t bytes[kConfigureBytes] = {
      kConfigureBytes,
      uint8_t(parameters.rxFifoLimit << 4 | parameters.txFifoLimit),
      0x00,
      parameters.memoryWriteInvalidate,
      parameters.rxDmaCount,
      parameters.txDmaCount,
      0x18,
      0x00,
      uint8_t(serial ? 0x00 : 0x01),  // MII or the 503 serial interface
      0x00,
      0x2E,
      0x00,
      0x60,
      0x00,
      0xF2,
      uint8_t((serial ? 0xC8 : 0x48) | (promiscuous ? 0x01 : 0x00)),
      0x00,
      0x40,
      0xF2,
      uint8_t(phy.phyAddress == 0 && phy.duplex == 2 ? 0xC0 : 0x80),
      0x3F,
      0x05,
  };
  if (!waitForAccept()) {
    _reportError(kConfigWriteFailed, "Could not write config", kSource, __LINE__);
    return false;
  }
  uint8_t* cb = areas.commandBlock;
  std::memcpy(cb + kActionParameters, bytes, sizeof bytes);
  _put32(cb + 4, kLinkNone);
  _put16(cb + 2, kActionConfigure);
  return executeAction();
}

bool Intel8255xCard::setIndividualAddress(const uint8_t* address) {
  uint8_t* cb = areas.commandBlock;
  if (cb == nullptr) return false;
  std::memcpy(cb + kActionParameters, address, 6);
  _put32(cb + 4, kLinkNone);
  _put16(cb + 2, kActionIndividualAddress);
  // Checks once without waiting: a command still pending in the SCB fails the call at once.
  if (commandByte() != 0) {
    _reportError(kMacAddressFailed, "Could not set Mac address", kSource, __LINE__);
    return false;
  }
  return executeAction();
}

bool Intel8255xCard::loadMulticastList(const uint8_t (*addresses)[6], int count) {
  uint8_t* cb = areas.commandBlock;
  if (cb == nullptr) return false;
  // Clamps the count to the list's room: -1 gives 0 and 40 gives 32, so surplus addresses are
  // dropped silently.
  const int copied = count < 0 ? 0 : count > kMaxMulticastAddresses ? kMaxMulticastAddresses : count;
  for (int i = 0; i < copied; ++i) std::memcpy(cb + kMulticastAddressesOffset + 6 * i, addresses[i], 6);
  // The field holds bytes, not entries: three addresses give 18. The addresses follow directly
  // behind it at offset 10.
  _put16(cb + kActionParameters, uint16_t(6 * copied));
  _put32(cb + 4, kLinkNone);
  _put16(cb, 0);
  _put16(cb + 2, kActionMulticastList);
  if (!waitForAccept()) return false;
  // executeAction refuses to start while the command unit is active, for instance with transmits,
  // so this waits up to about 4 s for it to leave that state.
  for (int32_t i = 0; i < kIdleChecks; ++i) {
    if (!commandUnitActive()) return executeAction();
    _i8255xWait(kIdleInterval);
  }
  _reportError(kMulticastFailed, "Could not set multicast list", kSource, __LINE__);
  return false;
}

void Intel8255xCard::softwareReset() {
  writePort(kPortReset);
  _i8255xWait(kResetWait);
  // Masked once the reset has settled, so interrupts stay off until a caller unmasks them.
  setMask(kMaskAll);
}

bool Intel8255xCard::selfTest() {
  uint8_t* area = areas.selfTest;
  volatile uint32_t* words = reinterpret_cast<volatile uint32_t*>(area);
  // Both words start out with failing values, so a controller that writes nothing back cannot
  // pass.
  words[0] = 0;
  words[1] = 0xFFFFFFFF;
  // The function code sits in the low four bits of the address, which is why the area must be
  // 16-byte aligned.
  writePort(uint32_t(areas.selfTestPhysical) | kPortSelfTest);
  _i8255xWait(kSelfTestWait);
  return words[0] != 0 && words[1] == 0;
}

// ---- MDI and PHY ------------------------------------------------------------------

uint16_t Intel8255xCard::mdiRead(uint32_t reg, uint32_t address) {
  // Reading register 1 of PHY 1 writes 1 << 16 | 0x41 << 21 = 0x08210000.
  csr->write32(kMdiControl, reg << kMdiRegisterShift | (address | kMdiReadFlag) << kMdiAddressShift);
  _i8255xWait(kMdiInterval);
  for (int32_t i = 0; i < kMdiPolls; ++i) {
    const uint32_t value = csr->read32(kMdiControl);
    if ((value & kMdiReady) != 0) return uint16_t(value & kMdiData);
    _i8255xWait(kMdiInterval);
  }
  return 0;
}

void Intel8255xCard::mdiWrite(uint32_t address, uint16_t value) {
  csr->write32(kMdiControl, (address | kMdiWriteFlag) << kMdiAddressShift | value);
  _i8255xWait(kMdiInterval);
  for (int32_t i = 0; i < kMdiPolls && (csr->read32(kMdiControl) & kMdiReady) == 0; ++i) _i8255xWait(kMdiInterval);
}

uint16_t Intel8255xCard::phyStatus(uint32_t address) {
  mdiRead(kPhyStatus, address);
  return mdiRead(kPhyStatus, address);
}

// Addresses 32 (no MII PHY) and 255 (not searched) give false without touching the bus.
bool Intel8255xCard::phyLinkUp() {
  return phy.phyAddress < kPhyNone && (phyStatus(phy.phyAddress) & kPhyLinkUp) != 0;
}

void Intel8255xCard::isolate(uint32_t address, bool wait) {
  for (uint32_t other = 0; other < uint32_t(kPhyAddresses); ++other) {
    if (other == address) continue;
    // Replaces the whole control register, so the other PHYs lose their remaining settings too.
    mdiWrite(other, kPhyIsolate);
    _i8255xWait(kIsolateWait);
  }
  mdiWrite(address, uint16_t(mdiRead(kPhyControl, address) & ~kPhyIsolate));
  if ((phyStatus(address) & kPhyLinkUp) != 0) return;
  mdiWrite(address, uint16_t(mdiRead(kPhyControl, address) | kPhyRestartAutoneg));
  _i8255xWait(kAutonegWait);
  if (!wait) return;
  // Up to 35 polls of 100 ms, so a waiting call can block for about 3.5 s.
  for (int32_t i = 0; i < kAutonegPolls; ++i) {
    if ((phyStatus(address) & (kPhyExtendedCaps | kPhyRemoteFault)) != 0) return;
    _i8255xWait(kAutonegInterval);
  }
}

bool Intel8255xCard::searchPhy() {
  if (phy.phyAddress == kPhyNone) {
    phy.speed = 10;
    phy.duplex = 1;
    return true;
  }
  if (phy.phyAddress < kPhyNone) {
    const uint16_t control = mdiRead(kPhyControl, phy.phyAddress);
    const uint16_t status = phyStatus(phy.phyAddress);
    if (control != kNoPhy && (control != 0 || status != 0)) {
      mdiRead(kPhyControl, phy.phyAddress);
      phyStatus(phy.phyAddress);
    }
    setUpPhy();
    return true;
  }
  int32_t answering = -1;
  for (uint32_t i = 0; i < uint32_t(kPhyAddresses); ++i) {
    // The usual addresses first: 1, then 0, then the rest.
    const uint32_t address = i == 0 ? 1 : i == 1 ? 0 : i;
    const uint16_t control = mdiRead(kPhyControl, address);
    const uint16_t status = phyStatus(address);
    // All ones means nothing drove the bus. Zero in both registers also covers mdiRead's timeout
    // value.
    if (control == kNoPhy || (control == 0 && status == 0)) continue;
    // The first PHY that answers is kept as the fallback in case none has a link.
    if (answering < 0) answering = int32_t(address);
    isolate(address, true);
    mdiRead(kPhyControl, address);
    if ((phyStatus(address) & kPhyLinkUp) != 0) {
      phy.phyAddress = address;
      setUpPhy();
      return true;
    }
  }
  // With no PHY at all, the search settles on the serial interface instead of failing.
  if (answering < 0) {
    phy.phyAddress = kPhyNone;
    phy.speed = 10;
    phy.duplex = phy.forcedDuplex != 0 ? phy.forcedDuplex : 1;
    return true;
  }
  phy.phyAddress = uint32_t(answering);
  // The loop left the last answering PHY connected. If 1 and 0 both answered, 1 is isolated by now
  // and has to be reconnected here.
  isolate(phy.phyAddress, false);
  mdiRead(kPhyControl, phy.phyAddress);
  phyStatus(phy.phyAddress);
  setUpPhy();
  return true;
}

void Intel8255xCard::setUpPhy() {
  const uint32_t a = phy.phyAddress;
  phy.phyId = uint32_t(mdiRead(kPhyId2, a)) << 16 | mdiRead(kPhyId1, a);
  // These defaults stand when the link is down or negotiation gives no usable result.
  phy.speed = 10;
  phy.duplex = 1;
  if ((phyStatus(a) & kPhyLinkUp) == 0) return;
  // Drops the revision in bits 16-19, so 0x015302A8 matches the entry 0x015002A8.
  const uint32_t model = phy.phyId & ~kPhyIdRevisionMask;
  for (uint32_t id : kPhyIdsWithStatusRegister) {
    if (model != id) continue;
    const uint16_t s = mdiRead(kPhySpecificStatus, a);
    phy.speed = (s & kPhySpecific100) != 0 ? 100 : 10;
    phy.duplex = (s & kPhySpecificFull) != 0 ? 2 : 1;
    return;
  }
  const uint16_t partner = mdiRead(kPhyPartner, a);
  if ((partner & kPhyPartnerAbilities) == 0 || (mdiRead(kPhyStatus, a) & kPhyAutonegStatus) == 0) return;
  // Only abilities both sides offer count. Partner 0x1E0 and own 0x0E1 leave 0x0E0: 100 Mbit, but
  // half duplex, because the 100 half bit outranks 10 full.
  const uint16_t f = uint16_t(partner & mdiRead(kPhyAdvertise, a));
  phy.speed = (f & kPhyAbility100) != 0 ? 100 : 10;
  const bool full =
      (f & kPhyAbility100T4) == 0 && ((f & kPhyAbility100Full) != 0 ||
                                      ((f & kPhyAbility10Full) != 0 && (f & kPhyAbility100Half) == 0));
  phy.duplex = full ? 2 : 1;
}

// ---- EEPROM -----------------------------------------------------------------------

void Intel8255xCard::_eepromBits(uint32_t value, uint32_t bits, uint16_t& control) {
  // Sends the highest bit first, so opcode 6 goes out as 1, 1, 0. Data is set up while the clock
  // is low and held through the pulse.
  for (uint32_t bit = bits; bit-- > 0;) {
    control = (value >> bit & 1) != 0 ? uint16_t(control | kEeDataIn) : uint16_t(control & ~kEeDataIn);
    csr->write16(kEepromControl, control);
    _i8255xWait(kEepromBitWait);
    csr->write16(kEepromControl, uint16_t(control | kEeClock));
    _i8255xWait(kEepromBitWait);
    csr->write16(kEepromControl, control);
    _i8255xWait(kEepromBitWait);
  }
  control = uint16_t(control & ~(kEeClock | kEeDataIn));
  csr->write16(kEepromControl, control);
}

uint16_t Intel8255xCard::readEeprom(uint32_t word) {
  uint16_t control = uint16_t((csr->read16(kEepromControl) & kEeKeepMask) | kEeChipSelect);
  csr->write16(kEepromControl, control);
  _eepromBits(kEeReadOpcode, kEeOpcodeBits, control);
  // Six address bits reach words 0 to 63; higher bits of the argument are not sent.
  _eepromBits(word, kEeAddressBits, control);
  uint16_t value = 0;
  for (uint32_t bit = 0; bit < kEeDataBits; ++bit) {
    csr->write16(kEepromControl, uint16_t(control | kEeClock));
    _i8255xWait(kEepromBitWait);
    // Samples while the clock is high and shifts left, as the highest bit arrives first.
    value = uint16_t(value << 1 | ((csr->read16(kEepromControl) & kEeDataOut) != 0 ? 1 : 0));
    control = uint16_t(control & ~(kEeClock | kEeDataIn));
    csr->write16(kEepromControl, control);
    _i8255xWait(kEepromBitWait);
  }
  // Dropping chip select and pulsing the clock once more ends the access, so the next read starts
  // with a new opcode.
  control = uint16_t(control & ~(kEeChipSelect | kEeDataIn));
  csr->write16(kEepromControl, control);
  csr->write16(kEepromControl, uint16_t(control | kEeClock));
  _i8255xWait(kEepromBitWait);
  csr->write16(kEepromControl, control);
  _i8255xWait(kEepromBitWait);
  return value;
}

// ---- the DMA block ----------------------------------------------------------------

bool Intel8255xCard::allocateBlock() {
  block = Memory::allocDevice(nullptr, node != nullptr ? node->dmaAdapter : nullptr, kBlockBytes);
  if (block == nullptr) return false;
  std::memset(block, 0, kBlockBytes);
  // Rounds up to 16 bytes, for example 0x1008 to 0x1010. block keeps the unrounded pointer, which
  // freeBlock needs.
  const uintptr_t first =
      (reinterpret_cast<uintptr_t>(block) + kAreaAlignment - 1) & ~uintptr_t(kAreaAlignment - 1);
  uint8_t* base = reinterpret_cast<uint8_t*>(first);
  const uint64_t physical = uint64_t(PhysicalAddress::init(base).QuadPart);
  areas.selfTest = base + kSelfTestOffset;
  areas.selfTestPhysical = physical + kSelfTestOffset;
  areas.commandBlock = base + kCommandBlockOffset;
  areas.commandBlockView = areas.commandBlock;
  areas.commandBlockPhysical = physical + kCommandBlockOffset;
  return true;
}

// The controller must be quiet before this, as it reaches the block by DMA. Clearing areas makes
// later address and multicast calls return false, and a second call does nothing more.
void Intel8255xCard::freeBlock() {
  if (block != nullptr) Memory::free(nullptr, block);
  block = nullptr;
  areas = {};
}

}  // namespace QXC
