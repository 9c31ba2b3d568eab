// The igbe adapter's link as the model negotiates it: which PHY object the
// MAC picks for a link mode and PHY id, the flow control it programs from its
// own pause bits and the partner's ability, the link state word it reports,
// and frames received with the controller's time-stamp header in front.
#include "igbe_model_fixture.h"

#include "devices/igb/igb_registers.h"

#include <stdexcept>
#include <string>

namespace QXC {
namespace {

namespace igb = devices::igb;

constexpr uint32_t kCtrl = 0x0000, kFcrtl = 0x2160, kFcrth = 0x2168, kFcttv = 0x0170, kFcrtv = 0x2460;
constexpr uint32_t kCtrlTfce = 0x10000000, kCtrlRfce = 0x08000000;

// Keeps each frame's time stamp beside its bytes.
class StampRecorder : public RecordingConsumer {
 public:
  void receive(Packet* packet) override {
    stamps.emplace_back(packet->timestampValid != 0, packet->timestamp);
    RecordingConsumer::receive(packet);
  }
  std::vector<std::pair<bool, uint64_t>> stamps;
};

class IgbeLink : public IgbeModelFixture {
 protected:
  // Opens a fresh adapter on the function with config and hands it to check
  // while it is open.
  template <typename Check>
  void openOnce(const NetAdapterConfig& config, int* code, Check check) {
    whileAdvancing([&] {
      auto* adapter = new IntelGbeNicAdapter(node_, kInterruptRealTime);
      _Ptr<Device> holder(static_cast<Device*>(adapter));
      *code = adapter->configure(config);
      check(adapter);
      holder.reset();
    });
  }
};

TEST_P(IgbeLink, FlowControlAndLinkWordFollowOurPauseBitsAndThePartnersAbility) {
  struct Case {
    const char* what;
    uint32_t connection;
    uint16_t partner;
    bool tx, rx;
    uint32_t word;
  } cases[] = {
      {"both pauses, partner symmetric and asymmetric", 0x30, 0xCDE1, true, true, 0x40031},
      {"both pauses, partner asymmetric only", 0x30, 0x09E1, false, true, 0x40011},
      {"both pauses, partner without pause", 0x30, 0x01E1, false, false, 0x40001},
      {"transmit pause only", 0x20, 0xCDE1, true, false, 0x40021},
      {"receive pause only", 0x10, 0xCDE1, false, true, 0x40011},
      {"no pause", 0x00, 0xCDE1, false, false, 0x40001},
      {"half duplex 100 Mbit/s", 0x20002, 0xCDE1, false, false, 0x20002},
      {"full duplex 10 Mbit/s", 0x10001, 0xCDE1, false, false, 0x10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->setPartner(true, c.partner);
    NetAdapterConfig config = plainConfig();
    config.connection = c.connection;
    int code = -1;
    uint32_t word = 0, bufferSize = 0;
    uint32_t ctrl = 0;
    openOnce(config, &code, [&](IntelGbeNicAdapter* a) {
      ctrl = model_->peek(kCtrl);
      word = a->getLinkState();
      bufferSize = uint32_t(a->getRxPacketBufferSize());
      uint8_t record[16] = {};
      EXPECT_EQ(a->getFlowControlConfig(record), 0) << "the defaults are valid once the link came up";
      uint32_t values[4];
      std::memcpy(values, record, 16);
      EXPECT_EQ(values[0], 0x680u);
      EXPECT_EQ(values[1], 0x340u);
      EXPECT_EQ(values[2], bufferSize * 75 / 100);
      EXPECT_EQ(values[3], bufferSize * 25 / 100);
    });
    ASSERT_EQ(code, 0) << reports();
    EXPECT_GT(bufferSize, 0u);
    EXPECT_EQ(word, c.word) << std::hex << word;
    EXPECT_EQ((ctrl & kCtrlTfce) != 0, c.tx);
    EXPECT_EQ((ctrl & kCtrlRfce) != 0, c.rx);
    // Thresholds: written with transmit pause (low mark enabled), high mark
    // alone with receive pause; the timers always.
    const uint32_t high = bufferSize * 75 / 100 & ~7u, low = bufferSize * 25 / 100 & ~7u;
    if (c.tx) {
      EXPECT_EQ(model_->peek(kFcrtl), low | 0x80000000u);
      EXPECT_EQ(model_->peek(kFcrth), high);
    } else if (c.rx) {
      EXPECT_EQ(model_->peek(kFcrtl), 0u);
      EXPECT_EQ(model_->peek(kFcrth), high);
    }
    EXPECT_EQ(model_->peek(kFcttv), 0x680u * 0x10001);
    EXPECT_EQ(model_->peek(kFcrtv), 0x340u);
  }
  model_->setPartner(true);
}

TEST_P(IgbeLink, FlowControlRecordIsRefusedUntilTheLinkHasBeenUp) {
  model_->setPartner(false);
  int code = -1;
  openOnce(plainConfig(), &code, [&](IntelGbeNicAdapter* a) {
    uint8_t record[16] = {};
    ReportedErrors::clear();
    EXPECT_EQ(uint32_t(a->getFlowControlConfig(record)), 0x100A0000u);
    EXPECT_NE(reports().find("Flow control config not available"), std::string::npos) << reports();
    EXPECT_EQ(a->getLinkState(), 0u) << "no cable, no link";
    // A record stored before the first link-up is not yet valid.
    const uint32_t mine[4] = {0x100, 0x80, 4096, 1024};
    a->setFlowControlConfig(mine);
    EXPECT_EQ(uint32_t(a->getFlowControlConfig(record)), 0x100A0000u);
  });
  EXPECT_EQ(code, 0) << reports();
  model_->setPartner(true);
}

// With receive time stamps the controller writes a 16-byte stamp header in
// front of each frame: 80 bytes land for a 64-byte frame, 64 are reported
// and the stamp travels with the packet.
TEST_P(IgbeLink, TimeStampHeaderIsTakenOffReceivedFrames) {
  const uint8_t sender[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x09};
  IntelGbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef ref;
  StampRecorder* me = nullptr;
  NetAdapterConfig config = plainConfig();
  config.flags[NetAdapterConfig::kTimestampRx] = 1;
  whileAdvancing([&] {
    adapter = new IntelGbeNicAdapter(node_, kInterruptRealTime);
    holder = static_cast<Device*>(adapter);
    connectInterrupt(adapter);
    ASSERT_EQ(adapter->configure(config), 0) << reports();
    ref = _NetRef(new StampRecorder());
    me = static_cast<StampRecorder*>(ref.get());
  });
  ASSERT_NE(me, nullptr);
  EXPECT_NE(model_->peek(igb::kSrrctl) & 0x40000000u, 0u) << "the ring asks for the header";
  struct Silent : net::SwitchPort {
    void deliver(const uint8_t*, uint32_t) override {}
  } station;
  const int portId = wire_.attach(&station);
  std::vector<uint8_t> frame = frameTo(kStationMac, 64, 0x5A);
  std::memcpy(&frame[6], sender, 6);
  std::vector<std::vector<uint8_t>> received;
  std::vector<std::pair<bool, uint64_t>> stamps;
  inTask([&] {
    ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
    ASSERT_EQ(me->attach(adapter), 0);
    for (int i = 0; i < 2; ++i) {
      // A millisecond between the frames: each is stamped when it arrives.
      if (i > 0) Task::current()->waitForWakeup(10000);
      wire_.transmit(portId, frame.data(), uint32_t(frame.size()));
      ASSERT_TRUE(awaitInTask([&] { return int(me->frames.size()) == i + 1; }));
    }
    received = me->frames;
    stamps = me->stamps;
    ref.reset();
  });
  wire_.detach(portId);
  ASSERT_EQ(received.size(), 2u);
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i], frame) << "64 bytes reported, without the stamp header";
    EXPECT_TRUE(stamps[i].first) << "the stamp is valid";
  }
  EXPECT_GT(stamps[1].second, stamps[0].second) << "the second frame came later";
  whileAdvancing([&] {
    disconnectInterrupt();
    holder.reset();
  });
}

