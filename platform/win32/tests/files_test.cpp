// Windows files below the file root: names that stay on C:\ and names that
// would leave it, the creation dispositions, reads, writes, the file
// pointer, the end of file and deletion, and handles of one process that
// another cannot use.
#include "win32/device_io.h"
#include "win32/files.h"
#include "win32/process.h"

#include "machine/machine.h"
#include "nt/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each row gives a name as a program would pass it and the relative path it must map to, with
// forward slashes. An accepted name must name something below the root, so the bare drive is
// refused. Device names count as a whole component, whatever their case or extension: Com3.log is
// refused, while COM10.txt and console.txt merely begin like one and pass.
TEST(FileNames, OnlyNamesOnTheDriveReachTheRoot) {
  struct Case {
    const char* name;
    const char* below;  // null: refused
  };
  const Case cases[] = {
      {"C:\\a\\b.txt", "a/b.txt"},
      {"c:/a/b.txt", "a/b.txt"},
      {"\\a\\.\\b.txt", "a/b.txt"},
      {"a\\\\b.txt", "a/b.txt"},
      {"C:\\", nullptr},
      {"", nullptr},
      {"D:\\a.txt", nullptr},
      {"C:\\a\\..\\..\\b.txt", nullptr},
      {"..", nullptr},
      {"\\\\server\\share\\a.txt", nullptr},
      {"\\\\.\\PhysicalDrive0", nullptr},
      {"\\\\?\\C:\\a.txt", nullptr},
      {"C:\\a\\nul", nullptr},
      {"C:\\a\\Com3.log", nullptr},
      {"CONOUT$", nullptr},
      {"C:\\a.txt:hidden", nullptr},
      {"C:\\a\\COM10.txt", "a/COM10.txt"},
      {"C:\\a\\console.txt", "a/console.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string below;
    EXPECT_EQ(win32::pathBelowRoot(c.name, &below), c.below != nullptr);
    if (c.below != nullptr) EXPECT_EQ(below, c.below);
  }
}

// Gives each test a real directory on the host as the file root. The process id in its name keeps
// test processes running at the same time apart.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orvane_win32_files_" + std::to_string(getpid()));
    fs::create_directories(root_ / "dir");
    win32::setFileRoot(root_.string());
  }
  void TearDown() override {
    win32::setFileRoot("");
    fs::remove_all(root_);
  }
  // Reads through the host's own streams, so that a check does not rest on the functions under
  // test. A missing file also gives an empty string, so an empty result does not prove that the
  // file exists.
  std::string contents(const char* relative) {
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_;
  fs::path root_;
};

TEST_F(HostFiles, DispositionsReadsWritesAndThePointer) {
  EXPECT_EQ(CreateFileA("C:\\dir\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE f = CreateFileA("C:\\dir\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // The file is still open here with no sharing, yet the error expected is that the file exists,
  // not a sharing violation.
  EXPECT_EQ(CreateFileA("C:\\dir\\f.txt", GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(f, "hello world", 11, &done, nullptr));
  EXPECT_EQ(done, 11u);
  LARGE_INTEGER at{}, now{};
  // The file holds 11 bytes, so 5 back from the end is offset 6, where "world" starts.
  at.QuadPart = -5;
  ASSERT_TRUE(SetFilePointerEx(f, at, &now, FILE_END));
  EXPECT_EQ(now.QuadPart, 6);
  char text[16] = {};
  ASSERT_TRUE(ReadFile(f, text, sizeof text, &done, nullptr));
  EXPECT_EQ(std::string(text, done), "world");
  // Reaching the end is no failure: the call succeeds and the zero count is the sign of it.
  ASSERT_TRUE(ReadFile(f, text, sizeof text, &done, nullptr));
  EXPECT_EQ(done, 0u) << "at the end a read brings nothing";
  // The last read left the pointer at 11, so this move would end at -89.
  at.QuadPart = -100;
  EXPECT_FALSE(SetFilePointerEx(f, at, &now, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // The new position may be left out by passing null. SetEndOfFile then cuts at the pointer, which
  // leaves bytes 0 to 4.
  at.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(f, at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(f));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(f, &size));
  EXPECT_EQ(size.QuadPart, 5);
  ASSERT_TRUE(CloseHandle(f));
  EXPECT_FALSE(CloseHandle(f));
  EXPECT_EQ(contents("dir/f.txt"), "hello");

  // CREATE_ALWAYS empties an existing file and says that it existed.
  f = CreateFileA("C:\\dir\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // The error code is set although the call succeeded, so it has to be read before another call
  // can change it.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(f);
  EXPECT_EQ(contents("dir/f.txt"), "");
  // That the deletion succeeds also shows that the empty contents above came from a file that was
  // there.
  EXPECT_TRUE(DeleteFileA("C:\\dir\\f.txt"));
  EXPECT_FALSE(fs::exists(root_ / "dir" / "f.txt"));
  EXPECT_FALSE(DeleteFileA("C:\\dir\\f.txt"));
}

TEST_F(HostFiles, LinksOutOfTheRootAndFoldersAreNotOpened) {
  // The outside directory's path starts with the whole text of the root's path, so comparing the
  // two as plain strings would take it for a place inside.
  const fs::path outside = root_.string() + "_outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  fs::create_directory_symlink(outside, root_ / "out");
  fs::create_symlink(outside / "secret.txt", root_ / "secret.lnk");
  // The three names reach a file through a linked folder, reach it through a link to the file
  // itself, and name a plain folder inside the root.
  for (const char* name : {"C:\\out\\secret.txt", "C:\\secret.lnk", "C:\\dir"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_FALSE(DeleteFileA("C:\\out\\secret.txt"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  // This directory lies beside the root, so TearDown would leave it behind.
  fs::remove_all(outside);
}

TEST_F(HostFiles, AFileHandleBelongsToItsProcess) {
  HANDLE f = CreateFileA("C:\\mine.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  auto other = win32::Process::create("other.exe", false);
  {
    // While this object lives, the thread's calls count as those of the other process. The inner
    // scope ends that before the owner closes the handle.
    win32::ProcessThread in(*other);
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(f, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The refused close must also leave the handle open, which the owner's successful close below
    // confirms.
    EXPECT_FALSE(CloseHandle(f));
  }
  EXPECT_TRUE(CloseHandle(f));
}

}  // namespace
