// Disk files on partition images: opened by path through QX_openFile with a
// partition handle, read and written at task level, and what reaches the
// image seen by a fresh reader of it.
#include "file_fixture.h"

#include "disk/partition_fs.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "krnl0lib/dataservices/krnldiskfile.h"
#include "krnl0lib/dataservices/krnlpartition.h"
#include "krnl0lib/dataservices/xmlfileapi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;
// The driver's flags, not the interface library's of the same names.
using QXC::QXF_ALTERNATIVE;
using QXC::QXF_KERNEL_EXEC;
using QXC::QXF_NO_CHECK;
using QXC::QXF_USER_EXEC;

// Comes back from a read that finds no byte at the position, and also from a seek whose target is
// negative or overflows.
constexpr int32_t kEndOfFile = 0x103D0000;
constexpr int32_t kRead = QX_FILE_OPEN | QX_FILE_READ;
constexpr int32_t kReadWrite = QX_FILE_OPEN | QX_FILE_READ | QX_FILE_WRITE;

// An image with cfg/a.txt ("hello disk") and notes.txt ("n").
std::vector<uint8_t> sampleImage(size_t size = 8192) {
  // The file system works directly on this vector's storage, so the size is fixed up front and the
  // vector is not resized while the image exists.
  std::vector<uint8_t> bytes(size, 0);
  disk::MemoryImage image(bytes.data(), bytes.size());
  disk::PartitionFs::format(&image);
  disk::PartitionFs fs(&image);
  fs.load();
  disk::Directory* cfg = nullptr;
  fs.createDirectory(fs.root(), "cfg", &cfg);
  // Each text is written without its terminating zero, so a.txt is 10 bytes long and notes.txt is
  // 1. createFile hands out a reference, which release gives back once the contents are written.
  for (auto [dir, name, text] : {std::tuple{cfg, "a.txt", "hello disk"}, std::tuple{fs.root(), "notes.txt", "n"}}) {
    disk::File* file = nullptr;
    fs.createFile(dir, name, &file);
    uint32_t done = 0;
    fs.write(file, 0, text, uint32_t(std::strlen(text)), &done);
    file->release();
  }
  // Must come before the return: callers get the bytes alone and load them with a file system of
  // their own.
  fs.flush();
  return bytes;
}

// The contents of path in an image, as a fresh reader finds them; "<none>"
// when it is not there.
std::string onImage(std::vector<uint8_t>& bytes, const std::string& dirName, const std::string& name) {
  disk::MemoryImage image(bytes.data(), bytes.size());
  disk::PartitionFs fs(&image);
  if (fs.load() != disk::kOk) return "<bad image>";
  disk::Directory* dir = fs.root();
  if (!dirName.empty()) dir = static_cast<disk::Directory*>(dir->child(dirName, true));
  auto* file = dir != nullptr ? static_cast<disk::File*>(dir->child(name, false)) : nullptr;
  if (file == nullptr) return "<none>";
  return std::string(file->data.begin(), file->data.end());
}

