/*
 * Drives the PHYs behind the MAC: register access over MDIC or I2C, identification, reset,
 * advertisement and the choice of the PHY object. The common code calls the virtual read and
 * write, and each PHY kind maps a register number to its own pages or indirect access below that.
 * _transfer moves one register without locking, while _locked and the paged accesses wrap it in
 * the MAC's acquirePhy and releasePhy. _igbeSelectPhy comes first: it finds the link mode, builds
 * a PHY object and checks it against the identifier that was read. Configuration later relies on
 * the id and revision stored then.
 */
#include "krnl0lib/intel/igbe/igbephy.h"

#include "hw/clocks.h"
#include "krnl0lib/intel/igbe/igbemac.h"
#include "krnl0lib/intel/igbe/igberegs.h"

namespace QXC {

using namespace igbe;

namespace {
constexpr uint32_t kPhyControl = 0, kPhyStatus = 1, kPhyId1 = 2, kPhyId2 = 3, kPhyAdvertise = 4,
                   kPhy1000Control = 9, kPhyExpansion = 10, kPhyMmdControl = 13, kPhyMmdData = 14,
                   kPhyIgpPage = 31, kPhyGs40gPage = 22;
constexpr uint16_t kControlPowerDown = 0x0800, kControlAutoNeg = 0x1000, kControlReset = 0x8000;
constexpr uint16_t kStatusLink = 0x0004, kStatusAutoNegDone = 0x0020;
// At 50 microseconds per poll this is 96 ms at most for one transfer.
constexpr int kMdicPolls = 1920;
constexpr int kI2cPolls = 200;
// Upper half is the MMD device, lower half the register within it: device 7, register 0x20.
constexpr uint32_t kMmd2500 = 0x70020;
constexpr uint16_t kMmd2500Advertise = 0x80;
}  // namespace

// ---- common --------------------------------------------------------------------------

bool IgbePhy::_readModifyWrite(uint32_t reg, uint16_t clear, uint16_t set) {
  // Set is applied after clear, so a bit named in both ends up set. A failed read writes nothing.
  uint16_t v = 0;
  if (!read(reg, &v)) return false;
  return write(reg, uint16_t((v & ~clear) | set));
}

// Splits the low word into identifier and revision: 0x0141 and 0x0CC2 give id 0x01410CC0 and
// revision 2. An id of all zeros or all ones is read once more. If it is still unusable the result
// is true all the same, since the reads worked, so callers have to look at id.
bool IgbePhy::readId() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint16_t high = 0, low = 0;
    if (!read(kPhyId1, &high)) return false;
    id = uint32_t(high) << 16;
    _delay(20 * kMicrosecond);
    if (!read(kPhyId2, &low)) return false;
    revision = low & 0xF;
    id |= low & 0xFFF0;
    if (id != 0 && id != 0xFFFFFFF0) return true;
  }
  return true;
}

bool IgbePhy::isLinkUp() {
  uint16_t v = 0;
  // The link bit latches low: the second read tells the present state.
  if (!read(kPhyStatus, &v) || !read(kPhyStatus, &v)) return false;
  return (v & kStatusLink) != 0;
}

// Polls up to 100 times with 100 ms between, so a caller can be held for about 10 seconds. A
// failed register read ends the wait at once.
bool IgbePhy::waitForAutoNegotiation() {
  for (int i = 0; i < 100; ++i) {
    uint16_t v = 0;
    if (!read(kPhyStatus, &v) || !read(kPhyStatus, &v)) return false;
    if (v & kStatusAutoNegDone) {
      uint16_t unused = 0;
      read(kPhyExpansion, &unused);
      return true;
    }
    _sleep(100 * kMillisecond);
  }
  return false;
}

void IgbePhy::advertisementWords(uint32_t p, uint16_t* reg4, uint16_t* reg9) {
  uint16_t r4 = (p & kConnRxPause) && (p & kConnTxPause) ? 0x0401 : (p & kConnRxPause) ? 0x0C01 : 0x0801;
  uint16_t r9 = 0;
  // Naming no duplex means both, and naming no speed means all speeds of the standard registers.
  // With just kConn100 the word for register 4 gains 0x100 and 0x80, and register 9 gets no speed
  // bit.
  const bool neither = (p & (kConnFull | kConnHalf)) == 0;
  const bool allSpeeds = (p & kConnSpeeds) == 0;
  if ((p & kConnFull) || neither) {
    if (allSpeeds) {
      r4 |= 0x140;
      r9 = 0x200;
    } else {
      if (p & kConn10) r4 |= 0x40;
      if (p & kConn100) r4 |= 0x100;
      if (p & kConn1000) r9 = 0x200;
    }
  }
  if ((p & kConnHalf) || neither) {
    if (allSpeeds) {
      r4 |= 0xA0;
      r9 |= 0x100;
    } else {
      if (p & kConn10) r4 |= 0x20;
      if (p & kConn100) r4 |= 0x80;
      if (p & kConn1000) r9 |= 0x100;
    }
  }
  // Bit 0x1000 switches to a manual master or slave role and 0x800 picks master. If both are
  // requested, master wins.
  if (p & (kConnMaster | kConnSlave)) {
    r9 |= 0x1000;
    if (p & kConnMaster) r9 |= 0x800;
  }
  *reg4 = r4;
  *reg9 = r9;
}

