// The 40 GbE adapter on the i40e register model: open resets the function,
// talks to the firmware through the admin queue, places the queue contexts
// in the host memory cache and links; frames go both ways through the rings;
// firmware errors and silence fail the open with the failing command named;
// statistics difference their counters across the wrap.
#include "i40e_model_fixture.h"

#include "devices/i40e/i40e_registers.h"

#include <functional>

namespace QXC {
namespace {

namespace model = devices::i40e;

// Runs the real driver against the register model, once per adapter profile, and checks what the
// model, the wire and the error log saw of it. The tests open an adapter through the fixture, do
// the work that needs a task inside one, and close the adapter again; the last test leaves all of
// this to a shared check. Counters, link changes and failing opcodes are injected through the
// model, and a test that injects faults clears them before it ends. The log starts empty for each
// test because the fixture clears it in SetUp.
class I40eOnModel : public I40eModelFixture {};

// Turns a profile's link speed code into the speed bit of the driver's link word: code 0x08 gives
// 0x200000, so a link that is up reads 0x200001. An unlisted code gives 0 and leaves just the
// link-up bit in the expectation.
uint32_t expectedSpeedBit(uint8_t code) {
  switch (code) {
    case 0x04: return 0x40000;
    case 0x08: return 0x200000;
    case 0x10: return 0x800000;
    case 0x40: return 0x400000;
    default: return 0;
  }
}

TEST_P(I40eOnModel, OpenLinksPlacesContextsAndCarriesFramesBothWays) {
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x09};
  constexpr int kFrames = 100;
  Intel40GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder, plainConfig()), 0) << reports();
  EXPECT_EQ(std::memcmp(adapter->macAddress, kStationMac, 6), 0) << "the address comes from Manage MAC Read";
  EXPECT_EQ(adapter->getLinkState(), 1u | expectedSpeedBit(profile().linkSpeed));

  // The contexts as the controller reads them from the cache's pages.
  I40GbeMac* mac = adapter->mac;
  // The base register counts in units of 512 bytes, so the 128 bytes of the single transmit
  // context round up to one unit.
  EXPECT_EQ(model_->peek(model::kHmcRxBase), 1u) << "a 128-byte transmit object puts the receive object at 512";
  const uint8_t* tx = model_->hmcBytes(0, 128);
  const uint8_t* rx = model_->hmcBytes(512, 32);
  ASSERT_NE(tx, nullptr);
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(tx, mac->hostMemoryCache.txContext()) << "the model reads the driver's cache memory";
  uint64_t txBase = 0, rxBase = 0;
  // Bytes 4 to 11 hold context bits 32 to 95, least significant byte first. The ring base is the
  // low 57 of these bits, in units of 128 bytes; the mask drops the rest, which in the receive
  // context begins with the ring size at bit 89. A ring at 0x123456000 would be stored as
  // 0x2468AC0.
  for (int i = 0; i < 8; ++i) txBase |= uint64_t(tx[4 + i]) << (8 * i), rxBase |= uint64_t(rx[4 + i]) << (8 * i);
  EXPECT_EQ((txBase & ((1ull << 57) - 1)) * 128, mac->txQueues[0]->ringPhysical);
  EXPECT_EQ((rxBase & ((1ull << 57) - 1)) * 128, mac->rxQueues[0]->ringPhysical);
  // The handle starts four bits into byte 122, so 0x1A5 reads back as 0x1A50: 0x50 in byte 122 and
  // 0x1A in byte 123. The mask 0x3F drops the two bits above the handle.
  EXPECT_EQ(tx[122] | (tx[123] & 0x3F) << 8, 0x1A5 << 4) << "queue set handle of the VSI";

  _NetRef ref(new RecordingConsumer());
  auto* me = static_cast<RecordingConsumer*>(ref.get());
  PacketPool pool;
  inTask([&] { ASSERT_EQ(me->attach(adapter), 0); });
  whileAdvancing([&] { ASSERT_EQ(pool.allocateFor(me, 8), 0) << reports(); });
  inTask([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> f = frameTo(kStationMac, 60, uint8_t(i));
      std::memcpy(&f[6], stationMac, 6);
      wire_.transmit(port, f.data(), uint32_t(f.size()));
      // Waiting for each frame before sending the next keeps arrivals apart, which the count of at
      // least one interrupt per frame below relies on.
      ASSERT_TRUE(awaitInTask([&] { return int(me->frames.size()) == i + 1; })) << "frame " << i;
    }
    for (int i = 0; i < kFrames; ++i) {
      // 100 frames go out through only 8 packets, so the loop has to wait for sent packets to come
      // back to the pool.
      ASSERT_TRUE(awaitInTask([&] { return pool.freeCount() > 0; }));
      Packet* p = pool.request();
      std::vector<uint8_t> f = frameTo(stationMac, 60, uint8_t(i));
      std::memcpy(&f[6], kStationMac, 6);
      std::memcpy(p->data, f.data(), f.size());
      p->length = uint32_t(f.size());
      me->send(p);
    }
    // Both conditions matter before the consumer is released: the station has all the frames, and
    // all 8 packets are back, so none is still in the transmit ring.
    EXPECT_TRUE(awaitInTask([&] { return int(station.count()) == kFrames && pool.freeCount() == 8; }));
    // Byte 14 is the first after the Ethernet header and carries the frame number, so this proves
    // order as well as arrival.
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(me->frames[size_t(i)][14], uint8_t(i));
    ref.reset();
  });
  EXPECT_GE(model_->interruptsSent(), kFrames);
  whileAdvancing([&] { pool.freeAll(); });
  closeAdapter(holder);
  wire_.detach(port);
  ASSERT_EQ(int(station.frames.size()), kFrames);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(station.frames[size_t(i)][14], uint8_t(i));
  EXPECT_EQ(model_->peek(model::kAtqLen), 0u) << "the admin queue is disabled at the end";
}

