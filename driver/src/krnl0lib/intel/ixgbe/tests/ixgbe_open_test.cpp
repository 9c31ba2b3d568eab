// The ixgbe adapter brought up on the ixgbe register model through the
// running system's adapter factory: open resets the controller, identifies
// the PHY or module, sets the link up; frames go both ways through the
// driver's rings and the adapter's tasks, woken by the model's message
// interrupt, whose queue vector stays masked until the driver re-arms it.
#include "ixgbe_model_fixture.h"

#include "krnl0lib/intel/ixgbe/ixgberegs.h"
#include "krnl0lib/network/adapterfactory.h"
#include "root/composition.h"

namespace QXC {
namespace {

namespace dx = devices::ixgbe;

struct OpenCase {
  const char* name;
  const dx::IxgbeProfile* profile;
  dx::SfpKind module;
  const char* phyName;
  uint32_t linkWord;  // after the first link change
};

class IXGbeOnModel : public IXGbeModelFixture, public ::testing::WithParamInterface<OpenCase> {
 protected:
  IXGbeOnModel() {
    profile_ = GetParam().profile;
    module_ = dx::SfpModule(dx::sfpImage(GetParam().module));
  }
};

TEST_P(IXGbeOnModel, FactoryOpensTheAdapterThatLinksAndCarriesFramesBothWays) {
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x08};
  constexpr int kFrames = 100;
  IntelXGbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef ref;
  RecordingConsumer* me = nullptr;
  PacketPool tx;
  whileAdvancing([&] {
    armInterrupt();
    // The system's own factory, with the constructors the driver entry
    // installs, picks the driver by the node's kind and opens it.
    _installDriverComposition();
    ASSERT_EQ(createNetworkAdapter(&holder, node_, nullptr, plainConfig(), kInterruptRealTime), 0) << reports();
    adapter = dynamic_cast<IntelXGbeNicAdapter*>(static_cast<NetworkAdapter*>(holder.get()));
    ASSERT_NE(adapter, nullptr);
    adapter_ = adapter;
    ref = _NetRef(new RecordingConsumer());
    me = static_cast<RecordingConsumer*>(ref.get());
  });
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(std::memcmp(adapter->macAddress, kStationMac, 6), 0) << "the address comes from RAL0/RAH0";
  EXPECT_STREQ(IXGbePhy::typeName(adapter->mac->phy->phyType), GetParam().phyName);
  EXPECT_EQ(adapter->getMaxFrameSize(), 1518);
  EXPECT_EQ(adapter->getBufferSize(), 2048);
  EXPECT_EQ(adapter->getRxPacketBufferSize(), _ixgbeMacTypeOf(GetParam().profile->deviceId) == kIXGbe82599 ? 0x80000 : 0x60000);
  {
    // One time base in nanoseconds whatever the register format.
    const uint64_t before = machine_->clock().now() * 100;
    const uint64_t now = uint64_t(adapter->readSystemTime());
    EXPECT_GE(now, before);
    EXPECT_LE(now, machine_->clock().now() * 100);
  }
  inTask([&] {
    ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
    ASSERT_EQ(me->attach(adapter), 0);
  });
  // The link that came up during the open is in the link word without a
  // change of the link.
  inTask([&] { EXPECT_TRUE(awaitInTask([&] { return adapter->getLinkState() == GetParam().linkWord; })); });
  // A link change evaluates the link word (the link task runs it).
  model_->setPartner(false);
  model_->setPartner(true);
  inTask([&] { EXPECT_TRUE(awaitInTask([&] { return adapter->getLinkState() == GetParam().linkWord; })); });
  EXPECT_EQ(adapter->getLinkState(), GetParam().linkWord);
  whileAdvancing([&] { ASSERT_EQ(tx.allocateFor(me, 8), 0) << reports(); });
  inTask([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> f = frameTo(kStationMac, 60, uint8_t(i));
      std::memcpy(&f[6], stationMac, 6);
      wire_.transmit(port, f.data(), uint32_t(f.size()));
      ASSERT_TRUE(awaitInTask([&] { return int(me->frames.size()) == i + 1; })) << "frame " << i;
    }
    EXPECT_GE(model_->interruptsSent(), kFrames);
    EXPECT_GE(model_->autoMasked(), kFrames) << "every message masked its vector";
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
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(station.frames[size_t(i)][14], uint8_t(i));
  whileAdvancing([&] {
    tx.freeAll();
    disconnectInterrupt();
    holder.reset();
  });
  wire_.detach(port);
}

TEST_P(IXGbeOnModel, MisreportedReceivesAreNotPassedUp) { checkMisreportedReceives(false); }

TEST_P(IXGbeOnModel, ATransmitIntervalGathersABurstUnderOneInterrupt) { checkTransmitBurstUnderOneInterrupt(); }

INSTANTIATE_TEST_SUITE_P(
    Profiles, IXGbeOnModel,
    ::testing::Values(
        // 10G serial without auto-negotiation: the configured pauses (none).
        OpenCase{"SFP82599DirectAttach", &dx::sfpProfile82599(), dx::SfpKind::kPassiveDac, "SFP_PASSIVE_TYCO",
                 kLinkUp | kLink10G},
        // Copper auto-negotiates: the partner's pauses.
        OpenCase{"Copper82599", &dx::copperProfile82599(), dx::SfpKind::kPassiveDac, "TN", kLinkUp | kLink10G | 0x30},
        OpenCase{"X540", &dx::x540Profile(), dx::SfpKind::kPassiveDac, "AQ", kLinkUp | kLink10G | 0x30},
        OpenCase{"X550", &dx::x550Profile(), dx::SfpKind::kPassiveDac, "AQ", kLinkUp | kLink10G | 0x30},
        OpenCase{"X540T", &dx::x540tProfile(), dx::SfpKind::kPassiveDac, "AQ", kLinkUp | kLink10G | 0x30},
        OpenCase{"X550T", &dx::x550tProfile(), dx::SfpKind::kPassiveDac, "AQ", kLinkUp | kLink10G | 0x30}),
    [](const auto& info) { return std::string(info.param.name); });

class IXGbeMissedFrames : public IXGbeModelFixture {};

TEST_F(IXGbeMissedFrames, FramesWithoutAFreeDescriptorAreCountedByTheInterruptRoutine) {
  IntelXGbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef ref;
  RecordingConsumer* me = nullptr;
  openWithConsumer(adapter, holder, ref, me);
  ASSERT_NE(me, nullptr);
  inTask([&] { ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); })); });
  // The controller sees no free descriptor: head and tail meet.
  model_->writeRegister(dx::kRdt, model_->peek(dx::kRdh));
  RecordingStation station;
  const int port = wire_.attach(&station);
  constexpr int kMissed = 3;
  for (int i = 0; i < kMissed; ++i) {
    std::vector<uint8_t> f = frameTo(kStationMac, 60, uint8_t(i));
    wire_.transmit(port, f.data(), uint32_t(f.size()));
  }
  inTask([&] { EXPECT_TRUE(awaitInTask([&] { return adapter->mac->missedPackets == uint32_t(kMissed); })); });
  EXPECT_EQ(adapter->mac->missedPackets, uint32_t(kMissed));
  EXPECT_EQ(adapter->mac->droppedPackets, uint32_t(kMissed));
  EXPECT_EQ(model_->peek(dx::kMpc0), 0u) << "the routine read the counters, which clears them";
  EXPECT_TRUE(me->frames.empty());
  wire_.detach(port);
  whileAdvancing([&] {
    ref.reset();
    disconnectInterrupt();
    holder.reset();
  });
}

