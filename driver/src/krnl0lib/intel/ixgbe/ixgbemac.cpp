/*
 * Brings an 82599, X540 or X550 controller up to passing packets, and reads its counters and
 * clocks. openSequence() is the main path: it masks interrupts, lets the family's class create its
 * PHY and other helpers, allocates one queue each way, then runs reset(), start(), configure() and
 * phaseTwo() in that order, ending at the first error. Later steps rely on earlier ones: reset()
 * uses the table sizes that createComponents() sets. The family classes override the steps that
 * differ. Resources shared with firmware or the other port are claimed with acquireSwFw() and
 * given back with releaseSwFw().
 */
#include "krnl0lib/intel/ixgbe/ixgbemac.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/intel/ixgbe/ixgberegs.h"

#include <cstring>

namespace QXC {

using namespace ixgbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/ixgbe/ixgbemac";

struct IdRow {
  int32_t type;
  uint16_t id;
};
// The type numbers double as indexes into kTypeNames: id 0x1528 gives 2, which prints as X540.
const IdRow kDeviceIds[] = {
    {1, 0x000C}, {1, 0x0470}, {1, 0x10F7}, {1, 0x10F8}, {1, 0x10F9}, {1, 0x10FB}, {1, 0x10FC},
    {1, 0x11A9}, {1, 0x1507}, {1, 0x1514}, {1, 0x1517}, {1, 0x151C}, {1, 0x1529}, {1, 0x152A},
    {1, 0x154A}, {1, 0x154D}, {1, 0x154F}, {1, 0x1557}, {1, 0x17D0}, {1, 0x1F72},
    {2, 0x1528}, {2, 0x1560},
    {3, 0x1563}, {3, 0x15D1},
};
// The X550's name is not in the controller table of the open log; it is
// printed as its family's name.
const char* const kTypeNames[] = {"UNDEFINED", "82599", "X540", "X550"};

constexpr int kHwSemaphoreLooks = 2000, kSwFwTries = 200, kMasterPolls = 800, kResetPolls = 100, kX540ResetPolls = 10,
              kSecRxPolls = 40;
constexpr uint32_t kRarHigh = 16;
}  // namespace

int32_t _ixgbeMacTypeOf(uint16_t deviceId) {
  for (const IdRow& row : kDeviceIds) {
    if (row.id == deviceId) return row.type;
  }
  return kIXGbeUndefined;
}

const char* _ixgbeMacTypeName(int32_t type) {
  return type >= 0 && type <= kIXGbeX550 ? kTypeNames[type] : kTypeNames[0];
}

// node must be non-null with bar 0 mapped, which the adapter's open() checks first. node,
// adapterId and configuration are borrowed pointers and have to outlive this object.
IXGbeMac::IXGbeMac(PciNode* node, int32_t type, uint16_t deviceId, const IXGbeConfig* configuration,
                   uint32_t interruptFlags)
    : registers(node->bars[0]),
      adapterId(&node->parcelId),
      node(node),
      deviceId(deviceId),
      type(type),
      interruptFlags(interruptFlags),
      configuration(configuration) {}

IXGbeMac::~IXGbeMac() {
  delete i2c;
  delete eeprom;
  _replacePhy(nullptr);
  rxQueues[0].reset();
  txQueues[0].reset();
}

// phy is the owner and sfp at most an alias of the same object, so sfp is cleared whenever phy
// changes and is never deleted itself. _createPhy() therefore sets sfp after calling this. A null
// argument just removes the current PHY.
void IXGbeMac::_replacePhy(IXGbePhy* created) {
  delete phy;
  phy = created;
  sfp = nullptr;
}

uint32_t IXGbeMac::phySemaphoreMask() {
  return (rd(registers, STATUS) & STATUS_LAN_ID_1) ? kSwFwPhy1 : kSwFwPhy0;
}

// ---- semaphores ----------------------------------------------------------------------

bool IXGbeMac::_hardwareSemaphore() {
  bool free = false;
  // Reading SWSM takes the SMBI bit when it was clear, so the read that finds it free is also the
  // one that acquires it. The wait is at most 2000 looks 50 microseconds apart, about 100 ms.
  for (int i = 0; i < kHwSemaphoreLooks && !free; ++i) {
    free = (rd(registers, SWSM) & SWSM_SMBI) == 0;
    if (!free) _delay(50 * kMicrosecond);
  }
  if (!free) {
    // A holder that went away: take the semaphore back once.
    wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_BOTH);
    flush(registers);
    _delay(50 * kMicrosecond);
    if (rd(registers, SWSM) & SWSM_SMBI) return false;
  }
  for (int i = 0; i < kHwSemaphoreLooks; ++i) {
    // SWESMBI arbitrates against firmware. The bit sticks only when it is granted, so it is
    // written and then read back.
    wr(registers, SWSM, rd(registers, SWSM) | SWSM_SWESMBI);
    if (rd(registers, SWSM) & SWSM_SWESMBI) return true;
    _delay(50 * kMicrosecond);
  }
  // Giving up releases both bits; otherwise the SMBI taken above would keep blocking other
  // software.
  wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_BOTH);
  return false;
}