bool IgbePhy::advertise(uint32_t connectionParams) {
  uint16_t r4, r9;
  advertisementWords(connectionParams, &r4, &r9);
  if (!write(kPhyAdvertise, r4) || !write(kPhy1000Control, r9)) return false;
  // Enables negotiation but does not restart it; _copperSetup does that afterwards.
  return _readModifyWrite(kPhyControl, 0, kControlAutoNeg);
}

bool IgbePhy::reset() {
  if (!mac->acquirePhy()) return false;
  // The value read here is written back to end the reset pulse, so CTRL must not be changed by
  // others in between. The lock is given back before waitConfigDone is called.
  const uint32_t ctrl = rd(registers, CTRL);
  wr(registers, CTRL, ctrl | CTRL_PHY_RST);
  flush(registers);
  _delay(int64_t(resetDelay) * 10);
  wr(registers, CTRL, ctrl);
  flush(registers);
  _delay(150 * kMicrosecond);
  mac->releasePhy();
  return mac->waitConfigDone();
}

// ---- MDIC ----------------------------------------------------------------------------

bool IgbePhyMdic::_transfer(uint32_t r, bool isWrite, uint16_t* value) {
  // The register field is 5 bits wide, at bits 16 to 20; a larger number would spill into the PHY
  // address, which starts at bit 21. This function takes no lock itself.
  if (r > 31) return false;
  const uint32_t command = isWrite ? (uint32_t(address) | MDIC_WRITE) << 21 | r << 16 | *value
                                   : (uint32_t(address) | MDIC_READ) << 21 | r << 16;
  wr(registers, MDIC, command);
  for (int i = 0; i < kMdicPolls; ++i) {
    _delay(50 * kMicrosecond);
    const uint32_t v = rd(registers, MDIC);
    // Ready alone is not success, as the error bit must be clear too. On a read, value is written
    // just on success.
    if (v & MDIC_READY) {
      if (v & MDIC_ERROR) return false;
      if (!isWrite) *value = uint16_t(v);
      return true;
    }
  }
  return false;
}

bool IgbePhyMdic::_locked(uint32_t r, bool isWrite, uint16_t* value) {
  if (!mac->acquirePhy()) return false;
  const bool ok = _transfer(r, isWrite, value);
  mac->releasePhy();
  return ok;
}

bool IgbePhyMdic::read(uint32_t reg, uint16_t* value) { return _locked(reg, false, value); }
bool IgbePhyMdic::write(uint32_t reg, uint16_t value) { return _locked(reg, true, &value); }

bool IgbePhyIgp::read(uint32_t reg, uint16_t* value) {
  // Registers below 16 are reached without choosing a page. Above that the whole number goes into
  // the page register and its low 5 bits pick the register: 0x1F30 is accessed as 0x10. One lock
  // covers both transfers, so no other access can change the page in between.
  if (reg < 16) return _locked(reg, false, value);
  if (!mac->acquirePhy()) return false;
  uint16_t page = uint16_t(reg);
  const bool ok = _transfer(kPhyIgpPage, true, &page) && _transfer(reg & 0x1F, false, value);
  mac->releasePhy();
  return ok;
}

bool IgbePhyIgp::write(uint32_t reg, uint16_t value) {
  if (reg < 16) return _locked(reg, true, &value);
  if (!mac->acquirePhy()) return false;
  uint16_t page = uint16_t(reg);
  const bool ok = _transfer(kPhyIgpPage, true, &page) && _transfer(reg & 0x1F, true, &value);
  mac->releasePhy();
  return ok;
}

