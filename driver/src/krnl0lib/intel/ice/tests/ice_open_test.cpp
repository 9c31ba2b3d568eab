// The E810 adapter brought up on the E810 model: open resets the function,
// talks to the firmware over the admin queue, links and carries frames both
// ways; firmware return values and silence fail open with their codes; link
// events refresh the link word; statistics wrap at their width; the transmit
// time stamp is read whole.
#include "ice_model_fixture.h"

#include "devices/ice/ice_registers.h"
#include "krnl0lib/network/adapterfactory.h"
#include "root/composition.h"

#include <functional>

namespace QXC {
namespace {

namespace model = devices::ice;
using namespace I100Gbe;

class IceOnModel : public IceModelFixture {};

TEST_F(IceOnModel, OpenLinksThroughTheFirmwareAndFramesGoBothWays) {
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x09};
  constexpr int kFrames = 100;
  Intel100GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder, plainConfig()), 0) << reports();
  EXPECT_EQ(std::memcmp(adapter->macAddress, kStationMac, 6), 0) << "the address comes from Manage MAC Read";
  EXPECT_EQ(adapter->getLinkState(), kLinkUp | kLink100G);
  EXPECT_EQ(adapter->getBufferSize(), 2048);
  EXPECT_EQ(adapter->getMaxFrameSize(), 1518);
  EXPECT_EQ(adapter->getRxPacketBufferSize(), 0x3F000);

  // The firmware saw open's commands in this order.
  const std::vector<uint32_t> expected = {
      kGetVersion,     kClearPxeMode,      kSetPfContext,       kGetSwitchConfiguration, kManageMacRead,
      kListDeviceCapabilities, kListFunctionCapabilities, kGetVsiParameters, kAddSwitchRules,
      kQueryDefaultSchedulingTree, kGetPhyAbilities, kSetPortParameters, kSetMacConfig, kSetPhyConfig,
      kSetMacConfig,   kSetupLink,         kSetEventMask,       kGetLinkStatus,          kManageMacWrite,
      kAddTxLanQueue};
  std::vector<uint32_t> seen = model_->completedOpcodes();
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);
  // Set PHY Config carries the abilities with the configured pauses and FEC.
  const std::vector<uint8_t> phy = model_->lastBuffer(kSetPhyConfig);
  ASSERT_EQ(phy.size(), 24u);
  EXPECT_EQ(phy[16], uint8_t((0x17 & 0x14) | 0x28));
  EXPECT_EQ(phy[23], 0x3C) << "bit 0 of the FEC options is cleared";

  // Queue 0's receive context went to the controller word by word.
  uint32_t words[kRxQueueContextWords];
  RxQueue::buildContext(words, adapter->mac->rxQueue()->ring.physicalAddress, kRingSize, 2048);
  for (uint32_t w = 0; w < kRxQueueContextWords; ++w) {
    EXPECT_EQ(model_->peek(kRxQueueContext + kRxQueueContextWordStride * w), words[w]) << "word " << w;
  }
  // Segment descriptor 0 of the host memory cache: its buffer, valid and direct.
  const uint64_t segment = adapter->mac->hostMemoryCache.buffer.physicalAddress;
  EXPECT_EQ(model_->peek(0x520200), uint32_t(segment >> 32));
  EXPECT_EQ(model_->peek(0x520100), (uint32_t(segment) & ~0x7FCu) | 0x803u);
  EXPECT_EQ(model_->peek(0x520000), 0x80000000u);

  PacketPool tx;
  carryFramesBothWays(adapter, kStationMac, port, station, tx, stationMac, kFrames);
  EXPECT_GE(model_->interruptsSent(), 2 * kFrames / 8);
  whileAdvancing([&] { tx.freeAll(); });
  closeAdapter(holder);
  wire_.detach(port);
  ASSERT_EQ(int(station.frames.size()), kFrames);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(station.frames[size_t(i)][14], uint8_t(i));
  const std::vector<uint32_t> after = model_->completedOpcodes();
  EXPECT_NE(std::find(after.begin(), after.end(), uint32_t(kDisableTxLanQueue)), after.end())
      << "stop takes the transmit queue back from the firmware";
}