void IXGbeMac::_freeHardwareSemaphore() { wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_BOTH); }

// Claims the resources in mask. Firmware's bits sit five places above the software ones, so mask
// 0x2 is free when both 0x2 and 0x40 are clear. The hardware semaphore guards only this check and
// the write; the claim itself is the bit left in SW_FW_SYNC. A busy resource is retried up to 200
// times with 5 ms sleeps, and the hardware semaphore is dropped between tries so that the owner
// can get in to release.
bool IXGbeMac::acquireSwFw(uint32_t mask) {
  for (int tries = 0; tries < kSwFwTries; ++tries) {
    if (!_hardwareSemaphore()) return false;
    const uint32_t sync = rd(registers, SW_FW_SYNC);
    if ((sync & (mask | mask << 5)) == 0) {
      wr(registers, SW_FW_SYNC, sync | mask);
      _freeHardwareSemaphore();
      return true;
    }
    _freeHardwareSemaphore();
    flush(registers);
    _sleep(5 * kMillisecond);
  }
  return false;
}

void IXGbeMac::releaseSwFw(uint32_t mask) {
  (void)_hardwareSemaphore();
  // Only the caller's bits are cleared; those of other owners in the same register are written
  // back.
  wr(registers, SW_FW_SYNC, rd(registers, SW_FW_SYNC) & ~mask);
  _freeHardwareSemaphore();
  flush(registers);
}

// Takes two locks in turn, SMBI in SWSM and the semaphore bit in SW_FW_SYNC, each by a read that
// finds it clear. On true the caller holds both and must call _freeX540().
bool IXGbeMacX540::_hardwareSemaphoreX540() {
  bool free = false;
  for (int i = 0; i < kHwSemaphoreLooks && !free; ++i) {
    free = (rd(registers, SWSM) & SWSM_SMBI) == 0;
    if (!free) _delay(50 * kMicrosecond);
  }
  if (!free) return false;
  for (int i = 0; i < kHwSemaphoreLooks; ++i) {
    if ((rd(registers, SW_FW_SYNC) & SW_FW_SYNC_SEMAPHORE) == 0) return true;
    _delay(50 * kMicrosecond);
  }
  wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_SMBI);
  wr(registers, SW_FW_SYNC, rd(registers, SW_FW_SYNC) & ~SW_FW_SYNC_SEMAPHORE);
  flush(registers);
  return false;
}

void IXGbeMacX540::_freeX540() {
  wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_SMBI);
  wr(registers, SW_FW_SYNC, rd(registers, SW_FW_SYNC) & ~SW_FW_SYNC_SEMAPHORE);
  flush(registers);
}

bool IXGbeMacX540::acquireSwFw(uint32_t mask) {
  // The bits that count as held by someone else: firmware's, five places up and left out for the
  // flash, plus 0x10 when the EEPROM is wanted.
  const uint32_t others = (mask == kSwFwEeprom ? 0x10 : 0) | (mask != kSwFwFlash ? mask << 5 : 0);
  for (int tries = 0; tries < kSwFwTries; ++tries) {
    if (!_hardwareSemaphoreX540()) return false;
    const uint32_t sync = rd(registers, SW_FW_SYNC);
    if ((sync & (mask | others)) == 0) {
      wr(registers, SW_FW_SYNC, sync | mask);
      _freeX540();
      _sleep(5 * kMillisecond);
      return true;
    }
    _freeX540();
    _sleep(5 * kMillisecond);
  }
  if (mask == kSwFwFlash) return false;
  // The last look, under the hardware semaphore (reading the register takes it).
  if (!_hardwareSemaphoreX540()) return false;
  const uint32_t sync = rd(registers, SW_FW_SYNC);
  _freeX540();
  // Only our own stale bit is left: the resource is ours already.
  if ((sync & others) == 0) return true;
  // Firmware or the other port still holds it: taking it over would let two
  // agents drive the same bus, so the acquisition fails.
  return false;
}

void IXGbeMacX540::releaseSwFw(uint32_t mask) {
  (void)_hardwareSemaphoreX540();
  wr(registers, SW_FW_SYNC, rd(registers, SW_FW_SYNC) & ~mask);
  _freeX540();
  _sleep(5 * kMillisecond);
}

// ---- stop, reset, addresses ----------------------------------------------------------

