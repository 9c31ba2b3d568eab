/*
 * Brings the controller from an unknown state to one ready to start, and programs its address,
 * multicast and VLAN tables. initialise creates the NVM and PHY objects, powers up the link
 * hardware, has reinitialise reset the MAC and set up addresses and link, then configures queues
 * and interrupts; createQueues has to run before it. NVM and PHY are shared with firmware under a
 * two-step lock, where the SWSM semaphore guards SW_FW_SYNC and the bits there mark who holds
 * which resource. The 82575 and I225 classes supply the steps that differ by type.
 */
#include "krnl0lib/intel/igbe/igbemac.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/intel/igbe/igberegs.h"

#include <cstring>

namespace QXC {

using namespace igbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/igbe/igbemac";

// Indexed by IgbeMacType, so the rows must stay in enum order. Row 0, without jumbo support, also
// answers for a type out of range.
const IgbeMacTypeInfo kTypes[] = {
    {"UNDEFINED", false, 0}, {"82575", true, 9728}, {"82576", true, 9728}, {"82580", true, 9728},
    {"i350", true, 9728},    {"i210", true, 9728},  {"i211", true, 9728},  {"i225", true, 9728},
};

struct IdRow {
  int32_t type;
  uint16_t id;
};
// The type column holds IgbeMacType values. The first matching row wins, so an id should appear
// once; an id without a row makes open refuse the device.
const IdRow kDeviceIds[] = {
    {1, 0x10A7}, {1, 0x10A9}, {1, 0x10D6},
    {2, 0x10C9}, {2, 0x10E6}, {2, 0x10E7}, {2, 0x10E8}, {2, 0x150A}, {2, 0x150D}, {2, 0x1518}, {2, 0x1526},
    {3, 0x0438}, {3, 0x043A}, {3, 0x043C}, {3, 0x0440}, {3, 0x150E}, {3, 0x150F}, {3, 0x1510}, {3, 0x1511},
    {3, 0x1516}, {3, 0x1527},
    {4, 0x1521}, {4, 0x1522}, {4, 0x1523}, {4, 0x1524}, {4, 0x1546},
    {5, 0x1533}, {5, 0x1534}, {5, 0x1535}, {5, 0x1536}, {5, 0x1537}, {5, 0x1538}, {5, 0x157B}, {5, 0x157C},
    {6, 0x1539},
    {7, 0x0D9F}, {7, 0x125B}, {7, 0x125C}, {7, 0x125D}, {7, 0x125E}, {7, 0x125F}, {7, 0x15F2}, {7, 0x15F3},
    {7, 0x15F7}, {7, 0x15F8}, {7, 0x15FD}, {7, 0x3100}, {7, 0x3101}, {7, 0x3102}, {7, 0x5502}, {7, 0x5503},
};

// Receive buffer sizes in kilobytes for the 82580 and I350, indexed by the low 16 bits of RXPBS:
// index 1 gives 72. reinitialise compares the index with 11, the length of this table, so the two
// must change together.
const uint32_t kRxpbsKilobytes[] = {36, 72, 144, 1, 2, 4, 8, 16, 35, 70, 140};
constexpr int kMaxSwFwTries = 200;
constexpr int kMaxReleaseTries = 10;
// Distance between neighbouring receive address entries: entry 2 lies 16 above RAL0 and RAH0.
constexpr uint32_t kRahPair = 8;
}  // namespace

const IgbeMacTypeInfo& _igbeTypeInfo(int32_t type) {
  return type >= 0 && type <= kIgbeI225 ? kTypes[type] : kTypes[0];
}

int32_t _igbeMacTypeOf(uint16_t deviceId) {
  for (const IdRow& row : kDeviceIds) {
    if (row.id == deviceId) return row.type;
  }
  return kIgbeUndefined;
}