// ---- PHY selection -------------------------------------------------------------------

// A profile varied in its link mode, PHY id or module, with the PHY object
// the MAC must pick for it.
struct PhyCase {
  igb::IgbProfile profile;
  int32_t kind;  // 0: no PHY object
  int32_t media;
  bool pcsLink;
  bool i2cOn;           // CTRL_EXT bit 25 after selection
  const char* failure;  // what open reports, or null when it succeeds
};

igb::IgbProfile vary(const igb::IgbProfile& base, const char* name, uint32_t phyId, uint32_t linkMode,
                     uint8_t module = 0) {
  igb::IgbProfile p = base;
  p.name = name;
  p.phyId = phyId;
  p.linkMode = linkMode;
  p.sfpIdentifier = module;
  return p;
}

const PhyCase* phyCases() {
  static const PhyCase cases[] = {
      {vary(igb::i210Profile(), "I210_copper_GS40G", 0x01410C00, 0), 15, 1, false, false, nullptr},
      {vary(igb::i350Profile(), "I350_copper_82580_PHY", 0x015403A0, 0), 13, 1, false, false, nullptr},
      {vary(igb::i350Profile(), "I350_copper_second_82580_id", 0x015403B0, 0), 13, 1, false, false, nullptr},
      {vary(igb::i210Profile(), "I210_unknown_id_is_a_PCS_link", 0x12345670, 0), 1, 1, false, false,
       "Failed to powerup Phy"},
      {vary(igb::i350Profile(), "I350_M88_id_on_an_82580_class", 0x01410CC0, 0), 0, 0, false, false,
       "Failed to init PHY access"},
      {vary(igb::i350Profile(), "I350_1000BASE_KX", 0x015403A0, 0x400000), 13, 3, true, false, nullptr},
      {vary(igb::i350Profile(), "I350_SerDes_without_module", 0x015403A0, 0xC00000), 13, 3, true, false, nullptr},
      {vary(igb::i350Profile(), "I350_SerDes_with_SFP", 0x015403A0, 0xC00000, 3), 13, 3, true, false, nullptr},
      {vary(igb::i350Profile(), "I350_SGMII_no_PHY_on_I2C", 0x015403A0, 0x800000, 3), 0, 0, false, true,
       "Failed to init PHY access"},
  };
  return cases;
}
constexpr int kPhyCases = 9;

