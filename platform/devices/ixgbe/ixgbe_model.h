// A register model of one 10 GbE Ethernet function (82599 with an SFP+ cage,
// X540 or X550 with a copper PHY) on the simulated PCI bus, joined to the
// virtual wire: device control and status, the EEPROM behind EERD, clause-45
// PHY registers behind MSCA/MSRWD, the module's two-wire bus on I2CCTL, the
// link machinery (AUTOC, AUTOC2, LINKS, ESDP laser and rate select), the
// software/firmware semaphores with a firmware that can hold them, the
// extended interrupt causes and masks with auto-masking of queue vectors and
// their throttle (EITR: one message per interval),
// address filters, clear-on-read statistics, the time-sync latches, and one
// advanced-descriptor receive and transmit engine (queue 0, rings of up to
// 0x3000 descriptors).
//
// Frames from the wire land in the receive ring on the sender's thread; a
// write of the transmit tail sends at once.
#pragma once

#include "devices/ixgbe/ixgbe_registers.h"
#include "devices/ixgbe/sfp_module.h"
#include "devices/interrupt_throttle.h"
#include "devices/pci_nic_model.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

namespace devices::ixgbe {

struct IxgbeProfile {
  const char* name;
  uint16_t deviceId;
  bool sfpCage;          // 82599 fibre port: no MDIO PHY, the module on I2CCTL
  uint32_t phyId;        // copper PHY: (1, 2) << 16 | (1, 3)
  uint8_t phyAddress;
  uint16_t speedAbility; // copper PHY (1, 4)
  bool x540Semaphore;    // SW_FW_SYNC bit 31 is a read-to-set hardware semaphore
  bool timeSecondsNs;    // SYSTIM as seconds and nanoseconds, else one 64-bit count
  int msixEntries;
  uint32_t eitrUnitNs;   // the unit of EITR's interval field (bits 3-11)
};

const IxgbeProfile* findProfile(uint16_t deviceId);
const IxgbeProfile& sfpProfile82599();  // 8086:10FB
const IxgbeProfile& x540Profile();      // 8086:1528
const IxgbeProfile& x550Profile();      // 8086:1563
const IxgbeProfile& copperProfile82599(); // 8086:151C with a TN1010 PHY
const IxgbeProfile& x540tProfile();     // 8086:1560
const IxgbeProfile& x550tProfile();     // 8086:15D1

machine::PciDeviceSpec pciSpec(const IxgbeProfile& profile, uint8_t device, uint64_t bar0, uint64_t bar4,
                               uint8_t interruptLine);

class IxgbeModel : public PciNicModel {
 public:
  IxgbeModel(machine::Machine& machine, uint8_t device, const IxgbeProfile& profile, net::Switch* wire,
             const uint8_t (&mac)[6], const SfpModule& module = SfpModule());
  ~IxgbeModel() override;

  uint32_t peek(uint32_t offset);
  uint16_t phyRegister(uint32_t key);  // device << 16 | register
  uint16_t eepromWord(uint32_t address);
  void setEepromWord(uint32_t address, uint16_t value);
  // Writes of ESDP, AUTOC and CORECTL in order (offset, value).
  struct Write {
    uint32_t offset;
    uint32_t value;
  };
  std::vector<Write> linkWrites();

  // The partner (cable or fibre peer) and its pause ability.
  void setPartner(bool present, bool txPause = true, bool rxPause = true);
  void setModule(const SfpModule& module);
  void holdModuleDataLow(bool stuck);
  // Firmware holds these SW_FW_SYNC bits until released.
  void holdFirmwareSync(uint32_t bits);
  // Adds octets to the good-octet counters (40 bits wide).
  void addReceivedOctets(uint64_t octets);
  // The time-sync clock: nanoseconds from the machine clock plus offset.
  void setTimeOffset(uint64_t ns);

  // Queue vectors masked by auto-mask.
  int autoMasked() const { return autoMasked_.load(); }
  int moduleBytesRead();

  static constexpr uint64_t kOctetCounterMask = (uint64_t(1) << 40) - 1;

 private:
  uint32_t readLocked(uint32_t offset) override;
  void writeLocked(uint32_t offset, uint32_t value, Outbox& out) override;
  void receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) override;
  void resetLocked();
  void resetPhyLocked();
  void loadEeprom();
  void mdioLocked(uint32_t value);
  uint32_t linksLocked();
  bool linkLocked(uint32_t* speed);
  void updateLinkLocked(Outbox& out);
  void raiseLocked(uint32_t causes, Outbox& out);
  void checkInterruptLocked(Outbox& out);
  // The interval of queue vector v's throttle, in nanoseconds (0: none).
  uint64_t eitrIntervalNs(int vector) const;
  uint32_t vectorBit(int cause) const;
  void transmitLocked(Outbox& out);
  bool acceptLocked(const uint8_t* frame, uint32_t length);
  void latchTime(uint32_t& lo, uint32_t& hi) const;

  const IxgbeProfile& profile_;
  std::vector<uint16_t> eeprom_;
  std::map<uint32_t, uint16_t> phy_;
  uint32_t mdioAddress_[32] = {};
  SfpModule module_;
  std::vector<Write> linkLog_;
  bool partner_ = true, partnerTxPause_ = true, partnerRxPause_ = true;
  bool lastLink_ = false;
  uint32_t firmwareSync_ = 0;
  uint64_t timeOffset_ = 0;
  uint32_t ipLength_ = 20, macLength_ = 14;
  std::atomic<int> autoMasked_{0};
  // When each throttled queue vector last sent (clock units), and whether it has.
  static constexpr int kThrottledVectors = 16;
  uint64_t lastSent_[kThrottledVectors] = {};
  uint32_t everSent_ = 0;
  InterruptThrottle throttle_;
};

}  // namespace devices::ixgbe
