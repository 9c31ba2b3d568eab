/*
 * Simulates a 10 GbE controller at register level, with one receive and one transmit ring in guest
 * memory. Register accesses go through readLocked and writeLocked, which finish their side effects
 * before returning: a tail write walks the transmit ring, an EERD or MSCA write completes at once.
 * Frames from the wire enter at receiveLocked. Both data paths end in raiseLocked and
 * checkInterruptLocked, where masks and throttle decide, and outgoing frames and the interrupt are
 * gathered in an Outbox. Link state is computed on demand from registers, PHY, module and partner,
 * and updateLinkLocked must follow changes to these. The Locked functions expect lock_ to be held.
 */
#include "devices/ixgbe/ixgbe_model.h"

#include "devices/ethernet_frame.h"
#include "devices/little_endian.h"
#include "machine/machine.h"

#include <algorithm>
#include <cstring>

namespace devices::ixgbe {

namespace {

// {name, device id, SFP cage, PHY id, PHY address, speed ability, X540 semaphore, seconds/ns time, MSI-X,
//  EITR unit in ns}
const IxgbeProfile kProfiles[] = {
    // The 82599 counts EITR in 2 us, the X540 and X550 in 2.048 us.
    {"82599", 0x10FB, true, 0, 0, 0, false, false, 64, 2000},
    {"X540", 0x1528, false, 0x01540200, 1, 0x0031, true, false, 64, 2048},
    {"X550", 0x1563, false, 0x01540220, 1, 0x0031, true, true, 64, 2048},
    {"82599-T3", 0x151C, false, 0x00A19410, 0, 0x0011, false, false, 64, 2000},
    // The later steppings: the same MAC and PHY behind their own device ids.
    {"X540-T", 0x1560, false, 0x01540200, 1, 0x0031, true, false, 64, 2048},
    {"X550T", 0x15D1, false, 0x01540220, 1, 0x0031, true, true, 64, 2048},
};
// Equals the PHY id in the 82599-T3 entry. resetPhyLocked and linkLocked test it to pick that
// PHY's own 1 Gbit/s advertisement register.
constexpr uint32_t kPhyIdTn1010 = 0x00A19410;

// Must match the size field below: a driver that works out 1 << 10 from EEC has to find 1024
// words.
constexpr uint32_t kEepromWords = 1024;
constexpr uint32_t kEecSizeField = 4;  // 1 << (4 + 6) words
// EEPROM layout: the SFP initialisation list and the firmware blocks.
constexpr uint16_t kSfpListPointer = 0x2B, kFirmwarePointer = 0x0F;
// Contents start one word after each of these addresses, and the blocks must not overlap: the list
// ends at 0x105, before the first sequence at 0x120.
constexpr uint16_t kSfpList = 0x100, kSfpSequenceDac = 0x120, kSfpSequenceOptics = 0x130;
constexpr uint16_t kFirmwareBlock = 0x200, kFirmwareVersionBlock = 0x210, kLinkManagerBlock = 0x220;

constexpr uint16_t kPhyResetBit = 0x8000, kPhyRestartAn = 0x200, kPhyAnDone = 0x20;
// kSpeedAlternate lies above the two-bit speed code, so linkLocked can return both in one value
// and linksLocked can take them apart with & 3.
constexpr uint32_t kLinks10g = 3, kLinks1g = 2, kLinks100m = 1, kLinksAlternate = 0x08000000, kSpeedAlternate = 4;

// Decides which registers clear when read and ignore writes. Some counters lie outside the main
// statistics range and are named one by one.
bool isStatistic(uint32_t offset) {
  if (offset >= kStatsFirst && offset <= kStatsLast) return true;
  return offset == kLxonrxcnt || offset == kLxoffrxcnt || offset == kLxontxc || offset == kLxofftxc ||
         offset == kMpc0 || offset == kQprdc0;
}

}  // namespace

const IxgbeProfile* findProfile(uint16_t deviceId) { return findByDeviceId(kProfiles, deviceId); }
// These accessors pick entries by position, so a new profile belongs at the end of the table.
const IxgbeProfile& sfpProfile82599() { return kProfiles[0]; }
const IxgbeProfile& x540Profile() { return kProfiles[1]; }
const IxgbeProfile& x550Profile() { return kProfiles[2]; }
const IxgbeProfile& copperProfile82599() { return kProfiles[3]; }
const IxgbeProfile& x540tProfile() { return kProfiles[4]; }
const IxgbeProfile& x550tProfile() { return kProfiles[5]; }

machine::PciDeviceSpec pciSpec(const IxgbeProfile& profile, uint8_t device, uint64_t bar0, uint64_t bar4,
                               uint8_t interruptLine) {
  return nicFunctionSpec({profile.deviceId, kBar0Size, 4, 0x4000, uint16_t(profile.msixEntries), 0x2000}, device,
                         bar0, bar4, interruptLine);
}

IxgbeModel::IxgbeModel(machine::Machine& machine, uint8_t device, const IxgbeProfile& profile, net::Switch* wire,
                       const uint8_t (&mac)[6], const SfpModule& module)
    : PciNicModel(machine, device, wire, mac, kBar0Size), profile_(profile), eeprom_(kEepromWords, 0xFFFF),
      module_(module), throttle_(machine.clock(), [this] {
        // The timer calls this without the lock, so it goes through runLocked.
        runLocked([this](Outbox& out) {
          // Has to come before the check: while the throttle still counts as armed for a time
          // already past, holdUntilLocked would return without setting a new timer, and a cause
          // still early would be stranded.
          throttle_.timerRanLocked();
          checkInterruptLocked(out);
        });
      }) {
  loadEeprom();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The reset comes before the link is computed, since the link depends on register and PHY
    // defaults. Storing the result directly sets the starting state without raising a link change.
    resetLocked();
    lastLink_ = linkLocked(nullptr);
  }
  // Last, so that registers, EEPROM and link state are ready before the model is connected.
  connect();
}

