/*
 * Drives the controller's copper PHY: register access over the MDIC register, identification,
 * reset, setup, link state and autonegotiation. A register number packs the page from bit 5 up and
 * the register within it in the low 5 bits; 0x6037 is register 23 of page 769. A call goes from
 * readReg or writeReg through the PHY lock to a routine that selects the page, then to the MDI
 * transfer. phyAddress is shared state that some paged accesses change as they run. The PHY type
 * found from the id steers addressing and setup, so identification comes before setup.
 */
#include "e1000phy.h"

#include "e1000mac.h"
#include "hw/percpu.h"

namespace QXC {

using namespace e1000;

namespace {
constexpr uint32_t kMdicPollMicroseconds = 50;
constexpr uint32_t kPch2SettleMicroseconds = 100;
constexpr uint32_t kIdGapMicroseconds = 20;
constexpr uint32_t kResetSettleMicroseconds = 150;
constexpr uint32_t kPageShift = 5;
constexpr uint32_t kPageWakeup = 800, kPagePortControl = 769, kPageHighAddress = 768;
constexpr uint32_t kIgpPageSelect = 31, kBmPageSelect = 22, kBmAddress1PageSelect = 31;
constexpr uint32_t kWakeupControl = 17, kWakeupAddress = 17, kWakeupData = 18;
constexpr uint16_t kWakeupEnable = 0x4, kWakeupHostWu = 0x10;
constexpr uint16_t kPortControlPage = 0x6020, kWakeupPage = 0x6400;  // page << 5
constexpr int32_t kAutonegChecks = 100;
constexpr uint32_t kAutonegInterval = 100;
}  // namespace

int32_t _e1000PhyTypeOf(uint32_t id) {
  switch (id) {
    case 0x01410C20: case 0x01410C30: case 0x01410C50: case 0x01410CC0: return kPhyM88;
    case 0x01410CA0: return kPhyGg82563;
    case 0x02A80390: return kPhyIgp3;
    case 0x02A80310: case 0x02A80320: case 0x02A80330: return kPhyIfe;
    case 0x01410CB0: case 0x01410CB1: return kPhyBm;
    case 0x01540050: return kPhy82578;
    case 0x004DD040: return kPhy82577;
    case 0x01540090: return kPhy82579;
    case 0x015400A0: return kPhyI217;
    case 0x02A80380: return kPhyIgp2;
    default: return kPhyNone;
  }
}

// ---- MDI primitives ---------------------------------------------------------------------

bool E1000PhyMdic::mdiRead(uint32_t reg, uint16_t* value) {
  if (reg > kMdicMaxRegister) return false;
  write(kMdic, reg << kMdicRegShift | uint32_t(phyAddress) << kMdicPhyShift | kMdicRead);
  uint32_t mdic = 0;
  uint32_t i = 0;
  for (; i < kMdicPolls; ++i) {
    _e1000BusyWait(kMdicPollMicroseconds);
    mdic = read(kMdic);
    if ((mdic & kMdicReady) != 0) break;
  }
  // A read that never completes is a failure, never the value 0.
  if (i == kMdicPolls || (mdic & kMdicError) != 0) return false;
  *value = uint16_t(mdic);
  if (mac->type == E1000MacBase::kPch2Lan) _e1000BusyWait(kPch2SettleMicroseconds);
  return true;
}

bool E1000PhyMdic::mdiWrite(uint32_t reg, uint16_t value) {
  if (reg > kMdicMaxRegister) return false;
  write(kMdic, reg << kMdicRegShift | uint32_t(phyAddress) << kMdicPhyShift | kMdicWrite | value);
  uint32_t mdic = 0;
  uint32_t i = 0;
  for (; i < kMdicPolls; ++i) {
    _e1000BusyWait(kMdicPollMicroseconds);
    mdic = read(kMdic);
    if ((mdic & kMdicReady) != 0) break;
  }
  if (i == kMdicPolls || (mdic & kMdicError) != 0) return false;
  if (mac->type == E1000MacBase::kPch2Lan) _e1000BusyWait(kPch2SettleMicroseconds);
  return true;
}

// ---- paged register access -----------------------------------------------------------------

bool E1000PhyMdic::_lockedAccess(uint32_t reg, uint16_t* value, bool read, bool acquired) {
  if (!acquired && !mac->acquirePhy()) return false;
  const bool ok = _pagedAccess(reg, value, read);
  if (!acquired) mac->releasePhy();
  return ok;
}

// These ignore the last parameter and lock each access on their own. The E1000PhyHv ones honour
// it, so that a caller can hold the lock over a sequence.
bool E1000PhyMdic::readReg(uint32_t reg, uint16_t* value, bool) { return _lockedAccess(reg, value, true, false); }

bool E1000PhyMdic::writeReg(uint32_t reg, uint16_t value, bool) { return _lockedAccess(reg, &value, false, false); }

bool E1000PhyHv::readReg(uint32_t reg, uint16_t* value, bool acquired) {
  return _lockedAccess(reg, value, true, acquired);
}

bool E1000PhyHv::writeReg(uint32_t reg, uint16_t value, bool acquired) {
  return _lockedAccess(reg, &value, false, acquired);
}

// keep is an AND mask and set is ORed in after it: keep 0xF3FF with set 0x8000 clears bits 10 and
// 11 and sets bit 15. Unless the caller holds the lock, it is dropped between the read and the
// write.
bool E1000PhyMdic::modify(uint32_t reg, uint16_t keep, uint16_t set, bool acquired) {
  uint16_t v = 0;
  if (!readReg(reg, &v, acquired)) return false;
  return writeReg(reg, uint16_t((v & keep) | set), acquired);
}

bool E1000PhyMdic::_igpAccess(uint32_t reg, uint16_t* value, bool read) {
  if (reg > 15 && !mdiWrite(kIgpPageSelect, uint16_t(reg))) return false;
  return _mdiAccess(reg & 0x1F, value, read);
}

// Picks the PHY address, then selects the page in the form that address expects: shifted, in
// register 31, at address 1; plain, in register 22, at address 2. Register 0x6031 is page 769, so
// address 1 gets 0x6020 in register 31 and then register 17 is accessed.
bool E1000PhyMdic::_bmAccess(uint32_t reg, uint16_t* value, bool read) {
  const uint32_t page = reg >> kPageShift;
  if (page == kPageWakeup) return _wakeupAccess(reg, value, read);
  const uint32_t inPage = reg & 0x1F;
  phyAddress = page >= kPageHighAddress || (page == 0 && (inPage == 25 || inPage == 31)) ? 1 : 2;
  if (reg >= 16) {
    const bool selected = phyAddress == 1 ? mdiWrite(kBmAddress1PageSelect, uint16_t(page << kPageShift))
                                          : mdiWrite(kBmPageSelect, uint16_t(page));
    if (!selected) return false;
  }
  return _mdiAccess(inPage, value, read);
}

bool E1000PhyMdic::_bm2Access(uint32_t reg, uint16_t* value, bool read) {
  const uint32_t page = reg >> kPageShift;
  if (page == kPageWakeup) return _wakeupAccess(reg, value, read);
  if (reg >= 16 && !mdiWrite(kBmPageSelect, uint16_t(page))) return false;
  return _mdiAccess(reg & 0x1F, value, read);
}

bool E1000PhyMdic::_hvAccess(uint32_t reg, uint16_t* value, bool read) {
  const uint32_t page = reg >> kPageShift;
  const uint32_t inPage = reg & 0x1F;
  phyAddress = page < kPageHighAddress ? 2 : 1;
  if (page == kPageWakeup) return _wakeupAccess(reg, value, read);
  // Pages 1 to 767 go through an address and a data register, and the address keeps only the low 6
  // bits.
  if (page >= 1 && page < kPageHighAddress) {
    phyAddress = 2;
    const bool i82577 = phyType == kPhy82577;
    if (!mdiWrite(i82577 ? 29 : 16, uint16_t(reg & 0x3F))) return false;
    return _mdiAccess(i82577 ? 30 : 17, value, read);
  }
  if (inPage < 16) return _mdiAccess(inPage, value, read);
  // The page select is written at address 1 whatever address the data is at, so phyAddress is
  // swapped for that one write. Page 768 is selected as 0.
  const int32_t pageAddress = phyAddress;
  phyAddress = 1;
  if (!mdiWrite(kIgpPageSelect, uint16_t((page == kPageHighAddress ? 0 : page) << kPageShift))) return false;
  phyAddress = pageAddress;
  return _mdiAccess(inPage, value, read);
}

bool E1000PhyMdic::_wakeupAccess(uint32_t reg, uint16_t* value, bool read) {
  // Page 800 is reached indirectly: enable access in the port control page, switch to page 800,
  // write the register number to 17 and move the data through 18. The enable bit must be on before
  // the switch.
  if (!mdiWrite(kIgpPageSelect, kPortControlPage)) return false;
  uint16_t e = 0;
  if (!mdiRead(kWakeupControl, &e)) return false;
  e = uint16_t(e & ~kWakeupHostWu);
  if (!mdiWrite(kWakeupControl, e) || !mdiWrite(kWakeupControl, uint16_t(e | kWakeupEnable))) return false;
  if (!mdiWrite(kIgpPageSelect, kWakeupPage)) return false;
  bool ok = mdiWrite(kWakeupAddress, uint16_t(reg & 0x1F)) && _mdiAccess(kWakeupData, value, read);
  // Port control goes back to its old value even when the data access failed.
  ok = mdiWrite(kIgpPageSelect, kPortControlPage) && ok;
  const bool restored = mdiWrite(kWakeupControl, e);
  return ok && restored;
}

// ---- identification ------------------------------------------------------------------------

bool E1000PhyMdic::readId() {
  // The low 4 bits of register 3 are the revision, so 0x0CB2 gives id bits 0x0CB0 and revision 2.
  // An id of all zeros or all ones is read once more, but true alone does not prove a usable id.
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint16_t high = 0, low = 0;
    if (!readReg(2, &high)) return false;
    id = uint32_t(high) << 16;
    _e1000BusyWait(kIdGapMicroseconds);
    if (!readReg(3, &low)) return false;
    revision = low & 0xF;
    id |= low & 0xFFF0;
    if (id != 0 && id != 0xFFFFFFF0) break;
  }
  return true;
}

