// The link side of the ixgbe MAC: link check and evaluation, default link
// configuration, the 82599's SerDes modes, SFP modules and multi-speed
// fibre, the copper set-up of the X540 and X550, and flow control.
#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/intel/ixgbe/ixgbemac.h"
#include "krnl0lib/intel/ixgbe/ixgberegs.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

using namespace ixgbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/ixgbe/ixgbemac_link";
// The poll counts turn into time through the sleeps in their loops: 90 link polls of 100 ms are at
// most 9 s, 45 autonegotiation polls of 100 ms are 4.5 s, and 10 pipeline polls of 4 ms are 40 ms.
constexpr int kLinkWaitPolls = 90, kAutonegPolls = 45, kPipelinePolls = 10, kMultiSpeedPolls = 5;
constexpr uint32_t kPhyDevAutoneg = 7, kPhyAdvertise = 0x10, kPhyPartnerAbility = 0x13;
constexpr uint16_t kPhyPauseTx = 0x800, kPhyPauseRx = 0x400;
constexpr uint32_t kAnlp1Ability = 0xF0000, kPartnerPauseTx = 0x800, kPartnerPauseRx = 0x400,
                   kPcsPauseTx = 0x100, kPcsPauseRx = 0x80, kPcsPauseBits = 0x180;
// Both are EEPROM word addresses whose content is a pointer to a further block, so the value read
// must pass validPointer before it is followed.
constexpr uint16_t kEepromSfpList = 0x2B, kEepromFirmwareBlock = 0x0F;

// These four modes are the ones for which getLinkCapabilities reports autoneg as true, 0xE000
// falling under its default case. Only for them is it worth waiting for the
// autonegotiation-complete bit.
bool autonegMode(uint32_t autoc) {
  const uint32_t mode = autoc & AUTOC_MODE;
  return mode == 0x4000 || mode == 0x8000 || mode == 0xC000 || mode == 0xE000;
}
bool validPointer(uint16_t p) { return p != 0 && p != 0xFFFF; }
}  // namespace

// ---- link check and evaluation -------------------------------------------------------

bool IXGbeMac::checkLink(uint32_t* speed, bool wait) {
  (void)rd(registers, LINKS);
  // The value read just before is thrown away, so the decision rests on a second, fresh read.
  uint32_t links = rd(registers, LINKS);
  if (!(links & LINKS_UP) && wait) {
    for (int i = 0; i < kLinkWaitPolls && !(links & LINKS_UP); ++i) {
      _sleep(100 * kMillisecond);
      links = rd(registers, LINKS);
    }
  }
  // The alternate bit counts on the X550 alone and changes the meaning of two speed codes: code 3
  // becomes 2.5G instead of 10G, and code 1 becomes 5G instead of 100M.
  const bool alternate = type == kIXGbeX550 && (links & LINKS_ALTERNATE) != 0;
  // The speed is decoded even when the link is down, so callers must test the return value before
  // they trust *speed.
  switch ((links >> LINKS_SPEED_SHIFT) & 3) {
    case 3: *speed = alternate ? kSpeed2500M : kSpeed10G; break;
    case 2: *speed = kSpeed1G; break;
    case 1: *speed = alternate ? kSpeed5G : kSpeed100M; break;
    default: *speed = 0; break;
  }
  return (links & LINKS_UP) != 0;
}

// The link word is built from the speed, then completed with the pause bits that applyFlowControl
// leaves in txPause and rxPause. That call must therefore come before the bits are merged. A
// failure there is reported, but the link word is still stored.
uint32_t IXGbeMac::evaluateLink() {
  uint32_t speed = 0;
  const bool up = checkLink(&speed, false);
  uint32_t state = 0;
  if (up) {
    switch (speed) {
      case kSpeed10G: state = kLinkUp | kLink10G; break;
      case kSpeed5G: state = kLinkUp | kLink5G; break;
      case kSpeed2500M: state = kLinkUp | kLink2500M; break;
      case kSpeed1G: state = kLinkUp | kLink1G; break;
      case kSpeed100M: state = kLinkUp | kLink100M; break;
      default:
        _reportError(QXERROR_INTERNAL, "Invalid phy speed indication", kSource, __LINE__);
        state = kLinkUp;
        break;
    }
  }
  // This runs with the link down as well; with autonegotiation it then clears both pause flags and
  // leaves the registers as they are.
  const int code = applyFlowControl();
  if (code != 0) _reportError(code, "Failed to config flow control", kSource, __LINE__);
  if (up) {
    if (txPause) state |= kLinkWordTxPause;
    if (rxPause) state |= kLinkWordRxPause;
  }
  linkState = state;
  return state;
}

