// What open programs on the 40 GbE model: interrupt intervals and causes,
// time stamping, flow control and the station address, the commands as the
// firmware saw them; the transmit time stamp of a packet that asks for one;
// and a burst gathered under one interrupt by the transmit interval.
#include "i40e_model_fixture.h"

#include "devices/i40e/i40e_registers.h"

#include <array>

namespace QXC {
namespace {

namespace model = devices::i40e;

class I40eConfig : public I40eModelFixture {};

constexpr uint32_t kRxIntervalReg = 0x38000, kTxIntervalReg = 0x38080;

// The configured value is divided by 20 and rounded down: 19 gives 0, 39 gives 1, and 4080 * 20 +
// 19 still gives the limit of 4080. From 4081 * 20 on, open must fail. A zero interval also
// selects a different cause word, so both registers are checked.
TEST_P(I40eConfig, InterruptIntervalsAndCausesFromTheConfiguration) {
  const struct {
    uint32_t rx, tx;
    int32_t code;
    const char* message;
    uint32_t rxInterval, rxCause, txInterval, txCause;
  } cases[] = {
      {0, 0, 0, nullptr, 0, 0x48001800, 0, 0x47FF3800},
      {19, 39, 0, nullptr, 0, 0x48001800, 1, 0x47FF2800},  // below 20: no receive interval
      {20, 0, 0, nullptr, 1, 0x48000000, 0, 0x47FF3800},
      {4080 * 20, 4080 * 20 + 19, 0, nullptr, 4080, 0x48000000, 4080, 0x47FF2800},
      {4081 * 20, 0, 0x10460000, "Invalid recv interrupt interval", 0, 0, 0, 0},
      {0, 4081 * 20, 0x10460000, "Invalid send interrupt interval", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rx " << c.rx << " tx " << c.tx);
    // Drops the reports of the previous case, so that a message found below belongs to this one.
    ReportedErrors::clear();
    NetAdapterConfig config = plainConfig();
    config.rxInterruptInterval = c.rx;
    config.txInterruptInterval = c.tx;
    Intel40GbeNicAdapter* adapter = nullptr;
    _Ptr<Device> holder;
    EXPECT_EQ(openAdapter(adapter, holder, config), c.code) << reports();
    if (c.message != nullptr) {
      EXPECT_NE(reports().find(c.message), std::string::npos) << reports();
      // The specific cause and the step that failed are both expected in the reports.
      EXPECT_NE(reports().find("Failed to config interrupts"), std::string::npos);
    } else {
      EXPECT_EQ(model_->peek(kRxIntervalReg), c.rxInterval);
      EXPECT_EQ(model_->peek(model::kRxCauseControl), c.rxCause);
      EXPECT_EQ(model_->peek(kTxIntervalReg), c.txInterval);
      EXPECT_EQ(model_->peek(model::kTxCauseControl), c.txCause);
      // Bit 30 is the admin queue and bit 26 the host memory cache error, together 0x44000000.
      EXPECT_EQ(model_->peek(model::kIcr0Ena), 0x44000000u);
    }
    closeAdapter(holder);
  }
}

// Uses one configuration with jumbo frames, time stamps, both pauses and a fixed address, then
// compares registers and firmware commands with what it should lead to.
TEST_P(I40eConfig, OpenProgramsTimeStampingFlowControlAndTheCommands) {
  NetAdapterConfig config = plainConfig();
  config.flags[NetAdapterConfig::kJumboFrames] = 1;
  config.flags[NetAdapterConfig::kPtpTimestamps] = 1;
  config.connection = 0x70;  // both pauses and forward error correction
  const uint8_t given[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
  std::memcpy(config.macAddress, given, 6);
  Intel40GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder, config), 0) << reports();

  EXPECT_EQ(std::memcmp(adapter->macAddress, given, 6), 0) << "a configured address is used as given";
  const std::vector<uint16_t> log = model_->commandLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), 0x0107), 0) << "no Manage MAC Read";
  // Only the first 16 commands have a fixed order here. The minimum keeps a shorter log from being
  // read past its end, and the comparison then fails cleanly.
  const std::vector<uint16_t> first(log.begin(), log.begin() + std::min<size_t>(log.size(), 16));
  const std::vector<uint16_t> order = {0x0001, 0x0110, 0x0004, 0x000B, 0x000A, 0x0600, 0x0600, 0x0203,
                                       0x0603, 0x0601, 0x0605, 0x0613, 0x0607, 0x0200, 0x0212, 0x0400};
  EXPECT_EQ(first, order);

  const struct {
    uint32_t offset;
    uint32_t value;
    const char* what;
  } registers[] = {
      {0x1E4060, 1, "PRTTSYN_INC_H"},
      {0x1E4200, 0x80000000, "PRTTSYN_CTL0"},
      {0x85020, 0x87FF0000, "PRTTSYN_CTL1"},
      {0x1C0980, 0xFF, "PRTDCB_TC2PFC"},
      {0x1E4580, 0xFFFF, "pause quanta"},
      {0x1E4600, 0x7FFF, "PRTDCB_FCRTV"},
      {0xAC480, 625000 * 75 / 100, "high water"},
      {0xAC5A0, 625000 * 25 / 100, "low water"},
      {model::kPrtglSal, 0x105E0002, "PRTGL_SAL"},
      {model::kPrtglSah, 9728u << 16 | 0x30 << 8 | 0x20, "PRTGL_SAH with the buffer size"},
  };
  // The address 02:00:5E:10:20:30 is stored lowest byte first, so its first four bytes read back
  // as 0x105E0002. The other two share a register with the buffer size in the upper half.
  for (const auto& r : registers) EXPECT_EQ(model_->peek(r.offset), r.value) << r.what;
  // The largest frame is four bytes smaller than its 9728-byte buffer.
  EXPECT_EQ(adapter->getMaxFrameSize(), 9724);
  EXPECT_EQ(adapter->getBufferSize(), 9728);
  EXPECT_EQ(adapter->getRxPacketBufferSize(), 625000);
  uint32_t flow[4] = {};
  EXPECT_EQ(adapter->getFlowControlConfig(flow), 0);
  // The high water mark, 75 percent of the 625000-byte packet buffer.
  EXPECT_EQ(flow[2], 468750u);

  // Parameters as the firmware received them.
  const std::array<uint8_t, 32> phy = model_->lastCommand(0x0601);
  // Indexes count from the start of the 32-byte command, whose parameters begin at byte 16, so
  // this is parameter byte 5.
  EXPECT_EQ(phy[21], 0x0F) << "auto-negotiation kept, both pauses";
  EXPECT_EQ(phy[30], 0x10) << "forward error correction";
  const std::array<uint8_t, 32> macConfig = model_->lastCommand(0x0603);
  EXPECT_EQ(macConfig[16] | macConfig[17] << 8, 9728);
  EXPECT_EQ(macConfig[18], 4);
  const std::array<uint8_t, 32> vsi = model_->lastCommand(0x0212);
  EXPECT_EQ(vsi[4] | vsi[5] << 8, 128) << "Get VSI Parameters keeps its length";
  EXPECT_EQ(vsi[16] | vsi[17] << 8, 390);
  const std::array<uint8_t, 32> promiscuous = model_->lastCommand(0x0254);
  // 390 is 0x186; with 0x8000 added it becomes 0x8186, sent low byte first as 0x86, 0x81.
  const uint8_t expected[6] = {0x17, 0x80, 0x17, 0x80, 0x86, 0x81};  // flags, valid flags, VSI 390 | 0x8000
  EXPECT_EQ(std::memcmp(&promiscuous[16], expected, 6), 0);
  const std::array<uint8_t, 32> mask = model_->lastCommand(0x0613);
  EXPECT_EQ(mask[24] | mask[25] << 8, 0x03F8);
  const std::array<uint8_t, 32> abilities = model_->lastCommand(0x0600);
  EXPECT_EQ(abilities[4] | abilities[5] << 8, 4096) << "length 0 became the command buffer's";
  closeAdapter(holder);
}

