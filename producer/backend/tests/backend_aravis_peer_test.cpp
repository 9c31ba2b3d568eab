// Through the backend alone against aravis's fake camera in a network
// namespace of the test's own (behind the test-packet relay, as it sends no
// test packet; the relay also hears the subnet broadcast the driver's
// discovery goes to): discover, open, size it by its features, stream 1,000
// images through gevVelora_kernel, stop and close.
#include "backend_fixture.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

namespace orvane_test {
namespace {

constexpr int64_t kWidth = 128, kHeight = 64;
// At 500 images a second the 1,000 images take about two seconds, far inside the test's 120-second
// limit.
constexpr double kRate = 500;
constexpr int kImages = 1000;

class BackendAravis : public BackendFixture {
 protected:
  // The fake camera keeps host time, and so must the driver's time-outs.
  BackendAravis() : BackendFixture(machine::ClockMode::Real) {}
  // No modelled camera is on the wire, so the fake one is the single camera the test expects to
  // find.
  bool withCameraModel() override { return false; }
  void SetUp() override {
    // The skips come before any setup, so they leave peer_ null, which TearDown() tests.
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (access("/usr/bin/arv-fake-gv-camera-0.8", X_OK) != 0) GTEST_SKIP() << "aravis is not installed";
    BackendFixture::SetUp();
    // At most five digits, which keeps the interface names within Linux's 15 characters: "obakh"
    // plus 5 digits makes 10.
    const std::string tag = std::to_string(getpid() % 100000);
    ns_ = "obak" + tag;
    pidFile_ = "/tmp/orvane_bak_" + tag + ".pid";
    peer_ = std::make_unique<net::PeerNamespace>(ns_, "obakh" + tag, "obakp" + tag, "169.254.100.2/16");
    ASSERT_TRUE(peer_->ready());
    bridge_ = std::make_unique<net::LinuxBridge>(wire_, "obakh" + tag);
    ASSERT_TRUE(bridge_->isOpen());
    // A new namespace starts with its loopback down, and the fake camera is started on 127.0.0.1.
    ASSERT_EQ(peer_->run("ip link set lo up"), 0);
    camera_ = start("arv-fake-gv-camera-0.8 -i 127.0.0.1", pidFile_);
    ASSERT_GT(camera_, 0);
    relay_ = start(std::string("python3 ") + ORVANE_GVSP_RELAY + " 169.254.100.2 169.254.255.255", pidFile_ + ".relay");
    ASSERT_GT(relay_, 0);
    // Waits about five seconds, 500 tries of 10 ms; the check after the loop tells readiness from
    // a time-out.
    for (int i = 0; i < 500 && net::runAndRead("cat " + pidFile_ + ".relay.log").find("ready") == std::string::npos; ++i)
      usleep(10000);
    ASSERT_NE(net::runAndRead("cat " + pidFile_ + ".relay.log").find("ready"), std::string::npos);
  }
  void TearDown() override {
    if (!peer_) return;
    stop(relay_);
    stop(camera_);
    for (const std::string& f : {pidFile_, pidFile_ + ".log", pidFile_ + ".relay", pidFile_ + ".relay.log"})
      std::remove(f.c_str());
    // The bridge was opened on an interface name given to the peer, so it goes before the peer
    // does.
    bridge_.reset();
    peer_.reset();
    BackendFixture::TearDown();
  }
  pid_t start(const std::string& command, const std::string& pidFile) {
    std::remove(pidFile.c_str());
    // The single quotes leave $$ to the inner shell, which writes its own pid and then becomes the
    // program through exec, so the pid read back is the one to kill. The trailing & makes system()
    // return at once, so its 0 does not show that the program started.
    const std::string line =
        "ip netns exec " + ns_ + " sh -c 'echo $$ > " + pidFile + "; exec " + command + "' >" + pidFile + ".log 2>&1 &";
    if (system(line.c_str()) != 0) return -1;
    pid_t pid = -1;
    for (int i = 0; i < 200 && pid <= 0; ++i) {
      usleep(10000);
      std::ifstream(pidFile) >> pid;
    }
    usleep(300000);  // the program opens its sockets
    return pid;
  }
  static void stop(pid_t& pid) {
    // kill() with -1 would signal every process it may reach, and these tests run as root. stop()
    // leaves -1 behind, so a second call does nothing.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    for (int i = 0; i < 200 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; ++i) usleep(10000);
    pid = -1;
  }

  std::string ns_, pidFile_;
  // Process ids, -1 while not running; camera_ hides the base fixture's camera model of that name.
  pid_t camera_ = -1, relay_ = -1;
  std::unique_ptr<net::PeerNamespace> peer_;
  std::unique_ptr<net::LinuxBridge> bridge_;
};

TEST_F(BackendAravis, StreamsAThousandImagesFromTheFakeCamera) {
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  openBackend(backend);
  ASSERT_FALSE(HasFatalFailure());
  backend.updateAdapters();
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
  backend.createNetworkInterface(&adapter, backend.getAdapters());
  adapter->open();
  adapter->discoverCameras();
  ASSERT_EQ(adapter->getCameras().size(), 1u) << reports();
  auto camera = std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>(adapter->getCameras().front());
  EXPECT_NE(camera->getDisplayName().find("Aravis"), std::string::npos) << camera->getDisplayName();
  camera->open(0, 0);
  ASSERT_TRUE(camera->isOpen()) << reports();
  auto features = camera->getFeatureManager();
  ASSERT_EQ(features->setInt("Width", kWidth), 0);
  ASSERT_EQ(features->setInt("Height", kHeight), 0);
  ASSERT_EQ(features->setFloat("AcquisitionFrameRate", kRate), 0);
  int64_t payload = 0;
  ASSERT_EQ(features->getInt("PayloadSize", &payload), 0);
  EXPECT_EQ(payload, kWidth * kHeight);
  std::string pixelFormat;
  features->getString("PixelFormat", &pixelFormat);
  EXPECT_EQ(pixelFormat, "Mono8");

  // Made after the features are set, since the payload follows from them: 128 x 64 Mono8 pixels
  // give 8,192 bytes for each of the 32 buffers.
  auto stream = camera->_createDataStream("DS0", 32, uint64_t(payload));
  stream->open();
  // The stream starts before the camera and stops after it, so that images do not arrive while no
  // stream is running.
  stream->startAcquisition();
  camera->startAcquisition(0);
  int received = 0, wrongSize = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received < kImages && std::chrono::steady_clock::now() < limit) {
    auto frame = stream->takeFrame();
    if (frame == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const NXI::ImageFormat f = frame->getImageFormat();
    if (f.width != kWidth || f.height != kHeight || f.linePitch != kWidth) ++wrongSize;
    ++received;
    // Gives the buffer back; 32 buffers have to serve 1,000 images.
    stream->releaseFrame(frame);
  }
  camera->stopAcquisition();
  stream->stopAcquisition();
  EXPECT_EQ(received, kImages) << reports();
  EXPECT_EQ(wrongSize, 0);
  // Lost images are only printed here, while a dropped one fails the test.
  const NXI::StreamStatistics stats = stream->getStatistics();
  std::printf("aravis camera: %d images, %llu lost, %llu dropped\n", received, (unsigned long long)stats.lostFrames,
              (unsigned long long)stats.droppedFrames);
  EXPECT_EQ(stats.droppedFrames, 0u);
  stream->close();
  stream.reset();
  EXPECT_EQ(camera->close(), 0);
  adapter->close();
  backend.close();
}

}  // namespace
}  // namespace orvane_test