// Each case breaks one firmware command and expects the open to return a code and leave a trail of
// messages. A refusal carries the firmware's return value in the low 16 bits of the code: value 12
// gives 0x1021000C. An unanswered command gives 0x10230000 in both poll and event mode.
TEST_P(I40eOnModel, FirmwareErrorsAndSilenceFailTheOpenNamingTheCommand) {
  struct Case {
    const char* name;
    std::function<void(model::I40eModel&)> fault;
    int32_t code;  // 0: open succeeds
    std::vector<const char*> messages;
  };
  const Case cases[] = {
      {"Get Version unanswered in poll mode", [](model::I40eModel& m) { m.ignoreOpcode(0x0001); }, 0x10230000,
       {"Command timeout", "Command failed", "Failed to get version", "Failed to open network adapter"}},
      {"Setup Link unanswered in event mode", [](model::I40eModel& m) { m.ignoreOpcode(0x0605); }, 0x10230000,
       {"Command timeout", "Setup Link Command failed", "Failed to setup link"}},
      {"Set PF Context refused", [](model::I40eModel& m) { m.failOpcode(0x0004, 2); }, 0x10210002,
       {"admin queue command failed", "Set PF context command failed", "Failed to set PF context"}},
      {"Get Switch Configuration refused", [](model::I40eModel& m) { m.failOpcode(0x0200, 12); }, 0x1021000C,
       {"Get Switch Configuration Command failed", "Failed to get default VSI", "Failed to create VSI",
        "Failed to configure MAC"}},
      {"Get PHY Abilities refused", [](model::I40eModel& m) { m.failOpcode(0x0600, 5); }, 0x10210005,
       {"Get Phy Abilities Command failed", "Failed to setup link"}},
      {"Clear PXE Mode's answer is not evaluated", [](model::I40eModel& m) { m.failOpcode(0x0110, 1); }, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->clearFaults();
    c.fault(*model_);
    // Without this, messages of the previous case could satisfy the search below.
    ReportedErrors::clear();
    Intel40GbeNicAdapter* adapter = nullptr;
    _Ptr<Device> holder;
    const int code = openAdapter(adapter, holder, plainConfig());
    EXPECT_EQ(code, c.code) << reports();
    const std::string all = reports();
    size_t at = 0;
    for (const char* m : c.messages) {
      // The log is oldest first and each search starts at the previous match, so the messages must
      // appear from the innermost failure outward. The added newline ties a match to the end of a
      // report.
      const size_t found = all.find(std::string(m) + "\n", at);
      EXPECT_NE(found, std::string::npos) << "missing in order: " << m << "\n" << all;
      if (found != std::string::npos) at = found;
    }
    closeAdapter(holder);
  }
  model_->clearFaults();
}

// Each counter is set and read twice, and the second read must return just the growth between the
// two. From 2^48 - 10 to 5 is 10 steps to the wrap and 5 after it, so 15; a 32-bit counter going
// from 0xFFFFFFFE to 3 gives 5.
TEST_P(I40eOnModel, StatisticsDifferenceTheirCountersAcrossTheWrap) {
  Intel40GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder, plainConfig()), 0) << reports();
  struct Case {
    uint32_t id;
    uint32_t offset;  // low half (48-bit pairs) or the counter
    bool wide;
    uint64_t before, after, delta;
  };
  const Case cases[] = {
      {1, model::kGorcl, true, (1ull << 48) - 10, 5, 15},  // bytes received wrap at 2^48
      {3, model::kUprcl, true, 1000, 1700, 700},
      {11, model::kCrcerrs, false, 0xFFFFFFFE, 3, 5},      // 32-bit counter
      {25, model::kGlvRdpc + 8 * 7, false, 0xFFFFFFFF, 0, 1},  // the VSI's statistics index is 7
  };
  for (const Case& c : cases) {
    uint64_t value = 0;
    auto set = [&](uint64_t v) {
      if (c.wide) {
        model_->setCounter48(c.offset, 0, v);
      } else {
        model_->poke(c.offset, uint32_t(v));
      }
    };
    set(c.before);
    // This read only sets the starting point; its value depends on what was counted earlier and is
    // not checked.
    inTask([&] { ASSERT_EQ(adapter->readStatistic(c.id, &value), 0); });
    set(c.after);
    inTask([&] { ASSERT_EQ(adapter->readStatistic(c.id, &value), 0); });
    EXPECT_EQ(value, c.delta) << "id " << c.id;
  }
  int code = 0;
  uint64_t value = 0;
  // An id outside the known statistics must return an error code.
  inTask([&] { code = adapter->readStatistic(26, &value); });
  EXPECT_EQ(code, 0x10550000);
  closeAdapter(holder);
}