int IXGbeMac::onLinkChange() {
  evaluateLink();
  return 0;
}

// A fibre port identifies its module first, because the set-up below depends on the module type.
// After that, sfpSetupDone makes calls alternate: one configures the link and sets the flag, the
// next clears it and only evaluates, so a set-up does not trigger itself endlessly.
int IXGbeMac82599::onLinkChange() {
  if (media == kMediaFiber && sfp != nullptr) {
    int code = sfp->_identifyModule();
    if (code != 0) {
      if (sfp->sfpType == IXGbePhySfp::kSfpNoModule) {
        code = _reportError(QXERROR_NOT_FOUND, "No SFP module found", kSource, __LINE__);
      } else {
        _reportError(code, "Failed to identify SFP", kSource, __LINE__);
      }
      // Only the upper 16 bits are compared, so codes that differ from QXERROR_NOT_FOUND just in
      // the lower half also count as a missing module.
      if ((uint32_t(code) >> 16) == (uint32_t(QXERROR_NOT_FOUND) >> 16)) {
        return _reportError(code, "No SFP device found", kSource, __LINE__);
      }
      return _reportError(code, "Error while link change", kSource, __LINE__);
    }
  }
  if (sfpSetupDone) {
    // This change is the one the last set-up caused.
    sfpSetupDone = false;
  } else {
    const int code = defaultLinkConfig();
    if (code != 0) _reportError(code, "Failed to set up SFP", kSource, __LINE__);
    sfpSetupDone = true;
  }
  evaluateLink();
  return 0;
}

int IXGbeMac::defaultLinkConfig() {
  uint32_t speed = 0;
  const bool up = checkLink(&speed, false);
  // Speeds already chosen for the PHY win over the full capabilities. In that case autoneg stays
  // false, which has no effect on the setupLink versions below, since they do not use the
  // argument.
  uint32_t speeds = phy != nullptr ? phy->advertisedSpeeds : 0;
  bool autoneg = false;
  if (speeds == 0) {
    const int code = getLinkCapabilities(&speeds, &autoneg);
    if (code != 0) return _reportError(code, "Failed to get link capabilities", kSource, __LINE__);
  }
  // The set-up itself waits only if the link was up beforehand. The wait for a link that was down
  // happens in checkLink afterwards; its result is not used, so a link that stays down is no error
  // here.
  const int code = setupLink(speeds, autoneg, up && configuration->waitForLink);
  if (code != 0) return _reportError(code, "Failed to set up link", kSource, __LINE__);
  if (configuration->waitForLink) checkLink(&speed, true);
  return 0;
}

// Restarts the link logic by writing AUTOC twice: first with the autonegotiation bit flipped to
// force a change of state, then with the value the caller wants. When the firmware manages the
// link too, the caller must hold kSwFwMac across the call, as the callers here do.
void IXGbeMac::restartLinkPipeline(uint32_t autoc) {
  const uint32_t autoc2 = rd(registers, AUTOC2);
  // The hold bit is cleared and flushed before AUTOC is touched, so the restart does not meet a
  // pipeline still held in reset.
  if (autoc2 & AUTOC2_RESET_HOLD) {
    wr(registers, AUTOC2, autoc2 & ~AUTOC2_RESET_HOLD);
    flush(registers);
  }
  wr(registers, AUTOC, (autoc | AUTOC_RESTART) ^ AUTOC_AN);
  // Waits for any of the ability bits in ANLP1 as a sign that the state machine has moved. Running
  // out of polls is not an error; the final value is written either way.
  for (int i = 0; i < kPipelinePolls; ++i) {
    _sleep(4 * kMillisecond);
    if (rd(registers, ANLP1) & kAnlp1Ability) break;
  }
  wr(registers, AUTOC, autoc | AUTOC_RESTART);
  flush(registers);
}

