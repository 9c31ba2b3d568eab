// The MAC classes of the chipset-integrated controllers: ICH8 to ICH10 and
// the PCH generations, with the software flag, the chipset flash and the
// PHY workarounds of the PCH parts.
#include "e1000mac.h"

#include "cpl/errorreport.h"

namespace QXC {

using namespace e1000;

namespace {
constexpr const char* kSource = "src/krnl0lib/e1000";
constexpr int64_t kResetHoldIch = 100;  // µs
constexpr int32_t kFlagFreePolls = 100, kFlagSetPolls = 1000;
constexpr int32_t kResetBlockPolls = 30;
constexpr uint32_t kResetBlockMilliseconds = 10;
constexpr int32_t kLanInitDonePolls = 1500;
constexpr uint32_t kLanInitDoneMicroseconds = 100;
constexpr uint32_t kTxdctlKeepIch = 0xFFC1FFDF, kTxdctlIch = 0x0101001F;
constexpr uint32_t kGcrIch8 = 0x3F, kGcrLater = 0xFFFFFFC0;
constexpr int32_t kPowerPinPolls = 21;
constexpr uint32_t kPageShift = 5;

// The full id must match one of these; there is no range test, so a new PHY has to be added here.
bool acceptedIchPhy(uint32_t id) {
  return id == 0x01410CB0 || id == 0x02A80310 || id == 0x02A80320 || id == 0x02A80330 || id == 0x02A80390;
}

HwAccess* flashWindow(PciNode* node) { return node != nullptr ? node->bars[1] : nullptr; }

// The chipset flash: through the node's second window before Sunrise Point,
// in the register window from then on. A start that gave no second window
// leaves the part without NVM access.
bool createFlashNvm(E1000MacBase* mac) {
  HwAccess* flash = flashWindow(mac->node);
  if (mac->type < E1000MacBase::kPchSpt && flash == nullptr) {
    _reportError(QXERROR_ACCESS_FAILED, "Failed to init NVM access", kSource, __LINE__);
    return false;
  }
  mac->nvm = new E1000NvmFlashSw(mac->regs, mac, flash);
  mac->nvmOwned = 1;
  return true;
}
}  // namespace

// ---- ICH8 to ICH10 ----------------------------------------------------------------------------

bool E1000MacIch8Lan::acquirePhy() {
  // Waits up to 100 ms for the flag to be free, then sets it and waits up to a second to see it
  // stick. It does not nest: a second call by the holder would find its own flag set and fail.
  int32_t i = 0;
  for (; i < kFlagFreePolls && (read(kExtcnfCtrl) & kExtcnfSwFlag) != 0; ++i) _e1000Wait(1);
  if (i == kFlagFreePolls) return false;
  write(kExtcnfCtrl, read(kExtcnfCtrl) | kExtcnfSwFlag);
  for (i = 0; i < kFlagSetPolls; ++i) {
    if ((read(kExtcnfCtrl) & kExtcnfSwFlag) != 0) return true;
    _e1000Wait(1);
  }
  // The request is withdrawn, so a failed call leaves nothing to release.
  clearBits(kExtcnfCtrl, kExtcnfSwFlag);
  return false;
}

void E1000MacIch8Lan::releasePhy() { clearBits(kExtcnfCtrl, kExtcnfSwFlag); }

bool E1000MacIch8Lan::waitConfigDone() {
  _e1000Wait(10);
  // Only ICH10 waits for LAN initialisation here; the PCH types go straight
  // on to the PHY-reset bit.
  if (type < kIch10) {
    (void)waitAutoReadDone();
  } else if (type == kIch10) {
    // Waits at most 150 ms. A timeout is not treated as an error, and the bit is cleared
    // afterwards either way.
    for (int32_t i = 0; i < kLanInitDonePolls && (read(kStatus) & kStatusLanInitDone) == 0; ++i) {
      _e1000BusyWait(kLanInitDoneMicroseconds);
    }
    write(kStatus, read(kStatus) & ~kStatusLanInitDone);
  }
  const uint32_t status = read(kStatus);
  // The bit is cleared so that the next PHY reset can be recognised.
  if ((status & kStatusPhyResetAsserted) != 0) write(kStatus, status & ~kStatusPhyResetAsserted);
  return true;
}

// True means blocked, and only after the permission bit has stayed clear for 30 polls, about 300
// ms. Callers negate the result to learn whether they may reset the PHY.
bool E1000MacIch8Lan::checkResetBlock() {
  for (int32_t i = 0; i < kResetBlockPolls; ++i) {
    if ((read(kFwsm) & kFwsmRspciphy) != 0) return false;
    _e1000Wait(kResetBlockMilliseconds);
  }
  return true;
}

// Unlike the base class, this does not configure flow control again.
void E1000MacIch8Lan::updateLink() { (void)phy->isLinkUp(); }

bool E1000MacIch8Lan::createComponents() {
  busType = 3;
  mtaCount = 32;
  rarCount = 7;
  if (!createFlashNvm(this)) return false;
  // An IGP PHY is tried first. If no address answers, the object is replaced by a BM one, and
  // phyOwned stays 1 because the MAC owns the replacement too.
  auto* igp = new E1000PhyIgp(regs, this, kPhyIgp, kResetHoldIch);
  phy = igp;
  phyOwned = 1;
  if (!igp->searchAddress()) {
    // phy still points to the deleted object until the next line gives it a new one, so nothing
    // may come between them.
    delete igp;
    phy = new E1000PhyBm(regs, this, kResetHoldIch);
    if (!phy->searchAddress()) {
      _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
      return false;
    }
  }
  if (!phy->readId() || !acceptedIchPhy(phy->id)) {
    _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
    return false;
  }
  phy->setTypeFromId();
  return true;
}

bool E1000MacIch8Lan::reset() {
  disableMaster();
  quiesce();
  uint32_t ctrl = read(kCtrl);
  // Asked before the flag is taken, because a blocked reset can take 300 ms to find out.
  const bool phyReset = !checkResetBlock();
  if (phyReset) ctrl |= kCtrlPhyReset;
  // Held across the reset to keep other users off the PHY. Failing to get it does not stop the
  // reset, but then it is not released afterwards either.
  const bool flag = acquirePhy();
  write(kCtrl, ctrl | kCtrlReset);
  _e1000Wait(20);
  if (flag) clearBits(kExtcnfCtrl, kExtcnfSwFlag);
  if (phyReset && !waitConfigDone()) return false;
  finish();
  setBits(kKabgtxd, 0x50000);
  return true;
}

void E1000MacIch8Lan::_lanInit() {
  setBits(kCtrlExt, type < kPchLan ? 0x400000 : 0x500000);
  setBits(kTxdctl0, 0x400000);
  setBits(kTxdctl1, 0x400000);
  // ICH8 needs bits 28 and 29 in addition to those set for the other types.
  setBits(kTarc0, type == kIch8 ? 0x0D800000u | 0x30000000u : 0x0D800000u);
  uint32_t tarc1 = read(kTarc1);
  // Bit 28 ends up opposite to the one in TCTL; the bits added in the next line do not touch it.
  tarc1 = (read(kTctl) & kTctlBit28) != 0 ? tarc1 & ~0x10000000u : tarc1 | 0x10000000u;
  write(kTarc1, tarc1 | 0x45000000);
  if (type == kIch8) write(kStatus, read(kStatus) & ~kStatusDevRstSet);
  setBits(kRfctl, 0xC0);
  if (type > kPch2Lan) {
    setBits(kPbeccIch, 0x10000);
    setBits(kCtrl, kCtrlMehe);
  }
}

void E1000MacIch8Lan::_finishInit() {
  // Bits 5 and 17 to 21 are cleared, and bits 0 to 4, 16 and 24 set, so the lowest six bits hold
  // 31 whatever was there before. Both queues get the same treatment.
  write(kTxdctl0, (read(kTxdctl0) & kTxdctlKeepIch) | kTxdctlIch);
  write(kTxdctl1, (read(kTxdctl1) & kTxdctlKeepIch) | kTxdctlIch);
  if (type == kIch8) {
    write(kGcr, (read(kGcr) & ~kGcrIch8) | kGcrIch8);
  } else {
    write(kGcr, kGcrLater);
  }
  setBits(kCtrlExt, kCtrlExtRoDis);
}

bool E1000MacIch8Lan::initHardware() {
  _lanInit();
  // The VLAN filter is not cleared here, unlike in tables().
  initReceiveAddresses(rarCount);
  clearMulticastTable();
  const bool linked = setupCopperLink();
  _finishInit();
  // The link result is that of the shared set-up, which this class does not
  // let fail the initialisation.
  (void)linked;
  return true;
}

// ---- PCH ---------------------------------------------------------------------------------------

void E1000MacPchLan::_togglePowerPin() {
  write(kFextnvm3, (read(kFextnvm3) & ~kFextnvmPhyPower) | kFextnvmPhyPowerSet);
  // The driver takes control of the power pin with the value low, holds it for 10 µs and then
  // hands it back. The flush makes sure the pulse has begun before the time is counted.
  const uint32_t d = (read(kCtrl) & ~kCtrlLanPhyPowerValue) | kCtrlLanPhyPowerControl;
  write(kCtrl, d);
  flush();
  _e1000BusyWait(10);
  write(kCtrl, d & ~kCtrlLanPhyPowerMask);
  flush();
  if (type >= kPchLpt) {
    // Later types report when the PHY is back, polled for up to 105 ms with 30 ms to settle
    // afterwards. Older ones get a fixed 50 ms.
    for (int32_t i = 0; i < kPowerPinPolls; ++i) {
      _e1000Wait(5);
      if ((read(kCtrlExt) & kCtrlExtLpcd) != 0) break;
    }
    _e1000Wait(30);
  } else {
    _e1000Wait(50);
  }
}

bool E1000MacPchLan::_leaveUlp() {
  // With valid firmware, the firmware is asked to end the low-power state and given up to 300 ms.
  // Without it, the code below does the work through the PHY registers.
  if ((read(kFwsm) & kFwsmFwValid) != 0) {
    write(kSwsm, (read(kSwsm) & ~kSwsmUlpStart) | kSwsmUlpForceExit);
    bool done = (read(kFwsm) & kFwsmUlpCfgDone) == 0;
    for (int32_t i = 0; i < 30 && !done; ++i) {
      _e1000Sleep(10);
      done = (read(kFwsm) & kFwsmUlpCfgDone) == 0;
    }
    if (!done) return false;
    clearBits(kSwsm, kSwsmUlpForceExit);
    return true;
  }
  if (!acquirePhy()) return false;
  _togglePowerPin();
  uint16_t v = 0;
  bool read6037 = phy->readReg(0x6037, &v, true);
  if (!read6037) {
    // A failed read may mean that the MAC still talks to the PHY over SMBus, so that mode is
    // dropped and the read tried once more.
    clearBits(kCtrlExt, kCtrlExtForceSmbus);
    _e1000Wait(50);
    read6037 = phy->readReg(0x6037, &v, true);
  }
  if (read6037) {
    phy->writeReg(0x6037, uint16_t(v & ~1), true);
    clearBits(kCtrlExt, kCtrlExtForceSmbus);
    if (phy->readReg(0x6051, &v, true)) phy->writeReg(0x6051, uint16_t(v | 0x4000), true);
    if (phy->readReg(0x6170, &v, true)) {
      v &= 0xE28B;
      phy->writeReg(0x6170, v, true);
      phy->writeReg(0x6170, uint16_t(v | 1), true);
    }
    clearBits(kPhyCtrlPch, 0x20);
  }
  releasePhy();
  phy->reset();
  _e1000Wait(50);
  return true;
}

bool E1000MacPchLan::_createPhy() {
  phy = new E1000PhyHv(regs, this, kResetHoldIch);
  phyOwned = 1;
  // Sampled once, before the steps below, so that the later tests on fw agree with each other.
  const uint32_t fw = read(kFwsm);
  // Automatic PHY configuration is held back while the PHY is being probed.
  if (type >= kPch2Lan) setBits(kExtcnfCtrl, kExtcnfGateAutoPhyConfig);
  if (type >= kPchLpt && deviceId != 0x153A && deviceId != 0x153B && deviceId != 0x15A0 && deviceId != 0x15A1) {
    (void)_leaveUlp();
  }
  if (!acquirePhy()) return false;
  bool accessible = false;
  if (type >= kPchLpt) {
    accessible = phy->isAccessible();
    if (!accessible) {
      // The PHY may be in SMBus mode, so the MAC is switched to it before the second attempt.
      setBits(kCtrlExt, kCtrlExtForceSmbus);
      _e1000Wait(50);
    }
  }
  if (!accessible && type >= kPch2Lan) accessible = phy->isAccessible();
  if (!accessible) {
    // A first-generation PCH with valid firmware is left alone here; its PHY is not power-cycled.
    if (!(type == kPchLan && (fw & kFwsmFwValid) != 0)) {
      if (checkResetBlock()) {
        // Each early exit from here on has to drop the flag taken above, or the next acquirePhy()
        // would time out.
        releasePhy();
        return false;
      }
      _togglePowerPin();
      if (type >= kPchLpt) {
        accessible = phy->isAccessible();
        if (!accessible) {
          // After the power cycle the PHY may have left SMBus mode, so the MAC leaves it too and
          // looks again.
          clearBits(kCtrlExt, kCtrlExtForceSmbus);
          accessible = phy->isAccessible();
        }
        if (!accessible) {
          releasePhy();
          return false;
        }
      }
    }
  }
  releasePhy();
  if (!checkResetBlock()) {
    if (!phy->reset() || checkResetBlock()) return false;
  }
  if (type == kPch2Lan && (fw & kFwsmFwValid) == 0) {
    _e1000Wait(10);
    clearBits(kExtcnfCtrl, kExtcnfGateAutoPhyConfig);
  }
  // The id may already be known from the probing above; otherwise it is read now, if need be with
  // slow MDIO.
  if (phy->id == 0) {
    bool ok = false;
    // 0xFFFFFFF0 is all ones with the low four bits masked off, which is what a bus without an
    // answer gives.
    if (type == kPchLan) ok = phy->readId() && phy->id != 0 && phy->id != 0xFFFFFFF0;
    if (!ok) ok = phy->setSlowMdio() && phy->readId();
    if (!ok) return false;
  }
  phy->setTypeFromId();
  // A range test, so the PHY type constants between these two must stay in order.
  if (phy->phyType < kPhy82578 || phy->phyType > kPhyI217) return false;
  if (type == kPch2Lan && (read(kFwsm) & kFwsmFwValid) != 0) arbiterWait = 1;
  return true;
}

bool E1000MacPchLan::createComponents() {
  busType = 3;
  mtaCount = 32;
  // This count bounds setReceiveAddress(), which ignores entries beyond it.
  rarCount = type == kPch2Lan ? 5 : type >= kPchLpt ? 12 : 7;
  if (!createFlashNvm(this)) return false;
  if (!_createPhy()) {
    _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
    return false;
  }
  return true;
}

bool E1000MacPchLan::setReceiveAddress(const uint8_t* a, uint32_t entry) {
  // Entry 0, and the first PCH type as a whole, need no flag and no lock check.
  if (type == kPchLan || entry == 0) return E1000MacBase::setReceiveAddress(a, entry);
  if (entry >= rarCount) return true;
  // A value of 1 locks all entries past 0. A larger one locks those above it: with 3, entry 3 is
  // written and entry 4 is skipped, yet reported as success.
  const uint32_t locked = (read(kFwsm) >> kFwsmWlockMacShift) & kFwsmWlockMacMask;
  if (locked == 1) return false;
  if (locked != 0 && locked < entry) return true;
  if (!acquirePhy()) return false;
  const uint32_t low = uint32_t(a[0]) | uint32_t(a[1]) << 8 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 24;
  uint32_t high = uint32_t(a[4]) | uint32_t(a[5]) << 8;
  if ((low | high) != 0) high |= kRahValid;
  write(kRal0 + 8 * entry, low);
  flush();
  write(kRah0 + 8 * entry, high);
  flush();
  clearBits(kExtcnfCtrl, kExtcnfSwFlag);
  // Read back because the write may not have been accepted; a mismatch is returned as failure.
  return read(kRal0 + 8 * entry) == low && read(kRah0 + 8 * entry) == high;
}

bool E1000MacPchLan::reset() {
  disableMaster();
  quiesce();
  uint32_t ctrl = read(kCtrl);
  const bool phyReset = !checkResetBlock();
  if (phyReset) {
    ctrl |= kCtrlPhyReset;
    // Without firmware the automatic PHY configuration is held back over the reset; _postReset()
    // lets it go again.
    if (type == kPch2Lan && (read(kFwsm) & kFwsmFwValid) == 0) setBits(kExtcnfCtrl, kExtcnfGateAutoPhyConfig);
  }
  const bool flag = acquirePhy();
  write(kCtrl, ctrl | kCtrlReset);
  _e1000Wait(20);
  if (flag) clearBits(kExtcnfCtrl, kExtcnfSwFlag);
  // Called after the flag is released, because _postReset() takes it several times itself and it
  // does not nest.
  if (phyReset && !(waitConfigDone() && _postReset())) return false;
  finish();
  setBits(kKabgtxd, 0x50000);
  return true;
}

bool E1000MacPchLan::_postReset() {
  if (checkResetBlock()) return true;
  _e1000Wait(20);
  if (type == kPch2Lan) {
    phy->setSlowMdio();
    if (!acquirePhy()) return false;
    // Registers 16 and 17 are written in pairs, 16 first. The chain stops at the first failure,
    // and the flag is released before the result is looked at.
    const bool ok = phy->writeReg(16, 0x084F, true) && phy->writeReg(17, 0x0034, true) &&
                    phy->writeReg(16, 0x2411, true) && phy->writeReg(17, 0x0005, true);
    releasePhy();
    if (!ok) return false;
  }
  phy->modify(0x6031, uint16_t(~0x10), 0);
  // Takes and releases the flag on its own, so it must be called while the flag is free.
  if (!_phyConfigFromNvm()) return false;
  if (!acquirePhy()) return false;
  bool result = true;
  const bool skip = (type == kPchLan && (read(kExtcnfCtrl) & kExtcnfOemWriteEnable) != 0) ||
                    (read(kFextnvm) & kFextnvmSwConfig) == 0;
  if (!skip) {
    const uint32_t c = read(kPhyCtrl);
    write(kPhyCtrl, c & ~kPhyCtrlD0aLplu);
    uint16_t v = 0;
    result = phy->readReg(0x6019, &v, true);
    if (result) {
      // Both bits are cleared first, so that an earlier setting does not survive; 0x40 returns
      // only if PHY_CTRL disables gigabit.
      v = uint16_t(v & ~0x44);
      if ((c & kPhyCtrlGbeDisable) != 0) v |= 0x40;
      if (!checkResetBlock()) v |= 0x400;
      result = phy->writeReg(0x6019, v, true);
    }
  }
  releasePhy();
  if (type == kPch2Lan && (read(kFwsm) & kFwsmFwValid) == 0) {
    _e1000BusyWait(10);
    clearBits(kExtcnfCtrl, kExtcnfGateAutoPhyConfig);
  }
  return result;
}

bool E1000MacPchLan::_phyConfigFromNvm() {
  if (type < kPchLan) return true;
  if (!acquirePhy()) return false;
  bool result = true;
  // The number of register entries in the NVM; with 0 there is nothing to load.
  const uint32_t n = (read(kExtcnfSize) >> kExtcnfSizeShift) & kExtcnfSizeMask;
  if ((read(kFextnvm) & kFextnvmSwConfig) != 0 && !(type == kPchLan && (read(kExtcnfCtrl) & kExtcnfLcdWriteEnable) != 0) &&
      n != 0) {
    if (type >= kPch2Lan || (read(kExtcnfCtrl) & kExtcnfOemWriteEnable) == 0) {
      uint16_t v = 0;
      const uint32_t strap = read(kPhyCtrlIch);
      result = phy->readReg(0x601A, &v, true);
      if (result) {
        // Bits 17 to 23 of the strap replace the low seven bits, and bits 7 and 9 are set. A strap
        // of 0x00C80000 with v = 0 gives 0x64 | 0x280 = 0x2E4.
        v = uint16_t(((strap >> 17) & 0x7F) | (v & 0xFF80) | 0x280);
        const uint32_t f = (strap >> 12) & 3;
        if (phy->phyType == kPhyI217 && f != 0) {
          // The field less 1 is split over bits 8 and 12: f = 3 gives 2, so bit 8 is clear and bit
          // 12 set. Zero means no value and leaves v alone.
          v = uint16_t((v & ~0x1100) | ((f - 1) & 1) << 8 | (((f - 1) >> 1) & 1) << 12);
        }
        result = phy->writeReg(0x601A, v, true) && phy->writeReg(0x601E, uint16_t(read(kLedCtl)), true);
      }
    }
    // The pointer counts pairs of words, so it is doubled: 0x40 leads to word 128. Each entry then
    // takes two words, the data first and the register number second.
    const uint32_t w = 2 * ((read(kExtcnfCtrl) >> kExtcnfPointerShift) & kExtcnfPointerMask);
    uint32_t page = 0;
    for (uint32_t i = 0; i < n && result; ++i) {
      uint16_t data = 0, reg = 0;
      result = nvm->read(w + 2 * i, 1, &data) && nvm->read(w + 2 * i + 1, 1, &reg);
      if (!result) break;
      // An entry for register 31 writes nothing but sets the page for those that follow. After
      // page 0x6000, register 0x19 is written as 0x6019.
      if (reg == 31) {
        page = data;
        continue;
      }
      result = phy->writeReg(page | (reg & 0x1F), data, true);
    }
  }
  releasePhy();
  (void)kPageShift;
  return result;
}

bool E1000MacPchLan::initHardware() {
  _lanInit();
  initReceiveAddresses(rarCount);
  clearMulticastTable();
  // This PHY is reset once more before the link set-up, and unlike a missing link, a failure here
  // does fail the initialisation.
  if (phy->phyType == kPhy82577) {
    phy->modify(0x6031, uint16_t(~0x10), 0);
    if (!phy->reset()) return false;
  }
  (void)setupCopperLink();
  _finishInit();
  return true;
}

}  // namespace QXC
