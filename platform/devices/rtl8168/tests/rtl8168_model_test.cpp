// The RTL8168 model's common registers checked against what the controller's
// public datasheet states: their values after reset, the read-only
// identification bits, the self-clearing reset, write-one-to-clear interrupt
// status, PHY access through PHYAR with its flag, and the descriptor rings
// with the ownership bit.
#include "devices/rtl8168/rtl8168_model.h"

#include "devices/little_endian.h"
#include "machine/machine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace devices::rtl8168 {
namespace {

// Exercises the model the way a driver would, through read() and write() with an offset and a
// width, and checks registers, guest memory and frames on the wire. The fixture builds a switch, a
// machine with one PCI function and the model, then attaches a station that records what it is
// sent. Checks follow each access directly, without waiting, so the tests count on the model
// having finished its work when write() or transmit() returns.
constexpr uint8_t kSlot = 3;
constexpr uint8_t kMac[6] = {0x00, 0xE0, 0x4C, 0x68, 0x00, 0x01};
const Rtl8168Chip kChip = {"8168e", 0x2C100000, false};

struct Station : net::SwitchPort {
  void deliver(const uint8_t* f, uint32_t n) override { frames.emplace_back(f, f + n); }
  std::vector<std::vector<uint8_t>> frames;
};

class Rtl8168ModelTest : public ::testing::Test {
 protected:
  static machine::MachineConfig config() {
    machine::MachineConfig c = machine::MachineConfig::standard(1, 0);
    c.pciDevices = {pciSpec(0x8168, kSlot, 0xF0000000, 19)};
    return c;
  }
  Rtl8168ModelTest() : machine_(config()), model_(machine_, kSlot, kChip, &wire_, kMac) {
    port_ = wire_.attach(&station_);
  }
  ~Rtl8168ModelTest() override { wire_.detach(port_); }

  uint8_t* at(uint64_t physical) { return static_cast<uint8_t*>(machine_.memory().toKernel(physical)); }

