// The igb register model driven register by register, as a driver would, on a
// simulated PC whose physical memory holds the rings.
#include "devices/igb/igb_model.h"

#include "machine/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace devices::igb {
namespace {

constexpr uint8_t kSlot = 3;
constexpr uint8_t kMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x31};

// Keeps a copy of what the switch hands it, so a test can look at the bytes after the transmitting
// call has returned.
struct Station : net::SwitchPort {
  void deliver(const uint8_t* f, uint32_t n) override { frames.emplace_back(f, f + n); }
  std::vector<std::vector<uint8_t>> frames;
};

// Runs each TEST_P below once per profile in the suite instantiation. The constructor builds the
// machine's PCI device and the model from that same profile and slot, so the two agree.
class IgbModelTest : public ::testing::TestWithParam<const IgbProfile*> {
 protected:
  static machine::MachineConfig config(const IgbProfile& p) {
    machine::MachineConfig c = machine::MachineConfig::standard(1, 0);
    c.pciDevices = {pciSpec(p, kSlot, 0xF0000000, 0xF0100000, 19)};
    return c;
  }
  IgbModelTest() : machine_(config(*GetParam())), model_(machine_, kSlot, *GetParam(), &wire_, kMac) {
    stationPort_ = wire_.attach(&station_);
  }
  ~IgbModelTest() override { wire_.detach(stationPort_); }

  uint32_t rd(uint32_t o) { return model_.readRegister(o); }
  void wr(uint32_t o, uint32_t v) { model_.writeRegister(o, v); }
  // One PHY access at address 1 (bits 21 up), register r (bits 16 up), data in the low half. MDIC
  // is read once straight after the write, with no polling, so the access must finish within the
  // write. True needs ready set and error clear; a read overwrites *v either way.
  bool mdic(bool write, uint32_t r, uint16_t* v) {
    wr(kMdic, (write ? kMdicOpWrite : kMdicOpRead) | 1u << 21 | r << 16 | (write ? *v : 0));
    const uint32_t m = rd(kMdic);
    if (!write) *v = uint16_t(m);
    return (m & kMdicReady) && !(m & kMdicError);
  }
  // Turns a guest physical address into a host pointer, so tests fill rings and buffers directly,
  // as a driver's memory writes would.
  uint8_t* at(uint64_t physical) { return static_cast<uint8_t*>(machine_.memory().toKernel(physical)); }

  // The order matters: the model is built from the wire and the machine, so both are declared
  // before it and destroyed after it. The destructor body detaches the station while it and the
  // wire still exist.
  net::Switch wire_;
  machine::Machine machine_;
  IgbModel model_;
  Station station_;
  int stationPort_;
};

TEST_P(IgbModelTest, ResetLoadsTheAddressAndNvmWordsAndReportsAutoReadDone) {
  wr(kCtrl, kCtrlReset);
  EXPECT_TRUE(rd(kEecd) & kEecdAutoReadDone);
  // The address bytes are packed little-endian: 02 1B 21 00 make 0x00211B02, and the last two, 00
  // 31, make 0x3100 beside the valid bit.
  EXPECT_EQ(rd(kRal0), 0x00211B02u);
  EXPECT_EQ(rd(kRah0), 0x3100u | kRahValid);
  // Asks for NVM word 1: the word number starts at bit 2 and the data comes back in the upper
  // half. Word 1 holds address bytes 21 00, hence 0x0021.
  wr(kEerd, 1 << 2 | kEerdStart);
  EXPECT_EQ(rd(kEerd) >> 16, 0x0021u);
  EXPECT_TRUE(rd(kEerd) & kEerdDone);
  wr(kCtrl, kCtrlMasterDisable);
  EXPECT_FALSE(rd(kStatus) & kStatusMasterEnable) << "bus mastering stops";
}

TEST_P(IgbModelTest, PhyBehindMdicAnswersItsIdAndLinksOnlyWhenPoweredWithAPartner) {
  const IgbProfile& p = *GetParam();
  uint16_t v = 0;
  ASSERT_TRUE(mdic(false, kPhyId1, &v));
  EXPECT_EQ(v, uint16_t(p.phyId >> 16));
  ASSERT_TRUE(mdic(false, kPhyId2, &v));
  EXPECT_EQ(v, uint16_t(p.phyId));
  EXPECT_FALSE(rd(kStatus) & kStatusLu) << "the PHY starts powered down";
  ASSERT_TRUE(mdic(false, kPhyControl, &v));
  // Clears the power-down bit alone and writes the rest of the control register back as read.
  v = uint16_t(v & ~kPhyControlPowerDown);
  ASSERT_TRUE(mdic(true, kPhyControl, &v));
  EXPECT_TRUE(rd(kStatus) & kStatusLu);
  EXPECT_EQ(rd(kStatus) & (kStatusSpeed1000 | kStatusFd), kStatusSpeed1000 | kStatusFd);
  EXPECT_EQ(rd(kIcr) & kIcrLsc, kIcrLsc) << "the link change is a cause";
  model_.setPartner(false);
  EXPECT_FALSE(rd(kStatus) & kStatusLu);
  ASSERT_TRUE(mdic(false, kPhyStatus, &v));
  EXPECT_FALSE(v & kPhyStatusAutoNegDone);
  // Another address on the bus answers with the error bit.
  wr(kMdic, kMdicOpRead | 2u << 21 | 2u << 16);
  EXPECT_EQ(rd(kMdic) & (kMdicReady | kMdicError), kMdicReady | kMdicError);
}

