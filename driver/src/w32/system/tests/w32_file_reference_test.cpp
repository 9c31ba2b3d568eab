// The file and I/O functions against their reference: one test program,
// built as a kernel DLL run on a task of the real-time kernel and as a
// console program run under Wine. The transcripts agree line by line,
// except for the lines named below, where this system answers as it is
// meant to and Wine as Windows does.
#include "w32_file_fixture.h"

#include <string>
#include <vector>

namespace orvane_test {
namespace {

const NamedDifferences& differences() {
  static const NamedDifferences table = {
      {"GetFileInformationByHandle.read",
       {"0x0", "a file the kernel reads itself answers no information: only the application's handles do"}},
      {"CreateFileA.read.missing",
       {"0x0 error 0x0", "a failed native open leaves the last error (the file service has reported it)"}},
      {"ReadFile.invalidHandle", {"0x0 error 0x0", "a native refusal leaves the last error"}},
      {"GetFileInformationByHandleEx.invalid",
       {"0x0 error 0x0", "a handle that is no W32 handle is refused here, the last error left"}},
      {"GetFileAttributesA.outside",
       {"0xffffffff error 0x5", "a name climbing above C:\\ is refused, never folded back onto the drive"}},
  };
  return table;
}

class W32FileReference : public W32FileFixture {
 protected:
  // The transcript as the kernel DLL wrote it on a task.
  std::string kernelTranscript() {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    return transcriptIntoBuffer(W32_FILE_PROBE_DLL, "w32_file_probe.dll", 16384);
  }
};

TEST_F(W32FileReference, TheKernelDllAnswersAsWineExceptWhereNamed) {
  const std::vector<TranscriptLine> kernel = parseTranscript(kernelTranscript());
  ASSERT_FALSE(kernel.empty());
  ASSERT_EQ(kernel.back().step, "end") << "the kernel DLL's run ended early";
  EXPECT_TRUE(std::filesystem::is_empty(root_)) << "the probe removes what it made";
  const std::string wineText = transcriptUnderWine("orvane_w32files_wine", W32_FILE_PROBE_EXE);
  if (wineText.empty()) GTEST_SKIP() << "Wine cannot run here";
  expectSameTranscriptExceptNamed(kernel, parseTranscript(wineText), differences());
}

}  // namespace
}  // namespace orvane_test
