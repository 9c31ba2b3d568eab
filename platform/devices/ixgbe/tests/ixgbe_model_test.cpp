// The ixgbe register model driven register by register, as a driver would,
// on a simulated PC: the 82599's link from module, AUTOC mode, laser and
// partner; link and queue causes with auto-masking and the queue vectors'
// throttle; clause-45 MDIO on the
// X540; the semaphores; EERD; and the 40-bit octet counters.
#include "devices/ixgbe/ixgbe_model.h"

#include "machine/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace devices::ixgbe {
namespace {

constexpr uint8_t kSlot = 4;
constexpr uint8_t kMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x32};

machine::MachineConfig config(const IxgbeProfile& p) {
  machine::MachineConfig c = machine::MachineConfig::standard(1, 0);
  c.pciDevices = {pciSpec(p, kSlot, 0xF0000000, 0xF0100000, 19)};
  return c;
}

struct Station : net::SwitchPort {
  void deliver(const uint8_t*, uint32_t) override {}
};

class IxgbeModelTest : public ::testing::Test {
 protected:
  explicit IxgbeModelTest(const IxgbeProfile& profile = sfpProfile82599(),
                          SfpModule module = SfpModule(sfpImage(SfpKind::kPassiveDac)))
      : machine_(config(profile)), model_(machine_, kSlot, profile, &wire_, kMac, module) {}
  uint32_t rd(uint32_t o) { return model_.readRegister(o); }
  void wr(uint32_t o, uint32_t v) { model_.writeRegister(o, v); }

  net::Switch wire_;
  machine::Machine machine_;
  IxgbeModel model_;
};

TEST(IxgbeModelLink, ModuleModeLaserAndPartnerDecideTheLink) {
  const struct {
    const char* what;
    SfpKind kind;
    uint32_t autoc;
    bool laserOn, partner;
    uint32_t links;
  } cases[] = {
      {"cable at 10G serial", SfpKind::kPassiveDac, 0x6000, true, true, 0xF0000000},
      {"laser off", SfpKind::kPassiveDac, 0x6000, false, true, 0},
      {"no partner", SfpKind::kPassiveDac, 0x6000, true, false, 0},
      {"cable in a 1G mode", SfpKind::kPassiveDac, 0x4000, true, true, 0},
      {"1G SX in the 1G mode", SfpKind::k1000BaseSx, 0x4000, true, true, 0xE0000000},
      {"1G SX at 10G", SfpKind::k1000BaseSx, 0x6000, true, true, 0},
      {"multi-speed at 1G", SfpKind::kMultiSpeedSr, 0x0000, true, true, 0xE0000000},
      {"multi-speed at 10G", SfpKind::kMultiSpeedSr, 0x6000, true, true, 0xF0000000},
      {"not an SFP", SfpKind::kNotSfp, 0x6000, true, true, 0},
  };
  for (const auto& c : cases) {
    net::Switch wire;
    machine::Machine machine(config(sfpProfile82599()));
    IxgbeModel model(machine, kSlot, sfpProfile82599(), &wire, kMac, SfpModule(sfpImage(c.kind)));
    model.setPartner(c.partner);
    model.writeRegister(kAutoc, c.autoc);
    model.writeRegister(kEsdp, c.laserOn ? 0 : kEsdpLaserOff);
    EXPECT_EQ(model.readRegister(kLinks), c.links) << c.what;
  }
}