// The node must not be null, and its first window becomes the register access. The configuration
// is kept by pointer and read again during initialise, so it must outlive the MAC; the adapter
// passes its own member.
IgbeMac::IgbeMac(PciNode* node, int32_t type, uint16_t deviceId, const IgbeConfig* configuration,
                 uint32_t interruptFlags)
    : registers(node->bars[0]),
      adapterId(&node->parcelId),
      type(type),
      deviceId(deviceId),
      node(node),
      interruptFlags(interruptFlags),
      configuration(configuration),
      rxInterruptOff(configuration->noRecvInterrupt),
      txInterruptOff(configuration->noSendInterrupt) {}

IgbeMac::~IgbeMac() {
  // The queues go first, while the PHY, the NVM and the rest of the MAC they were created with
  // still exist.
  rxQueues[0].reset();
  txQueues[0].reset();
  _replacePhy(nullptr);
  _replaceNvm(nullptr);
}

// Deletes the previous object only if this MAC owned it. Passing null therefore releases the NVM
// and leaves no pointer behind, which is how the destructor uses it.
void IgbeMac::_replaceNvm(IgbeNvm* created) {
  if (nvmOwned != 0) delete nvm;
  nvm = created;
  nvmOwned = created != nullptr ? 1 : 0;
}

void IgbeMac::_replacePhy(IgbePhy* created) {
  if (phyOwned != 0) delete phy;
  phy = created;
  phyOwned = created != nullptr ? 1 : 0;
}

void IgbeMac::_wait(int64_t units) {
  if (units >= kMillisecond) {
    _sleep(units);
  } else {
    _delay(units);
  }
}

// ---- semaphores ----------------------------------------------------------------------

bool IgbeMac::_hardwareSemaphore() {
  // The number of looks grows with the NVM size. Before the NVM object exists there is just one
  // look per pass.
  const int looks = int(nvm != nullptr ? nvm->wordCount : 0) + 1;
  bool free = false;
  for (int pass = 0; pass < (type >= kIgbeI210 ? 2 : 1) && !free; ++pass) {
    // From the I210 on, a semaphore that stayed taken through the first pass is cleared by force
    // and tried once more, so a holder that never let go cannot block the driver for good. Older
    // types give up after one pass.
    if (pass == 1) wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_BOTH);
    for (int i = 0; i < looks; ++i) {
      if ((rd(registers, SWSM) & SWSM_SMBI) == 0) {
        free = true;
        break;
      }
      _delay(50 * kMicrosecond);
    }
  }
  if (!free) return false;
  for (int i = 0; i < looks; ++i) {
    // The bit is requested by writing it and counts as won only when it reads back set. If it
    // never does, both bits are cleared so that the half-taken semaphore is not left behind.
    wr(registers, SWSM, rd(registers, SWSM) | SWSM_SWESMBI);
    if (rd(registers, SWSM) & SWSM_SWESMBI) return true;
    _delay(50 * kMicrosecond);
  }
  wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_BOTH);
  return false;
}

// On success the resource bit is held and the hardware semaphore is free again, as that one only
// guards the change to SW_FW_SYNC. A busy resource is retried 200 times at 5 ms, about a second in
// all; failure to get the hardware semaphore ends the attempt at once.
bool IgbeMac::_acquireSwFw(uint32_t mask) {
  for (int tries = 0; tries < kMaxSwFwTries; ++tries) {
    if (!_hardwareSemaphore()) return false;
    // Each resource has a software bit in the low half and a firmware bit in the high half. For
    // mask 2 the test covers 0x00020002, so it is free only when neither side holds it.
    if ((rd(registers, SW_FW_SYNC) & (mask | mask << 16)) == 0) {
      wr(registers, SW_FW_SYNC, rd(registers, SW_FW_SYNC) | mask);
      wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_BOTH);
      return true;
    }
    wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_BOTH);
    _sleep(5 * kMillisecond);
  }
  // Firmware kept the resource through every try: taking it anyway would
  // let both sides drive the same bus.
  _reportError(kSemaphoreTimeout, "Failed to get semaphore, firmware holds it", kSource, __LINE__);
  return false;
}

