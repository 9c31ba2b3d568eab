// A register model of one E810 physical function on the simulated PCI bus,
// joined to the virtual wire: function reset and queue allocation, vector 0
// with its other-cause register and throttle intervals, a firmware emulator thread that answers the
// admin and sideband queue commands (return codes, events on the admin
// receive queue, silence for time-outs), a PHY register file behind the
// sideband queue with the transmit time-stamp latch, and a queue engine that
// moves frames between the receive and transmit rings in host memory and the
// wire, with the port counters.
//
// Commands are answered on the firmware thread. So that virtual time cannot
// run past an answer, each tail write also arms a clock timer a few
// microseconds ahead whose callback waits until the firmware has dealt with
// every command posted so far.
#pragma once

#include "devices/ice/ice_registers.h"
#include "devices/interrupt_throttle.h"
#include "devices/pci_nic_model.h"
#include "machine/clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace devices::ice {

// The E810-CQDA2 function (8086:1592, subsystem 8086:0002): BAR 0 registers,
// BAR 3 MSI-X, one MSI vector.
machine::PciDeviceSpec pciSpec(uint8_t device, uint64_t bar0, uint64_t bar3, uint8_t interruptLine);

class IceModel : public PciNicModel {
 public:
  // The function at (0, device, 0) of machine's bus; wire may be null.
  IceModel(machine::Machine& machine, uint8_t device, net::Switch* wire, const uint8_t (&mac)[6]);
  ~IceModel() override;

  // A register's content without the side effects of a read.
  uint64_t peek(uint32_t offset);
  // Sets a port counter (64-bit register) to value, for wrap tests.
  void setCounter(uint32_t offset, uint64_t value);

  // ---- the firmware ---------------------------------------------------------
  // While stopped, the firmware takes no command off either send queue.
  void setFirmwareRunning(bool running);
  // The firmware answers opcode with this return value from now on.
  void setReturnValue(uint16_t opcode, uint16_t value);
  // The firmware takes commands with this opcode off the queue and never
  // completes them.
  void ignoreOpcode(uint16_t opcode, bool ignore = true);
  // Every completed command in order: the admin queue's and the sideband
  // queue's (sideband marked by bit 16).
  std::vector<uint32_t> completedOpcodes();
  // The last command descriptor and indirect buffer the firmware read for opcode.
  std::vector<uint8_t> lastCommand(uint16_t opcode);
  std::vector<uint8_t> lastBuffer(uint16_t opcode);
  // Get Switch Configuration answers these element words (number and type
  // of the port and of the VSI, and the VSI's function) instead of its own.
  void setSwitchAnswer(uint16_t portWord, uint16_t vsiWord, uint16_t vsiFunction);
  void clearSwitchAnswer();
  // The PHY register file behind the sideband queue.
  uint32_t phyRegister(uint32_t address);
  // Added to the PHY clock (ns), so time stamps can be placed near a wrap.
  void setPhyTimeOffset(uint64_t nanoseconds);

  // ---- the link --------------------------------------------------------------
  // The partner (cable in); a change posts a link event when events are on.
  void setPartner(bool present);
  // The speed code Get Link Status answers (0x400: 100 Gbit/s).
  void setSpeedCode(uint16_t code);
  bool linkUp();

  int linkEventsPosted() const { return linkEvents_.load(); }

 private:
  struct CommandQueue {
    const QueueRegisters* registers;
    uint32_t causeControl;
    bool sideband;
  };
  struct TxQueue {
    uint64_t base = 0;
    uint32_t length = 0;
    uint32_t head = 0;
    bool enabled = false;
    bool timestampNext = false;
  };

  // The port counters are 64-bit registers: BAR 0 also takes quadword
  // accesses, as two dwords under one lock.
  uint64_t readBar(uint32_t offset, unsigned width) override;
  void writeBar(uint32_t offset, unsigned width, uint64_t value) override;
  uint32_t readLocked(uint32_t offset) override;
  void writeLocked(uint32_t offset, uint32_t value, Outbox& out) override;
  void receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) override;
  void resetLocked();
  // A cause of the cause control register at causeControl for vector 0.
  void raiseLocked(uint32_t causeControl, Outbox& out);
  // Vector 0 sends what is pending once it is enabled and the pending
  // causes' throttle interval has run.
  void sendPendingLocked(Outbox& out);
  uint64_t& counter(uint32_t base) { return counters_[base]; }
  void count(uint32_t base, uint64_t amount);

  // Firmware.
  void firmwareThread();
  bool pendingLocked(const CommandQueue& q);
  bool idleLocked();
  void kick();
  bool serveLocked(const CommandQueue& q, Outbox& out);
  uint16_t executeLocked(uint8_t* d, uint8_t* buffer, uint16_t length, bool sideband, Outbox& out);
  uint16_t sidebandLocked(uint8_t* message, uint16_t length);
  void postLinkEventLocked(Outbox& out);
  void fillLinkStatus(uint8_t* buffer, uint16_t length);
  void updateLinkLocked(Outbox& out);
  uint64_t phyTimeNs() const;

  // Queue engine.
  void transmitLocked(uint32_t queue, Outbox& out);
  bool acceptLocked(const uint8_t* frame, uint32_t length);

  // The address Manage MAC Write set; the permanent one is mac_.
  uint8_t stationMac_[6];

  std::condition_variable firmwareWake_;
  std::condition_variable firmwareIdle_;
  std::thread firmware_;
  bool stop_ = false;
  bool firmwareRunning_ = true;
  std::map<uint32_t, uint64_t> counters_;
  std::map<uint16_t, uint16_t> returnValues_;
  std::set<uint16_t> ignored_;
  std::vector<uint32_t> completed_;
  std::map<uint16_t, std::vector<uint8_t>> lastCommand_, lastBuffer_;
  std::map<uint32_t, uint32_t> phy_;
  uint64_t phyTimeOffset_ = 0;
  bool phyTimerStarted_ = false;
  bool pending_ = false;  // a cause waits for vector 0 to be enabled or its interval
  uint64_t pendingDue_ = 0;  // when the earliest pending cause may send (clock units)
  uint64_t lastSent_ = 0;    // when vector 0 last sent
  bool everSent_ = false;
  InterruptThrottle throttle_;
  machine::Clock::TimerId syncTimer_ = 0;
  bool syncTimerArmed_ = false;
  int syncRunning_ = 0;

  // Link and switch state the commands set.
  bool partner_ = true;
  bool linkEnabled_ = false;
  bool lastLink_ = false;
  bool linkEventsOn_ = false;
  uint16_t eventMask_ = 0;
  uint16_t speedCode_ = 0x400;
  uint8_t phyCapabilities_ = 0;
  uint32_t maxFrame_ = 1518;
  bool defaultRule_ = false;
  uint16_t vsi_ = 3;
  uint32_t schedulerParent_ = 0x1C;
  bool switchAnswerSet_ = false;
  uint16_t switchAnswer_[3] = {};
  std::map<uint32_t, TxQueue> txQueues_;
  std::map<uint32_t, uint32_t> rxHead_;

  std::atomic<int> linkEvents_{0};
};

}  // namespace devices::ice