// Follows two pointers: the word at 0x0F gives p, the word at p + 2 gives q, and bit 15 of the
// word at q + 1 is the answer. A failed read or an invalid pointer at any step yields false, and
// callers then skip the semaphore.
bool IXGbeMac::firmwareLinkManagerActive() {
  uint16_t p = 0, q = 0, word = 0;
  return eeprom != nullptr && eeprom->readWord(kEepromFirmwareBlock, &p) && validPointer(p) &&
         eeprom->readWord(p + 2u, &q) && validPointer(q) && eeprom->readWord(q + 1u, &word) && (word & 0x8000) != 0;
}

// ---- 82599 ---------------------------------------------------------------------------

int IXGbeMac82599::getLinkCapabilities(uint32_t* speeds, bool* autoneg) {
  // The order of the checks matters: a copper PHY and the fixed 1G modules answer for themselves,
  // and only the rest is derived from AUTOC. The cast requires that a PHY on copper media is an
  // IXGbePhyMdio.
  if (media == kMediaCopper && phy != nullptr) {
    return static_cast<IXGbePhyMdio*>(phy)->speedAbility(speeds, autoneg);
  }
  if (sfp != nullptr && (sfp->sfpType == IXGbePhySfp::kSfp1gCopper || sfp->sfpType == IXGbePhySfp::kSfp1gSx)) {
    *speeds = kSpeed1G;
    *autoneg = true;
    return 0;
  }
  const uint32_t autoc = rd(registers, AUTOC);
  // In the negotiating backplane modes the speeds follow the enabled lanes. With mode 0x8000 and
  // only AUTOC_KX set, for example, the result is 1G with autoneg true.
  const uint32_t kr10g = (autoc & (AUTOC_KR | AUTOC_KX4)) ? kSpeed10G : 0;
  const uint32_t kx1g = (autoc & AUTOC_KX) ? kSpeed1G : 0;
  switch (autoc & AUTOC_MODE) {
    case 0x0000: *speeds = kSpeed1G, *autoneg = false; break;
    case 0x2000:
    case 0x6000: *speeds = kSpeed10G, *autoneg = false; break;
    case 0x4000: *speeds = kSpeed1G, *autoneg = true; break;
    case 0x8000:
    case 0xC000: *speeds = kr10g | kx1g, *autoneg = true; break;
    case 0xA000: *speeds = kSpeed1G | kSpeed100M, *autoneg = false; break;
    default: *speeds = kSpeed100M | kr10g | kx1g, *autoneg = true; break;
  }
  // AUTOC describes only the rate set at the moment, so a multi-speed module adds both rates;
  // otherwise multiSpeedFiberSetup could not switch to the other one.
  if (sfp != nullptr && sfp->multiSpeed) {
    *speeds |= kSpeed10G | kSpeed1G;
    *autoneg = true;
  }
  return 0;
}

int IXGbeMac82599::macLinkSetup(uint32_t speeds, bool wait) {
  uint32_t caps = 0;
  bool autoneg = false;
  int code = getLinkCapabilities(&caps, &autoneg);
  if (code != 0) return _reportError(code, "Failed to get link capabilities", kSource, __LINE__);
  // Speeds the port cannot do are dropped silently; only a request with nothing left is an error.
  speeds &= caps;
  if (speeds == 0) return _reportError(kControllerState, "Invalid link speed", kSource, __LINE__);
  const uint32_t a = rd(registers, AUTOC);
  const uint32_t mode = a & AUTOC_MODE;
  uint32_t next = a;
  if ((a & AUTOC_AN) && mode != AUTOC_SGMII) {
    // A 10G request keeps KR and KX4 as they stand and does not switch them on. KX is cleared in
    // both cases and comes back only if 1G was asked for.
    next = (speeds & kSpeed10G) ? a & ~AUTOC_KX : a & ~(AUTOC_KR | AUTOC_KX | AUTOC_KX4);
    if (speeds & kSpeed1G) next |= AUTOC_KX;
  } else if ((rd(registers, AUTOC2) & AUTOC2_10G_MODE) == AUTOC2_10G_SFI) {
    // A serial fibre port runs one rate at a time, so the mode changes only when exactly one speed
    // is left. A request for both leaves AUTOC alone.
    if (speeds == kSpeed1G && mode == AUTOC_10G_SERIAL && !(a & AUTOC_FLU_BIT9)) {
      next = (a & ~AUTOC_MODE) | (autoneg ? AUTOC_1G_AN : 0);
    } else if (speeds == kSpeed10G && (mode == 0 || mode == AUTOC_1G_AN)) {
      next = (a & ~AUTOC_AN) | AUTOC_10G_SERIAL;
    }
  }
  // An unchanged value returns before any write, so asking for the present settings does not
  // restart a working link.
  if (next == a) return 0;
  // AUTOC is shared with the firmware only when its link manager is active, so the semaphore is
  // taken just then and covers both the write and the pipeline restart.
  const bool manager = firmwareLinkManagerActive();
  if (manager && !acquireSwFw(kSwFwMac)) {
    return _reportError(kControllerState, "Failed to acquire FW semaphore", kSource, __LINE__);
  }
  wr(registers, AUTOC, next);
  restartLinkPipeline(next);
  if (manager) releaseSwFw(kSwFwMac);
  if (wait && autonegMode(next)) {
    bool done = false;
    for (int i = 0; i < kAutonegPolls && !done; ++i) {
      done = (rd(registers, LINKS) & LINKS_AN_COMPLETE) != 0;
      if (!done) _sleep(100 * kMillisecond);
    }
    if (!done) return _reportError(kControllerState, "Autonegotiation timeout", kSource, __LINE__);
  }
  _sleep(50 * kMillisecond);
  return 0;
}

