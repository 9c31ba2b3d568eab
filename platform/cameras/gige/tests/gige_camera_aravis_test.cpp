// The camera model checked by an independent consumer before the driver
// relies on it: aravis's tools, in a network namespace of the test's own,
// find it, read and write its features and stream from it without loss.
#include "cameras/gige/gige_bootstrap.h"
#include "cameras/gige/gige_camera.h"
#include "net/linux_bridge.h"

#include "net/command_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace cameras {
namespace {

using net::runAndRead;

// Each test gets a network namespace for aravis and a bridge that joins its host-side interface to
// wire_, so frames from the Linux network stack reach the model on the simulated switch. The tests
// create the camera themselves, each with its own configuration.
class AravisPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (access("/usr/bin/arv-tool-0.8", X_OK) != 0) GTEST_SKIP() << "aravis tools are not installed";
    // The process id helps to keep the names of simultaneous runs apart. It adds at most five
    // digits, so "ocamh" and the tag take ten characters, under the 15 that Linux allows for an
    // interface name.
    const std::string tag = std::to_string(getpid() % 100000);
    ns_ = "ocam" + tag;
    peer_ = std::make_unique<net::PeerNamespace>(ns_, "ocamh" + tag, "ocamp" + tag, "169.254.100.2/16");
    ASSERT_TRUE(peer_->ready());
    bridge_ = std::make_unique<net::LinuxBridge>(wire_, "ocamh" + tag);
    ASSERT_TRUE(bridge_->isOpen());
  }
  void TearDown() override {
    // The reverse of the order of creation: the model leaves the wire first, then the bridge goes,
    // before the namespace whose interface it was opened on. After a skipped setup the pointers
    // are null and the resets do nothing.
    camera_.reset();
    bridge_.reset();
    peer_.reset();
  }
  std::string inNamespace(const std::string& command) {
    return runAndRead("ip netns exec " + ns_ + " " + command + " 2>&1");
  }
  std::string tool(const std::string& arguments) {
    return inNamespace("timeout 20 arv-tool-0.8 -a 169.254.100.1 " + arguments);
  }

  net::Switch wire_;
  std::string ns_;
  std::unique_ptr<net::PeerNamespace> peer_;
  std::unique_ptr<net::LinuxBridge> bridge_;
  std::unique_ptr<GigeCameraModel> camera_;
};

TEST_F(AravisPeer, ToolFindsTheCameraAndReadsAndWritesItsFeatures) {
  for (bool zipped : {false, true}) {
    GigeCameraConfig config;
    config.zippedDescription = zipped;
    // Without this reset the new model would be built while the old one still stood on the wire
    // with the same address.
    camera_.reset();
    camera_ = std::make_unique<GigeCameraModel>(wire_, config);
    const std::string list = inNamespace("timeout 20 arv-tool-0.8");
    std::printf("%s", list.c_str());
    EXPECT_NE(list.find("OTC0001"), std::string::npos) << list;
    EXPECT_NE(list.find("169.254.100.1"), std::string::npos) << list;

    // aravis prints the description it read, with a line end of its own.
    const std::string read = tool("genicam");
    // In the zipped pass this also shows that aravis unpacked the file, since description() is the
    // plain text both times.
    EXPECT_TRUE(read == camera_->description() + "\n") << "the description as aravis reads it differs";
    const std::string written = tool("control Width=32 Height=24 PixelFormat=Mono16 ExposureTime=2500");
    EXPECT_EQ(camera_->registerValue(gev::kWidth), 32u) << written;
    EXPECT_EQ(camera_->registerValue(gev::kHeight), 24u);
    EXPECT_EQ(camera_->registerValue(gev::kPixelFormat), gev::kMono16);
    const std::string values = tool("control Width Height PayloadSize DeviceModelName GevSCPSPacketSize");
    EXPECT_NE(values.find("Width = 32"), std::string::npos) << values;
    EXPECT_NE(values.find("Height = 24"), std::string::npos) << values;
    // 32 x 24 pixels at two bytes each for Mono16 make 1536.
    EXPECT_NE(values.find("PayloadSize = 1536"), std::string::npos) << values;
    EXPECT_NE(values.find("DeviceModelName = OTC-GV1"), std::string::npos) << values;
    const std::string features = tool("features");
    for (const char* name : {"AcquisitionStart", "TriggerSoftware", "TestEventGenerate", "GevHeartbeatTimeout"})
      EXPECT_NE(features.find(name), std::string::npos) << name;
  }
}

// A counter of arv-camera-test's summary ("name = value"); -1 when absent.
long counter(const std::string& out, const std::string& name) {
  // The added space stops the name from matching a longer one that starts the same way.
  const auto at = out.find(name + " ");
  if (at == std::string::npos) return -1;
  const auto equals = out.find('=', at);
  return equals == std::string::npos ? -1 : std::strtol(out.c_str() + equals + 1, nullptr, 10);
}

TEST_F(AravisPeer, CameraTestStreamsWithoutLoss) {
  GigeCameraConfig config;
  config.width = 320, config.height = 240;
  config.frameRate = 50;
  camera_ = std::make_unique<GigeCameraModel>(wire_, config);
  // aravis sizes its packets with the camera's test packets first.
  const std::string out =
      inNamespace("timeout -s INT 5 arv-camera-test-0.8 -n 169.254.100.1 -j always -i 1500");
  EXPECT_GT(camera_->testPacketsSent(), 0u);
  EXPECT_NE(out.find("gv packet size         = 1500 bytes"), std::string::npos) << out;
  const long completed = counter(out, "n_completed_buffers");
  // An absent counter reads -1, so this also fails when the tool printed no summary.
  EXPECT_GT(completed, 100) << out;
  // The tool is interrupted while the camera streams, so the last few blocks may be sent but not
  // completed.
  EXPECT_LE(std::abs(long(camera_->blocksSent()) - completed), 3) << "every block sent was completed";
  for (const char* zero : {"n_failures", "n_missing_frames", "n_size_mismatch_errors", "n_missing_packets",
                           "n_error_packets", "n_resend_requests"})
    EXPECT_EQ(counter(out, zero), 0) << zero << "\n" << out;
}

}  // namespace
}  // namespace cameras
