// The registers that the igb family shares with the 82574L, checked by one
// contract that runs against our igb model and against QEMU's e1000e (an
// 82574L written by others from the datasheets) over qtest: if our model
// drifts from how such a controller behaves where the two agree, the QEMU
// run shows it.
#include "devices/igb/igb_model.h"

#include "machine/machine.h"
#include "machine/pci.h"
#include "qemu/qemu_pci.h"
#include "qemu/qtest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace devices::igb {
namespace {

constexpr uint8_t kSlot = 3;
constexpr uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x31, 0x00, 0x07};

// Offsets and bits with the same meaning on both controllers.
constexpr uint32_t kCtrlOffset = 0x0000, kEecdOffset = 0x0010, kEerdOffset = 0x0014, kMdicOffset = 0x0020,
                   kIcrOffset = 0x00C0, kIcsOffset = 0x00C8, kImsOffset = 0x00D0, kImcOffset = 0x00D8,
                   kRctlOffset = 0x0100, kGprcOffset = 0x4074, kMtaOffset = 0x5200, kRalOffset = 0x5400,
                   kRahOffset = 0x5404;
constexpr uint32_t kReset = 1u << 26, kAutoReadDone = 1u << 9, kEerdStartBit = 1, kEerdDoneBit = 1u << 1,
                   kMdicReadOp = 2u << 26, kMdicReadyBit = 1u << 28, kMdicErrorBit = 1u << 30,
                   kLinkStatusChange = 1u << 2, kAddressValid = 1u << 31;

// One register window, whoever answers it.
struct Registers {
  std::function<uint32_t(uint32_t)> read;
  std::function<void(uint32_t, uint32_t)> write;
  // Polls until condition holds on the register's value (bounded).
  bool until(uint32_t offset, const std::function<bool(uint32_t)>& condition) {
    for (int i = 0; i < 200; ++i) {
      if (condition(read(offset))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// The contract, step by step; phyIdHigh is PHY register 2 of the part.
void checkContract(Registers& r, uint16_t phyIdHigh) {
  SCOPED_TRACE("shared register contract");
  // Reset: the bit clears itself and the NVM auto-read completes.
  r.write(kCtrlOffset, r.read(kCtrlOffset) | kReset);
  EXPECT_TRUE(r.until(kCtrlOffset, [](uint32_t v) { return (v & kReset) == 0; })) << "reset clears itself";
  EXPECT_TRUE(r.until(kEecdOffset, [](uint32_t v) { return (v & kAutoReadDone) != 0; })) << "auto-read done";

  // The station address from the NVM sits in receive address 0, marked valid.
  EXPECT_EQ(r.read(kRalOffset), uint32_t(kMac[0] | kMac[1] << 8 | kMac[2] << 16 | uint32_t(kMac[3]) << 24));
  EXPECT_EQ(r.read(kRahOffset), uint32_t(kMac[4] | kMac[5] << 8) | kAddressValid);

  // EERD: the address in bits 2 and up, done in bit 1, the word on top.
  for (uint32_t word = 0; word < 3; ++word) {
    r.write(kEerdOffset, word << 2 | kEerdStartBit);
    uint32_t v = 0;
    EXPECT_TRUE(r.until(kEerdOffset, [&](uint32_t x) { return (v = x) & kEerdDoneBit; }));
    EXPECT_EQ(v >> 16, uint32_t(kMac[2 * word] | kMac[2 * word + 1] << 8)) << "NVM word " << word;
  }

  // MDIC: PHY 1 answers its id with the ready bit; another address errs.
  r.write(kMdicOffset, kMdicReadOp | 1u << 21 | 2u << 16);
  uint32_t m = 0;
  EXPECT_TRUE(r.until(kMdicOffset, [&](uint32_t x) { return (m = x) & kMdicReadyBit; }));
  EXPECT_EQ(m & kMdicErrorBit, 0u);
  EXPECT_EQ(uint16_t(m), phyIdHigh);
  r.write(kMdicOffset, kMdicReadOp | 2u << 21 | 2u << 16);
  EXPECT_TRUE(r.until(kMdicOffset, [&](uint32_t x) { return (m = x) & kMdicReadyBit; }));
  EXPECT_NE(m & kMdicErrorBit, 0u) << "no PHY at address 2";

  // Interrupt mask: set by IMS, cleared by IMC, read back in IMS.
  r.write(kImcOffset, 0xFFFFFFFF);
  EXPECT_EQ(r.read(kImsOffset), 0u);
  r.write(kImsOffset, kLinkStatusChange);
  EXPECT_EQ(r.read(kImsOffset), kLinkStatusChange);
  r.write(kImcOffset, kLinkStatusChange);
  EXPECT_EQ(r.read(kImsOffset), 0u);

  // A cause set through ICS shows in ICR, and the read clears it.
  (void)r.read(kIcrOffset);
  r.write(kIcsOffset, kLinkStatusChange);
  EXPECT_NE(r.read(kIcrOffset) & kLinkStatusChange, 0u);
  EXPECT_EQ(r.read(kIcrOffset) & kLinkStatusChange, 0u) << "read to clear";

  // Plain storage: the multicast table and receive control.
  r.write(kMtaOffset + 5 * 4, 0x00800001);
  EXPECT_EQ(r.read(kMtaOffset + 5 * 4), 0x00800001u);
  r.write(kRctlOffset, 0x00008002);  // enable, accept broadcast
  EXPECT_EQ(r.read(kRctlOffset) & 0x00008002u, 0x00008002u);
  r.write(kRctlOffset, 0);

  // Statistics start at zero and clear on read.
  EXPECT_EQ(r.read(kGprcOffset), 0u);
}

TEST(IgbContract, OurModel) {
  for (const IgbProfile* p : {&i210Profile(), &i350Profile()}) {
    SCOPED_TRACE(p->name);
    machine::MachineConfig c = machine::MachineConfig::standard(1, 0);
    c.pciDevices = {pciSpec(*p, kSlot, 0xF0000000, 0xF0100000, 19)};
    machine::Machine machine(c);
    IgbModel model(machine, kSlot, *p, nullptr, kMac);
    Registers r{[&](uint32_t o) { return model.readRegister(o); },
                [&](uint32_t o, uint32_t v) { model.writeRegister(o, v); }};
    checkContract(r, uint16_t(p->phyId >> 16));
  }
}

TEST(IgbContract, QemuE1000e) {
  machine::Machine machine(machine::MachineConfig::standard(1, 0));
  qemu::QtestMachine::Options options;
  options.memoryFd = machine.memory().fd();
  options.memorySize = machine.memory().size();
  options.arguments = {"-device", "e1000e,mac=52:54:00:31:00:07,addr=" + std::to_string(kSlot)};
  qemu::QtestMachine qemu(options);
  ASSERT_TRUE(qemu.running()) << qemu.error();
  qemu::QemuPciFunction f(qemu, 0, kSlot, 0);
  ASSERT_EQ(f.readConfig(0, 4), 0x10D38086u) << "an 82574L";
  // BAR 0 (registers) at a free address of QEMU's PCI hole.
  constexpr uint64_t kBar = 0xE0000000;
  f.writeConfig(machine::pci::kBar0, 4, uint32_t(kBar));
  f.writeConfig(machine::pci::kCommand, 2, machine::pci::kCommandMemory | machine::pci::kCommandBusMaster);
  Registers r{[&](uint32_t o) { return uint32_t(qemu.read(kBar + o, 4)); },
              [&](uint32_t o, uint32_t v) { qemu.write(kBar + o, 4, v); }};
  checkContract(r, 0x0141);
}

}  // namespace
}  // namespace devices::igb