bool E1000PhyMdic::searchAddress() {
  for (int32_t address = 0; address < 4; ++address) {
    for (int i = 0; i < 10; ++i) {
      phyAddress = address;
      if (readId()) {
        setTypeFromId();
        if (phyType != kPhyNone) return true;
      }
      _e1000Wait(1);
    }
  }
  return false;
}

// The caller must hold the PHY lock. A known id must match the one just read; an unknown one is
// adopted from it.
bool E1000PhyMdic::isAccessible() {
  uint32_t fresh = 0;
  bool gotId = false;
  for (int attempt = 0; attempt < 2 && !gotId; ++attempt) {
    uint16_t high = 0, low = 0;
    if (!readReg(2, &high, true) || high == 0xFFFF) continue;
    if (!readReg(3, &low, true) || low == 0xFFFF) continue;
    fresh = uint32_t(high) << 16 | (low & 0xFFF0);
    gotId = true;
    if (id == 0 && fresh != 0) revision = low & 0xF;
  }
  bool accessible = false;
  if (gotId && id != 0 && id == fresh) {
    accessible = true;
  } else if (gotId && id == 0 && fresh != 0) {
    id = fresh;
    accessible = true;
  } else if (mac->type < E1000MacBase::kPchLpt) {
    // The lock is given up for readId(), whose register reads take it themselves, and taken back
    // because the caller still expects to hold it.
    mac->releasePhy();
    const bool ok = setSlowMdio() && readId();
    if (!mac->acquirePhy() || !ok) return false;
    accessible = true;
  } else {
    accessible = true;
  }
  if (mac->type >= E1000MacBase::kPchLpt && (read(kFwsm) & kFwsmFwValid) == 0) {
    modify(0x6037, 0xFFFE, 0, true);
    clearBits(kCtrlExt, kCtrlExtForceSmbus);
  }
  return accessible;
}

