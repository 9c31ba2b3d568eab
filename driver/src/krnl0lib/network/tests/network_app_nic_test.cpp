// Opens by device name through the user-mode library: shared and exclusive
// opens with their refusals, commands and every statistic id.
#include "network_app_nic_fixture.h"

namespace orvane_test {
namespace {

TEST_F(NetworkAppNic, SharedOpensMeetExclusiveOnesWithARefusal) {
  win32::ProcessThread in(*app_);
  QXNetworkAdapterConfig c = config(16);
  int32_t first = 0, second = 0, refused = 7;
  ASSERT_EQ(::QX_openNetworkAdapter(&first, kDevice, &c, QXF_SHARED | QXF_NO_LINK_WAIT), 0) << reports();
  ASSERT_EQ(::QX_openNetworkAdapter(&second, kDevice, &c, QXF_SHARED | QXF_NO_LINK_WAIT), 0) << reports();
  EXPECT_NE(first, second);
  // An exclusive open of a shared adapter is refused, as is a shared one
  // whose configuration differs.
  EXPECT_EQ(::QX_openNetworkAdapter(&refused, kDevice, &c, QXF_NO_LINK_WAIT | QXF_NO_CHECK), 0x10190000);
  EXPECT_EQ(refused, 0);
  QXNetworkAdapterConfig other = config(16);
  other.configFlags = QX_NETWORK_JUMBO_FRAMES;
  QXC::ReportedErrors::clear();
  EXPECT_NE(::QX_openNetworkAdapter(&refused, kDevice, &other, QXF_SHARED | QXF_NO_LINK_WAIT), 0);
  EXPECT_TRUE(reported("Network adapter configuration mismatch")) << reports();
  EXPECT_EQ(::QX_closeNetwork(second, 0), 0);
  EXPECT_EQ(::QX_closeNetwork(first, 0), 0);
  // Closed by every handle, the adapter can be opened exclusively; then a
  // shared open is refused.
  int32_t exclusive = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&exclusive, kDevice, &c, QXF_NO_LINK_WAIT), 0) << reports();
  EXPECT_EQ(::QX_openNetworkAdapter(&refused, kDevice, &c, QXF_SHARED | QXF_NO_LINK_WAIT | QXF_NO_CHECK), 0x10190000);
  EXPECT_EQ(::QX_closeNetwork(exclusive, 0), 0);
}

TEST_F(NetworkAppNic, ConfigurationCommandsAndEveryStatisticId) {
  win32::ProcessThread in(*app_);
  QXNetworkAdapterConfig c = config(16);
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kDevice, &c, QXF_SHARED | QXF_NO_LINK_WAIT), 0) << reports();
  uint8_t mac[6] = {};
  ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_GET_MAC_ADDRESS, mac, 0), 0);
  EXPECT_EQ(std::memcmp(mac, kStationMac, 6), 0) << "the address in the adapter's NVM";
  const QXIPConfig ip{{169, 254, 27, 1}, {255, 255, 0, 0}, {0, 0, 0, 0}};
  ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_SET_IP_CONFIG, const_cast<QXIPConfig*>(&ip), 0), 0) << reports();
  QXIPConfig back{};
  ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_GET_IP_CONFIG, &back, 0), 0);
  EXPECT_EQ(std::memcmp(&back, &ip, sizeof ip), 0);
  QXNetworkAdapterConfig read = config(0);
  ASSERT_EQ(::QX_getNetworkAdapterConfig(kDevice, &read, 0), 0) << reports();
  EXPECT_EQ(read.recvPoolLength, 0) << "left as the caller set it";
  // The gigabit driver's counters: every id but 10, 12, 18, 23 and 24.
  for (int32_t id = 1; id <= 25; ++id) {
    const bool answered = id != 10 && id != 12 && id != 18 && id != 23 && id != 24;
    uint64_t value = 0xDEAD;
    const int32_t code = ::QX_getNetworkStatistic(h, id, &value, QXF_NO_CHECK);
    EXPECT_EQ(code, answered ? 0 : 0x10550000) << "id " << id;
    if (answered) EXPECT_EQ(value, 0u) << "nothing counted yet, id " << id;
  }
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
}

}  // namespace
}  // namespace orvane_test
