// The CX5000 adapter on the FPGA model, opened through the adapter factory:
// the master found in the function table, both DMA windows set up from the
// window registers, frames both ways through the slots, woken by the poll
// task; and the open's failures.
#include "cx5000_model_fixture.h"

#include <vector>

namespace QXC {
namespace {

class Cx5000OnModel : public Cx5000ModelFixture {};

TEST_F(Cx5000OnModel, FactoryOpensTheAdapterThatCarriesFramesBothWays) {
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x50};
  constexpr int kFrames = 100;
  BeckhoffCx5000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(std::memcmp(adapter->macAddress, kStationMac, 6), 0) << "the station address of the address block";
  // A 64 KiB window: 32 slots each way; the receive ring is handed to the FIFO.
  EXPECT_EQ(adapter->mac->freeTx.count, 32u);
  EXPECT_EQ(adapter->getLinkState(), 0x20001u);
  EXPECT_EQ(model_->peek(0, devices::cx5000::kMasterBlock + devices::cx5000::kAddressBlock + 0x0C) >> 16, 0x100u)
      << "bit 0 of the link word cleared at open";
  PacketPool tx;
  carryFramesBothWays(adapter, adapter->macAddress, port, station, tx, stationMac, kFrames);
  ASSERT_EQ(station.count(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(station.frames[size_t(i)][14], uint8_t(i));
  // setMacAddress changes only the adapter's copy.
  const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  adapter->setMacAddress(other);
  EXPECT_EQ(model_->peek(0, devices::cx5000::kMasterBlock + devices::cx5000::kAddressBlock + 8), 0x10050102u);
  whileAdvancing([&] { tx.freeAll(); });
  closeAdapter(holder);
  wire_.detach(port);
}

// The driver sees frames only when its poll task runs. Frames that arrive
// while every posted slot is full wait in the controller's receive memory
// and arrive in order once the task posts slots again; past that memory
// (1024 frames) they are dropped and counted.
TEST_F(Cx5000OnModel, FramesBeyondThePostedSlotsWaitInTheReceiveMemory) {
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x51};
  BeckhoffCx5000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  _NetRef ref(new RecordingConsumer());
  auto* me = static_cast<RecordingConsumer*>(ref.get());
  inTask([&] { ASSERT_EQ(me->attach(adapter), 0); });
  struct Round {
    int sent, arrive;
  };
  int tag = 0;
  for (const Round round : {Round{200, 200}, Round{32 + 1024 + 10, 32 + 1024}}) {
    SCOPED_TRACE(round.sent);
    const int droppedBefore = model_->framesDropped();
    inTask([&] { me->frames.clear(); });
    // The clock holds still: the poll task posts nothing meanwhile.
    inTask(
        [&] {
          for (int i = 0; i < round.sent; ++i) {
            std::vector<uint8_t> f = frameTo(adapter->macAddress, 60, uint8_t(tag + i));
            std::memcpy(&f[6], stationMac, 6);
            wire_.transmit(port, f.data(), uint32_t(f.size()));
          }
        },
        100, 0);
    inTask([&] { EXPECT_TRUE(awaitInTask([&] { return int(me->frames.size()) >= round.arrive; })); });
    inTask([&] {
      EXPECT_EQ(int(me->frames.size()), round.arrive);
      for (int i = 0; i < int(me->frames.size()); ++i) ASSERT_EQ(me->frames[size_t(i)][14], uint8_t(tag + i)) << i;
    });
    EXPECT_EQ(model_->framesDropped() - droppedBefore, round.sent - round.arrive);
    tag += round.sent;
  }
  inTask([&] { ref.reset(); });
  closeAdapter(holder);
  wire_.detach(port);
}

struct OpenFailure {
  const char* name;
  bool master;
  uint32_t windowMask;
  uint32_t code;
  const char* message;
};

class Cx5000OpenFails : public Cx5000ModelFixture, public ::testing::WithParamInterface<OpenFailure> {
 protected:
  Cx5000OpenFails() {
    profile_.master = GetParam().master;
    profile_.windowMask = GetParam().windowMask;
  }
};

TEST_P(Cx5000OpenFails, WithItsCodeAndMessage) {
  BeckhoffCx5000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  EXPECT_EQ(uint32_t(openAdapter(adapter, holder)), GetParam().code);
  EXPECT_TRUE(reported(GetParam().message)) << reports();
  EXPECT_TRUE(reported("Failed to init MAC"));
  closeAdapter(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cx5000OpenFails,
    ::testing::Values(OpenFailure{"NoMaster", false, 0xFFFF0000, 0x100A7000, "EtherCAT Master function not available"},
                      // A window register that answers no usable size.
                      OpenFailure{"NoWindow", true, 0xFFFFFFFC, 0x100C1000, "Could not initialize RX memory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QXC