IxgbeModel::~IxgbeModel() {
  // First, and without lock_, which stop takes itself: once it returns no timer callback can enter
  // the model. The throttle's destructor asserts that this was done.
  throttle_.stop(lock_);
  disconnect();
}

// ---- reset, EEPROM, PHY --------------------------------------------------------------

void IxgbeModel::loadEeprom() {
  // Two address bytes per word, low byte first: bytes 02 1B are stored as 0x1B02.
  for (uint32_t w = 0; w < 3; ++w) eeprom_[w] = uint16_t(mac_[2 * w] | mac_[2 * w + 1] << 8);
  eeprom_[kSfpListPointer] = kSfpList;
  // {SFP type, sequence}: direct-attach copper and SR/LR optics; then the end.
  const uint16_t list[] = {3, kSfpSequenceDac, 5, kSfpSequenceOptics, 0xFFFF};
  // The count of 5 includes the end mark. The word at kSfpList itself is skipped and keeps its
  // erased value, 0xFFFF.
  for (uint32_t i = 0; i < 5; ++i) eeprom_[kSfpList + 1 + i] = list[i];
  const uint16_t dac[] = {0x0A01, 0x0B02, 0xFFFF}, optics[] = {0x0C03, 0x0D04, 0x0E05, 0xFFFF};
  for (uint32_t i = 0; i < 3; ++i) eeprom_[kSfpSequenceDac + 1 + i] = dac[i];
  for (uint32_t i = 0; i < 4; ++i) eeprom_[kSfpSequenceOptics + 1 + i] = optics[i];
  // Firmware data is found through pointers: word 0x0F leads to 0x200, whose word 4 leads to
  // 0x210, where word 7 holds the version. Word 2 of 0x200 leads to the link manager block at
  // 0x220.
  eeprom_[kFirmwarePointer] = kFirmwareBlock;
  eeprom_[kFirmwareBlock + 2] = kLinkManagerBlock;
  eeprom_[kFirmwareBlock + 4] = kFirmwareVersionBlock;
  eeprom_[kFirmwareVersionBlock + 7] = 0x0006;
  eeprom_[kLinkManagerBlock + 1] = 0;  // the firmware link manager is off
}

// Returns registers and PHY to their defaults; the EEPROM is left alone, so words changed by
// setEepromWord survive. Zeroed masks and queue enables mean that the driver must set up
// interrupts and rings again.
void IxgbeModel::resetLocked() {
  // Saved before the fill because ownership bits outlive a reset; just the semaphore bit is
  // dropped when the value is put back.
  const uint32_t swFw = reg(kSwFwSync);
  std::fill(regs_.begin(), regs_.end(), 0);
  reg(kEec) = kEecPresent | kEecAddressBits | kEecSizeField << kEecSizeShift;
  reg(kSwFwSync) = swFw & ~kSwFwSemaphore;
  reg(kRal0) = addressLow(mac_);
  reg(kRah0) = addressHigh(mac_) | kRahValid;
  reg(kSecrxstat) = kSecrxReady;
  if (profile_.sfpCage) {
    // The laser starts off, so an SFP part has no link after reset until the driver clears this
    // bit.
    reg(kEsdp) = kEsdpLaserOff;
    reg(kAutoc) = 0x6000;    // 10G serial
    reg(kAutoc2) = 0x20000;  // SFI
  }
  // Both I2C lines start released, that is, high.
  reg(kI2cctl) = kI2cClockOut | kI2cDataOut;
  // Forgets the throttle history, so the first cause after a reset is not held. lastSent_ may keep
  // old values, as it counts only for vectors marked here.
  everSent_ = 0;
  resetPhyLocked();
}

