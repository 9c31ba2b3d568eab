// The BMP writer against its byte layout and against OpenCV's reader.
#include "bitmap.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace gevbench {
namespace {

// Gives each test a folder named after the process id, so test processes running side by side
// don't overwrite each other's files.
class GevBenchBitmap : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("gevbench_bmp_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::vector<uint8_t> bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  static uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
    // otherwise reach the sign bit of int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
  }
  std::filesystem::path folder_;
};

// A width of 2050 is not a multiple of four, so each file row is padded to 2052 bytes.
TEST_F(GevBenchBitmap, AMono8ImageReadsBackEqualWithPaddedRows) {
  const uint32_t w = 2050, h = 3;
  std::vector<uint8_t> pixels(w * h);
  // Each row starts 15 higher than the one before (2050 * 7 + 1, modulo 256), so rows in the wrong
  // order would not compare equal.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / w);
  const std::string path = (folder_ / "mono.bmp").string();
  ASSERT_EQ(writeBitmap(path, w, h, 8, pixels.data()), 0);
  const std::vector<uint8_t> b = bytes(path);
  // 1078 is the 14-byte file header, the 40-byte info header and 256 palette entries of four
  // bytes.
  ASSERT_EQ(b.size(), 1078u + 2052u * h);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(le32(b, 2), b.size());   // file size
  EXPECT_EQ(le32(b, 10), 1078u);     // data offset
  EXPECT_EQ(le32(b, 14), 40u);       // info header size
  EXPECT_EQ(le32(b, 34), 2052u * h); // image size
  EXPECT_EQ(le32(b, 46), 256u);      // colours used
  EXPECT_EQ(le32(b, 50), 256u);      // important colours
  // Entry 200 is the grey 0xC8 in all three colours, with the fourth byte zero.
  EXPECT_EQ(le32(b, 54 + 4 * 200), 0x00C8C8C8u);  // palette entry 200
  EXPECT_EQ(b[1078 + 2050], 0);  // padding of the first file row
  EXPECT_EQ(b[1078 + 2051], 0);
  EXPECT_EQ(b[1078], pixels[(h - 1) * w]);  // the first file row is the last buffer row
  const cv::Mat read = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(read.type(), CV_8UC1);
  ASSERT_EQ(read.cols, int(w));
  ASSERT_EQ(read.rows, int(h));
  // One memcmp covers the image because the matrix holds its rows without padding.
  EXPECT_EQ(std::memcmp(read.data, pixels.data(), pixels.size()), 0);
}

TEST_F(GevBenchBitmap, TwentyFourBitsHaveNoPalette) {
  std::vector<uint8_t> pixels(5 * 2 * 3, 0x40);
  const std::string path = (folder_ / "rgb.bmp").string();
  ASSERT_EQ(writeBitmap(path, 5, 2, 24, pixels.data()), 0);
  const std::vector<uint8_t> b = bytes(path);
  EXPECT_EQ(le32(b, 10), 54u);
  EXPECT_EQ(le32(b, 46), 0u);
  // Five pixels of three bytes make 15, padded to 16 per row. The data follows the two headers
  // directly, at 54.
  EXPECT_EQ(b.size(), 54u + 16u * 2);
}

TEST_F(GevBenchBitmap, SixteenBitsAreWrittenAsEightBitGrey) {
  // One byte per pixel, although the depth passed is 16.
  std::vector<uint8_t> pixels(4 * 2, 9);
  const std::string path = (folder_ / "grey16.bmp").string();
  ASSERT_EQ(writeBitmap(path, 4, 2, 16, pixels.data()), 0);
  const std::vector<uint8_t> b = bytes(path);
  EXPECT_EQ(b[28], 8);              // bit count
  EXPECT_EQ(le32(b, 10), 1078u);    // palette present
  EXPECT_EQ(le32(b, 46), 0u);       // colours used only for a given depth of 8
}

// The two failures have their own codes: 1 when the file can't be created, here because its folder
// is missing, and 2 when writing fails. /dev/full opens normally and refuses the data.
TEST_F(GevBenchBitmap, AFileThatCannotBeCreatedOrWrittenSaysSo) {
  std::vector<uint8_t> pixels(16, 1);
  EXPECT_EQ(writeBitmap((folder_ / "no" / "x.bmp").string(), 4, 4, 8, pixels.data()), 1);
  if (std::filesystem::exists("/dev/full")) EXPECT_EQ(writeBitmap("/dev/full", 4, 4, 8, pixels.data()), 2);
}

}  // namespace
}  // namespace gevbench
