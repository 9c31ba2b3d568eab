// The e1000 register model against the controllers' public register
// layout: every offset and bit below is written as the datasheets give it
// (82541/82547, 8257x and the ICH/PCH GbE flash documents), not taken from
// the model's own header, so a model that drifts from them fails here.
#include "devices/e1000/e1000_model.h"

#include "machine/device_windows.h"
#include "machine/machine.h"
#include "machine/mmio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace devices::e1000 {
namespace {

constexpr uint8_t kSlot = 5;
constexpr uint64_t kBar0Address = 0xF0000000, kBar1Address = 0xF0100000;
constexpr uint8_t kMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x33};

class E1000ModelTest : public ::testing::TestWithParam<const E1000Profile*> {
 protected:
  static machine::MachineConfig config(const E1000Profile& p) {
    machine::MachineConfig c = machine::MachineConfig::standard(1, 0);
    c.pciDevices = {pciSpec(p, kSlot, kBar0Address, kBar1Address, 19)};
    return c;
  }
  E1000ModelTest() : machine_(config(*GetParam())), model_(machine_, kSlot, *GetParam(), &wire_, kMac) {}

  const E1000Profile& profile() const { return *GetParam(); }
  uint32_t rd(uint32_t o) { return model_.readRegister(o); }
  void wr(uint32_t o, uint32_t v) { model_.writeRegister(o, v); }
  // MDIC: op in bits 27:26 (01 write, 10 read), PHY address 25:21, register 20:16.
  uint32_t mdic(uint32_t op, uint32_t address, uint32_t r, uint16_t data = 0) {
    wr(0x0020, op << 26 | address << 21 | r << 16 | data);
    return rd(0x0020);
  }
  // The GbE flash registers of BAR 1, through the bus as a driver reaches them.
  uint64_t flash(uint32_t offset, unsigned width) {
    uint64_t v = 0;
    EXPECT_TRUE(machine::DeviceWindows::read(flashView_ + offset, width, v));
    return v;
  }
  void flash(uint32_t offset, unsigned width, uint64_t value) {
    EXPECT_TRUE(machine::DeviceWindows::write(flashView_ + offset, width, value));
  }
  // One flash read cycle of count bytes at a linear flash address; false
  // when the cycle did not end or failed.
  bool flashRead(uint32_t address, uint32_t count, uint32_t& data) {
    flash(0x04, 2, 0x0007);                                // HSFSTS: clear FDONE, FCERR, AEL (write 1)
    flash(0x08, 4, address);                               // FADDR
    flash(0x06, 2, uint64_t(count - 1) << 8 | 0x0001);    // HSFCTL: FDBC, read cycle, FGO
    const uint16_t status = uint16_t(flash(0x04, 2));
    data = uint32_t(flash(0x10, 4));                       // FDATA0
    return (status & 0x0001) != 0 && (status & 0x0002) == 0;
  }

  void SetUp() override {
    if (profile().nvm == NvmKind::kChipsetFlash) {
      // Sunrise Point and later: the same registers at 0xE000 of BAR 0.
      flashView_ = static_cast<volatile uint8_t*>(
          profile().flashInBar0 ? machine::DeviceWindows::map(kBar0Address + 0xE000, 0x20)
                                : machine::DeviceWindows::map(kBar1Address, kFlashBarSize));
      ASSERT_NE(flashView_, nullptr);
    }
  }
  void TearDown() override {
    if (flashView_ != nullptr) machine::DeviceWindows::unmap(const_cast<uint8_t*>(flashView_));
  }

  net::Switch wire_;
  machine::Machine machine_;
  E1000Model model_;
  volatile uint8_t* flashView_ = nullptr;
};