// ---- link, reset and set-up ----------------------------------------------------------------

bool E1000PhyMdic::isLinkUp() { return _genericLinkUp(); }

bool E1000PhyMdic::_genericLinkUp() {
  uint16_t status = 0;
  // The link bit latches low: the first read may report a loss that is already over, the second
  // shows the present state.
  if (!readReg(1, &status) || !readReg(1, &status)) return false;
  return (status & 0x4) != 0;
}

bool E1000PhyMdic::reset() { return _genericReset(); }

bool E1000PhyMdic::_genericReset() {
  // A blocked reset counts as success, and nothing is touched.
  if (mac->checkResetBlock()) return true;
  if (!mac->acquirePhy()) return false;
  const uint32_t ctrl = read(kCtrl);
  write(kCtrl, ctrl | kCtrlPhyReset);
  flush();
  _e1000BusyWait(uint32_t(resetHold));
  write(kCtrl, ctrl);
  flush();
  _e1000BusyWait(kResetSettleMicroseconds);
  mac->releasePhy();
  return mac->waitConfigDone();
}

bool E1000PhyMdic::setupCopper() { return _m88Setup(); }

bool E1000PhyMdic::_m88Setup() {
  clearBits(kPhyCtrl, kPhyCtrlD0a);
  uint16_t v = 0;
  if (!readReg(16, &v)) return false;
  if (phyType == kPhyBm) {
    v = uint16_t((v & ~0x802) | 0x60);
  } else {
    v = uint16_t(((v | 0x800) & ~0x2) | 0x60);
  }
  if (!writeReg(16, v)) return false;
  if (phyType == kPhyBm && revision < 4 && id != 0x01410CB1) {
    if (!readReg(20, &v) || !writeReg(20, uint16_t(((v | 0x70) & 0xF1FF) | 0x100))) return false;
  }
  if (mac->type == E1000MacBase::k82544) {
    if (!readReg(0, &v) || !writeReg(0, uint16_t(v | 0x8000))) return false;
    _e1000BusyWait(1);
  }
  return true;
}

