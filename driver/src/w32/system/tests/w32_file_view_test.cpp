// A kernel DLL (mingw-built) maps files that it opens through the
// application's file agent: the agent makes a file opened for reading only
// a memory file, so CreateFileMappingA/W and MapViewOfFile give the kernel
// file's own memory within its size; a file over the memory-file limit stays
// a Windows file that reads but has no view; a file the application opens
// for writing is not mapped at all.
#include "w32_file_fixture.h"

#include "fileagentmemfile.h"

#include <map>
#include <string>

namespace orvane_test {
namespace {

constexpr const char* kSmall = "bytes of a memory file, read through its view";

class W32FileViews : public W32FileFixture {
 protected:
  std::map<std::string, std::string> run() {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    std::map<std::string, std::string> answers;
    for (const TranscriptLine& l : parseTranscript(transcriptIntoBuffer(W32_VIEW_PROBE_DLL, "w32_view_probe.dll", 8192)))
      answers[l.step] = l.answer;
    return answers;
  }
};

unsigned checksum(const std::string& bytes) {
  unsigned sum = 0;
  for (unsigned char c : bytes) sum = sum * 31 + c;
  return sum;
}

std::string hex(unsigned long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", value);
  return text;
}

TEST_F(W32FileViews, AFileReadThroughTheAgentMapsWithinItsSizeAndALargeOneHasNoView) {
  ASSERT_EQ(std::string(kSmall).size(), 45u) << "the probe's SMALL_SIZE";
  hostFile("view/small.txt", kSmall);
  std::string large(size_t(orvanedrv::kMemFileLimit) + 1, 'L');
  large.replace(0, 8, "LARGE-01");
  hostFile("view/large.bin", large);

  std::map<std::string, std::string> a = run();
  ASSERT_EQ(a.count("end"), 1u) << "the probe ran to its end";
  const std::string none = hex(~0ull);
  const std::map<std::string, std::string> expected = {
      {"small.open", "0x1 error 0x0"},
      {"small.mapA", "0x1 error 0x0"},
      {"small.view", "0x1"},
      {"small.view.text", std::string("'") + kSmall + "'"},
      {"small.view.sum", hex(checksum(kSmall))},
      {"small.bytes.size", "0x0"},             // exactly the file
      {"small.bytes.sizePlusOne", none},       // one byte past it
      {"small.offset.inside", "0x3"},          // the kernel memory plus the offset
      {"small.offset.inside.text", "'es of'"},
      {"small.offset.passingEnd", none},
      {"small.offset.atEnd", hex(45)},         // from the end, to the end
      {"small.offset.beyond", none},
      {"small.offset.high", none},
      {"small.mapW", "0x1 error 0x0"},
      {"small.mapW.sameMemory", "0x0"},        // every view is the file's one memory
      {"small.read", "0x1 error 0x0"},
      {"small.read.count", "0x10"},
      {"small.read.text", "'bytes of a memor'"},
      {"small.close.wide", "0x1"},
      {"small.close.mapping", "0x1"},
      {"small.close.file", "0x1"},
      {"small.view.afterClose", "'bytes of'"},  // the view keeps the file
      {"small.unmap", "0x1"},
      {"large.open", "0x1 error 0x0"},
      {"large.mapA", "0x1 error 0x0"},
      {"large.view", "0x0"},                   // a Windows file: no kernel memory
      {"large.read", "0x1 error 0x0"},
      {"large.read.count", "0x8"},
      {"large.read.text", "'LARGE-01'"},
      {"writable.open", "0x1 error 0x0"},
      {"writable.mapA", "0x0 error 0x5"},      // the application's own handle
  };
  for (const auto& [step, answer] : expected) {
    SCOPED_TRACE(step);
    ASSERT_EQ(a.count(step), 1u);
    EXPECT_EQ(a[step], answer);
  }
  EXPECT_EQ(hostBytes("view/small.txt"), kSmall) << "mapping changed nothing in the file";
}

}  // namespace
}  // namespace orvane_test
