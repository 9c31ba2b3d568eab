// The Pro/1000 adapter brought up on the e1000 register model through the
// running system's adapter factory, for each generation QEMU does not model:
// the 82541/82547 read their SPI EEPROM bit by bit, the 82571/82573 take the
// software/firmware semaphore and read through EERD, ICH9 and ICH10 read the
// chipset flash from the bank EECD or the signatures name, the PCH parts
// leave ultra-low-power mode and write their PHY configuration from the NVM.
// Frames go both ways through the driver's rings and the adapter's tasks,
// woken by the model's message interrupt.
#include "e1000_model_fixture.h"

#include "krnl0lib/intel/e1000/e1000regs.h"

#include <cctype>
#include <functional>
#include <string>

namespace QXC {
namespace {

namespace dm = devices::e1000;
using dm::profileNamed;
using T = E1000MacBase::Type;

struct OpenCase {
  const char* name;
  const dm::E1000Profile* profile;
  int32_t macType;
  int32_t nvmType;
  int32_t phyType;
};

class E1000OnModel : public E1000ModelFixture, public ::testing::WithParamInterface<OpenCase> {
 protected:
  E1000OnModel() { profile_ = GetParam().profile; }
};

TEST_P(E1000OnModel, FactoryOpensTheAdapterThatLinksAndCarriesFramesBothWays) {
  const OpenCase& c = GetParam();
  ASSERT_NE(c.profile, nullptr);
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x09};
  constexpr int kFrames = 200;
  IntelPro1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  PacketPool tx;
  ASSERT_EQ(node_->driverKind, uint32_t(kKindIntelPro1000)) << "the table hands the function to this driver";
  ASSERT_EQ(openThroughFactory(adapter, holder), 0) << reports();
  ASSERT_NE(adapter, nullptr);
  _NetRef ref(new RecordingConsumer());
  auto* me = static_cast<RecordingConsumer*>(ref.get());
  EXPECT_EQ(std::memcmp(adapter->macAddress, kStationMac, 6), 0) << "the address comes from the valid NVM bank";
  EXPECT_EQ(adapter->mac->type, c.macType);
  EXPECT_EQ(adapter->mac->nvm->getType(), c.nvmType);
  EXPECT_EQ(adapter->mac->phy->phyType, c.phyType);
  if (c.nvmType == E1000NvmBase::kSpi) EXPECT_EQ(adapter->mac->nvm->wordCount, 256) << "NVM word 18 gives the size";
  if (c.profile->phyBus == dm::PhyBus::kHv) {
    // The NVM's PHY configuration: page 769 selected, then two registers.
    EXPECT_EQ(model_->phyRegister(0x603C), 0x1234);
    EXPECT_EQ(model_->phyRegister(0x603D), 0xABCD);
    // Before them the SMBus address word (page 768, register 26) with its
    // fixed bits, from the strap register.
    EXPECT_EQ(model_->phyRegister(0x601A) & 0x03FF, 0x0280);
  }
  if (c.profile->ultraLowPower) EXPECT_TRUE(model_->leftUltraLowPower()) << "firmware was asked to leave ULP";
  if (c.macType == T::k82541 || c.macType == T::k82547) {
    // The IGP PHY script of the first revisions, through the IGP page select.
    EXPECT_EQ(model_->phyRegister(0x1F95), 0x0001);
    EXPECT_EQ(model_->phyRegister(0x1F71), 0xBD21);
    EXPECT_EQ(model_->phyRegister(0x2010), 0x0008);
  }
  if (c.macType == T::k82547) {
    EXPECT_EQ(model_->phyRegister(0x20DE), 0x0002) << "the 82547's analog fine/coarse tuning";
  }
  inTask([&] {
    ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
    EXPECT_EQ(adapter->getLinkState() & (kLinkUp | kLink1G), kLinkUp | kLink1G);
    ASSERT_EQ(me->attach(adapter), 0);
  });
  whileAdvancing([&] { ASSERT_EQ(tx.allocateFor(me, 8), 0) << reports(); });
  inTask([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> f = frameTo(kStationMac, 60, uint8_t(i));
      std::memcpy(&f[6], stationMac, 6);
      wire_.transmit(port, f.data(), uint32_t(f.size()));
      ASSERT_TRUE(awaitInTask([&] { return int(me->frames.size()) == i + 1; })) << "frame " << i;
    }
    EXPECT_GE(model_->interruptsSent(), kFrames);
    EXPECT_GE(interruptCalls_.load(), kFrames);
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(me->frames[size_t(i)][14], uint8_t(i));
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
    uint64_t unicast = 0;
    EXPECT_EQ(adapter->readStatistic(3, &unicast), 0);
    EXPECT_EQ(unicast, uint64_t(kFrames)) << "unicast frames received";
    ref.reset();
  });
  ASSERT_EQ(int(station.frames.size()), kFrames);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(station.frames[size_t(i)][14], uint8_t(i));
  whileAdvancing([&] {
    tx.freeAll();
    disconnectInterrupt();
    holder.reset();
  });
  wire_.detach(port);
}

