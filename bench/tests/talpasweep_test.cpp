// The comparison sweep against a scripted TalpaLib: refused line times,
// frames, gaps, losses, the table's rows and the image files.
#include "console.h"
#include "resulttable.h"
#include "talpadevice.h"
#include "talpasweep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace gevbench {
namespace {

// What the scripted library functions below hand out and record. One queue of images serves the
// whole sweep: the first line time drains it, and later ones find it empty unless a test stops the
// sweep before that.
struct Script {
  std::deque<std::pair<uint64_t, uint32_t>> images;  // block id, missing packets; per line time
  std::vector<double> lineTimesSet;
  // No test sweeps over -1, so by default no line time is refused.
  double refused = -1;
  bool stopAfterFirstImage = false;
};
// The binding holds plain functions without a context argument, so they reach the test's script
// through this pointer. It is valid only between SetUp and TearDown.
Script* g_script = nullptr;
// Virtual milliseconds: they pass only when the script has no image left,
// so each line time takes exactly the images scripted for it.
int64_t g_now = 0;
int64_t virtualNow() { return g_now; }

talpa::Status ok(uint8_t) { return 0; }
talpa::Status start(uint8_t, int32_t) { return 0; }
// A payload of 12 bytes in packets of 4 makes 3 packets an image, which the packet column of the
// table is checked against.
talpa::Status getInteger(uint8_t, const char* name, int64_t* v) {
  *v = std::strcmp(name, "PayloadSize") == 0 ? 4 * 3 : std::strcmp(name, "GevSCPSPacketSize") == 0 ? 4 : 0;
  return 0;
}
talpa::Status getParameter(uint8_t, const char*, talpa::FeatureParameter* p) {
  std::memset(p, 0, sizeof *p);
  p->minimum = p->maximum = -1;
  p->increment = 1;
  return 0;
}
// Checks its arguments at the moment of the call, so a wrong search range fails the test even
// though the search itself succeeds.
talpa::Status findMax(uint8_t, uint16_t* found, uint32_t minimum, uint32_t maximum, uint16_t increment) {
  EXPECT_EQ(minimum, 0u);
  EXPECT_EQ(maximum, 20000u);
  EXPECT_EQ(increment, 4u);
  *found = 4;
  return 0;
}
// Other features are accepted but not recorded, so lineTimesSet holds accepted line times only.
// The exact comparison with refused works because the tests use small whole numbers, which a
// double holds exactly.
talpa::Status setDouble(uint8_t, const char* name, double v) {
  if (std::strcmp(name, "AcquisitionLineTime") != 0) return 0;
  if (v == g_script->refused) return talpa::kStatusInvalidParameter;
  g_script->lineTimesSet.push_back(v);
  return 0;
}
// Reads back the last accepted line time, or 0 before there is one, whatever feature is asked for.
talpa::Status getDouble(uint8_t, const char*, double* v) {
  *v = g_script->lineTimesSet.empty() ? 0 : g_script->lineTimesSet.back();
  return 0;
}
// An empty queue moves the clock on by a second and reports a timeout; without that step the
// sweep's time would stand still and a line time could not run out.
talpa::Status getImage(uint8_t, talpa::ImageRecord* r, void* buffer, uint32_t size) {
  if (g_script->images.empty()) {
    g_now += 1000;
    return talpa::kStatusTimeout;
  }
  std::memset(r, 0, sizeof *r);
  r->blockId = g_script->images.front().first;
  r->missingPackets = g_script->images.front().second;
  g_script->images.pop_front();
  std::memset(buffer, static_cast<int>(r->blockId), size);
  // Set while the image is still being delivered, so the sweep has to finish counting this one
  // before it obeys the flag.
  if (g_script->stopAfterFirstImage) settings().stop = 1;
  // An incomplete image comes with an error status but a filled record, and the sweep must still
  // count it as a frame.
  return r->missingPackets != 0 ? talpa::kStatusGrabError : 0;
}
talpa::Status filterFails(uint8_t) { return talpa::kStatusCannotOpenDriver; }

class GevBenchTalpaSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("gevbench_sweep_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    previous_ = std::filesystem::current_path();
    // The sweep writes its image files to the current directory, so the test moves into its own
    // folder and TearDown moves back.
    std::filesystem::current_path(folder_);
    out_ = open_memstream(&text_, &size_);
    setConsoleOut(out_);
    g_script = &script_;
    g_now = 0;
    setTalpaSweepClock(virtualNow);
    // A reference to the binding the sweep itself uses. It is cleared first so that only the
    // functions assigned here are set.
    TalpaBinding& t = talpa();
    t = TalpaBinding{};
    t.acquisitionStart = start;
    t.acquisitionStop = ok;
    t.getFeatureInteger = getInteger;
    t.getFeatureParameter = getParameter;
    t.testPacket = ok;
    t.testFindMaxPacketSize = findMax;
    t.setFeatureDouble = setDouble;
    t.getFeatureDouble = getDouble;
    t.getImage = getImage;
    t.initFilterDriver = filterFails;
    t.endFilterDriver = ok;
    TestSettings& s = settings();
    setDefaults(s);
    // With a zero duration a line time ends at the first timeout. Scripted images take no virtual
    // time, so all of them are fetched first.
    s.single_test_duration = 0;
    s.image_info = ImageInfo{4, 3, 12, 8, 0x01080001, 4};
    s.result_table.open(folder_ / "table.csv");
  }
  // The order matters: the console lets go of the stream before it is closed, the buffer is freed
  // only after fclose, and the current directory is restored before the folder is removed.
  void TearDown() override {
    settings().result_table.close();
    talpa() = TalpaBinding{};
    setTalpaSweepClock(nullptr);
    g_script = nullptr;
    setConsoleOut(nullptr);
    std::fclose(out_);
    std::free(text_);
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }
  // text_ and size_ are up to date only after a flush of the memory stream.
  std::string console() {
    std::fflush(out_);
    return std::string(text_, size_);
  }
  // Flushes first, since rows may still sit in the table's buffer. Each line counts as a row, so
  // the tests rely on the table having no heading here.
  std::vector<std::string> rows() {
    settings().result_table.flush();
    std::ifstream in(folder_ / "table.csv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Script script_;
  std::filesystem::path folder_, previous_;
  std::FILE* out_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
};

TEST_F(GevBenchTalpaSweep, CountsFramesGapsAndLossesPerLineTime) {
  TestSettings& s = settings();
  s.start_line_time = 30;
  s.stop_line_time = 20;  // swapped: the sweep runs upwards
  s.line_time_step_width = 10;
  script_.images = {{100, 4}, {101, 0}, {105, 0}, {106, 0}, {109, 2}, {0, 0}};
  ASSERT_EQ(runTalpaSweep(), 0);
  EXPECT_DOUBLE_EQ(s.exposure_time, 16.0);
  EXPECT_EQ(script_.lineTimesSet, (std::vector<double>{20, 30}));
  const std::vector<std::string> r = rows();
  ASSERT_EQ(r.size(), 2u);
  // Six images of 12 bytes in packets of 4; gaps after 101 and 106; block 0 is no gap.
  EXPECT_EQ(r[0].substr(0, r[0].find("\t", 8)), "20,0000\t6");
  // 6 frames of 3 packets make 18 packets, and 4 + 2 are missing. The jumps 101 to 105 and 106 to
  // 109 skip five blocks but count as 2, one for each gap.
  EXPECT_NE(r[0].find("\t6\t18\t6\t2\t"), std::string::npos) << r[0];
  // The loss list numbers blocks from the first one received: 100 - 100 = 0 with 4 missing
  // packets, 109 - 100 = 9 with 2.
  EXPECT_NE(r[0].find("\t4\t[0:4], [9:2], "), std::string::npos) << r[0];
  // The queue is empty by now, yet a line time without images still gets its row and, as checked
  // below, its image file.
  EXPECT_EQ(r[1].rfind("30,0000\t0\t0\t0\t0\t0,0000\t0\t", 0), 0u) << r[1];
  const std::string c = console();
  EXPECT_NE(c.find("\nDetected a missing frame! Current:105 last:101\n"), std::string::npos);
  EXPECT_NE(c.find("[ERROR] - GEVInitFilterDriver error: STATUS_CANNOT_OPEN_DRIVER\n"), std::string::npos);
  EXPECT_NE(c.find("[INFO] - Save image ok\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "image01.bmp"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "image02.bmp"));
}

TEST_F(GevBenchTalpaSweep, ARefusedLineTimeIsSkippedWithoutRowOrImage) {
  TestSettings& s = settings();
  s.start_line_time = 20;
  s.stop_line_time = 40;
  s.exposure_time = 30;
  script_.refused = 30;
  ASSERT_EQ(runTalpaSweep(), 0);
  // An exposure of 30 does not fit the shortest line time of 20 and is lowered to 18. The default
  // of 16 in the test above was short enough to stay.
  EXPECT_DOUBLE_EQ(s.exposure_time, 18.0);
  EXPECT_EQ(script_.lineTimesSet, (std::vector<double>{20, 40}));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_NE(console().find("Error setting line time to: 30.000000, trying next line time."), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "image02.bmp"));
  // Files are numbered by accepted line times: 20 writes image01, 30 is refused, and 40 writes
  // image02.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "image03.bmp"));
}

TEST_F(GevBenchTalpaSweep, TheStopFlagEndsTheSweepAfterTheRowOfItsLineTime) {
  TestSettings& s = settings();
  // Long enough that the stop flag, not the duration, ends the line time; the second scripted
  // image is never counted.
  s.single_test_duration = 60;
  script_.images = {{1, 0}, {2, 0}};
  script_.stopAfterFirstImage = true;
  ASSERT_EQ(runTalpaSweep(), 0);
  const std::vector<std::string> r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("22,0000\t1\t", 0), 0u) << r[0];
  EXPECT_TRUE(std::filesystem::exists(folder_ / "image01.bmp"));
}

TEST_F(GevBenchTalpaSweep, AnImageFileThatCannotBeWrittenIsReportedAndTheSweepGoesOn) {
  TestSettings& s = settings();
  s.start_line_time = 20;
  s.stop_line_time = 30;
  // A directory of that name makes opening the file fail even for root, which a permission bit
  // would not.
  std::filesystem::create_directory(folder_ / "image01.bmp");  // the first file cannot be created
  ASSERT_EQ(runTalpaSweep(), 0);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "image02.bmp"));
  EXPECT_NE(console().find("[ERROR] - Error 1 save image.bmp\n"), std::string::npos) << console();
}