TEST_P(I40eOnModel, LinkEventsUpdateTheLinkWordAndModuleReadsNeedAModule) {
  Intel40GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder, plainConfig()), 0) << reports();
  uint8_t byte = 0;
  int code = 0;
  inTask([&] { code = adapter->readModuleData(&byte, 0, 1); });
  EXPECT_EQ(code, 0x101F0000) << "no module type before a link change";
  EXPECT_NE(reports().find("No SFP/SFP+/QSFP module connected"), std::string::npos);

  model_->setPartner(false);
  inTask([&] { EXPECT_TRUE(awaitInTask([&] { return !adapter->isLinkUp(); })); });
  EXPECT_EQ(adapter->getLinkState(), 0u);
  model_->setPartner(true);
  inTask([&] { EXPECT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); })); });
  EXPECT_EQ(adapter->getLinkState(), 1u | expectedSpeedBit(profile().linkSpeed));

  // The link task's work: refresh, module type, port flow control.
  inTask([&] { adapter->linkChanged(); });
  // Codes 0x10 and 0x40 are 40 and 25 Gbit/s, where flow control sits in a different register than
  // at the lower speeds.
  const bool high = profile().linkSpeed == 0x10 || profile().linkSpeed == 0x40;
  if (high) {
    EXPECT_EQ(model_->peek(0x1E30E0), 1u) << "PRTMAC_HSEC_CTL_RX_ENABLE_GCP";
    EXPECT_EQ(model_->peek(0x1E2400), 0u) << "PRTDCB_MFLCN untouched at 25 and 40 Gbit/s";
  } else {
    EXPECT_EQ(model_->peek(0x1E2400), 2u) << "PRTDCB_MFLCN without receive pause";
    EXPECT_EQ(model_->peek(0x1E30E0), 0u);
  }
  // SFP: 0xA0 below 256, 0xA2 above; QSFP: lower page, then pages of 128.
  const bool sfp = profile().moduleType == 3;
  model_->setModuleByte(sfp ? 0xA0 : 0, 0, 0x03);
  model_->setModuleByte(sfp ? 0xA0 : 0, 255, 0x44);
  model_->setModuleByte(sfp ? 0xA2 : 1, sfp ? 0 : 0x80, 0x55);
  model_->setModuleByte(sfp ? 0xA2 : 1, sfp ? 1 : 0x81, 0x66);
  uint8_t eeprom[4] = {};
  // Three bytes from 255 cross the boundary: 255 comes from the first area, 256 and 257 from the
  // next. For SFP these are bytes 0 and 1 at 0xA2, for QSFP bytes 0x80 and 0x81 of page 1.
  inTask([&] { code = adapter->readModuleData(eeprom, 255, 3); });
  EXPECT_EQ(code, 0) << reports();
  EXPECT_EQ(eeprom[0], 0x44);
  EXPECT_EQ(eeprom[1], 0x55);
  EXPECT_EQ(eeprom[2], 0x66);
  // A failing read stops at the first byte and keeps what was read.
  model_->failOpcode(0x0629, 3);
  uint8_t kept[2] = {0xEE, 0xEE};
  inTask([&] { code = adapter->readModuleData(kept, 0, 2); });
  EXPECT_EQ(code, 0x10210003);
  EXPECT_NE(reports().find("Failed to read SFP Eeprom"), std::string::npos);
  model_->clearFaults();
  closeAdapter(holder);
}

TEST_P(I40eOnModel, MisreportedReceivesAreNotPassedUp) { checkMisreportedReceives(true); }

// The profile's name becomes the test's suffix, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Profiles, I40eOnModel,
                         ::testing::Values(&model::x710Profile(), &model::xxv710Profile()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
