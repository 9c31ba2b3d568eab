// The system report's cards, the result table's name, header and rows, and
// a table that cannot be written.
#include "console.h"
#include "resulttable.h"
#include "systemreport.h"
#include "windowsqueries.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace gevbench {
namespace {

// Gives fixed answers that a test can change through the public fields. Only two version values
// exist, so the report has to cope with a missing release id.
class ScriptedWindows : public WindowsQueries {
 public:
  std::vector<SetupNetworkDevice> devices;
  bool listFails = false;
  int versionStep = 1;
  FileVersion version;
  // A failing list still hands out the devices, which lets a test see that the report ignores them
  // when the call returns false.
  bool networkDevices(std::vector<SetupNetworkDevice>* out, uint32_t* error) override {
    *out = devices;
    *error = listFails ? 13 : 0;
    return !listFails;
  }
  std::optional<std::string> computerName() override { return std::string("BENCHPC"); }
  bool openCurrentVersionKey() override { return true; }
  std::optional<std::string> currentVersionValue(const std::string& name) override {
    if (name == "ProductName") return std::string("Windows 10 Pro");
    if (name == "CurrentBuild") return std::string("19045");
    return std::nullopt;
  }
  int fileVersion(const std::string&, FileVersion* v, uint32_t* error) override {
    *v = version;
    *error = 2;
    // The error is 2 even when versionStep is 0, so success has to be judged by the returned step.
    return versionStep;
  }
};

// Writes a fixed camera section, so the header test can compare it word for word.
struct TestCamera : Device {
  void writeCameraSection(std::ostream& out) const override { out << "\nTest results:\nUsed Camera: model\n"; }
};

// A card at device 2, function 1, with a different number in each PCI field so that mixed-up
// fields show in the output. The bus is a parameter because the report filters on it.
SetupNetworkDevice card(uint32_t bus, const std::string& name, uint32_t speed = 3) {
  SetupNetworkDevice d;
  d.physicalDeviceObjectName = "\\Device\\" + name;
  d.friendlyName = name;
  d.busNumber = bus;
  d.address = (2u << 16) | 1u;
  d.uiNumber = 7;
  d.maxLinkSpeed = speed;
  d.maxLinkWidth = 4;
  d.currentLinkWidth = 1;
  return d;
}

class GevBenchTable : public ::testing::Test {
 protected:
  // Sends the console into a memory stream and the system queries to the scripted object. The
  // settings are the fixture's own, so the process-wide record stays untouched.
  void SetUp() override {
    out_ = open_memstream(&text_, &size_);
    setConsoleOut(out_);
    setWindowsQueries(&windows_);
    folder_ = std::filesystem::temp_directory_path() / ("gevbench_table_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    setDefaults(settings_);
  }
  // Both process-wide pointers are reset before the objects behind them go away. The stream is
  // closed before its buffer is freed, because fclose may still write to it, and the table is
  // closed before its folder is removed.
  void TearDown() override {
    setWindowsQueries(nullptr);
    setConsoleOut(nullptr);
    std::fclose(out_);
    std::free(text_);
    settings_.result_table.close();
    std::filesystem::remove_all(folder_);
  }
  std::string console() {
    // open_memstream brings text_ and size_ up to date only on a flush or close, so reading them
    // without this would give old contents.
    std::fflush(out_);
    return std::string(text_, size_);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  ScriptedWindows windows_;
  std::FILE* out_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
  std::filesystem::path folder_;
  TestSettings settings_;
};

// Eleven devices go in: one on bus 0, which is left out, and ten others, of which nic8 and nic9
// exceed the limit of eight.
TEST_F(GevBenchTable, TheReportKeepsEightCardsOffBusZero) {
  windows_.devices.push_back(card(0, "onboard"));
  for (int i = 0; i < 10; ++i) windows_.devices.push_back(card(static_cast<uint32_t>(i + 1), "nic" + std::to_string(i)));
  const SystemReport report = collectSystemReport();
  ASSERT_EQ(report.cardCount, 8);
  EXPECT_STREQ(report.cards[0].friendlyName.data(), "nic0");
  // The member index is the position in the full device list, so nic0 has 1 because the skipped
  // onboard card holds 0.
  EXPECT_EQ(report.cards[0].memberIndex, 1u);
  EXPECT_STREQ(report.cards[7].friendlyName.data(), "nic7");
  EXPECT_EQ(report.cards[0].device, 2u);
  EXPECT_EQ(report.cards[0].function, 1u);
  // The scripted Windows has no value for the release id, so the report falls back to this text.
  EXPECT_EQ(report.releaseId, "Not determined");
  const std::string c = console();
  EXPECT_NE(c.find("Connected Network cards: \n"), std::string::npos);
  EXPECT_NE(c.find("\nComputer name:      BENCHPC"), std::string::npos);
  EXPECT_NE(c.find("Current PCI-Config: Version: 3.0 Current lanes: 1 Max. lanes: 4\n"), std::string::npos);
  EXPECT_EQ(c.find("onboard"), std::string::npos);
}

TEST_F(GevBenchTable, AListThatCannotBeHadGivesNoCards) {
  windows_.listFails = true;
  windows_.devices.push_back(card(1, "nic"));
  EXPECT_EQ(collectSystemReport().cardCount, 0);
  EXPECT_NE(console().find("failed to get devices tree, errno: 13\n"), std::string::npos);
}

// Checks the whole header of the TalpaLib path, which includes the buffer line and the pixel
// format.
TEST_F(GevBenchTable, TheHeaderHasItsLinesInOrder) {
  windows_.devices.push_back(card(4, "i210"));
  const SystemReport report = collectSystemReport();
  settings_.image_info.width = 2048;
  settings_.image_info.height = 100;
  settings_.image_info.packetSize = 8192;
  settings_.image_info.bitsPerPixel = 8;
  settings_.image_info.pixelFormat = 0x01080001;
  const std::string path = (folder_ / "t.csv").string();
  writeResultHeader(path, report, TestCamera{}, settings_, ReceivePath::talpa);
  // Closing flushes the stream, without which the file read next could be incomplete.
  settings_.result_table.close();
  const std::string t = read(path);
  // In the PCI line, 2 and 1 are the high and low halves of the card's address, and 7 is its
  // uiNumber. The time is not compared, since it changes with every run.
  const std::vector<std::string> lines = {
      "sep=\t \n",
      "Test was run on computer: BENCHPC\nTime: ",
      "OS: Windows 10 Pro   Release: Not determined   Build: 19045\n",
      "GevBench Test Tool Version: 145   SVN Date: 2021/08/31 13:38:01   SVN State: Mixed revision WC\n\n",
      "Intel driver file C:\\Windows\\System32\\drivers\\ixn68x64.sys was not found.\n",
      "Connected NICs:\nNo.0: \\Device\\i210(i210)\nPCI info: domain:2  bus: 4  slot: 7  func: 1\n"
      "Current PCI-Config: Version: 3  Current link width: 1  Max. link width:4\n\n",
      "Buffer is managed by TalpaLib itself.\n\nTest results:\nUsed Camera: model\n",
      "Exposure time: 16\tSingle Test duration:60\tImage height: 100\tImage width: 2048\tPacket size 8192\tBPP: 8"
      "\tPixel format: 0x1080001\tRing buffer count: 0\tFilter Driver: 0.0.0\tHeart beat rate: 0\n\n",
      "Line Time\t#Received Frames\t#Packets\t#Packets lost\t#Frames lost\tGBit/s\t#PacketLostInFirstFrame\t"
      "[Frame: #Packet lost]\n"};
  // Each search starts where the last match ended, so the pieces must appear in this order. Text
  // between two pieces, such as the time, is allowed, but the check after the loop lets nothing
  // follow the last one.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = t.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found + line.size();
  }
  EXPECT_EQ(at, t.size());
  // The scripted version query fails at step 1, the size, with error 2.
  EXPECT_NE(console().find("Error in GetFileVersionInfoSize: 2\n"), std::string::npos);
}

// Each 16-bit half contributes only its low byte: 0x0119 gives 25, 0x0102 gives 2, 0x0003 gives 3
// and 0x0204 gives 4. The high bytes are set on purpose, so that printing a whole half would fail.
TEST_F(GevBenchTable, AFoundDriverFileShowsItsVersionInLowBytes) {
  windows_.versionStep = 0;
  windows_.version = FileVersion{(0x0119u << 16) | 0x0102u, (0x0003u << 16) | 0x0204u};
  const std::string path = (folder_ / "v.csv").string();
  writeResultHeader(path, collectSystemReport(), TestCamera{}, settings_, ReceivePath::realTime);
  settings_.result_table.close();
  const std::string t = read(path);
  EXPECT_NE(t.find("was found. Version: 25.2.3.4\n\n"), std::string::npos);
  // On the real-time path the header has neither the buffer line nor the pixel format.
  EXPECT_EQ(t.find("Buffer is managed"), std::string::npos);
  EXPECT_EQ(t.find("Pixel format"), std::string::npos);
}

// Numbers with decimals have four places and a decimal comma, so 0.123456 is rounded to 0,1235.
// Tabs separate the fields, which keeps the commas from splitting them.
TEST_F(GevBenchTable, RowsUseCommasAndEightFields) {
  ResultRow row{22.0, 150, 150 * 12, 3, 1, 0.123456, "4", "[0:4], "};
  EXPECT_EQ(formatResultRow(row), "22,0000\t150\t1800\t3\t1\t0,1235\t4\t[0:4], \n");
  row.lineTime = 102.5;
  EXPECT_EQ(formatResultRow(row).substr(0, 9), "102,5000\t");
  // A duration of zero gives 0 instead of a division by zero. The second argument is in
  // milliseconds: 8e9 bits in 2000 ms are 4 Gbit/s.
  EXPECT_EQ(gbitPerSecond(8e9, 0), 0.0);
  EXPECT_DOUBLE_EQ(gbitPerSecond(8e9, 2000), 4.0);
}

// The parent folder doesn't exist, so opening fails and is reported on the console. Appending a
// row afterwards must neither stop the run nor create the file.
TEST_F(GevBenchTable, ATableThatCannotBeCreatedLeavesTheRunGoing) {
  const std::string path = (folder_ / "missing" / "t.csv").string();
  writeResultHeader(path, collectSystemReport(), TestCamera{}, settings_, ReceivePath::realTime);
  EXPECT_NE(console().find("\n!!!!!!!!!!!!!!\nCould not create logfile: " + path + "\nError:"), std::string::npos);
  appendResultRow(settings_, ResultRow{});
  EXPECT_FALSE(std::filesystem::exists(path));
}

// /dev/full opens but refuses every write, like a disk that fills up during a run. Rows this short
// fit in the stream's buffer, so the failure only shows when a row is flushed.
TEST_F(GevBenchTable, ATableThatStopsTakingRowsIsReportedOnce) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  settings_.result_table.open("/dev/full");
  ASSERT_TRUE(settings_.result_table.is_open());
  for (int i = 0; i < 3; ++i) appendResultRow(settings_, ResultRow{});
  const std::string c = console();
  const std::string message = "The result table takes no more rows";
  ASSERT_NE(c.find(message), std::string::npos);
  // The second search starts one character after the first hit, so finding nothing proves that
  // three failed rows gave a single message.
  EXPECT_EQ(c.find(message, c.find(message) + 1), std::string::npos);
}

// Builds the moment from local calendar fields with mktime, so the expected name holds in any time
// zone. tm_mon counts from 0, which makes 11 December, and tm_isdst of -1 lets the library work
// out daylight saving.
TEST_F(GevBenchTable, TheTableNameStaysInTheFolder) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 19;
  t.tm_hour = 16;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  EXPECT_EQ(resultTablePath("/work/run", 3, when), "/work/run/CAM3_ozu_perf_test_2026-12-19_16_05_09.csv");
  // 255 is the largest number the settings' camera_no can hold. An unchanged parent path shows
  // that the generated name contains no slash.
  for (unsigned camera : {0u, 1u, 255u}) {
    const std::filesystem::path p = resultTablePath(folder_.string(), camera, when);
    EXPECT_EQ(p.parent_path(), folder_);
    EXPECT_EQ(p.filename().string().find(".."), std::string::npos);
  }
}

}  // namespace
}  // namespace gevbench
