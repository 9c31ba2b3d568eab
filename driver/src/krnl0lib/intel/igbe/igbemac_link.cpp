// Link set-up and state, SerDes power, flow control, interrupt causes,
// statistics and time stamps of the igbe MAC.
#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/intel/igbe/igbemac.h"
#include "krnl0lib/intel/igbe/igberegs.h"
#include "krnl0lib/realtime/parcelsvc.h"

namespace QXC {

using namespace igbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/igbe/igbemac";
constexpr uint8_t kParcelRxMissed = 20;

uint32_t pauseBits(bool tx, bool rx) { return (tx ? kLinkWordTxPause : 0) | (rx ? kLinkWordRxPause : 0); }
}  // namespace

// ---- link ----------------------------------------------------------------------------

bool IgbeMac::isLinkUp() { return phy != nullptr && phy->isLinkUp(); }

// With pcsLink set the PHY is not asked at all: the PCS status register alone decides, so this
// also works when phy is null.
bool IgbeMac82575::isLinkUp() {
  if (pcsLink) return (rd(registers, PCS_LSTAT) & PCS_LSTAT_UP) != 0;
  return IgbeMac::isLinkUp();
}

// The word is 0 when the link is down, otherwise speed, duplex and pause bits in one value. Speed
// falls back to 10M when neither speed bit is set. The pause bits come from txPause and rxPause,
// so they tell what applyFlowControl last stored, not what the hardware holds.
uint32_t IgbeMac::getLinkState() {
  if (!isLinkUp()) return 0;
  const uint32_t status = rd(registers, STATUS);
  uint32_t word = (status & STATUS_SPEED_1000) ? kLink1G : (status & STATUS_SPEED_100) ? kLink100M : kLink10M;
  word |= (status & STATUS_FD) ? kLinkWordFull : kLinkWordHalf;
  return word | pauseBits(txPause, rxPause);
}

uint32_t IgbeMac82575::getLinkState() {
  if (!pcsLink) return IgbeMac::getLinkState();
  // Link, speed and duplex are taken from one read of the register, so they belong to the same
  // moment.
  const uint32_t s = rd(registers, PCS_LSTAT);
  if ((s & PCS_LSTAT_UP) == 0) return 0;
  uint32_t word = (s & PCS_LSTAT_1000) ? kLink1G : (s & PCS_LSTAT_100) ? kLink100M : kLink10M;
  word |= (s & PCS_LSTAT_FD) ? kLinkWordFull : kLinkWordHalf;
  return word | pauseBits(txPause, rxPause);
}

uint32_t IgbeMacI225::getLinkState() {
  if (!isLinkUp()) return 0;
  const uint32_t status = rd(registers, STATUS);
  // 2500 is tested before 1000, so a status with both bits set is reported as 2.5G.
  uint32_t word = (status & STATUS_SPEED_2500)   ? kLink2500M
                  : (status & STATUS_SPEED_1000) ? kLink1G
                  : (status & STATUS_SPEED_100)  ? kLink100M
                                                 : kLink10M;
  word |= (status & STATUS_FD) ? kLinkWordFull : kLinkWordHalf;
  return word | pauseBits(txPause, rxPause);
}

// Reverses shutdownSerdesLink: the same PCS_CFG0 bit is set again and SDP3 is cleared. The flush
// comes before the wait so that the millisecond counts from writes that have reached the device.
bool IgbeMac82575::powerUpSerdesLink() {
  wr(registers, PCS_CFG0, rd(registers, PCS_CFG0) | 8);
  wr(registers, CTRL_EXT, rd(registers, CTRL_EXT) & ~CTRL_EXT_SDP3);
  flush(registers);
  _wait(kMillisecond);
  return true;
}

void IgbeMac82575::shutdownSerdesLink() {
  wr(registers, PCS_CFG0, rd(registers, PCS_CFG0) & ~8u);
  wr(registers, CTRL_EXT, rd(registers, CTRL_EXT) | CTRL_EXT_SDP3);
  flush(registers);
  _wait(kMillisecond);
}