class IXGbeOpenFailures : public IXGbeModelFixture {};

TEST_F(IXGbeOpenFailures, UnknownDeviceAndMissingLinkAreRefusedWithTheirCodes) {
  model_->setPartner(false);
  const struct {
    const char* what;
    uint16_t deviceId;
    bool requireLink;
    int code;
    const char* message;
  } cases[] = {
      {"unsupported id", 0x15AD, false, 0x101F1000, "Specified controller not supported!"},
      {"no link", 0x10FB, true, 0x10370000, "No link detected - cable connected? link LED on?"},
      // A backplane port answers no MDIO PHY: no components, no queues to stop.
      {"backplane port without a PHY", 0x10F7, false, 0x26000000, "Could not create MAC controller object"},
  };
  for (const auto& c : cases) {
    node_->deviceId = c.deviceId;
    NetAdapterConfig configuration = plainConfig();
    configuration.flags[NetAdapterConfig::kRequireLink] = c.requireLink ? 1 : 0;
    int code = 0;
    whileAdvancing([&] {
      _Ptr<Device> holder(static_cast<Device*>(new IntelXGbeNicAdapter(node_, kInterruptRealTime)));
      code = static_cast<IntelXGbeNicAdapter*>(holder.get())->configure(configuration);
      holder.reset();
    });
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_TRUE(reported(c.message)) << c.what << "\n" << reports();
  }
}

}  // namespace
}  // namespace QXC
