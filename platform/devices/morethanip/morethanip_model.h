// A register model of the MoreThanIP MAC board on the PCI bus: the DMA
// front end (window 0: interrupt status and mask, ring addresses and
// counts, DMA control, the 32-bit time-stamp counter), the MAC core
// (window 1: command, station address, settings, statistics) with a PHY
// register file (the BroadR-Reach variant when its identification says
// so), and the receive and transmit rings in host memory. One MSI vector.
#pragma once

#include "machine/pci.h"
#include "net/switch.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace machine {
class Machine;
}

namespace devices::morethanip {

constexpr uint32_t kWindowBytes = 0x1000;

struct MoreThanIpProfile {
  uint16_t vendorId = 0x1974;
  uint16_t deviceId = 0x0011;
  bool broadRReach = false;
};

machine::PciDeviceSpec pciSpec(const MoreThanIpProfile& profile, uint8_t device, uint64_t bar0, uint64_t bar1);

class MoreThanIpModel : public net::SwitchPort {
 public:
  MoreThanIpModel(machine::Machine& machine, uint8_t device, const MoreThanIpProfile& profile, net::Switch* wire);
  ~MoreThanIpModel() override;
  MoreThanIpModel(const MoreThanIpModel&) = delete;
  MoreThanIpModel& operator=(const MoreThanIpModel&) = delete;

  void deliver(const uint8_t* frame, uint32_t length) override;
  uint32_t peek(int window, uint32_t offset);
  uint16_t phy(uint32_t reg);
  void setLink(bool up);
  // The time-stamp counter's value (it counts the machine clock's 100 ns units).
  uint32_t timestamp() const;

  int framesReceived() const { return framesReceived_.load(); }
  int framesSent() const { return framesSent_.load(); }
  int framesDropped() const { return framesDropped_.load(); }
  int interruptsSent() const { return interrupts_.load(); }

 private:
  uint64_t read(int window, uint32_t offset, unsigned width);
  void write(int window, uint32_t offset, unsigned width, uint64_t value);
  void transmitLocked(std::vector<std::vector<uint8_t>>& out, bool& interrupt);
  void raiseLocked(uint32_t causes, bool& interrupt);
  uint8_t* guest(uint64_t address, uint64_t length) const;
  uint32_t& w0(uint32_t at) { return window0_[at / 4]; }
  uint32_t& w1(uint32_t at) { return window1_[at / 4]; }
  void flush(std::vector<std::vector<uint8_t>>& out, bool interrupt);

  machine::Machine& machine_;
  machine::PciFunctionModel& function_;
  MoreThanIpProfile profile_;
  net::Switch* wire_;
  int port_ = -1;
  std::mutex lock_;
  std::vector<uint32_t> window0_, window1_;
  uint16_t phy_[32] = {};
  uint32_t rxIndex_ = 0, txIndex_ = 0;
  std::atomic<int> framesReceived_{0}, framesSent_{0}, framesDropped_{0}, interrupts_{0};
};

}  // namespace devices::morethanip