// Switches the laser off for 100 microseconds so that the link partner sees the signal drop, then
// allows 100 ms for the link to return. The pending flag is spent here, so a flap in the 10G step
// is not repeated in the 1G step unless the flag is set again.
void IXGbeMac82599::laserFlap() {
  if (!laserFlapPending) return;
  wr(registers, ESDP, rd(registers, ESDP) | ESDP_LASER_OFF);
  flush(registers);
  _delay(100 * kMicrosecond);
  wr(registers, ESDP, rd(registers, ESDP) & ~ESDP_LASER_OFF);
  flush(registers);
  _sleep(100 * kMillisecond);
  laserFlapPending = false;
}

// Tries 10G, then 1G, each only if both requested and supported. If 10G and 1G are asked for and
// neither links, the order is 10G, 1G, then 10G once more through the recursive call, whose retry
// argument of false ends the recursion. The result is 0 even without a link; errors come only from
// failed set-up steps.
int IXGbeMac82599::multiSpeedFiberSetup(uint32_t speeds, bool wait, bool retry) {
  uint32_t caps = 0, speed = 0;
  bool autoneg = false;
  int code = getLinkCapabilities(&caps, &autoneg);
  if (code != 0) return _reportError(code, "Failed to get link capabilities", kSource, __LINE__);
  uint32_t highest = 0;
  bool up = false;
  if ((speeds & kSpeed10G) && (caps & kSpeed10G)) {
    highest = kSpeed10G;
    up = checkLink(&speed, false) && speed == kSpeed10G;
    if (!up) {
      // The pin's direction and level go out in one write: high selects the 10G rate, and the 1G
      // step below drives it low. The module gets 40 ms to switch before the MAC is set to the
      // same rate.
      wr(registers, ESDP, rd(registers, ESDP) | ESDP_RATE_SELECT_DIR | ESDP_RATE_SELECT);
      flush(registers);
      _sleep(40 * kMillisecond);
      code = macLinkSetup(kSpeed10G, wait);
      if (code != 0) return _reportError(code, "Failed to set up link 82599", kSource, __LINE__);
      laserFlap();
      for (int i = 0; i < kMultiSpeedPolls && !up; ++i) {
        _sleep(100 * kMillisecond);
        up = checkLink(&speed, false);
      }
    }
  }
  if (!up && (speeds & kSpeed1G) && (caps & kSpeed1G)) {
    // A 10G attempt already recorded stays the highest, so the retry goes back to 10G and not to
    // 1G.
    if (highest == 0) highest = kSpeed1G;
    up = checkLink(&speed, false) && speed == kSpeed1G;
    if (!up) {
      wr(registers, ESDP, (rd(registers, ESDP) & ~ESDP_RATE_SELECT) | ESDP_RATE_SELECT_DIR);
      flush(registers);
      _sleep(40 * kMillisecond);
      code = macLinkSetup(kSpeed1G, wait);
      if (code != 0) return _reportError(code, "Failed to set up link 82599", kSource, __LINE__);
      laserFlap();
      _sleep(100 * kMillisecond);
      up = checkLink(&speed, false);
    }
  }
  if (!up && retry && highest != 0) {
    // Neither speed came up: settle on the fastest one tried.
    code = multiSpeedFiberSetup(highest, wait, false);
    if (code != 0) return _reportError(code, "Failed to set up link multi fiber", kSource, __LINE__);
  }
  if (phy != nullptr) {
    // This must follow the retry: the inner call stores only the single speed it was given, and
    // the outer call then restores the full request. defaultLinkConfig reads this value at the
    // next link change.
    const uint32_t asked = speeds & (kSpeed10G | kSpeed1G);
    phy->advertisedSpeeds = asked == (kSpeed10G | kSpeed1G) ? kSpeed10G | kSpeed1G
                            : (asked & kSpeed1G)            ? kSpeed1G
                                                            : kSpeed10G;
  }
  return 0;
}