// The area is a 4-byte count followed by fixed-size records. It claims 200 devices but has room
// for two, so two are returned; 3 bytes cannot even hold the count and give an empty list.
TEST(GevBenchDiscovery, TheCountIsBoundByTheRecordsTheAreaHolds) {
  std::vector<uint8_t> area(4 + 2 * talpa::kDeviceRecordBytes, 0);
  area[0] = 200;
  // Copies the 7 characters without a terminator; the zeroed area supplies it.
  std::memcpy(&area[4 + talpa::kRecordText2], "OTC-GV1", 7);
  const DeviceList devices = parseDiscoveryResult(area.data(), area.size());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->name, "OTC-GV1");
  EXPECT_TRUE(parseDiscoveryResult(area.data(), 3).empty());
}

TEST(GevBenchStatus, NamesAndTheUnknown) {
  EXPECT_EQ(statusName(0xC010), "STATUS_GRAB_ERROR");
  EXPECT_EQ(statusName(0x8004), "STATUS_WRITE_PROTECT");
  EXPECT_EQ(statusName(0xC030), "STATUS_XML_NOT_INIT");
  // These codes lie between or beside known ones, so a lookup that assumed an unbroken range would
  // misname them.
  for (uint16_t missing : {0xC006, 0xC011, 0xC02E}) EXPECT_EQ(statusName(missing), "UNKNOWN");
}

