// The GigE Vision classes with real outside programs: ForceIP and action
// commands to the camera model read back by tshark, and aravis's fake camera
// in a network namespace of the test's own discovered, opened, kept with the
// heartbeat, lost when it is killed and found again when it restarts.
#include "gev_camera_wire.h"
#include "krnl0lib/camera/cameraerror.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "net/pcap_writer.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace QXC {
namespace {

namespace gev = cameras::gev;
using net::runAndRead;

TEST_F(GevWire, TsharkReadsForceIpAndActionCommandsAsSent) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string path = "/tmp/orvane_gev_peer_" + std::to_string(getpid()) + ".pcap";
  auto capture = std::make_unique<net::PcapWriter>(path);
  ASSERT_TRUE(capture->isOpen());
  wire.setCapture(capture.get());
  makeCamera(cameraConfig());
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    QXCameraForceIp record{34, {}, __builtin_bswap32(0xA9FE6464), __builtin_bswap32(0xFFFF0000),
                           __builtin_bswap32(0xA9FE0001)};
    std::memcpy(record.hardwareId, "02:4F:52:56:00:01", 17);
    ASSERT_EQ(iface.forceIp(record), 0);
    QXCameraAction action{28, 0x11223344, 0x55667788, 0x0000FFFF, 0x0000000A0000000Bull, kCameraActionScheduled};
    ASSERT_EQ(iface.broadcastAction(action), 0);
    sleepFor(20 * kMs);
  });
  wire.setCapture(nullptr);
  capture.reset();
  const std::string decoded = runAndRead("tshark -r " + path + " -Y gvcp -V 2>/dev/null");
  std::remove(path.c_str());
  for (const char* expected :
       {"Command: FORCEIP_CMD (0x0004)", "MAC Address: 02:4f:52:56:00:01", "IP address: 169.254.100.100",
        "Subnet Mask: 255.255.0.0", "Default Gateway: 169.254.0.1", "FORCEIP_ACK (0x0005)",
        "Command: ACTION_CMD (0x0100)", "Device Key: 0x11223344", "Group Key: 0x55667788",
        "Group Mask: 0x0000ffff", "Acknowledge Required: False"})
    EXPECT_NE(decoded.find(expected), std::string::npos) << expected << "\n" << decoded;
  EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
}

class AravisCamera : public GevWire {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (access("/usr/bin/arv-fake-gv-camera-0.8", X_OK) != 0) GTEST_SKIP() << "aravis is not installed";
    GevWire::SetUp();
    const std::string tag = std::to_string(getpid() % 100000);
    ns_ = "ogev" + tag;
    peerEnd_ = "ogevp" + tag;
    pidFile_ = "/tmp/orvane_arv_" + tag + ".pid";
    peer_ = std::make_unique<net::PeerNamespace>(ns_, "ogevh" + tag, peerEnd_, "169.254.100.2/16");
    ASSERT_TRUE(peer_->ready());
    bridge_ = std::make_unique<net::LinuxBridge>(wire, "ogevh" + tag);
    ASSERT_TRUE(bridge_->isOpen());
    pace = 1;  // the fake camera keeps host time
  }
  void TearDown() override {
    if (!peer_) return;
    stopCamera();
    bridge_.reset();
    peer_.reset();
    std::remove(pidFile_.c_str());
    GevWire::TearDown();
  }
  void startCamera() {
    std::remove(pidFile_.c_str());
    const std::string command = "ip netns exec " + ns_ + " sh -c 'echo $$ > " + pidFile_ +
                                "; exec arv-fake-gv-camera-0.8 -i " + peerEnd_ + "' >/dev/null 2>&1 &";
    ASSERT_EQ(system(command.c_str()), 0);
    for (int i = 0; i < 200 && pid_ <= 0; ++i) {
      usleep(10000);
      std::ifstream(pidFile_) >> pid_;
    }
    ASSERT_GT(pid_, 0);
    usleep(300000);  // the camera opens its sockets
  }
  void stopCamera() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    for (int i = 0; i < 200 && access(("/proc/" + std::to_string(pid_)).c_str(), F_OK) == 0; ++i) usleep(10000);
    pid_ = -1;
  }

  std::string ns_, peerEnd_, pidFile_;
  pid_t pid_ = -1;
  std::unique_ptr<net::PeerNamespace> peer_;
  std::unique_ptr<net::LinuxBridge> bridge_;
};

TEST_F(AravisCamera, IsDiscoveredOpenedKeptAndFoundAgainAfterARestart) {
  startCamera();
  std::vector<uint32_t> errors;
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    const int64_t before = _taskMasterTime();
    // aravis's camera hears discovery on 255.255.255.255 only.
    ASSERT_EQ(iface.refresh(0x00800000), 0);
    EXPECT_LT(_taskMasterTime() - before, 450 * kMs);
    ASSERT_EQ(iface.getDeviceCount(), 1) << "one entry for the camera";
    GenTlDevice* d = nullptr;
    ASSERT_EQ(iface.openDevice(iface.getDevice(0)->getId(), &d), 0);
    auto* device = static_cast<GevDevice*>(d);
    device->installErrorHandler(GenTlDeviceErrorHandler([&](GenTlObject*, GenTlErrorEvent* e) {
      errors.push_back(uint32_t(e->getCode()));
      return 0;
    }));
    EXPECT_STREQ(device->getVendor().c_str(), "Aravis");
    uint32_t ccp = 0;
    ASSERT_EQ(device->controlChannel->readReg(gevreg::kCcp, &ccp), 0);
    EXPECT_EQ(ccp, 2u) << "control privilege read back";
    uint32_t heartbeat = 0;
    ASSERT_EQ(device->controlChannel->readReg(gevreg::kHeartbeatTimeout, &heartbeat), 0);
    EXPECT_EQ(heartbeat, 3000u);

    // 10 s, past the camera's 3 s time-out: control stays.
    sleepFor(10'000 * kMs);
    ASSERT_EQ(device->controlChannel->readReg(gevreg::kCcp, &ccp), 0);
    EXPECT_EQ(ccp, 2u);
    EXPECT_TRUE(errors.empty());

    // Killed: one lost report. Restarted: one reconnection.
    stopCamera();
    ASSERT_TRUE(waitUntil([&] { return !errors.empty(); }, 10'000 * kMs));
    startCamera();
    ASSERT_TRUE(waitUntil([&] { return errors.size() >= 2; }, 10'000 * kMs));
    sleepFor(2000 * kMs);
    EXPECT_EQ(errors, (std::vector<uint32_t>{0x102A0000, 0x270F0000}));
    ASSERT_EQ(device->controlChannel->readReg(gevreg::kCcp, &ccp), 0);
    EXPECT_EQ(ccp, 2u) << "control taken again";
    delete device;
  });
}

}  // namespace
}  // namespace QXC
