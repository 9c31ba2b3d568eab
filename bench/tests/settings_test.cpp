// The command line of GevBench: defaults, each option's reading of its
// value, prefix matches, repeated and dangling options.
#include "testsettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gevbench {
namespace {

// The three places applyOptions writes to. gevLib and interactive start at values that no option
// has set, so a test can see whether an option touched them.
struct Parsed {
  TestSettings s;
  int32_t gevLib = 0;
  bool interactive = true;
};

// Takes args by value because it puts the program name in front as argv[0]. The pointers in argv
// borrow from the strings in args, so they must not outlive this call. setDefaults runs before
// applyOptions, otherwise it would wipe out what the options set. A second call on the same Parsed
// resets s but leaves gevLib and interactive as the first call left them.
void parse(Parsed& p, std::vector<std::string> args) {
  args.insert(args.begin(), "GevBench");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  setDefaults(p.s);
  applyOptions(p.s, p.gevLib, &p.interactive, static_cast<int>(argv.size()), argv.data());
}

// Collects the sweep in the order it is visited. Nothing here bounds the list, so it relies on
// forEachLineTime ending by itself.
std::vector<double> lineTimes(const TestSettings& s) {
  std::vector<double> out;
  forEachLineTime(s, [&](double lt) { out.push_back(lt); });
  return out;
}

TEST(GevBenchSettings, NoArgumentsGiveTheDefaultsAndNineLineTimes) {
  Parsed p;
  parse(p, {});
  EXPECT_EQ(p.s.camera_no, 1);
  EXPECT_EQ(p.s.single_test_duration, 60);
  EXPECT_DOUBLE_EQ(p.s.exposure_time, 16.0);
  EXPECT_EQ(p.s.links, 1);
  EXPECT_TRUE(p.s.use_filter_driver);
  EXPECT_FALSE(p.s.user_managed_buffer);
  EXPECT_FALSE(p.s.display);
  // Without gev_lib the value need only differ from 1, the real-time path.
  EXPECT_NE(p.gevLib, 1);
  EXPECT_TRUE(p.interactive);
  // From 22 to 102 in steps of 10 is (102 - 22) / 10 + 1 = 9 values, both ends included.
  EXPECT_EQ(lineTimes(p.s), (std::vector<double>{22, 32, 42, 52, 62, 72, 82, 92, 102}));
}

TEST(GevBenchSettings, EachOptionReadsItsValueAsTheTableSays) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Parsed&)> holds;
    const char* what;
  };
  // Numbers too large for their field wrap instead of being clamped: 258 - 256 gives camera 2, and
  // 70000 - 65536 gives 4464 buffers. The two switches read words differently: yes turns the
  // filter driver off, while false turns the user managed buffer on.
  const std::vector<Case> cases = {
      {{"gev_lib", "2"}, [](const Parsed& p) { return p.gevLib == 2; }, "gev_lib 2 is the comparison path"},
      {{"gev_lib", "1"}, [](const Parsed& p) { return p.gevLib == 1; }, "gev_lib 1 is the real-time path"},
      {{"links", "3"}, [](const Parsed& p) { return p.s.links == 1; }, "links 3 gives one link"},
      {{"links", "2"}, [](const Parsed& p) { return p.s.links == 2; }, "links 2 gives two"},
      {{"display", "0"}, [](const Parsed& p) { return !p.s.display; }, "display 0"},
      {{"display", "-1"}, [](const Parsed& p) { return !p.s.display; }, "display -1"},
      {{"display", "5"}, [](const Parsed& p) { return p.s.display; }, "display 5"},
      {{"use_filter_driver", "0"}, [](const Parsed& p) { return !p.s.use_filter_driver; }, "filter 0"},
      {{"use_filter_driver", "yes"}, [](const Parsed& p) { return !p.s.use_filter_driver; }, "filter yes"},
      {{"use_filter_driver", "1"}, [](const Parsed& p) { return p.s.use_filter_driver; }, "filter 1"},
      {{"use_filter_driver", ""}, [](const Parsed& p) { return p.s.use_filter_driver; }, "filter empty"},
      {{"user_managed_buffer", "0"}, [](const Parsed& p) { return !p.s.user_managed_buffer; }, "buffer 0"},
      {{"user_managed_buffer", "false"}, [](const Parsed& p) { return p.s.user_managed_buffer; }, "buffer false"},
      {{"user_managed_buffer", ""}, [](const Parsed& p) { return !p.s.user_managed_buffer; }, "buffer empty"},
      {{"use_swir", "1"}, [](const Parsed& p) { return p.s.use_swir; }, "swir 1"},
      {{"camera_no_x", "4"}, [](const Parsed& p) { return p.s.camera_no == 4 && !p.interactive; }, "prefix match"},
      {{"camera_no", "3", "camera_no", "2"}, [](const Parsed& p) { return p.s.camera_no == 2; }, "last one wins"},
      {{"camera_no", "258"}, [](const Parsed& p) { return p.s.camera_no == 2; }, "camera_no keeps 8 bits"},
      {{"single_test_duration", "abc"}, [](const Parsed& p) { return p.s.single_test_duration == 0; }, "no number"},
      {{"start_line_time", "15.5"}, [](const Parsed& p) { return p.s.start_line_time == 15.5; }, "double"},
      {{"ring_buffer_count", "70000"}, [](const Parsed& p) { return p.s.ring_buffer_count == 70000 - 65536; },
       "16 bits"},
      {{"heart_beat_rate", "3000"}, [](const Parsed& p) { return p.s.heart_beat_rate == 3000; }, "heartbeat"},
      {{"links", "2", "camera_no"}, [](const Parsed& p) { return p.s.camera_no == 1 && p.interactive; },
       "an option as the last argument is ignored"},
  };
  for (const Case& c : cases) {
    // A fresh Parsed for each case, since parse would carry gevLib and interactive over from the
    // case before.
    Parsed p;
    parse(p, c.args);
    EXPECT_TRUE(c.holds(p)) << c.what;
  }
}

// Adding 0 or -5 to 22 would never reach the stop value, so the sweep must end after the start
// value instead of looping forever.
TEST(GevBenchSettings, AStepThatDoesNotAdvanceRunsOneLineTime) {
  Parsed p;
  parse(p, {"line_time_step_width", "0"});
  EXPECT_EQ(lineTimes(p.s), (std::vector<double>{22}));
  parse(p, {"line_time_step_width", "-5"});
  EXPECT_EQ(lineTimes(p.s), (std::vector<double>{22}));
}

TEST(GevBenchSettings, TheStopFlagEndsTheLineTimes) {
  Parsed p;
  parse(p, {});
  std::vector<double> seen;
  // The callback changes the same settings object that the sweep is running on, so the flag has to
  // be read again after each call. The third value, 42, is then the last of the nine.
  forEachLineTime(p.s, [&](double lt) {
    seen.push_back(lt);
    if (seen.size() == 3) p.s.stop = 1;
  });
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace gevbench
