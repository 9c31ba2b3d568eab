// Kernel DLLs built by mingw-w64 against user32.dll. The formatting probe's
// transcript on a real-time task must agree with the same program under
// Wine, except where this system answers as it is meant to; the window
// probe's procedures run on its task, nested in its forwarded calls, while
// the application's window system logs each call it serves.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "w32_reference_transcript.h"
#include "win32/window_system.h"

#include <string>
#include <vector>

namespace orvane_test {
namespace {

// Runs two probe DLLs on a kernel task and checks the transcripts they write. The formatting probe
// is compared with the same program under Wine, and this table names the steps where the answers
// may differ. The window probe is compared with a fixed list of lines, then with the calls the
// application's window system logged during the same run. Both tests take their transcript through
// the fixture, which activates the process and resets the window system first.
const NamedDifferences& formatDifferences() {
  // Each key is a step's name, followed by the answer expected from the kernel and the reason it
  // differs. For 1500 characters the answer is still 1500, though 1023 and a zero fill the 1024
  // places.
  static const NamedDifferences table = {
      {"wsprintfA %lld", {"14 '20015998343868'", "\"ll\" is a 64-bit value here; Windows does not know it"}},
      {"wsprintfA abc%L", {"3 'abc\\x0000'", "L stops the formatting there"}},
      {"wsprintfA %C", {"2 'ab'", "C is no conversion here: skipped, no argument consumed"}},
      {"wsprintfA 1500 characters",
       {"1500 'abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl...fghi'",
        "1023 characters and a zero are stored; the count is of all produced"}},
      {"wsprintfW %s", {"2 'ab'", "%s takes a narrow string in both widths"}},
      {"CharUpperBuffA 0xe9", {"2 '\\x00e9E'", "only the 26 ASCII letters change"}},
      {"CharUpperBuffW a 0xe9 z _", {"4 'A\\x00e9Z_'", "only the 26 ASCII letters change"}},
  };
  return table;
}

class W32User32Reference : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
    // One test needs an empty log and the other compares handles such as 0x20010 literally, so
    // neither may inherit windows or calls from an earlier test.
    win32::resetWindowSystem();
  }
  // The probe's transcript as the kernel DLL wrote it on a task.
  std::string kernelTranscript(const char* path, const char* name) {
    // Both objects must be named locals: they have to last until exportedTranscript returns, and
    // an unnamed temporary would end at its own semicolon.
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    return exportedTranscript(path, name);
  }
};

TEST_F(W32User32Reference, FormattingAndCaseConversionAnswerAsWineExceptWhereNamed) {
  const std::vector<TranscriptLine> kernel =
      parseTranscript(kernelTranscript(W32_USER32_FORMAT_DLL, "w32_user32_format_probe.dll"));
  ASSERT_FALSE(kernel.empty());
  // A run that stopped early would otherwise show up only as missing steps in the comparison.
  ASSERT_EQ(kernel.back().step, "end") << "the kernel DLL's run ended early";
  EXPECT_TRUE(win32::windowSystemLog().empty()) << "formatting never reaches the application";
  const std::string wineText = transcriptUnderWine("orvane_w32user32_wine", W32_USER32_FORMAT_EXE);
  // Skipping comes after the checks that need only the kernel's run, so those still count on a
  // machine without Wine.
  if (wineText.empty()) GTEST_SKIP() << "Wine cannot run here";
  expectSameTranscriptExceptNamed(kernel, parseTranscript(wineText), formatDifferences());
}

