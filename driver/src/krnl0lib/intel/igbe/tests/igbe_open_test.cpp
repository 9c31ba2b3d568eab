// The igbe adapter brought up on the igb register model: open resets the
// controller, reads its address from the NVM, powers the PHY and links;
// frames go both ways through the driver's rings and the adapter's tasks,
// woken by the model's message interrupt, whose vector stays masked until
// the driver re-arms it.
#include "igbe_model_fixture.h"

#include "devices/igb/igb_registers.h"

#include <unistd.h>

#include <functional>

namespace QXC {
namespace {

namespace igb = devices::igb;

class IgbeOnModel : public IgbeModelFixture {};

// Every profile opens through the running system's adapter factory from the
// kind its PCI record gives: the I211 reads its address from the iNVM, the
// I225 and I226 bring up their GPY211 PHY over MMD, the SPI-EEPROM I350 reads
// its NVM bit by bit, the SGMII I350 finds its PHY on the external MDIO bus.
TEST_P(IgbeOnModel, FactoryOpensTheAdapterThatLinksAndCarriesFramesBothWaysWithTheVectorMaskedUntilReArmed) {
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x07};
  constexpr int kFrames = 200;
  IntelGbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef ref;
  PacketPool tx;
  ASSERT_EQ(node_->driverKind, uint32_t(kKindIntelGbe)) << "the table hands the function to the igbe driver";
  ASSERT_EQ(openThroughFactory(adapter, holder), 0) << reports();
  ASSERT_NE(adapter, nullptr);
  ref = _NetRef(new RecordingConsumer());
  auto* me = static_cast<RecordingConsumer*>(ref.get());
  EXPECT_EQ(std::memcmp(adapter->macAddress, kStationMac, 6), 0) << "the address comes from the NVM";
  // The NVM and PHY the driver chose for the profile.
  const igb::IgbProfile& p = profile();
  const int32_t nvmKind = p.spiAddressBits != 0 ? IgbeNvm::kSpi : p.integratedNvm ? IgbeNvm::kINvm : IgbeNvm::kFlashHw;
  EXPECT_EQ(adapter->mac->nvm->kind(), nvmKind);
  // The NVM the driver chose reads the station address words back: from the
  // iNVM records, bit by bit from the SPI EEPROM, or through EERD.
  inTask([&] {
    uint16_t words[3] = {};
    ASSERT_TRUE(adapter->mac->nvm->read(0, 3, words));
    for (int w = 0; w < 3; ++w) {
      EXPECT_EQ(words[w], uint16_t(kStationMac[2 * w] | kStationMac[2 * w + 1] << 8)) << "word " << w;
    }
    EXPECT_FALSE(adapter->mac->nvm->read(adapter->mac->nvm->wordCount - 1, 2, words)) << "past the end";
  });
  if (p.i225) {
    EXPECT_EQ(adapter->mac->phy->kind, IgbePhy::kI225);
    // The 2.5 Gbit/s advertisement lives in MMD device 7: register 13 names
    // the device, then switches register 14 to data (0x4000 | device).
    bool mmdData = false;
    for (const auto& a : model_->phyAccesses()) mmdData = mmdData || (a.write && a.reg == 13 && a.value == 0x4007);
    EXPECT_TRUE(mmdData) << "the PHY was reached through MMD";
  }
  EXPECT_EQ(adapter->mac->sgmii, p.externalMdioAddress != 0);
  if (p.externalMdioAddress != 0) {
    EXPECT_EQ(adapter->mac->phy->address, int32_t(p.externalMdioAddress));
  }
  const uint32_t speed = p.i225 ? kLink2500M : kLink1G;
  inTask([&] {
    ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
    EXPECT_EQ(adapter->getLinkState() & (kLinkUp | speed), kLinkUp | speed);
    ASSERT_EQ(me->attach(adapter), 0);
  });
  whileAdvancing([&] { ASSERT_EQ(tx.allocateFor(me, 8), 0) << reports(); });
  inTask([&] {
    // Receive: each frame raises the vector, which masks itself; the receive
    // task drains the ring and re-arms it.
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> f = frameTo(kStationMac, 60, uint8_t(i));
      std::memcpy(&f[6], stationMac, 6);
      wire_.transmit(port, f.data(), uint32_t(f.size()));
      ASSERT_TRUE(awaitInTask([&] { return int(me->frames.size()) == i + 1; })) << "frame " << i;
    }
    EXPECT_GE(model_->interruptsSent(), kFrames);
    EXPECT_GE(model_->autoMasked(), kFrames) << "every message masked its vector";
    EXPECT_GE(interruptCalls_.load(), kFrames);
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(me->frames[size_t(i)][14], uint8_t(i));

    // Transmit.
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(awaitInTask([&] { return tx.freeCount() > 0; }));
      Packet* p = tx.request();
      std::vector<uint8_t> f = frameTo(stationMac, 60, uint8_t(i));
      std::memcpy(&f[6], kStationMac, 6);
      std::memcpy(p->data, f.data(), f.size());
      p->length = uint32_t(f.size());
      me->send(p);
    }
    EXPECT_TRUE(awaitInTask([&] { return int(station.count()) == kFrames && tx.freeCount() == 8; }));
    ref.reset();
  });
  whileAdvancing([&] {
    tx.freeAll();
    disconnectInterrupt();
    holder.reset();
  });
  wire_.detach(port);
  ASSERT_EQ(int(station.frames.size()), kFrames);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(std::memcmp(&station.frames[size_t(i)][6], kStationMac, 6), 0);
    EXPECT_EQ(station.frames[size_t(i)][14], uint8_t(i));
  }
}

