// An adapter opened with hardware time stamps puts a network clock into the
// clocks component, converts its received raw stamps with it, and takes it
// out again when it closes.
#include "krnl0lib/network/networkclock.h"
#include "test_adapter.h"

#include <vector>

namespace QXC {
namespace {

// The master: the machine's clock in 100-ns units, at a known rate.
class MasterModel : public HardwareClock {
 public:
  explicit MasterModel(Clocks* clocks) : HardwareClock(clocks, 64) { _setKnownFrequency(kUnitsPerSecond); }
  const char* getName() const override { return "MasterModel"; }
  int32_t getId() const override { return 99; }
  int32_t getIndex() const override { return 0; }
  int64_t read() override { return int64_t(machine::current()->clock().now()); }
};

// A controller whose 40-bit stamp counter runs at 20 MHz.
class StampingAdapter : public TestAdapter {
 public:
  bool supportsHwTimestamp() override { return true; }
  int getTimestampBits() override { return 40; }
  int64_t readSystemTime() override { return int64_t(machine::current()->clock().now() * 2) & ((int64_t(1) << 40) - 1); }
};

TEST_F(NetFixture, HardwareTimeStampsGoThroughTheAdaptersNetworkClock) {
  Clocks clocks(nullptr, nullptr, nullptr, nullptr);
  _Ptr<HardwareClock> master(new MasterModel(&clocks));
  clocks.master = master.get();
  Clocks::_instance = &clocks;
  // A calibration point at master time 0 reads as "no point yet": start later.
  advance(10'000'000);
  inTask([&] {
    auto* adapter = new StampingAdapter();
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    NetAdapterConfig config{};
    config.flags[NetAdapterConfig::kTimestampRx] = 1;
    config.flags[NetAdapterConfig::kHwTimestamps] = 1;
    ASSERT_EQ(adapter->configure(config), 0);
    ASSERT_TRUE(adapter->clock);
    EXPECT_EQ(adapter->clock->counterMask, (int64_t(1) << 40) - 1);
    EXPECT_EQ(clocks.count, 1);
    EXPECT_EQ(clocks.list[0].get(), adapter->clock.get());

    _NetRef ref(new RecordingConsumer());
    auto* c = static_cast<RecordingConsumer*>(ref.get());
    ASSERT_EQ(c->attach(adapter), 0);
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(adapter->inject(frameTo(broadcast, 60)));
    Packet* p = adapter->arrived.back().first;
    const int64_t now = int64_t(machine::current()->clock().now());
    p->timestamp = uint64_t(adapter->readSystemTime());
    p->timestampValid = 1;
    adapter->_receivePass();
    ASSERT_EQ(c->frames.size(), 1u);
    // Calibrated against the master, the stamp reads as master time, not as
    // the raw count of the twice-as-fast counter. The virtual clock moves on
    // between the reads of a calibration sample, so the match is approximate.
    EXPECT_NEAR(double(p->timestamp), double(now), double(now) / 50);

    ref.reset();
    adapter->close();
    EXPECT_EQ(clocks.count, 0) << "closing takes the clock out of the list";
    EXPECT_FALSE(adapter->clock);
  });
  clocks.master = nullptr;
  Clocks::_instance = nullptr;
}

// The master and the clocks component for one test, with the adjustment
// thread that the hardware layer starts when asked to.
class NetworkClockRegistration : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    master_ = new MasterModel(&clocks_);
    clocks_.master = master_.get();
    Clocks::_instance = &clocks_;
    // A calibration point at master time 0 reads as "no point yet".
    advance(10'000'000);
  }
  void TearDown() override {
    if (clocks_.clockAdjuster) whileAdvancing([&] { clocks_.clockAdjuster->stopThread(); });
    clocks_.master = nullptr;
    Clocks::_instance = nullptr;
    NetFixture::TearDown();
  }
  // Configures a stamping adapter in a task; the result, the virtual time it
  // took and the adapter's clock samples on return.
  struct Opened {
    int code;
    int64_t took;
    int32_t samples;
  };
  Opened openStamping(_Ptr<Device>& holder) {
    Opened o{-1, 0, 0};
    inTask([&] {
      auto* adapter = new StampingAdapter();
      holder = static_cast<Device*>(adapter);
      NetAdapterConfig config{};
      config.flags[NetAdapterConfig::kTimestampRx] = 1;
      config.flags[NetAdapterConfig::kHwTimestamps] = 1;
      const int64_t before = int64_t(machine::current()->clock().now());
      o.code = adapter->configure(config);
      o.took = int64_t(machine::current()->clock().now()) - before;
      if (adapter->clock) o.samples = adapter->clock->samples;
    });
    return o;
  }
  void closeStamping(_Ptr<Device>& holder) {
    inTask([&] {
      static_cast<StampingAdapter*>(static_cast<NetworkAdapter*>(holder.get()))->close();
      holder.reset();
    });
  }