bool IgbePhyGs40g::read(uint32_t reg, uint16_t* value) {
  if (!mac->acquirePhy()) return false;
  // Upper half is the page, lower half the register: 0x20010 means page 2, register 16. The page
  // is written even when it is 0, because the last access may have left another one selected.
  uint16_t page = uint16_t(reg >> 16);
  const bool ok = _transfer(kPhyGs40gPage, true, &page) && _transfer(reg & 0xFFFF, false, value);
  mac->releasePhy();
  return ok;
}

bool IgbePhyGs40g::write(uint32_t reg, uint16_t value) {
  if (!mac->acquirePhy()) return false;
  uint16_t page = uint16_t(reg >> 16);
  const bool ok = _transfer(kPhyGs40gPage, true, &page) && _transfer(reg & 0xFFFF, true, &value);
  mac->releasePhy();
  return ok;
}

// Indirect access in five transfers: select the device, give the offset, switch to data mode with
// 0x4000, move the data, then set the control register back to 0. For kMmd2500 the control
// register sees 7, then 0x4007, then 0.
bool IgbePhyGpy211::_mmd(uint32_t reg, bool isWrite, uint16_t* value) {
  uint16_t device = uint16_t(reg >> 16), offset = uint16_t(reg), data = uint16_t(device | 0x4000), zero = 0;
  if (!_transfer(kPhyMmdControl, true, &device) || !_transfer(kPhyMmdData, true, &offset) ||
      !_transfer(kPhyMmdControl, true, &data)) {
    return false;
  }
  if (!_transfer(kPhyMmdData, isWrite, value)) return false;
  return _transfer(kPhyMmdControl, true, &zero);
}

bool IgbePhyGpy211::read(uint32_t reg, uint16_t* value) {
  // Numbers above 0xFFFF carry an MMD device in the upper half; smaller ones are plain registers,
  // which _transfer limits to 31.
  return reg > 0xFFFF ? _mmd(reg, false, value) : _locked(reg, false, value);
}
bool IgbePhyGpy211::write(uint32_t reg, uint16_t value) {
  return reg > 0xFFFF ? _mmd(reg, true, &value) : _locked(reg, true, &value);
}

bool IgbePhyGpy211::advertise(uint32_t p) {
  uint16_t r4, r9, r2500 = 0;
  advertisementWords(p, &r4, &r9);
  if (!read(kMmd2500, &r2500)) return false;
  // The 2.5G bit is cleared first, so an earlier advertisement cannot linger. It is set again just
  // for full duplex with 2.5G asked for or no speed named; a request of 0 therefore offers it and
  // one for half duplex alone does not.
  r2500 = uint16_t(r2500 & ~kMmd2500Advertise);
  const bool full = (p & kConnFull) || (p & (kConnFull | kConnHalf)) == 0;
  if (full && ((p & kConn2500) || (p & kConnSpeeds) == 0)) r2500 |= kMmd2500Advertise;
  if (!write(kPhyAdvertise, r4) || !write(kPhy1000Control, r9) || !write(kMmd2500, r2500)) return false;
  return _readModifyWrite(kPhyControl, 0, kControlAutoNeg);
}

bool IgbePhyGpy211::reset() {
  // A blocked reset counts as success and leaves the PHY as it is, so the caller goes on with its
  // set-up.
  if (mac->isPhyResetBlocked()) return true;
  if (!mac->acquirePhy()) return false;
  (void)rd(registers, PHPM);
  const uint32_t ctrl = rd(registers, CTRL);
  wr(registers, CTRL, ctrl | CTRL_PHY_RST);
  flush(registers);
  _delay(int64_t(resetDelay) * 10);
  wr(registers, CTRL, ctrl);
  flush(registers);
  _delay(150 * kMicrosecond);
  int looks = 0;
  // Waits up to 10000 times a microsecond, about 10 ms. The loop can end by its count, so the
  // register is read again below to tell completion from timeout.
  while ((rd(registers, PHPM) & PHPM_RST_COMPL) == 0 && looks < 10000) {
    _delay(kMicrosecond);
    ++looks;
  }
  if ((rd(registers, PHPM) & PHPM_RST_COMPL) == 0) {
    _reportError(QXERROR_TIMEOUT, "Phy reset timeout", "src/krnl0lib/intel/igbe/igbephy", __LINE__);
    mac->releasePhy();
    return false;
  }
  _delay(150 * kMicrosecond);
  mac->releasePhy();
  return true;
}

// ---- I2C -----------------------------------------------------------------------------