// Checks first that a stamped packet is refused as a whole when only one slot is free, then that
// it goes out and gives back both slots.
TEST_P(I40eConfig, TransmitTimeStampNeedsTwoDescriptorsAndIsLatched) {
  NetAdapterConfig config = plainConfig();
  config.flags[NetAdapterConfig::kPtpTimestamps] = 1;
  Intel40GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder, config), 0) << reports();
  PacketPool pool;
  whileAdvancing([&] { ASSERT_EQ(pool.allocate(adapter, 4), 0) << reports(); });
  I40GbeTxQueue* q = adapter->mac->txQueues[0].get();
  inTask([&] {
    EXPECT_EQ(adapter->readTxTimestamp(), 0) << "nothing latched";
    Packet* p = pool.request();
    ASSERT_NE(p, nullptr);
    std::memset(p->data, 0xFF, 60);
    p->length = 60;
    p->txTimestampRequest = 1;
    // One free descriptor: the packet does not fit and nothing is written.
    const int32_t tail = q->tail, head = q->head;
    // Pretends the controller is two slots ahead. One slot must stay empty, which leaves a single
    // usable one, too few for context and data.
    q->head = (tail + 2) % q->ringSize;
    static const uint8_t zero[32] = {};
    EXPECT_FALSE(q->post(p));
    EXPECT_EQ(q->tail, tail);
    // Covers both descriptors, so a context written before the refusal would show up.
    EXPECT_EQ(std::memcmp(q->descriptor(tail), zero, 32), 0);
    // The real head has to be back before the next post, because take counts on from it.
    q->head = head;

    EXPECT_TRUE(q->post(p));
    EXPECT_EQ(q->tail, (tail + 2) % q->ringSize) << "context and data descriptor";
    // The adapter's transmit work takes the packet back: both descriptors.
    ASSERT_TRUE(awaitInTask([&] { return q->head == (head + 2) % q->ringSize; }));
    EXPECT_EQ(q->first, nullptr);
    const int64_t stamp = adapter->readTxTimestamp();
    EXPECT_GT(stamp, 0);
    EXPECT_EQ(adapter->readTxTimestamp(), 0) << "reading released the latch";
  });
  // The packets are freed while the adapter that the pool was allocated for is still open.
  whileAdvancing([&] { pool.freeAll(); });
  closeAdapter(holder);
}

