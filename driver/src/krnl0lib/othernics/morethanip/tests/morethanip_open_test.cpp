// The MoreThanIP adapter on the board model, opened through the adapter
// factory: station address, PHY set-up of both variants, frames both ways
// through the rings woken by the board's interrupt, time stamps and the
// statistics counters.
#include "morethanip_model_fixture.h"

#include <vector>

namespace QXC {
namespace {

class MoreThanIpOnModel : public MoreThanIpModelFixture {};

TEST_F(MoreThanIpOnModel, FactoryOpensTheAdapterThatCarriesFramesBothWays) {
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x11};
  constexpr int kFrames = 100;
  MoreThanIpNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  NetAdapterConfig c = plainConfig();
  // Makes takeRxPacket() copy the stamp from each receive entry into the packet.
  c.flags[NetAdapterConfig::kTimestampRx] = 1;
  ASSERT_EQ(openAdapter(adapter, holder, c), 0) << reports();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(std::memcmp(adapter->macAddress, kStationMac, 6), 0) << "an all-zero address gives 00:AB:02:03:04:05";
  // The address bytes are packed lowest first, so 00:AB:02:03 reads back as 0x0302AB00.
  EXPECT_EQ(model_->peek(1, 0x0C), 0x0302AB00u);
  EXPECT_EQ(model_->peek(1, 0x10), 0x0504u);
  EXPECT_EQ(model_->peek(1, 0x14), 1522u);
  EXPECT_EQ(model_->peek(1, 0x3C), 1u);
  EXPECT_EQ(model_->phy(0), 0x1200) << "autonegotiation on the ordinary PHY";
  EXPECT_EQ(model_->peek(0, 0x530), 1024u);
  EXPECT_EQ(model_->peek(0, 0x52C), 512u);
  EXPECT_EQ(adapter->getTimestampBits(), 32);
  PacketPool tx;
  // Only the last frame asks for a send time, because the adapter holds a single stamp until it is
  // read.
  carryFramesBothWays(adapter, adapter->macAddress, port, station, tx, stationMac, kFrames,
                      [&](Packet* p, int i) { p->txTimestampRequest = i == kFrames - 1 ? 1 : 0; });
  ASSERT_EQ(station.count(), size_t(kFrames));
  // Byte 14 is the first after the Ethernet header and carries the frame's number, so this checks
  // order as well as arrival.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(station.frames[size_t(i)][14], uint8_t(i));
  // The last frame's send time once, then nothing.
  const int64_t stamp = adapter->readTxTimestamp();
  EXPECT_GT(stamp, 0);
  EXPECT_LE(uint64_t(stamp), uint64_t(model_->timestamp()));
  // Reading the stamp clears its valid flag, so a second read gives 0.
  EXPECT_EQ(adapter->readTxTimestamp(), 0);
  EXPECT_LE(uint64_t(adapter->readSystemTime()), uint64_t(model_->timestamp()));
  uint64_t received = 0;
  EXPECT_EQ(adapter->readStatistic(1, &received), 0);
  EXPECT_EQ(received, uint64_t(kFrames));
  uint64_t sent16 = 0, sent17 = 0;
  EXPECT_EQ(adapter->readStatistic(2, &sent16), 0);
  EXPECT_EQ(sent16, uint64_t(kFrames));
  EXPECT_EQ(adapter->readStatistic(16, &sent16), 0);
  EXPECT_EQ(adapter->readStatistic(17, &sent17), 0);
  EXPECT_EQ(sent16, sent17) << "16 and 17 read one counter";
  // Id 10 is absent from the adapter's counter table, which takes the error path and leaves the
  // value untouched.
  EXPECT_EQ(uint32_t(adapter->readStatistic(10, &sent16)), 0x10550000u);
  EXPECT_TRUE(reported("Statistic counter not supported"));
  whileAdvancing([&] { tx.freeAll(); });
  closeAdapter(holder);
  wire_.detach(port);
}

// connection goes into the adapter's configuration, and register0 is what PHY register 0 must hold
// after the open.
struct PhyCase {
  const char* name;
  bool broadRReach;
  uint32_t connection;
  uint16_t register0;
};

class MoreThanIpPhy : public MoreThanIpModelFixture, public ::testing::WithParamInterface<PhyCase> {
 protected:
  // The variant has to be in profile_ before makeModel() hands the profile to the board model;
  // GoogleTest runs the constructor ahead of SetUp().
  MoreThanIpPhy() { profile_.broadRReach = GetParam().broadRReach; }
};

TEST_P(MoreThanIpPhy, TheVariantSetsUpItsPhy) {
  MoreThanIpNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  NetAdapterConfig c = plainConfig();
  c.connection = GetParam().connection;
  ASSERT_EQ(openAdapter(adapter, holder, c), 0) << reports();
  EXPECT_EQ(adapter->mac->broadRReach, GetParam().broadRReach ? 1 : 0);
  EXPECT_EQ(model_->phy(0), GetParam().register0);
  EXPECT_EQ(model_->peek(1, 0x3C), GetParam().broadRReach ? 0u : 1u);
  if (GetParam().broadRReach) EXPECT_EQ(model_->phy(24), 0x8167);
  closeAdapter(holder);
}

// The role comes from (connection >> 2) & 3: 0x4 gives 1 and register value 0x0208, 0x8 gives 2
// and 0x0200. The ordinary PHY ignores connection and gets 0x1200.
INSTANTIATE_TEST_SUITE_P(Variants, MoreThanIpPhy,
                         ::testing::Values(PhyCase{"Ordinary", false, 0, 0x1200},
                                           PhyCase{"BroadRReachMaster", true, 0x4, 0x0208},
                                           PhyCase{"BroadRReachSlave", true, 0x8, 0x0200}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same dead link is tried with both settings: without kRequireLink initMac() returns 0
// although no link came up, with it the not-ready code passes through open() to the factory's
// caller.
TEST_F(MoreThanIpOnModel, NoLinkFailsTheOpenOnlyWhenTheLinkIsRequired) {
  model_->setLink(false);
  for (bool required : {false, true}) {
    SCOPED_TRACE(required ? "required" : "not required");
    MoreThanIpNicAdapter* adapter = nullptr;
    _Ptr<Device> holder;
    NetAdapterConfig c = plainConfig();
    c.flags[NetAdapterConfig::kRequireLink] = required ? 1 : 0;
    EXPECT_EQ(uint32_t(openAdapter(adapter, holder, c)), required ? 0x10370000u : 0u);
    if (required) EXPECT_TRUE(reported("Failed to init MAC - cable connected? link LED on?"));
    // Also runs after the failed open, so each round starts with the adapter of the previous one
    // closed.
    closeAdapter(holder);
  }
}

}  // namespace
}  // namespace QXC