TEST_P(E1000OnModel, MisreportedReceivesAreNotPassedUp) { checkMisreportedReceives(false); }

INSTANTIATE_TEST_SUITE_P(
    Profiles, E1000OnModel,
    ::testing::Values(
        OpenCase{"E82541EI", profileNamed("82541EI"), T::k82541, E1000NvmBase::kSpi, kPhyIgp},
        OpenCase{"E82547EI", profileNamed("82547EI"), T::k82547, E1000NvmBase::kSpi, kPhyIgp},
        OpenCase{"E82571EB", profileNamed("82571EB"), T::k82571, E1000NvmBase::kFlashHw, kPhyIgp2},
        OpenCase{"E82573V", profileNamed("82573V"), T::k82573, E1000NvmBase::kFlashHw, kPhyM88},
        OpenCase{"E82583V", profileNamed("82583V"), T::k82583, E1000NvmBase::kFlashHw, kPhyBm},
        OpenCase{"ICH8", profileNamed("ICH8"), T::kIch8, E1000NvmBase::kFlashSw, kPhyIgp3},
        OpenCase{"ICH8Ife", profileNamed("ICH8Ife"), T::kIch8, E1000NvmBase::kFlashSw, kPhyIfe},
        OpenCase{"ICH9", profileNamed("ICH9"), T::kIch9, E1000NvmBase::kFlashSw, kPhyIgp3},
        OpenCase{"ICH10", profileNamed("ICH10"), T::kIch10, E1000NvmBase::kFlashSw, kPhyBm},
        OpenCase{"PCH", profileNamed("PCH"), T::kPchLan, E1000NvmBase::kFlashSw, kPhy82578},
        OpenCase{"PCHPhy10", profileNamed("PCHPhy10"), T::kPchLan, E1000NvmBase::kFlashSw, kPhy82577},
        OpenCase{"PCH2", profileNamed("PCH2"), T::kPch2Lan, E1000NvmBase::kFlashSw, kPhy82579},
        OpenCase{"PCHLPT", profileNamed("PCHLPT"), T::kPchLpt, E1000NvmBase::kFlashSw, kPhyI217},
        OpenCase{"PCHLPTNoFirmware", profileNamed("PCHLPTNoFirmware"), T::kPchLpt, E1000NvmBase::kFlashSw, kPhyI217},
        OpenCase{"PCHSPT", profileNamed("PCHSPT"), T::kPchSpt, E1000NvmBase::kFlashSw, kPhyI217},
        OpenCase{"PCHCNP", profileNamed("PCHCNP"), T::kPchCnp, E1000NvmBase::kFlashSw, kPhyI217}),
    [](const auto& info) { return std::string(info.param.name); });