// Records the time stamp of each received frame.
struct StampConsumer : RecordingConsumer {
  // Requires a nonzero stamp besides the valid flag, because take marks a stamp valid even when it
  // found the latch empty and stored 0.
  void receive(Packet* packet) override {
    RecordingConsumer::receive(packet);
    stamped.push_back(packet->timestampValid != 0 && packet->timestamp != 0);
  }
  // One entry per received frame, in order of arrival.
  std::vector<bool> stamped;
};

// A port that only sends; whatever the switch delivers to it is dropped.
struct Station : net::SwitchPort {
  void deliver(const uint8_t*, uint32_t) override {}
};

// Sends five PTP frames against four latches. The last ones get a stamp only if earlier latches
// were released by reading them.
TEST_P(I40eConfig, ReceivedPtpFramesCarryTheirLatchedTime) {
  NetAdapterConfig config = plainConfig();
  config.flags[NetAdapterConfig::kPtpTimestamps] = 1;
  Intel40GbeNicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder, config), 0) << reports();
  Station station;
  const int port = wire_.attach(&station);
  _NetRef ref(new StampConsumer());
  // A plain pointer into the object that ref holds, so it must not be used after the reset below.
  auto* me = static_cast<StampConsumer*>(ref.get());
  inTask([&] { ASSERT_EQ(me->attach(adapter), 0); });
  const uint16_t types[] = {0x88F7, 0x88B5, 0x88F7, 0x88F7, 0x88F7, 0x88F7};  // PTP, other, more PTP than latches
  inTask([&] {
    for (size_t i = 0; i < std::size(types); ++i) {
      std::vector<uint8_t> f = frameTo(kStationMac, 60, uint8_t(i));
      // The EtherType sits in bytes 12 and 13 of the frame, high byte first: 0x88, 0xF7 for PTP.
      f[12] = uint8_t(types[i] >> 8), f[13] = uint8_t(types[i]);
      wire_.transmit(port, f.data(), uint32_t(f.size()));
      // Waiting for each frame before sending the next lets its latch be read and freed in time.
      ASSERT_TRUE(awaitInTask([&] { return me->frames.size() == i + 1; })) << "frame " << i;
    }
    const std::vector<bool> expected = {true, false, true, true, true, true};
    EXPECT_EQ(me->stamped, expected) << "each latch is released once its stamp was read";
    // The consumer is let go inside a task, before the port is detached and the adapter closed.
    ref.reset();
  });
  EXPECT_EQ(model_->peek(model::kTsynStat1), 0u) << "no latch left held";
  wire_.detach(port);
  closeAdapter(holder);
}

TEST_P(I40eConfig, ATransmitIntervalGathersABurstUnderOneInterrupt) { checkTransmitBurstUnderOneInterrupt(); }

// Parameterized tests run only when instantiated. With this single profile each test runs once,
// and the profile's name becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(Profiles, I40eConfig, ::testing::Values(&model::x710Profile()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace QXC
