// The argument checks of the file functions with their codes and messages,
// and the open of a Windows file in a process without a file agent, on a
// driver that is loaded but not activated.
#include "client_fixture.h"

#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileapi.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orvane_test {
namespace {

using namespace QXC;
// The driver's flags, not the interface library's of the same names.
using QXC::QXF_ALTERNATIVE;
using QXC::QXF_KERNEL_EXEC;
using QXC::QXF_NO_CHECK;
using QXC::QXF_USER_EXEC;

// A mode that passes the mode check: it opens, reads, and neither appends nor truncates. A case
// using it can therefore fail only on the argument it is about.
constexpr int32_t kRead = QX_FILE_OPEN | QX_FILE_READ;

// Client a has the driver open, but nothing here activates it, so every expected result is an
// error code that comes back before any file is opened.
class FileApiChecks : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
  }
  // A report's text is kept up to the size of its record.
  static bool reportedCut(int code, const std::string& text) {
    // One byte of the record is left for the terminator. A text shorter than the record passes
    // through substr unchanged, so the helper also suits short messages.
    return reported(code, text.substr(0, sizeof(QXC::ReportedError::message) - 1).c_str());
  }
};

TEST_F(FileApiChecks, EachBadArgumentIsReportedWithItsCodeUnlessTheCallIsQuiet) {
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  int32_t got = 0;
  int64_t value = 0;
  char buffer[4];
  struct Case {
    const char* message;
    int32_t code;
    // The flags stay a parameter so that the loop can make the same bad call twice, once reporting
    // and once quiet. The lambdas hold references to the locals above, which must outlive the
    // table.
    std::function<int(int32_t flags)> call;
  };
  // The fifth hex digit of a code is the position of the refused parameter: 0x10063000 is the 3rd.
  // Handle 5 comes from no open in this test; it only has to differ from 0, so that the check of
  // the handle passes and the later argument is the one refused.
  const Case cases[] = {
      {"Bad value for 1st parameter 'phFile' (phFile == null)", 0x10061000,
       [&](int32_t f) { return QX_openFile(nullptr, 0, "a", kRead, 0, f); }},
      {"Bad value for 3rd parameter 'pathName' (pathName == null || *pathName == '", 0x10063000,
       [&](int32_t f) { return QX_openFile(&h, 0, nullptr, kRead, 0, f); }},
      {"Bad value for 3rd parameter 'pathName' (pathName == null || *pathName == '", 0x10063000,
       [&](int32_t f) { return QX_openFile(&h, 0, "", kRead, 0, f); }},
      {"Bad value for 1st parameter 'hFile' (hFile == QX_INVALID_HANDLE)", 0x10061000,
       [&](int32_t f) { return QX_closeFile(0, f); }},
      {"Bad value for 1st parameter 'hFile' (hFile == QX_INVALID_HANDLE)", 0x10061000,
       [&](int32_t f) { return QX_readFile(0, buffer, 4, &got, f); }},
      {"Bad value for 2nd parameter 'pBuffer' (pBuffer == null)", 0x10062000,
       [&](int32_t f) { return QX_readFile(5, nullptr, 4, &got, f); }},
      {"Bad value for 3rd parameter 'length' (length <= 0)", 0x10063000,
       [&](int32_t f) { return QX_writeFile(5, buffer, 0, &got, f); }},
      {"Bad value for 1st parameter 'hFile' (hFile == QX_INVALID_HANDLE)", 0x10061000,
       [&](int32_t f) { return QX_setFileOffset(0, 0, QX_FILE_BEGIN, f); }},
      {"Bad value for 2nd parameter 'pOffset' (pOffset == null)", 0x10062000,
       [&](int32_t f) { return QX_getFileOffset(5, nullptr, f); }},
      {"Bad value for 2nd parameter 'pSize' (pSize == null)", 0x10062000,
       [&](int32_t f) { return QX_getFileSize(5, nullptr, f); }},
      {"Bad value for 1st parameter 'hFile' (hFile == QX_INVALID_HANDLE)", 0x10061000,
       [&](int32_t f) { return QX_getFileSize(0, &value, f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Neighbouring rows expect the same code and text, as both pathName rows do, so a report left
    // from the row before would hide a missing one.
    ReportedErrors::clear();
    EXPECT_EQ(c.call(0), c.code);
    EXPECT_TRUE(reported(c.code, c.message));
    // Without this second clear the count below would include the report of the first call.
    ReportedErrors::clear();
    EXPECT_EQ(c.call(int32_t(QXF_NO_CHECK)), c.code) << "quiet calls keep the checks the work needs";
    EXPECT_EQ(ReportedErrors::count(), 0);
  }
}

TEST_F(FileApiChecks, ModeFlagsAndSeekModeAreCheckedOutsideQuietCalls) {
  win32::ProcessThread in(*a_);
  const char* modeText =
      "Bad value for 4th parameter 'mode' ((mode & (QX_FILE_CREATE | QX_FILE_OPEN)) == 0 || (mode & (QX_FILE_READ | "
      "QX_FILE_WRITE)) == 0 || (mode & (QX_FILE_WRITE | QX_FILE_APPEND)) == QX_FILE_APPEND || (mode & (QX_FILE_WRITE "
      "| QX_FILE_TRUNCATE)) == QX_FILE_TRUNCATE)";
  // Each mode breaks one clause of the condition: neither create nor open, neither read nor write,
  // append without write, truncate without write.
  for (int32_t mode : {int32_t(QX_FILE_READ), int32_t(QX_FILE_OPEN), int32_t(QX_FILE_OPEN | QX_FILE_READ | QX_FILE_APPEND),
                       int32_t(QX_FILE_OPEN | QX_FILE_READ | QX_FILE_TRUNCATE)}) {
    ReportedErrors::clear();
    // Starts at a value that is neither 0 nor a result the test expects, so that a 0 afterwards
    // proves the failing call wrote it.
    int32_t h = -1;
    EXPECT_EQ(QX_openFile(&h, 0, "C:\\a", mode, 0, 0), 0x10064000) << mode;
    EXPECT_EQ(h, 0) << "the handle variable is written in every case";
    EXPECT_TRUE(reportedCut(0x10064000, modeText));
  }
  const char* flagsText =
      "Bad value for 6th parameter 'flags' ((flags & ~QXF_FILE_EXCLUSIVE) && (flags & ~QXF_FILE_EXCLUSIVE) != "
      "QXF_USER_EXEC && (flags & ~QXF_FILE_EXCLUSIVE) != QXF_KERNEL_EXEC && (flags & ~QXF_FILE_EXCLUSIVE) != "
      "QXF_ALTERNATIVE)";
  // With the exclusive bit masked out, the flags must be zero or exactly one of the three kinds.
  // The first value joins two kinds; the second equals none.
  for (uint32_t flags : {QXF_KERNEL_EXEC | QXF_ALTERNATIVE, 0x1u}) {
    ReportedErrors::clear();
    int32_t h = -1;
    EXPECT_EQ(QX_openFile(&h, 0, "C:\\a", kRead, 0, int32_t(flags)), 0x10066000);
    EXPECT_TRUE(reportedCut(0x10066000, flagsText));
  }
  ReportedErrors::clear();
  EXPECT_EQ(QX_setFileOffset(5, 0, 3, 0), 0x10063000);
  EXPECT_TRUE(reported(0x10063000,
                       "Bad value for 3rd parameter 'seekMode' (seekMode != QX_FILE_BEGIN && seekMode != "
                       "QX_FILE_CURRENT && seekMode != QX_FILE_END)"));
}

TEST_F(FileApiChecks, AnHFileThatNamesNoFileIsRefusedEvenInAQuietCall) {
  win32::ProcessThread in(*a_);
  // Unlike the argument checks, which leave no report in a quiet call, the failed handle lookup is
  // reported under both flag values.
  for (int32_t flags : {0, int32_t(QXF_NO_CHECK)}) {
    ReportedErrors::clear();
    int64_t size = 0;
    EXPECT_EQ(QX_getFileSize(0x7FFF, &size, flags), 0x10111000);
    EXPECT_TRUE(reported(0x10111000, "Invalid handle for 1st parameter 'hFile'"));
  }
}

TEST_F(FileApiChecks, AWindowsFileNeedsTheFlagsOfItsKindAndAnAgent) {
  win32::ProcessThread in(*a_);
  struct Case {
    const char* what;
    int32_t mode;
    int64_t maxSize;
    uint32_t flags;
    int32_t code;
  };
  // The first three rows are refused for their size or flags, the last three get as far as the
  // missing agent. The first and last rows differ only in maxSize: 0 gives 0x10065000, the 5th
  // parameter, while 100 passes that check and ends in 0x10080000.
  const Case cases[] = {
      {"create without a size needs the alternative", QX_FILE_CREATE | QX_FILE_WRITE, 0, QXF_KERNEL_EXEC, 0x10065000},
      {"the alternative with user exec", kRead, 0, QXF_ALTERNATIVE | QXF_USER_EXEC | QXF_NO_CHECK, 0x10066000},
      {"without the alternative only kernel exec", kRead, 0, QXF_USER_EXEC, 0x10066000},
      {"no agent", kRead, 0, QXF_ALTERNATIVE, 0x10080000},
      {"no agent, kernel exec and exclusive", kRead, 0, QXF_KERNEL_EXEC | QXF_FILE_EXCLUSIVE, 0x10080000},
      {"no agent, create with a size", QX_FILE_CREATE | QX_FILE_WRITE, 100, QXF_KERNEL_EXEC, 0x10080000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportedErrors::clear();
    int32_t h = -1;
    EXPECT_EQ(QX_openFile(&h, 0, "C:\\data\\f.bin", c.mode, c.maxSize, int32_t(c.flags)), c.code);
    EXPECT_EQ(h, 0) << "the handle variable is written in every case";
    // Only the row with QXF_NO_CHECK skips this. The text is the general one of a failed open, not
    // a "Bad value" message, so these refusals come from the open's own work.
    if ((c.flags & QXF_NO_CHECK) == 0) {
      EXPECT_TRUE(reported(c.code, "QX_openFile returned an error"));
    }
  }
}

}  // namespace
}  // namespace orvane_test