  Clocks clocks_{nullptr, nullptr, nullptr, nullptr};
  _Ptr<HardwareClock> master_;
};

TEST_F(NetworkClockRegistration, OpenWaitsUntilTheAdjusterHasSampledTheNewClock) {
  clocks_.clockAdjuster = new ClockAdjuster(&clocks_);
  clocks_.clockAdjuster->start(0);
  _Ptr<Device> holder;
  const Opened o = openStamping(holder);
  ASSERT_EQ(o.code, 0);
  EXPECT_GT(o.samples, 2) << "the adjuster's pass, not only the two pairs of the construction";
  EXPECT_LT(o.took, 100 * 1'000'000) << "it returns with the first pass, not at the end of the wait";
  closeStamping(holder);
  EXPECT_EQ(clocks_.count, 0);
}

TEST_F(NetworkClockRegistration, WithoutAnAdjusterTheWaitEndsAfterItsHundredLooks) {
  _Ptr<Device> holder;
  const Opened o = openStamping(holder);
  ASSERT_EQ(o.code, 0);
  EXPECT_EQ(o.samples, 2);
  EXPECT_GE(o.took, 100 * 1'000'000) << "one hundred 100 ms sleeps";
  EXPECT_EQ(clocks_.count, 1);
  closeStamping(holder);
}

TEST_F(NetworkClockRegistration, AFullClockListIsReportedAndTheOpenFails) {
  std::vector<_Ptr<HardwareClock>> others;
  for (int32_t i = 0; i < Clocks::kListCapacity; ++i) {
    others.emplace_back(new MasterModel(&clocks_));
    clocks_.list[clocks_.count++] = others.back();
  }
  _Ptr<Device> holder;
  const Opened o = openStamping(holder);
  EXPECT_EQ(o.code, int(QXERROR_BUFFER_FULL));
  EXPECT_TRUE(reportedText(int32_t(QXERROR_BUFFER_FULL), "Clock list full"));
  EXPECT_EQ(clocks_.count, Clocks::kListCapacity);
  for (int32_t i = 0; i < clocks_.count; ++i) EXPECT_EQ(clocks_.list[i].get(), others[size_t(i)].get());
  inTask([&] {
    EXPECT_FALSE(static_cast<StampingAdapter*>(static_cast<NetworkAdapter*>(holder.get()))->clock);
    holder.reset();
  });
  for (int32_t i = 0; i < clocks_.count; ++i) clocks_.list[i].reset();
  clocks_.count = 0;
}

TEST_F(NetFixture, NoNetworkClockWithoutAMaster) {
  inTask([&] {
    NetworkClock* clock = nullptr;
    EXPECT_EQ(NetworkClock::create(nullptr, nullptr, 40, &clock), int(QXERROR_NOT_READY));
    EXPECT_TRUE(reportedText(int32_t(QXERROR_NOT_READY), "MasterClock not available"));
    EXPECT_EQ(clock, nullptr);
  });
}

}  // namespace
}  // namespace QXC