// Changing the bits needs the hardware semaphore here too. If all ten tries fail the resource bit
// stays set, and later acquires of the same mask will find it busy.
void IgbeMac::_releaseSwFw(uint32_t mask) {
  for (int tries = 0; tries < kMaxReleaseTries; ++tries) {
    if (_hardwareSemaphore()) {
      wr(registers, SW_FW_SYNC, rd(registers, SW_FW_SYNC) & ~mask);
      wr(registers, SWSM, rd(registers, SWSM) & ~SWSM_BOTH);
      return;
    }
  }
  _reportError(kSemaphoreTimeout, "Failed to release semaphore", kSource, __LINE__);
}

bool IgbeMac82575::acquireNvm() {
  // From the I210 on the NVM uses mask 2, the same as the PHY. Code that holds one of them there
  // must release it before taking the other, or it waits for its own bit.
  const uint32_t mask = type >= kIgbeI210 ? 2 : 1;
  if (!_acquireSwFw(mask)) return false;
  // Done while the lock is held. The I350 has a separate clear bit for its access error, whereas
  // the 82580 gets the error bit itself written back.
  if (type == kIgbeI350) {
    const uint32_t eecd = rd(registers, EECD);
    if (eecd & EECD_ACCESS_ERRORS_4) wr(registers, EECD, eecd | EECD_CLEAR_ERROR_4);
  } else if (type == kIgbe82580) {
    const uint32_t eecd = rd(registers, EECD);
    if (eecd & EECD_ACCESS_ERROR_3) wr(registers, EECD, eecd | EECD_ACCESS_ERROR_3);
  }
  return true;
}

void IgbeMac82575::releaseNvm() { _releaseSwFw(type >= kIgbeI210 ? 2 : 1); }

bool IgbeMac::waitConfigDone() {
  _wait(10 * kMillisecond);
  return true;
}

bool IgbeMac82575::waitConfigDone() {
  // Polls for up to about 100 ms. The base class has no flag to look at and simply waits 10 ms.
  for (int i = 0; i < 100; ++i) {
    if (rd(registers, EEMNGCTL) & EEMNGCTL_CFG_DONE) return true;
    _wait(kMillisecond);
  }
  return false;
}

bool IgbeMacI225::isPhyResetBlocked() { return (rd(registers, MANC) & MANC_BLK_PHY_RST) != 0; }

// ---- components ----------------------------------------------------------------------

bool IgbeMac82575::createComponents() {
  multicastTableSize = 128;
  // The first two entries are taken by the station address, so 16 entries leave 14 for exact
  // multicast matches.
  receiveAddressCount = type == kIgbe82576 || type == kIgbe82580 ? 24 : type == kIgbeI350 ? 32 : 16;
  const uint32_t eecd = rd(registers, EECD);
  // The size field counts in powers of two starting at 64 words: a field of 8 gives exponent 14
  // and 16384 words. An exponent above 15 would not fit the 16-bit word count and becomes 0, which
  // selects the flash access below instead of SPI.
  const uint32_t exponent = ((eecd >> 11) & 0xF) + 6;
  const uint16_t words = exponent > 15 ? 0 : uint16_t(1u << exponent);
  IgbeNvm* created;
  if (type == kIgbeI210 || type == kIgbeI211) {
    created = (eecd & EECD_FLASH_PRESENT) ? static_cast<IgbeNvm*>(new IgbeNvmFlashHw(registers, words, this))
                                          : new IgbeNvmINvm(registers, words, this);
  } else if (words >= 0x8000) {
    created = new IgbeNvmSpi(registers, words, this, (eecd & EECD_ADDR_BITS) ? 16 : 8);
  } else {
    created = new IgbeNvmFlashHw(registers, words, this);
  }
  _replaceNvm(created);
  if (nvm == nullptr) {
    _reportError(QXERROR_ACCESS_FAILED, "Failed to init NVM access", kSource, __LINE__);
    return false;
  }
  _replacePhy(_igbeSelectPhy(this, &sgmii));
  if (phy == nullptr) {
    _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
    return false;
  }
  return true;
}

