// GevBench's real-time path end to end on its own simulated PC: the driver
// aggregates the I210 into a virtual adapter, finds the line-scan camera
// model on its wire, and the test's kernel DLL streams it in the real-time
// kernel while the program sweeps the line time. The table's rows, the
// refusal of a line time below the camera's minimum, and the saved images
// (one channel, the camera's pattern) are read back.
#include "cameras/gige/gige_camera.h"
#include "net/command_output.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string lineTime;
  long frames = 0, packets = 0, packetsLost = 0, framesLost = 0;
};

std::vector<Row> tableRows(const std::filesystem::path& folder) {
  std::vector<Row> rows;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("CAM0_ozu_perf_test_", 0) != 0) continue;
    std::ifstream in(entry.path());
    bool body = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Line Time\t", 0) == 0) {
        body = true;
        continue;
      }
      std::vector<std::string> f;
      std::stringstream s(line);
      for (std::string field; std::getline(s, field, '\t');) f.push_back(field);
      if (body && f.size() == 8) rows.push_back({f[0], std::stol(f[1]), std::stol(f[2]), std::stol(f[3]), std::stol(f[4])});
    }
  }
  return rows;
}

// The block whose image the file holds, or -1.
long blockOf(const cv::Mat& image, long upTo) {
  for (long n = 0; n <= upTo; ++n) {
    bool same = true;
    for (int y = 0; y < image.rows && same; ++y)
      for (int x = 0; x < image.cols && same; ++x)
        same = image.at<uint8_t>(y, x) == cameras::GigeCameraModel::pixelByte(uint64_t(n), uint32_t(x), uint32_t(y), 0);
    if (same) return n;
  }
  return -1;
}

TEST(GevBenchRealTime, SweepsTheLineScanCameraThroughTheKernelDll) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("gevbench_realtime_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "machine") << "cpus 2 1\ni210 wire0\nlinecamera wire0 256 16\n";
  const std::filesystem::path program(GEVBENCH_PROGRAM);
  // 5 us is below the camera's minimum line time (10 us): refused, skipped.
  const std::string out = net::runAndRead(
      "cd " + folder.string() + " && printf '0\\n' | ORVANE_FILE_ROOT=" + program.parent_path().string() +
      " ORVANE_MACHINE=" + (folder / "machine").string() + " timeout 120 " GEVBENCH_PROGRAM
      " gev_lib 1 single_test_duration 1 start_line_time 5 stop_line_time 200 line_time_step_width 95 2>&1");
  const std::vector<Row> rows = tableRows(folder);
  ASSERT_EQ(rows.size(), 2u) << out;
  EXPECT_NE(out.find("Error setting line time to: 5.0000, trying next higher line Time"), std::string::npos) << out;
  const double lineTimes[] = {100, 195};
  for (size_t i = 0; i < rows.size(); ++i) {
    const double expected = 1e6 / (lineTimes[i] * 16);
    EXPECT_GT(double(rows[i].frames), 0.5 * expected) << rows[i].lineTime;
    EXPECT_LT(double(rows[i].frames), 1.2 * expected) << rows[i].lineTime;
    EXPECT_EQ(rows[i].framesLost, 0);
    EXPECT_EQ(rows[i].packets, rows[i].frames * (256 * 16 / 1500));
  }
  EXPECT_EQ(rows[0].lineTime, "100,0000");
  for (int step = 1; step <= 2; ++step) {
    const cv::Mat image =
        cv::imread((folder / ("image0" + std::to_string(step) + "_velora.bmp")).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.type(), CV_8UC1) << "a Mono8 image is one channel";
    ASSERT_EQ(image.cols, 256);
    ASSERT_EQ(image.rows, 16);
    EXPECT_GE(blockOf(image, rows[0].frames + rows[1].frames + 200), 0) << "image " << step;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
