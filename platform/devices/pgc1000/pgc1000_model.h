// A register model of the PGC1000 GigE Vision frame grabber on the simulated
// PCI bus: four Ethernet ports on the virtual wire, the card-wide interrupt
// causes and enables, port resets, DMA channel FIFOs fed by the base-address
// registers (a read gives the FIFO's depth), network receive and transmit
// through descriptors in guest memory, and per port a hardware GVSP
// assembler: datagrams of the programmed stream (camera address, host
// address, UDP port) are put together into posted leader, payload and
// trailer buffers and a finished block is reported with one descriptor.
#pragma once

#include "devices/pgc1000/pgc1000_registers.h"
#include "machine/pci.h"
#include "net/switch.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace machine {
class Machine;
}

namespace devices::pgc1000 {

struct Pgc1000Profile {
  uint16_t vendorId = 0x1A2B;
  uint16_t deviceId = 0x1000;
  uint32_t firmware = 0x1A0A07E6;
  uint32_t netRxDepth = 256;
  uint32_t txDepth = 256;
  uint32_t gvspDepth = 32;  // 0: the card reports none
  bool pciExpress = true;
};

// BAR 0 registers, BAR 2 a small second window, MSI and MSI-X (one vector).
machine::PciDeviceSpec pciSpec(const Pgc1000Profile& profile, uint8_t device, uint64_t bar0, uint64_t bar2,
                               uint8_t interruptLine);

class Pgc1000Model {
 public:
  // The function at (0, device, 0); wires[p] is port p's wire (may be null).
  Pgc1000Model(machine::Machine& machine, uint8_t device, const Pgc1000Profile& profile,
               std::array<net::Switch*, kPorts> wires, const uint8_t (&firstMac)[6]);
  ~Pgc1000Model();
  Pgc1000Model(const Pgc1000Model&) = delete;
  Pgc1000Model& operator=(const Pgc1000Model&) = delete;

  uint32_t peek(uint32_t offset);
  // A register access as a driver makes it (width 4, or 8 for the
  // base-address arrays), for benchmarks that drive the card without one.
  uint64_t access(uint32_t offset, unsigned width) { return readBar(offset, width); }
  void access(uint32_t offset, unsigned width, uint64_t value) { writeBar(offset, width, value); }
  void setLink(int port, bool up);
  // A port whose reset request never completes (a hung port).
  void setResetStuck(int port, bool stuck);
  // Raises the port's error cause with these error flags.
  void signalError(int port, uint32_t flags);

  int interruptsSent() const { return interrupts_.load(); }
  int framesReceived() const { return framesReceived_.load(); }
  int framesSent() const { return framesSent_.load(); }
  int framesDropped() const { return framesDropped_.load(); }
  int blocksCompleted() const { return blocksCompleted_.load(); }
  int blocksIncomplete() const { return blocksIncomplete_.load(); }
  int blocksDropped() const { return blocksDropped_.load(); }
  // Block buffers the port's driver has posted and the card not yet filled.
  size_t gvspSlots(int port);

  // The per-port wire station (frames from the wire into the port).
  struct PortStation : net::SwitchPort {
    Pgc1000Model* model = nullptr;
    int port = 0;
    void deliver(const uint8_t* frame, uint32_t length) override { model->receive(port, frame, length); }
  };
  void receive(int port, const uint8_t* frame, uint32_t length);

 private:
  struct GvspSlot {
    uint64_t descriptor, leader, trailer, payload;
  };
  struct Block {
    bool open = false;
    GvspSlot slot{};
    uint64_t blockId = 0;
    uint32_t leaderLength = 0, trailerLength = 0;
    uint32_t packetBytes = 0;  // payload bytes per packet, from the first
    uint32_t packets = 0;      // payload packets written
    uint32_t payloadBytes = 0;
    bool leaderSeen = false;
  };
  struct Outbox {
    std::vector<std::pair<int, std::vector<uint8_t>>> frames;
    bool interrupt = false;
  };

  uint64_t readBar(uint32_t offset, unsigned width);
  void writeBar(uint32_t offset, unsigned width, uint64_t value);
  uint32_t read32Locked(uint32_t offset);
  void write32Locked(uint32_t offset, uint32_t value, Outbox& out);
  void write64Locked(uint32_t offset, uint64_t value, Outbox& out);
  void transmitLocked(int port, uint64_t buffer, Outbox& out);
  void netReceiveLocked(int port, const uint8_t* frame, uint32_t length, Outbox& out);
  bool gvspLocked(int port, const uint8_t* frame, uint32_t length, Outbox& out);
  void completeBlockLocked(int port, Block& block, bool incomplete, Outbox& out);
  void resetPortLocked(int port);
  void raiseLocked(uint32_t causes, Outbox& out);
  void flush(Outbox& out);
  uint8_t* guest(uint64_t address, uint64_t length) const;
  uint32_t& reg(uint32_t offset) { return regs_[offset >> 2]; }
  uint32_t streamReg(int port, uint32_t r) const { return regs_[(kStreamBase + kStreamStride * port + r) >> 2]; }
  uint32_t depthOf(int channel) const;

  machine::Machine& machine_;
  machine::PciFunctionModel& function_;
  Pgc1000Profile profile_;
  std::array<net::Switch*, kPorts> wires_;
  std::array<PortStation, kPorts> stations_;
  std::array<int, kPorts> wirePorts_{};
  std::mutex lock_;
  std::vector<uint32_t> regs_;
  std::array<std::deque<uint64_t>, kRxChannels> rxFifo_;
  std::array<std::deque<uint64_t>, kTxChannels> txFifo_;
  std::array<Block, kPorts> blocks_;
  std::array<bool, kPorts> resetStuck_{};
  std::atomic<int> interrupts_{0}, framesReceived_{0}, framesSent_{0}, framesDropped_{0};
  std::atomic<int> blocksCompleted_{0}, blocksIncomplete_{0}, blocksDropped_{0};
};

}  // namespace devices::pgc1000