void IXGbeMac::stopController() {
  // Receive goes off first and the interrupts are masked. The queues are then flushed and given 2
  // ms before bus mastering is disabled.
  wr(registers, RXCTRL, 0);
  wr(registers, EIMC, 0xFFFFFFFF);
  (void)rd(registers, EICR);
  for (uint32_t n = 0; n < txQueueCount; ++n) wr(registers, TXDCTL(n), QUEUE_SOFTWARE_FLUSH);
  for (uint32_t n = 0; n < rxQueueCount; ++n) {
    wr(registers, RXDCTL(n), (rd(registers, RXDCTL(n)) & ~QUEUE_ENABLE) | QUEUE_SOFTWARE_FLUSH);
  }
  flush(registers);
  _sleep(2 * kMillisecond);
  // Asks the device to issue no new bus requests, then waits for those under way to finish, for at
  // most 800 polls 100 microseconds apart, 80 ms.
  wr(registers, CTRL, CTRL_MASTER_DISABLE);
  for (int i = 0; i < kMasterPolls; ++i) {
    if ((rd(registers, STATUS) & STATUS_MASTER_ENABLE) == 0) break;
    _delay(100 * kMicrosecond);
  }
}

// The registers lie in two banks, and the full index is added to either base: entry 15 is at RAL0
// + 120, entry 16 at RAL16 + 128.
static uint32_t ralOf(uint32_t n) { return n < kRarHigh ? RAL0 + 8 * n : RAL16 + 8 * n; }

bool IXGbeMac::writeReceiveAddress(uint32_t index, const uint8_t* a) {
  if (index >= receiveAddressCount) return false;
  const uint32_t ral = ralOf(index);
  // The high half is zeroed first and written last, so the valid bit is off while the address is
  // incomplete. For the bytes 02 00 00 0A 0B 0C the low half is 0x0A000002 and the high half
  // 0x0C0B plus the valid bit.
  wr(registers, ral + 4, 0);
  wr(registers, ral, 0);
  wr(registers, ral, uint32_t(a[0]) | uint32_t(a[1]) << 8 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 24);
  wr(registers, ral + 4, uint32_t(a[4]) | uint32_t(a[5]) << 8 | RAH_VALID);
  return true;
}

// A configured address wins; all zeros means none was given, and the one the device holds in entry
// 0 is used. That read has to happen before initAddressTables() writes the entry.
void IXGbeMac::takeStationAddress() {
  static const uint8_t kZero[6] = {};
  if (std::memcmp(configuration->macAddress, kZero, 6) != 0) {
    std::memcpy(stationAddress, configuration->macAddress, 6);
    return;
  }
  const uint32_t low = rd(registers, RAL0), high = rd(registers, RAL0 + 4);
  const uint8_t a[6] = {uint8_t(low), uint8_t(low >> 8), uint8_t(low >> 16), uint8_t(low >> 24), uint8_t(high),
                        uint8_t(high >> 8)};
  std::memcpy(stationAddress, a, 6);
}

void IXGbeMac::initAddressTables() {
  writeReceiveAddress(0, stationAddress);
  for (uint32_t n = 1; n < receiveAddressCount; ++n) {
    wr(registers, ralOf(n), 0);
    // Keeps the address bits and clears the upper half, where the valid bit is, so the entry stops
    // matching.
    wr(registers, ralOf(n) + 4, rd(registers, ralOf(n) + 4) & 0xFFFF);
  }
  wr(registers, MCSTCTRL, multicastControl);
  for (uint32_t n = 0; n < multicastTableCount; ++n) wr(registers, MTA + 4 * n, 0);
  for (uint32_t n = 0; n < 128; ++n) wr(registers, UTA + 4 * n, 0);
}

// Fills exact-match entries from 1 up, as entry 0 holds the station address, and clears the rest
// so that a longer earlier list leaves nothing behind. With 128 entries there is room for 127
// addresses and further ones are dropped. A count of 0 clears them all.
void IXGbeMac::setMulticastList(const uint8_t (*addresses)[6], int count) {
  uint32_t n = 1;
  for (; n < receiveAddressCount && int(n - 1) < count; ++n) writeReceiveAddress(n, addresses[n - 1]);
  for (; n < receiveAddressCount; ++n) {
    wr(registers, ralOf(n), 0);
    wr(registers, ralOf(n) + 4, rd(registers, ralOf(n) + 4) & 0xFFFF);
  }
}

void IXGbeMac::clearVlanFilter() {
  for (uint32_t n = 0; n < vlanFilterCount; ++n) wr(registers, VFTA + 4 * n, 0);
}