TEST_P(E1000ModelTest, CommonRegistersAnswerAsTheDatasheetsDescribe) {
  const E1000Profile& p = profile();
  // CTRL (0x0000) bit 26 RST: a device reset that clears itself.
  wr(0x0000, 1u << 26);
  EXPECT_EQ(rd(0x0000) & (1u << 26), 0u);
  // RAL0/RAH0 (0x5400/0x5404) hold the NVM's address, RAH bit 31 address valid.
  EXPECT_EQ(rd(0x5400), 0x00211B02u);
  EXPECT_EQ(rd(0x5404), 0x80003300u);
  // STATUS (0x0008) bit 19 GIO master enable, cleared by CTRL bit 2.
  EXPECT_NE(rd(0x0008) & (1u << 19), 0u);
  wr(0x0000, 1u << 2);
  EXPECT_EQ(rd(0x0008) & (1u << 19), 0u);
  wr(0x0000, 0);
  // EECD (0x0010): bit 6 request grants bit 7; bit 13 the SPI-type strap.
  wr(0x0010, 1u << 6);
  EXPECT_NE(rd(0x0010) & (1u << 7), 0u);
  wr(0x0010, 0);
  EXPECT_EQ(rd(0x0010) & (1u << 7), 0u);
  EXPECT_EQ((rd(0x0010) & (1u << 13)) != 0, p.nvm == NvmKind::kSpiEeprom);
  // EERD (0x0014) on the 8257x: start bit 0, done bit 1, word address from
  // bit 2, data in bits 31:16.
  if (p.nvm == NvmKind::kReadRegister) {
    wr(0x0014, 2u << 2 | 1);
    const uint32_t eerd = rd(0x0014);
    EXPECT_NE(eerd & 2, 0u);
    EXPECT_EQ(eerd >> 16, 0x3300u);
  }
  // ICS (0x00C8) sets causes in ICR (0x00C0), which a read clears; IMS
  // (0x00D0) reads the mask that IMC (0x00D8) clears.
  wr(0x00C8, 0x80);
  EXPECT_EQ(rd(0x00C0) & 0x80, 0x80u);
  EXPECT_EQ(rd(0x00C0) & 0x80, 0u);
  wr(0x00D0, 0x85);
  EXPECT_EQ(rd(0x00D0), 0x85u);
  wr(0x00D8, 0x05);
  EXPECT_EQ(rd(0x00D0), 0x80u);
  // Statistics clear on read: GPRC at 0x4074.
  EXPECT_EQ(rd(0x4074), 0u);
  // SWSM (0x5B50) bit 0 SMBI: the read that finds it clear sets it.
  EXPECT_EQ(rd(0x5B50) & 1, 0u);
  EXPECT_EQ(rd(0x5B50) & 1, 1u);
  wr(0x5B50, 0);
  EXPECT_EQ(rd(0x5B50) & 1, 0u);
  // FWSM (0x5B54): bit 6 PHY reset allowed, bit 15 firmware valid.
  EXPECT_NE(rd(0x5B54) & (1u << 6), 0u);
  EXPECT_EQ((rd(0x5B54) & (1u << 15)) != 0, p.firmwareValid);
}