bool IgbeMacI225::createComponents() {
  multicastTableSize = 128;
  receiveAddressCount = 16;
  // Here a large size is capped instead of zeroed: a field of 10 gives exponent 16, which is held
  // at 15, or 32768 words.
  const uint32_t exponent = ((rd(registers, EECD) >> 11) & 0xF) + 6;
  _replaceNvm(new IgbeNvmFlashHw(registers, uint16_t(1u << (exponent < 15 ? exponent : 15)), this));
  if (nvm == nullptr) {
    _reportError(QXERROR_ACCESS_FAILED, "Failed to init NVM access", kSource, __LINE__);
    return false;
  }
  auto* created = new IgbePhyGpy211(registers, this, IgbePhy::kI225, IgbePhy::kMediaCopper);
  _replacePhy(created);
  if (phy == nullptr) {
    _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
    return false;
  }
  phy->readId();
  return true;
}

// ---- reset and initialisation --------------------------------------------------------

bool IgbeMac82575::reset() {
  // Asks the controller to stop its bus transfers before the reset and waits up to 80 ms for them
  // to end. A timeout does not stop the sequence.
  wr(registers, CTRL, rd(registers, CTRL) | CTRL_MASTER_DISABLE);
  for (int i = 0; i < 800 && (rd(registers, STATUS) & STATUS_MASTER_ENABLE) != 0; ++i) _delay(100 * kMicrosecond);
  wr(registers, IMC, 0xFFFFFFFF);
  wr(registers, RCTL, 0);
  wr(registers, TCTL, TCTL_PSP_ONLY);
  flush(registers);
  _wait(10 * kMillisecond);
  wr(registers, CTRL, rd(registers, CTRL) | CTRL_RST);
  // On the first reset of a freshly created NVM object of this kind, as on later ones, the NVM is
  // made to reload too, after a short pause that lets the main reset begin.
  if (nvm != nullptr && nvm->kind() == IgbeNvm::kFlashHw) {
    _delay(10 * kMicrosecond);
    wr(registers, CTRL_EXT, rd(registers, CTRL_EXT) | CTRL_EXT_EE_RST);
    flush(registers);
  }
  for (int i = 0; i < 10; ++i) {
    _wait(kMillisecond);
    if (rd(registers, EECD) & EECD_AUTO_RD) {
      // Masks again after the reset and reads ICR, which discards causes left pending. Success
      // requires that the automatic NVM read finished within about 10 ms.
      wr(registers, IMC, 0xFFFFFFFF);
      (void)rd(registers, ICR);
      return true;
    }
  }
  return false;
}

// The high word carries the valid bit, so it is cleared first and written last; the filter never
// matches a half-changed address. For 00:1B:21:AA:BB:CC the low word is 0xAA211B00 and the high
// word holds 0xCCBB plus the valid bit. The flushes keep the writes in this order.
void IgbeMac::writeReceiveAddress(uint32_t n, const uint8_t* a) {
  const uint32_t ral = RAL0 + kRahPair * n, rah = RAH0 + kRahPair * n;
  wr(registers, rah, 0);
  flush(registers);
  wr(registers, ral, 0);
  flush(registers);
  wr(registers, ral, uint32_t(a[0]) | uint32_t(a[1]) << 8 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 24);
  flush(registers);
  wr(registers, rah, uint32_t(a[4]) | uint32_t(a[5]) << 8 | RAH_VALID);
  flush(registers);
}

