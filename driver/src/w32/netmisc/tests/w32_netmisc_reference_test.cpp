// The network and miscellaneous libraries against their reference: one
// probe program, run as a kernel DLL on a task and as a console program
// under Wine. The transcripts agree line by line except where this system
// answers as it is meant to and Wine as Windows does.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "w32_reference_transcript.h"
#include "win32/winsock.h"

#include <string>
#include <vector>

namespace orvane_test {
namespace {

const NamedDifferences& differences() {
  static const NamedDifferences table = {
      {"inet_pton 300.1.2.3", {"0x1 error 0x0", "each number keeps its low byte: no range check"}},
      {"inet_pton IPv6 ::1", {"0x0 error 0x0", "only IPv4 text is parsed here"}},
      {"connect IPv6 family", {"0xffffffffffffffff error 0x0", "connect refuses other families without a round trip"}},
      {"ioctlsocket FIOASYNC",
       {"0xffffffffffffffff error 0x0", "commands outside the four forwarded ones fail at once"}},
      {"bind", {"0xffffffffffffffff error 0x0", "bind is a stub that fails at once"}},
      {"PathRemoveBackslashW 300 units offset", {"0x103 error 0x0", "a path counts no more than MAX_PATH units"}},
      {"EnumerateLoadedModules64 stopped after one",
       {"0x1 error 0x0", "a callback's FALSE ends the walk (Wine walks on)"}},
      {"HidD_GetAttributes invalid handle",
       {"0x0 error 0x0", "an invalid handle is refused here without a round trip or a last error"}},
      {"EnumerateLoadedModules64 null process",
       {"0x0 error 0x0", "only the pseudo handle is walked; the last error stays"}},
  };
  return table;
}

class W32NetmiscReference : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
  }
  // The program's transcript as the kernel DLL wrote it on a task.
  std::string kernelTranscript() {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    // The sockets calls reach the application's Ws2_32.dll through its RPC server.
    return exportedTranscript(NETMISC_PROBE_DLL, "netmisc_probe.dll");
  }
};

TEST_F(W32NetmiscReference, TheKernelDllAnswersAsWineExceptWhereNamed) {
  const std::vector<TranscriptLine> kernel = parseTranscript(kernelTranscript());
  ASSERT_FALSE(kernel.empty());
  ASSERT_EQ(kernel.back().step, "end") << "the kernel DLL's run ended early";
  EXPECT_EQ(win32::winsock::openSocketCount(), 0) << "every socket the probe made was closed";
  const std::string wineText = transcriptUnderWine("orvane_w32netmisc_wine", NETMISC_PROBE_EXE);
  if (wineText.empty()) GTEST_SKIP() << "Wine cannot run here";
  expectSameTranscriptExceptNamed(kernel, parseTranscript(wineText), differences());
}

}  // namespace
}  // namespace orvane_test