// Splits the packet memory evenly over count buffers and zeroes the unused ones of the eight.
// packetBufferTotal is in KB, hence the shift by 10. For the 82599 with count 1 and headroom 0,
// receive gets 512 << 10 = 0x80000, transmit 0x28000 and the threshold is 160 - 10 = 150.
void IXGbeMac::setupPacketBuffers(uint32_t count, uint32_t headroom) {
  if (count == 0) count = 1;
  const uint32_t tx = 0x28000 / count;
  for (uint32_t n = 0; n < 8; ++n) {
    const bool used = n < count;
    wr(registers, RXPBSIZE0 + 4 * n, used ? ((packetBufferTotal - headroom) / count) << 10 : 0);
    wr(registers, TXPBSIZE0 + 4 * n, used ? tx : 0);
    wr(registers, TXPBTHRESH0 + 4 * n, used ? (tx >> 10) - 10 : 0);
  }
}

// Turns an interval into the throttle field, nine bits wide from bit 3. An interval of 1000 gives
// 50, stored as 0x190, on the 82599 and 48, stored as 0x180, on the others. Results above 511 are
// capped, giving 0xFF8, and an interval too short for one unit, such as 19 on the 82599, gives 0.
// The 64-bit product keeps large intervals from overflowing.
uint32_t IXGbeMac::eitrValue(int32_t type, uint32_t interval) {
  const uint32_t v = type == kIXGbe82599 ? interval / 20 : uint32_t(uint64_t(interval) * 100 / 2048);
  if (v == 0) return 0;
  return ((v < 0x1FF ? v : 0x1FF) & 0x1FF) << 3;
}

// ---- the common start ----------------------------------------------------------------

int IXGbeMac::start() { return _commonStart(); }

int IXGbeMac::_commonStart() {
  // Set here because the 82599's start() and phaseTwo() branch on it. The PHY must already exist,
  // as its kind can decide the answer.
  media = getMediaType();
  clearVlanFilter();
  static const uint32_t kCounters[] = {CRCERRS, ILLERRC, MLFC,   MRFC,    RLEC,    GPRC,      BPRC,      MPRC,
                                       GPTC,    GORCL,   GORCH,  GOTCL,   GOTCH,   RUC,       RFC,       ROC,
                                       RJC,     MPTC,    BPTC,   LXONTXC, LXOFFTXC, LXONRXCNT, LXOFFRXCNT, MPC0,
                                       QPRDC0};
  // The counters clear when read, so reading them once starts the statistics at zero.
  for (uint32_t r : kCounters) (void)rd(registers, r);
  wr(registers, CTRL_EXT, rd(registers, CTRL_EXT) | CTRL_EXT_NS_DIS);
  flush(registers);
  const int code = setupFlowControl();
  if (code != 0) return _reportError(code, "Failed to set up flow control", kSource, __LINE__);
  return 0;
}

void IXGbeMac::_relaxedOrderingOff() {
  for (uint32_t n = 0; n < txQueueCount; ++n) {
    // RTTDT1C acts on the queue selected by RTTDQSEL, so the selection has to come before each
    // write.
    wr(registers, RTTDQSEL, n);
    wr(registers, RTTDT1C, 0);
  }
  flush(registers);
  for (uint32_t n = 0; n < txQueueCount; ++n) wr(registers, DCA_TXCTRL(n), rd(registers, DCA_TXCTRL(n)) & ~0x800u);
  for (uint32_t n = 0; n < rxQueueCount; ++n) wr(registers, DCA_RXCTRL(n), rd(registers, DCA_RXCTRL(n)) & ~0xA000u);
}

// ---- components and resets per family ------------------------------------------------

int IXGbeMac82599::createComponents() {
  vlanFilterCount = multicastTableCount = receiveAddressCount = 128;
  packetBufferTotal = 512;
  wr(registers, SW_FW_SYNC, 0);
  eeprom = new IXGbeEeprom(this);
  const uint32_t eec = rd(registers, EEC);
  if (eec & EEC_PRESENT) {
    eeprom->kind = IXGbeEeprom::kSpi;
    // The size is a power of two counted from 64 words: a field of 8 gives 1 << 14 = 16384 words.
    eeprom->wordCount = 1u << (((eec >> 11) & 0xF) + 6);
  }
  eeprom->addressBits = (eec & EEC_ADDRESS_16) ? 16 : 8;
  i2c = new IXGbeI2c(this);
  return _createPhy();
}

// Tries the plain MDIO PHY first and replaces it with a more specific class when the type it finds
// asks for that. With no known PHY, only fiber devices go on, to the SFP module. On failure phy is
// left null.
int IXGbeMac82599::_createPhy() {
  auto* mdio = new IXGbePhyMdio(this);
  _replacePhy(mdio);
  mdio->identify();
  if (mdio->phyType == IXGbePhy::kTn) {
    auto* tn = new IXGbePhyTnx(this);
    _replacePhy(tn);
    tn->identify();
    return 0;
  }
  if (mdio->phyType != IXGbePhy::kUnknown) return 0;
  if (getMediaType() == kMediaFiber) {
    auto* module = new IXGbePhySfp(this);
    _replacePhy(module);
    sfp = module;
    const int code = module->identify();
    if (code == 0) return 0;
    _reportError(code, "Failed to init SFP PHY", kSource, __LINE__);
  } else {
    _reportError(QXERROR_NOT_FOUND, "PHY unknown", kSource, __LINE__);
  }
  _replacePhy(nullptr);
  return _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
}

