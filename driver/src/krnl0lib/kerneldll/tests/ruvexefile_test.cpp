// The name queries of a loaded image object: the normalised object name,
// export lookup with decorated export names, the export list by position
// with its 255-character cut, and the image-base command.
#include "krnl0lib/kerneldll/ruvexefile.h"

#include "cpl/errorreport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace QXC {
namespace {

// The image object without a loader: its sets are filled by the test.
class TestFile final : public RuvExeFile {
 public:
  // The name has no directory part; the last test reads it back unchanged through getName.
  TestFile() : RuvExeFile(kTypeExeFile, _string<char>("test.dll"), 0) {}
  _PeFileBase* createPeFile(const void*) override { return nullptr; }
  uint64_t allocImage(uint64_t) override { return 0; }
  PeFunction* createMissingFunction(PeImport*, const _string<char>& name, int32_t ordinal) override {
    return new NotAvailablePeFunction(ordinal, name, -1, 0);
  }
  // Goes straight into exportSet, whose _Ptr holds the new function. The test that lists exports
  // relies on the order of the set, not on the order of these calls.
  void add(int32_t ordinal, const std::string& name, uint64_t function) {
    exportSet.insert(_Ptr<PeFunction>(new PeFunction(ordinal, _string<char>(name.c_str()), -1, function)));
  }
};

class ImageObject : public ::testing::Test {
 protected:
  // The block count is taken before the test body runs, so each body has to delete its file before
  // it ends or TearDown reports a leak. Clearing the reported errors makes recent(0) an error of
  // the running test.
  void SetUp() override {
    liveBefore_ = BlockAllocTesting::liveBlocks();
    ReportedErrors::clear();
  }
  void TearDown() override { EXPECT_EQ(BlockAllocTesting::liveBlocks(), liveBefore_) << "leaked blocks"; }

 private:
  long liveBefore_ = 0;
};

// Forward slashes become backslashes; a bare file name gains no directory and a name without an
// extension gains none.
TEST_F(ImageObject, NamesAreNormalisedPaths) {
  const struct {
    const char* given;
    const char* name;
  } cases[] = {
      {"C:/dlls/cam.dll", "C:\\dlls\\cam.dll"},
      {"C:\\dlls\\cam.dll", "C:\\dlls\\cam.dll"},
      {"cam.dll", "cam.dll"},
      {"C:\\noext", "C:\\noext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_STREQ(_normalisedPath(c.given).c_str(), c.name);
  }
}

TEST_F(ImageObject, GetFunctionUndecoratesOnlyTheExports) {
  auto* file = new TestFile;
  file->add(1, "_Init@8", 0x1000);
  file->add(2, "Zeta", 0x2000);
  file->add(3, "alpha", 0x3000);
  // These two exports are traps for the empty request below: one has nothing before its @, the
  // other has no name at all.
  file->add(4, "@x", 0x4000);
  file->add(5, "", 0x5000);
  file->add(6, "Run", 0x6000);
  // Undecorated, this is also "Run". The request for "Run" must still give 0x6000 from the exact
  // name, not 0x7000.
  file->add(7, "_Run@4", 0x7000);
  const struct {
    const char* name;
    int32_t code;
    uint64_t address;
  } cases[] = {
      {"Init", 0, 0x1000},           // "_Init@8" undecorated
      {"_Init@8", 0, 0x1000},        // exact
      {"init", QXERROR_NO_SUCH_EXPORT, 0},
      {"Init@8", QXERROR_NO_SUCH_EXPORT, 0},  // the request is never undecorated
      {"Zeta", 0, 0x2000},
      {"Run", 0, 0x6000},            // the exact name before an undecorated one
      {"", QXERROR_NO_SUCH_EXPORT, 0},  // not the nameless export
      {nullptr, QXERROR_NO_SUCH_EXPORT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // A marker that is no export's address, so a failed lookup that wrote to the output would
    // show.
    uint64_t address = 0xAAAA;
    EXPECT_EQ(file->getFunction(c.name, &address, 0), c.code);
    EXPECT_EQ(address, c.code == 0 ? c.address : 0xAAAA) << "written only when found";
  }
  delete file;
}

TEST_F(ImageObject, EnumFunctionsListsByNameAndCutsLongNames) {
  auto* file = new TestFile;
  const std::string longName(300, 'L');
  file->add(1, "alpha", 0x1000);
  file->add(2, "Zeta", 0x2000);
  file->add(3, longName, 0x3000);
  // Byte order of the names: 'L' is 0x4C, 'Z' 0x5A and 'a' 0x61, so capitals come before small
  // letters. Neither the ordinals nor the order of the add calls counts.
  const char* order[] = {longName.c_str(), "Zeta", "alpha"};
  for (int32_t i = 0; i < 3; ++i) {
    char buffer[kExportNameBufferSize + 4];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(file->enumFunctions(i, buffer, 0), 0);
    EXPECT_EQ(std::string(buffer), std::string(order[i]).substr(0, 255));
    // The rest of the buffer must be zeroed, not just terminated: for "Zeta" that is bytes 4 to
    // 255, for the cut name only byte 255.
    for (int k = static_cast<int>(std::strlen(buffer)); k < kExportNameBufferSize; ++k) ASSERT_EQ(buffer[k], 0);
    EXPECT_EQ(buffer[kExportNameBufferSize], 'x') << "nothing written past the 256 bytes";
  }
  // With three exports the valid positions are 0 to 2, so 3 and -1 lie just outside on either
  // side, and the 'q' must survive both calls.
  char buffer[kExportNameBufferSize] = {'q'};
  EXPECT_EQ(file->enumFunctions(3, buffer, 0), QXERROR_EXPORT_INDEX);
  EXPECT_EQ(file->enumFunctions(-1, buffer, 0), QXERROR_EXPORT_INDEX);
  EXPECT_EQ(buffer[0], 'q');
  EXPECT_EQ(file->enumFunctions(0, nullptr, 0), QXERROR_EXPORT_NAME_BUFFER);
  delete file;
}

TEST_F(ImageObject, CommandsAndCallsOfTheBaseObject) {
  auto* file = new TestFile;
  // Wider than 32 bits, so a command that cut the base to 32 bits would fail the comparison.
  file->imageBase = 0x7FF012340000ull;
  uint64_t base = 0;
  EXPECT_EQ(file->execCommand(kKernelCommandImageBase, &base, 0), 0);
  EXPECT_EQ(base, 0x7FF012340000ull);
  EXPECT_EQ(file->execCommand(2, &base, 0), QXERROR_BAD_VALUE);
  ASSERT_GE(ReportedErrors::count(), 1);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Unknown command");
  EXPECT_EQ(ReportedErrors::recent(0).code, QXERROR_BAD_VALUE);
  EXPECT_EQ(file->execFunction("alpha", nullptr, nullptr, 0), QXERROR_INTERNAL);
  EXPECT_EQ(file->getType(), kTypeExeFile);
  EXPECT_STREQ(file->getName().c_str(), "test.dll");
  delete file;
}

}  // namespace
}  // namespace QXC
