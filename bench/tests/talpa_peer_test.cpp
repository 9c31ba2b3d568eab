// GevBench's comparison path end to end: the program runs in a network
// namespace of the test's own, TalpaLib (over aravis) streams from the
// line-scan camera model that the test hosts on the far side of a veth
// pair, and the result table, the console and the image files are read
// back against what the camera sent and logged.
#include "cameras/gige/gige_camera.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  double lineTime = 0;
  long frames = 0, packets = 0, packetsLost = 0, framesLost = 0;
  std::string firstFrame, lossList;
};

double commaNumber(std::string text) {
  for (char& c : text)
    if (c == ',') c = '.';
  return std::stod(text);
}

std::vector<Row> tableRows(const std::filesystem::path& folder) {
  std::vector<Row> rows;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("CAM", 0) != 0 || name.find("_ozu_perf_test_") == std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
      if (line.rfind("Line Time\t", 0) == 0) {
        body = true;
        continue;
      }
      if (!body) continue;
      std::vector<std::string> f;
      std::stringstream s(line);
      for (std::string field; std::getline(s, field, '\t');) f.push_back(field);
      if (f.size() < 7) continue;
      rows.push_back({commaNumber(f[0]), std::stol(f[1]), std::stol(f[2]), std::stol(f[3]), std::stol(f[4]), f[6],
                      f.size() > 7 ? f[7] : ""});
    }
  }
  return rows;
}

class GevBenchTalpaPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string tag = std::to_string(getpid() % 100000);
    ns_ = "gbt" + tag;
    peer_ = std::make_unique<net::PeerNamespace>(ns_, "gbth" + tag, "gbtp" + tag, "169.254.100.2/16");
    ASSERT_TRUE(peer_->ready());
    bridge_ = std::make_unique<net::LinuxBridge>(wire_, "gbth" + tag);
    ASSERT_TRUE(bridge_->isOpen());
    folder_ = std::filesystem::temp_directory_path() / ("gevbench_talpa_" + tag);
    std::filesystem::create_directories(folder_);
    // The program's own PC carries no camera: the test's is on the wire.
    std::ofstream(folder_ / "machine") << "cpus 2 1\ni210 wire0\n";
  }
  void TearDown() override {
    if (IsSkipped()) return;
    camera_.reset();
    bridge_.reset();
    peer_.reset();
    std::filesystem::remove_all(folder_);
  }
  std::string runGevBench(const std::string& arguments) {
    return net::runAndRead("cd " + folder_.string() + " && ORVANE_MACHINE=" + (folder_ / "machine").string() +
                           " timeout 120 ip netns exec " + ns_ + " " GEVBENCH_PROGRAM " " + arguments +
                           " use_filter_driver 0 single_test_duration 1 < /dev/null 2>&1");
  }
  // The real-time path on the program's own PC: an I210 whose wire carries
  // the same line-scan camera; the first adapter is chosen at the prompt.
  std::string runRealTime(const std::filesystem::path& folder, const std::string& arguments) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "machine") << "cpus 2 1\ni210 wire0\nlinecamera wire0 256 16\n";
    return runRealTimeOn(folder, "", arguments);
  }
  // inNamespace: run in the test's namespace, where the program's wire is
  // bridged to the peer end and meets the test's camera.
  std::string runRealTimeOn(const std::filesystem::path& folder, const std::string& inNamespace,
                            const std::string& arguments) {
    const std::filesystem::path program(GEVBENCH_PROGRAM);
    return net::runAndRead("cd " + folder.string() + " && printf '0\\n' | ORVANE_FILE_ROOT=" +
                           program.parent_path().string() + " ORVANE_MACHINE=" + (folder / "machine").string() +
                           " timeout 120 " + inNamespace + GEVBENCH_PROGRAM " gev_lib 1 " + arguments +
                           " single_test_duration 1 2>&1");
  }
  void startCamera(double lossRate) {
    cameras::GigeCameraConfig config;
    config.lineScan = true;
    config.width = config.sensorWidth = 256;
    config.height = config.sensorHeight = 16;
    config.minLineTimeUs = 25.0f;
    config.lossRate = lossRate;
    config.lossSeed = 7;
    camera_ = std::make_unique<cameras::GigeCameraModel>(wire_, config);
  }

  net::Switch wire_;
  std::string ns_;
  std::unique_ptr<net::PeerNamespace> peer_;
  std::unique_ptr<net::LinuxBridge> bridge_;
  std::unique_ptr<cameras::GigeCameraModel> camera_;
  std::filesystem::path folder_;
};