TEST_P(E1000ModelTest, PhyAnswersItsIdBehindMdicAndLinksOncePowered) {
  const E1000Profile& p = profile();
  if (p.ultraLowPower) {
    // In ULP the PHY does not answer until firmware is told to leave it
    // (SWSM bit 12), or, without firmware, until software power-cycles it
    // through LANPHYPC (CTRL bit 16 override, bit 17 value low); FWSM bit
    // 10 then clears.
    EXPECT_NE(mdic(2, 2, 2) & (1u << 30), 0u);
    EXPECT_NE(rd(0x5B54) & (1u << 10), 0u);
    if (p.firmwareValid) {
      wr(0x5B50, 1u << 12);
    } else {
      wr(0x5B50, 1u << 12);
      EXPECT_NE(mdic(2, 2, 2) & (1u << 30), 0u) << "no firmware to answer the request";
      wr(0x0000, 1u << 16);
      wr(0x0000, 0);
    }
    EXPECT_EQ(rd(0x5B54) & (1u << 10), 0u);
  }
  // MDIC bit 28 ready, bit 30 error; PHY registers 2 and 3 the identifier.
  const uint32_t address = p.phyBus == PhyBus::kHv ? 2 : 1;
  uint32_t m = mdic(2, address, 2);
  EXPECT_NE(m & (1u << 28), 0u);
  EXPECT_EQ(m & (1u << 30), 0u);
  EXPECT_EQ(uint16_t(m), uint16_t(p.phyId >> 16));
  EXPECT_EQ(uint16_t(mdic(2, address, 3)), uint16_t(p.phyId));
  EXPECT_NE(mdic(2, 3, 2) & (1u << 30), 0u) << "no PHY at address 3";
  // Powered down at power-on: no link until register 0 bit 11 clears.
  EXPECT_EQ(rd(0x0008) & 2, 0u);
  EXPECT_EQ(mdic(2, address, 1) & 4, 0u);
  const uint16_t control = uint16_t(mdic(2, address, 0));
  EXPECT_NE(control & 0x0800, 0);
  mdic(1, address, 0, uint16_t(control & ~0x0800));
  EXPECT_NE(mdic(2, address, 1) & 4, 0u) << "register 1 bit 2 link status";
  // STATUS bit 1 link up, bits 7:6 = 10b 1000 Mbit/s, bit 0 full duplex.
  EXPECT_EQ(rd(0x0008) & 0xC3, 0x83u);
  // The IGP PHYs take the whole register number in register 31 (page select).
  if (p.phyBus == PhyBus::kIgp) {
    mdic(1, 1, 31, 0x2F5B);
    mdic(1, 1, 0x1B, 0x0003);
    mdic(1, 1, 31, 0x0010);
    EXPECT_EQ(model_.phyRegister(0x2F5B), 0x0003);
  }
  // The HV PHYs page from 768 on at address 1 (page 769 selected as 0x6020).
  if (p.phyBus == PhyBus::kHv) {
    mdic(1, 1, 31, 0x6020);
    mdic(1, 1, 17, 0x00AA);
    EXPECT_EQ(model_.phyRegister(0x6031), 0x00AA);
  }
}

// HV PHYs reach pages 1-767 at PHY address 2 through an address/data
// pair: registers 29/30 on the PHY of id 0x004DD04x, 16/17 on
// the others, whose 29 and 30 are plain registers.
TEST_P(E1000ModelTest, HvPhyReachesLowPagesThroughItsAddressDataPair) {
  const E1000Profile& p = profile();
  if (p.phyBus != PhyBus::kHv) GTEST_SKIP() << "no HV PHY";
  if (p.ultraLowPower) {
    // Leave ULP: the PHY answers.
    wr(0x5B50, 1u << 12);
    wr(0x0000, 1u << 16);
    wr(0x0000, 0);
  }
  const bool pairAt29 = (p.phyId & 0xFFFFFFF0) == 0x004DD040;
  const uint32_t addressReg = pairAt29 ? 29 : 16, dataReg = pairAt29 ? 30 : 17;
  const uint32_t plainReg = pairAt29 ? 16 : 29;
  mdic(1, 2, addressReg, 0x21);
  mdic(1, 2, dataReg, 0xBEEF);
  mdic(1, 2, plainReg, 0x1234);
  mdic(1, 2, addressReg, 0x22);
  EXPECT_NE(uint16_t(mdic(2, 2, dataReg)), 0xBEEF) << "another address, another register";
  mdic(1, 2, addressReg, 0x21);
  EXPECT_EQ(uint16_t(mdic(2, 2, dataReg)), 0xBEEF);
  EXPECT_EQ(uint16_t(mdic(2, 2, plainReg)), 0x1234) << "outside the pair a register of its own";
}