// Gives each test a new sample image opened as partition_. Tests open files through open() and
// close them through close(), which keep open_ equal to the handles still to be closed; a test
// that closes a handle by another way has to correct the list or rely on the quiet close in
// TearDown.
class DiskFiles : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    bytes_ = sampleImage();
    // Points into bytes_, which is why onImage(bytes_, ...) shows what the partition has written.
    image_ = std::make_unique<disk::MemoryImage>(bytes_.data(), bytes_.size());
    win32::ProcessThread in(*a_);
    ASSERT_EQ(_openPartition(&partition_, "", image_.get()), 0);
    ASSERT_NE(partition_, 0);
  }
  // Closes what a failed or finished test left open. The results are ignored, because a test may
  // already have closed the object behind a listed handle. The inner block ends the process thread
  // before the base class takes its environment down.
  void TearDown() override {
    {
      win32::ProcessThread in(*a_);
      for (int32_t h : open_) QX_closeFile(h, QXF_NO_CHECK);
    }
    FileFixture::TearDown();
  }
  // Sets the handle to -1 before the call, so that a 0 found after a failure was written by
  // QX_openFile itself. A handle is recorded for TearDown when the open succeeds.
  int32_t open(const char* path, int32_t mode, int32_t* h) {
    *h = -1;
    const int32_t code = QX_openFile(h, partition_, path, mode, 0, 0);
    if (code == 0) open_.push_back(*h);
    return code;
  }
  // Reads from the current position and moves it, so a second call continues where the first
  // ended. A failure comes back as the decimal code in angle brackets, which no expected text
  // equals.
  std::string readAll(int32_t h) {
    char text[256] = {};
    int32_t got = 0;
    const int32_t code = QX_readFile(h, text, sizeof text, &got, 0);
    if (code != 0) return "<" + std::to_string(code) + ">";
    return std::string(text, size_t(got));
  }
  // Takes the handle off the list even when the close fails, so TearDown does not close it a
  // second time.
  void close(int32_t h, int32_t flags = 0) {
    EXPECT_EQ(QX_closeFile(h, flags), 0);
    open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
  }

  // Declared before image_ and so destroyed after it, since the image points into this storage.
  std::vector<uint8_t> bytes_;
  std::unique_ptr<disk::MemoryImage> image_;
  int32_t partition_ = 0;
  std::vector<int32_t> open_;
};

TEST_F(DiskFiles, AnExistingFileIsReadByPathAndAReadPastTheEndGivesWhatIsThere) {
  win32::ProcessThread in(*a_);
  // Backslashes, forward slashes and a leading slash all name the same file below the partition's
  // root.
  for (const char* path : {"cfg\\a.txt", "/cfg/a.txt", "cfg/a.txt"}) {
    SCOPED_TRACE(path);
    int32_t h = 0;
    ASSERT_EQ(open(path, kRead, &h), 0) << reportsText();
    int64_t size = 0;
    EXPECT_EQ(QX_getFileSize(h, &size, 0), 0);
    EXPECT_EQ(size, 10);
    // Asks for 256 bytes and gets 10, which is a success. The position is now 10, so the next read
    // finds nothing and that one fails with kEndOfFile.
    EXPECT_EQ(readAll(h), "hello disk");
    ReportedErrors::clear();
    char more[4];
    int32_t got = -1;
    EXPECT_EQ(QX_readFile(h, more, sizeof more, &got, 0), kEndOfFile);
    EXPECT_TRUE(reported(kEndOfFile, "Failed to read file content"));
    EXPECT_EQ(got, 0);
    close(h);
  }
}

TEST_F(DiskFiles, CreatingAMissingFileMakesAndFlushesItsNode) {
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(open("cfg\\new.bin", QX_FILE_CREATE | QX_FILE_WRITE, &h), 0) << reportsText();
  // The handle is still open here, so the empty node can only have come from the create.
  EXPECT_EQ(onImage(bytes_, "cfg", "new.bin"), "") << "the new node is on the image before any write";
  int32_t put = 0;
  ASSERT_EQ(QX_writeFile(h, "0123456789", 10, &put, 0), 0);
  EXPECT_EQ(put, 10);
  close(h);
  EXPECT_EQ(onImage(bytes_, "cfg", "new.bin"), "0123456789") << "the close writes the file back";
}