TEST(GevBenchMessageChannel, EventTexts) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  setConsoleOut(out);
  const uint8_t data[2] = {0xAB, 0x01};
  const struct {
    uint16_t id;
    const char* expected;
  } cases[] = {{2, "trigger event"}, {3, "unknown event"}, {4, "unknown event"}, {0x8001, "error event"},
               {0x9001, "device-specific event: 0x9001"}, {9, "execution of a Scheduled Action Command was late"}};
  for (const auto& c : cases) {
    // Zeroed, so these events carry no data and only their message line is expected.
    talpa::MessageEvent e{};
    e.id = c.id;
    EXPECT_FALSE(onMessageChannelEvent(3, &e, nullptr, nullptr));
  }
  talpa::MessageEvent withData{};
  withData.id = 5;
  withData.data = data;
  withData.length = 2;
  onMessageChannelEvent(1, &withData, nullptr, nullptr);
  // The flush makes text and size valid, and the copy lets the checks run independently of the
  // buffer, which is freed at the end.
  std::fflush(out);
  const std::string c(text, size);
  for (const auto& k : cases)
    EXPECT_NE(c.find(std::string("[INFO] - Message Channel Device 3 -> ") + k.expected + "\n"), std::string::npos)
        << k.expected;
  EXPECT_NE(c.find("Event: len: 2\nEvent: data: AB\nEvent: data: 01\n[INFO] - Message Channel Device 1 -> stream "
                   "channel start of transfer\n"),
            std::string::npos);
  setConsoleOut(nullptr);
  std::fclose(out);
  std::free(text);
}

}  // namespace
}  // namespace gevbench