TEST_F(W32User32Reference, AKernelDllsWindowsAndTheirProceduresStepByStep) {
  const std::string text = kernelTranscript(W32_USER32_WINDOW_DLL, "w32_user32_window_probe.dll");
  // The returned numbers fit wParam * 100 + lParam: 3 and 4 give 304, while 1 and 2 give 102 and
  // the subclass makes it 103. Procedure lines stand before the line of the call that caused them,
  // because the procedure runs nested inside it. On destruction the parent hears WM_DESTROY before
  // its child.
  const std::vector<std::string> expected = {
      "RegisterClassA atom nonzero 1",
      "RegisterClassW atom nonzero 1",
      "GetClassInfoA 1 same procedure 1",
      "proc WM_NCCREATE on the calling thread",
      "proc WM_CREATE userdata 0",
      "CreateWindowExA parent nonzero 1",
      "GetWindowLongPtrA userdata 77",
      "GetWindowLongPtrA procedure is ours 1",
      "GetClassLongPtrA cursor 10101",
      "proc WM_NCCREATE on the calling thread",
      "proc WM_CREATE userdata 0",
      "CreateWindowExA child nonzero 1 parent matches 1",
      "GetWindowThreadProcessId is the calling thread 1 process nonzero 1",
      "wide window: GetWindowLongA 0 GetWindowLongPtrW userdata 0",
      "proc WM_USER+1 wParam 3 lParam 4",
      "SendMessageA returned 304",
      "PostMessageA 1",
      "PeekMessageA 1",
      "proc WM_USER+2 posted on the calling thread",
      "DispatchMessageA returned 5",
      "message loop ended on WM_QUIT 1 with 9",
      "SetWindowLongPtrA returned the old procedure 1",
      "subclass WM_USER+1",
      "proc WM_USER+1 wParam 1 lParam 2",
      "SendMessageA through the subclass returned 103",
      "GetClientRect 30 40",
      "GetWindowRect 17 18",
      "ShowWindow was visible 1",
      "proc WM_DESTROY is the parent 1",
      "proc WM_DESTROY is the parent 0",
      "DestroyWindow parent 1",
      "IsWindow child after its parent 0",
      "DestroyWindow wide 1",
      "DestroyWindow again 0 error 1400",
      "UnregisterClassA 1",
      "UnregisterClassA wide by its narrow name 1",
      "GetClassInfoA after 0",
      "end",
  };
  std::vector<std::string> lines;
  // None of the expected lines contains " = ", so a step that suddenly carried an answer would
  // fail the comparison.
  for (const TranscriptLine& line : parseTranscript(text))
    lines.push_back(line.answer.empty() ? line.step : line.step + " = " + line.answer);
  EXPECT_EQ(lines, expected);

  // The application's side of the same run, in order.
  std::vector<std::string> served;
  // Keeps the log's order and drops calls not named here. The match is on the start of the line,
  // so "RegisterClass" and "CreateWindowEx" take both the A and W forms, while "UnregisterClassA"
  // needs its own entry. No name begins another, so a line is added at most once.
  for (const std::string& line : win32::windowSystemLog()) {
    for (const char* name : {"RegisterClass", "CreateWindowEx", "SetWindowLongPtrA", "PostMessageA",
                             "DispatchMessageA", "CallWindowProcA", "DestroyWindow", "UnregisterClassA"}) {
      if (line.rfind(name, 0) == 0) served.push_back(line);
    }
  }
  // Handles follow creation: 0x20010 is the parent, 0x20020 the child, 0x20030 the wide window.
  // The quit message crosses as a post to no window, 0x12 with code 9. Because the child was
  // subclassed, its messages pass on through CallWindowProcA: 0x401, then 0x2 and 0x82 while its
  // parent is destroyed. The second DestroyWindow of 0x20010 is the one the probe sees fail with
  // error 1400.
  const std::vector<std::string> expectedServed = {
      "RegisterClassA ProbeWindow proc set",
      "RegisterClassW ProbeW proc set",
      "CreateWindowExA ProbeWindow 'Parent' parent 0x0 param 0x0",
      "CreateWindowExA ProbeWindow 'Child' parent 0x20010 param 0x0",
      "CreateWindowExW ProbeW '(null)' parent 0x0 param 0x0",
      "PostMessageA 0x20020 0x402 0x0 0x0",
      "PostMessageA 0x0 0x12 0x9 0x0",
      "DispatchMessageA 0x20020 0x402",
      "SetWindowLongPtrA 0x20020 -4 procedure",
      "CallWindowProcA 0x20020 0x401",
      "DestroyWindow 0x20010",
      "CallWindowProcA 0x20020 0x2",
      "CallWindowProcA 0x20020 0x82",
      "DestroyWindow 0x20030",
      "DestroyWindow 0x20010",
      "UnregisterClassA ProbeWindow 0x0",
      "UnregisterClassA ProbeW 0x0",
  };
  EXPECT_EQ(served, expectedServed);
}

}  // namespace
}  // namespace orvane_test
