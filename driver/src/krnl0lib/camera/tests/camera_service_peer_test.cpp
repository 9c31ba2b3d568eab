// The camera functions against aravis's fake camera in a network namespace of
// the test's own, behind the test-packet relay: enumerated, opened, sized by
// its features, streamed into the stream's buffers; the frames that arrive
// are compared byte for byte with those Aravis itself receives from the same
// camera (aravis_frames.py), and the camera's description with what aravis's
// own arv-camera-test-0.8 reports.
#include "camera_service_wire.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

namespace QXC {
namespace {

constexpr int32_t Q = int32_t(QXF_NO_CHECK);
constexpr int32_t kNoData = 0x170B0000;
constexpr int64_t kWidth = 128, kHeight = 64;
constexpr double kRate = 1000;  // frames per second asked of the camera
constexpr int kAravisFrames = 520;
constexpr size_t kDriverFrames = 40;

class AravisCameraService : public CameraServiceWire {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (access("/usr/bin/arv-fake-gv-camera-0.8", X_OK) != 0) GTEST_SKIP() << "aravis is not installed";
    CameraServiceWire::SetUp();
    const std::string tag = std::to_string(getpid() % 100000);
    ns_ = "ocsv" + tag;
    pidFile_ = "/tmp/orvane_csv_" + tag + ".pid";
    peer_ = std::make_unique<net::PeerNamespace>(ns_, "ocsvh" + tag, "ocsvp" + tag, "169.254.100.2/16");
    ASSERT_TRUE(peer_->ready());
    bridge_ = std::make_unique<net::LinuxBridge>(wire, "ocsvh" + tag);
    ASSERT_TRUE(bridge_->isOpen());
    pace = 1;  // the fake camera keeps host time
    ASSERT_EQ(peer_->run("ip link set lo up"), 0);
    // aravis's camera sends no test packet: it runs on the namespace's
    // loopback behind a relay that answers the fire bit with one.
    camera_ = startInNamespace("arv-fake-gv-camera-0.8 -i 127.0.0.1", pidFile_);
    ASSERT_GT(camera_, 0);
    relay_ = startInNamespace(std::string("python3 ") + ORVANE_GVSP_RELAY + " 169.254.100.2", pidFile_ + ".relay");
    ASSERT_GT(relay_, 0);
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
    bridge_.reset();
    peer_.reset();
    CameraServiceWire::TearDown();
  }
  // Starts command in the namespace in the background; its process id.
  pid_t startInNamespace(const std::string& command, const std::string& pidFile) {
    std::remove(pidFile.c_str());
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
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    for (int i = 0; i < 200 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; ++i) usleep(10000);
    pid = -1;
  }
  // Blocks from one block id to a later one. Short ids run from 1 to 65535
  // and then start again at 1.
  static int64_t blocksFrom(uint64_t from, uint64_t to) {
    if (from > 0xFFFF || to > 0xFFFF) return int64_t(to - from);
    return ((int64_t(to) - int64_t(from)) % 0xFFFF + 0xFFFF) % 0xFFFF;
  }
  // The value of "name = value" in aravis's report.
  static std::string field(const std::string& report, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex(name + " *= *([^\\n]*)"))) return "";
    return m[1].str();
  }

  std::string ns_, pidFile_;
  pid_t camera_ = -1, relay_ = -1;
  std::unique_ptr<net::PeerNamespace> peer_;
  std::unique_ptr<net::LinuxBridge> bridge_;
};