// A firmware return value fails open with 0x10210000 + value and the
// failing step's messages; Clear PXE Mode's answer is not evaluated.
TEST_F(IceOnModel, MisreportedReceivesAreNotPassedUp) { checkMisreportedReceives(true); }

TEST_F(IceOnModel, ATransmitIntervalGathersABurstUnderOneInterrupt) { checkTransmitBurstUnderOneInterrupt(); }

TEST_F(IceOnModel, FirmwareReturnValuesFailOpenWithTheirCode) {
  struct Case {
    uint16_t opcode;
    uint16_t value;
    const char* message;  // null: open succeeds
  };
  const Case cases[] = {
      {kGetVersion, 5, "Failed to get version"},
      {kSetPfContext, 12, "Failed to set PF context"},
      {kAddSwitchRules, 14, "Add switch rule Command failed"},
      {kGetPhyAbilities, 2, "Get Phy Abilities Command failed"},
      {kAddTxLanQueue, 14, "Failed to add TX queue"},
      {kClearPxeMode, 13, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "clear pxe mode");
    model_->setReturnValue(c.opcode, c.value);
    ReportedErrors::clear();
    Intel100GbeNicAdapter* adapter = nullptr;
    _Ptr<Device> holder;
    const int code = openAdapter(adapter, holder, plainConfig());
    if (c.message == nullptr) {
      EXPECT_EQ(code, 0) << reports();
    } else {
      EXPECT_EQ(code, int(QXERROR_FAILED + c.value));
      EXPECT_TRUE(reported(c.message)) << reports();
      EXPECT_TRUE(reported("admin queue command failed")) << reports();
    }
    closeAdapter(holder);
    model_->setReturnValue(c.opcode, 0);
  }
}