// The order matters: the force bits are cleared first, the PHY is configured (which may reset it),
// then the advertisement is written, and after that negotiation is restarted. Settings written
// before configure could be lost in its reset.
bool IgbeMac::_copperSetup() {
  wr(registers, CTRL, (rd(registers, CTRL) & ~CTRL_FORCE_MASK) | CTRL_SLU);
  if (!phy->configure()) {
    _reportError(kPhyConfigureFailed, "Failed to configure physical interface", kSource, __LINE__);
    return false;
  }
  if (!phy->advertise(configuration->connectionParams)) return false;
  uint16_t control = 0;
  // In the standard control register 0x1200 is auto-negotiation enable plus restart. The restart
  // makes the partner see the words that advertise has just written.
  if (!phy->read(0, &control) || !phy->write(0, uint16_t(control | 0x1200))) return false;
  // A negotiation that times out is not an error by itself; the link test below decides. After a
  // finished one the link gets at most 10 more waits of 10 microseconds.
  if (configuration->waitForLink && phy->waitForAutoNegotiation()) {
    for (int i = 0; i < 10 && !phy->isLinkUp(); ++i) _delay(10 * kMicrosecond);
  }
  // With requireLink off, a link that is still down counts as success: applyFlowControl then
  // stores the requested pause flags and returns 0.
  if (phy->isLinkUp() || !configuration->requireLink) return applyFlowControl() == 0;
  return false;
}

bool IgbeMac::setupLink() { return _copperSetup(); }

bool IgbeMac82575::setupLink() {
  if (!pcsLink) return _copperSetup();
  // The PCS path is for SerDes media or SGMII; any other pairing is refused before a register is
  // touched.
  if (phy->media != IgbePhy::kMediaSerdes && !sgmii) return false;
  wr(registers, SCTL, 0x400);
  wr(registers, CTRL_EXT, rd(registers, CTRL_EXT) & ~CTRL_EXT_SDP3);
  const uint32_t mode = rd(registers, CTRL_EXT) & CTRL_EXT_LINK_MODE;
  uint32_t ctrl = rd(registers, CTRL) | CTRL_SLU;
  // Outside SGMII the MAC is forced to 1G full duplex; in SGMII mode these CTRL bits stay as they
  // were read.
  if (mode != CTRL_EXT_LINK_SGMII) ctrl |= CTRL_FORCED_1G_FD;
  wr(registers, CTRL, ctrl);
  uint32_t lctl = rd(registers, PCS_LCTL);
  // The mode is applied in two steps around a common clear, and the second step sets again bits
  // that the clear removed (0x10, or 0x10000 for SGMII), so the order must stay. Starting from 0,
  // SGMII ends with 0x30000 and the other modes with 0x9C.
  lctl = mode == CTRL_EXT_LINK_SGMII ? lctl & ~0x40000u : lctl | 0xC;
  lctl &= ~(0x1u | 0x10 | 0x20 | 0x10000);
  lctl = mode == CTRL_EXT_LINK_SGMII ? (lctl & ~0x80u) | 0x30000 : lctl | 0x90;
  wr(registers, PCS_LCTL, lctl);
  if (configuration->waitForLink) {
    for (int i = 0; i < 10 && !isLinkUp(); ++i) _delay(10 * kMicrosecond);
  }
  // Unlike _copperSetup, this path leaves flow control alone.
  return isLinkUp() || !configuration->requireLink;
}

// ---- flow control --------------------------------------------------------------------