int IXGbeMac82599::sfpInitSequence() {
  if (sfp == nullptr || sfp->sfpType == IXGbePhySfp::kSfpUnidentified) {
    return _reportError(kControllerState, "SFP type unknown", kSource, __LINE__);
  }
  const uint16_t t = sfp->sfpType;
  // These three module types have no lookup of their own and use the entry for optics.
  const uint16_t lookup = (t == IXGbePhySfp::kSfpActiveLimiting || t == IXGbePhySfp::kSfp1gCopper ||
                           t == IXGbePhySfp::kSfp1gSx)
                              ? IXGbePhySfp::kSfpOptics
                              : t;
  uint16_t p = 0;
  if (eeprom == nullptr || !eeprom->readWord(kEepromSfpList, &p) || !validPointer(p)) {
    return _reportError(kControllerState, "Failed to get init sequence offset", kSource, __LINE__);
  }
  uint16_t data = 0;
  bool found = false;
  // The list is bounded by the EEPROM: a list without its end marker stops there.
  for (uint32_t at = p + 1u; at + 1 < eeprom->wordCount && !found; at += 2) {
    uint16_t entry = 0;
    if (!eeprom->readWord(at, &entry) || entry == 0xFFFF) break;
    if (entry == lookup) found = eeprom->readWord(at + 1, &data);
  }
  if (!found || !validPointer(data)) {
    return _reportError(kControllerState, "Failed to get init sequence offset", kSource, __LINE__);
  }
  if (!acquireSwFw(kSwFwMac)) return _reportError(kControllerState, "Failed to acquire mac semaphore", kSource, __LINE__);
  // The first word of the block is skipped and the others go to CORECTL in order until 0xFFFF.
  // Each write is flushed so that it reaches the device before the next, and a failed read must
  // release the semaphore before returning.
  for (uint32_t at = data + 1u;; ++at) {
    uint16_t word = 0;
    if (!eeprom->readWord(at, &word)) {
      releaseSwFw(kSwFwMac);
      return _reportError(kControllerState, "Failed to read nvm data", kSource, __LINE__);
    }
    if (word == 0xFFFF) break;
    wr(registers, CORECTL, word);
    flush(registers);
  }
  // Released before the delay, so that the semaphore is not held while sleeping.
  releaseSwFw(kSwFwMac);
  _sleep(int64_t(eeprom->delay) * kMillisecond);
  const bool manager = firmwareLinkManagerActive();
  if (manager && !acquireSwFw(kSwFwMac)) {
    return _reportError(kControllerState, "Failed to acquire mac semaphore", kSource, __LINE__);
  }
  // Leaves the MAC in 10G serial mode. In setupLink this runs before the speed is chosen, and
  // macLinkSetup reads AUTOC again, so it starts from this mode.
  const uint32_t autoc = (rd(registers, AUTOC) & ~AUTOC_AN) | AUTOC_10G_SERIAL;
  wr(registers, AUTOC, autoc);
  restartLinkPipeline(autoc);
  if (manager) releaseSwFw(kSwFwMac);
  return 0;
}