TEST_F(GevBenchTalpaPeer, SweepsTheLineTimesAndWritesRowsAndImagesOfThePattern) {
  startCamera(0.0);
  // 20 is below the camera's minimum: refused and skipped. Slow line times
  // keep a loaded host from dropping packets of its own.
  const std::string out = runGevBench("start_line_time 20 stop_line_time 300 line_time_step_width 140 ring_buffer_count 64");
  const std::vector<Row> rows = tableRows(folder_);
  ASSERT_EQ(rows.size(), 2u) << out;
  EXPECT_NE(out.find("Error setting line time to: 20.000000"), std::string::npos) << out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_DOUBLE_EQ(r.lineTime, 160.0 + 140.0 * double(i));
    // One image per 16 lines for about a second (a loaded host's camera
    // model may fall behind, never ahead).
    const double expected = 1e6 / (r.lineTime * 16);
    EXPECT_GT(r.frames, expected * 0.5) << r.lineTime;
    EXPECT_LT(r.frames, expected * 1.3) << r.lineTime;
    EXPECT_EQ(r.packetsLost, 0);
    EXPECT_EQ(r.framesLost, 0);
    EXPECT_EQ(r.firstFrame, "0");
  }
  // Each image file holds the last image of its line time, as sent (when
  // that one arrived whole).
  const std::regex image("Image: ([0-9]+), Missing Packets: ([0-9]+)\r");
  std::vector<std::pair<uint64_t, uint32_t>> lastImages;
  for (size_t at = 0, save; (save = out.find("Save current image to disk", at)) != std::string::npos; at = save + 1) {
    const std::string before = out.substr(at, save - at);
    std::pair<uint64_t, uint32_t> last{0, 0};
    for (auto m = std::sregex_iterator(before.begin(), before.end(), image); m != std::sregex_iterator(); ++m)
      last = {std::stoull((*m)[1]), std::stoul((*m)[2])};
    lastImages.push_back(last);
  }
  std::vector<uint64_t> lastIds;
  for (const auto& [id, missing] : lastImages) lastIds.push_back(missing == 0 ? id : 0);
  ASSERT_EQ(lastIds.size(), 2u);
  for (size_t i = 0; i < lastIds.size(); ++i) {
    const cv::Mat bmp = cv::imread((folder_ / ("image0" + std::to_string(i + 1) + ".bmp")).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(bmp.type(), CV_8UC1);
    ASSERT_EQ(bmp.cols, 256);
    ASSERT_EQ(bmp.rows, 16);
    if (lastIds[i] == 0) continue;
    const std::vector<uint8_t> sent = camera_->imageOf(lastIds[i] - 1);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), bmp.data)) << "image " << i + 1;
  }
}

// The blocks the camera logged a loss for while the program fetched are in
// the loss list or inside a gap of missing frames (the receiver may also
// drop whole frames of its own when it falls behind), and the images the
// list names lost packets at the camera. aravis gives an image whose leader
// was lost the block id 0: it stands for the block after the one before it.
TEST_F(GevBenchTalpaPeer, InjectedLossIsReportedOnTheBlocksTheCameraLogged) {
  startCamera(0.01);
  const std::string out = runGevBench("start_line_time 200 stop_line_time 200 ring_buffer_count 64");
  const std::vector<Row> rows = tableRows(folder_);
  ASSERT_EQ(rows.size(), 1u) << out;
  const std::regex image("Image: ([0-9]+), Missing Packets: ([0-9]+)\r");
  std::vector<std::pair<uint64_t, uint32_t>> images;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), image); it != std::sregex_iterator(); ++it)
    images.emplace_back(std::stoull((*it)[1]), std::stoul((*it)[2]));
  ASSERT_GT(images.size(), 2u) << out.substr(0, 4000);
  std::set<uint64_t> lossy, gaps;
  long sum = 0;
  uint64_t previous = 0, first = 0, last = 0;
  for (const auto& [id, missing] : images) {
    const uint64_t block = id != 0 ? id : previous + 1;
    if (first == 0) first = block;
    if (missing != 0) lossy.insert(block);
    if (previous != 0 && block > previous + 1)
      for (uint64_t b = previous + 1; b < block; ++b) gaps.insert(b);
    sum += missing;
    previous = last = block;
  }
  std::set<uint64_t> logged;
  for (const cameras::GigeLostPacket& p : camera_->lostPackets())
    if (p.blockId > first && p.blockId < last) logged.insert(p.blockId);
  ASSERT_FALSE(logged.empty()) << "no loss while the program fetched";
  // aravis settles an image whose trailer was lost only when the next one
  // comes, and now and then books its count on a neighbour: most blocks, not
  // all, match one for one.
  size_t matched = 0, named = 0;
  for (uint64_t b : logged) matched += lossy.count(b) != 0 || gaps.count(b) != 0;
  for (uint64_t b : lossy) named += b > first && b < last && logged.count(b) != 0;
  auto list = [](const std::set<uint64_t>& blocks) {
    std::string text;
    for (uint64_t b : blocks) text += " " + std::to_string(b);
    return text;
  };
  const std::string sets = "\nlogged:" + list(logged) + "\nlossy:" + list(lossy) + "\ngaps:" + list(gaps);
  EXPECT_GE(double(matched), 0.8 * double(logged.size())) << matched << " of " << logged.size() << sets;
  EXPECT_GE(double(named), 0.8 * double(lossy.size())) << named << " of " << lossy.size() << sets;
  EXPECT_EQ(rows[0].packetsLost, sum);
  EXPECT_EQ(rows[0].frames, long(images.size()));
  EXPECT_GT(rows[0].packetsLost, 0);
}