// The switch configuration's answer is checked before its numbers index
// anything: element types, a port beyond the eight port registers, and the
// VSI's function.
TEST_F(IceOnModel, AnInvalidSwitchConfigurationFailsOpen) {
  struct Case {
    uint16_t port, vsi, function;
    const char* message;
  };
  const Case cases[] = {
      {0x4000, 0x8003, 0, "Invalid port number"},
      {0x0009, 0x8003, 0, "Invalid port number"},
      {0x0000, 0x4003, 0, "Invalid vsi number"},
      {0x0000, 0x8003, 1, "Invalid pf number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    model_->setSwitchAnswer(c.port, c.vsi, c.function);
    ReportedErrors::clear();
    Intel100GbeNicAdapter* adapter = nullptr;
    _Ptr<Device> holder;
    EXPECT_EQ(openAdapter(adapter, holder, plainConfig()), int(QXERROR_INTERNAL));
    EXPECT_TRUE(reported(c.message)) << reports();
    EXPECT_TRUE(reported("Failed to get switch configuration")) << reports();
    closeAdapter(holder);
  }
  model_->clearSwitchAnswer();
}

// A firmware that never answers: the poll-mode sender gives up after its
// 1000 polls, and an event-mode command after as long, both with the
// time-out code.
TEST_F(IceOnModel, SilentFirmwareTimesOutInPollAndInEventMode) {
  struct Case {
    const char* name;
    uint16_t opcode;
    const char* message;
  };
  const Case cases[] = {
      {"poll mode", kGetVersion, "Failed to get version"},
      {"event mode", kSetEventMask, "Set Event Mask Command failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->ignoreOpcode(c.opcode);
    ReportedErrors::clear();
    Intel100GbeNicAdapter* adapter = nullptr;
    _Ptr<Device> holder;
    const uint64_t before = machine_->clock().now();
    EXPECT_EQ(openAdapter(adapter, holder, plainConfig()), int(QXERROR_TIMEOUT));
    EXPECT_GE(machine_->clock().now() - before, uint64_t(1000 * kMillisecond));
    EXPECT_TRUE(reported("Command timeout")) << reports();
    EXPECT_TRUE(reported(c.message)) << reports();
    closeAdapter(holder);
    model_->ignoreOpcode(c.opcode, false);
  }
}

TEST_F(IceOnModel, InterruptIntervalsAboveTheControllersLimitFailOpen) {
  struct Case {
    uint32_t rx, tx;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {4080 * 20, 4080 * 20, 0, nullptr},
      {4081 * 20, 0, int(QXERROR_BAD_VALUE), "Invalid recv interrupt interval"},
      {0, 4081 * 20, int(QXERROR_BAD_VALUE), "Invalid send interrupt interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rx);
    ReportedErrors::clear();
    NetAdapterConfig config = plainConfig();
    config.rxInterruptInterval = c.rx;
    config.txInterruptInterval = c.tx;
    Intel100GbeNicAdapter* adapter = nullptr;
    _Ptr<Device> holder;
    EXPECT_EQ(openAdapter(adapter, holder, config), c.code) << reports();
    if (c.message != nullptr) EXPECT_TRUE(reported(c.message)) << reports();
    if (c.code == 0) {
      EXPECT_EQ(model_->peek(0x154000), c.rx / 20);
      EXPECT_EQ(model_->peek(0x156000), c.tx / 20);
    }
    closeAdapter(holder);
  }
}

// The link event itself carries nothing: the link task fetches the status
// again and the link word follows the cable both ways.
TEST_F(IceOnModel, LinkEventsRefreshTheLinkWord) {
  Intel100GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder, plainConfig()), 0) << reports();
  ASSERT_TRUE(adapter->isLinkUp());
  inTask([&] {
    model_->setPartner(false);
    EXPECT_TRUE(awaitInTask([&] { return !adapter->isLinkUp(); }));
    EXPECT_EQ(adapter->getLinkState(), 0u);
    model_->setSpeedCode(0x200);
    model_->setPartner(true);
    EXPECT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
    EXPECT_EQ(adapter->getLinkState(), kLinkUp | kLink50G);
  });
  EXPECT_EQ(model_->linkEventsPosted(), 2);
  closeAdapter(holder);
}

// Without a partner the link stays down: waiting for it ends after its
// polls with a report, and only a required link fails open.
TEST_F(IceOnModel, AMissingLinkIsWaitedForAndFailsOpenOnlyWhenRequired) {
  struct Case {
    const char* name;
    bool wait, require;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"neither", false, false, 0, nullptr},
      {"wait", true, false, 0, "Timeout while waiting for link"},
      {"require", false, true, int(QXERROR_NOT_READY), "No link detected - cable connected? link LED on?"},
  };
  model_->setPartner(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    NetAdapterConfig config = plainConfig();
    config.flags[NetAdapterConfig::kWaitForLink] = c.wait;
    config.flags[NetAdapterConfig::kRequireLink] = c.require;
    Intel100GbeNicAdapter* adapter = nullptr;
    _Ptr<Device> holder;
    const uint64_t before = machine_->clock().now();
    EXPECT_EQ(openAdapter(adapter, holder, config), c.code) << reports();
    if (c.message != nullptr) EXPECT_TRUE(reported(c.message)) << reports();
    if (c.wait) EXPECT_GE(machine_->clock().now() - before, uint64_t(100 * 100 * kMillisecond));
    EXPECT_FALSE(adapter->isLinkUp());
    closeAdapter(holder);
  }
  model_->setPartner(true);
}

TEST_F(IceOnModel, StatisticsAreDifferencesModuloTheirWidth) {
  Intel100GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder, plainConfig()), 0) << reports();
  struct Case {
    uint32_t id;
    uint32_t offset;
    uint64_t first, second, expected;
  };
  const uint64_t top40 = uint64_t(1) << 40;
  const Case cases[] = {
      {1, model::kGlprtGorc, top40 - 10, 54, 64},                          // 40-bit wrap
      {3, model::kGlprtUprc, 100, 250, 150},
      {23, 0x380040, 0xFFFFFFF0, 0x100000005, 0x15},                       // MLFC: 32 bits
      {11, 0x380100, 0xFFFFFFFFFF, 0x0000000003, 4},                       // CRC errors across the wrap
  };
  inTask([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      uint64_t value = 0;
      model_->setCounter(c.offset, c.first);
      ASSERT_EQ(adapter->readStatistic(c.id, &value), 0);
      model_->setCounter(c.offset, c.second);
      ASSERT_EQ(adapter->readStatistic(c.id, &value), 0);
      EXPECT_EQ(value, c.expected);
    }
    uint64_t value = 0;
    EXPECT_EQ(adapter->readStatistic(25, &value), int(QXERROR_FEATURE_NOT_SUPPORTED));
  });
  closeAdapter(holder);
}