bool E1000PhyMdic::_igpSetup() {
  // The reset has to come first, as it would undo the register changes below.
  if (!reset() || !mac->initPhyScript()) return false;
  _e1000Wait(15);
  if (mac->type == E1000MacBase::k82541 && !modify(20, uint16_t(~0x10), 0)) return false;
  return modify(25, uint16_t(~0x6), 0) && modify(18, 0xFFFF, 0x1000) && modify(16, 0xFFFF, 0x80);
}

bool E1000PhyMdic::_hvSetup() {
  if (phyType == kPhyBm || phyType == kPhy82577) return _m88Setup();
  return modify(22, 0xF3FF, 0x8000) && modify(18, 0xFDFF, 0x400) && modify(9, uint16_t(~0x1000), 0);
}

// Reports the link and, from kPch2Lan on, retunes the PHY for the speed it came up at. Failed
// tuning writes do not change the result, but failing to get the lock returns false even with the
// link up.
bool E1000PhyMdic::_hvLinkUp() {
  const bool link = _genericLinkUp();
  const int32_t type = mac->type;
  if (type >= E1000MacBase::kPch2Lan && link) {
    const uint32_t s = read(kStatus);
    if (!mac->acquirePhy()) return false;
    const bool gig = (s & kStatusSpeed1000) != 0;
    // Register 16 takes an address and 17 the data for it, so 17 is written only if 16 succeeded.
    if (writeReg(16, type == E1000MacBase::kPch2Lan ? kSpdTimingType21 : kSpdTimingLater, true)) {
      writeReg(17, 1, true);
    }
    if (type >= E1000MacBase::kPchLpt) {
      uint16_t v = 0;
      if (readReg(0x609C, &v, true)) writeReg(0x609C, uint16_t((gig ? 250 : 1000) | (v & 0xF800)), true);
      if (readReg(0x6051, &v, true)) {
        // Bit 14 ends up set at either speed; bit 9 is set only at gigabit.
        writeReg(0x6051, uint16_t(gig ? v | 0x4200 : (v & 0xBDFF) | 0x4000), true);
      }
    }
    mac->releasePhy();
  }
  if (type >= E1000MacBase::kPchLpt) setBits(kFextnvm4, 0x7);
  if (type == E1000MacBase::kPchSpt) {
    if ((read(kFextnvm9) & 0x80000000) != 0) {
      setBits(kFextnvm11, 0x80000000);
    } else {
      clearBits(kFextnvm11, 0x80000000);
    }
  }
  return link;
}