bool IgbeMac82575::init() {
  static const uint8_t kZero[6] = {};
  // An all-zero configured address means using the one the controller holds in entry 0. This must
  // be read before writeReceiveAddress below overwrites that entry.
  if (std::memcmp(configuration->macAddress, kZero, 6) == 0) {
    const uint32_t ral = rd(registers, RAL0), rah = rd(registers, RAH0);
    const uint8_t a[6] = {uint8_t(ral), uint8_t(ral >> 8), uint8_t(ral >> 16), uint8_t(ral >> 24), uint8_t(rah),
                          uint8_t(rah >> 8)};
    std::memcpy(stationAddress, a, 6);
  } else {
    std::memcpy(stationAddress, configuration->macAddress, 6);
  }
  for (uint32_t i = 0; i < 128; ++i) writeVlanFilter(i, 0);
  writeReceiveAddress(0, stationAddress);
  writeReceiveAddress(1, stationAddress);
  for (uint32_t n = 2; n < receiveAddressCount; ++n) {
    wr(registers, RAL0 + kRahPair * n, 0);
    flush(registers);
    wr(registers, RAH0 + kRahPair * n, 0);
    flush(registers);
  }
  for (uint32_t i = 0; i < multicastTableSize; ++i) wr(registers, MTA + 4 * i, 0);
  // The result reflects the link only. reinitialise treats a false as an error just when the
  // configuration requires a link.
  return setupLink();
}

void IgbeMac::writeVlanFilter(uint32_t index, uint32_t value) {
  wr(registers, VFTA + 4 * index, value);
  flush(registers);
}

uint32_t IgbeMac::multicastHash(const uint8_t* a) {
  // 4096 bits: m = 4095 and the shift that brings m down to 255 is 4.
  constexpr uint32_t m = 4095, s = 4;
  // Takes 12 bits from the last two address bytes. For 01:00:5E:00:00:FB this is 0xFB << 4, or
  // 0xFB0.
  return (uint32_t(a[5]) << s | uint32_t(a[4]) >> (8 - s)) & m;
}

void IgbeMac::setMulticastBit(uint32_t hash) {
  // The upper bits choose the table word and the low five the bit in it: hash 0xFB0 is word 125,
  // bit 16. The mask works only while the table size is a power of two.
  const uint32_t index = (hash >> 5) & (multicastTableSize - 1u);
  wr(registers, MTA + 4 * index, rd(registers, MTA + 4 * index) | 1u << (hash & 31));
  flush(registers);
}

// Replaces the whole list. Addresses fill the exact entries from 2 up, unused entries are cleared,
// and the overflow goes to the hash table, where different addresses can share a bit. With 16
// entries, 20 addresses give 14 exact and 6 hashed.
void IgbeMac::setMulticastList(const uint8_t (*addresses)[6], int count) {
  int used = 0;
  for (uint32_t n = 2; n < receiveAddressCount; ++n) {
    if (used < count) {
      writeReceiveAddress(n, addresses[used++]);
    } else {
      wr(registers, RAL0 + kRahPair * n, 0);
      flush(registers);
      wr(registers, RAH0 + kRahPair * n, 0);
      flush(registers);
    }
  }
  // Cleared first because setMulticastBit only adds bits; otherwise addresses of the previous list
  // would still pass.
  for (uint32_t i = 0; i < multicastTableSize; ++i) wr(registers, MTA + 4 * i, 0);
  for (; used < count; ++used) setMulticastBit(multicastHash(addresses[used]));
}

bool IgbeMac::configureTx() {
  for (auto& q : txQueues) {
    if (q && !q->init()) return false;
  }
  wr(registers, TCTL, TCTL_BASE);
  return true;
}

bool IgbeMac::configureRx(bool promiscuous, bool jumbo) {
  wr(registers, RCTL, RCTL_BASE | (promiscuous ? RCTL_PROMISCUOUS : 0) | (jumbo ? RCTL_LPE : 0));
  // Limits the accepted length to 9728 even though a jumbo buffer has 16128 bytes; the normal 2048
  // is used as it is.
  wr(registers, RLPML, bufferSize < 9728 ? bufferSize : 9728);
  for (auto& q : rxQueues) {
    if (q && !q->init()) return false;
  }
  wr(registers, RXCSUM, type == kIgbe82575 ? 0x2100 : 0x2900);
  return true;
}