bool IgbePhyI2c::read(uint32_t reg, uint16_t* value) {
  // The range is tested before the lock is taken, so a refused register needs no release. The
  // register field has 8 bits, and a larger number would run into the address above it.
  if (reg > 255 || !mac->acquirePhy()) return false;
  // The 8 in the top byte marks a read; the write below leaves it out.
  wr(registers, I2CCMD, (uint32_t(address) | 8) << 24 | reg << 16);
  bool ok = false;
  for (int i = 0; i < kI2cPolls; ++i) {
    _delay(50 * kMicrosecond);
    const uint32_t v = rd(registers, I2CCMD);
    if (v & I2C_READY) {
      ok = (v & I2C_ERROR) == 0;
      // Data passes in swapped byte order: 0x3412 in the command register is the value 0x1234. The
      // write swaps the same way.
      if (ok) *value = uint16_t((v & 0xFF) << 8 | (v >> 8 & 0xFF));
      break;
    }
  }
  mac->releasePhy();
  return ok;
}

bool IgbePhyI2c::write(uint32_t reg, uint16_t value) {
  if (reg > 255 || !mac->acquirePhy()) return false;
  const uint32_t swapped = uint32_t(value & 0xFF) << 8 | value >> 8;
  wr(registers, I2CCMD, uint32_t(address) << 24 | reg << 16 | swapped);
  bool ok = false;
  for (int i = 0; i < kI2cPolls; ++i) {
    _delay(50 * kMicrosecond);
    const uint32_t v = rd(registers, I2CCMD);
    if (v & I2C_READY) {
      ok = (v & I2C_ERROR) == 0;
      break;
    }
  }
  mac->releasePhy();
  return ok;
}

// Resets through the PHY's own control register instead of pulsing the reset bit in CTRL.
bool IgbePhySgmii::reset() {
  if (!write(27, 0x8084)) return false;
  if (!_readModifyWrite(kPhyControl, 0, kControlReset)) return false;
  _delay(kMicrosecond);
  return true;
}

// ---- configuration -------------------------------------------------------------------

bool IgbePhy82577::configure() {
  // The reset must come first, since it would undo the register settings made below. The pause
  // gives the PHY time before it is accessed again.
  if (!reset()) return false;
  if (!mac->phyResetDone()) return false;
  _sleep(15 * kMillisecond);
  uint16_t v = 0;
  if (!read(22, &v) || !write(22, uint16_t((v & 0xF3FF) | 0x8000))) return false;
  return _readModifyWrite(18, 0, 0x400);
}

bool IgbePhyIgp::configure() {
  if (!reset() || !mac->phyResetDone()) return false;
  _sleep(15 * kMillisecond);
  // The chain stops at the first failed step, leaving the later registers unchanged.
  return _readModifyWrite(25, 6, 0) && _readModifyWrite(18, 0, 0x1000) && _readModifyWrite(16, 0, 0x80);
}

// Needs revision and id as readId left them, because they choose which registers are changed.
bool _igbeM88Configure(IgbePhy* phy) {
  HwAccess* r = phy->registers;
  wr(r, PHY_CTRL, rd(r, PHY_CTRL) & ~6u);
  uint16_t v = 0;
  if (!phy->read(16, &v) || !phy->write(16, uint16_t((v & ~2) | 0x860))) return false;
  if (phy->revision >= 4) return true;
  if (!phy->read(20, &v)) return false;
  v |= 0x70;
  // Both forms clear a field and set a new value in it. From 0x0C70, revision 2 of this id gets
  // 0x0870, and the others below revision 4 get 0x0170.
  v = phy->revision == 2 && phy->id == 0x01410CC0 ? uint16_t((v & 0xF9FF) | 0x800) : uint16_t((v & 0xF1FF) | 0x100);
  return phy->write(20, v);
}

// ---- selection -----------------------------------------------------------------------

namespace {

// Expects an id with the revision bits already removed, as readId stores it. A result of 0 means
// unknown and makes _igbeSelectPhy fall back to a PCS object.
int32_t kindOfId(uint32_t id) {
  switch (id) {
    case 0x01410C00: return IgbePhy::kI210;
    case 0x01410C90: case 0x01410CC0: case 0x01410DC0: case 0x01410DF0: return IgbePhy::kM88;
    case 0x015403A0: case 0x015403B0: return IgbePhy::k82580;
    case 0x02A80390: case 0x02A80391: return IgbePhy::kIgp;
    default: return 0;
  }
}

// The module identifier read over I2C, or -1.
int probeModule(HwAccess* r) {
  // Three tries, each up to 200 polls of 50 microseconds and then a 100 ms sleep, so an empty cage
  // costs about a third of a second.
  for (int attempt = 0; attempt < 3; ++attempt) {
    wr(r, I2CCMD, I2C_PROBE);
    for (int i = 0; i < kI2cPolls; ++i) {
      const uint32_t v = rd(r, I2CCMD);
      if (v & I2C_READY) {
        if ((v & I2C_ERROR) == 0) return int(v & 0xFF);
        break;
      }
      _delay(50 * kMicrosecond);
    }
    _sleep(100 * kMillisecond);
  }
  return -1;
}

}  // namespace