// SMBI is taken by the read that finds it free; a firmware that holds SWESMBI
// or its SW_FW_SYNC bits keeps software out until it lets go.
TEST_P(IgbModelTest, SemaphoresWithAFirmwareHolder) {
  EXPECT_EQ(rd(kSwsm) & kSwsmSmbi, 0u);
  EXPECT_EQ(rd(kSwsm) & kSwsmSmbi, kSwsmSmbi) << "the first read took it";
  // The read returns SMBI still held, so this write keeps it and adds SWESMBI. The zero written
  // afterwards gives both up.
  wr(kSwsm, rd(kSwsm) | kSwsmSwesmbi);
  EXPECT_TRUE(rd(kSwsm) & kSwsmSwesmbi);
  wr(kSwsm, 0);
  model_.holdFirmwareSemaphore(true);
  (void)rd(kSwsm);
  // SWESMBI is asked for with SMBI already taken, so the refusal can come from the firmware holder
  // alone.
  wr(kSwsm, kSwsmSmbi | kSwsmSwesmbi);
  EXPECT_FALSE(rd(kSwsm) & kSwsmSwesmbi) << "firmware holds it";
  model_.holdFirmwareSemaphore(false);
  wr(kSwsm, 0);
  model_.holdFirmwareSync(2);
  EXPECT_EQ(rd(kSwFwSync), 2u << 16);
  // Tries to set the whole upper half; the read must give 0x00020001, firmware's 2 above and
  // software's 1 below.
  wr(kSwFwSync, 0xFFFF0001);
  EXPECT_EQ(rd(kSwFwSync), (2u << 16) | 1) << "software cannot write firmware's half";
  model_.releaseFirmwareSync();
  EXPECT_EQ(rd(kSwFwSync), 1u);
}

// Receive with the time-stamp header: 80 bytes written for a 64-byte frame,
// the stamp in front of it; the vector masks itself until EIMS sets it again.
TEST_P(IgbModelTest, ReceiveWritesTheStampHeaderAndAutoMasksTheVector) {
  // Eight 16-byte descriptors fill 128 bytes at ring; the four receive buffers start at buffer,
  // 0x1000 apart.
  constexpr uint64_t ring = 0x200000, buffer = 0x210000;
  uint16_t v = 0;
  ASSERT_TRUE(mdic(false, kPhyControl, &v));
  v = uint16_t(v & ~kPhyControlPowerDown);
  ASSERT_TRUE(mdic(true, kPhyControl, &v));
  (void)rd(kIcr);
  wr(kRdbal, uint32_t(ring));
  wr(kRdbah, 0);
  wr(kRdlen, 8 * 16);
  wr(kSrrctl, 0x02000000 | kSrrctlTimestamp);
  wr(kTsyncRxCtl, 0x18);
  wr(kIvar0, 0x8180);
  wr(kEiam, 0x8000FFFF);
  wr(kRxdctl, 0x02010808);
  std::memset(at(ring), 0, 128);
  // Puts a buffer address into the first 8 bytes of descriptors 0 to 3. The temporary behind the
  // reference lives to the end of the full expression, so memcpy still reads a live value.
  for (int i = 0; i < 4; ++i) std::memcpy(at(ring + 16 * i), &(const uint64_t&)(uint64_t(buffer + 0x1000 * i)), 8);
  // Tail 4 hands over descriptors 0 to 3, after their addresses are in place. Four accepted frames
  // use them up, which is why the fifth one below counts as missed.
  wr(kRdt, 4);
  wr(kRctl, kRctlEn | kRctlBam);
  wr(kEims, 0x80000003);
  std::vector<uint8_t> frame(64, 0x5A);
  std::memcpy(frame.data(), kMac, 6);
  // Interrupts are counted relative to this value, so messages sent during the setup do not
  // matter.
  const int before = model_.interruptsSent();
  model_.deliver(frame.data(), 64);
  uint32_t status, length;
  std::memcpy(&status, at(ring + 8), 4);
  std::memcpy(&length, at(ring + 12), 4);
  EXPECT_EQ(status & (kRxdDone | kRxdTimestampInPacket), kRxdDone | kRxdTimestampInPacket);
  // 16 bytes of stamp header and the 64 of the frame; the frame itself therefore starts at buffer
  // + 16.
  EXPECT_EQ(length & 0xFFFF, 80u);
  EXPECT_EQ(std::memcmp(at(buffer + 16), frame.data(), 64), 0);
  EXPECT_EQ(model_.interruptsSent(), before + 1);
  EXPECT_EQ(model_.autoMasked(), 1);
  EXPECT_EQ(model_.peek(kEims) & 1, 0u) << "the receive vector masked itself";
  model_.deliver(frame.data(), 64);
  EXPECT_EQ(model_.interruptsSent(), before + 1) << "no interrupt while masked";
  EXPECT_EQ(rd(kEicr) & 1, 1u);
  // A third frame makes sure a cause is pending at the EIMS write, whatever the EICR read above
  // left behind.
  model_.deliver(frame.data(), 64);
  wr(kEims, 1);
  EXPECT_EQ(model_.interruptsSent(), before + 2) << "re-arming with a cause pending interrupts at once";
  EXPECT_EQ(model_.autoMasked(), 2);
  // A frame for another station is filtered; one with no descriptor left is missed.
  frame[5] ^= 1;
  // The flipped bit turns the last address byte from 0x31 into 0x30, so the station filter no
  // longer matches and the count stays at three.
  model_.deliver(frame.data(), 64);
  EXPECT_EQ(model_.framesReceived(), 3);
  frame[5] ^= 1;
  // Takes the fourth and last descriptor; the next frame finds none and goes to the missed count.
  model_.deliver(frame.data(), 64);
  model_.deliver(frame.data(), 64);
  EXPECT_EQ(rd(kMpc), 1u);
  EXPECT_EQ(rd(kMpc), 0u) << "statistics clear on read";
}