bool IgbeMac::createQueues() {
  IgbeTxQueue* tx = new IgbeTxQueue(this);
  txQueues[0] = tx;
  // A failure here leaves the receive queue uncreated, so other code must allow for a null entry.
  if (!tx->allocateRing()) return false;
  IgbeRxQueue* rx = new IgbeRxQueue(this);
  rxQueues[0] = rx;
  return rx->allocateRing();
}

int IgbeMac::reinitialise() {
  uint32_t kb = 0;
  const uint32_t rxpbs = rd(registers, RXPBS);
  if (type == kIgbe82576) {
    kb = rxpbs & 0x7F;
  } else if (type == kIgbe82580 || type == kIgbeI350) {
    const uint32_t index = rxpbs & 0xFFFF;
    kb = index < 11 ? kRxpbsKilobytes[index] : 0;
  } else if (type == kIgbe82575 || type == kIgbeI210 || type == kIgbeI211 || type == kIgbeI225) {
    kb = 34;
  }
  // Only the 82575 splits its packet buffer through PBA. Writing the receive share and reading
  // back shows what is left for transmit, in kilobytes.
  if (type == kIgbe82575) {
    if (bufferSize > 1522) {
      wr(registers, PBA, kb);
      const uint32_t pba = rd(registers, PBA);
      const uint32_t tx = pba >> 16;
      uint32_t rx = pba & 0xFFFF;
      // Transmit should hold two full buffers and receive one, rounded to kilobytes. Jumbo buffers
      // of 16128 bytes need 32 and 16: if PBA reads back 14 transmit and 34 receive, the missing
      // 18 come off receive and leave 16.
      const uint32_t minTx = (2 * bufferSize + 1047) >> 10, minRx = (bufferSize + 1023) >> 10;
      if (tx < minTx && minTx - tx < rx) {
        rx -= minTx - tx;
        if (rx < minRx) rx = minRx;
      }
      kb = rx;
    }
    wr(registers, PBA, kb);
  }
  rxPacketBufferSize = kb << 10;
  if (!reset()) return _reportError(kResetFailed, "Failed to reset MAC", kSource, __LINE__);
  wr(registers, WUC, 0);
  if (!init() && configuration->requireLink) {
    return _reportError(QXERROR_NOT_READY, "Failed to init MAC - cable connected? link LED on?", kSource, __LINE__);
  }
  return 0;
}

// Divides the interval by 10, caps it at 13 bits and shifts it past the two low bits. An interval
// of 1000 gives 100 and is written as 400; anything below 10 gives 0.
uint32_t IgbeMac::eitrValue(uint32_t interval) {
  const uint32_t v = interval / 10;
  if (v == 0) return 0;
  return ((v < 0x1FFF ? v : 0x1FFF) & 0x1FFF) << 2;
}