// The time-stamp request (bit 36 of the extended transmit descriptor) as the
// running adapter sends it, on each part that stamps: only a frame that asks
// for a stamp latches one, and reading the stamp frees the latch for the
// next.
class E1000TransmitStamps : public E1000ModelFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  E1000TransmitStamps() { profile_ = profileNamed(GetParam()); }
};

TEST_P(E1000TransmitStamps, OnlyAFrameAskingForAStampLatchesOneAndReadingItFreesTheLatch) {
  ASSERT_NE(profile_, nullptr);
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x0A};
  NetAdapterConfig config = plainConfig();
  config.flags[NetAdapterConfig::kPtpTimestamps] = 1;
  IntelPro1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  PacketPool tx;
  ASSERT_EQ(openThroughFactory(adapter, holder, config), 0) << reports();
  ASSERT_NE(adapter, nullptr);
  EXPECT_TRUE(adapter->supportsPtpTimestamp());
  EXPECT_EQ(adapter->mac->txQueues.data[0]->extended, 1) << "the stamping parts send extended descriptors";
  _NetRef ref(new RecordingConsumer());
  auto* me = static_cast<RecordingConsumer*>(ref.get());
  inTask([&] {
    ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
    ASSERT_EQ(me->attach(adapter), 0);
  });
  whileAdvancing([&] { ASSERT_EQ(tx.allocateFor(me, 4), 0) << reports(); });
  inTask([&] {
    struct Step {
      const char* what;
      bool request;
      bool stamped;
    };
    const Step steps[] = {{"a frame without the request", false, false},
                          {"a PTP event frame asking for a stamp", true, true},
                          {"a plain frame after the stamp was read", false, false}};
    size_t sent = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      ASSERT_TRUE(awaitInTask([&] { return tx.freeCount() > 0; }));
      Packet* p = tx.request();
      std::vector<uint8_t> f = frameTo(stationMac, 60, uint8_t(sent));
      std::memcpy(&f[6], kStationMac, 6);
      std::memcpy(p->data, f.data(), f.size());
      p->length = uint32_t(f.size());
      p->txTimestampRequest = s.request ? 1 : 0;
      const uint64_t before = machine_->clock().now() * 100;
      me->send(p);
      ++sent;
      ASSERT_TRUE(awaitInTask([&] { return station.count() == sent; }));
      const uint64_t after = machine_->clock().now() * 100;
      const uint64_t stamp = uint64_t(adapter->readTxTimestamp());
      if (s.stamped) {
        EXPECT_GE(stamp, before & 0xFFFFFFFFFFull);
        EXPECT_LE(stamp, after & 0xFFFFFFFFFFull);
      } else {
        EXPECT_EQ(stamp, 0u);
      }
    }
    ref.reset();
  });
  whileAdvancing([&] {
    tx.freeAll();
    disconnectInterrupt();
    holder.reset();
  });
  wire_.detach(port);
}

INSTANTIATE_TEST_SUITE_P(Parts, E1000TransmitStamps, ::testing::Values("82583V", "PCH2", "PCHLPT", "PCHLPTNoFirmware", "PCHSPT", "PCHCNP"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return std::isdigit(uint8_t(name[0])) ? "E" + name : name;
                         });

// Waits on a part that never answers end at their limits: an MDI access
// that never becomes ready fails the PHY's identification after its 1920
// polls; a flash cycle that never ends fails the first NVM read after its
// 10,000,000 polls of a microsecond, without a retry.
struct StallCase {
  const char* name;
  const char* profile;
  bool flash;
  const char* message;
  uint32_t code;
};

class E1000Stalls : public E1000ModelFixture, public ::testing::WithParamInterface<StallCase> {
 protected:
  E1000Stalls() { profile_ = profileNamed(GetParam().profile); }
};