void IxgbeModel::resetPhyLocked() {
  // An SFP part stops here with an empty map. Registers not set below read as 0, since a lookup
  // creates a zero entry.
  phy_.clear();
  if (!profile_.sfpCage) {
    phy_[kPhyIdHigh] = uint16_t(profile_.phyId >> 16);
    phy_[kPhyIdLow] = uint16_t(profile_.phyId);
    phy_[kPhySpeedAbility] = profile_.speedAbility;
    phy_[kPhyExtAbility] = 0x20;
    // The default advertisements cover 10G, 1G and 100M; with speed ability bit 0 set, linkLocked
    // settles on 10G.
    phy_[kPhyAdvertise10g] = 0x1000;
    phy_[kPhyAdvertise1g] = 0x8000;
    phy_[kPhyAdvertise100] = 0x100;
    // The TN1010 keeps its 1 Gbit/s advertisement in a register of its own.
    if (profile_.phyId == kPhyIdTn1010) phy_[kPhyTnAdvertise1g] = 0x4000;
  }
}

uint16_t IxgbeModel::eepromWord(uint32_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  // Addresses past the end read like erased words.
  return address < eeprom_.size() ? eeprom_[address] : 0xFFFF;
}

void IxgbeModel::setEepromWord(uint32_t address, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (address < eeprom_.size()) eeprom_[address] = value;
}

// MDIO access in two steps: an address cycle (op 0) latches the register key for a PHY address,
// and a later write (op 1) or read uses that latched key, not its own low bits. A driver must
// therefore send the address cycle first.
void IxgbeModel::mdioLocked(uint32_t value) {
  const uint32_t address = (value >> 21) & 0x1F;
  const uint32_t op = (value >> kMscaOpShift) & 3;
  const bool present = !profile_.sfpCage && address == profile_.phyAddress;
  // Busy is cleared at once, so a driver that polls MSCA sees the command finished on its first
  // read.
  reg(kMsca) = value & ~kMscaBusy;
  if (op == 0) {
    // 21 bits: the register number in the low 16 and the device type in the five above.
    mdioAddress_[address] = value & 0x1FFFFF;
    return;
  }
  const uint32_t key = mdioAddress_[address];
  if (op == 1) {
    if (!present) return;
    const uint16_t data = uint16_t(reg(kMsrwd));
    // These registers ignore writes: the ids and the ability are fixed, and the last two are
    // computed when read.
    if (key == kPhyIdHigh || key == kPhyIdLow || key == kPhySpeedAbility || key == kPhyAnStatus ||
        key == kPhyPartnerPause) {
      return;
    }
    if (key == kPhyControl && (data & kPhyResetBit)) {
      resetPhyLocked();  // self-clearing: done at once
      return;
    }
    // The restart bit is stripped because negotiation finishes at once; a driver reading it back
    // finds it clear.
    phy_[key] = key == kPhyAnControl ? uint16_t(data & ~kPhyRestartAn) : data;
    return;
  }
  // A read with no PHY at the address gives all ones, as an undriven bus does.
  uint16_t data = 0xFFFF;
  if (present) {
    bool up = linkLocked(nullptr);
    if (key == kPhyAnStatus) {
      data = up ? kPhyAnDone | 0x4 : 0;
    } else if (key == kPhyPartnerPause) {
      data = uint16_t((partnerTxPause_ ? 0x800 : 0) | (partnerRxPause_ ? 0x400 : 0));
    } else {
      data = phy_[key];
    }
  }
  // The upper half returns read data; the lower half holds the driver's write data and is
  // preserved.
  reg(kMsrwd) = uint32_t(data) << 16 | (reg(kMsrwd) & 0xFFFF);
}

// ---- link ----------------------------------------------------------------------------