int IXGbeMac82599::setupLink(uint32_t speeds, bool autoneg, bool wait) {
  if (media != kMediaCopper) {
    if (sfp != nullptr && sfp->sfpType != IXGbePhySfp::kSfpUnidentified && sfp->sfpType != IXGbePhySfp::kSfpNoModule) {
      const int code = sfpInitSequence();
      if (code != 0) return _reportError(code, "Failed to set up SFP", kSource, __LINE__);
    }
    if (sfp != nullptr && sfp->multiSpeed) return multiSpeedFiberSetup(speeds, wait, true);
    return macLinkSetup(speeds, wait);
  }
  // On copper the PHY is set up first and the MAC pipeline is restarted afterwards with its AUTOC
  // value unchanged. A PHY must exist at this point, as it is used without a check.
  phy->advertisedSpeeds = speeds & kSpeedsAll;
  int code = phy->setupLink(wait);
  if (code != 0) return _reportError(code, "Failed to set up link speed", kSource, __LINE__);
  const bool manager = firmwareLinkManagerActive();
  if (manager && !acquireSwFw(kSwFwMac)) {
    return _reportError(kControllerState, "Failed to acquire mac semaphore", kSource, __LINE__);
  }
  const uint32_t autoc = rd(registers, AUTOC);
  restartLinkPipeline(autoc);
  if (manager) releaseSwFw(kSwFwMac);
  if (wait && autonegMode(autoc)) {
    bool done = false;
    for (int i = 0; i < kAutonegPolls && !done; ++i) {
      done = (rd(registers, LINKS) & LINKS_AN_COMPLETE) != 0;
      if (!done) _sleep(100 * kMillisecond);
    }
    if (!done) return _reportError(kControllerState, "Autonegotiation timeout", kSource, __LINE__);
  }
  _sleep(50 * kMillisecond);
  return 0;
}

// ---- X540 and X550 -------------------------------------------------------------------

int IXGbeMacX540::getLinkCapabilities(uint32_t* speeds, bool* autoneg) {
  return static_cast<IXGbePhyMdio*>(phy)->speedAbility(speeds, autoneg);
}

// The PHY does the whole job; no MAC link register is written here. The PHY must have been created
// before, and speeds outside kSpeedsAll are dropped.
int IXGbeMacX540::setupLink(uint32_t speeds, bool, bool wait) {
  phy->advertisedSpeeds = speeds & kSpeedsAll;
  return phy->setupLink(wait);
}

// ---- flow control --------------------------------------------------------------------

bool IXGbeMac::pauseAutonegSupported() const {
  if (media == kMediaFiber || media == kMediaBackplane) return true;
  if (media != kMediaCopper) return false;
  switch (deviceId) {
    case 0x151C: case 0x1528: case 0x1560: case 0x1563: case 0x15AD: case 0x15D1:
      return true;
    default:
      return false;
  }
}

// Sets what this side advertises; applyFlowControl later sets what is actually used. The pause
// encoding has no form for receive only, so asking for receive sets both bits: in the PHY
// register, transmit alone gives 0x800, while receive alone or both give 0xC00.
int IXGbeMac::setupFlowControl() {
  const bool tx = (configuration->connectionParams & kConnTxPause) != 0;
  const bool rx = (configuration->connectionParams & kConnRxPause) != 0;
  uint32_t pcs = rd(registers, PCS1GANA) & ~kPcsPauseBits;
  uint32_t autoc = rd(registers, AUTOC) & ~(AUTOC_PAUSE_SYM | AUTOC_PAUSE_ASM);
  if (tx) pcs |= kPcsPauseTx, autoc |= AUTOC_PAUSE_ASM;
  if (rx) pcs |= kPcsPauseBits, autoc |= AUTOC_PAUSE_SYM | AUTOC_PAUSE_ASM;
  if (type == kIXGbe82599) wr(registers, PCS1GANA, pcs);
  if (media == kMediaBackplane) {
    const bool manager = firmwareLinkManagerActive();
    if (manager && !acquireSwFw(kSwFwMac)) return QXERROR_NOT_READY;
    wr(registers, AUTOC, autoc | AUTOC_RESTART);
    if (type == kIXGbe82599) restartLinkPipeline(autoc);
    if (manager) releaseSwFw(kSwFwMac);
  } else if (media == kMediaCopper && pauseAutonegSupported() && phy != nullptr) {
    auto* mdio = static_cast<IXGbePhyMdio*>(phy);
    uint16_t v = 0;
    // The register is read first so that only the two pause bits change and the other advertised
    // abilities survive. If the read fails, nothing is written and the method still returns 0.
    if (mdio->read(kPhyAdvertise, kPhyDevAutoneg, &v)) {
      v = uint16_t(v & ~(kPhyPauseTx | kPhyPauseRx));
      if (tx) v |= kPhyPauseTx;
      if (rx) v |= kPhyPauseTx | kPhyPauseRx;
      mdio->write(kPhyAdvertise, kPhyDevAutoneg, v);
    }
  }
  return 0;
}