// The real-time path against the test's camera with injected loss: the
// program's wire is bridged to the namespace's end of the veth pair, the
// camera on the other end. Each block the camera lost packets of is one
// lost frame (an image the stream dropped, or a gap in the block ids).
TEST_F(GevBenchTalpaPeer, RealTimeLostFramesAreTheBlocksTheCameraLogged) {
  startCamera(0.005);
  const std::filesystem::path folder = folder_ / "realtime_loss";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "machine") << "cpus 2 1\ni210 wire0\nbridge wire0 gbtp" << std::to_string(getpid() % 100000)
                                    << "\n";
  const std::string out = runRealTimeOn(folder, "ip netns exec " + ns_ + " ",
                                        "start_line_time 200 stop_line_time 200");
  const std::vector<Row> rows = tableRows(folder);
  ASSERT_EQ(rows.size(), 1u) << out;
  std::set<uint64_t> logged;
  for (const cameras::GigeLostPacket& p : camera_->lostPackets()) logged.insert(p.blockId);
  ASSERT_FALSE(logged.empty());
  EXPECT_GT(rows[0].framesLost, 0);
  // A block in flight as the acquisition stops may go either way.
  EXPECT_NEAR(double(rows[0].framesLost), double(logged.size()), 1.0) << out.substr(0, 4000);
  EXPECT_EQ(rows[0].packetsLost, 0) << "the driver counts no packets for a kernel DLL";
}

// The two paths on the same camera: the same line times, and, without
// loss, the same number of frames within a tenth of a second's worth (both
// run on the host's clock for about a second each, one after the other).
TEST_F(GevBenchTalpaPeer, BothPathsAgreeOnTheFramesOfEachLineTime) {
  startCamera(0.0);
  const std::string arguments = "start_line_time 160 stop_line_time 300 line_time_step_width 140";
  const std::string talpaOut = runGevBench(arguments + " ring_buffer_count 64");
  const std::vector<Row> talpa = tableRows(folder_);
  const std::string realTimeOut = runRealTime(folder_ / "realtime", arguments);
  const std::vector<Row> realTime = tableRows(folder_ / "realtime");
  ASSERT_EQ(talpa.size(), 2u) << talpaOut;
  ASSERT_EQ(realTime.size(), 2u) << realTimeOut;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(talpa[i].lineTime, realTime[i].lineTime);
    EXPECT_EQ(realTime[i].packetsLost, 0);
    EXPECT_EQ(realTime[i].framesLost, 0);
    const double expected = 1e6 / (talpa[i].lineTime * 16);
    EXPECT_NEAR(double(realTime[i].frames), double(talpa[i].frames), 0.1 * expected) << talpa[i].lineTime;
  }
  std::printf("line time  real-time frames  TalpaLib frames\n");
  for (size_t i = 0; i < 2; ++i)
    std::printf("%9.1f  %16ld  %15ld\n", talpa[i].lineTime, realTime[i].frames, talpa[i].frames);
}

}  // namespace