class IgbePhySelection : public IgbeLink {
 protected:
  const PhyCase& theCase() const {
    for (int i = 0; i < kPhyCases; ++i)
      if (&phyCases()[i].profile == GetParam()) return phyCases()[i];
    throw std::logic_error("unknown case");
  }
};

TEST_P(IgbePhySelection, LinkModeAndIdPickThePhy) {
  const PhyCase& c = theCase();
  int code = -1;
  int32_t kind = -1, media = -1;
  bool pcsLink = false;
  ReportedErrors::clear();
  openOnce(plainConfig(), &code, [&](IntelGbeNicAdapter* a) {
    if (a->mac == nullptr || a->mac->phy == nullptr) return;
    kind = a->mac->phy->kind;
    media = a->mac->phy->media;
    pcsLink = a->mac->pcsLink;
  });
  if (c.failure != nullptr) {
    EXPECT_NE(code, 0);
    EXPECT_NE(reports().find(c.failure), std::string::npos) << reports();
  } else {
    EXPECT_EQ(code, 0) << reports();
  }
  if (c.kind == 0) {
    EXPECT_EQ(kind, -1) << "no PHY object is kept";
  } else {
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(media, c.media);
    EXPECT_EQ(pcsLink, c.pcsLink);
  }
  EXPECT_EQ((model_->peek(igb::kCtrlExt) & 0x2000000u) != 0, c.i2cOn) << "I2C interface";
}

INSTANTIATE_TEST_SUITE_P(Cases, IgbePhySelection,
                         ::testing::Values(&phyCases()[0].profile, &phyCases()[1].profile, &phyCases()[2].profile,
                                           &phyCases()[3].profile, &phyCases()[4].profile, &phyCases()[5].profile,
                                           &phyCases()[6].profile, &phyCases()[7].profile, &phyCases()[8].profile),
                         [](const auto& info) { return std::string(info.param->name); });

INSTANTIATE_TEST_SUITE_P(Profiles, IgbeLink, ::testing::Values(&igb::i210Profile(), &igb::i350Profile()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