  // Members are built in declaration order, wire_ and machine_ before the model that is given
  // both, and destroyed in reverse, so the model goes before either.
  net::Switch wire_;
  machine::Machine machine_;
  Rtl8168Model model_;
  Station station_;
  int port_;
};

TEST_F(Rtl8168ModelTest, CommonRegistersReadAsTheDatasheetStatesAfterReset) {
  // Bit 4 asks for the reset; the ChipCmd row masks 0x1C, which covers this bit with both enable
  // bits, so a reset that never finished would fail there too.
  model_.write(0x37, 1, 0x10);
  struct Row {
    const char* name;
    uint32_t offset;
    unsigned width;
    uint32_t mask;
    uint32_t value;
  } rows[] = {
      {"IDR0-3: station address", 0x00, 4, 0xFFFFFFFF, 0x684CE000},
      {"IDR4-5", 0x04, 2, 0xFFFF, 0x0100},
      {"MAR0-3: multicast filter clear", 0x08, 4, 0xFFFFFFFF, 0},
      {"MAR4-7", 0x0C, 4, 0xFFFFFFFF, 0},
      {"ChipCmd: reset done, receiver and transmitter off", 0x37, 1, 0x1C, 0},
      {"IMR: all masked", 0x3C, 2, 0xFFFF, 0},
      {"ISR: nothing pending", 0x3E, 2, 0xFFFF, 0},
      {"TxConfig: hardware version bits", 0x40, 4, 0x7CF00000, 0x2C100000},
      {"PHYstatus: link, full duplex, 1000 Mbit/s", 0x6C, 1, 0x13, 0x13},
  };
  for (const Row& r : rows) EXPECT_EQ(model_.read(r.offset, r.width) & r.mask, r.value) << r.name;
}

TEST_F(Rtl8168ModelTest, VersionBitsAreReadOnlyAndTheRestOfTxConfigIsWritable) {
  // The version field is written as zero here and must still read 0x2C100000. The mask on the
  // writable bits, 0x0300F700, leaves out bit 11, which is checked by itself.
  model_.write(0x40, 4, 0x03000700);
  EXPECT_EQ(model_.read(0x40, 4) & 0x7CF00000u, 0x2C100000u);
  EXPECT_EQ(model_.read(0x40, 4) & 0x0300F700u, 0x03000700u);
  EXPECT_EQ(model_.read(0x40, 4) & 0x800u, 0x800u) << "bit 11: the transmitter is idle";
}

TEST_F(Rtl8168ModelTest, InterruptStatusClearsTheBitsWrittenAsOne) {
  model_.setLink(false);
  EXPECT_EQ(model_.read(0x3E, 2) & 0x20u, 0x20u) << "LinkChg";
  EXPECT_EQ(model_.read(0x6C, 1) & 0x02u, 0u);
  model_.write(0x3E, 2, 0x0001);
  EXPECT_EQ(model_.read(0x3E, 2) & 0x20u, 0x20u) << "a zero bit leaves its status";
  model_.write(0x3E, 2, 0x0020);
  EXPECT_EQ(model_.read(0x3E, 2), 0u);
}

TEST_F(Rtl8168ModelTest, PhyarWriteClearsTheFlagAndReadSetsItWithTheData) {
  model_.write(0x60, 4, 0x80000000 | 4u << 16 | 0x0DE1);
  EXPECT_EQ(model_.read(0x60, 4) & 0x80000000u, 0u) << "write complete";
  model_.write(0x60, 4, 4u << 16);
  // Register number in bits 16 and up, data in the low 16: the exact value is 0x80040DE1, what was
  // stored in register 4 plus the flag.
  EXPECT_EQ(model_.read(0x60, 4), 0x80000000u | 4u << 16 | 0x0DE1) << "read complete with the data";
  model_.write(0x60, 4, 1u << 16);
  EXPECT_EQ(model_.read(0x60, 4) & 0x0004u, 0x0004u) << "BMSR link status";
  model_.write(0x60, 4, 0x80000000 | 0x9200);
  model_.write(0x60, 4, 0);
  EXPECT_EQ(model_.read(0x60, 4) & 0x8000u, 0u) << "the PHY's reset bit clears itself";
}

TEST_F(Rtl8168ModelTest, DescriptorsChangeHandsThroughTheOwnershipBit) {
  const uint64_t ring = 0x200000, buffer = 0x210000, txRing = 0x220000, frame = 0x230000;
  std::memset(at(ring), 0, 32);
  store32(at(ring), 0x80000000 | 0x40000000 | 1536);  // owned, end of ring
  store64(at(ring + 8), buffer);
  model_.write(0xE4, 4, uint32_t(ring));
  model_.write(0xE8, 4, 0);
  model_.write(0x37, 1, 0x08);
  std::vector<uint8_t> f(60, 0x5A);
  std::memcpy(f.data(), kMac, 6);
  int peer = wire_.attach(&station_);
  wire_.transmit(peer, f.data(), uint32_t(f.size()));
  // 60 bytes plus a 4-byte CRC give 64, so the whole word is 0x70000040: ownership gone, end of
  // ring kept, first and last segment set.
  EXPECT_EQ(load32(at(ring)), 0x40000000u | 0x30000000u | 64u) << "handed back: one buffer, length with CRC";
  EXPECT_EQ(model_.read(0x3E, 2) & 1u, 1u) << "ROK";
  // End of ring on the only descriptor brings the model back to it, now without the ownership bit.
  wire_.transmit(peer, f.data(), uint32_t(f.size()));
  EXPECT_EQ(model_.framesDropped(), 1) << "the descriptor is the driver's now";
  EXPECT_EQ(model_.read(0x3E, 2) & 0x10u, 0x10u) << "RDU";
  wire_.detach(peer);

  std::memcpy(at(frame), f.data(), f.size());
  store32(at(txRing), 0x80000000 | 0x40000000 | 0x30000000 | 60);
  store32(at(txRing + 4), 0);
  store64(at(txRing + 8), frame);
  model_.write(0x20, 4, uint32_t(txRing));
  model_.write(0x24, 4, 0);
  model_.write(0x37, 1, 0x0C);
  // A difference is taken because the station may already hold frames from the receive half.
  const size_t before = station_.frames.size();
  model_.write(0x38, 1, 0x40);
  EXPECT_EQ(load32(at(txRing)) & 0x80000000u, 0u);
  EXPECT_EQ(station_.frames.size(), before + 1);
  EXPECT_EQ(model_.read(0x3E, 2) & 4u, 4u) << "TOK";
}

}  // namespace
}  // namespace devices::rtl8168