// Transmit: the context's header lengths place the IPv4 checksum; the done
// bit comes back for descriptors that ask for status.
TEST_P(IgbModelTest, TransmitInsertsTheIpChecksumWhereTheContextSays) {
  constexpr uint64_t ring = 0x300000, buffer = 0x310000;
  std::memset(at(ring), 0, 64);
  // The first word is 14 << 9 | 20: 14 bytes of Ethernet header, then 20 of IPv4 header, the same
  // span the sum below walks.
  const uint32_t context[4] = {0x00001C14, 0, 0x20200400, 0x00000800};
  std::memcpy(at(ring), context, 16);
  std::vector<uint8_t> f(60, 0);
  std::memset(f.data(), 0xFF, 6);
  // A minimal IPv4 header: EtherType 0x0800, version 4 with five header words, total length 46 (60
  // less the Ethernet header), TTL 64, protocol 17. Checksum bytes 24 and 25 stay zero for the
  // device to fill.
  f[12] = 0x08, f[14] = 0x45, f[16] = 0, f[17] = 46, f[22] = 64, f[23] = 17;
  std::memcpy(at(buffer), f.data(), f.size());
  const uint64_t address = buffer;
  std::memcpy(at(ring + 16), &address, 8);
  const uint32_t data[2] = {0x2B300000u | 60, 0x180u | 60u << 14};
  std::memcpy(at(ring + 24), data, 8);
  wr(kTdbal, uint32_t(ring));
  wr(kTdlen, 4 * 16);
  wr(kTxdctl, 0x02010108);
  wr(kTctl, kTctlEn);
  // Tail 2 covers the context and the data descriptor. The frame must have reached the station
  // when this write returns, since nothing waits for it.
  wr(kTdt, 2);
  ASSERT_EQ(station_.frames.size(), 1u);
  const auto& sent = station_.frames[0];
  uint32_t sum = 0;
  // Adds the ten big-endian words of the header, the inserted checksum included. Once the carries
  // are folded in, a right checksum gives 0xFFFF.
  for (int i = 0; i < 20; i += 2) sum += uint32_t(sent[14 + i]) << 8 | sent[15 + i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu) << "the header sums to all ones";
  uint32_t done;
  // The status word of descriptor 1: 16 bytes for the context, then 12 into the data descriptor.
  std::memcpy(&done, at(ring + 28), 4);
  EXPECT_TRUE(done & kTxdDone);
  EXPECT_EQ(rd(kTdh), 2u);
  EXPECT_EQ(rd(kBptc), 1u);
}

// The profile's name becomes the test name's suffix, so it must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Profiles, IgbModelTest, ::testing::Values(&i210Profile(), &i350Profile()),
                         [](const auto& info) { return std::string(info.param->name); });

