// A register model of one 40 GbE function (X710, XL710, XXV710, X722) on the
// simulated PCI bus, joined to the virtual wire: function reset and queue
// allocation, the admin queue answered by a firmware thread of the model's
// own, link status with events, the host memory cache's segment descriptor
// and LAN queue contexts read from its backing pages, one receive and one
// transmit queue engine, the interrupt cause register with its enables,
// auto-mask and throttle intervals, station address, time sync and the port counters.
//
// A write of the admin send tail wakes the firmware thread and returns once
// the firmware has taken every posted command (answered, or left unanswered
// as a test asked), so that answers never race the driver's virtual-time
// polls.
#pragma once

#include "devices/i40e/i40e_registers.h"
#include "devices/interrupt_throttle.h"
#include "devices/pci_nic_model.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace devices::i40e {

struct I40eProfile {
  const char* name;
  uint16_t deviceId;
  uint8_t phyType;     // Get Link Status byte 18
  uint8_t linkSpeed;   // Get Link Status byte 19: 0x04 1G, 0x08 10G, 0x10 40G, 0x40 25G
  uint8_t moduleType;  // Get PHY Abilities byte 20: 3 SFP, 13 QSFP, 0 none
};

const I40eProfile* findProfile(uint16_t deviceId);
// The X710 for 10GbE SFP+ (8086:1572) and the XXV710 (8086:158B).
const I40eProfile& x710Profile();
const I40eProfile& xxv710Profile();

// BAR 0 registers, BAR 3 MSI-X, one MSI vector.
machine::PciDeviceSpec pciSpec(const I40eProfile& profile, uint8_t device, uint64_t bar0, uint64_t bar3,
                               uint8_t interruptLine);

class I40eModel : public PciNicModel {
 public:
  I40eModel(machine::Machine& machine, uint8_t device, const I40eProfile& profile, net::Switch* wire,
            const uint8_t (&mac)[6]);
  ~I40eModel() override;

  // A write of the admin send tail returns once the firmware has looked at
  // the ring.
  void writeRegister(uint32_t offset, uint32_t value) override;
  // Without side effects, for tests.
  uint32_t peek(uint32_t offset);
  void poke(uint32_t offset, uint32_t value);

  // ---- the firmware, as tests steer it ----
  // Answers every later command with this opcode with a return value.
  void failOpcode(uint16_t opcode, uint16_t returnValue);
  // Takes commands with this opcode from the ring without ever answering.
  void ignoreOpcode(uint16_t opcode);
  // A stalled firmware takes nothing from the ring (the head stands still).
  void stallFirmware(bool stalled);
  void clearFaults();
  // Opcodes in the order the firmware took them.
  std::vector<uint16_t> commandLog();
  // The last command of an opcode as the driver posted it (zero when none).
  std::array<uint8_t, 32> lastCommand(uint16_t opcode);

  // The link partner; a change sends a link status event when the driver
  // enabled them.
  void setPartner(bool present);
  // The module's EEPROM bytes by (device address or page, register).
  void setModuleByte(uint8_t device, uint32_t reg, uint8_t value);

  // The host memory cache's backing memory at a byte offset (null when no
  // segment is valid or the range lies outside its 2 MB).
  const uint8_t* hmcBytes(uint32_t offset, uint32_t length);
  // A port counter pair as one 48-bit value.
  void setCounter48(uint32_t lowOffset, uint32_t port, uint64_t value);

 private:
  struct QueueContext {
    bool valid = false;
    uint64_t ringBase = 0;
    uint32_t ringLength = 0;
    uint32_t bufferSize = 0;
    uint32_t maxFrame = 0;
  };
  uint32_t readLocked(uint32_t offset) override;
  void writeLocked(uint32_t offset, uint32_t value, Outbox& out) override;
  void receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) override;
  void resetLocked();
  void raiseLocked(uint32_t causes, Outbox& out);
  void checkInterruptLocked(Outbox& out);
  // When a pending cause may send (clock units): its ITR index's interval
  // after vector 0 last sent.
  uint64_t causeDueLocked(uint32_t cause) const;
  bool linkUpLocked() const { return partner_ && linkStarted_; }
  void postLinkEventLocked(Outbox& out);
  void postEventLocked(const uint8_t* descriptor, Outbox& out);
  uint8_t* hmcLocked(uint64_t offset, uint32_t length);
  QueueContext txContextLocked();
  QueueContext rxContextLocked();
  void transmitLocked(Outbox& out);
  void addCounter48Locked(uint32_t lowOffset, uint64_t amount);

  void firmwareLoop();
  // Takes the commands between head and tail; false when stalled.
  void firmwareServeLocked(Outbox& out);
  void answerLocked(uint8_t* d, uint8_t* buffer, uint32_t bufferLength, Outbox& out);
  void fillLinkStatus(uint8_t* d) const;

  const I40eProfile& profile_;
  // When vector 0 last sent (clock units), and whether it has.
  uint64_t lastSent_ = 0;
  bool everSent_ = false;
  InterruptThrottle throttle_;

  // Firmware state.
  std::thread firmware_;
  std::condition_variable firmwareWake_, firmwareDone_;
  bool stop_ = false;
  bool stalled_ = false;
  uint64_t posted_ = 0, taken_ = 0;  // tail writes posted and served
  std::map<uint16_t, uint16_t> failing_;
  std::set<uint16_t> ignored_;
  std::vector<uint16_t> log_;
  std::map<uint16_t, std::array<uint8_t, 32>> lastCommand_;
  bool linkEvents_ = false;
  uint16_t eventMask_ = 0;
  bool linkStarted_ = false;
  bool partner_ = true;
  bool promiscuous_ = false;
  // The receive engine's head (the hardware keeps it internally).
  uint32_t rxHead_ = 0;
  std::map<uint32_t, uint8_t> module_;
};

}  // namespace devices::i40e
