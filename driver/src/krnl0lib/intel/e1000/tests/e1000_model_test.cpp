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

namespace QXC {
namespace {

namespace dm = devices::e1000;
using T = E1000MacBase::Type;

struct OpenCase {
  const char* name;
  const dm::E1000Profile* profile;
  int32_t macType;
  int32_t nvmType;
  int32_t phyType;
};

const dm::E1000Profile* profileNamed(const char* name) {
  for (const dm::E1000Profile* p : dm::allProfiles()) {
    if (std::string(p->name) == name) return p;
  }
  return nullptr;
}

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
  }
  if (c.profile->ultraLowPower) EXPECT_TRUE(model_->leftUltraLowPower()) << "firmware was asked to leave ULP";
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
        OpenCase{"ICH9", profileNamed("ICH9"), T::kIch9, E1000NvmBase::kFlashSw, kPhyIgp3},
        OpenCase{"ICH10", profileNamed("ICH10"), T::kIch10, E1000NvmBase::kFlashSw, kPhyBm},
        OpenCase{"PCH2", profileNamed("PCH2"), T::kPch2Lan, E1000NvmBase::kFlashSw, kPhy82579},
        OpenCase{"PCHLPT", profileNamed("PCHLPT"), T::kPchLpt, E1000NvmBase::kFlashSw, kPhyI217}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QXC
