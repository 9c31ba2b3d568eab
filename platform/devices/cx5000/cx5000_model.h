// A register model of the CX5000's FPGA as its EtherCAT master MAC shows
// itself on the PCI bus: a function table at the start of the first memory
// window naming the master, the master's header, address and FIFO blocks,
// and in the second window one DMA window register per channel (written
// all ones it reads back the window's size mask; written 64-bit it takes the
// window's base). Frames from the wire land in the slot at the head of the
// receive FIFO; a slot word written to the transmit FIFO sends its slot's
// frame. No interrupt.
#pragma once

#include "machine/pci.h"
#include "net/switch.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace machine {
class Machine;
}

namespace devices::cx5000 {

constexpr uint32_t kBar0Size = 0x10000, kBar1Size = 0x2000;
constexpr uint32_t kMasterBlock = 0x1000, kAddressBlock = 0x100, kFifoBlock = 0x200, kThirdBlock = 0x300;
constexpr uint8_t kTxChannel = 0, kRxChannel = 1;

struct Cx5000Profile {
  uint16_t vendorId = 0x15EC;
  uint16_t deviceId = 0x5100;
  uint32_t windowMask = 0xFFFF0000;  // 64 KiB windows
  bool master = true;                // the table lists the EtherCAT master
};

machine::PciDeviceSpec pciSpec(const Cx5000Profile& profile, uint8_t device, uint64_t bar0, uint64_t bar1);

class Cx5000Model : public net::SwitchPort {
 public:
  Cx5000Model(machine::Machine& machine, uint8_t device, const Cx5000Profile& profile, net::Switch* wire,
              const uint8_t (&mac)[6]);
  ~Cx5000Model() override;
  Cx5000Model(const Cx5000Model&) = delete;
  Cx5000Model& operator=(const Cx5000Model&) = delete;

  void deliver(const uint8_t* frame, uint32_t length) override;
  void setLink(bool up);
  uint32_t peek(uint32_t bar, uint32_t offset);

  int framesReceived() const { return framesReceived_.load(); }
  int framesSent() const { return framesSent_.load(); }
  int framesDropped() const { return framesDropped_.load(); }

 private:
  uint64_t read(uint32_t bar, uint32_t offset, unsigned width);
  void write(uint32_t bar, uint32_t offset, unsigned width, uint64_t value, std::vector<std::vector<uint8_t>>& out);
  uint8_t* slotAt(uint64_t base, uint32_t word, uint32_t headerAt) const;
  // Moves held frames into posted slots, oldest first; the lock is held.
  void placeHeldLocked();

  machine::Machine& machine_;
  machine::PciFunctionModel& function_;
  Cx5000Profile profile_;
  net::Switch* wire_;
  int port_ = -1;
  std::mutex lock_;
  std::vector<uint8_t> bar0_;
  uint64_t windowRegister_[2] = {};
  bool probing_[2] = {};
  std::deque<uint32_t> rxFifo_;
  // Frames from the wire that found no posted slot wait here, as in the
  // controller's own receive memory, until the poll task posts slots: the
  // driver notices frames only every 20 us, and a host that delays it must
  // not turn that into loss while the memory lasts.
  std::deque<std::vector<uint8_t>> held_;
  std::atomic<int> framesReceived_{0}, framesSent_{0}, framesDropped_{0};
};

}  // namespace devices::cx5000
