// The I210 shown to Windows as a USB network device, between two Linux
// stacks in namespaces of the test's own: one on the I210's wire, one behind
// Windows's network driver of the device. A ping crosses the real-time
// adapter and the virtual device both ways and is counted at every station.
#include "krnl0lib/realtime/tests/core/test_waits.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "network_app_nic_fixture.h"
#include "nt/pnp.h"
#include "nt/status.h"
#include "nt/usb_net_class.h"

#include <unistd.h>

#include <cstdlib>

namespace orvane_test {
namespace {

class VirtualUsbNicPeer : public NetworkAppNic {};

// Windows's side of the device as a station of a switch of its own: frames
// from that switch go out as bulk OUT transfers.
class WindowsStation : public net::SwitchPort {
 public:
  explicit WindowsStation(nt::UsbNetClassDriver& host) : host_(host) {}
  void deliver(const uint8_t* frame, uint32_t length) override {
    if (host_.send({nt::UsbNetClassDriver::Bytes(frame, frame + length)}) != STATUS_SUCCESS) ++failed;
  }
  std::atomic<int> failed{0};

 private:
  nt::UsbNetClassDriver& host_;
};

uint64_t counter(const std::string& ns, const std::string& interface, const char* name) {
  return std::strtoull(
      net::runAndRead("ip netns exec " + ns + " cat /sys/class/net/" + interface + "/statistics/" + name).c_str(),
      nullptr, 10);
}

TEST_F(VirtualUsbNicPeer, APingFromTheWireReachesTheStackBehindWindowsAndIsAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string wireNs = "ovuw" + tag, windowsNs = "ovuv" + tag;
  net::PeerNamespace wirePeer(wireNs, "ovuwh" + tag, "ovuwp" + tag, "169.254.43.2/16");
  net::PeerNamespace windowsPeer(windowsNs, "ovuvh" + tag, "ovuvp" + tag, "169.254.43.1/16");
  ASSERT_TRUE(wirePeer.ready());
  ASSERT_TRUE(windowsPeer.ready());
  net::LinuxBridge wireBridge(wire_, "ovuwh" + tag);
  ASSERT_TRUE(wireBridge.isOpen());

  int32_t h = 0;
  {
    win32::ProcessThread in(*app_);
    QXNetworkAdapterConfig c = config(64);
    c.configFlags = QX_NETWORK_PROMISCUOUS;
    ASSERT_EQ(::QX_openNetworkAdapter(&h, kDevice, &c, QXF_PASS_THROUGH), 0) << reports();
  }
  nt::DeviceNode* node = nullptr;
  ASSERT_TRUE(QXC::eventually([&] {
    for (nt::DeviceNode* n : windows_.pnp().nodes()) {
      if (!n->hardwareIds.empty() && n->hardwareIds[0] == u"USB\\VID_ABCD&PID_1234") node = n;
    }
    return node != nullptr;
  }));
  windows_.pnp().waitIdle();

  // Windows's driver binds and hands what it reads to its own switch, which
  // the second namespace is bridged to.
  nt::UsbNetClassDriver host(node->pdo);
  ASSERT_TRUE(host.configure());
  net::Switch windowsWire;
  WindowsStation station(host);
  const int stationPort = windowsWire.attach(&station);
  host.startReceiving(8, 2048, [&](const nt::UsbNetClassDriver::Bytes& f) {
    windowsWire.transmit(stationPort, f.data(), uint32_t(f.size()));
  });
  {
    net::LinuxBridge windowsBridge(windowsWire, "ovuvh" + tag);
    ASSERT_TRUE(windowsBridge.isOpen());
    const uint64_t windowsRxBefore = counter(windowsNs, "ovuvp" + tag, "rx_packets");
    const uint64_t windowsTxBefore = counter(windowsNs, "ovuvp" + tag, "tx_packets");
    // Five echo requests, each given up to 5 s; the link of the I210 and
    // the neighbour resolution come first.
    const std::string ping = net::runAndRead("ip netns exec " + wireNs + " ping -n -c 5 -i 0.2 -w 30 169.254.43.1");
    EXPECT_NE(ping.find(" 0% packet loss"), std::string::npos) << ping;
    // The stack behind Windows got the requests (and the neighbour
    // resolution) and answered through the device.
    EXPECT_GE(counter(windowsNs, "ovuvp" + tag, "rx_packets") - windowsRxBefore, 5u);
    EXPECT_GE(counter(windowsNs, "ovuvp" + tag, "tx_packets") - windowsTxBefore, 5u);
    EXPECT_GE(host.framesReceived.load(), 5);
    EXPECT_GE(host.framesSent.load(), 5);
    EXPECT_EQ(host.badRecords.load(), 0);
    EXPECT_EQ(station.failed.load(), 0);
  }
  host.holdReceives();
  {
    win32::ProcessThread in(*app_);
    EXPECT_EQ(::QX_closeNetwork(h, 0), 0) << reports();
  }
  // The close completed the IN transfers still pending.
  EXPECT_TRUE(host.stopReceiving());
  EXPECT_GT(host.cancelled.load(), 0);
  windowsWire.detach(stationPort);
}

}  // namespace
}  // namespace orvane_test