bool IxgbeModel::linkLocked(uint32_t* speed) {
  // Works out the link afresh from its inputs and caches nothing. speed may be null when just up
  // or down matters; otherwise it is written even when the link is down, so callers must check the
  // result first.
  uint32_t s = 0;
  bool up = partner_ && (reg(kCtrl) & (kCtrlLinkReset | kCtrlReset)) == 0;
  if (profile_.sfpCage) {
    const SfpImage& m = module_.image();
    up = up && module_.present() && m[0] == 3 && (reg(kEsdp) & kEsdpLaserOff) == 0;
    const uint32_t mode = reg(kAutoc) & kAutocModeMask;
    const bool oneGig = mode == kAutocMode1g || mode == kAutocMode1gAn;
    // The module must support the rate that AUTOC selects. A 10G-only module with AUTOC in a 1G
    // mode gives no link, and there is no fallback to the other rate.
    const bool can10g = m[3] != 0 || (m[8] & 0x0C) != 0;
    const bool can1g = (m[6] & 0x09) != 0;
    up = up && (oneGig ? can1g : can10g);
    s = oneGig ? kLinks1g : kLinks10g;
  } else {
    const uint16_t ability = phy_[kPhySpeedAbility];
    const bool tn = profile_.phyId == kPhyIdTn1010;
    const bool gigabit = tn ? (phy_[kPhyTnAdvertise1g] & 0x4000) != 0 : (phy_[kPhyAdvertise1g] & 0x8000) != 0;
    // The order is the priority, fastest first: 10, 5, 2.5, 1 Gbit/s, then 100 Mbit/s. A slower
    // rate is reached after the driver withdraws the faster advertisements.
    if ((phy_[kPhyAdvertise10g] & 0x1000) && (ability & 0x1)) {
      s = kLinks10g;
    } else if (!tn && (phy_[kPhyAdvertise1g] & 0x0800)) {
      s = kLinks100m | kSpeedAlternate;  // 5 Gbit/s
    } else if (!tn && (phy_[kPhyAdvertise1g] & 0x0400)) {
      s = kLinks10g | kSpeedAlternate;  // 2.5 Gbit/s
    } else if (gigabit && (ability & 0x10)) {
      s = kLinks1g;
    } else if ((phy_[kPhyAdvertise100] & 0x100) && (ability & 0x20)) {
      s = kLinks100m;
    } else {
      // Nothing usable is advertised, so the link is down even with a partner present.
      up = false;
    }
  }
  if (speed != nullptr) *speed = s;
  return up;
}

uint32_t IxgbeModel::linksLocked() {
  uint32_t speed = 0;
  if (!linkLocked(&speed)) return 0;
  // A 2.5 or 5 Gbit/s link of the X550 carries the alternate-speed bit.
  const uint32_t alternate = (speed & kSpeedAlternate) != 0 ? kLinksAlternate : 0;
  // A 5 Gbit/s link has speed 5 (1 | 4): the field gets 1, the 100 Mbit/s code, and the alternate
  // bit tells the two apart. With no link the whole register reads 0.
  return kLinksUp | kLinksAnComplete | (speed & 3) << kLinksSpeedShift | alternate;
}

// Raises a cause on a change between up and down; a new speed on a link that stays up raises none.
void IxgbeModel::updateLinkLocked(Outbox& out) {
  const bool link = linkLocked(nullptr);
  if (link == lastLink_) return;
  lastLink_ = link;
  raiseLocked(kEicrLinkStatus, out);
}

// ---- interrupts ----------------------------------------------------------------------

uint32_t IxgbeModel::vectorBit(int cause) const {
  // Maps a cause, 0 for receive and 1 for transmit, through its byte of IVAR. A valid byte with 1
  // in its low four bits gives the mask 2; an invalid one gives 0, so the cause is raised nowhere.
  const uint32_t ivar = (regs_[kIvar0 >> 2] >> (cause * 8)) & 0xFF;
  if ((ivar & kIvarValid) == 0) return 0;
  return 1u << (ivar & 0xF);
}

void IxgbeModel::raiseLocked(uint32_t causes, Outbox& out) {
  // The cause is latched even when masked, so a later unmask can still send it.
  reg(kEicr) |= causes;
  checkInterruptLocked(out);
}

uint64_t IxgbeModel::eitrIntervalNs(int vector) const {
  // Widened to 64 bits before multiplying. An interval field of 100 is 204,800 ns on an X540 and
  // 200,000 ns on an 82599; 0 means no throttle.
  return uint64_t((reg(kEitr0 + 4 * uint32_t(vector)) & kEitrIntervalMask) >> kEitrIntervalShift) *
         profile_.eitrUnitNs;
}

void IxgbeModel::checkInterruptLocked(Outbox& out) {
  // Queue causes are gated by EIMS_EX0 and the others by EIMS, which is why the two mask registers
  // are stored apart.
  uint32_t fire = (reg(kEicr) & kEicrQueues & reg(kEimsEx0)) | (reg(kEicr) & ~kEicrQueues & reg(kEims));
  if (fire == 0) return;
  // A queue vector sends at most once per interval of its EITR; a cause
  // raised earlier waits for the interval's end.
  const uint64_t now = machine_.clock().now();
  for (int v = 0; v < kThrottledVectors; ++v) {
    const uint32_t bit = 1u << v;
    if ((fire & bit) == 0) continue;
    // Clock times are in 100 ns units: an X540 interval of 1 is 2048 ns, rounded up to 21 units
    // after the last message.
    const uint64_t due = InterruptThrottle::dueTime((everSent_ & bit) != 0, lastSent_[v], eitrIntervalNs(v));
    if (now < due) {
      // Taken out of this round but left in EICR, which is where the timer's later check finds it
      // again.
      fire &= ~bit;
      // All vectors share one timer, which keeps the earliest due time; when it runs, causes still
      // early are held again.
      throttle_.holdUntilLocked(due);
    }
  }
  if (fire == 0) return;
  for (int v = 0; v < kThrottledVectors; ++v) {
    // Vectors that go now are stamped; held ones keep their old time, or their wait would start
    // over.
    if (fire & (1u << v)) lastSent_[v] = now;
  }
  everSent_ |= fire & kEicrQueues;
  // Fired queue vectors mask themselves until the driver sets them again.
  const uint32_t masked = fire & kEicrQueues & reg(kEiamEx0);
  if (masked != 0) {
    reg(kEimsEx0) &= ~masked;
    autoMasked_ += __builtin_popcount(masked);
  }
  out.interrupt = true;
}