TEST_F(IxgbeModelTest, LinkChangeAndReceivedFramesRaiseTheirCausesAndQueueVectorsMaskThemselves) {
  wr(kEims, kEicrLinkStatus);
  wr(kIvar0, 0x8180);
  wr(kEiamEx0, 0xFFFFFFFF);
  wr(kEimsEx0, 1);
  EXPECT_EQ(rd(kLinks), 0u) << "the laser is off after reset";
  wr(kEsdp, 0);
  EXPECT_EQ(model_.interruptsSent(), 1);
  EXPECT_EQ(rd(kEicr), kEicrLinkStatus);
  EXPECT_EQ(rd(kEicr), 0u) << "read to clear";

  // One receive descriptor at 0x100000 for a buffer at 0x101000.
  const uint64_t ring = 0x100000, buffer = 0x101000;
  uint8_t* d = static_cast<uint8_t*>(machine_.memory().toKernel(ring));
  std::memset(d, 0, 32);
  std::memcpy(d, &buffer, 8);
  wr(kRdbal, uint32_t(ring));
  wr(kRdlen, 2 * 16);
  wr(kSrrctl, 2);
  wr(kRxdctl, kQueueEnable);
  wr(kRxctrl, kRxctrlEnable);
  wr(kRdt, 1);
  Station station;
  const int port = wire_.attach(&station);
  std::vector<uint8_t> frame(64, 0x5A);
  std::memcpy(frame.data(), kMac, 6);
  wire_.transmit(port, frame.data(), 64);
  EXPECT_EQ(model_.interruptsSent(), 2);
  EXPECT_EQ(model_.autoMasked(), 1);
  EXPECT_EQ(model_.peek(kEimsEx0) & 1, 0u) << "the vector masked itself";
  uint32_t status = 0, length = 0;
  std::memcpy(&status, d + 8, 4);
  std::memcpy(&length, d + 12, 4);
  EXPECT_EQ(status & (kRxdDone | kRxdEop), kRxdDone | kRxdEop);
  EXPECT_EQ(length & 0xFFFF, 64u);
  // No descriptor left: counted as missed, with its own cause.
  wire_.transmit(port, frame.data(), 64);
  EXPECT_EQ(rd(kMpc0), 1u);
  EXPECT_EQ(rd(kMpc0), 0u);
  EXPECT_EQ(rd(kEicr) & (kEicrMissed | 1), kEicrMissed | 1);
  wire_.detach(port);
}

