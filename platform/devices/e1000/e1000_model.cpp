/*
 * Emulates a family of PCI gigabit network controllers, with a profile row choosing the NVM, PHY
 * bus, filter size and power behaviour of each part. Register accesses end in readLocked() and
 * writeLocked(), which pass on to the EEPROM, MDI, flash and descriptor ring code; all of it works
 * on state guarded by lock_. Frames and interrupts that result are collected in an Outbox instead
 * of being sent on the spot. The link is derived from the partner, PHY and control register, so
 * code that changes one of these calls updateLinkLocked() to report the change.
 */
#include "devices/e1000/e1000_model.h"

#include "devices/ethernet_frame.h"
#include "devices/little_endian.h"

#include <algorithm>
#include <cstring>

namespace devices::e1000 {

namespace {

constexpr uint32_t kSpiNvmWords = 256;
constexpr uint16_t kSpiSizeWord = 18, kSpiSize256Words = 1u << 10;  // bits 10-12: 2^(s + 7) words
constexpr uint32_t kFlashSectors = 3;  // the descriptor sector, then the GbE region's two banks
constexpr uint32_t kFlashRegionValue = 1 | 2u << 16;  // sectors 1 to 2
constexpr uint32_t kBankBytes = kFlashSector;
constexpr uint32_t kBankWords = kBankBytes / 2;
constexpr uint32_t kStrapBank2048Words = 1u << kStrapBankShift;  // (1 + 1) x 1024 words

constexpr uint16_t kPhyDefaultControl = 0x1140;  // auto-negotiation, full duplex, 1 Gbit/s
constexpr uint16_t kPhyDefaultAdvertise = 0x01E1, kPhyDefault1000 = 0x0200, kPhyStatusBase = 0x7949;
constexpr uint32_t kPhySelect = 31, kBmAddress2Select = 22;
constexpr uint32_t kHvFirstHighPage = 768, kWakeupPage = 800, kWakeupAddressReg = 17, kWakeupDataReg = 18;
// On the HV bus a page is at most 2047, so its keys end at 2047 << 5 | 31 = 0xFFFF. Keys of the
// address/data pair start above that and cannot collide with them.
constexpr uint32_t kIndirectBase = 0x10000;
constexpr uint32_t kPhyIdMask = 0xFFFFFFF0, kPhyIdPairAt29 = 0x004DD040;  // HV pages 1-767 reached through the address/data pair

// {name, device id, NVM, EECD straps, PHY id, PHY bus, multicast words, packet buffer KB, firmware
//  valid, ultra-low-power, time sync, valid flash bank}
const E1000Profile kProfiles[] = {
    {"82541EI", 0x1013, NvmKind::kSpiEeprom, kEecdSpi | kEecdAutoReadDone, 0x02A80381, PhyBus::kIgp, 128, 64,
     false, false, false, 0},
    {"82547EI", 0x1019, NvmKind::kSpiEeprom, kEecdSpi | kEecdAddressBits | kEecdAutoReadDone, 0x02A80381,
     PhyBus::kIgp, 128, 40, false, false, false, 0},
    {"82571EB", 0x105E, NvmKind::kReadRegister, kEecdAutoReadDone | 2u << kEecdSizeShift, 0x02A80381, PhyBus::kIgp,
     128, 48, false, false, false, 0},
    {"82573V", 0x108B, NvmKind::kReadRegister, kEecdAutoReadDone | 2u << kEecdSizeShift, 0x01410CC1, PhyBus::kPlain,
     128, 32, false, false, false, 0},
    // The 82583 takes its PHY through the MDIO ownership flag and stamps
    // transmitted frames.
    {"82583V", 0x150C, NvmKind::kReadRegister, kEecdAutoReadDone | 2u << kEecdSizeShift, 0x01410CB1, PhyBus::kBm2,
     128, 40, false, false, true, 0},
    // ICH8/9 name the valid bank in EECD; ICH10 and later leave it to the signatures.
    {"ICH8", 0x1049, NvmKind::kChipsetFlash, kEecdBankValid, 0x02A80391, PhyBus::kIgp, 32, 16, false, false,
     false, 0},
    // The ICH8's 10/100 part with its IFE PHY, found by the same search.
    {"ICH8Ife", 0x10C4, NvmKind::kChipsetFlash, kEecdBankValid, 0x02A80311, PhyBus::kIgp, 32, 16, false, false,
     false, 0},
    {"ICH9", 0x10BD, NvmKind::kChipsetFlash, kEecdBankValid | kEecdBank1, 0x02A80391, PhyBus::kIgp, 32, 16,
     false, false, false, 1},
    {"ICH10", 0x10DE, NvmKind::kChipsetFlash, kEecdAutoReadDone, 0x01410CB1, PhyBus::kBm, 32, 16, false, false,
     false, 1},
    {"PCH", 0x10EA, NvmKind::kChipsetFlash, 0, 0x01540051, PhyBus::kHv, 32, 26, false, false, false, 1},
    // The PCH's other PHY: pages below 768 through the address/data pair at
    // 29 and 30, and the post-reset steps after each PHY reset.
    {"PCHPhy10", 0x10EB, NvmKind::kChipsetFlash, 0, 0x004DD041, PhyBus::kHv, 32, 26, false, false, false, 0},
    {"PCH2", 0x1502, NvmKind::kChipsetFlash, 0, 0x01540091, PhyBus::kHv, 32, 26, false, false, true, 0},
    {"PCHLPT", 0x1559, NvmKind::kChipsetFlash, 0, 0x015400A1, PhyBus::kHv, 32, 26, true, true, true, 1},
    // A PCH LPT without management firmware: software itself takes the PHY
    // out of ULP through its power pin and the PHY's ULP configuration.
    {"PCHLPTNoFirmware", 0x155A, NvmKind::kChipsetFlash, 0, 0x015400A1, PhyBus::kHv, 32, 26, false, true, true, 0},
    {"PCHSPT", 0x156F, NvmKind::kChipsetFlash, 0, 0x015400A1, PhyBus::kHv, 32, 26, true, true, true, 1, true},
    {"PCHCNP", 0x15BB, NvmKind::kChipsetFlash, 0, 0x015400A1, PhyBus::kHv, 32, 26, true, true, true, 0, true},
};

// Keeps the top bits of the last two address bytes. For 01:00:5E:00:00:01 they form 0x0100, which
// gives 0x10 with 12 bits and 4 with 10.
uint32_t etherHash(const uint8_t* frame, uint32_t bits) {
  return (uint32_t(frame[5]) << 8 | frame[4]) >> (16 - bits);
}

}  // namespace

const E1000Profile* findProfile(uint16_t deviceId) { return findByDeviceId(kProfiles, deviceId); }

const E1000Profile* profileNamed(const char* name) {
  for (const E1000Profile& p : kProfiles) {
    if (std::strcmp(p.name, name) == 0) return &p;
  }
  return nullptr;
}

// The pointers refer to the static table, so they stay valid for the whole run and nobody frees
// them.
std::vector<const E1000Profile*> allProfiles() {
  std::vector<const E1000Profile*> all;
  for (const E1000Profile& p : kProfiles) all.push_back(&p);
  return all;
}

machine::PciDeviceSpec pciSpec(const E1000Profile& profile, uint8_t device, uint64_t bar0, uint64_t bar1,
                               uint8_t interruptLine) {
  machine::PciDeviceSpec s;
  s.device = device;
  s.vendorId = 0x8086;
  s.deviceId = profile.deviceId;
  s.subsystemVendorId = 0x8086;
  s.classCode = 0x020000;
  s.interruptLine = interruptLine;
  s.bars[0] = {kBar0Size, bar0};
  // Parts that reach the flash registers through BAR 0 get no second BAR.
  if (profile.nvm == NvmKind::kChipsetFlash && !profile.flashInBar0) s.bars[1] = {kFlashBarSize, bar1};
  s.powerManagement = true;
  s.msiVectors = 1;
  // The two excluded ids are the table's SPI EEPROM parts, which are plain PCI.
  s.pciExpress = profile.deviceId != 0x1013 && profile.deviceId != 0x1019;
  return s;
}

E1000Model::E1000Model(machine::Machine& machine, uint8_t device, const E1000Profile& profile, net::Switch* wire,
                       const uint8_t (&mac)[6])
    : PciNicModel(machine, device, wire, mac, kBar0Size), profile_(profile) {
  if (profile.nvm == NvmKind::kSpiEeprom) {
    // The EEPROM gets its own copy of the image, built from the same nvmWord() that serves the
    // read register and the flash banks.
    std::vector<uint16_t> words(kSpiNvmWords);
    for (uint32_t w = 0; w < kSpiNvmWords; ++w) words[w] = nvmWord(w);
    eeprom_ = SpiEeprom(std::move(words), (profile.eecd & kEecdAddressBits) ? 16 : 8);
  }
  if (profile.nvm == NvmKind::kChipsetFlash) {
    // Before Sunrise Point the GbE region begins after the descriptor
    // sector; later parts address it from 0.
    const uint32_t regionStart = profile.flashInBar0 ? 0 : kFlashSector;
    flash_.assign(regionStart + 2 * kBankBytes, 0xFF);
    flashRegion_ = profile.flashInBar0 ? 0 : kFlashRegionValue;
    // Where EECD names the bank (ICH8/9) both banks carry a signature: only
    // EECD tells which one is current.
    const bool eecdNamesBank = (profile.eecd & kEecdBankValid) == kEecdBankValid;
    for (uint32_t bank = 0; bank < 2; ++bank) {
      uint8_t* b = &flash_[regionStart + bank * kBankBytes];
      const bool valid = bank == profile.flashBank;
      for (uint32_t w = 0; w < kBankWords; ++w) {
        uint16_t v = nvmWord(w);
        // The stale bank holds another address, so a wrong choice shows.
        if (!valid && w < 3) v = uint16_t(~v);
        // Where EECD does not name the bank, only the valid one is signed, so a search by
        // signature has a single answer.
        if (w == kBankSignatureWord) v = valid || eecdNamesBank ? kBankSignature : 0xFFFF;
        // The flash is byte-addressed and holds each word low byte first.
        b[2 * w] = uint8_t(v);
        b[2 * w + 1] = uint8_t(v >> 8);
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The PHY id, region size and power state go first, because the two resets below read them.
    phyId_ = profile.phyId;
    phyConfigEntries_ = uint32_t(sizeof(kPhyConfig) / sizeof(kPhyConfig[0]));
    ultraLowPower_ = profile.ultraLowPower;
    resetLocked();
    resetPhyLocked(true);
    // Recorded without raising anything, so that only later changes count as a link change.
    lastLink_ = linkLocked();
  }
  // Connects once registers, NVM and PHY are complete.
  connect();
  if (hasFlashBar()) {
    function_.setBarHandlers(
        1, [this](uint64_t offset, unsigned width) { return flashRead(uint32_t(offset), width); },
        [this](uint64_t offset, unsigned width, uint64_t value) { flashWrite(uint32_t(offset), width, value); });
  }
}

E1000Model::~E1000Model() {
  // The flash handlers hold a pointer to this object, so they go before it does.
  if (hasFlashBar()) function_.setBarHandlers(1, nullptr, nullptr);
  disconnect();
}

// ---- reset and NVM -------------------------------------------------------------------

uint16_t E1000Model::nvmWord(uint32_t word) const {
  // The station address fills words 0 to 2, low byte first: an address starting 00:1B gives word 0
  // the value 0x1B00.
  if (word < 3) return uint16_t(mac_[2 * word] | mac_[2 * word + 1] << 8);
  if (word == kSpiSizeWord && profile_.nvm == NvmKind::kSpiEeprom) return kSpiSize256Words;
  const uint32_t entries = uint32_t(sizeof(kPhyConfig) / sizeof(kPhyConfig[0]));
  // Each PHY configuration entry takes two words, the data first and then the register number.
  if (word >= kPhyConfigWord && word < kPhyConfigWord + 2 * entries) {
    const PhyConfigEntry& e = kPhyConfig[(word - kPhyConfigWord) / 2];
    return (word - kPhyConfigWord) % 2 == 0 ? e.data : e.reg;
  }
  // Words without content read like erased memory.
  return 0xFFFF;
}

void E1000Model::resetLocked() {
  // Clears the whole register file, so the defaults below have to follow it. The PHY keeps its
  // state; resetPhyLocked() handles that separately.
  std::fill(regs_.begin(), regs_.end(), 0);
  reg(kEecd) = profile_.eecd;
  reg(kEemngctl) = kEemngctlCfgDone;
  // Half the packet buffer by default; readLocked() works out the other share from it.
  reg(kPba) = profile_.packetBufferKb / 2;
  reg(kRal0) = addressLow(mac_);
  reg(kRah0) = addressHigh(mac_) | kRahValid;
  const bool chipset = profile_.nvm == NvmKind::kChipsetFlash;
  reg(kFwsm) = kFwsmResetAllowed | (profile_.firmwareValid ? kFwsmFirmwareValid : 0) |
               (ultraLowPower_ ? kFwsmUlpConfigDone : 0);
  if (chipset && profile_.phyBus == PhyBus::kHv) {
    // The PHY configuration region the NVM names: where it starts and how
    // many entries it has, for software to write.
    reg(kFextnvm) = kFextnvmSwConfig;
    // The region pointer counts 32-bit units, hence the word address divided by two.
    reg(kExtcnfCtrl) = ((phyConfigWord_ / 2) & 0xFFF) << 16;
    reg(kExtcnfSize) = (phyConfigEntries_ & 0xFF) << 16;
  }
  // Held outside the register file, so the fill above does not clear it; it goes when software
  // writes the bit as zero to the status register.
  if (chipset) statusSticky_ |= kStatusLanInitDone;
  if (profile_.flashInBar0) reg(kStrap) = kStrapBank2048Words;
  // Forgets the old level of the PHY reset bit, so the next write that sets it counts as a new
  // reset.
  lastPhyReset_ = false;
}

// Drops every stored PHY register and page selection, then restores the defaults. With poweredDown
// the link stays down until software clears the power-down bit; resets asked for by software pass
// false.
void E1000Model::resetPhyLocked(bool poweredDown) {
  phy_.clear();
  std::fill(std::begin(pageAt_), std::end(pageAt_), 0);
  phy_[kPhyControl] = uint16_t(kPhyDefaultControl | (poweredDown ? kPhyControlPowerDown : 0));
  phy_[kPhyId1] = uint16_t(phyId_ >> 16);
  phy_[kPhyId2] = uint16_t(phyId_);
  phy_[kPhyAdvertise] = kPhyDefaultAdvertise;
  phy_[kPhy1000Control] = kPhyDefault1000;
}

void E1000Model::eecdLocked(uint32_t value) {
  // Only these pins follow the written value; the remaining bits stay as the profile straps them.
  constexpr uint32_t kDriven = SpiEeprom::kClock | SpiEeprom::kSelect | SpiEeprom::kDataIn | kEecdRequest;
  // The EEPROM is granted as soon as software asks.
  reg(kEecd) = (profile_.eecd & ~kDriven) | (value & kDriven) | ((value & kEecdRequest) ? kEecdGrant : 0);
  // The EEPROM sees each write, since its serial protocol is carried by the changes of the clock
  // and select pins.
  if (eeprom_.present()) eeprom_.drive(value);
}

void E1000Model::eerdLocked(uint32_t value) {
  // Without the start bit, or on a part that lacks this way of reading, done stays clear and
  // software that waits for it runs into its timeout.
  if ((value & kEerdStart) == 0 || profile_.nvm != NvmKind::kReadRegister) {
    reg(kEerd) = value & ~kEerdDone;
    return;
  }
  // The word address sits from bit 2 and the data goes into the upper half. A read of word 1
  // returns nvmWord(1) << 16 | 4 with the done bit.
  const uint32_t word = (value >> 2) & 0x3FFF;
  reg(kEerd) = uint32_t(nvmWord(word)) << 16 | word << 2 | kEerdDone;
}

// ---- PHY -----------------------------------------------------------------------------

bool E1000Model::linkLocked() {
  // Everything is worked out from current state and nothing is stored here, so any change of these
  // inputs needs an updateLinkLocked() afterwards.
  const uint16_t control = phy_[kPhyControl];
  return partner_ && !ultraLowPower_ && (control & (kPhyControlPowerDown | kPhyControlReset)) == 0 &&
         (reg(kCtrl) & kCtrlPhyReset) == 0;
}

uint16_t E1000Model::phyReadLocked(uint32_t key) {
  // Status and partner ability are computed at the read, so they follow the link without being
  // kept up to date. Other registers return what was stored, or 0 if nothing was.
  if (key == kPhyStatus) {
    const bool link = linkLocked();
    return uint16_t(kPhyStatusBase | (link ? kPhyStatusLink : 0) |
                    (link && (phy_[kPhyControl] & kPhyControlAutoNeg) ? kPhyStatusAutoNegDone : 0));
  }
  if (key == kPhyPartner) return partner_ ? partnerAbility_ : 0;
  auto it = phy_.find(key);
  return it != phy_.end() ? it->second : 0;
}

void E1000Model::phyWriteLocked(uint32_t key, uint16_t value) {
  // The read-only registers ignore writes.
  if (key == kPhyStatus || key == kPhyId1 || key == kPhyId2 || key == kPhyPartner) return;
  // This is the commit step for parts without firmware: from here on leftUltraLowPower() reports
  // true.
  if (key == kPhyUlpConfig1 && (value & kPhyUlpStart) != 0 && profile_.ultraLowPower && !profile_.firmwareValid) {
    leftUltraLowPower_ = true;
  }
  if (key == kPhyControl && (value & kPhyControlReset) != 0) {
    // The defaults come back first, then the written control value replaces the default one.
    // Reset, restart and power-down are stripped, so the reset is already over when software reads
    // the register.
    resetPhyLocked(false);
    phy_[kPhyControl] = uint16_t(value & ~(kPhyControlReset | kPhyControlRestart | kPhyControlPowerDown));
    return;
  }
  if (key == kPhyControl) value = uint16_t(value & ~kPhyControlRestart);  // self-clearing
  phy_[key] = value;
}

// Maps an MDI access to the paged register it reaches, handling the page
// selects on the way; false when nothing more is to do (a select) or the
// address has no PHY (key = ~0).
bool E1000Model::phyKey(uint32_t address, uint32_t r, bool write, uint16_t value, uint32_t& key) {
  // Only these two buses answer at address 2 as well; elsewhere it is an address without a PHY.
  const bool twoAddresses = profile_.phyBus == PhyBus::kBm || profile_.phyBus == PhyBus::kHv;
  if (address != 1 && !(twoAddresses && address == 2)) {
    key = ~0u;
    return false;
  }
  // Each MDI address remembers its own page.
  uint32_t& page = pageAt_[address];
  auto select = [&](uint32_t newPage) {
    // A read of the select register must not move the page.
    if (write) page = newPage;
    key = ~1u;  // a select: answered with the select's value
    return false;
  };
  switch (profile_.phyBus) {
    case PhyBus::kPlain:
      key = r;
      return true;
    case PhyBus::kIgp:
      if (r == kPhySelect) return select(value);
      // Registers 0-15 are the same on every page. Above that the register number replaces the low
      // five bits of the page: page 0x2010 and register 0x11 give key 0x2011.
      key = r < 16 ? r : (page & ~0x1Fu) | r;
      return true;
    case PhyBus::kBm2:
      // This bus selects through register 22 at address 1 and takes the value as the page,
      // unshifted.
      if (r == kBmAddress2Select) return select(value);
      break;
    case PhyBus::kBm:
      // The page number sits above the five register bits: writing 0x6400 selects page 800.
      if (address == 1 && r == kPhySelect) return select(value >> 5);
      if (address == 2 && r == kBmAddress2Select) return select(value);
      break;
    case PhyBus::kHv:
      if (address == 2) {
        // Pages 1-767: an address/data pair, at 29/30 on the older PHY of
        // the PCH, at 16/17 on the others.
        const bool pairAt29 = (phyId_ & kPhyIdMask) == kPhyIdPairAt29;
        // The address half of the pair only stores or shows indirectAddress_; the data half below
        // turns it into a key.
        if (r == (pairAt29 ? 29u : 16u)) {
          if (write) indirectAddress_ = value;
          key = ~1u;
          return false;
        }
        key = r == (pairAt29 ? 30u : 17u) ? kIndirectBase | indirectAddress_ : r;
        return true;
      }
      if (r == kPhySelect) return select(value >> 5);
      break;
  }
  // The first 16 registers ignore the page.
  if (r < 16) {
    key = r;
    return true;
  }
  // On the HV bus page 0 stands for page 768 for registers 16 and up, so register 17 gets the key
  // 768 << 5 | 17 = 0x6011.
  const uint32_t p = profile_.phyBus == PhyBus::kHv && page == 0 ? kHvFirstHighPage : page;
  if (p == kWakeupPage && r == kWakeupAddressReg) {
    if (write) wakeupAddress_ = value;
    key = ~1u;
    return false;
  }
  // The wakeup page has its own address/data pair: with address 1 written before, the data
  // register reaches key 800 << 5 | 1 = 0x6401. Other registers use page << 5 | register.
  key = p == kWakeupPage && r == kWakeupDataReg ? (kWakeupPage << 5 | (wakeupAddress_ & 0x1F)) : (p << 5 | r);
  return true;
}

void E1000Model::mdicLocked(uint32_t value) {
  // The command holds the data in bits 0-15, the register in 16-20, the PHY address in 21-25 and
  // the operation in 26-27.
  const uint32_t r = (value >> 16) & 0x1F;
  const uint32_t address = (value >> 21) & 0x1F;
  const uint32_t op = value & (3u << 26);
  if (mdioStalled_) {
    // Neither ready nor error appears, so software that polls for them has to give up by itself.
    reg(kMdic) = value & ~(kMdicReady | kMdicError);
    return;
  }
  uint32_t key = 0;
  const bool write = op == kMdicOpWrite;
  // A PHY in ultra-low-power mode does not answer its bus.
  if (ultraLowPower_ || (op != kMdicOpRead && !write)) {
    reg(kMdic) = value | kMdicReady | kMdicError;
    return;
  }
  if (!phyKey(address, r, write, uint16_t(value), key)) {
    // No PHY at this address: the access completes, but with the error bit, which is how a search
    // tells that it must go on.
    if (key == ~0u) {
      reg(kMdic) = value | kMdicReady | kMdicError;
      return;
    }
    const uint16_t selected = r == 16 || r == 29 ? indirectAddress_ : uint16_t(pageAt_[address]);
    // A write leaves its own data in the register; a read replaces only the lower 16 bits.
    reg(kMdic) = write ? value | kMdicReady : (value & 0xFFFF0000) | selected | kMdicReady;
    return;
  }
  if (write) {
    // The write may change the link; writeLocked() checks that after this function returns.
    phyWriteLocked(key, uint16_t(value));
    reg(kMdic) = value | kMdicReady;
  } else {
    reg(kMdic) = (value & 0xFFFF0000) | phyReadLocked(key) | kMdicReady;
  }
}

// ---- interrupts and link -------------------------------------------------------------

void E1000Model::raiseLocked(uint32_t causes, Outbox& out) {
  // Only a cause that was not yet pending can ask for an interrupt. A second received frame before
  // software clears the first cause adds none.
  const uint32_t fresh = causes & ~reg(kIcr);
  reg(kIcr) |= causes;
  if ((fresh & reg(kIms)) != 0) out.interrupt = true;
}

void E1000Model::updateLinkLocked(Outbox& out) {
  const bool link = linkLocked();
  // Compared with the last reported state, so repeated calls raise a single interrupt per change.
  if (link == lastLink_) return;
  lastLink_ = link;
  raiseLocked(kIcrLsc, out);
}

void E1000Model::latchTime(uint32_t& lo, uint32_t& hi) const {
  // The time is 40 bits of nanoseconds, split into 32 and 8. It wraps after 2^40 ns, a little over
  // 18 minutes.
  const uint64_t ns = clockNs();
  lo = uint32_t(ns);
  hi = uint32_t(ns >> 32) & 0xFF;
}

// ---- registers -----------------------------------------------------------------------

uint32_t E1000Model::readLocked(uint32_t offset) {
  switch (offset) {
    case kStatus: {
      // Status has no stored value: the sticky bits are joined with the master and link state of
      // this moment.
      uint32_t v = statusSticky_ | ((reg(kCtrl) & kCtrlMasterDisable) ? 0 : kStatusMasterEnable);
      if (linkLocked()) v |= kStatusLu | kStatusFd | kStatusSpeed1000;
      return v;
    }
    case kEecd:
      // The data-out pin is read live, because the EEPROM drives it and not the register.
      return reg(kEecd) | (eeprom_.dataOut() ? SpiEeprom::kDataOut : 0);
    case kIcr: {
      // Reading takes the pending causes away, so software must handle all that it gets. With IAME
      // set, the same read also masks the causes named in IAM.
      const uint32_t v = readToClear(kIcr);
      if (reg(kCtrlExt) & kCtrlExtIame) reg(kIms) &= ~reg(kIam);
      return v;
    }
    case kCtrlExt:
      // The LAN PHY power cycle of the PCH parts completes at once.
      return reg(kCtrlExt) | (profile_.phyBus == PhyBus::kHv ? kCtrlExtLanPhyPowerDone : 0);
    case kPba:
      // The upper half is what the lower half leaves of the buffer: 48 KB with 24 written reads as
      // 0x00180018.
      return (profile_.packetBufferKb - (reg(kPba) & 0xFFFF)) << 16 | (reg(kPba) & 0xFFFF);
    case kSwsm: {
      // SMBI is read-to-set: the read that finds it free takes it.
      const uint32_t v = reg(kSwsm);
      reg(kSwsm) |= kSwsmSmbi;
      return v;
    }
    case kSystiml: {
      uint32_t lo, hi;
      // Reading the low half freezes the high half into its register, so both belong to one
      // instant as long as the low half is read first.
      latchTime(lo, hi);
      reg(kSystimh) = hi;
      return profile_.timeSync ? lo : 0;
    }
    case kTxStmpH:
    case kRxStmpH:
      // Reading the high half of a stamp frees the latch for the next one.
      reg(offset == kTxStmpH ? kTsyncTxCtl : kTsyncRxCtl) &= ~kTsyncValid;
      return reg(offset);
    default:
      break;
  }
  if (offset >= kStatsFirst && offset <= kStatsLast) return readToClear(offset);
  return reg(offset);
}

void E1000Model::writeLocked(uint32_t offset, uint32_t value, Outbox& out) {
  switch (offset) {
    case kCtrl: {
      // Without firmware, software power-cycles a PHY in ULP through its
      // power pin: it answers its bus again, and leaves ULP for good once
      // software commits the change in the ULP configuration word.
      if (ultraLowPower_ && !profile_.firmwareValid && (value & kCtrlLanPhyPcOverride) != 0 &&
          (value & kCtrlLanPhyPcValue) == 0) {
        ultraLowPower_ = false;
        reg(kFwsm) &= ~kFwsmUlpConfigDone;
      }
      // Only the change from 0 to 1 resets the PHY. While the bit stays set no further reset
      // happens, but linkLocked() keeps the link down.
      const bool phyReset = (value & kCtrlPhyReset) != 0 && !lastPhyReset_;
      if (phyReset) {
        resetPhyLocked(false);
        if (profile_.nvm == NvmKind::kChipsetFlash) statusSticky_ |= kStatusPhyResetAsserted;
      }
      if (value & kCtrlReset) {
        // The written value is not stored, so the reset bit already reads as zero at the next
        // access.
        resetLocked();
      } else {
        reg(kCtrl) = value;
        lastPhyReset_ = (value & kCtrlPhyReset) != 0;
      }
      // PHY reset, device reset and the power pin can each change the link, so the check follows
      // them all.
      updateLinkLocked(out);
      return;
    }
    case kStatus:
      // A sticky bit is cleared by writing it as zero; ones leave it as it is.
      statusSticky_ &= value;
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
    case kIcr:
      // Writing a one clears that cause.
      reg(kIcr) &= ~value;
      return;
    case kIcs:
      raiseLocked(value, out);
      return;
    case kIms:
      reg(kIms) |= value;
      // Enabling a cause that is already pending has to interrupt now, since raiseLocked() would
      // not treat it as fresh later.
      if (reg(kIcr) & reg(kIms)) out.interrupt = true;
      return;
    case kImc:
      reg(kIms) &= ~value;
      return;
    case kPba:
      // The cap at the buffer size keeps the subtraction in readLocked() from going below zero.
      reg(kPba) = std::min(value & 0xFFFF, profile_.packetBufferKb);
      return;
    case kSwsm: {
      const uint32_t v = value & (kSwsmSmbi | kSwsmSwesmbi | kSwsmUlpForceExit);
      if ((v & kSwsmUlpForceExit) != 0 && ultraLowPower_ && profile_.firmwareValid) {
        // Firmware brings the PHY out of ultra-low-power mode and says so.
        ultraLowPower_ = false;
        leftUltraLowPower_ = true;
        reg(kFwsm) &= ~kFwsmUlpConfigDone;
      }
      // Stores just these three bits; a write without the semaphore bits releases them.
      reg(kSwsm) = v;
      updateLinkLocked(out);
      return;
    }
    // These registers ignore writes; the model alone sets them.
    case kFwsm:
    case kTxStmpL:
    case kTxStmpH:
    case kRxStmpL:
    case kRxStmpH:
      return;
    case kTdt:
      reg(kTdt) = value;
      // Moving the tail starts transmission at once, within this register write.
      transmitLocked(out);
      return;
    default:
      break;
  }
  // The statistics cannot be written; they go back to zero when read.
  if (offset >= kStatsFirst && offset <= kStatsLast) return;
  reg(offset) = value;
  // Descriptors posted before the transmitter was enabled go out now, without another tail write.
  if (offset == kTctl && (value & kTctlEn)) transmitLocked(out);
}

// ---- the GbE flash -------------------------------------------------------------------

uint64_t E1000Model::readBar(uint32_t offset, unsigned width) {
  // This range has to be caught before the base class, which would treat it as ordinary registers.
  if (profile_.flashInBar0 && offset >= kFlashInBar0 && offset < kFlashInBar0 + kFlashInBar0Bytes) {
    return flashRead(offset - kFlashInBar0, width);
  }
  return PciNicModel::readBar(offset, width);
}

void E1000Model::writeBar(uint32_t offset, unsigned width, uint64_t value) {
  if (profile_.flashInBar0 && offset >= kFlashInBar0 && offset < kFlashInBar0 + kFlashInBar0Bytes) {
    flashWrite(offset - kFlashInBar0, width, value);
    return;
  }
  PciNicModel::writeBar(offset, width, value);
}

uint64_t E1000Model::flashRead(uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> guard(lock_);
  return flashReadLocked(offset, width);
}

void E1000Model::flashWrite(uint32_t offset, unsigned width, uint64_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  flashWriteLocked(offset, width, value);
}

uint64_t E1000Model::flashReadLocked(uint32_t offset, unsigned width) {
  const uint16_t status = uint16_t(flashStatus_ | kFlashDescriptorValid);
  if (width == 2 && offset == kFlashStatus) return status;
  if (width == 2 && offset == kFlashControl) return flashControl_;
  // Apart from the two 16-bit halves above, only 32-bit reads are answered; others give all ones.
  if (width != 4) return ~uint64_t(0);
  switch (offset) {
    case kFlashRegion: return flashRegion_;
    case kFlashStatus: return status | uint32_t(flashControl_) << 16;
    case kFlashAddress: return flashAddress_;
    case kFlashData: return flashData_;
    default: return 0;
  }
}

void E1000Model::flashWriteLocked(uint32_t offset, unsigned width, uint64_t value) {
  auto writeStatus = [this](uint16_t v) {
    // Written ones clear the done and error bits; other status bits are not affected.
    flashStatus_ = uint16_t(flashStatus_ & ~(v & (kFlashDone | kFlashError | kFlashAccessError)));
  };
  auto writeControl = [this](uint16_t v) {
    // The control word is stored before the cycle runs, which reads its size and type from there.
    // The go bit is not kept.
    flashControl_ = uint16_t(v & ~kFlashGo);
    if (v & kFlashGo) flashCycleLocked();
  };
  if (width == 2 && offset == kFlashStatus) {
    writeStatus(uint16_t(value));
  } else if (width == 2 && offset == kFlashControl) {
    writeControl(uint16_t(value));
  } else if (width == 4 && offset == kFlashStatus) {
    // Status comes first: in the other order this write would wipe the done bit of the cycle it
    // starts.
    writeStatus(uint16_t(value));
    writeControl(uint16_t(value >> 16));
  } else if (width == 4 && offset == kFlashAddress) {
    flashAddress_ = uint32_t(value) & 0xFFFFFF;
  }
}

void E1000Model::flashCycleLocked() {
  if (flashStalled_) {
    // A cycle that never ends: in progress, never done, never failed.
    flashStatus_ |= kFlashInProgress;
    return;
  }
  // The field holds the byte count less one, so a read takes 1 to 4 bytes.
  const uint32_t count = ((flashControl_ >> kFlashCountShift) & 3) + 1;
  const bool read = (flashControl_ & kFlashCycleMask) == 0;
  // Anything but a read inside the image ends at once with done and error, leaving the data
  // register unchanged.
  if (!read || flashAddress_ + count > flash_.size()) {
    flashStatus_ |= kFlashDone | kFlashError;
    return;
  }
  flashData_ = 0;
  // The byte at the lowest address lands in the lowest bits: 0x34 followed by 0x12 gives 0x1234.
  for (uint32_t i = 0; i < count; ++i) flashData_ |= uint32_t(flash_[flashAddress_ + i]) << (8 * i);
  highestFlashRead_ = std::max(highestFlashRead_, flashAddress_ + count - 1);
  flashStatus_ |= kFlashDone;
}

// ---- test views ----------------------------------------------------------------------

uint32_t E1000Model::peek(uint32_t offset) {
  std::lock_guard<std::mutex> guard(lock_);
  // Status exists only as a computed value. Other registers are taken raw, so looking at them
  // clears no causes or counters.
  if (offset == kStatus) return readLocked(kStatus);
  return offset < kBar0Size ? reg(offset) : ~0u;
}

uint16_t E1000Model::phyRegister(uint32_t number) {
  std::lock_guard<std::mutex> guard(lock_);
  // The number is a key as phyKey() forms it, so a paged register is page << 5 | register.
  return phyReadLocked(number);
}

bool E1000Model::leftUltraLowPower() {
  std::lock_guard<std::mutex> guard(lock_);
  return leftUltraLowPower_;
}

void E1000Model::setPartner(bool present, uint16_t ability) {
  // Runs with an Outbox because a partner that comes or goes can raise the link change interrupt.
  runLocked([&](Outbox& out) {
    partner_ = present;
    partnerAbility_ = ability;
    updateLinkLocked(out);
  });
}

void E1000Model::stallFlash(bool stall) {
  std::lock_guard<std::mutex> guard(lock_);
  flashStalled_ = stall;
}

void E1000Model::answerPhyId(uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  phyId_ = id;
  // The reset writes the new id into the id registers; it also leaves the PHY powered down as at
  // the start.
  resetPhyLocked(true);
}

void E1000Model::namePhyConfigRegion(uint32_t firstWord, uint32_t entries) {
  std::lock_guard<std::mutex> guard(lock_);
  phyConfigWord_ = firstWord;
  phyConfigEntries_ = entries;
  // The reset publishes the new region, but also wipes whatever software has programmed, so this
  // belongs before a driver starts.
  resetLocked();
}

uint32_t E1000Model::highestFlashRead() {
  std::lock_guard<std::mutex> guard(lock_);
  return highestFlashRead_;
}

void E1000Model::stallMdio(bool stall) {
  std::lock_guard<std::mutex> guard(lock_);
  mdioStalled_ = stall;
}

// ---- transmit ------------------------------------------------------------------------

void E1000Model::transmitLocked(Outbox& out) {
  if ((reg(kTctl) & kTctlEn) == 0) return;
  // A descriptor is 16 bytes, so a ring of 4096 bytes has 256 entries.
  const uint32_t ringSize = reg(kTdlen) / 16;
  if (ringSize == 0) return;
  const uint64_t base = uint64_t(reg(kTdbah)) << 32 | reg(kTdbal);
  bool wroteBack = false;
  std::vector<uint8_t> frame;
  // Runs until the head meets the tail. Both are checked against the ring, because software can
  // write any value and the head is used to form an address.
  while (reg(kTdh) != reg(kTdt) && reg(kTdt) < ringSize && reg(kTdh) < ringSize) {
    uint8_t* d = guestBytes(base + uint64_t(reg(kTdh)) * 16, 16);
    if (d == nullptr) break;
    const uint64_t address = uint64_t(load32(d + 4)) << 32 | load32(d);
    const uint64_t command = uint64_t(load32(d + 12)) << 32 | load32(d + 8);
    const bool extended = (command & kTxdExtended) != 0;
    const uint32_t type = uint32_t(command >> kTxdTypeShift) & 0xF;
    // Extended descriptors of another type carry no frame data. They are passed over here but can
    // still ask for a write-back below.
    if (!extended || type == kTxdTypeData) {
      // Adds to the frame built so far; a packet may span several descriptors and is complete at
      // EOP.
      gatherFragment(frame, address, uint32_t(command & 0xFFFF));
      if (command & kTxdEop) {
        // A stamp is taken only while the latch is free, so one that software has not yet read is
        // not overwritten.
        if (extended && (command & kTxdTimestamp) && profile_.timeSync && (reg(kTsyncTxCtl) & kTsyncEnable) &&
            !(reg(kTsyncTxCtl) & kTsyncValid)) {
          latchTime(reg(kTxStmpL), reg(kTxStmpH));
          reg(kTsyncTxCtl) |= kTsyncValid;
        }
        if (!frame.empty()) {
          reg(kGptc) += 1;
          // The octet counter includes the four CRC bytes, which the frame here lacks.
          addCounter64(kGotcl, frame.size() + 4);
          const Destination to = destinationOf(frame.data(), uint32_t(frame.size()));
          if (to == Destination::kBroadcast) {
            reg(kBptc) += 1;
          } else if (to == Destination::kMulticast) {
            reg(kMptc) += 1;
          }
          ++framesSent_;
          out.frames.push_back(std::move(frame));
        }
        // Gives the moved-from vector a defined empty state for the next packet.
        frame.clear();
      }
    }
    if (command & kTxdRs) {
      // Only the upper word is written back, as the done bit lies there.
      store32(d + 12, uint32_t((command | kTxdDone) >> 32));
      wroteBack = true;
    }
    reg(kTdh) = (reg(kTdh) + 1) % ringSize;
  }
  // One cause for the whole batch, raised after the descriptors have been marked done.
  if (wroteBack) raiseLocked(kIcrTxdw, out);
}

// ---- receive -------------------------------------------------------------------------

bool E1000Model::acceptLocked(const uint8_t* frame, uint32_t length) {
  if (length < 14) return false;
  const uint32_t rctl = reg(kRctl);
  if (rctl & kRctlUpe) return true;
  if ((frame[0] & 1) != 0) {
    // Broadcast is decided here by its own enable bit and does not reach the multicast rules.
    if (std::memcmp(frame, "\xFF\xFF\xFF\xFF\xFF\xFF", 6) == 0) return (rctl & kRctlBam) != 0;
    if (rctl & kRctlMpe) return true;
    // The table size sets the hash width: 128 words are 4096 bits and need 12, 32 words need 10.
    const uint32_t bits = 31 - __builtin_clz(uint32_t(profile_.mtaWords) * 32);
    const uint32_t hash = etherHash(frame, bits);
    // The upper hash bits choose the word, the lower five the bit: hash 0x10 is bit 16 of the
    // first word.
    return (reg(kMta + 4 * (hash >> 5)) >> (hash & 31)) & 1;
  }
  // Software may fill any of the 16 address slots; one without the valid bit is skipped.
  for (uint32_t n = 0; n < 16; ++n) {
    const uint32_t rah = reg(kRal0 + 8 * n + 4);
    if ((rah & kRahValid) != 0 && matchesAddress(frame, reg(kRal0 + 8 * n), rah)) return true;
  }
  return false;
}

void E1000Model::receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) {
  if ((reg(kRctl) & kRctlEn) == 0 || !acceptLocked(frame, length)) return;
  const uint32_t rctl = reg(kRctl);
  if (length > 1522 && (rctl & kRctlLpe) == 0) {
    reg(kRoc) += 1;
    ++framesDropped_;
    return;
  }
  const uint32_t ringSize = reg(kRdlen) / 16;
  // Head equal to tail means that software has offered no descriptor. The frame is lost, counted
  // as missed and reported through the overrun cause.
  if (ringSize == 0 || reg(kRdh) == reg(kRdt) || reg(kRdh) >= ringSize || reg(kRdt) >= ringSize) {
    reg(kMpc) += 1;
    reg(kRnbc) += 1;
    ++framesDropped_;
    raiseLocked(kIcrRxo, out);
    return;
  }
  const uint64_t base = uint64_t(reg(kRdbah)) << 32 | reg(kRdbal);
  uint8_t* d = guestBytes(base + uint64_t(reg(kRdh)) * 16, 16);
  // With no memory behind the descriptor there is nowhere to report the frame, so the head stays
  // where it is.
  if (d == nullptr) return;
  const uint64_t buffer = uint64_t(load32(d + 4)) << 32 | load32(d);
  // BSIZE 00 is 2048 bytes; with BSEX the sizes are sixteen times those without.
  const uint32_t sizeCode = (rctl >> kRctlSizeShift) & 3;
  // Size code 1 means 1024 bytes, or 16384 with BSEX.
  const uint32_t bufferSize = (2048u >> sizeCode) * ((rctl & kRctlBsex) ? 16 : 1);
  uint8_t* target = guestBytes(buffer, length);
  uint8_t status = kRxdDone | kRxdEop, errors = 0;
  // A frame that does not fit still uses up its descriptor, which then carries the error bit and
  // no copied data.
  if (length > bufferSize || target == nullptr) {
    errors |= kRxdErrorData;
  } else {
    std::memcpy(target, frame, length);
  }
  uint32_t reported = length, headerLength = 0;
  bool endOfPacket = true;
  // Tests can make the descriptor lie about length and end of packet; the copy above has already
  // used the true length.
  applyMisreport(reported, endOfPacket, headerLength);
  if (!endOfPacket) status = uint8_t(status & ~kRxdEop);
  // Clears the write-back half, so nothing of the descriptor's earlier use remains in the fields
  // not set below.
  std::memset(d + 8, 0, 8);
  d[8] = uint8_t(reported);
  d[9] = uint8_t(reported >> 8);
  d[12] = status;
  d[13] = errors;
  reg(kRdh) = (reg(kRdh) + 1) % ringSize;
  reg(kGprc) += 1;
  addCounter64(kGorcl, length + 4);
  const Destination to = destinationOf(frame, length);
  if (to == Destination::kBroadcast) {
    reg(kBprc) += 1;
  } else if (to == Destination::kMulticast) {
    reg(kMprc) += 1;
  }
  ++framesReceived_;
  // Raised last, when the descriptor, head and counters already show the frame.
  raiseLocked(kIcrRxt0, out);
}

}  // namespace devices::e1000
