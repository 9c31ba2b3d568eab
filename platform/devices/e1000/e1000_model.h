// A register model of one Pro/1000 Ethernet function on the simulated PCI
// bus, for the generations QEMU does not model: the 82541/82547 with their
// SPI EEPROM bit-banged through EECD, the 82571/82573 with the EEPROM read
// register and the software/firmware semaphore, the 82583 with the MDIO
// ownership flag and its BM2 PHY, and the ICH8 to ICH10 and PCH
// integrated parts with the chipset's GbE flash (two banks, a signature
// marking the valid one) behind BAR 1, the software flag, the firmware
// status word, ultra-low-power mode and the PHY configuration region of
// the NVM. The PHY sits behind MDIC on the bus and pages of its generation:
// plain, IGP (register 31 takes the whole register number), BM (pages at
// addresses 1 and 2), BM2 (register 22 selects the page) or HV (address 1
// pages from 768 on, page 800 the wake-up registers). Receive and transmit
// run one legacy receive ring and one transmit ring (legacy and extended
// data descriptors, with the time-stamp request of the PTP-capable parts).
#pragma once

#include "devices/e1000/e1000_registers.h"
#include "devices/pci_nic_model.h"
#include "devices/spi_eeprom.h"

#include <cstdint>
#include <map>
#include <vector>

namespace devices::e1000 {

enum class NvmKind { kSpiEeprom, kReadRegister, kChipsetFlash };
enum class PhyBus { kPlain, kIgp, kBm, kBm2, kHv };

struct E1000Profile {
  const char* name;
  uint16_t deviceId;
  NvmKind nvm;
  uint32_t eecd;          // straps at reset: size, SPI type, address width, ICH8/9 bank flags
  uint32_t phyId;         // (register 2 << 16) | register 3
  PhyBus phyBus;
  uint16_t mtaWords;      // multicast table size
  uint32_t packetBufferKb;
  bool firmwareValid;     // FWSM: management firmware present
  bool ultraLowPower;     // comes out of reset in ULP; the PHY answers once firmware (or, without
                          // firmware, software through the PHY power pin) has left it
  bool timeSync;          // SYSTIM and the transmit time stamp
  uint8_t flashBank;      // the bank whose signature is valid (chipset flash)
  // The Sunrise Point parts and later: the flash registers at 0xE000 of BAR 0,
  // read in double words, the bank size in the strap register 0x000C.
  bool flashInBar0 = false;
};

// The profiles the model knows, by device id; nullptr for others.
const E1000Profile* findProfile(uint16_t deviceId);
// The profile of that name; nullptr for none.
const E1000Profile* profileNamed(const char* name);
std::vector<const E1000Profile*> allProfiles();

// The PCI function for a profile: BAR 0 registers, BAR 1 the GbE flash
// registers on the chipset parts before Sunrise Point, one MSI vector.
machine::PciDeviceSpec pciSpec(const E1000Profile& profile, uint8_t device, uint64_t bar0, uint64_t bar1,
                               uint8_t interruptLine);

// The NVM words every profile carries besides the address: the PHY
// configuration region of the PCH parts (pairs of data and register, a
// register of 31 selecting the page of the entries after it).
constexpr uint32_t kPhyConfigWord = 0x40;
struct PhyConfigEntry {
  uint16_t data;
  uint16_t reg;
};
constexpr PhyConfigEntry kPhyConfig[] = {{0x6020, 31}, {0x1234, 0x1C}, {0xABCD, 0x1D}};

class E1000Model : public PciNicModel {
 public:
  E1000Model(machine::Machine& machine, uint8_t device, const E1000Profile& profile, net::Switch* wire,
             const uint8_t (&mac)[6]);
  ~E1000Model() override;

  const E1000Profile& profile() const { return profile_; }
  // What tests look at without the side effects of a read.
  uint32_t peek(uint32_t offset);
  // A PHY register by its paged number (page << 5 | register).
  uint16_t phyRegister(uint32_t number);
  // Whether firmware was asked to leave ultra-low-power mode.
  bool leftUltraLowPower();

  // The link partner: present (cable in) and its ability word (register 5).
  void setPartner(bool present, uint16_t ability = 0xCDE1);
  // A broken part: flash cycles and MDI accesses that never complete.
  void stallFlash(bool stall);
  void stallMdio(bool stall);
  // A part that answers values a driver must not trust: another PHY id,
  // or a PHY configuration region (start word, entries) the NVM does not
  // hold. Both take effect at the next reset.
  void answerPhyId(uint32_t id);
  void namePhyConfigRegion(uint32_t firstWord, uint32_t entries);
  // The highest flash byte a cycle read (0 before any).
  uint32_t highestFlashRead();

 private:
  uint64_t readBar(uint32_t offset, unsigned width) override;
  void writeBar(uint32_t offset, unsigned width, uint64_t value) override;
  uint32_t readLocked(uint32_t offset) override;
  void writeLocked(uint32_t offset, uint32_t value, Outbox& out) override;
  void receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) override;

  void resetLocked();
  void resetPhyLocked(bool poweredDown);
  uint16_t nvmWord(uint32_t word) const;
  void eecdLocked(uint32_t value);
  void eerdLocked(uint32_t value);
  void mdicLocked(uint32_t value);
  bool phyKey(uint32_t address, uint32_t r, bool write, uint16_t value, uint32_t& key);
  uint16_t phyReadLocked(uint32_t key);
  void phyWriteLocked(uint32_t key, uint16_t value);
  bool linkLocked();
  void updateLinkLocked(Outbox& out);
  void raiseLocked(uint32_t causes, Outbox& out);
  void transmitLocked(Outbox& out);
  bool acceptLocked(const uint8_t* frame, uint32_t length);
  void latchTime(uint32_t& lo, uint32_t& hi) const;
  // The GbE flash registers of BAR 1.
  uint64_t flashRead(uint32_t offset, unsigned width);
  void flashWrite(uint32_t offset, unsigned width, uint64_t value);
  uint64_t flashReadLocked(uint32_t offset, unsigned width);
  void flashWriteLocked(uint32_t offset, unsigned width, uint64_t value);
  void flashCycleLocked();
  bool hasFlashBar() const { return profile_.nvm == NvmKind::kChipsetFlash && !profile_.flashInBar0; }

  const E1000Profile& profile_;
  SpiEeprom eeprom_;
  std::vector<uint8_t> flash_;  // the whole part: the GbE region begins at sector 1
  uint32_t flashRegion_ = 0;
  uint16_t flashStatus_ = 0, flashControl_ = 0;
  uint32_t flashAddress_ = 0, flashData_ = 0;
  bool flashStalled_ = false, mdioStalled_ = false;
  uint32_t phyId_ = 0;
  uint32_t phyConfigWord_ = kPhyConfigWord, phyConfigEntries_ = 0;
  uint32_t highestFlashRead_ = 0;
  std::map<uint32_t, uint16_t> phy_;  // page << 5 | register
  uint32_t pageAt_[32] = {};          // page select per MDIO address
  uint16_t wakeupAddress_ = 0;
  uint16_t indirectAddress_ = 0;
  bool partner_ = true, lastLink_ = false, lastPhyReset_ = false;
  uint16_t partnerAbility_ = 0xCDE1;
  bool ultraLowPower_ = false, leftUltraLowPower_ = false;
  uint32_t statusSticky_ = 0;  // bits software clears by writing them 0
};

}  // namespace devices::e1000