TEST_F(DiskFiles, OpenModesAndTheirRefusals) {
  win32::ProcessThread in(*a_);
  struct Case {
    const char* what;
    const char* path;
    int32_t mode;
    int32_t code;
    const char* message;  // besides "Could not open file"
  };
  // The create flag makes a file but no directory, hence "Directory not found" for etc. The parent
  // reference would lead to notes.txt, which exists, and is refused all the same: dots are not
  // resolved. A path that ends in a backslash has no file name left to look up.
  const Case cases[] = {
      {"create alone on an existing file", "cfg\\a.txt", QX_FILE_CREATE | QX_FILE_READ, 0x2C020000,
       "File already exists"},
      {"a missing file without create", "cfg\\gone.txt", kRead, 0x101E0000, "File not found"},
      {"a missing directory", "etc\\a.txt", QX_FILE_CREATE | QX_FILE_WRITE, 0x101E1000, "Directory not found"},
      {"a file as a directory", "notes.txt\\a.txt", kRead, 0x101E1000, "Directory not found"},
      {"a parent reference", "cfg\\..\\notes.txt", kRead, 0x101E0000, "File not found"},
      {"a drive", "C:\\notes.txt", kRead, 0x101E0000, "File not found"},
      {"a server", "\\\\host\\share\\notes.txt", kRead, 0x101E0000, "File not found"},
      {"a device name", "<disk>\\notes.txt", kRead, 0x101E0000, "File not found"},
      {"a directory name", "cfg\\", kRead, 0x101E0000, "File not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportedErrors::clear();
    int32_t h = -1;
    EXPECT_EQ(open(c.path, c.mode, &h), c.code);
    EXPECT_EQ(h, 0) << "the handle variable is written in every case";
    // One refusal leaves three reports with the same code: the cause, then the two callers that
    // pass it on.
    EXPECT_TRUE(reported(c.code, c.message)) << reportsText();
    EXPECT_TRUE(reported(c.code, "Could not open file")) << reportsText();
    EXPECT_TRUE(reported(c.code, "QX_openFile returned an error")) << reportsText();
  }
  int32_t h = 0;
  // Differs from the first case by QX_FILE_OPEN alone. The existing contents are kept, as the read
  // shows.
  EXPECT_EQ(open("cfg\\a.txt", QX_FILE_CREATE | QX_FILE_OPEN | QX_FILE_READ, &h), 0) << "create and open opens it";
  EXPECT_EQ(readAll(h), "hello disk");
}

TEST_F(DiskFiles, AFileIsOpenThroughOneDiskFileAtATime) {
  win32::ProcessThread in(*a_);
  int32_t first = 0;
  ASSERT_EQ(open("notes.txt", kRead, &first), 0);
  ReportedErrors::clear();
  int32_t second = -1;
  // Both opens ask for reading only, and the second is still refused: the file is not shared even
  // between readers.
  EXPECT_EQ(open("notes.txt", kRead, &second), 0x2C030000);
  EXPECT_TRUE(reported(0x2C030000, "File already used"));
  close(first);
  EXPECT_EQ(open("notes.txt", kRead, &second), 0) << "free again after the close";
}

TEST_F(DiskFiles, TruncateOpensEmptyAndAppendStartsAtTheEnd) {
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  // Append places the position at 10, the size of "hello disk", so the single byte written becomes
  // the eleventh.
  ASSERT_EQ(open("cfg\\a.txt", QX_FILE_OPEN | QX_FILE_WRITE | QX_FILE_APPEND, &h), 0);
  int64_t at = -1;
  EXPECT_EQ(QX_getFileOffset(h, &at, 0), 0);
  EXPECT_EQ(at, 10);
  int32_t put = 0;
  ASSERT_EQ(QX_writeFile(h, "!", 1, &put, 0), 0);
  close(h);
  EXPECT_EQ(onImage(bytes_, "cfg", "a.txt"), "hello disk!");

  // The size is 0 as soon as the open returns. Nothing is written afterwards, so the empty file on
  // the image comes from the truncation and the close.
  ASSERT_EQ(open("cfg\\a.txt", QX_FILE_OPEN | QX_FILE_READ | QX_FILE_WRITE | QX_FILE_TRUNCATE, &h), 0);
  int64_t size = -1;
  EXPECT_EQ(QX_getFileSize(h, &size, 0), 0);
  EXPECT_EQ(size, 0);
  close(h);
  EXPECT_EQ(onImage(bytes_, "cfg", "a.txt"), "");
}

TEST_F(DiskFiles, SeekingAndCuttingAtTheCloseWork64BitPositions) {
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(open("cfg\\a.txt", kReadWrite, &h), 0);
  // Offset 6 and 4 before the end are the same place in a 10-byte file, as 10 - 4 = 6, so both
  // reads give "disk". Each read leaves the position at 10.
  EXPECT_EQ(QX_setFileOffset(h, 6, QX_FILE_BEGIN, 0), 0);
  EXPECT_EQ(readAll(h), "disk");
  EXPECT_EQ(QX_setFileOffset(h, -4, QX_FILE_END, 0), 0);
  EXPECT_EQ(readAll(h), "disk");
  ReportedErrors::clear();
  // From the end, 10 - 11 = -1. The next seek adds INT64_MAX to the current 10, which no int64_t
  // can hold, so the sum has to be checked before it is formed.
  EXPECT_EQ(QX_setFileOffset(h, -11, QX_FILE_END, 0), kEndOfFile) << "a negative position";
  EXPECT_EQ(QX_setFileOffset(h, INT64_MAX, QX_FILE_CURRENT, 0), kEndOfFile) << "past the largest position";
  int64_t at = -1;
  EXPECT_EQ(QX_getFileOffset(h, &at, 0), 0);
  EXPECT_EQ(at, 10) << "a refused seek leaves the position";

  // Far beyond the image: the write is refused, nothing is allocated for it.
  EXPECT_EQ(QX_setFileOffset(h, int64_t(1) << 40, QX_FILE_BEGIN, 0), 0);
  // The seek to 2^40 was accepted, because a position past the end is valid by itself. It is the
  // write that fails, with a count of 0, and a read there ends like one at the size.
  int32_t put = -1;
  EXPECT_EQ(QX_writeFile(h, "x", 1, &put, 0), 0x101A0000);
  EXPECT_EQ(put, 0);
  char c;
  int32_t got = -1;
  EXPECT_EQ(QX_readFile(h, &c, 1, &got, 0), kEndOfFile);

  // Moves back from 2^40 first, because the cut at the close uses the current position: 5 bytes
  // remain.
  EXPECT_EQ(QX_setFileOffset(h, 5, QX_FILE_BEGIN, 0), 0);
  close(h, QXF_FILE_CUT);
  EXPECT_EQ(onImage(bytes_, "cfg", "a.txt"), "hello") << "cut at the position";
}

TEST_F(DiskFiles, AccessOutsideTheModeIsRefused) {
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(open("notes.txt", kRead, &h), 0);
  ReportedErrors::clear();
  int32_t put = -1;
  EXPECT_EQ(QX_writeFile(h, "x", 1, &put, 0), 0x10160000);
  EXPECT_TRUE(reported(0x10160000, "File not opened for write access"));
  ReportedErrors::clear();
  // The cut needs write access and fails, but the handle is closed anyway and the failure is left
  // as a report.
  EXPECT_EQ(QX_closeFile(h, QXF_FILE_CUT), 0) << "the close's own failure is not the result";
  EXPECT_TRUE(reported(0x10160000, "File not opened for write access"));
  // The handle was closed directly and not through close(), and it is the single entry in the
  // list.
  open_.clear();
  ASSERT_EQ(open("cfg\\a.txt", QX_FILE_OPEN | QX_FILE_WRITE, &h), 0);
  char text[4];
  int32_t got = -1;
  EXPECT_EQ(QX_readFile(h, text, sizeof text, &got, 0), 0x10160000);
  EXPECT_TRUE(reported(0x10160000, "File not opened for read access"));
}

TEST_F(DiskFiles, ReadAtTheSizeEndsWithoutAReportAndRemoveDeletesTheFile) {
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(open("cfg\\a.txt", kReadWrite, &h), 0);
  // Takes the object behind the handle, since readAt, writeAt and closeAndRemove are called on it
  // directly and run at task level.
  _Held<KrnlFile> file = _referenceHandleAs<KrnlFile>(h);
  ASSERT_NE(file, nullptr);
  ReportedErrors::clear();
  char text[4];
  uint32_t got = 7;
  // Offset 10 is the size, so there is nothing to read. QX_readFile reports the same end as an
  // error, while readAt leaves it to the caller, who may be looking for the end.
  EXPECT_EQ(atTaskLevel([&] { return file->readAt(10, text, sizeof text, &got); }), kEndOfFile);
  EXPECT_EQ(ReportedErrors::count(), 0) << reportsText();
  EXPECT_EQ(atTaskLevel([&] { return file->readAt(6, text, sizeof text, &got); }), 0);
  EXPECT_EQ(std::string(text, got), "disk");
  uint32_t put = 0;
  EXPECT_EQ(atTaskLevel([&] { return file->writeAt(0, "J", 1, &put); }), 0);
  int64_t at = -1;
  EXPECT_EQ(QX_getFileOffset(h, &at, 0), 0);
  EXPECT_EQ(at, 0) << "readAt and writeAt leave the position";
  // Closes the object without going through close(), so h stays in open_ and TearDown's unchecked
  // close meets it later.
  EXPECT_EQ(atTaskLevel([&] { return file->closeAndRemove(); }), 0);
  EXPECT_EQ(onImage(bytes_, "cfg", "a.txt"), "<none>");
  int32_t again = -1;
  // The answer is "not found" and not "already used", so the removal also ended the file's use.
  EXPECT_EQ(open("cfg\\a.txt", kRead, &again), 0x101E0000);
}

TEST_F(DiskFiles, APartitionWithoutAFileSystemAndAHandleThatIsNoPartition) {
  win32::ProcessThread in(*a_);
  std::vector<uint8_t> blank(4096, 0);
  disk::MemoryImage image(blank.data(), blank.size());
  int32_t empty = 0;
  // Opening the partition succeeds on 4096 unformatted bytes. The missing file system shows when a
  // file is opened on it.
  ASSERT_EQ(_openPartition(&empty, "", &image), 0);
  ReportedErrors::clear();
  int32_t h = -1;
  EXPECT_EQ(QX_openFile(&h, empty, "a.txt", kRead, 0, 0), 0x2C000000);
  EXPECT_TRUE(reported(0x2C000000, "Filesystem not present"));
  EXPECT_EQ(h, 0);
  // Closed here because the partition uses image, a local that ends with this test.
  EXPECT_EQ(_closePartition(empty), 0);

  // A file handle where a partition belongs, and a handle of nothing, quiet
  // or not.
  int32_t file = 0;
  ASSERT_EQ(open("notes.txt", kRead, &file), 0);
  for (int32_t wrong : {file, 0x7FFF}) {
    for (int32_t flags : {0, int32_t(QXF_NO_CHECK)}) {
      ReportedErrors::clear();
      // The code's fourth digit from the right names the parameter: 2 for hPartition here, 1 for
      // hFile in 0x10111000 below. QXF_NO_CHECK changes neither the code nor the report.
      EXPECT_EQ(QX_openFile(&h, wrong, "notes.txt", kRead, 0, flags), 0x10112000);
      EXPECT_TRUE(reported(0x10112000, "Invalid handle for 2nd parameter 'hPartition'"));
    }
  }
  // And a partition where a file belongs.
  ReportedErrors::clear();
  int64_t size = 0;
  EXPECT_EQ(QX_getFileSize(partition_, &size, 0), 0x10111000);
  EXPECT_TRUE(reported(0x10111000, "Invalid handle for 1st parameter 'hFile'"));
}

TEST_F(DiskFiles, ATaskOpensReadsAndClosesAtOnce) {
  win32::ProcessThread in(*a_);
  std::string text;
  const int32_t code = atTaskLevel([&]() -> int32_t {
    int32_t h = 0;
    // Leaves early with the open's code, so a failure is not hidden by a later call on a handle
    // that was never given.
    if (int32_t c = QX_openFile(&h, partition_, "notes.txt", kRead, 0, 0)) return c;
    char buffer[8] = {};
    int32_t got = 0;
    const int32_t c = QX_readFile(h, buffer, sizeof buffer, &got, 0);
    // Copies out before the close and the end of the task function, because buffer is local to it.
    text.assign(buffer, size_t(got));
    QX_closeFile(h, 0);
    return c;
  });
  EXPECT_EQ(code, 0) << reportsText();
  EXPECT_EQ(text, "n");
}

TEST_F(DiskFiles, APartitionImageInAHostFile) {
  char path[] = "/tmp/orvane_partition_XXXXXX";
  // mkstemp writes the chosen name into path, which is why path is an array and not a pointer to a
  // literal. The descriptor is closed before the image opens the file by name.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> bytes = sampleImage(4096);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::close(fd);
  {
    disk::HostFileImage image(path);
    ASSERT_TRUE(image.isOpen());
    win32::ProcessThread in(*a_);
    int32_t partition = 0;
    ASSERT_EQ(_openPartition(&partition, "", &image), 0);
    int32_t h = 0;
    ASSERT_EQ(QX_openFile(&h, partition, "notes.txt", kReadWrite, 0, 0), 0) << reportsText();
    int32_t put = 0;
    // Without this seek the write would start at 0 and give "ew"; from position 1 it extends "n"
    // to "new".
    EXPECT_EQ(QX_setFileOffset(h, 0, QX_FILE_END, 0), 0);
    EXPECT_EQ(QX_writeFile(h, "ew", 2, &put, 0), 0);
    EXPECT_EQ(QX_closeFile(h, 0), 0);
    // The partition is closed first, then the block's end destroys the image, and only after that
    // is the host file read back.
    EXPECT_EQ(_closePartition(partition), 0);
  }
  FILE* in = std::fopen(path, "rb");
  ASSERT_NE(in, nullptr);
  std::vector<uint8_t> after(4096);
  ASSERT_EQ(std::fread(after.data(), 1, after.size(), in), after.size());
  std::fclose(in);
  ::unlink(path);
  EXPECT_EQ(onImage(after, "", "notes.txt"), "new");
}

// An XML file on a partition: QX_openXmlFile reads it whole through the file
// functions, and a path that names nothing gives no handle.
TEST_F(DiskFiles, AnXmlFileIsOpenedFromThePartition) {
  win32::ProcessThread in(*a_);
  const char text[] = "<cfg><item n=\"1\">x</item></cfg>";
  int32_t h = 0;
  ASSERT_EQ(open("cfg\\s.xml", QX_FILE_CREATE | QX_FILE_WRITE, &h), 0) << reportsText();
  int32_t put = 0;
  // Leaves out the terminating zero, which is no part of the XML text.
  ASSERT_EQ(QX_writeFile(h, text, int32_t(sizeof text - 1), &put, 0), 0);
  close(h);

  int32_t xml = 0;
  // The file had to be closed first, as it can be open through one disk file at a time.
  ASSERT_EQ(QXC::QX_openXmlFile(&xml, partition_, "cfg/s.xml", 0), 0) << reportsText();
  int32_t id = -1;
  char name[256] = {};
  // Parent 0 and previous 0 ask for the first top-level element. In the text '<' is byte 0 and
  // "cfg" starts at 1; "<cfg>" takes bytes 0 to 4, the next '<' is byte 5, and so "item" starts at
  // 6.
  ASSERT_EQ(QXC::QX_enumXmlElements(xml, 0, 0, &id, name, 0), 0);
  EXPECT_STREQ(name, "cfg");
  EXPECT_EQ(id, 1) << "ids are byte offsets of the file's text";
  ASSERT_EQ(QXC::QX_enumXmlElements(xml, id, 0, &id, name, 0), 0);
  EXPECT_STREQ(name, "item");
  EXPECT_EQ(id, 6);
  EXPECT_EQ(QXC::QX_closeXmlFile(xml, 0), 0);

  ReportedErrors::clear();
  int32_t none = 0;
  EXPECT_NE(QXC::QX_openXmlFile(&none, partition_, "cfg/missing.xml", 0), 0);
  EXPECT_EQ(none, 0);
  bool told = false;
  // The count goes on past the number of reports kept, so it is limited before it is used as an
  // index.
  const int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) told |= std::string(ReportedErrors::recent(i).message) == "Failed to open XML file";
  EXPECT_TRUE(told) << reportsText();
}

}  // namespace
}  // namespace orvane_test
