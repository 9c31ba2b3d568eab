/*
 * Keeps the run's settings record and the real-time switch as function-local statics, and fills
 * the record in two passes. setDefaults gives the starting values and has to come first, because
 * applyOptions changes just the fields whose option is on the command line. applyOptions looks
 * each option up through findOption and converts the text that follows the name.
 */
#include "testsettings.h"

#include <cstdlib>
#include <cstring>

namespace gevbench {

TestSettings& settings() {
  static TestSettings s;
  return s;
}

int32_t& gevLib() {
  static int32_t value = 0;
  return value;
}

// Leaves result_table alone, so a table that is open stays open. With these values the sweep takes
// nine line times, 22, 32 and so on up to 102, since 112 is above the stop of 110.
void setDefaults(TestSettings& s) {
  s.stop = 0;
  s.camera_no = 1;
  s.single_test_duration = 60;
  s.start_line_time = 22.0;
  s.line_time_step_width = 10.0;
  s.stop_line_time = 110.0;
  s.exposure_time = 16.0;
  s.user_managed_buffer = false;
  s.ring_buffer_count = 0;
  s.heart_beat_rate = 0;
  s.image_info = ImageInfo{};
  s.links = 1;
  s.display = false;
  s.use_swir = false;
  s.use_filter_driver = true;
  s.filter_driver_major = 0;
  s.filter_driver_minor = 0;
}

const char* findOption(int argc, const char* const* argv, const char* name) {
  const size_t length = std::strlen(name);
  const char* value = nullptr;
  // The bound i + 1 < argc guarantees that a value follows the name. The loop doesn't stop at a
  // match, so a later occurrence replaces an earlier one.
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] != nullptr && std::strncmp(argv[i], name, length) == 0) value = argv[i + 1];
  }
  return value;
}

namespace {

// True for any text except "" and "0", so "no" switches an option on too.
bool offWhenZeroOrEmpty(const char* v) { return !(v[0] == '\0' || std::strcmp(v, "0") == 0); }

}  // namespace

void applyOptions(TestSettings& s, int32_t& gevLibValue, bool* interactive, int argc, const char* const* argv) {
  auto option = [&](const char* name) { return findOption(argc, argv, name); };
  if (const char* v = option("user_managed_buffer")) s.user_managed_buffer = offWhenZeroOrEmpty(v);
  if (const char* v = option("use_swir")) s.use_swir = offWhenZeroOrEmpty(v);
  // Unlike the two switches above, an empty value means on here, and any text other than "1" means
  // off.
  if (const char* v = option("use_filter_driver")) s.use_filter_driver = v[0] == '\0' || std::strcmp(v, "1") == 0;
  if (const char* v = option("single_test_duration")) s.single_test_duration = std::atoi(v);
  if (const char* v = option("camera_no")) {
    s.camera_no = static_cast<uint8_t>(std::atoi(v));
    if (interactive != nullptr) *interactive = false;
  }
  if (const char* v = option("start_line_time")) s.start_line_time = std::atof(v);
  if (const char* v = option("stop_line_time")) s.stop_line_time = std::atof(v);
  if (const char* v = option("line_time_step_width")) s.line_time_step_width = std::atof(v);
  if (const char* v = option("ring_buffer_count")) s.ring_buffer_count = static_cast<uint16_t>(std::atoi(v));
  if (const char* v = option("heart_beat_rate")) s.heart_beat_rate = std::atoi(v);
  if (const char* v = option("gev_lib")) gevLibValue = std::atoi(v);
  // Any number other than 2 falls back to one link.
  if (const char* v = option("links")) s.links = std::atoi(v) == 2 ? 2 : 1;
  if (const char* v = option("display")) s.display = std::atoi(v) > 0;
}

}  // namespace gevbench
