// The adapter configuration file: the bytes Finish writes, the entries read
// back, the written path and the replacement of an old file.
#include "configfile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

std::string bytesOf(const QByteArray& content) { return content.toStdString(); }

// Covers each list being empty in turn: with no links at all the file is still one newline, not
// zero bytes.
TEST(ConfigContent, SingleLinksComeFirstAndAnEmptyLineEndsTheFile) {
  struct Case {
    QStringList single, dual;
    std::string bytes;
  } cases[] = {
      {{"A"}, {"B;C"}, "A\nB;C\n\n"},
      {{}, {}, "\n"},
      {{}, {"B;C", "D;E"}, "B;C\nD;E\n\n"},
      {{"A", "F"}, {}, "A\nF\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(bytesOf(configContent(c.single, c.dual)), c.bytes);
  // Spelled out in hex to pin the line end to a single 0A, without a carriage return.
  EXPECT_EQ(bytesOf(configContent({"A"}, {"B;C"})), std::string("\x41\x0A\x42\x3B\x43\x0A\x0A"));
}

// The written path climbs out of a user folder through "..", while the read path is given
// separately; both must lead to the same host file. A path that climbs above the drive root, or
// names drive D, gives an empty result.
TEST(ConfigPath, TheWrittenPathKeepsItsPartsAndNamesTheReadPath) {
  const QString written = configFilePath();
  EXPECT_TRUE(written.startsWith("C:/Users/"));
  EXPECT_TRUE(written.endsWith("\\..\\Public\\Documents\\Lumetra\\Drevo2\\velora_config.txt")) << written.toStdString();
  EXPECT_EQ(hostPathOfWindowsPath(written), hostPathOfWindowsPath(configReadPath()));
  EXPECT_TRUE(hostPathOfWindowsPath("C:\\Users\\..\\..\\etc\\passwd").isEmpty());
  EXPECT_TRUE(hostPathOfWindowsPath("D:\\velora_config.txt").isEmpty());
}

// Gives each test its own folder tree, with the process id in its name so that test processes
// running side by side do not collide. TearDown removes the whole tree.
class ConfigOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("wizard-config-" + std::to_string(getpid()));
    // Set before the path is resolved, so that file_ lies under root_.
    setenv("ORVANE_SANDBOX_ROOT", root_.c_str(), 1);
    file_ = hostPathOfWindowsPath(configReadPath()).toStdString();
    // writeConfigFile does not create missing folders, as the last test shows, so the fixture has
    // to.
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
  }
  void TearDown() override {
    unsetenv("ORVANE_SANDBOX_ROOT");
    std::filesystem::remove_all(root_);
  }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next call reads them.
  void write(const std::string& bytes) { std::ofstream(file_, std::ios::binary) << bytes; }
  std::string read() {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path root_;
  std::string file_;
};

TEST_F(ConfigOnDisk, LinesAreSplitAtSemicolonsWithoutEmptyParts) {
  struct Case {
    std::string file;
    QList<QStringList> entries;
  } cases[] = {
      {"A\n\nB;C\n", {{"A"}, {"B", "C"}}},
      {";;\n;\n", {}},
      {"A;B;C", {{"A", "B", "C"}}},
      {"A;;B;\n\n\n", {{"A", "B"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    write(c.file);
    // Starts as true, so the check below proves that a successful load sets it to false.
    bool unreadable = true;
    EXPECT_EQ(loadConfigEntries(&unreadable), c.entries) << c.file;
    EXPECT_FALSE(unreadable);
    EXPECT_EQ(hasConfigEntries(), !c.entries.isEmpty());
  }
}

TEST_F(ConfigOnDisk, AMissingFileIsEmptyAndAnUnreadableOneIsSaidToBe) {
  bool unreadable = true;
  EXPECT_TRUE(readConfigLines(&unreadable).isEmpty());
  EXPECT_FALSE(unreadable);
  std::filesystem::create_directory(file_);  // exists, but no file can be read there
  EXPECT_TRUE(loadConfigEntries(&unreadable).isEmpty());
  EXPECT_TRUE(unreadable);
}

TEST_F(ConfigOnDisk, FinishReplacesTheOldFileWhole) {
  // The old content is longer than the new single newline, so a write that did not shorten the
  // file would leave a tail behind.
  write("OLD-A\nOLD-B;OLD-C\nmore old lines that are longer than the new content\n");
  ASSERT_TRUE(writeConfigFile(configFilePath(), configContent({}, {})));
  EXPECT_EQ(read(), "\n");
  const std::filesystem::path folder = std::filesystem::path(file_).parent_path();
  // One entry in the folder means the write left no temporary file beside the result.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(ConfigOnDisk, AFailedWriteLeavesTheOldFile) {
  write("A\n\n");
  // A target that cannot be replaced (a folder here) fails the write and
  // stays as it was.
  std::filesystem::remove(file_);
  // A folder in place of the file blocks the replacement, and the check after the write shows that
  // it is still a folder.
  std::filesystem::create_directory(file_);
  EXPECT_FALSE(writeConfigFile(configFilePath(), configContent({"B"}, {})));
  EXPECT_TRUE(std::filesystem::is_directory(file_));
  // Without the folder of the file nothing is written and nothing created.
  std::filesystem::remove_all(std::filesystem::path(file_).parent_path());
  EXPECT_FALSE(writeConfigFile(configFilePath(), configContent({"B"}, {})));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file_).parent_path()));
}

}  // namespace