// An application's open asks for PTP time stamps and both pauses: the
// factory picks the E810 by the table's kind, configure lets both through,
// and open starts the PHY timer and advertises the pauses the link then has.
TEST_F(IceOnModel, FactoryOpensWithTimeStampingAndPauseFromTheConfiguration) {
  NetAdapterConfig config = plainConfig();
  config.flags[NetAdapterConfig::kPtpTimestamps] = 1;
  config.connection |= kConnTxPause | kConnRxPause;
  _Ptr<Device> holder;
  Intel100GbeNicAdapter* adapter = nullptr;
  whileAdvancing([&] {
    _installDriverComposition();
    ASSERT_EQ(createNetworkAdapter(&holder, node_, nullptr, config, kInterruptRealTime), 0) << reports();
    adapter = dynamic_cast<Intel100GbeNicAdapter*>(static_cast<NetworkAdapter*>(holder.get()));
  });
  ASSERT_NE(adapter, nullptr);
  adapter_ = adapter;
  EXPECT_EQ(model_->phyRegister(model::kPhyTimerStart), 1u) << "the PHY timer runs";
  EXPECT_EQ(model_->peek(model::kGltsynEna0), 1u);
  EXPECT_TRUE(adapter->clock) << "the stamp counter became a network clock";
  const std::vector<uint8_t> phy = model_->lastBuffer(kSetPhyConfig);
  ASSERT_EQ(phy.size(), 24u);
  EXPECT_EQ(phy[16], uint8_t((0x17 & 0x14) | 0x28 | 0x03)) << "both pauses advertised";
  EXPECT_EQ(adapter->getLinkState(), kLinkUp | kLink100G | kLinkTxPause | kLinkRxPause);
  closeAdapter(holder);
}

// A stamped frame takes a context descriptor besides its data descriptor;
// the 40-bit stamp comes back whole from its two PHY registers.
TEST_F(IceOnModel, TransmitTimeStampIsReadWholeAcrossThe32BitWrap) {
  RecordingStation station;
  const int port = wire_.attach(&station);
  Intel100GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  // The open asks for PTP time stamps: configure lets them through and the
  // open starts the PHY timer.
  NetAdapterConfig config = plainConfig();
  config.flags[NetAdapterConfig::kPtpTimestamps] = 1;
  ASSERT_EQ(openAdapter(adapter, holder, config), 0) << reports();
  EXPECT_EQ(model_->phyRegister(model::kPhyTimerStart), 1u);
  // Past 2^32 ns: the high register holds bit 32.
  model_->setPhyTimeOffset((uint64_t(1) << 32) + 0x1000);
  _NetRef ref(new RecordingConsumer());
  RecordingConsumer* me = static_cast<RecordingConsumer*>(ref.get());
  PacketPool tx;
  inTask([&] { ASSERT_EQ(me->attach(adapter), 0); });
  whileAdvancing([&] { ASSERT_EQ(tx.allocateFor(me, 2), 0) << reports(); });
  inTask([&] {
    Packet* p = tx.request();
    std::vector<uint8_t> f = frameTo(kStationMac, 60, 7);
    std::memcpy(p->data, f.data(), f.size());
    p->length = uint32_t(f.size());
    p->txTimestampRequest = 1;
    const int32_t tailBefore = adapter->mac->txQueue()->tail;
    me->send(p);
    ASSERT_TRUE(awaitInTask([&] { return station.count() == 1 && tx.freeCount() == 2; }));
    EXPECT_EQ(adapter->mac->txQueue()->tail, (tailBefore + 2) % kRingSize) << "context and data descriptor";
    EXPECT_EQ(adapter->mac->txQueue()->head, adapter->mac->txQueue()->tail);
    const uint64_t expected = uint64_t(model_->phyRegister(model::phyTxTimestamp(0))) |
                              uint64_t(model_->phyRegister(model::phyTxTimestamp(0) + 4)) << 32;
    EXPECT_GE(expected, uint64_t(1) << 32);
    EXPECT_EQ(uint64_t(adapter->readTxTimestamp()), expected);
    ref.reset();
  });
  whileAdvancing([&] { tx.freeAll(); });
  closeAdapter(holder);
  wire_.detach(port);
}

}  // namespace
}  // namespace QXC