int IgbeMac::initialise() {
  // Masked before anything else, as the state left by an earlier user of the controller is
  // unknown.
  wr(registers, IMC, 0xFFFFFFFF);
  wr(registers, EIMC, 0xFFFFFFFF);
  flush(registers);
  if (node != nullptr && node->disableAspm() != 0) _logWarning("Failed to disable ASPM");
  if (!createComponents()) return _reportError(kComponentsFailed, "Failed to create components", kSource, __LINE__);
  const IgbeMacTypeInfo& info = _igbeTypeInfo(type);
  jumboFrames = configuration->jumboFrames;
  bufferSize = jumboFrames ? 0x3F00 : 0x800;
  // The jumbo limit leaves 4 bytes below the type's largest frame, so 9728 becomes 9724.
  maxFrameSize = jumboFrames ? info.largestFrame - 4 : 1518;
  if (jumboFrames && !info.jumbo) {
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Controller does not have jumbo frames support", kSource, __LINE__);
  }
  if (phy->media == IgbePhy::kMediaCopper) {
    uint16_t v = 0;
    bool ok = true;
    if (phy->kind == IgbePhy::kI210) ok = phy->read(16, &v) && phy->write(16, uint16_t(v & ~2));
    // Bit 0x800 of PHY register 0 is the standard power-down bit. Each step runs only if the one
    // before it succeeded, so a failed read never leads to a write of a stale value.
    ok = ok && phy->read(0, &v) && phy->write(0, uint16_t(v & ~0x800));
    if (!ok) return _reportError(kPhyAccessFailed, "Failed to powerup Phy", kSource, __LINE__);
  } else if (!powerUpSerdesLink()) {
    return _reportError(kPhyAccessFailed, "Failed to powerup Phy", kSource, __LINE__);
  }
  // Announces a loaded driver to the firmware until stop clears the flag.
  wr(registers, CTRL_EXT, rd(registers, CTRL_EXT) | CTRL_EXT_DRV_LOAD);
  int code = reinitialise();
  if (code != 0) return _reportError(code, "Failed to reinit MAC", kSource, __LINE__);
  if (type == kIgbeI210) {
    wr(registers, RXPBS, 0xA2);
    wr(registers, TXPBS, 0x04000014);
  }
  // The link word reports the pauses programmed: where the partner's
  // ability already switched one off, the configured bit must not bring it
  // back.
  if (!pauseNegotiated) {
    txPause = (configuration->connectionParams & kConnTxPause) != 0;
    rxPause = (configuration->connectionParams & kConnRxPause) != 0;
  }
  if (timestampsSupported() && (configuration->hwTimestamps || configuration->ptpTimestamps)) {
    wr(registers, TSAUXC, 0);
    flush(registers);
    // When both kinds of time stamp are requested this branch wins. The RXPBS bit is added to the
    // value read back, so it has to come after the fixed I210 value written above, which would
    // erase it.
    if (configuration->hwTimestamps) {
      if (type == kIgbeI210 || type == kIgbeI211) wr(registers, RXPBS, rd(registers, RXPBS) | 0x80000000);
      wr(registers, TSYNCTXCTL, 0x10);
      wr(registers, TSYNCRXCTL, 0x18);
      wr(registers, TSYNCRXCFG, 0);
    } else {
      wr(registers, TSYNCTXCTL, 0x10);
      wr(registers, TSYNCRXCTL, 0x1A);
      wr(registers, TSYNCRXCFG, 0);
      wr(registers, ETQF3, 0x440088F7);
      wr(registers, IMIREXT3, 0x81000);
      wr(registers, IMIR3, 0x3F01);
      wr(registers, FTQF3, 0xE8008011);
    }
    // The values are thrown away; reading them clears out stamps from before this setup so they
    // are not taken for new ones.
    for (uint32_t r : {STATUS, TXSTMPL, TXSTMPH, RXSTMPL, RXSTMPH}) (void)rd(registers, r);
  }
  if (!configureRx(configuration->promiscuous, jumboFrames) || !configureTx()) {
    return _reportError(kDescriptorMemory, "Could not allocate descriptor memory!", kSource, __LINE__);
  }
  wr(registers, IVAR0, 0x8180);
  wr(registers, IAM, 0xFFFFFFFF);
  if (type == kIgbe82575) {
    wr(registers, CTRL_EXT, rd(registers, CTRL_EXT) | CTRL_EXT_EIAME_IRCA);
  } else {
    wr(registers, EIAM, 0x8000FFFF);
    wr(registers, GPIE, 1);
  }
  // EITR0 paces the receive vector and EITR1 the transmit vector, each from its own configured
  // interval.
  wr(registers, EITR0, eitrValue(configuration->recvInterruptInterval));
  wr(registers, EITR1, eitrValue(configuration->sendInterruptInterval));
  flush(registers);
  if (configuration->interruptSizeThreshold != 0) {
    // Only the low 12 bits of the threshold reach the register, so 4095 is the largest usable
    // value and 5000 would act as 904. Zero selects the setting without a size limit.
    wr(registers, IMIREXT0, (configuration->interruptSizeThreshold & 0xFFF) | 0x80000);
    wr(registers, IMIR0, 0x30000);
  } else {
    wr(registers, IMIR0, 0x20000);
  }
  return 0;
}

}  // namespace QXC