const IgbProfile* profileNamed(const char* name) {
  for (const IgbProfile* p : allProfiles()) {
    // Compared as std::string; two const char pointers would compare addresses, not text.
    if (std::string(p->name) == name) return p;
  }
  return nullptr;
}

// The variants' NVM and PHY buses: the SPI EEPROM answers through EECD's
// pins (bit 10 set: 16 address bits), and the SGMII PHY only at the external
// MDIO address MDICNFG names (bit 31 external, bits 25:21 the address).
class IgbVariantTest : public ::testing::Test {
 protected:
  static machine::MachineConfig config(const IgbProfile& p) {
    machine::MachineConfig c = machine::MachineConfig::standard(1, 0);
    c.pciDevices = {pciSpec(p, kSlot, 0xF0000000, 0xF0100000, 19)};
    return c;
  }
  explicit IgbVariantTest(const char* name)
      : profile_(*profileNamed(name)), machine_(config(profile_)), model_(machine_, kSlot, profile_, &wire_, kMac) {}
  uint32_t rd(uint32_t o) { return model_.readRegister(o); }
  void wr(uint32_t o, uint32_t v) { model_.writeRegister(o, v); }

  // Declared first because the machine and the model are both initialised from it.
  const IgbProfile& profile_;
  net::Switch wire_;
  machine::Machine machine_;
  IgbModel model_;
};

class IgbSpiEepromTest : public IgbVariantTest {
 protected:
  IgbSpiEepromTest() : IgbVariantTest("I350_SPI_EEPROM") {}
};

TEST_F(IgbSpiEepromTest, ReadsTheAddressWordsBitByBitThroughEecd) {
  EXPECT_EQ((rd(kEecd) >> 11) & 0xF, 9u) << "2^(9 + 6) words";
  EXPECT_NE(rd(kEecd) & (1u << 10), 0u) << "16 address bits";
  // The pins as last written: bit 0 clock, bit 1 deselect when high, bit 2 data to the EEPROM. Its
  // answer is read from bit 3. Keeping them here avoids writing back EECD's other fields.
  uint32_t pins = 0;
  auto set = [&](uint32_t v) { wr(kEecd, pins = v); };
  // Shifts out the highest bit first, with the data pin set before the clock rises.
  auto out = [&](uint32_t value, int bits) {
    for (int b = bits - 1; b >= 0; --b) {
      set(((value >> b) & 1) ? pins | 4 : pins & ~4u);
      set(pins | 1);
      set(pins & ~1u);
    }
  };
  // Samples each bit while the clock is high and shifts it in from the right, so the first bit
  // ends up highest.
  auto in = [&](int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
      set(pins | 1);
      v = v << 1 | ((rd(kEecd) >> 3) & 1);
      set(pins & ~1u);
    }
    return v;
  };
  set(2);  // deselected
  set(0);
  // The SPI READ instruction, then a 16-bit address of 0. The EEPROM goes on to the next byte by
  // itself, so the three words need no further command.
  out(0x03, 8);
  out(0, 16);
  for (int w = 0; w < 3; ++w) {
    const uint32_t raw = in(16);
    // The low byte of a word arrives first: word 0 comes in as 0x021B and is swapped to 0x1B02
    // before the comparison.
    EXPECT_EQ(uint16_t(raw >> 8 | raw << 8), uint16_t(kMac[2 * w] | kMac[2 * w + 1] << 8)) << "word " << w;
  }
  set(2);
}

class IgbSgmiiMdioTest : public IgbVariantTest {
 protected:
  IgbSgmiiMdioTest() : IgbVariantTest("I350_SGMII_MDIO") {}
};

TEST_F(IgbSgmiiMdioTest, ThePhyAnswersOnlyAtTheExternalAddress) {
  EXPECT_EQ(rd(kCtrlExt) & kCtrlExtLinkModeMask, 0x800000u) << "SGMII";
  EXPECT_EQ(rd(kMdicnfg), 0x80000000u | 5u << 21);
  // Address 5 is the one MDICNFG just reported.
  wr(kMdic, kMdicOpRead | 5u << 21 | uint32_t(kPhyId1) << 16);
  EXPECT_EQ(rd(kMdic) & (kMdicReady | kMdicError), kMdicReady);
  EXPECT_EQ(uint16_t(rd(kMdic)), uint16_t(profile_.phyId >> 16));
  wr(kMdic, kMdicOpRead | 1u << 21 | uint32_t(kPhyId1) << 16);
  EXPECT_NE(rd(kMdic) & kMdicError, 0u) << "no internal PHY at address 1";
}

}  // namespace
}  // namespace devices::igb