int IXGbeMac::applyFlowControl() {
  uint32_t caps = 0;
  bool autoneg = false;
  const int code = getLinkCapabilities(&caps, &autoneg);
  if (code != 0) return _reportError(code, "Failed to get link capabilities", kSource, __LINE__);
  // With autonegotiation the pause flags come from the partner's advertised bits, read from a
  // place that depends on the media; without it they come straight from the configuration. If no
  // branch matches or the PHY read fails, both stay false.
  if (autoneg) {
    txPause = rxPause = false;
    uint32_t speed = 0;
    if (!checkLink(&speed, false)) return 0;
    if (media == kMediaFiber && speed == kSpeed1G) {
      const uint32_t partner = rd(registers, PCS1GLPAR);
      txPause = (partner & kPcsPauseTx) != 0;
      rxPause = (partner & kPcsPauseRx) != 0;
    } else if (media == kMediaCopper && pauseAutonegSupported() && phy != nullptr) {
      uint16_t partner = 0;
      if (static_cast<IXGbePhyMdio*>(phy)->read(kPhyPartnerAbility, kPhyDevAutoneg, &partner)) {
        txPause = (partner & kPhyPauseTx) != 0;
        rxPause = (partner & kPhyPauseRx) != 0;
      }
    } else if (media == kMediaBackplane) {
      const uint32_t partner = rd(registers, ANLP1);
      txPause = (partner & kPartnerPauseTx) != 0;
      rxPause = (partner & kPartnerPauseRx) != 0;
    }
  } else {
    txPause = (configuration->connectionParams & kConnTxPause) != 0;
    rxPause = (configuration->connectionParams & kConnRxPause) != 0;
  }
  // Clears bits 2 to 11 and sets bit 1; bit 3 is added only when received pause frames are to be
  // obeyed.
  wr(registers, MFLCN, (rd(registers, MFLCN) & ~0xFFCu) | 2 | (rxPause ? 8 : 0));
  wr(registers, FCCFG, (rd(registers, FCCFG) & ~0x18u) | (txPause ? 8 : 0));
  // The defaults are computed once, so rxPacketBufferSize must be set before the first call that
  // gets here. A size of 0x80000 gives a high mark of 0x60000 and a low mark of 0x20000.
  if (!flowControlValid) {
    flowControl.pauseTime = 0xFFFF;
    flowControl.refreshTime = 0x7FFF;
    flowControl.highWater = rxPacketBufferSize / 4 * 3;
    flowControl.lowWater = rxPacketBufferSize / 4;
    flowControlValid = true;
  }
  if (txPause) {
    // Both thresholds are rounded down to a multiple of 32, and bit 31 switches them on. Without
    // transmit pause the high mark is still written, but with bit 31 clear.
    wr(registers, FCRTL0, (flowControl.lowWater & ~0x1Fu) | 0x80000000);
    wr(registers, FCRTH0, (flowControl.highWater & ~0x1Fu) | 0x80000000);
  } else {
    wr(registers, FCRTL0, 0);
    wr(registers, FCRTH0, flowControl.highWater & ~0x1Fu);
  }
  // The multiplication copies the 16-bit time into both halves of the register: 0xFFFF becomes
  // 0xFFFFFFFF. A pause time above 0xFFFF would spill into the upper half. The default refresh
  // time of 0x7FFF is about half the pause time, so a pause is renewed before it runs out.
  wr(registers, FCTTV0, flowControl.pauseTime * 0x10001);
  wr(registers, FCRTV, flowControl.refreshTime);
  return 0;
}

}  // namespace QXC