// A firmware that keeps the PHY's SW_FW_SYNC bit or the SWSM semaphore makes
// open fail after its tries; the PHY is never touched behind its back.
TEST_P(IgbeOnModel, OpenFailsWhileFirmwareHoldsTheSemaphores) {
  struct Case {
    const char* name;
    std::function<void(igb::IgbModel&)> hold;
    bool reportsFirmware;
  };
  const Case cases[] = {
      {"firmware holds the PHY's sync bit", [](igb::IgbModel& m) { m.holdFirmwareSync(2); }, true},
      {"firmware holds SWSM.SWESMBI", [](igb::IgbModel& m) { m.holdFirmwareSemaphore(true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->releaseFirmwareSync();
    model_->holdFirmwareSemaphore(false);
    c.hold(*model_);
    ReportedErrors::clear();
    const size_t accessesBefore = model_->phyAccesses().size();
    int code = 0;
    whileAdvancing([&] {
      auto* adapter = new IntelGbeNicAdapter(node_, kInterruptRealTime);
      _Ptr<Device> holder(static_cast<Device*>(adapter));
      code = adapter->configure(plainConfig());
      holder.reset();
    });
    EXPECT_NE(code, 0);
    EXPECT_EQ(model_->phyAccesses().size(), accessesBefore) << "no MDIC access without the semaphore";
    if (c.reportsFirmware) {
      EXPECT_NE(reports().find("Failed to get semaphore, firmware holds it"), std::string::npos) << reports();
    }
  }
  model_->releaseFirmwareSync();
  model_->holdFirmwareSemaphore(false);
}

// An interrupt that reaches the handler after a removal took the registers
// finds every read all ones. It is not the adapter's: no link pass runs,
// which would spin on a PHY semaphore that never reads free, holding the
// real-time core for every try.
TEST_P(IgbeOnModel, AnInterruptAfterTheRegistersWentIsNotClaimed) {
  IntelGbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openThroughFactory(adapter, holder), 0) << reports();
  ASSERT_NE(adapter, nullptr);
  whileAdvancing([&] { node_->_stopRegisterUsers(); });
  ASSERT_TRUE(adapter->registersGone());
  bool claimed = true;
  inTask([&] { claimed = adapter->onInterrupt(); });
  EXPECT_FALSE(claimed) << "all-ones causes taken for the adapter's";
  closeAdapter(holder);
}

TEST_P(IgbeOnModel, MisreportedReceivesAreNotPassedUp) { checkMisreportedReceives(false); }

INSTANTIATE_TEST_SUITE_P(Profiles, IgbeOnModel, ::testing::ValuesIn(igb::allProfiles()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