TEST_P(E1000Stalls, AWaitOnAPartThatNeverAnswersEndsAtItsLimit) {
  const StallCase& c = GetParam();
  if (c.flash) {
    model_->stallFlash(true);
  } else {
    model_->stallMdio(true);
  }
  ReportedErrors::clear();
  IntelPro1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  const uint64_t before = machine_->clock().now();
  // Ten million polls of a microsecond: time passes as they read the clock.
  masterClock_->timePassesOnRead = true;
  EXPECT_NE(openThroughFactory(adapter, holder), 0);
  masterClock_->timePassesOnRead = false;
  EXPECT_TRUE(reported(c.message)) << reports();
  bool coded = false;
  const int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) coded = coded || uint32_t(ReportedErrors::recent(i).code) == c.code;
  EXPECT_TRUE(coded) << reports();
  // At least the polls' own time has passed on the machine's clock.
  const uint64_t waited = machine_->clock().now() - before;
  EXPECT_GE(waited, c.flash ? uint64_t(10'000'000) * 10 : uint64_t(1920) * 500);
  closeAdapter(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, E1000Stalls,
    ::testing::Values(StallCase{"Mdio", "82571EB", false, "Failed to init PHY access", 0x26000000},
                      StallCase{"Flash", "ICH9", true, "Failed to query MAC address", 0x26012000}),
    [](const auto& info) { return std::string(info.param.name); });

// Values a part answers are bounds-checked before the driver acts on them: a
// PHY id the generation does not have is refused, and a PHY configuration
// region the NVM does not hold fails the reset after the last word inside
// the NVM, without a flash read outside the valid bank.
struct HostileCase {
  const char* name;
  const char* profile;
  std::function<void(dm::E1000Model&)> answer;
  const char* message;
};

class E1000HostileAnswers : public E1000ModelFixture, public ::testing::WithParamInterface<HostileCase> {
 protected:
  E1000HostileAnswers() { profile_ = profileNamed(GetParam().profile); }
};

TEST_P(E1000HostileAnswers, AreRefusedWithinTheNvmAndTheirMessage) {
  const HostileCase& c = GetParam();
  c.answer(*model_);
  ReportedErrors::clear();
  IntelPro1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  EXPECT_NE(openThroughFactory(adapter, holder), 0);
  EXPECT_TRUE(reported(c.message)) << reports();
  if (profile_->nvm == dm::NvmKind::kChipsetFlash) {
    // The valid bank is bank 0 of the region that begins at sector 1.
    EXPECT_LT(model_->highestFlashRead(), 2u * 4096) << "no flash read past the NVM's 2048 words";
  }
  closeAdapter(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, E1000HostileAnswers,
    ::testing::Values(
        HostileCase{"AnotherPhysId", "82573V", [](dm::E1000Model& m) { m.answerPhyId(0x01410CB1); },
                    "Failed to init PHY access"},
        HostileCase{"PhyConfigurationRunningPastTheNvm", "PCH2",
                    [](dm::E1000Model& m) { m.namePhyConfigRegion(2040, 10); }, "Failed to reset MAC"},
        HostileCase{"PhyConfigurationAtTheTopOfItsPointer", "PCH2",
                    [](dm::E1000Model& m) { m.namePhyConfigRegion(2 * 0xFFF, 255); }, "Failed to reset MAC"}),
    [](const auto& info) { return std::string(info.param.name); });

// A chipset part whose start gave the node no flash window has no NVM to
// read: open fails with its message instead of reaching through the
// missing window.
class E1000WithoutFlashWindow : public E1000ModelFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  E1000WithoutFlashWindow() {
    profile_ = profileNamed(GetParam());
    mapFlashWindow_ = false;
  }
};

TEST_P(E1000WithoutFlashWindow, OpenFailsWithoutNvmAccess) {
  ASSERT_NE(profile_, nullptr);
  ReportedErrors::clear();
  IntelPro1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  EXPECT_NE(openThroughFactory(adapter, holder), 0);
  EXPECT_TRUE(reported("Failed to init NVM access")) << reports();
  EXPECT_TRUE(reported("Failed to create components")) << reports();
  closeAdapter(holder);
}

INSTANTIATE_TEST_SUITE_P(Parts, E1000WithoutFlashWindow, ::testing::Values("ICH9", "PCH2"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace QXC