int32_t IXGbeMac82599::getMediaType() {
  // A copper PHY that was found outranks the device id.
  if (phy != nullptr && (phy->phyType == IXGbePhy::kTn || phy->phyType == IXGbePhy::kCuUnknown)) return kMediaCopper;
  switch (deviceId) {
    case 0x10F7: case 0x10F8: case 0x10FC: case 0x1514: case 0x1517: case 0x152A:
      return kMediaBackplane;
    case 0x10F9:
      return kMediaCx4;
    case 0x10FB: case 0x1507: case 0x1529: case 0x154A: case 0x154D: case 0x1557:
      return kMediaFiber;
    case 0x151C:
      return kMediaCopper;
    case 0x154F:
      return kMediaFiberQsfp;
    default:
      return kMediaOther;
  }
}

int IXGbeMacX540::createComponents() {
  vlanFilterCount = multicastTableCount = receiveAddressCount = 128;
  packetBufferTotal = 384;
  auto* mdio = new IXGbePhyMdio(this);
  _replacePhy(mdio);
  const int code = mdio->identify();
  if (code != 0) return _reportError(code, "Failed to init PHY", kSource, __LINE__);
  return 0;
}

int IXGbeMacX550::createComponents() {
  int code = IXGbeMacX540::createComponents();
  if (code != 0) return code;
  vlanFilterCount = multicastTableCount = receiveAddressCount = 128;
  packetBufferTotal = 384;
  auto* mdio = new IXGbePhyMdio(this);
  _replacePhy(mdio);
  code = mdio->identify();
  if (code != 0) return _reportError(code, "Failed to init PHY", kSource, __LINE__);
  return 0;
}

int IXGbeMac82599::reset() {
  stopController();
  const uint32_t hlreg0 = rd(registers, HLREG0), hold = rd(registers, AUTOC_RESET_HOLD);
  wr(registers, HLREG0, hlreg0 | 0x8000);
  wr(registers, AUTOC_RESET_HOLD, hold | 0x40000000);
  flush(registers);
  _delay(20 * kMicrosecond);
  wr(registers, HLREG0, hlreg0);
  wr(registers, AUTOC_RESET_HOLD, hold);
  // The PHY is reset ahead of the MAC, and a failure here ends the method before the MAC reset is
  // started.
  int code = phy != nullptr ? phy->reset() : 0;
  if (code != 0) return _reportError(code, "Failed to reset phy", kSource, __LINE__);
  wr(registers, CTRL, rd(registers, CTRL) | CTRL_RESETS);
  flush(registers);
  // The reset bits clear themselves when the device is done. Up to 100 looks 10 ms apart allow
  // about a second, and after that the device gets another 100 ms to settle before it is set up.
  for (int i = 0; i < kResetPolls; ++i) {
    if (rd(registers, CTRL) & CTRL_RESETS) {
      _sleep(10 * kMillisecond);
      continue;
    }
    _sleep(100 * kMillisecond);
    wr(registers, EIMC, 0xFFFF0000);
    wr(registers, EIMC_EX0, 0xFFFFFFFF);
    wr(registers, EIMC_EX1, 0xFFFFFFFF);
    (void)rd(registers, AUTOC);
    const uint32_t autoc2 = rd(registers, AUTOC2);
    if (autoc2 & AUTOC2_RESET_HOLD) {
      wr(registers, AUTOC2, autoc2 & ~AUTOC2_RESET_HOLD);
      flush(registers);
    }
    takeStationAddress();
    initAddressTables();
    return 0;
  }
  return _reportError(kPhyNoResponse, "Phy did not respond", kSource, __LINE__);
}