TEST_F(AravisCameraService, StreamsTheSameFramesAsAravisFromTheFakeCamera) {
  if (system("/usr/bin/python3 -c \"import gi; gi.require_version('Aravis', '0.8')\" 2>/dev/null") != 0)
    GTEST_SKIP() << "aravis's GObject introspection for Python is not installed";
  // aravis receives the camera's frames first, at the size and rate the
  // driver then sets too. The fake camera draws each frame from a counter
  // that goes on across acquisitions and repeats after a few hundred frames,
  // so two rounds of it hold every frame the driver can get.
  const std::string framesFile = pidFile_ + ".frames";
  const int aravisRun =
      system(("ip netns exec " + ns_ + " timeout 60 /usr/bin/python3 " + ORVANE_ARAVIS_FRAMES + " 127.0.0.1 " +
              std::to_string(kWidth) + " " + std::to_string(kHeight) + " " + std::to_string(int(kRate)) + " " +
              std::to_string(kAravisFrames) + " " + framesFile + " >/dev/null 2>&1")
                 .c_str());
  std::ifstream in(framesFile, std::ios::binary);
  const std::string aravisBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint64_t> aravisIds;
  {
    std::ifstream ids(framesFile + ".ids");
    for (uint64_t id = 0; ids >> id;) aravisIds.push_back(id);
  }
  std::remove(framesFile.c_str());
  std::remove((framesFile + ".ids").c_str());
  ASSERT_EQ(aravisRun, 0) << "aravis received too few frames";
  constexpr size_t kFrameBytes = size_t(kWidth * kHeight);
  ASSERT_EQ(aravisBytes.size(), kFrameBytes * kAravisFrames);
  ASSERT_EQ(aravisIds.size(), size_t(kAravisFrames));
  // Each frame's bytes with the block id aravis first saw them under, and
  // the camera's period: how many blocks later the same bytes come again.
  std::map<std::string, uint64_t> aravisFrame;
  int64_t period = 0;
  for (int i = 0; i < kAravisFrames; ++i) {
    auto [at, added] = aravisFrame.emplace(aravisBytes.substr(size_t(i) * kFrameBytes, kFrameBytes), aravisIds[size_t(i)]);
    if (!added && period == 0) period = blocksFrom(at->second, aravisIds[size_t(i)]);
  }
  ASSERT_GT(period, 0) << "aravis saw no frame twice";

  struct Frame {
    uint64_t blockId;
    std::string bytes;
  };
  std::vector<Frame> frames;
  QXCameraInfo info{};
  int64_t payload = 0;
  double rate = 0;
  int notImages = 0, wrongSize = 0;
  run([&] {
    info.structSize = sizeof info;
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, QXF_CAMERA_BROADCAST_ACK), 0);
    int32_t camera = 0;
    ASSERT_EQ(QX_openCamera(&camera, adapter_, info.hardwareId, 0), 0);
    ASSERT_EQ(QX_configCamera(camera, QX_CAMERA_CONFIG_SET, "Width", 0, const_cast<int64_t*>(&kWidth), 8, 0), 0);
    ASSERT_EQ(QX_configCamera(camera, QX_CAMERA_CONFIG_SET, "Height", 0, const_cast<int64_t*>(&kHeight), 8, 0), 0);
    ASSERT_EQ(QX_configCamera(camera, QX_CAMERA_CONFIG_SET, "AcquisitionFrameRate", 0, const_cast<double*>(&kRate), 8,
                              0), 0);
    ASSERT_EQ(QX_configCamera(camera, QX_CAMERA_CONFIG_GET, "AcquisitionFrameRate", 0, &rate, 8, 0), 0);
    ASSERT_EQ(QX_configCamera(camera, QX_CAMERA_CONFIG_GET, "PayloadSize", 0, &payload, 8, 0), 0);
    int32_t stream = 0;
    ASSERT_EQ(QX_createCameraStream(&stream, camera, 0, 8, 0, 0), 0);
    ASSERT_EQ(QX_startCameraAcquisition(camera, QX_CAMERA_CONTINUOUS, 0), 0);
    const int64_t until = _taskMasterTime() + 20'000 * kMs;
    while (frames.size() < kDriverFrames && _taskMasterTime() < until) {
      void* data = nullptr;
      void* block = nullptr;
      const int32_t code = QX_recvCameraImage(stream, &data, &block, Q);
      if (code == kNoData) {
        sleepFor(2 * kMs);
        continue;
      }
      ASSERT_EQ(code, 0);
      QXCameraBlock b{};
      std::memcpy(&b, block, sizeof b);
      if (b.blockType != 1) ++notImages;
      int32_t width = 0, height = 0;
      std::memcpy(&width, b.typeFields + 48 - 36, 4);
      std::memcpy(&height, b.typeFields + 52 - 36, 4);
      if (width != kWidth || height != kHeight) ++wrongSize;
      frames.push_back({b.blockId, std::string(static_cast<const char*>(data), kFrameBytes)});
      ASSERT_EQ(QX_releaseCameraImage(stream, data, 0), 0);
    }
    EXPECT_EQ(QX_stopCameraAcquisition(camera, 0), 0);
    EXPECT_EQ(QX_closeCamera(camera, 0), 0);
  });
  ASSERT_EQ(frames.size(), kDriverFrames);
  EXPECT_EQ(notImages, 0);
  EXPECT_EQ(wrongSize, 0);
  EXPECT_EQ(payload, int64_t(kFrameBytes));
  EXPECT_EQ(rate, kRate);

  // Byte for byte, each frame is one aravis received; and from one frame to
  // the next the driver's block ids step as aravis's ids of the same bytes
  // do (the camera draws each frame from a counter that advances with its
  // block id), so no frame carries another's data.
  int foreign = 0, outOfStep = 0;
  int64_t previous = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto found = aravisFrame.find(frames[i].bytes);
    if (found == aravisFrame.end()) {
      ++foreign;
      previous = -1;
      continue;
    }
    const int64_t seen = int64_t(found->second);
    if (previous >= 0) {
      const int64_t step = blocksFrom(frames[i - 1].blockId, frames[i].blockId);
      if (((blocksFrom(uint64_t(previous), uint64_t(seen)) - step) % period + period) % period != 0) ++outOfStep;
    }
    previous = seen;
  }
  EXPECT_EQ(foreign, 0) << "frames whose bytes aravis never received";
  EXPECT_EQ(outOfStep, 0);

  // aravis's own test program on the same camera at the same size, at the
  // camera's usual rate.
  const std::string report = net::runAndRead("ip netns exec " + ns_ +
                                             " timeout -s INT 3 arv-camera-test-0.8 -n 127.0.0.1 -w 128 -h 64 -f 25 2>&1");
  EXPECT_EQ(field(report, "vendor name"), info.vendorName);
  EXPECT_EQ(field(report, "model name"), info.modelName);
  EXPECT_EQ(field(report, "device serial number"), info.serialNumber);
  EXPECT_EQ(field(report, "payload"), std::to_string(payload) + " bytes");
  EXPECT_EQ(field(report, "n_failures"), "0");
  EXPECT_NE(field(report, "n_completed_buffers"), "0");
  EXPECT_FALSE(field(report, "n_completed_buffers").empty()) << report;
}

}  // namespace
}  // namespace QXC
