// Code pages, conversions, comparisons and case mappings in a few locales,
// locale names and data, the registry (create, query and enumerate with
// every value type) and the security calls against their reference: one
// test program, built as a kernel DLL run on a task of the real-time kernel
// and as a console program run under Wine. The transcripts agree line by
// line, except for the lines named below, where this system answers as it
// is specified to and Wine as Windows does.
#include "w32_reference_transcript.h"
#include "w32_task_fixture.h"

#include "win32/registry.h"

#include <string>
#include <vector>

namespace orvane_test {
namespace {

const NamedDifferences& differences() {
  static const char* const kSecurity = "the security base is not built here: each call fails (or answers 0) at once "
                                       "and writes nothing";
  static const NamedDifferences table = {
      {"LCIDToLocaleName.bad.again",
       {"0x0 error 0x4321 [eeeeeeeeeeeeeeeeeeeeeeeeeeee]",
        "a failed call repeated on the thread is answered from its cache, which leaves the last error as it was"}},
      {"EnumSystemLocalesEx", {"0x0 error 0x4321", "the enumeration of locales fails at once"}},
      {"  called", {"0x0", "the enumeration of locales never calls its callback"}},
      {"RegDeleteKeyW.bound", {"0x0", "advapi32.dll offers kernel DLLs no registry deletion"}},
      {"AllocateAndInitializeSid", {"0x0 error 0x4321", kSecurity}},
      {"  sidChanged", {"0x0", kSecurity}},
      {"GetLengthSid", {"0x0 error 0x4321", kSecurity}},
      {"InitializeSecurityDescriptor", {"0x0 error 0x4321 [eeeeeeee]", kSecurity}},
      {"SetSecurityDescriptorDacl", {"0x0 error 0x4321", kSecurity}},
  };
  return table;
}

class W32LocaleReference : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    win32::resetRegistry();
  }
  void TearDown() override {
    if (!IsSkipped()) win32::resetRegistry();
    W32TaskFixture::TearDown();
  }

  // The transcript as the kernel DLL wrote it on a task.
  std::string kernelTranscript() {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    return transcriptIntoBuffer(W32_LOCALE_PROBE_DLL, "w32_locale_probe.dll", 65536);
  }
};

TEST_F(W32LocaleReference, TheKernelDllAnswersAsWineExceptWhereNamed) {
  const std::vector<TranscriptLine> kernel = parseTranscript(kernelTranscript());
  ASSERT_FALSE(kernel.empty());
  ASSERT_EQ(kernel.back().step, "end") << "the kernel DLL's run ended early";
  const std::string wineText = transcriptUnderWine("orvane_w32locale_wine", W32_LOCALE_PROBE_EXE);
  if (wineText.empty()) GTEST_SKIP() << "Wine cannot run here";
  expectSameTranscriptExceptNamed(kernel, parseTranscript(wineText), differences());
}

}  // namespace
}  // namespace orvane_test