// EITR: a queue vector sends at most once per interval (82599: 2 us units,
// X540: 2.048 us); a cause raised within it waits for its end, a masked one
// for the driver's unmask, and an interval of 0 lets every cause through.
TEST(IxgbeModelThrottle, AQueueVectorSendsAtMostOncePerItsInterval) {
  struct Case {
    const char* what;
    const IxgbeProfile& profile;
    uint32_t field;     // EITR1 bits 3-11
    uint64_t interval;  // clock units (100 ns), 0: no throttle
  };
  const Case cases[] = {
      {"82599, 50 us", sfpProfile82599(), 25, 500},
      {"X540, 25 x 2.048 us", x540Profile(), 25, 512},
      {"82599, no interval", sfpProfile82599(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net::Switch wire;
    machine::Machine machine(config(c.profile));
    IxgbeModel model(machine, kSlot, c.profile, &wire, kMac, SfpModule());
    machine::Clock& clock = machine.clock();
    model.writeRegister(kIvar0, 0x8180);
    model.writeRegister(kEiamEx0, 0xFFFFFFFF);
    model.writeRegister(kEitr0 + 4, c.field << kEitrIntervalShift);
    model.writeRegister(kEimsEx0, 2);
    const auto rearm = [&] {
      EXPECT_EQ(model.readRegister(kEicr) & 2, 2u);
      model.writeRegister(kEimsEx0, 2);
    };
    // The first cause goes at once: the vector has not sent before.
    model.writeRegister(kEics, 2);
    EXPECT_EQ(model.interruptsSent(), 1);
    rearm();
    model.writeRegister(kEics, 2);
    if (c.interval == 0) {
      EXPECT_EQ(model.interruptsSent(), 2) << "no throttle: every cause sends";
      continue;
    }
    EXPECT_EQ(model.interruptsSent(), 1) << "held within the interval";
    clock.advance(c.interval - 1);
    EXPECT_EQ(model.interruptsSent(), 1);
    clock.advance(1);
    EXPECT_EQ(model.interruptsSent(), 2) << "sent when the interval has run";
    // Held, then masked by the driver: nothing at the interval's end, and
    // the unmask after it sends at once.
    rearm();
    model.writeRegister(kEics, 2);
    model.writeRegister(kEimcEx0, 2);
    clock.advance(c.interval);
    EXPECT_EQ(model.interruptsSent(), 2);
    model.writeRegister(kEimsEx0, 2);
    EXPECT_EQ(model.interruptsSent(), 3);
    // A cause raised after the interval has run goes at once.
    rearm();
    clock.advance(c.interval);
    model.writeRegister(kEics, 2);
    EXPECT_EQ(model.interruptsSent(), 4);
    // The receive vector has no interval of its own and is not held.
    model.writeRegister(kEimsEx0, 1);
    model.writeRegister(kEics, 1);
    EXPECT_EQ(model.interruptsSent(), 5);
  }
}

class IxgbeX540ModelTest : public IxgbeModelTest {
 protected:
  IxgbeX540ModelTest() : IxgbeModelTest(x540Profile(), SfpModule()) {}
  // One clause-45 access: the address cycle, then the read or write.
  uint16_t mdio(uint32_t address, uint32_t key, bool write = false, uint16_t value = 0) {
    const uint32_t target = (key & 0xFFFF) | (key >> 16) << 16 | address << 21;
    wr(kMsca, target | kMscaBusy);
    if (write) wr(kMsrwd, value);
    wr(kMsca, target | kMscaBusy | (write ? 1u : 3u) << kMscaOpShift);
    EXPECT_EQ(rd(kMsca) & kMscaBusy, 0u);
    return uint16_t(rd(kMsrwd) >> 16);
  }
};

TEST_F(IxgbeX540ModelTest, MdioReachesThePhyAtItsAddressOnly) {
  EXPECT_EQ(mdio(1, kPhyIdHigh), 0x0154);
  EXPECT_EQ(mdio(1, kPhyIdLow), 0x0200);
  EXPECT_EQ(mdio(0, kPhyIdHigh), 0xFFFF) << "nobody at address 0";
  mdio(1, kPhyAdvertise10g, true, 0);
  EXPECT_EQ(mdio(1, kPhyAdvertise10g), 0);
  EXPECT_EQ(rd(kLinks), 0xE0000000u) << "1 Gbit/s once 10 Gbit/s is no longer advertised";
  mdio(1, kPhyControl, true, 0x8000);
  EXPECT_EQ(mdio(1, kPhyControl) & 0x8000, 0) << "the reset completes at once";
  EXPECT_EQ(mdio(1, kPhyAdvertise10g), 0x1000) << "with the defaults back";
  EXPECT_EQ(mdio(1, kPhyAnStatus) & 0x20, 0x20) << "auto-negotiation complete on a link";
}

TEST_F(IxgbeX540ModelTest, SemaphoresAreTakenByReadingAndFirmwareBitsStay) {
  EXPECT_EQ(rd(kSwsm) & kSwsmSmbi, 0u);
  EXPECT_EQ(rd(kSwsm) & kSwsmSmbi, kSwsmSmbi) << "the first read took it";
  wr(kSwsm, 0);
  EXPECT_EQ(rd(kSwFwSync) & kSwFwSemaphore, 0u);
  EXPECT_EQ(rd(kSwFwSync) & kSwFwSemaphore, kSwFwSemaphore) << "the register semaphore, also read to set";
  model_.holdFirmwareSync(0x40);
  wr(kSwFwSync, 0);
  EXPECT_EQ(model_.peek(kSwFwSync), 0x40u) << "software does not clear firmware's bits";
}

TEST_F(IxgbeModelTest, EepromWordsAndFortyBitOctetCounters) {
  wr(kEerd, 1 << 2 | kEerdStart);
  EXPECT_EQ(rd(kEerd) >> 16, 0x0021u);
  EXPECT_TRUE(rd(kEerd) & kEerdDone);
  EXPECT_EQ(rd(kEec) & kEecPresent, kEecPresent);
  model_.addReceivedOctets((uint64_t(1) << 40) - 1);
  model_.addReceivedOctets(2);
  EXPECT_EQ(rd(kGorch), 0u);
  EXPECT_EQ(rd(kGorcl), 1u);
  EXPECT_EQ(rd(kGorcl), 0u) << "read to clear";
}

}  // namespace
}  // namespace devices::ixgbe
