/*
 * Simulates a family of Intel gigabit and 2.5 gigabit network functions at register level, with
 * the differences between chips held in a profile table. Register accesses arrive in readLocked
 * and writeLocked, which act on the shared register array and on the PHY maps and pass special
 * registers to small helpers. A tail write starts transmitLocked, which gathers frames from guest
 * memory into the Outbox, while receiveLocked takes frames off the wire into the queue 0 ring.
 * Interrupt causes meet in raiseLocked, which marks the Outbox when an enabled vector is pending.
 * Methods ending in Locked expect lock_ to be held.
 */
#include "devices/igb/igb_model.h"

#include "devices/ethernet_frame.h"
#include "devices/little_endian.h"

#include <algorithm>
#include <cstring>

namespace devices::igb {

namespace {

// {name, device id, PHY id, page register, I225, seconds/ns time, iNVM, EECD size field, link mode,
//  RXPBS, SFP identifier, MSI-X entries}
const IgbProfile kProfiles[] = {
    {"82576", 0x10C9, 0x02A80391, 31, false, false, false, 2, 0, 0x20, 0, 10},
    {"82580", 0x150E, 0x015403A0, 0, false, false, false, 2, 0, 0, 0, 10},
    {"I350", 0x1521, 0x015403B0, 0, false, false, false, 2, 0, 0, 0, 10},
    {"I210", 0x1533, 0x01410C00, 22, false, true, false, 2, 0, 0xA2, 0, 5},
    {"I211", 0x1539, 0x01410C00, 22, false, true, true, 2, 0, 0xA2, 0, 5},
    {"I225", 0x15F3, 0x67C9DC00, 0, true, true, false, 2, 0, 0xA2, 0, 5},
    {"I226", 0x125B, 0x67C9DC00, 0, true, true, false, 2, 0, 0xA2, 0, 5},
    {"I226_K", 0x3102, 0x67C9DC00, 0, true, true, false, 2, 0, 0xA2, 0, 5},
    // An I350 whose NVM is a 64 KB SPI EEPROM (EECD size field 9), read bit by bit.
    {"I350_SPI_EEPROM", 0x1521, 0x015403B0, 0, false, false, false, 9, 0, 0, 0, 10, 16},
    // An I350 in SGMII mode with its PHY on the external MDIO bus at address 5.
    {"I350_SGMII_MDIO", 0x1521, 0x015403B0, 0, false, false, false, 2, 0x800000, 0, 0, 10, 0, 5},
};

constexpr uint16_t kPhyDefaultControl = 0x1940;  // auto-negotiation, full duplex, 1 Gbit/s, powered down
// In the standard MII layout this offers 10 and 100 Mbit/s at both duplexes, and the 0x0200 below
// adds 1 Gbit/s full duplex. The STATUS read derives the link speed from these registers.
constexpr uint16_t kPhyDefaultAdvertise = 0x01E1;
constexpr uint16_t kPhyDefault1000 = 0x0200;
// Keys of mmd_ are the device number shifted left by 16 plus the register, so this is register
// 0x20 of device 7.
constexpr uint32_t kMmd2500Control = 0x70020;
constexpr uint32_t kMmd2500Advertise = 0x80;

// The EtherType after any VLAN tags and its offset.
uint32_t etherTypeOffset(const uint8_t* frame, uint32_t length) {
  // An untagged frame gives 12 and each 0x8100 tag adds 4, so one tag gives 16. On a frame cut off
  // after a tag the result can lie past the end, so the user has to check it against the length.
  uint32_t at = 12;
  while (at + 2 <= length && frame[at] == 0x81 && frame[at + 1] == 0x00) at += 4;
  return at;
}

}  // namespace

// Three rows share device id 0x1521, so an id alone cannot tell the I350 variants apart. Take the
// EEPROM and external MDIO variants from allProfiles.
const IgbProfile* findProfile(uint16_t deviceId) { return findByDeviceId(kProfiles, deviceId); }
const IgbProfile& i210Profile() { return *findProfile(0x1533); }
const IgbProfile& i350Profile() { return *findProfile(0x1521); }
std::vector<const IgbProfile*> allProfiles() {
  std::vector<const IgbProfile*> all;
  for (const IgbProfile& p : kProfiles) all.push_back(&p);
  return all;
}

machine::PciDeviceSpec pciSpec(const IgbProfile& profile, uint8_t device, uint64_t bar0, uint64_t bar3,
                               uint8_t interruptLine) {
  return nicFunctionSpec({profile.deviceId, kBar0Size, 3, 0x4000, uint16_t(profile.msixEntries), 0x2000}, device,
                         bar0, bar3, interruptLine);
}

IgbModel::IgbModel(machine::Machine& machine, uint8_t device, const IgbProfile& profile, net::Switch* wire,
                   const uint8_t (&mac)[6])
    : PciNicModel(machine, device, wire, mac, kBar0Size), profile_(profile) {
  if (profile.spiAddressBits != 0) {
    // The size field gives 2^(field + 6) words: field 9 makes 32768 words, or 64 KB. The station
    // address fills the first three and the rest read as erased.
    std::vector<uint16_t> words(uint32_t(1) << (profile.eecdSizeField + 6), 0xFFFF);
    for (uint32_t w = 0; w < 3; ++w) words[w] = nvmWord(w);
    eeprom_ = SpiEeprom(std::move(words), profile.spiAddressBits);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    resetLocked();
    resetPhyLocked();
    // The starting state is recorded so that only a later change raises a link interrupt. The PHY
    // starts powered down, so this is link down.
    lastLink_ = linkLocked();
  }
  connect();
}

IgbModel::~IgbModel() { disconnect(); }

// ---- reset, NVM, PHY -----------------------------------------------------------------

void IgbModel::resetLocked() {
  // Saved before the fill because the software half of the semaphore register has to survive a
  // device reset. PHY state is left alone too; resetPhyLocked handles that separately.
  const uint32_t swFw = reg(kSwFwSync);
  std::fill(regs_.begin(), regs_.end(), 0);
  reg(kEecd) = kEecdAutoReadDone | profile_.eecdSizeField << kEecdSizeShift |
               (profile_.integratedNvm ? 0 : kEecdFlashPresent) |
               (profile_.spiAddressBits == 16 ? kEecdAddressBits : 0);
  if (profile_.externalMdioAddress != 0) {
    reg(kMdicnfg) = kMdicnfgExternal | uint32_t(profile_.externalMdioAddress) << kMdicnfgAddressShift;
  }
  reg(kCtrlExt) = profile_.linkMode;
  reg(kEemngctl) = kEemngctlCfgDone;
  reg(kRxpbs) = profile_.rxpbs;
  reg(kPhpm) = kPhpmResetDone;
  reg(kSwFwSync) = swFw & 0xFFFF;
  reg(kRal0) = addressLow(mac_);
  reg(kRah0) = addressHigh(mac_) | kRahValid;
  if (profile_.integratedNvm) {
    // Word-autoload records (type 1) for the three address words, then the end.
    for (uint32_t w = 0; w < 3; ++w) reg(kInvmData + 4 * w) = 1 | w << 9 | uint32_t(nvmWord(w)) << 16;
  }
  contexts_ = {};
}

void IgbModel::resetPhyLocked() {
  phy_.clear();
  mmd_.clear();
  phyPage_ = 0;
  // Power-down is set here, so the link stays down until a driver clears it or resets the PHY.
  phy_[kPhyControl] = kPhyDefaultControl;
  phy_[kPhyId1] = uint16_t(profile_.phyId >> 16);
  phy_[kPhyId2] = uint16_t(profile_.phyId);
  phy_[kPhyAdvertise] = kPhyDefaultAdvertise;
  phy_[kPhy1000Control] = kPhyDefault1000;
  if (profile_.i225) mmd_[kMmd2500Control] = kMmd2500Advertise;
}

uint16_t IgbModel::nvmWord(uint32_t address) const {
  // Words hold the address low byte first: an address starting 02:1B gives word 0 as 0x1B02.
  if (address < 3) return uint16_t(mac_[2 * address] | mac_[2 * address + 1] << 8);
  return 0xFFFF;
}

void IgbModel::eecdLocked(uint32_t value) {
  // These bits describe the device, so a software write cannot change them. The grant bit follows
  // the request bit, and the data-out pin is left out of the stored value because readLocked takes
  // it from the EEPROM itself.
  constexpr uint32_t kFixed = kEecdAutoReadDone | 0xF << kEecdSizeShift | kEecdFlashPresent | kEecdAddressBits;
  constexpr uint32_t kPins = SpiEeprom::kClock | SpiEeprom::kSelect | SpiEeprom::kDataIn;
  // The NVM is granted as soon as software asks.
  reg(kEecd) = (reg(kEecd) & kFixed) | (value & ~(kFixed | kEecdGrant | SpiEeprom::kDataOut)) |
               ((value & kEecdRequest) ? kEecdGrant : 0);
  if (eeprom_.present()) eeprom_.drive(value & kPins);
}

void IgbModel::eerdLocked(uint32_t value) {
  if ((value & kEerdStart) == 0) {
    reg(kEerd) = value;
    return;
  }
  // The word address sits in bits 2-15 of the command. The read completes within the register
  // write, so a driver's first poll already finds the done bit with the data in the upper half.
  const uint32_t address = (value >> 2) & 0x3FFF;
  reg(kEerd) = uint32_t(nvmWord(address)) << 16 | address << 2 | kEerdDone;
}

bool IgbModel::linkLocked() {
  const uint16_t control = phy_[kPhyControl];
  // The link needs a partner and a PHY that is neither powered down nor in reset. Negotiation
  // takes no time in this model, so each change to these inputs should be followed by
  // updateLinkLocked.
  return partner_ && (control & kPhyControlPowerDown) == 0 && (control & kPhyControlReset) == 0;
}

uint16_t IgbModel::phyReadLocked(uint32_t r) {
  if (profile_.i225 && r == kPhyMmdData) {
    // Bit 14 of the MMD control register chooses what the data register means: clear, it is the
    // register address within the device; set, it is the content at that address. A driver
    // therefore selects the device, writes the address, switches to data and then accesses it.
    if ((mmdControl_ & 0x4000) == 0) return mmdAddress_;
    return mmd_[uint32_t(mmdControl_ & 0x1F) << 16 | mmdAddress_];
  }
  if (r == profile_.pageRegister && r != 0) return uint16_t(phyPage_);
  // On paged PHYs the page goes above the five register bits, so page 2 register 5 has key 69.
  // Status and partner ability are thus computed for page 0 only, and the same register numbers on
  // other pages are plain storage.
  const uint32_t key = (profile_.pageRegister != 0 ? phyPage_ << 5 : 0) | r;
  if (key == kPhyStatus) {
    const bool link = linkLocked();
    // The base value has the link and negotiation-complete bits clear; both are added from live
    // state, so what phy_ stores for this register is not used here.
    return uint16_t(0x7949 | (link ? kPhyStatusLink : 0) |
                    (link && (phy_[kPhyControl] & kPhyControlAutoNeg) ? kPhyStatusAutoNegDone : 0));
  }
  if (key == kPhyPartner) return partner_ ? partnerAbility_ : 0;
  return phy_[key];
}

void IgbModel::phyWriteLocked(uint32_t r, uint16_t value) {
  if (profile_.i225 && r == kPhyMmdControl) {
    if ((value & 0x4000) == 0) mmdDevice_ = value & 0x1F;
    mmdControl_ = value;
    return;
  }
  if (profile_.i225 && r == kPhyMmdData) {
    if ((mmdControl_ & 0x4000) == 0) {
      mmdAddress_ = value;
    } else {
      mmd_[uint32_t(mmdControl_ & 0x1F) << 16 | mmdAddress_] = value;
    }
    return;
  }
  if (r == profile_.pageRegister && r != 0) {
    // On the kPhyIgpPage layout the written value carries the page above its low five bits, so
    // 0xA0 selects page 5. The other paged PHYs take the value as the page itself.
    phyPage_ = profile_.pageRegister == kPhyIgpPage ? uint32_t(value) >> 5 : value;
    return;
  }
  const uint32_t key = (profile_.pageRegister != 0 ? phyPage_ << 5 : 0) | r;
  if (key == kPhyControl && (value & kPhyControlReset) != 0) {
    // resetPhyLocked also returns to page 0, so the page is kept across it. The reset finishes at
    // once: the written control value is stored without its reset and restart bits, and without
    // power-down, so the PHY comes up running.
    const uint32_t page = phyPage_;
    resetPhyLocked();
    phyPage_ = page;
    phy_[kPhyControl] = uint16_t(value & ~(kPhyControlReset | kPhyControlRestart) & ~kPhyControlPowerDown);
    return;
  }
  if (key == kPhyControl) value = uint16_t(value & ~kPhyControlRestart);  // self-clearing
  // Identifiers, status and partner ability are read-only, so writes to them vanish without an
  // error.
  if (key == kPhyStatus || key == kPhyId1 || key == kPhyId2 || key == kPhyPartner) return;
  phy_[key] = value;
}

void IgbModel::mdicLocked(uint32_t value) {
  const uint32_t r = (value >> 16) & 0x1F;
  const uint32_t address = (value >> 21) & 0x1F;
  const uint32_t op = value & (3u << 26);
  // The PHY answers at address 1 unless the profile puts it on an external bus. Another address or
  // an unknown operation still sets ready next to the error bit, so a polling driver does not wait
  // for its time-out.
  const uint32_t phyAddress = profile_.externalMdioAddress != 0 ? profile_.externalMdioAddress : 1;
  if (address != phyAddress || (op != kMdicOpRead && op != kMdicOpWrite)) {
    reg(kMdic) = value | kMdicReady | kMdicError;
    return;
  }
  // The log uses the same page and register key as phy_, except for the page register itself,
  // which is logged without a page because it is reachable from every page.
  const uint32_t logged = (profile_.pageRegister != 0 && r != profile_.pageRegister ? phyPage_ << 5 : 0) | r;
  if (op == kMdicOpRead) {
    const uint16_t data = phyReadLocked(r);
    phyLog_.push_back({logged, false, data});
    reg(kMdic) = (value & 0xFFFF0000) | data | kMdicReady;
  } else {
    phyLog_.push_back({logged, true, uint16_t(value)});
    phyWriteLocked(r, uint16_t(value));
    reg(kMdic) = value | kMdicReady;
  }
}

void IgbModel::i2cLocked(uint32_t value) {
  const bool read = (value & kI2cRead) != 0;
  const uint32_t r = (value >> 16) & 0xFF;
  // Only identifier byte 0 of a fitted SFP module can be read, and only with the I2C interface
  // enabled. Everything else completes with the error bit.
  if (read && profile_.sfpIdentifier != 0 && r == 0 && (reg(kCtrlExt) & kCtrlExtI2cEnable) != 0) {
    reg(kI2ccmd) = (value & 0x0FFF0000) | profile_.sfpIdentifier | kI2cReady;
  } else {
    reg(kI2ccmd) = (value & 0x0FFFFFFF) | kI2cReady | kI2cError;
  }
}

// ---- time ----------------------------------------------------------------------------

void IgbModel::latchTime(uint32_t& lo, uint32_t& hi) const {
  const uint64_t ns = clockNs();
  // Parts with split time report 1,500,000,000 ns as 1 second and 500,000,000 ns. The others give
  // a plain 40-bit count, which wraps after about 18 minutes.
  if (profile_.timeSecondsNs) {
    lo = uint32_t(ns % 1'000'000'000);
    hi = uint32_t(ns / 1'000'000'000);
  } else {
    lo = uint32_t(ns);
    hi = uint32_t(ns >> 32) & 0xFF;
  }
}

// ---- interrupts ----------------------------------------------------------------------

uint32_t IgbModel::vectorBit(int cause) const {
  // IVAR0 packs one byte per cause: cause 0 is receive and cause 1 transmit for queue 0. An entry
  // routed to vector 3 yields 8; one without its valid bit yields 0, so the event raises no
  // vector.
  const uint32_t ivar = (regs_[kIvar0 >> 2] >> (cause * 8)) & 0xFF;
  if ((ivar & kIvarValid) == 0) return 0;
  return 1u << (ivar & 0x1F);
}

void IgbModel::raiseLocked(uint32_t eicrBits, uint32_t icrBits, Outbox& out) {
  reg(kIcr) |= icrBits;
  // The legacy causes reach the vectors only through the shared "other" bit, and only when IMS
  // lets one of them through. Calling with two zeros simply evaluates the pending causes again.
  if ((reg(kIcr) & reg(kIms)) != 0) eicrBits |= kEicrOther;
  reg(kEicr) |= eicrBits;
  checkInterruptLocked(out);
}

void IgbModel::checkInterruptLocked(Outbox& out) {
  // The cause bits stay set in EICR when a vector fires. Vectors outside EIAM also stay enabled,
  // so they signal again on the next check unless the driver clears the cause.
  const uint32_t fire = reg(kEicr) & reg(kEims);
  if (fire == 0) return;
  // The fired vectors mask themselves until the driver sets them in EIMS again.
  const uint32_t masked = fire & reg(kEiam);
  if (masked != 0) {
    reg(kEims) &= ~masked;
    autoMasked_ += __builtin_popcount(masked);
  }
  out.interrupt = true;
}

void IgbModel::updateLinkLocked(Outbox& out) {
  const bool link = linkLocked();
  if (link == lastLink_) return;
  lastLink_ = link;
  raiseLocked(0, kIcrLsc, out);
}

// ---- statistics ----------------------------------------------------------------------

void IgbModel::addStat(uint32_t offset, uint64_t amount) {
  // The two octet counters are register pairs and need a carry into the high half; the rest wrap
  // at 32 bits.
  if (offset == kGorcl || offset == kGotcl) {
    addCounter64(offset, amount);
    return;
  }
  reg(offset) += uint32_t(amount);
}

// ---- registers -----------------------------------------------------------------------

int IgbModel::queueOf(uint32_t offset, uint32_t base) const {
  if (offset < base || offset >= base + kQueues * kQueueStride) return -1;
  // Only the exact register of a queue matches. An offset inside the stride belongs to some other
  // register of that queue and must not be mistaken for it.
  if ((offset - base) % kQueueStride != 0) return -1;
  return int((offset - base) / kQueueStride);
}

uint32_t IgbModel::readLocked(uint32_t offset) {
  switch (offset) {
    case kStatus: {
      uint32_t v = (reg(kCtrl) & kCtrlMasterDisable) ? 0 : kStatusMasterEnable;
      if (!linkLocked()) return v;
      v |= kStatusLu;
      const uint16_t adv = phy_[kPhyAdvertise], gig = phy_[kPhy1000Control];
      // The first advertised speed wins, fastest first, and it depends on the local side alone:
      // the partner's ability is not consulted. With only 10 Mbit/s half duplex left, just the
      // link bit is returned.
      if (profile_.i225 && (mmd_[kMmd2500Control] & kMmd2500Advertise)) return v | kStatusSpeed2500 | kStatusFd;
      if (gig & 0x200) return v | kStatusSpeed1000 | kStatusFd;
      if (gig & 0x100) return v | kStatusSpeed1000;
      if (adv & 0x100) return v | kStatusSpeed100 | kStatusFd;
      if (adv & 0x80) return v | kStatusSpeed100;
      if (adv & 0x40) return v | kStatusFd;
      return v;
    }
    case kIcr:
    case kEicr:
      return readToClear(offset);
    case kEecd:
      return reg(kEecd) | (eeprom_.dataOut() ? SpiEeprom::kDataOut : 0);
    case kSwsm: {
      // Reading takes SMBI when it is free (read-to-set).
      const uint32_t v = reg(kSwsm);
      reg(kSwsm) |= kSwsmSmbi;
      return v;
    }
    case kSwFwSync:
      return (reg(kSwFwSync) & 0xFFFF) | firmwareSync_ << 16;
    case kSystiml: {
      uint32_t lo, hi;
      latchTime(lo, hi);
      // Reading the low half freezes the matching high half, so the pair stays consistent if read
      // low first. The high half on its own returns the value from the last low read.
      reg(kSystimh) = hi;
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
  if ((offset >= kStatsFirst && offset <= kStatsLast) || queueOf(offset, kRqdpc) >= 0) return readToClear(offset);
  return reg(offset);
}

void IgbModel::writeLocked(uint32_t offset, uint32_t value, Outbox& out) {
  switch (offset) {
    case kCtrl:
      if (value & kCtrlReset) {
        // The reset clears CTRL too, and returning here keeps the written value out of it, so the
        // reset bit reads back as 0 straight away.
        resetLocked();
        updateLinkLocked(out);
        return;
      }
      // Only the change from 0 to 1 resets the PHY, so later writes that still hold the bit do not
      // reset it again. The old CTRL value is needed for that, which is why the new one is stored
      // afterwards.
      if ((value & kCtrlPhyReset) && !(reg(kCtrl) & kCtrlPhyReset)) {
        // A hardware reset loads the PHY's defaults, which are powered up;
        // only the state left at power-on (by an earlier driver) is down.
        resetPhyLocked();
        phy_[kPhyControl] = uint16_t(phy_[kPhyControl] & ~kPhyControlPowerDown);
        reg(kPhpm) |= kPhpmResetDone;
      }
      reg(kCtrl) = value;
      updateLinkLocked(out);
      return;
    case kStatus:
      return;
    case kEecd:
      eecdLocked(value);
      return;
    case kEerd:
      eerdLocked(value);
      return;
    case kMdic:
      mdicLocked(value);
      updateLinkLocked(out);
      return;
    case kI2ccmd:
      i2cLocked(value);
      return;
    case kIcr:
      reg(kIcr) &= ~value;
      return;
    case kIms:
      reg(kIms) |= value;
      // A cause that arrived while masked is still in ICR, so unmasking it has to raise the
      // interrupt now or it would be lost to the driver.
      if (reg(kIcr) & reg(kIms)) raiseLocked(0, 0, out);
      return;
    case kImc:
      reg(kIms) &= ~value;
      return;
    case kEicr:
      reg(kEicr) &= ~value;
      return;
    case kEics:
      raiseLocked(value, 0, out);
      return;
    case kIcs:
      raiseLocked(0, value, out);
      return;
    case kEims:
      reg(kEims) |= value;
      checkInterruptLocked(out);
      return;
    case kEimc:
      reg(kEims) &= ~value;
      return;
    case kSwsm: {
      uint32_t v = value & (kSwsmSmbi | kSwsmSwesmbi);
      // While firmware holds the semaphore this bit does not stick, so software learns whether it
      // won by reading it back.
      if (firmwareSemaphore_) v &= ~kSwsmSwesmbi;
      reg(kSwsm) = v;
      return;
    }
    case kSwFwSync:
      reg(kSwFwSync) = value & 0xFFFF;
      return;
    case kTxStmpL: case kTxStmpH: case kRxStmpL: case kRxStmpH:
      return;
    default:
      break;
  }
  if (offset >= kStatsFirst && offset <= kStatsLast) return;
  int q = queueOf(offset, kTdt);
  if (q >= 0) {
    // The tail must be stored before transmitLocked runs, because its loop reads the end of the
    // work from the register.
    reg(offset) = value;
    transmitLocked(q, out);
    return;
  }
  reg(offset) = value;
  // Queue 0 may have been given descriptors before the transmitter was on, so enabling it sends
  // them. Other queues are served on their next tail write.
  if (offset == kTctl && (value & kTctlEn)) transmitLocked(0, out);
}

uint32_t IgbModel::peek(uint32_t offset) {
  std::lock_guard<std::mutex> guard(lock_);
  if (offset == kSwFwSync) return (reg(kSwFwSync) & 0xFFFF) | firmwareSync_ << 16;
  return offset < kBar0Size ? reg(offset) : ~0u;
}

uint16_t IgbModel::phyRegister(uint32_t page, uint32_t r) {
  std::lock_guard<std::mutex> guard(lock_);
  // Values above 31 are taken as whole MMD keys, such as 0x70020. On a PHY without a page register
  // pass page 0, since its keys carry no page.
  if (r > 31) return mmd_[r];
  return phy_[page << 5 | r];
}

std::vector<IgbModel::PhyAccess> IgbModel::phyAccesses() {
  std::lock_guard<std::mutex> guard(lock_);
  return phyLog_;
}

void IgbModel::setPartner(bool present, uint16_t ability) {
  runLocked([&](Outbox& out) {
    partner_ = present;
    partnerAbility_ = ability;
    updateLinkLocked(out);
  });
}

void IgbModel::holdFirmwareSync(uint32_t mask) {
  std::lock_guard<std::mutex> guard(lock_);
  // The mask appears in the upper half of SW_FW_SYNC, so holding 0x2 reads as 0x20000.
  firmwareSync_ = mask & 0xFFFF;
}
void IgbModel::releaseFirmwareSync() {
  std::lock_guard<std::mutex> guard(lock_);
  firmwareSync_ = 0;
}
void IgbModel::holdFirmwareSemaphore(bool hold) {
  std::lock_guard<std::mutex> guard(lock_);
  firmwareSemaphore_ = hold;
  if (hold) reg(kSwsm) &= ~kSwsmSwesmbi;
}

// ---- transmit ------------------------------------------------------------------------

void IgbModel::transmitLocked(int q, Outbox& out) {
  const uint32_t at = uint32_t(q) * kQueueStride;
  if ((reg(kTctl) & kTctlEn) == 0 || (reg(kTxdctl + at) & kQueueEnable) == 0) return;
  // A descriptor is 16 bytes, so a ring length of 4096 gives 256 entries. A length of 0 has to
  // stop here because the head advances modulo this number.
  const uint32_t ringSize = reg(kTdlen + at) / 16;
  if (ringSize == 0) return;
  const uint64_t base = uint64_t(reg(kTdbah + at)) << 32 | reg(kTdbal + at);
  bool sent = false;
  std::vector<uint8_t> frame;
  while (reg(kTdh + at) != reg(kTdt + at) && reg(kTdt + at) < ringSize && reg(kTdh + at) < ringSize) {
    uint8_t* d = guestBytes(base + uint64_t(reg(kTdh + at)) * 16, 16);
    if (d == nullptr) break;
    const uint64_t address = uint64_t(load32(d + 4)) << 32 | load32(d);
    const uint32_t command = load32(d + 8);
    const uint32_t options = load32(d + 12);
    const uint32_t type = (command & kTxdTypeMask) >> kTxdTypeShift;
    if ((command & kTxdExtended) != 0 && type == kTxdTypeContext) {
      // A context descriptor carries no data; it stores header lengths in one of two slots per
      // queue for later packets to refer to. The low nine bits are the IP header length and the
      // next seven the MAC header length, so 0x1C14 means 20 and 14.
      Context& c = contexts_[size_t(q)][(options >> 4) & 1];
      const uint32_t lengths = load32(d);
      c.ipLength = lengths & 0x1FF;
      c.macLength = (lengths >> 9) & 0x7F;
    } else {
      gatherFragment(frame, address, command & 0xFFFF);
      if (command & kTxdEop) {
        if ((options & kTxdInsertIpChecksum) != 0) {
          const Context& c = contexts_[size_t(q)][(options >> 4) & 1];
          // The lengths come from the guest, so they are checked against the gathered frame before
          // the checksum is written into it.
          if (c.macLength + c.ipLength <= frame.size() && c.ipLength >= 20) {
            insertIpv4Checksum(frame.data() + c.macLength, c.ipLength);
          }
        }
        // There is one stamp latch: while an earlier stamp is unread a new request is passed over,
        // and the packet goes out without one.
        if ((command & kTxdTimestamp) && (reg(kTsyncTxCtl) & kTsyncEnable) && !(reg(kTsyncTxCtl) & kTsyncValid)) {
          latchTime(reg(kTxStmpL), reg(kTxStmpH));
          reg(kTsyncTxCtl) |= kTsyncValid;
        }
        if (!frame.empty()) {
          reg(kGptc) += 1;
          // The four added bytes are the frame check sequence, which the gathered frame does not
          // contain: 60 bytes count as 64.
          addStat(kGotcl, frame.size() + 4);
          const Destination to = destinationOf(frame.data(), uint32_t(frame.size()));
          if (to == Destination::kBroadcast) {
            reg(kBptc) += 1;
          } else if (to == Destination::kMulticast) {
            reg(kMptc) += 1;
          }
          ++framesSent_;
          out.frames.push_back(std::move(frame));
        }
        frame.clear();
      }
    }
    // The done bit is written into guest memory only where the driver asked for a report, and
    // before the head moves past the entry.
    if (command & kTxdRs) store32(d + 12, options | kTxdDone);
    reg(kTdh + at) = (reg(kTdh + at) + 1) % ringSize;
    sent = true;
  }
  // One interrupt covers everything sent in this call, however many descriptors that was.
  if (sent && q == 0) raiseLocked(vectorBit(1), 0, out);
}

// ---- receive -------------------------------------------------------------------------

bool IgbModel::acceptLocked(const uint8_t* frame, uint32_t length) {
  if (length < 14) return false;
  const uint32_t rctl = reg(kRctl);
  if (rctl & kRctlUpe) return true;
  if ((frame[0] & 1) != 0) {
    if (std::memcmp(frame, "\xFF\xFF\xFF\xFF\xFF\xFF", 6) == 0) return (rctl & kRctlBam) != 0;
    if (rctl & kRctlMpe) return true;
    // The top 12 bits of the last two address bytes, last byte first, index a 4096-bit table. An
    // address ending 00:FB hashes to 0xFB0, which is bit 16 of word 125. Different addresses can
    // share a bit, so the driver still has to filter.
    const uint32_t hash = (uint32_t(frame[5]) << 4 | frame[4] >> 4) & 0xFFF;
    return (reg(kMta + 4 * (hash >> 5)) >> (hash & 31)) & 1;
  }
  for (uint32_t n = 0; n < 32; ++n) {
    const uint32_t rah = reg(kRal0 + 8 * n + 4);
    if ((rah & kRahValid) != 0 && matchesAddress(frame, reg(kRal0 + 8 * n), rah)) return true;
  }
  return false;
}

void IgbModel::receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) {
  if ((reg(kRctl) & kRctlEn) == 0 || (reg(kRxdctl) & kQueueEnable) == 0) return;
  if (!acceptLocked(frame, length)) return;
  const uint32_t maxFrame = (reg(kRctl) & kRctlLpe) ? std::min<uint32_t>(reg(kRlpml), 16383) : 1522;
  if (length > maxFrame) {
    reg(kRoc) += 1;
    ++framesDropped_;
    return;
  }
  const uint32_t ringSize = reg(kRdlen) / 16;
  // An equal head and tail means that the driver has provided no buffers. The frame is dropped and
  // counted, and the overrun cause tells the driver to refill.
  if (ringSize == 0 || reg(kRdh) == reg(kRdt) || reg(kRdh) >= ringSize || reg(kRdt) >= ringSize) {
    reg(kMpc) += 1;
    reg(kRnbc) += 1;
    reg(kRqdpc) += 1;
    ++framesDropped_;
    raiseLocked(0, kIcrRxo, out);
    return;
  }
  const uint64_t base = uint64_t(reg(kRdbah)) << 32 | reg(kRdbal);
  uint8_t* d = guestBytes(base + uint64_t(reg(kRdh)) * 16, 16);
  if (d == nullptr) return;
  const uint64_t buffer = uint64_t(load32(d + 4)) << 32 | load32(d);
  const uint32_t sizeKb = reg(kSrrctl) & kSrrctlSizeMask;
  const uint32_t bufferSize = sizeKb != 0 ? sizeKb * 1024 : 2048;
  const bool stampInBuffer = (reg(kSrrctl) & kSrrctlTimestamp) && (reg(kTsyncRxCtl) & kTsyncEnable);
  // A stamp header placed in front of the frame takes buffer space, so it counts towards both the
  // size check and the length reported to the driver.
  const uint32_t written = length + (stampInBuffer ? kRxTimestampHeader : 0);
  uint8_t* target = guestBytes(buffer, written);
  uint32_t status = kRxdDone | kRxdEop;
  if (written > bufferSize || target == nullptr) {
    // A frame that does not fit is not copied, but its descriptor is still completed with the
    // error bit, so the ring keeps moving.
    status |= kRxdError;
  } else {
    uint8_t* data = target;
    if (stampInBuffer) {
      uint32_t lo, hi;
      latchTime(lo, hi);
      std::memset(target, 0, 8);
      store32(target + 8, lo);
      store32(target + 12, hi);
      data += kRxTimestampHeader;
      status |= kRxdTimestampInPacket;
    } else if ((reg(kTsyncRxCtl) & kTsyncEnable) && !(reg(kTsyncRxCtl) & kTsyncValid)) {
      latchTime(reg(kRxStmpL), reg(kRxStmpH));
      reg(kTsyncRxCtl) |= kTsyncValid;
      status |= kRxdTimestampLatched;
    }
    std::memcpy(data, frame, length);
    if ((reg(kRxcsum) & kRxcsumIpOffload) && badIpv4Checksum(frame, length, etherTypeOffset(frame, length))) {
      status |= kRxdIpChecksumError;
    }
  }
  uint32_t reported = written, headerLength = 0;
  bool endOfPacket = true;
  // A test can have the length and the end-of-packet flag falsified here. Only the write-back
  // changes; the data and the octet counter keep the real length.
  applyMisreport(reported, endOfPacket, headerLength);
  if (!endOfPacket) status &= ~kRxdEop;
  // The write-back replaces the buffer address, which was read above, so the driver has to put an
  // address back before it offers the descriptor again.
  std::memset(d, 0, 8);
  store32(d + 8, status);
  store32(d + 12, reported & 0xFFFF);
  reg(kRdh) = (reg(kRdh) + 1) % ringSize;
  reg(kGprc) += 1;
  addStat(kGorcl, length + 4);
  const Destination to = destinationOf(frame, length);
  if (to == Destination::kBroadcast) {
    reg(kBprc) += 1;
  } else if (to == Destination::kMulticast) {
    reg(kMprc) += 1;
  }
  ++framesReceived_;
  raiseLocked(vectorBit(0), 0, out);
}

}  // namespace devices::igb
