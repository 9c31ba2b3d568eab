// A kernel DLL's drawing through gdi32 against the same program under
// Wine: the DIB section it writes at its kernel address, the lines,
// rectangles, regions, blits and stretches the application draws, every
// pixel of the result, and the regions, mapping and pen checks; the
// application's call log holds the calls as they crossed.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "w32_reference_transcript.h"
#include "win32/gdi_objects.h"

#include <string>
#include <vector>

namespace orvane_test {
namespace {

const NamedDifferences& differences() {
  static const NamedDifferences table = {
      {"ExtCreatePen user style with 20 dashes",
       {"0x1", "the kernel sends at most 16 dashes, which the application accepts"}},
      {"ExtCreatePen solid with 3 dashes",
       {"0x1", "the kernel sends no dashes for a style other than the user style"}},
  };
  return table;
}

class W32Gdi32Reference : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
  }
  std::string kernelTranscript() {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    return exportedTranscript(W32_GDI32_PROBE_DLL, "w32_gdi32_probe.dll", [] { win32::clearGdiCallLog(); });
  }
};

TEST_F(W32Gdi32Reference, TheKernelDllDrawsWhatWineDrawsExceptWhereNamed) {
  const std::vector<TranscriptLine> kernel = parseTranscript(kernelTranscript());
  ASSERT_FALSE(kernel.empty());
  ASSERT_EQ(kernel.back().step, "end") << "the kernel DLL's run ended early";
  // The drawing crossed as the calls it is: each export under its own name,
  // handles and coordinates as the kernel DLL passed them.
  const auto log = win32::gdiCallLog();
  std::vector<std::string> names;
  for (const auto& call : log) names.push_back(call.name);
  auto at = std::find(names.begin(), names.end(), "Rectangle");
  ASSERT_NE(at, names.end());
  const auto& rectangle = log[size_t(at - names.begin())];
  EXPECT_EQ(std::vector<uint64_t>(rectangle.arguments.begin() + 1, rectangle.arguments.end()),
            (std::vector<uint64_t>{2, 2, 6, 6}));
  auto stretch = std::find(names.begin(), names.end(), "StretchBlt");
  ASSERT_NE(stretch, names.end());
  ++stretch;
  stretch = std::find(stretch, names.end(), "StretchBlt");
  ASSERT_NE(stretch, names.end());
  const auto& mirrored = log[size_t(stretch - names.begin())];
  EXPECT_EQ(int32_t(mirrored.arguments[3]), -8) << "a negative width crosses as it is";
  EXPECT_EQ(int32_t(mirrored.arguments[4]), -4);
  const std::string wineText = transcriptUnderWine("orvane_w32gdi32_wine", W32_GDI32_PROBE_EXE);
  if (wineText.empty()) GTEST_SKIP() << "Wine cannot run here";
  expectSameTranscriptExceptNamed(kernel, parseTranscript(wineText), differences());
}

}  // namespace
}  // namespace orvane_test
