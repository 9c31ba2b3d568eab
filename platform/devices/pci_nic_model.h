// What every Ethernet controller model on the simulated PCI bus has around
// its register behaviour: the function (registers in BAR 0, MSI-X in a BAR of
// its own), the register file behind BAR 0, the station on the virtual wire,
// guest memory for descriptor rings and buffers, and the interrupt message.
//
// A family's model answers register reads and writes and received frames
// under the model's lock and queues what they send in an Outbox; the frames
// and the interrupt message leave after the lock is let go, so an interrupt
// that lands on a CPU in the middle of a register access never waits on it.
#pragma once

#include "machine/brief_lock.h"
#include "machine/device_access.h"
#include "machine/pci.h"
#include "net/switch.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace machine {
class Machine;
}

namespace devices {

// The function of an Intel Ethernet controller: Ethernet class, Intel
// vendor and subsystem vendor, registers in BAR 0, the MSI-X table at the
// start of msixBar and its pending bits at msixPbaOffset, one MSI vector,
// power management and PCI Express capabilities.
struct NicFunctionLayout {
  uint16_t deviceId;
  uint32_t registerBytes;
  uint8_t msixBar;
  uint32_t msixBarBytes;
  uint16_t msixEntries;
  uint32_t msixPbaOffset;
};
machine::PciDeviceSpec nicFunctionSpec(const NicFunctionLayout& layout, uint8_t device, uint64_t bar0,
                                       uint64_t msixBarAddress, uint8_t interruptLine);

// The entry of a family's profile table for a device id; nullptr for others.
template <typename Profile, size_t N>
const Profile* findByDeviceId(const Profile (&profiles)[N], uint16_t deviceId) {
  for (const Profile& p : profiles) {
    if (p.deviceId == deviceId) return &p;
  }
  return nullptr;
}

class PciNicModel : public net::SwitchPort {
 public:
  ~PciNicModel() override;
  PciNicModel(const PciNicModel&) = delete;
  PciNicModel& operator=(const PciNicModel&) = delete;

  void deliver(const uint8_t* frame, uint32_t length) final;

  // One aligned dword of BAR 0 as a driver access reaches it; other offsets
  // read all ones and drop writes.
  virtual uint32_t readRegister(uint32_t offset);
  virtual void writeRegister(uint32_t offset, uint32_t value);

  // Counters: interrupt messages sent, frames each way, frames dropped.
  int interruptsSent() const { return interrupts_.load(); }
  int framesReceived() const { return framesReceived_.load(); }
  int framesSent() const { return framesSent_.load(); }
  int framesDropped() const { return framesDropped_.load(); }

  // Test hook, as a broken controller would: the next received frame is
  // written back with length (0: its own), without the end-of-packet bit
  // unless endOfPacket, and with headerLength in the header-length field of
  // the formats that have one.
  void misreportNextReceive(uint32_t length, bool endOfPacket, uint32_t headerLength = 0);

 protected:
  // The family's write-back, under the lock: applies a pending misreport.
  void applyMisreport(uint32_t& length, bool& endOfPacket, uint32_t& headerLength);

  // What a change under the lock sends once the lock is let go.
  struct Outbox {
    std::vector<std::vector<uint8_t>> frames;
    bool interrupt = false;
  };

  // The function at (0, device, 0) of machine's bus; wire may be null.
  PciNicModel(machine::Machine& machine, uint8_t device, net::Switch* wire, const uint8_t (&mac)[6],
              uint32_t registerBytes);

  // Puts BAR 0 on the bus and the station on the wire. The family's
  // constructor calls it last, once the model can take an access.
  void connect();
  // Takes both away again; the family's destructor calls it before its own
  // state goes, so no access reaches a model half torn down.
  void disconnect();

  // Every BAR 0 access of the bus. Only aligned dwords reach the registers;
  // other widths read all ones and drop writes.
  virtual uint64_t readBar(uint32_t offset, unsigned width);
  virtual void writeBar(uint32_t offset, unsigned width, uint64_t value);

  // The family's register behaviour and receive engine; the lock is held.
  virtual uint32_t readLocked(uint32_t offset) = 0;
  virtual void writeLocked(uint32_t offset, uint32_t value, Outbox& out) = 0;
  virtual void receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) = 0;

  // Runs change under the lock, then sends what it queued.
  template <typename Change>
  void runLocked(Change&& change) {
    // Frames reach the model from tasks too (a wire's sender): a task that
    // holds the lock is not preempted by one that would wait for it.
    machine::detail::DeviceAccess access;
    Outbox out;
    {
      machine::detail::BriefLockGuard guard(lock_);
      change(out);
    }
    flush(out);
  }
  void flush(Outbox& out);

  uint32_t& reg(uint32_t offset) { return regs_[offset >> 2]; }
  uint32_t reg(uint32_t offset) const { return regs_[offset >> 2]; }
  // A read-to-clear register: its value, and 0 left behind.
  uint32_t readToClear(uint32_t offset);
  // An aligned dword inside the register file.
  bool inRegisterFile(uint32_t offset) const;
  // A register pair (low dword, then high) counting up within mask.
  void addCounter64(uint32_t lowOffset, uint64_t amount, uint64_t mask = ~uint64_t(0));

  // Guest memory at [address, address + length), or null when any of it
  // lies outside physical memory or length is 0.
  uint8_t* guestBytes(uint64_t address, uint64_t length) const;
  // Adds one transmit buffer to the frame being gathered. A buffer outside
  // memory or one that would make the frame too long for the wire drops the
  // frame.
  void gatherFragment(std::vector<uint8_t>& frame, uint64_t address, uint32_t length);

  // The machine clock in nanoseconds, the base of the time-sync clocks.
  uint64_t clockNs() const;

  machine::Machine& machine_;
  machine::PciFunctionModel& function_;
  uint8_t mac_[6];
  std::mutex lock_;
  std::vector<uint32_t> regs_;
  std::atomic<int> framesReceived_{0}, framesSent_{0}, framesDropped_{0};
  struct Misreport {
    bool pending = false;
    uint32_t length = 0;
    bool endOfPacket = true;
    uint32_t headerLength = 0;
  } misreport_;

 private:
  net::Switch* wire_;
  int port_ = -1;
  bool connected_ = false;
  std::atomic<int> interrupts_{0};
};

}  // namespace devices
