// The MAC class of the PCI Express generation 82571, 82572, 82573, 82574
// and 82583: the software/firmware semaphore, MDIO ownership and the EEPROM
// read register.
#include "e1000mac.h"

#include "cpl/errorreport.h"

namespace QXC {

using namespace e1000;

namespace {
constexpr const char* kSource = "src/krnl0lib/e1000";
constexpr int64_t kResetHoldPcie = 100;  // µs
constexpr uint32_t kSemaphoreMicroseconds = 50;
constexpr int32_t kOwnershipTries = 10;
constexpr uint32_t kOwnershipMilliseconds = 2;
constexpr int32_t kCfgDonePolls = 100;
constexpr uint32_t kPhyId82573 = 0x01410CC0, kPhyId82574 = 0x01410CB0;
constexpr int32_t kRevision82574 = 1;
constexpr uint32_t kTxdctlKeep = 0xFFC1FFFF, kTxdctl82571 = 0x01410000;
constexpr uint32_t kGcrL1Entry = 0x08000000, kGcrNoSnoop = 0x400000;
}  // namespace

bool E1000Mac82571::_semaphore() {
  // The number of tries grows with the NVM size; the added 1 leaves one try when there is no NVM
  // object yet.
  const uint32_t n = uint32_t(nvm != nullptr ? nvm->wordCount : 0) + 1;
  uint32_t i = 0;
  for (; i < n && (read(kSwsm) & kSwsmSmbi) == 0; ++i) _e1000BusyWait(kSemaphoreMicroseconds);
  if (i == n) return false;
  for (i = 0; i < n; ++i) {
    write(kSwsm, read(kSwsm) | kSwsmSwesmbi);
    // The bit counts as taken only if it reads back as set after the write. With 64 words there
    // are 65 tries, 50 µs apart.
    if ((read(kSwsm) & kSwsmSwesmbi) != 0) return true;
    _e1000BusyWait(kSemaphoreMicroseconds);
  }
  // Firmware holds it: not acquired, and the access fails.
  releasePhy();
  return false;
}

// Requests ownership and reads it back, up to 10 times at 2 ms, so a busy owner costs about 20 ms.
// On failure the request bit is withdrawn, so the caller must not release.
bool E1000Mac82571::_mdioOwnership() {
  for (int32_t i = 0; i < kOwnershipTries; ++i) {
    write(kExtcnfCtrl, read(kExtcnfCtrl) | kExtcnfMdioSwOwnership);
    if ((read(kExtcnfCtrl) & kExtcnfMdioSwOwnership) != 0) return true;
    _e1000Wait(kOwnershipMilliseconds);
  }
  clearBits(kExtcnfCtrl, kExtcnfMdioSwOwnership);
  return false;
}

// Both acquire functions choose the lock by the same type test as their release functions;
// changing one test without the other would leave a lock held.
bool E1000Mac82571::acquirePhy() { return type >= k82574 ? _mdioOwnership() : _semaphore(); }

void E1000Mac82571::releasePhy() {
  if (type >= k82574) {
    clearBits(kExtcnfCtrl, kExtcnfMdioSwOwnership);
  } else {
    clearBits(kSwsm, kSwsmSwesmbi);
  }
}

bool E1000Mac82571::acquireNvm() {
  if (type >= k82574) return _mdioOwnership();
  if (!_semaphore()) return false;
  if (type == k82573) return true;
  // 82571 and 82572 need the NVM's own grant on top of the semaphore. If it is refused, the
  // semaphore is given back, so a failed call holds nothing.
  if (!nvm->acquire()) {
    clearBits(kSwsm, kSwsmSwesmbi);
    return false;
  }
  return true;
}

void E1000Mac82571::releaseNvm() {
  if (type >= k82574) {
    clearBits(kExtcnfCtrl, kExtcnfMdioSwOwnership);
    return;
  }
  // The NVM grant goes back before the semaphore that covers it, the reverse of the order in
  // acquireNvm().
  nvm->release();
  clearBits(kSwsm, kSwsmSwesmbi);
}

bool E1000Mac82571::waitConfigDone() {
  const int32_t phyType = phy != nullptr ? phy->phyType : kPhyNone;
  // These PHY types have no done bit polled here and use the base class's fixed 10 ms wait. IGP2
  // polls for up to 100 ms and can fail; any other type, or no PHY at all, passes at once.
  if (phyType == kPhyM88 || phyType == kPhyBm) return E1000MacBase::waitConfigDone();
  if (phyType == kPhyIgp2) {
    for (int32_t i = 0; i < kCfgDonePolls; ++i) {
      if ((read(kEemngctl) & kEemngctlCfgDone0) != 0) return true;
      _e1000Wait(1);
    }
    return false;
  }
  return true;
}

// True means that a PHY reset is blocked.
bool E1000Mac82571::checkResetBlock() { return (read(kManc) & kMancBlockPhyReset) != 0; }

bool E1000Mac82571::createComponents() {
  busType = 3;
  mtaCount = 128;
  rarCount = 15;
  const uint32_t eecd = read(kEecd);
  uint32_t words = 0;
  // Both flash bits must be set for the fixed size of 2048 words; otherwise the size comes from
  // the register.
  if (type >= k82573 && (eecd & (kEecdFlashDetected | kEecdFlashPresent)) == (kEecdFlashDetected | kEecdFlashPresent)) {
    write(kEecd, eecd & ~kEecdFlashInUse);
    words = 2048;
  } else {
    // Bits 11 to 14 give the exponent less 6: a field of 4 yields 1 << 10, or 1024 words.
    words = 1u << (((eecd >> 11) & 0xF) + 6);
  }
  // A field of 10 would give 65536 words, which a 16-bit count would turn into 0, so the value is
  // capped first.
  nvm = new E1000NvmFlashHw(regs, this, uint16_t(words > 0xFFFF ? 0xFFFF : words));
  nvmOwned = 1;
  for (uint16_t id : {0x105F, 0x107E, 0x10A5, 0x1060, 0x107F}) {
    if (deviceId == id) {
      _reportError(kDeviceNotSupported, "Device not supported", kSource, __LINE__);
      _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
      return false;
    }
  }
  bool ok = false;
  if (type == k82571 || type == k82572) {
    phy = new E1000PhyIgp(regs, this, kPhyIgp2, kResetHoldPcie);
    phyOwned = 1;
    // Any readable id is accepted for these two types, while the branches below demand an exact
    // one, and the last also a certain revision.
    ok = phy->readId();
  } else if (type == k82573) {
    phy = new E1000PhyM88(regs, this, kResetHoldPcie);
    phyOwned = 1;
    ok = _requirePhyId(kPhyId82573);
  } else {
    phy = new E1000PhyBm2(regs, this, kResetHoldPcie);
    phyOwned = 1;
    ok = _requirePhyId(kPhyId82574) && phy->revision == kRevision82574;
  }
  if (!ok) _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
  return ok;
}

bool E1000Mac82571::reset() {
  // Bus mastering is stopped before the reset, so that no DMA transfer is cut off halfway.
  disableMaster();
  quiesce();
  if (type >= k82573 && !_mdioOwnership()) {
    _reportError(QXERROR_ALREADY_IN_USE, "Cannot get HW semaphore", kSource, __LINE__);
    return false;
  }
  setBits(kCtrl, kCtrlReset);
  flush();
  if (type >= k82574) clearBits(kExtcnfCtrl, kExtcnfMdioSwOwnership);
  // An NVM read through the flash interface is reloaded by hand after the reset, and the auto-read
  // wait below then covers that reload.
  if (nvm->getType() == E1000NvmBase::kFlashHw) {
    _e1000BusyWait(1000);
    setBits(kCtrlExt, kCtrlExtEepromReload);
    flush();
  }
  if (!waitAutoReadDone()) return false;
  if (type >= k82573) _e1000Wait(25);
  finish();
  return true;
}

void E1000Mac82571::_lanInit() {
  setBits(kTxdctl0, 0x400000);
  setBits(kTxdctl1, 0x400000);
  // Clears bits 27 to 30 and keeps the rest; each branch then writes the value back, with the bits
  // its type needs.
  const uint32_t tarc0 = read(kTarc0) & 0x87FFFFFF;
  if (type == k82571 || type == k82572) {
    write(kTarc0, tarc0 | 0x07800000);
  } else if (type >= k82574) {
    write(kTarc0, tarc0 | 0x04000000);
  } else {
    write(kTarc0, tarc0);
  }
  if (type == k82571 || type == k82572) {
    uint32_t tarc1 = (read(kTarc1) & 0x9FFFFFFF) | 0x07400000;
    // Bit 28 is set to the opposite of bit 28 in TCTL as that register reads at this moment.
    tarc1 = (read(kTctl) & kTctlBit28) != 0 ? tarc1 & ~0x10000000u : tarc1 | 0x10000000u;
    write(kTarc1, tarc1);
  } else {
    clearBits(kCtrl, kCtrlGioMasterDisable);
    write(kCtrlExt, (read(kCtrlExt) & ~0x800000u) | 0x400000u);
  }
  if (type == k82571) setBits(kPbaEcc, 1);
  if (type == k82571 || type == k82572) clearBits(kCtrlExt, kCtrlExtDmaDynamicClock);
  if (type >= k82574) {
    setBits(kGcr, kGcrNoSnoop);
    setBits(kGcr2, 1);
  }
}

bool E1000Mac82571::initHardware() {
  _lanInit();
  tables();
  const bool result = setupCopperLink();
  // Written after the link attempt whatever its outcome, since reinit() may accept a missing link.
  // Bits 17 to 21 are cleared and bits 16, 22 and 24 set.
  write(kTxdctl0, (read(kTxdctl0) & kTxdctlKeep) | kTxdctl82571);
  if (type >= k82573) {
    setBits(kGcr, kGcrL1Entry);
  } else {
    // The second transmit queue gets the same value on 82571 and 82572.
    write(kTxdctl1, (read(kTxdctl1) & kTxdctlKeep) | kTxdctl82571);
  }
  return result;
}

}  // namespace QXC