bool E1000PhyMdic::_hvReset() {
  if (mac->type == E1000MacBase::kPch2Lan && (read(kFwsm) & kFwsmFwValid) == 0) {
    // Gated before the reset, so that the automatic PHY configuration does not run on its own
    // afterwards.
    setBits(kExtcnfCtrl, kExtcnfGateAutoPhyConfig);
  }
  if (!mac->checkResetBlock() && !_genericReset()) return false;
  // The cast is unchecked: a kPhy82577 PHY must belong to an E1000MacPchLan.
  if (phyType == kPhy82577) return static_cast<E1000MacPchLan*>(mac)->_postReset();
  return true;
}

// ---- autonegotiation -------------------------------------------------------------------------

bool E1000PhyMdic::advertise() {
  const uint32_t c = mac->config->connection;
  uint16_t a = 0, g = 0;
  if (!readReg(4, &a) || !readReg(9, &g)) return false;
  a &= 0xF21F;
  g &= 0xE4FF;
  const bool rxPause = (c & 0x10) != 0, txPause = (c & 0x20) != 0;
  if (rxPause && txPause) {
    a |= 0x400;
  } else if (rxPause) {
    a |= 0xC00;
  } else {
    a |= 0x800;
  }
  // In the connection flags 0x1 is full and 0x2 half duplex, while 0x10000, 0x20000 and 0x40000
  // are 10, 100 and 1000 Mbit/s. With 0x20001 only 100 full is offered (0x100 in register 4). With
  // 0 all six combinations are: 0x1E0 in register 4 and 0x300 in register 9.
  const bool anySpeed = (c & 0x3FF0000) != 0;
  const bool neitherDuplex = (c & 0x3) == 0;
  if ((c & 0x1) != 0 || neitherDuplex) {
    if (anySpeed) {
      if ((c & 0x10000) != 0) a |= 0x40;
      if ((c & 0x20000) != 0) a |= 0x100;
      if ((c & 0x40000) != 0) g |= 0x200;
    } else {
      a |= 0x140;
      g |= 0x200;
    }
  }
  if ((c & 0x2) != 0 || neitherDuplex) {
    if (anySpeed) {
      if ((c & 0x10000) != 0) a |= 0x20;
      if ((c & 0x20000) != 0) a |= 0x80;
      if ((c & 0x40000) != 0) g |= 0x100;
    } else {
      a |= 0xA0;
      g |= 0x100;
    }
  }
  if ((c & 0xC) != 0) {
    // Fixes the master or slave role by hand; flag 0x4 means master and wins if 0x8 is set too.
    g |= 0x1000;
    if ((c & 0x4) != 0) g |= 0x800;
  }
  // Autonegotiation is enabled last, once both ability registers are written.
  return writeReg(4, a) && writeReg(9, g) && modify(0, 0xFFFF, 0x1000);
}

bool E1000PhyMdic::waitAutoneg() {
  // Gives up after 100 checks with a sleep after each; a failed register read ends the wait at
  // once.
  for (int32_t i = 0; i < kAutonegChecks; ++i) {
    uint16_t status = 0;
    if (!readReg(1, &status) || !readReg(1, &status)) return false;
    if ((status & 0x20) != 0) return true;
    _e1000Sleep(kAutonegInterval);
  }
  return false;
}

}  // namespace QXC
