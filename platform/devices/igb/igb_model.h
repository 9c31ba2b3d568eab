// A register model of one igb-family Ethernet function (82575 to I226) on the
// simulated PCI bus, joined to the virtual wire: device control and status,
// NVM reads through EERD and the I210's iNVM, a PHY register file behind MDIC,
// an SFP module behind I2CCMD, the legacy and extended interrupt causes and
// masks with auto-masking, the software/firmware semaphores with a firmware
// that can hold them, receive and transmit control, address and multicast
// filters, clear-on-read statistics, the time-sync registers, and one
// advanced-descriptor receive and transmit engine per queue.
//
// Frames from the wire land in the receive ring on the sender's thread; a
// write of a transmit tail sends at once.
#pragma once

#include "devices/igb/igb_registers.h"
#include "devices/pci_nic_model.h"
#include "devices/spi_eeprom.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

namespace devices::igb {

struct IgbProfile {
  const char* name;
  uint16_t deviceId;
  uint32_t phyId;           // (register 2 << 16) | register 3
  uint8_t pageRegister;     // 22 (M88 family), 31 (IGP) or 0 (none)
  bool i225;                // 2.5 Gbit/s PHY with MMD access and PHPM
  bool timeSecondsNs;       // SYSTIM as seconds and nanoseconds, else a 40-bit count
  bool integratedNvm;       // no flash: words come from the iNVM
  uint32_t eecdSizeField;   // EECD bits 11-14
  uint32_t linkMode;        // CTRL_EXT bits 22-23
  uint32_t rxpbs;           // value after reset
  uint8_t sfpIdentifier;    // 0: no module answers
  int msixEntries;
  // A bit-banged SPI EEPROM of this many address bits behind EECD (0: none;
  // the words then come through EERD or the iNVM).
  unsigned spiAddressBits = 0;
  // An SGMII PHY on the external MDIO bus at this address, named in MDICNFG
  // (0: the internal PHY at address 1).
  uint8_t externalMdioAddress = 0;
};

// The profiles the model knows, by device id; nullptr for others.
const IgbProfile* findProfile(uint16_t deviceId);
// The I210 (8086:1533) and the I350 (8086:1521).
const IgbProfile& i210Profile();
const IgbProfile& i350Profile();
// Every profile, for tests that run them all.
std::vector<const IgbProfile*> allProfiles();

// The PCI function for a profile: BAR 0 registers, BAR 3 MSI-X, one MSI vector.
machine::PciDeviceSpec pciSpec(const IgbProfile& profile, uint8_t device, uint64_t bar0, uint64_t bar3,
                               uint8_t interruptLine);

class IgbModel : public PciNicModel {
 public:
  // The function at (0, device, 0) of machine's bus; wire may be null.
  IgbModel(machine::Machine& machine, uint8_t device, const IgbProfile& profile, net::Switch* wire,
           const uint8_t (&mac)[6]);
  ~IgbModel() override;

  // What tests look at without the side effects of a read.
  uint32_t peek(uint32_t offset);
  uint16_t phyRegister(uint32_t page, uint32_t reg);
  // Every MDIC access in order: (page << 5 | register) and whether it wrote.
  struct PhyAccess {
    uint32_t reg;
    bool write;
    uint16_t value;
  };
  std::vector<PhyAccess> phyAccesses();

  // The link partner: present (cable in) and the ability word it answers in
  // PHY register 5.
  void setPartner(bool present, uint16_t ability = 0xCDE1);
  // Firmware holds these SW_FW_SYNC bits (mask << 16) until released.
  void holdFirmwareSync(uint32_t mask);
  void releaseFirmwareSync();
  // Firmware holds SWSM.SWESMBI (software never gets it) while set.
  void holdFirmwareSemaphore(bool hold);

  // Vectors masked by auto-mask.
  int autoMasked() const { return autoMasked_.load(); }

 private:
  uint32_t readLocked(uint32_t offset) override;
  void writeLocked(uint32_t offset, uint32_t value, Outbox& out) override;
  void receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) override;
  void resetLocked();
  void resetPhyLocked();
  void mdicLocked(uint32_t value);
  void phyWriteLocked(uint32_t r, uint16_t value);
  uint16_t phyReadLocked(uint32_t r);
  void i2cLocked(uint32_t value);
  void eerdLocked(uint32_t value);
  void eecdLocked(uint32_t value);
  uint16_t nvmWord(uint32_t address) const;
  void raiseLocked(uint32_t eicrBits, uint32_t icrBits, Outbox& out);
  void checkInterruptLocked(Outbox& out);
  void transmitLocked(int queue, Outbox& out);
  bool acceptLocked(const uint8_t* frame, uint32_t length);
  void latchTime(uint32_t& lo, uint32_t& hi) const;
  bool linkLocked();
  void updateLinkLocked(Outbox& out);
  void addStat(uint32_t offset, uint64_t amount);
  int queueOf(uint32_t offset, uint32_t base) const;
  uint32_t vectorBit(int cause) const;  // cause 0 receive, 1 transmit of queue 0

  const IgbProfile& profile_;
  std::map<uint32_t, uint16_t> phy_;  // page << 5 | register
  uint32_t phyPage_ = 0;
  uint16_t mmdDevice_ = 0, mmdAddress_ = 0;
  std::map<uint32_t, uint16_t> mmd_;
  std::vector<PhyAccess> phyLog_;
  bool partner_ = true;
  bool lastLink_ = false;
  uint16_t mmdControl_ = 0;
  uint16_t partnerAbility_ = 0xCDE1;
  SpiEeprom eeprom_;
  uint32_t firmwareSync_ = 0;
  bool firmwareSemaphore_ = false;
  // Context descriptors per queue: MAC header length and IP header length.
  struct Context {
    uint32_t macLength = 14;
    uint32_t ipLength = 20;
  };
  std::array<std::array<Context, 2>, kQueues> contexts_{};
  std::atomic<int> autoMasked_{0};
};

}  // namespace devices::igb
