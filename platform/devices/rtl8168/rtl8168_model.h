// A register model of the Realtek RTL8169/8168/8101 gigabit family, written
// from the controller's public register layout: the station address and
// multicast filter, the chip identification in the transmit configuration,
// command and reset, interrupt mask and status (write one to clear), PHY
// access through PHYAR (0x60) and, on the later chips, through the PHY OCP
// register (0xB8), the EPHY, ERI, OCP and MAC OCP windows, and the two
// descriptor rings with the ownership bit. Every register write and every
// write that reaches the PHY, EPHY, ERI or MAC OCP space is logged in order.
#pragma once

#include "devices/pci_nic_model.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devices::rtl8168 {

constexpr uint16_t kRealtekVendor = 0x10EC;
constexpr uint32_t kBarSize = 0x1000;

// What the model presents: the identification word of the transmit
// configuration (bits 20-23 and 26-30) and the register windows that chip family has.
struct Rtl8168Chip {
  const char* family;
  uint32_t idWord;
  bool ocpWindows;  // the PHY OCP and MAC OCP windows of the 8168g and later
};

machine::PciDeviceSpec pciSpec(uint16_t deviceId, uint8_t device, uint64_t bar0, uint8_t interruptLine);

class Rtl8168Model final : public PciNicModel {
 public:
  // One logged event. Kinds: 'W' register write (where = offset, width in
  // bytes), 'P' PHY register write (where = page << 8 | register), 'E' EPHY
  // write, 'R' ERI write (width = byte mask), 'M' MAC OCP write.
  struct Event {
    char kind;
    uint32_t where;
    uint32_t width;
    uint32_t value;
    std::string text() const;
  };

  Rtl8168Model(machine::Machine& machine, uint8_t device, const Rtl8168Chip& chip, net::Switch* wire,
               const uint8_t (&mac)[6]);
  ~Rtl8168Model() override;

  // One access of the register BAR as the bus makes it (1, 2 or 4 bytes).
  uint32_t read(uint32_t offset, unsigned width) { return uint32_t(readBar(offset, width)); }
  void write(uint32_t offset, unsigned width, uint32_t value) { writeBar(offset, width, value); }

  // The cable: a change raises the link-change status.
  void setLink(bool up);
  // Test hook, as a controller that hangs: the byte at offset always reads
  // with bits set (0 takes the hook away).
  void forceBits(uint32_t offset, uint8_t bits);
  std::vector<Event> log();
  void clearLog();
  uint16_t phyRegister(uint32_t page, uint32_t reg);
  // Sets a PHY register as the PHY's own state (not logged).
  void setPhyRegister(uint32_t page, uint32_t reg, uint16_t value);
  uint16_t ephyRegister(uint32_t reg);
  uint32_t eriRegister(uint32_t address);
  uint16_t macOcpRegister(uint32_t address);
  // The receive descriptor the next frame goes to.
  uint32_t receiveIndex();

 protected:
  uint64_t readBar(uint32_t offset, unsigned width) override;
  void writeBar(uint32_t offset, unsigned width, uint64_t value) override;
  uint32_t readLocked(uint32_t offset) override;
  void writeLocked(uint32_t offset, uint32_t value, Outbox& out) override;
  void receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) override;

 private:
  uint32_t get(uint32_t offset, unsigned width) const;
  void put(uint32_t offset, unsigned width, uint32_t value);
  uint64_t readValue(uint32_t offset, unsigned width);
  void writeValue(uint32_t offset, unsigned width, uint32_t value, Outbox& out);
  void resetLocked();
  void raise(uint16_t status, Outbox& out);
  void transmitLocked(Outbox& out);
  uint16_t phyRead(uint32_t page, uint32_t reg);
  void phyWrite(uint32_t page, uint32_t reg, uint16_t value);
  // A PHY OCP address as (page, register): the standard registers at 0xA400,
  // the rest at page << 4 + 2 (register - 16).
  void ocpToPhy(uint32_t address, uint32_t* page, uint32_t* reg) const;
  uint8_t phyStatusLocked() const;

  const Rtl8168Chip chip_;
  uint8_t file_[256] = {};
  std::map<uint32_t, uint16_t> phy_;  // page << 8 | register
  uint32_t mdioPage_ = 0;
  std::map<uint32_t, uint16_t> ephy_;
  std::map<uint32_t, uint32_t> eri_;
  std::map<uint32_t, uint16_t> macOcp_;
  std::map<uint32_t, uint32_t> ocp_;
  uint32_t txIndex_ = 0, rxIndex_ = 0;
  bool link_ = true;
  std::vector<Event> log_;
  std::map<uint32_t, uint8_t> forced_;
};

}  // namespace devices::rtl8168
