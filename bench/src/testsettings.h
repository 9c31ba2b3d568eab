// The settings of one run: one process-wide record, given its defaults at
// start and overwritten field by field from the command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

namespace gevbench {

struct ImageInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t payloadSize = 0;  // comparison path only
  uint8_t bitsPerPixel = 0;
  uint32_t pixelFormat = 0;
  int64_t packetSize = 0;
};

struct TestSettings {
  std::atomic<int32_t> stop{0};
  uint8_t camera_no = 0;
  int32_t single_test_duration = 0;
  double start_line_time = 0;
  double line_time_step_width = 0;
  double stop_line_time = 0;
  double exposure_time = 0;
  bool user_managed_buffer = false;
  uint16_t ring_buffer_count = 0;
  int32_t heart_beat_rate = 0;
  std::ofstream result_table;
  ImageInfo image_info;
  int32_t links = 0;
  bool display = false;
  bool use_swir = false;
  bool use_filter_driver = false;
  uint8_t filter_driver_major = 0;
  uint8_t filter_driver_minor = 0;  // packed: high four bits, low four bits
};

TestSettings& settings();
// 1 selects the real-time path; kept outside the record.
int32_t& gevLib();

void setDefaults(TestSettings& s);

// The value of the last occurrence of an option name among argv[1..]; an
// argument matches when it begins with the name. Null when absent or when
// the name is the very last argument.
const char* findOption(int argc, const char* const* argv, const char* name);

// Overwrites the fields of the options given. Giving camera_no switches the
// interactive device question off (*interactive = false).
void applyOptions(TestSettings& s, int32_t& gevLibValue, bool* interactive, int argc, const char* const* argv);

// The line times of the sweep: from the start in steps while not above the
// stop. A step that does not advance ends the list after its first value.
template <typename F>
void forEachLineTime(const TestSettings& s, F&& f) {
  for (double lt = s.start_line_time; lt <= s.stop_line_time && s.stop.load() == 0; lt += s.line_time_step_width) {
    f(lt);
    if (!(s.line_time_step_width > 0)) break;
  }
}

}  // namespace gevbench