int IgbeMac::applyFlowControl() {
  bool tx = (configuration->connectionParams & kConnTxPause) != 0;
  bool rx = (configuration->connectionParams & kConnRxPause) != 0;
  // The request is stored before the link test, so with the link down the fields hold what was
  // asked for, and pauseNegotiated is false.
  txPause = tx;
  rxPause = rx;
  pauseNegotiated = false;
  if (!isLinkUp()) return 0;
  uint16_t status = 0;
  // Status is read twice because its link bit latches; bit 0x20, negotiation complete, is taken
  // from the second read. Without a PHY or a finished negotiation the requested values are applied
  // unchanged.
  if (phy != nullptr && phy->read(1, &status) && phy->read(1, &status) && (status & 0x20)) {
    uint16_t partner = 0;
    if (!phy->read(5, &partner)) {
      _reportError(QXERROR_FAILED, "Failed to read phy register", kSource, __LINE__);
      return _reportError(QXERROR_FAILED, "Failed to get flow control autonegotiation result", kSource, __LINE__);
    }
    pauseNegotiated = true;
    // Bit 0x400 of the partner word is symmetric pause and 0x800 asymmetric. With both directions
    // requested, a partner word of 0x400 keeps both, 0x800 alone keeps just receive, and neither
    // bit turns both off. Negotiation can remove a direction but not add one.
    if ((partner & 0x400) == 0) {
      tx = false;
      if ((partner & 0x800) == 0) rx = false;
    }
  }
  txPause = tx;
  rxPause = rx;
  wr(registers, CTRL, (rd(registers, CTRL) & ~(CTRL_TFCE | CTRL_RFCE)) | (tx ? CTRL_TFCE : 0) | (rx ? CTRL_RFCE : 0));
  // Defaults are filled in once and then kept. A rxPacketBufferSize of 32768 gives a high mark of
  // 24576 and a low mark of 8192; a later change of the size does not move them while
  // flowControlValid stays true.
  if (!flowControlValid) {
    flowControl.pauseTime = 0x680;
    flowControl.refreshTime = 0x340;
    flowControl.highWater = rxPacketBufferSize * 75 / 100;
    flowControl.lowWater = rxPacketBufferSize * 25 / 100;
    flowControlValid = true;
  }
  // The marks are rounded down to a multiple of 8. With both directions off, the threshold
  // registers keep their former contents.
  if (tx) {
    wr(registers, FCRTL, (flowControl.lowWater & ~7u) | 0x80000000);
    wr(registers, FCRTH, flowControl.highWater & ~7u);
  } else if (rx) {
    wr(registers, FCRTL, 0);
    wr(registers, FCRTH, flowControl.highWater & ~7u);
  }
  // These are the standard values for pause frames: the MAC control Ethernet type and the reserved
  // multicast address, stored lowest byte first across FCAL and FCAH.
  wr(registers, FCT, 0x8808);
  wr(registers, FCAH, 0x100);
  wr(registers, FCAL, 0x00C28001);
  // The factor copies the 16-bit time into both halves of the register: 0x680 becomes 0x06800680.
  wr(registers, FCTTV, flowControl.pauseTime * 0x10001);
  wr(registers, FCRTV, flowControl.refreshTime);
  return 0;
}

// ---- interrupts ----------------------------------------------------------------------

void IgbeMac::unmaskVectors(uint32_t firedEicr) {
  // Pass the causes that just fired, or 0 to unmask all that are enabled. The other-cause vector
  // is unmasked each time; a ring vector is left out if it fired or if its interrupt is switched
  // off.
  wr(registers, IMS, IMS_START);
  uint32_t eims = EICR_OTHER;
  if (!(firedEicr & EICR_TX) && !txInterruptOff) eims |= EICR_TX;
  if (!(firedEicr & EICR_RX) && !rxInterruptOff) eims |= EICR_RX;
  wr(registers, EIMS, eims);
  flush(registers);
}