// Returns a new object that the caller owns, or nullptr if no PHY answers or its kind does not
// fit. It also sets sgmii and mac->pcsLink, which the link code depends on.
IgbePhy* _igbeSelectPhy(IgbeMac* mac, bool* sgmii) {
  HwAccess* r = mac->registers;
  const uint32_t ctrlExt = rd(r, CTRL_EXT);
  const uint32_t mode = ctrlExt & CTRL_EXT_LINK_MODE;
  const uint32_t mdioRegister = mac->type <= kIgbe82576 ? MDIC : MDICNFG;
  const bool externalMdio = (rd(r, mdioRegister) & MDIC_EXTERNAL) != 0;
  int32_t media = IgbePhy::kMediaCopper;
  *sgmii = false;
  if (mode == CTRL_EXT_LINK_KX) {
    media = IgbePhy::kMediaSerdes;
  } else if (mode == CTRL_EXT_LINK_SGMII && externalMdio) {
    *sgmii = true;
  } else if (mode != 0) {
    wr(r, CTRL_EXT, (ctrlExt & ~CTRL_EXT_SDP3) | CTRL_EXT_I2C);
    flush(r);
    const int module = probeModule(r);
    if (module != 2 && module != 3) wr(r, CTRL_EXT, ctrlExt & ~CTRL_EXT_SDP3);
    media = IgbePhy::kMediaSerdes;
    if (mode == CTRL_EXT_LINK_SGMII) {
      *sgmii = true;
      media = IgbePhy::kMediaCopper;
    }
  }
  // This flag moves the link functions of IgbeMac82575 from the PHY to the PCS registers.
  mac->pcsLink = media != IgbePhy::kMediaCopper;
  const uint32_t now = rd(r, CTRL_EXT);
  // Settles the I2C bit by sgmii alone, whatever the probe above left in it.
  wr(r, CTRL_EXT, *sgmii ? now | CTRL_EXT_I2C : now & ~CTRL_EXT_I2C);

  IgbePhy* phy;
  const bool overI2c = *sgmii && !externalMdio;
  // The object is picked by access path and MAC type before the identifier is known, because
  // reading the identifier already needs the right access method.
  if (overI2c) {
    phy = new IgbePhySgmii(r, mac, IgbePhy::kM88, media);
  } else if (mac->type == kIgbe82580 || mac->type == kIgbeI350) {
    phy = new IgbePhy82577(r, mac, IgbePhy::k82580, media);
  } else if (mac->type == kIgbeI210 || mac->type == kIgbeI211) {
    phy = new IgbePhyGs40g(r, mac, IgbePhy::kI210, media);
  } else {
    phy = new IgbePhyIgp(r, mac, IgbePhy::kIgp, media);
  }
  if (*sgmii && externalMdio) phy->address = int32_t((rd(r, mdioRegister) >> 21) & 0x1F);
  bool found;
  if (overI2c) {
    // SDP3 is cleared and 300 ms are allowed before the module is addressed. Addresses 1 to 7 are
    // tried in turn; the first that answers stays in the object, and CTRL_EXT is then put back.
    const uint32_t saved = rd(r, CTRL_EXT);
    wr(r, CTRL_EXT, saved & ~CTRL_EXT_SDP3);
    _sleep(300 * kMillisecond);
    found = false;
    for (int32_t a = 1; a <= 7 && !found; ++a) {
      phy->address = a;
      found = phy->readId();
    }
    wr(r, CTRL_EXT, saved);
  } else {
    found = phy->readId();
  }
  if (!found) {
    delete phy;
    return nullptr;
  }
  const int32_t kind = kindOfId(phy->id);
  if (kind == 0) {
    // Built before the probe object is deleted, as it takes over that object's media.
    auto* pcs = new IgbePhyPcs(r, mac, IgbePhy::kNone, phy->media);
    delete phy;
    return pcs;
  }
  // A known identifier of another kind means that the registers would be paged in the wrong way,
  // so the object is dropped.
  if (kind != phy->kind) {
    delete phy;
    return nullptr;
  }
  return phy;
}

}  // namespace QXC