// ---- registers -----------------------------------------------------------------------

uint32_t IxgbeModel::readLocked(uint32_t offset) {
  switch (offset) {
    case kStatus:
      // Bus mastering stops as soon as CTRL asks for it.
      return (reg(kCtrl) & kCtrlMasterDisable) ? 0 : kStatusMasterEnable;
    case kEicr:
      return readToClear(kEicr);
    case kEims:
      // Joins the two stored masks into the single view a driver expects.
      return (reg(kEims) & ~kEicrQueues) | (reg(kEimsEx0) & kEicrQueues);
    case kLinks:
      return linksLocked();
    case kAnlp1:
      return partner_ ? 0x10000 | (partnerTxPause_ ? 0x800 : 0) | (partnerRxPause_ ? 0x400 : 0) : 0;
    case kPcs1glpar:
      return partner_ ? (partnerTxPause_ ? 0x100 : 0) | (partnerRxPause_ ? 0x80 : 0) : 0;
    case kI2cctl: {
      // The data line reads high when the driver has released it and the module is not pulling it
      // low. The clock reads back as driven, so the module does not stretch it.
      const uint32_t out = reg(kI2cctl) & (kI2cClockOut | kI2cDataOut);
      const bool data = (out & kI2cDataOut) && !(module_.present() && module_.pullsDataLow());
      return out | ((out & kI2cClockOut) ? kI2cClockIn : 0) | (data ? kI2cDataIn : 0);
    }
    case kSwsm: {
      // The read itself takes the semaphore: it returns the old value and then sets SMBI, so the
      // first reader sees it free and later ones see it held.
      const uint32_t v = reg(kSwsm);
      reg(kSwsm) |= kSwsmSmbi;
      return v;
    }
    case kSwFwSync: {
      // Firmware's bits are merged in on reading. On parts with the X540 semaphore the read also
      // takes that bit, in the same way as SMBI.
      const uint32_t v = reg(kSwFwSync) | firmwareSync_;
      if (profile_.x540Semaphore) reg(kSwFwSync) |= kSwFwSemaphore;
      return v;
    }
    case kSystimL: {
      uint32_t lo, hi;
      latchTime(lo, hi);
      // Both halves are captured when the low one is read, so a driver must read low before high
      // to get one consistent time.
      reg(kSystimH) = hi;
      return lo;
    }
    case kTxStmpH:
    case kRxStmpH:
      // Reading the high half of a stamp frees the latch for the next one.
      reg(offset == kTxStmpH ? kTsyncTxCtl : kTsyncRxCtl) &= ~kTsyncValid;
      return reg(offset);
    default:
      break;
  }
  if (isStatistic(offset)) return readToClear(offset);
  return reg(offset);
}