// Returns a bit set: 1 for transmit, 2 for receive, 4 for link change, so receive together with
// link change gives 6. A result of 0 means nothing to do.
uint32_t IgbeMac::decodeCauses() {
  const uint32_t eicr = rd(registers, EICR);
  // All ones: the device went while the interrupt was on its way.
  if (eicr == kRegistersGone) return 0;
  // Nothing fired, so no ring has to be drained first and the enabled vectors are unmasked at
  // once.
  if (eicr == 0) {
    unmaskVectors(0);
    return 0;
  }
  bool link = false;
  if (eicr & EICR_OTHER) {
    const uint32_t icr = rd(registers, ICR);
    link = (icr & ICR_LSC) != 0;
    if (icr & ICR_RXO) {
      const uint32_t missed = rd(registers, MPC);
      const uint32_t dropped = rd(registers, RQDPC);
      missedPackets += missed;
      droppedPackets += dropped;
      _log("IgbeMac::onRxPacketMissed; missedPacketCount=%d, droppedPacketCount=%d", int(missed), int(dropped));
      // The third argument tells the two counts apart: 0 for missed, 1 for dropped. The missed
      // parcel goes out even when its count is 0, the dropped one does not.
      ParcelSvc::postParcel(kParcelRxMissed, *adapterId, 0, missed);
      if (dropped != 0) ParcelSvc::postParcel(kParcelRxMissed, *adapterId, 1, dropped);
    }
  }
  const uint32_t causes = ((eicr & EICR_RX) ? 2 : 0) | ((eicr & EICR_TX) ? 1 : 0) | (link ? 4 : 0);
  // A vector that fired stays masked until its ring has been drained.
  unmaskVectors(eicr);
  return causes;
}

// ---- statistics ----------------------------------------------------------------------

int IgbeMac::readStatistic(uint32_t index, uint64_t* value) {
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
      // Unicast is derived by subtraction: 100 good packets with 10 multicast and 5 broadcast give
      // 85. Case 4 does the same for transmit.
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
  // Indices that map straight to one register. Those in neither the switch nor this table, such as
  // 10, 12 or 18, end in the error below with value left unwritten.
  static const struct {
    uint32_t index, offset;
  } kCounters[] = {{5, MPRC},  {6, MPTC},    {7, BPRC},    {8, BPTC},    {9, MPC},     {11, CRCERRS},
                   {13, RFC},  {14, RJC},    {15, RLEC},   {16, ROC},    {17, RUC},    {19, XONRXC},
                   {20, XONTXC}, {21, XOFFRXC}, {22, XOFFTXC}, {25, RNBC}};
  for (const auto& c : kCounters) {
    if (c.index == index) {
      *value = r(c.offset);
      return 0;
    }
  }
  return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
}

// ---- time stamps ---------------------------------------------------------------------

uint64_t IgbeMac::convertTime(int32_t type, uint32_t lo, uint32_t hi) {
  // The 82580 and I350 have a 40-bit count, so just the low 8 bits of hi are used. From I210 on hi
  // is seconds and lo nanoseconds: hi 2 and lo 5 give 2000000005. This relies on the numeric order
  // of the type constants.
  if (type == kIgbe82580 || type == kIgbeI350) return uint64_t(hi & 0xFF) << 32 | lo;
  if (type >= kIgbeI210) return uint64_t(hi) * 1'000'000'000 + lo;
  return 0;
}

uint64_t IgbeMac::readSystemTime() {
  if (!timestampsSupported()) return 0;
  (void)rd(registers, SYSTIM_LATCH);
  // The latch register has to be read before these two, and its value is dropped. Low is read
  // before high, as declarators are initialised left to right.
  const uint32_t lo = rd(registers, SYSTIML), hi = rd(registers, SYSTIMH);
  if (type == kIgbe82580 || type == kIgbeI350) return uint64_t(hi) << 32 | lo;
  return uint64_t(hi) * 1'000'000'000 + lo;
}

// A result of 0 means either no time stamp support or no valid stamp yet, so a caller may ask
// again.
uint64_t IgbeMac::readTxTimestamp() {
  if (!timestampsSupported()) return 0;
  if ((rd(registers, TSYNCTXCTL) & TSYNC_VALID) == 0) return 0;
  const uint32_t lo = rd(registers, TXSTMPL), hi = rd(registers, TXSTMPH);
  return convertTime(lo, hi);
}

}  // namespace QXC