int IXGbeMacX540::reset() {
  stopController();
  const uint32_t hlreg0 = rd(registers, HLREG0), hold = rd(registers, AUTOC_RESET_HOLD);
  wr(registers, HLREG0, hlreg0 | 0x8000);
  wr(registers, AUTOC_RESET_HOLD, hold | 0x40000000);
  flush(registers);
  _delay(20 * kMicrosecond);
  wr(registers, HLREG0, hlreg0);
  wr(registers, AUTOC_RESET_HOLD, hold);
  int code = phy != nullptr ? phy->reset() : 0;
  if (code != 0) return _reportError(code, "Failed to reset phy", kSource, __LINE__);
  wr(registers, CTRL, rd(registers, CTRL) | CTRL_RESET);
  flush(registers);
  bool done = false;
  for (int i = 0; i < kX540ResetPolls && !done; ++i) {
    done = (rd(registers, CTRL) & CTRL_RESETS) == 0;
    if (!done) _delay(kMicrosecond);
  }
  if (!done) return _reportError(kPhyNoResponse, "Phy did not respond", kSource, __LINE__);
  _sleep(100 * kMillisecond);
  wr(registers, EIMC, 0xFFFF0000);
  wr(registers, EIMC_EX0, 0xFFFFFFFF);
  wr(registers, EIMC_EX1, 0xFFFFFFFF);
  wr(registers, RXPBSIZE0, 0x60000);
  takeStationAddress();
  initAddressTables();
  return 0;
}

int IXGbeMac82599::start() {
  int code = _commonStart();
  if (code != 0) return code;
  _relaxedOrderingOff();
  laserFlapPending = true;
  if (media == kMediaFiber) return checkFirmwareVersion();
  return 0;
}

// Follows two pointers: word 0x0F gives p, word p + 4 gives q, and word q + 7 is the version. With
// p = 0x200 and q = 0x300 the version is read from 0x307. A pointer of 0 or 0xFFFF counts as
// absent; that, a missing EEPROM or a failed read is an error, and 6 is the lowest version
// accepted.
int IXGbeMac82599::checkFirmwareVersion() {
  uint16_t p = 0, q = 0, version = 0;
  const bool ok = eeprom != nullptr && eeprom->readWord(0x0F, &p) && p != 0 && p != 0xFFFF &&
                  eeprom->readWord(p + 4u, &q) && q != 0 && q != 0xFFFF && eeprom->readWord(q + 7u, &version);
  if (!ok || version <= 5) return _reportError(kControllerState, "invalid FW version", kSource, __LINE__);
  return 0;
}

int IXGbeMacX540::start() {
  const int code = _commonStart();
  if (code != 0) return code;
  _relaxedOrderingOff();
  return 0;
}

// ---- the open sequence ---------------------------------------------------------------

int IXGbeMac::openSequence() {
  wr(registers, EIMC, 0xFFFF0000);
  wr(registers, EIMC_EX0, 0xFFFFFFFF);
  wr(registers, EIMC_EX1, 0xFFFFFFFF);
  if (node != nullptr && node->disableAspm() != 0) _logWarning("Failed to disable ASPM");
  promiscuous = configuration->promiscuous;
  int code = createComponents();
  if (code != 0) return _reportError(code, "Could not create MAC controller object", kSource, __LINE__);
  bufferSize = configuration->jumboFrames ? 0x4000 : 2048;
  maxFrameSize = configuration->jumboFrames ? 0x3E00 : 1518;
  // The same amounts as packetBufferTotal holds in KB: 512 << 10 is 0x80000 and 384 << 10 is
  // 0x60000.
  rxPacketBufferSize = type == kIXGbe82599 ? 0x80000 : 0x60000;
  txQueues[0] = _Ptr<IXGbeTxQueue>(new IXGbeTxQueue(this, bufferSize));
  rxQueues[0] = _Ptr<IXGbeRxQueue>(new IXGbeRxQueue(this, bufferSize));
  // On this and later errors the objects created so far stay with the MAC and are freed by its
  // destructor.
  if (!txQueues[0]->allocateRing() || !rxQueues[0]->allocateRing()) {
    return _reportError(QXERROR_NO_MEMORY, "Could not create queues", kSource, __LINE__);
  }
  code = reset();
  if (code != 0) return _reportError(code, "Failed to init MAC", kSource, __LINE__);
  _log("mac='%s' nvm='%s' phy='%s'", _ixgbeMacTypeName(type),
       eeprom != nullptr ? IXGbeEeprom::kindName(eeprom->kind) : "NOT_USED",
       IXGbePhy::typeName(phy != nullptr ? phy->phyType : 0));
  code = start();
  if (code != 0) return _reportError(code, "Failed to start MAC", kSource, __LINE__);
  code = configure();
  if (code != 0) return _reportError(code, "Failed to configure MAC", kSource, __LINE__);
  code = phaseTwo();
  if (code != 0) return _reportError(code, "Error during create phase2", kSource, __LINE__);
  (void)rd(registers, LINKS);
  // LINKS is read twice because the link bit holds an earlier loss until it is read. A missing
  // link fails the open just when requireLink is set.
  if ((rd(registers, LINKS) & LINKS_UP) || !configuration->requireLink) return 0;
  return _reportError(QXERROR_NOT_READY, "No link detected - cable connected? link LED on?", kSource, __LINE__);
}