void IxgbeModel::writeLocked(uint32_t offset, uint32_t value, Outbox& out) {
  switch (offset) {
    case kCtrl:
      // Nothing else in the written value is kept. If the reset drops the link, the cause is
      // latched in EICR, but with the masks now zero no interrupt goes out.
      if (value & kCtrlReset) {
        resetLocked();
        updateLinkLocked(out);
        return;
      }
      // A link reset completes at once.
      reg(kCtrl) = value & ~kCtrlLinkReset;
      updateLinkLocked(out);
      return;
    // These are computed on reading or fixed, so writes are dropped.
    case kStatus: case kLinks: case kAnlp1: case kPcs1glpar: case kSecrxstat:
      return;
    case kEsdp: case kAutoc: case kCorectl:
      // Records the writes in order for linkWrites; a reset does not empty the log.
      linkLog_.push_back({offset, value});
      reg(offset) = value;
      updateLinkLocked(out);
      return;
    case kI2cctl:
      reg(kI2cctl) = value;
      module_.drive((value & kI2cClockOut) != 0, (value & kI2cDataOut) != 0);
      return;
    case kEerd: {
      if ((value & kEerdStart) == 0) {
        reg(kEerd) = value;
        return;
      }
      // The word number starts at bit 2: word 1 comes back as its data in the upper half, 1 << 2
      // and the done bit. Words past the end give 0xFFFF.
      const uint32_t address = (value >> 2) & 0x3FFF;
      const uint16_t word = address < eeprom_.size() ? eeprom_[address] : 0xFFFF;
      reg(kEerd) = uint32_t(word) << 16 | address << 2 | kEerdDone;
      return;
    }
    case kMsca:
      if (value & kMscaBusy) mdioLocked(value);
      // A PHY write may have changed an advertisement, and with it the link.
      updateLinkLocked(out);
      return;
    case kEicr:
      // Writing a one clears that cause; zeros leave theirs pending.
      reg(kEicr) &= ~value;
      return;
    case kEics:
      // Software-raised causes pass through the same masks and throttle as real ones.
      raiseLocked(value, out);
      return;
    case kEims:
      // Ones add to the mask and zeros change nothing; clearing goes through EIMC. The check below
      // sends a cause that became pending while masked.
      reg(kEims) |= value & ~kEicrQueues;
      reg(kEimsEx0) |= value & kEicrQueues;
      checkInterruptLocked(out);
      return;
    case kEimc:
      reg(kEims) &= ~(value & ~kEicrQueues);
      reg(kEimsEx0) &= ~(value & kEicrQueues);
      return;
    case kEimsEx0:
      reg(kEimsEx0) |= value;
      checkInterruptLocked(out);
      return;
    case kEimcEx0:
      reg(kEimsEx0) &= ~value;
      return;
    case kSwsm:
      reg(kSwsm) = value & (kSwsmSmbi | kSwsmSwesmbi);
      return;
    case kSwFwSync:
      // Bits held by firmware are stripped, so that software does not turn out to own them once
      // firmware lets go.
      reg(kSwFwSync) = value & ~firmwareSync_;
      return;
    case kTxStmpL: case kTxStmpH: case kRxStmpL: case kRxStmpH:
      return;
    case kTdt:
      reg(kTdt) = value;
      transmitLocked(out);
      return;
    // Setting the enable after the tail has moved sends what is already queued.
    case kDmatxctl:
      reg(kDmatxctl) = value;
      transmitLocked(out);
      return;
    default:
      break;
  }
  if (isStatistic(offset)) return;
  reg(offset) = value;
  // A shorter throttle interval may let a held cause go now.
  if (offset >= kEitr0 && offset < kEitr0 + 4 * kThrottledVectors) checkInterruptLocked(out);
}

// Looks without the side effects of a driver's read: no counter clears and no semaphore is taken.
// EIMS comes back as stored, without the queue bits that readLocked merges in.
uint32_t IxgbeModel::peek(uint32_t offset) {
  std::lock_guard<std::mutex> guard(lock_);
  if (offset == kSwFwSync) return reg(kSwFwSync) | firmwareSync_;
  if (offset == kLinks) return linksLocked();
  return offset < kBar0Size ? reg(offset) : ~0u;
}

uint16_t IxgbeModel::phyRegister(uint32_t key) {
  std::lock_guard<std::mutex> guard(lock_);
  // The stored value; registers computed by mdioLocked, such as the negotiation status, are not
  // reflected here.
  return phy_[key];
}

std::vector<IxgbeModel::Write> IxgbeModel::linkWrites() {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy, so the caller can walk it while the model goes on recording.
  return linkLog_;
}

int IxgbeModel::moduleBytesRead() {
  std::lock_guard<std::mutex> guard(lock_);
  return module_.bytesRead();
}

// Goes through runLocked because a link change can raise an interrupt. A change of the pause flags
// alone raises nothing.
void IxgbeModel::setPartner(bool present, bool txPause, bool rxPause) {
  runLocked([&](Outbox& out) {
    partner_ = present;
    partnerTxPause_ = txPause;
    partnerRxPause_ = rxPause;
    updateLinkLocked(out);
  });
}

void IxgbeModel::setModule(const SfpModule& module) {
  runLocked([&](Outbox& out) {
    module_ = module;
    updateLinkLocked(out);
  });
}

void IxgbeModel::holdModuleDataLow(bool stuck) {
  std::lock_guard<std::mutex> guard(lock_);
  module_.holdDataLow(stuck);
}

void IxgbeModel::holdFirmwareSync(uint32_t bits) {
  std::lock_guard<std::mutex> guard(lock_);
  firmwareSync_ = bits;
}

void IxgbeModel::addReceivedOctets(uint64_t octets) {
  std::lock_guard<std::mutex> guard(lock_);
  addCounter64(kGorcl, octets, kOctetCounterMask);
}

