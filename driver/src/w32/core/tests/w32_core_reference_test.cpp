// The Win32 core runtime against its reference: one test program, built as a
// kernel DLL and run by the real-time kernel on a task, and built as a
// console program and run under Wine. Both transcripts must agree line by
// line, except for the lines named below, where this system answers as it is
// specified to and Wine as Windows does.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "w32_reference_transcript.h"
#include "win32/system_info.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

// Maps a step of the probe to the answer expected from this system and the reason for it. The key
// must be spelled exactly as the probe prints the step. The answer holds the result and then the
// last error: "0x1 error 0x0" for ReleaseMutex not owned means TRUE with no error set.
const NamedDifferences& differences() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const NamedDifferences table = {
      {"SetErrorMode after mode 1", {"0x0 error 0x0", "the error mode is not stored: SetErrorMode always answers 0"}},
      {"ReleaseMutex not owned",
       {"0x1 error 0x0", "a release by a task that does not own the mutex changes nothing and answers TRUE"}},
      {"SetEvent on a mutex", {"0x0 error 0x0", "SetEvent of a wrong handle sets no last error"}},
      {"ReleaseSemaphore beyond maximum",
       {"0x1 error 0x0", "releases beyond the maximum stop at the maximum and answer TRUE"}},
      {"WaitForSingleObject after release beyond maximum",
       {"0x0 error 0x0", "the release beyond the maximum filled the semaphore"}},
      {"CloseHandle closed handle", {"0x0 error 0x0", "CloseHandle logs an invalid handle, sets no last error"}},
      {"SetEvent closed handle", {"0x0 error 0x0", "invalid handles set no last error (only ResetEvent does)"}},
      {"SetEvent null", {"0x0 error 0x0", "invalid handles set no last error (only ResetEvent does)"}},
      {"ReleaseMutex null", {"0x0 error 0x0", "invalid handles set no last error (only ResetEvent does)"}},
      {"ReleaseSemaphore null", {"0x0 error 0x0", "invalid handles set no last error (only ResetEvent does)"}},
      {"WaitForSingleObject closed handle", {"0xffffffff error 0x0", "an invalid wait sets no last error"}},
      {"WaitForSingleObject current process", {"0xffffffff error 0x0", "pseudo handles are not waitable: WAIT_FAILED"}},
      {"CloseHandle current process", {"0x0 error 0x0", "CloseHandle of a pseudo handle answers FALSE"}},
      {"CloseHandle current thread", {"0x0 error 0x0", "CloseHandle of a pseudo handle answers FALSE"}},
      {"InitOnceBeginInitialize check only, not started",
       {"0x0 error 0x0", "a check-only begin sets no last error"}},
      {"InitOnceBeginInitialize check only, in progress",
       {"0x0 error 0x0", "a check-only begin sets no last error"}},
      {"InitOnceComplete with a misaligned context",
       {"0x0 error 0xc000000d", "invalid one-time initialisation stores the status 0xC000000D as last error"}},
      {"InitOnceBeginInitialize check only and async",
       {"0x0 error 0xc000000d", "invalid one-time initialisation stores the status 0xC000000D as last error"}},
      {"InitOnceComplete when done", {"0x0 error 0x0", "a complete after the end sets no last error"}},
      {"lstrlenA null", {"0x0 error 0x0", "lstrlenA of null answers 0 without an error"}},
      {"lstrlenW null", {"0x0 error 0x0", "lstrlenW of null answers 0 without an error"}},
      {"lstrcmpA null and empty", {"0x0 error 0x0", "a null string counts as the empty string"}},
      {"lstrcmpW null and empty", {"0x0 error 0x0", "a null string counts as the empty string"}},
      {"DuplicateHandle of an event",
       {"0x0 error 0x0", "only thread handles and real handles of the application are duplicated"}},
      {"DuplicateHandle null source", {"0x0 error 0x0", "a null source is refused without a last error"}},
      {"VerSetConditionMask", {"0x0 error 0x0", "VerSetConditionMask answers 0"}},
      {"GetLogicalProcessorInformationEx core",
       {"0x0 error 0x57", "only RelationAll is answered; any other relation is FALSE with error 87"}},
  };
  return table;
}

// Runs the probe as a kernel DLL in the activated driver and keeps two results: the transcript,
// which is returned, and the debug output, which is left in debugOutput_.
class W32CoreReference : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
  }
  // The program's transcript as the kernel DLL wrote it on a task.
  std::string kernelTranscript() {
    // Both objects need names: they have to live until the transcript is complete, and an unnamed
    // temporary would be gone at the end of its own line. They end in reverse order, the process
    // thread before the ticker.
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    // The forwarded calls reach the application's kernel32 through its RPC server.
    return exportedTranscript(
        W32_CORE_PROBE_DLL, "w32_core_probe.dll", [] { win32::clearDebugOutput(); },
        [this] { debugOutput_ = win32::debugOutput(); });
  }
  // Filled by the second callback of kernelTranscript, after the first has cleared what earlier
  // runs left. It is empty until that method has been called.
  std::vector<std::string> debugOutput_;
};

// The kernel run comes first and is checked by itself, so a machine without Wine still tests
// everything except the comparison.
TEST_F(W32CoreReference, TheKernelDllAnswersAsWineExceptWhereNamed) {
  const std::vector<TranscriptLine> kernel = parseTranscript(kernelTranscript());
  // Must stay ahead of the next check, because back() on an empty vector is undefined.
  ASSERT_FALSE(kernel.empty());
  // The probe's last step is called end. Without it the run broke off, and comparing the rest
  // would only report follow-on differences.
  ASSERT_EQ(kernel.back().step, "end") << "the kernel DLL's run ended early";
  // Valid only after the kernel run above. The whole list is compared, so an additional, missing
  // or reordered string fails too.
  EXPECT_EQ(debugOutput_, (std::vector<std::string>{"probe says hello", "wide"}))
      << "the debug output reached the application";
  const std::string wineText = transcriptUnderWine("orvane_w32core_wine", W32_CORE_PROBE_EXE);
  // An empty transcript is taken to mean that Wine is unavailable. The skip leaves the test here,
  // but failures already recorded still count.
  if (wineText.empty()) GTEST_SKIP() << "Wine cannot run here";
  // The kernel's lines go first and Wine's second, since the named answers describe the kernel
  // side.
  expectSameTranscriptExceptNamed(kernel, parseTranscript(wineText), differences());
}

}  // namespace
}  // namespace orvane_test