int IXGbeMac::configure() {
  setupPacketBuffers(1, 0);
  wr(registers, VLNCTRL, rd(registers, VLNCTRL) & 0x9FFFFFFF);
  const uint32_t fctrl = rd(registers, FCTRL);
  // The two cases differ in the bits 0x300, which let in frames for other addresses: starting from
  // 0 the result is 0x3700 or 0x3400.
  wr(registers, FCTRL, promiscuous ? fctrl | 0x3700 : (fctrl & ~0x300u) | 0x3400);
  wr(registers, RTTDCS, rd(registers, RTTDCS) | 0x40);
  wr(registers, MTQC, 0);
  wr(registers, RTTDCS, rd(registers, RTTDCS) & ~0x40u);
  wr(registers, DMATXCTL, rd(registers, DMATXCTL) | DMATXCTL_ENABLE);
  for (auto& q : txQueues) q->init();
  const int code = configureRx();
  if (code != 0) return _reportError(code, "Failed to configure RX", kSource, __LINE__);
  if (configuration->ptpTimestamps) {
    if (type == kIXGbe82599) {
      wr(registers, TIMINCA, 0x01000001);
    } else if (type == kIXGbeX540) {
      wr(registers, TIMINCA, 1);
    } else {
      wr(registers, SYSTIML, 0);
      wr(registers, SYSTIMH, 0);
      wr(registers, TIMINCA, 0);
      wr(registers, SYSTIMR, 0);
      wr(registers, TSAUXC, rd(registers, TSAUXC) & ~0x80000000u);
    }
    flush(registers);
    wr(registers, ETQF3, 0xC00088F7);
    wr(registers, TSYNCTXCTL, 0x10);
    wr(registers, TSYNCRXCTL, 0x1A);
    wr(registers, RXMTRL, 0x013F0000);
    flush(registers);
    // Reading the high halves releases stamps latched earlier, so the next one reported belongs to
    // a new frame.
    for (uint32_t r : {TXSTMPL, TXSTMPH, RXSTMPL, RXSTMPH}) (void)rd(registers, r);
  }
  return 0;
}

int IXGbeMac::configureRx() {
  const uint32_t rxctrl = rd(registers, RXCTRL);
  // Receive stays off while its registers and queues are set up; the value saved in rxctrl is
  // written back with the enable bit at the end. If a queue fails to initialise, the method
  // returns with receive still off.
  wr(registers, RXCTRL, rxctrl & ~RXCTRL_ENABLE);
  for (uint32_t n = 0; n < rxQueueCount; ++n) wr(registers, n <= 15 ? PSRTYPE0 + 4 * n : PSRTYPE16 + 4 * n, 0);
  wr(registers, RSCDBU, rd(registers, RSCDBU) | 0x80);
  wr(registers, RDRXCTL, (rd(registers, RDRXCTL) & 0xFFC1FFFF) | 0x06000002);
  for (uint32_t n = 0; n < 10; ++n) wr(registers, RSSRK0 + 4 * n, 0);
  for (uint32_t n = 0; n < 32; ++n) wr(registers, RETA0 + 4 * n, 0);
  wr(registers, RXCSUM, rd(registers, RXCSUM) | 0x1000);
  wr(registers, MRQC, 0);
  const uint32_t maxfrs = rd(registers, MAXFRS);
  // The maximum frame size is the upper half of MAXFRS: 2048 is written as 0x08000000, and the
  // lower half is kept.
  if ((maxfrs >> 16) != bufferSize) wr(registers, MAXFRS, (maxfrs & 0xFFFF) | bufferSize << 16);
  wr(registers, HLREG0, rd(registers, HLREG0) | 4);
  for (auto& q : rxQueues) {
    if (!q->init()) return kControllerState;
  }
  if (type == kIXGbe82599) {
    // The 82599's security block is paused while receive is switched on, with up to 40 polls a
    // millisecond apart for it to report ready.
    wr(registers, SECRXCTRL, rd(registers, SECRXCTRL) | SECRXCTRL_RX_DIS);
    for (int i = 0; i < kSecRxPolls; ++i) {
      if (rd(registers, SECRXSTAT) & SECRXSTAT_READY) break;
      _sleep(kMillisecond);
    }
  }
  wr(registers, RXCTRL, rxctrl | RXCTRL_ENABLE);
  if (type == kIXGbe82599) wr(registers, SECRXCTRL, rd(registers, SECRXCTRL) & ~SECRXCTRL_RX_DIS);
  flush(registers);
  return 0;
}