TEST_P(E1000ModelTest, GbeFlashRegionHoldsTheAddressInTheBankThatSignatureOrEecdNames) {
  const E1000Profile& p = profile();
  if (p.nvm != NvmKind::kChipsetFlash) GTEST_SKIP() << "no chipset flash";
  // GFPREG (0x00): region base sector in bits 12:0, limit in bits 28:16;
  // from Sunrise Point on the region starts at 0 and the strap register
  // 0x000C gives the bank in words, ((bits 5:1) + 1) x 1024.
  uint32_t base = 0, bankBytes = 0;
  if (p.flashInBar0) {
    bankBytes = 2 * (((rd(0x000C) >> 1) & 0x1F) + 1) * 1024;
  } else {
    const uint32_t region = uint32_t(flash(0x00, 4));
    const uint32_t limit = ((region >> 16) & 0x1FFF) * 4096 + 4096;
    base = (region & 0x1FFF) * 4096;
    ASSERT_GT(limit, base);
    bankBytes = (limit - base) / 2;
  }
  // HSFSTS (0x04) bit 14 FDV: the flash descriptor is valid.
  EXPECT_NE(flash(0x04, 2) & 0x4000, 0u);
  for (uint32_t bank = 0; bank < 2; ++bank) {
    SCOPED_TRACE(bank);
    uint32_t data = 0;
    // Word 0x13's high byte (byte 0x27): bits 7:6 = 10b mark the valid bank.
    ASSERT_TRUE(flashRead(base + bank * bankBytes + 0x27, 1, data));
    // ICH8/9 name the bank in EECD bits 9:8 (both set) and bit 22; their
    // stale bank may still carry a signature.
    const bool eecdNamesBank = (rd(0x0010) & 0x300) == 0x300;
    EXPECT_EQ(((data >> 6) & 3) == 2, bank == p.flashBank || eecdNamesBank);
    if (eecdNamesBank) EXPECT_EQ((rd(0x0010) >> 22) & 1, uint32_t(p.flashBank));
    ASSERT_TRUE(flashRead(base + bank * bankBytes, 2, data));
    EXPECT_EQ(data == 0x1B02, bank == p.flashBank) << "the address is in the valid bank";
  }
  uint32_t data = 0;
  EXPECT_FALSE(flashRead(0xFFFFF0, 2, data)) << "FCERR past the part";
  // A stalled part: FGO starts a cycle (SCIP, bit 5) that never sets FDONE.
  model_.stallFlash(true);
  EXPECT_FALSE(flashRead(base, 2, data));
  EXPECT_NE(flash(0x04, 2) & 0x0020, 0u);
}

TEST_P(E1000ModelTest, SpiEepromAnswersThroughEecd) {
  const E1000Profile& p = profile();
  if (p.nvm != NvmKind::kSpiEeprom) GTEST_SKIP() << "no SPI EEPROM";
  // EECD bits: 0 SK, 1 CS (high deselects), 2 DI, 3 DO; bit 10 16 address bits.
  const unsigned addressBits = (rd(0x0010) & (1u << 10)) ? 16 : 8;
  uint32_t pins = 0;
  auto set = [&](uint32_t v) { wr(0x0010, pins = v); };
  auto out = [&](uint32_t value, unsigned bits) {
    for (int b = int(bits) - 1; b >= 0; --b) {
      set(((value >> b) & 1) ? pins | 4 : pins & ~4u);
      set(pins | 1);
      set(pins & ~1u);
    }
  };
  auto in = [&](unsigned bits) {
    uint32_t v = 0;
    for (unsigned i = 0; i < bits; ++i) {
      set(pins | 1);
      v = v << 1 | ((rd(0x0010) >> 3) & 1);
      set(pins & ~1u);
    }
    return v;
  };
  set(2);
  set(0);
  out(0x03, 8);              // READ
  out(2 * 18, addressBits);  // word 18: the size word
  const uint32_t raw = in(16);
  EXPECT_EQ(uint16_t(raw >> 8 | raw << 8), 0x0400) << "bits 12:10 = 1: 256 words";
  set(2);
}

INSTANTIATE_TEST_SUITE_P(Profiles, E1000ModelTest, ::testing::ValuesIn(allProfiles()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace devices::e1000