void IxgbeModel::setTimeOffset(uint64_t ns) {
  std::lock_guard<std::mutex> guard(lock_);
  // Takes effect from the next latch; stamps already in the registers stay as they are.
  timeOffset_ = ns;
}

void IxgbeModel::latchTime(uint32_t& lo, uint32_t& hi) const {
  const uint64_t ns = clockNs() + timeOffset_;
  // At 5,000,000,007 ns the seconds format gives hi 5 and lo 7; the plain 64-bit count gives hi 1
  // and lo 0x2A05F207.
  if (profile_.timeSecondsNs) {
    lo = uint32_t(ns % 1'000'000'000);
    hi = uint32_t(ns / 1'000'000'000);
  } else {
    lo = uint32_t(ns);
    hi = uint32_t(ns >> 32);
  }
}

// ---- transmit ------------------------------------------------------------------------

void IxgbeModel::transmitLocked(Outbox& out) {
  // Takes descriptors from head until it meets the tail. The frame is assembled in a local, so the
  // fragments of a frame up to its EOP must lie before the tail when the tail is written.
  if ((reg(kDmatxctl) & kDmatxctlEnable) == 0 || (reg(kTxdctl) & kQueueEnable) == 0) return;
  const uint32_t ringSize = reg(kTdlen) / 16;
  if (ringSize == 0) return;
  const uint64_t base = uint64_t(reg(kTdbah)) << 32 | reg(kTdbal);
  bool sent = false;
  std::vector<uint8_t> frame;
  // Head and tail must both lie inside the ring; a tail beyond it would never be met by a head
  // that wraps at ringSize.
  while (reg(kTdh) != reg(kTdt) && reg(kTdt) < ringSize && reg(kTdh) < ringSize) {
    uint8_t* d = guestBytes(base + uint64_t(reg(kTdh)) * 16, 16);
    if (d == nullptr) break;
    const uint64_t address = uint64_t(load32(d + 4)) << 32 | load32(d);
    const uint32_t command = load32(d + 8);
    const uint32_t options = load32(d + 12);
    if ((command & kTxdExtended) && ((command & kTxdTypeMask) >> kTxdTypeShift) == kTxdTypeContext) {
      const uint32_t lengths = load32(d);
      // Kept in members, so one context serves the frames after it, later calls included. A word
      // of 0x1C14 gives an IP header of 20 bytes after 14 of Ethernet header.
      ipLength_ = lengths & 0x1FF;
      macLength_ = (lengths >> 9) & 0x7F;
    } else {
      gatherFragment(frame, address, command & 0xFFFF);
      if (command & kTxdEop) {
        // The header must fit in the frame and have at least the 20 bytes of IPv4; otherwise the
        // frame goes out without an inserted checksum.
        if ((options & kTxdInsertIpChecksum) && macLength_ + ipLength_ <= frame.size() && ipLength_ >= 20) {
          insertIpv4Checksum(frame.data() + macLength_, ipLength_);
        }
        // There is one stamp latch: while the valid bit is set, later frames go unstamped until
        // the driver reads the stamp's high half.
        if ((command & kTxdTimestamp) && (reg(kTsyncTxCtl) & kTsyncEnable) && !(reg(kTsyncTxCtl) & kTsyncValid)) {
          latchTime(reg(kTxStmpL), reg(kTxStmpH));
          reg(kTsyncTxCtl) |= kTsyncValid;
        }
        if (!frame.empty()) {
          reg(kGptc) += 1;
          // The 4 extra octets are the frame check sequence: a 60-byte frame counts as 64.
          addCounter64(kGotcl, frame.size() + 4, kOctetCounterMask);
          const Destination to = destinationOf(frame.data(), uint32_t(frame.size()));
          if (to == Destination::kBroadcast) {
            reg(kBptc) += 1;
          } else if (to == Destination::kMulticast) {
            reg(kMptc) += 1;
          }
          ++framesSent_;
          out.frames.push_back(std::move(frame));
        }
        // A moved-from vector has unspecified contents, so it is cleared before it collects the
        // next frame.
        frame.clear();
      }
    }
    // The done bit is added to the existing options word, for descriptors that ask for status.
    if (command & kTxdRs) store32(d + 12, options | kTxdDone);
    reg(kTdh) = (reg(kTdh) + 1) % ringSize;
    sent = true;
  }
  // One cause for the whole run, however many descriptors it took.
  if (sent) raiseLocked(vectorBit(1), out);
}

// ---- receive -------------------------------------------------------------------------

bool IxgbeModel::acceptLocked(const uint8_t* frame, uint32_t length) {
  // Too short for an Ethernet header, so there is no destination address to match.
  if (length < 14) return false;
  const uint32_t fctrl = reg(kFctrl);
  // Tested first: this bit lets multicast and broadcast in as well.
  if (fctrl & kFctrlUnicastPromiscuous) return true;
  for (uint32_t n = 0; n < 128; ++n) {
    // The address filters lie in two blocks: entries 0 to 15 from kRal0, entries 16 to 127 from
    // 0xA200 + 8 * 16 = 0xA280.
    const uint32_t ral = n < 16 ? kRal0 + 8 * n : 0xA200 + 8 * n;
    const uint32_t rah = reg(ral + 4);
    if ((rah & kRahValid) != 0 && matchesAddress(frame, reg(ral), rah)) return true;
  }
  const Destination to = destinationOf(frame, length);
  if (to == Destination::kBroadcast) return (fctrl & kFctrlBroadcast) != 0;
  return to == Destination::kMulticast && (fctrl & kFctrlMulticastPromiscuous) != 0;
}

void IxgbeModel::receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) {
  // With the receiver or queue off, or no link, the frame vanishes without touching a counter; so
  // does one that the filter rejects.
  if ((reg(kRxctrl) & kRxctrlEnable) == 0 || (reg(kRxdctl) & kQueueEnable) == 0 || !linkLocked(nullptr)) return;
  if (!acceptLocked(frame, length)) return;
  // MAXFRS holds the limit in its upper half. Values under 1518, the reset value 0 included, still
  // let ordinary frames in.
  const uint32_t maxFrame = std::max<uint32_t>(reg(kMaxfrs) >> 16, 1518);
  if (length > maxFrame) {
    reg(kRoc) += 1;
    ++framesDropped_;
    return;
  }
  const uint32_t ringSize = reg(kRdlen) / 16;
  // Head equal to tail means that the driver has given no descriptor, so a ring of 8 can offer at
  // most 7.
  if (ringSize == 0 || reg(kRdh) == reg(kRdt) || reg(kRdh) >= ringSize || reg(kRdt) >= ringSize) {
    reg(kMpc0) += 1;
    reg(kQprdc0) += 1;
    ++framesDropped_;
    raiseLocked(kEicrMissed, out);
    return;
  }
  const uint64_t at = (uint64_t(reg(kRdbah)) << 32 | reg(kRdbal)) + uint64_t(reg(kRdh)) * 16;
  uint8_t* d = guestBytes(at, 16);
  if (d == nullptr) return;
  // Read now, because the write-back below clears these same 8 bytes.
  const uint64_t buffer = uint64_t(load32(d + 4)) << 32 | load32(d);
  const uint32_t sizeKb = reg(kSrrctl) & 0x1F;
  // The size field counts in KB, and 0 stands for 2048 bytes. A frame must fit one buffer; it is
  // not spread over several descriptors.
  const uint32_t bufferSize = sizeKb != 0 ? sizeKb * 1024 : 2048;
  uint8_t* target = guestBytes(buffer, length);
  uint32_t status = kRxdDone | kRxdEop;
  if (length > bufferSize || target == nullptr) {
    // Nothing is copied, but the descriptor is still used up, reported with the error bit, and the
    // frame counted as received.
    status |= kRxdLengthError;
  } else {
    std::memcpy(target, frame, length);
    // EtherType 0x88F7 marks PTP frames, the ones that get a stamp, and then only while the latch
    // is free.
    if (length >= 14 && frame[12] == 0x88 && frame[13] == 0xF7 && (reg(kTsyncRxCtl) & kTsyncEnable) &&
        !(reg(kTsyncRxCtl) & kTsyncValid)) {
      latchTime(reg(kRxStmpL), reg(kRxStmpH));
      reg(kTsyncRxCtl) |= kTsyncValid;
      status |= kRxdTimestamp;
    }
    if (badIpv4Checksum(frame, length, 12)) status |= kRxdIpChecksumError;
  }
  uint32_t reported = length, headerLength = 0;
  bool endOfPacket = true;
  // Changes what the descriptor reports, after the real data has been copied; the buffer and the
  // counters keep the true length.
  applyMisreport(reported, endOfPacket, headerLength);
  if (!endOfPacket) status &= ~kRxdEop;
  std::memset(d, 0, 8);
  store32(d + 8, status);
  store32(d + 12, reported & 0xFFFF);
  // Moved after the descriptor is complete, so head does not pass one that is still unwritten.
  reg(kRdh) = (reg(kRdh) + 1) % ringSize;
  reg(kGprc) += 1;
  addCounter64(kGorcl, length + 4, kOctetCounterMask);
  const Destination to = destinationOf(frame, length);
  if (to == Destination::kBroadcast) {
    reg(kBprc) += 1;
  } else if (to == Destination::kMulticast) {
    reg(kMprc) += 1;
  }
  ++framesReceived_;
  raiseLocked(vectorBit(0), out);
}

}  // namespace devices::ixgbe