int IXGbeMac::phaseTwo() {
  wr(registers, CTRL_EXT, rd(registers, CTRL_EXT) | CTRL_EXT_DRV_LOAD);
  wr(registers, EIAM_EX0, 0xFFFFFFFF);
  wr(registers, EIAM_EX1, 0xFFFFFFFF);
  wr(registers, GPIE, type == kIXGbe82599 ? 6 : 0);
  wr(registers, IVAR0, (rd(registers, IVAR0) & 0xFFFF0000) | 0x8180);
  wr(registers, EITR0, eitrValue(type, configuration->recvInterruptInterval));
  wr(registers, EITR1, eitrValue(type, configuration->sendInterruptInterval));
  if (configuration->interruptSizeThreshold != 0) {
    wr(registers, L34T_IMIR0, 0x100000);
    wr(registers, LLITHRESH, configuration->interruptSizeThreshold & 0xFFF);
  } else {
    wr(registers, L34T_IMIR0, 0);
  }
  if (type == kIXGbe82599 || media == kMediaFiber) {
    // Clearing the bit turns the laser on, and it gets 100 ms before the link is configured.
    wr(registers, ESDP, rd(registers, ESDP) & ~ESDP_LASER_OFF);
    flush(registers);
    _sleep(100 * kMillisecond);
  }
  int code = defaultLinkConfig();
  if (code != 0) return _reportError(code, "default link config failed", kSource, __LINE__);
  code = applyFlowControl();
  // A flow control error is reported, but the open still goes on and succeeds.
  if (code != 0) _reportError(code, "Failed to config flow control", kSource, __LINE__);
  (void)rd(registers, EICR);
  wr(registers, CTRL_EXT, rd(registers, CTRL_EXT) | CTRL_EXT_PFRSTD);
  return 0;
}

// ---- statistics and time -------------------------------------------------------------

int IXGbeMac::readStatistic(uint32_t index, uint64_t* value) {
  // The counters clear on reading, so a call returns what was counted since the last read. Cases 3
  // and 4 subtract to get the unicast packets: 100 good, 10 multicast and 5 broadcast give 85.
  auto r = [this](uint32_t offset) { return uint64_t(rd(registers, offset)); };
  switch (index) {
    case 1: {
      const uint64_t high = r(GORCH);
      *value = high << 32 | r(GORCL);
      return 0;
    }
    case 2: {
      const uint64_t high = r(GOTCH);
      *value = high << 32 | r(GOTCL);
      return 0;
    }
    case 3: {
      const uint64_t good = r(GPRC), multicast = r(MPRC), broadcast = r(BPRC);
      *value = good - multicast - broadcast;
      return 0;
    }
    case 4: {
      const uint64_t good = r(GPTC), multicast = r(MPTC), broadcast = r(BPTC);
      *value = good - multicast - broadcast;
      return 0;
    }
    default:
      break;
  }
  static const struct {
    uint32_t index, offset;
  } kCounters[] = {{5, MPRC},  {6, MPTC},    {7, BPRC},      {8, BPTC},     {9, MPC0},     {11, CRCERRS},
                   {12, ILLERRC}, {13, RFC}, {14, RJC},      {15, RLEC},    {16, ROC},     {17, RUC},
                   {19, LXONRXCNT}, {20, LXONTXC}, {21, LXOFFRXCNT}, {22, LXOFFTXC}, {23, MLFC}, {24, MRFC}};
  // An index without a row, such as 10 or 18, ends in the error below and leaves *value untouched.
  for (const auto& c : kCounters) {
    if (c.index == index) {
      *value = r(c.offset);
      return 0;
    }
  }
  return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
}

// The 82599 and X540 hold one 64-bit count in two halves: hi 1 and lo 0 make 4294967296. The X550
// has seconds in hi and nanoseconds in lo: hi 2 and lo 5 make 2000000005.
uint64_t IXGbeMac::convertTime(int32_t type, uint32_t lo, uint32_t hi) {
  if (type == kIXGbe82599 || type == kIXGbeX540) return uint64_t(hi) << 32 | lo;
  if (type == kIXGbeX550) return uint64_t(hi) * 1'000'000'000 + lo;
  return 0;
}

uint64_t IXGbeMac::readSystemTime() {
  if (type == kIXGbeX550) (void)rd(registers, SYSTIMR);
  // Reading the low half latches the high half: the pair is one sample.
  const uint32_t lo = rd(registers, SYSTIML);
  const uint32_t hi = rd(registers, SYSTIMH);
  return convertTime(lo, hi);
}

uint64_t IXGbeMac::readTxTimestamp() {
  // A result of 0 means that no stamp is waiting, not a time.
  if ((rd(registers, TSYNCTXCTL) & TSYNC_VALID) == 0) return 0;
  // The stamp stays latched until its high half is read: low first keeps the
  // two halves from different frames apart.
  const uint32_t lo = rd(registers, TXSTMPL);
  const uint32_t hi = rd(registers, TXSTMPH);
  return convertTime(lo, hi);
}

}  // namespace QXC
