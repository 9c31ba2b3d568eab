// An application opens the I210 by its device name with hardware time
// stamps: the adapter's network clock joins the system's clocks component,
// and the open returns only once the running clock adjuster has sampled
// it; with the component's clock list full, the open fails with the
// report of the full list.
#include "network_app_nic_fixture.h"

#include "hw/clocks.h"
#include "krnl0lib/network/networkclock.h"
#include "qxerror.h"

#include <cstring>
#include <vector>

namespace orvane_test {
namespace {

constexpr uint32_t kStamped = QX_NETWORK_RECV_TIMESTAMP | QX_NETWORK_HW_TIMESTAMP;

// A clock that takes up a place of the list, nothing more.
class PlaceHolder : public QXC::HardwareClock {
 public:
  explicit PlaceHolder(QXC::Clocks* clocks) : HardwareClock(clocks, 64) {}
  const char* getName() const override { return "PlaceHolder"; }
  int32_t getId() const override { return 98; }
  int32_t getIndex() const override { return 0; }
  bool isAvailable() override { return false; }  // never sampled by the adjuster
  int64_t read() override { return 0; }
};

// The network clocks in the system's list now, with their sample counts.
std::vector<int32_t> networkClockSamples() {
  std::vector<int32_t> samples;
  QXC::Clocks* clocks = QXC::Clocks::_instance;
  if (clocks == nullptr) return samples;
  QXC::ExclusiveGuard guard(&clocks->usage);
  for (int32_t i = 0; i < clocks->count; ++i) {
    if (std::strcmp(clocks->list[i]->getName(), "NetworkClock") == 0)
      samples.push_back(int32_t(clocks->list[i]->samples));
  }
  return samples;
}

TEST_F(NetworkAppNic, AStampingOpenReturnsOnceTheAdjusterHasSampledItsNetworkClock) {
  win32::ProcessThread in(*app_);
  ASSERT_NE(QXC::Clocks::_instance, nullptr);
  EXPECT_TRUE(networkClockSamples().empty());
  QXNetworkAdapterConfig c = config(16);
  c.configFlags = kStamped;
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kDevice, &c, QXF_NO_LINK_WAIT), 0) << reports();
  const std::vector<int32_t> samples = networkClockSamples();
  ASSERT_EQ(samples.size(), 1u) << "the adapter's clock is in the system's list";
  EXPECT_GT(samples[0], 2) << "the adjuster's samples, beside the construction's two pairs";
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
  EXPECT_TRUE(networkClockSamples().empty()) << "closing takes the clock out";
}

TEST_F(NetworkAppNic, AStampingOpenFindingTheClockListFullIsReportedAndFails) {
  win32::ProcessThread in(*app_);
  QXC::Clocks* clocks = QXC::Clocks::_instance;
  ASSERT_NE(clocks, nullptr);
  std::vector<QXC::_Ptr<QXC::HardwareClock>> holders;
  {
    QXC::ExclusiveGuard guard(&clocks->usage);
    while (clocks->count < QXC::Clocks::kListCapacity) {
      holders.emplace_back(new PlaceHolder(clocks));
      clocks->list[clocks->count++] = holders.back();
    }
  }
  QXNetworkAdapterConfig c = config(16);
  c.configFlags = kStamped;
  int32_t h = 7;
  QXC::ReportedErrors::clear();
  EXPECT_NE(::QX_openNetworkAdapter(&h, kDevice, &c, QXF_NO_LINK_WAIT), 0);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(reported("Clock list full")) << reports();
  EXPECT_TRUE(networkClockSamples().empty());
  {
    QXC::ExclusiveGuard guard(&clocks->usage);
    for (auto& holder : holders) {
      for (int32_t i = 0; i < clocks->count; ++i) {
        if (clocks->list[i].get() != holder.get()) continue;
        for (int32_t j = i; j + 1 < clocks->count; ++j) clocks->list[j] = clocks->list[j + 1];
        clocks->list[--clocks->count].reset();
        break;
      }
    }
  }
  holders.clear();
  // With room again, the same open works.
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kDevice, &c, QXF_NO_LINK_WAIT), 0) << reports();
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
}

}  // namespace
}  // namespace orvane_test
