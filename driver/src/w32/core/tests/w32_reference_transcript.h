// The Wine differential harness of the Win32 reference tests: one probe
// program writes a transcript of "<step> = <answer>" lines, once as a kernel
// DLL on a task and once as a console program under Wine; the two must agree
// line by line except for the steps a test names, where this system answers
// as it is meant to and Wine as Windows does.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace orvane_test {

// The flags the probe DLL's function is run with: on a task, without an
// execution context.
constexpr int32_t kProbeTaskExec = 0x100;
constexpr int32_t kProbeNoContext = 0x8000;

// A line of the transcript: "<step> = <answer>".
struct TranscriptLine {
  std::string step;
  std::string answer;
};

inline std::vector<TranscriptLine> parseTranscript(const std::string& text) {
  std::vector<TranscriptLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t at = line.find(" = ");
    lines.push_back(at == std::string::npos ? TranscriptLine{line, ""}
                                            : TranscriptLine{line.substr(0, at), line.substr(at + 3)});
  }
  return lines;
}

// Where this system answers otherwise than Windows: its answer and why.
struct NamedDifference {
  const char* answer;
  const char* why;
};
using NamedDifferences = std::map<std::string, NamedDifference>;

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The console program under Wine in a prefix of its own (/tmp/<prefixName>_<pid>),
// bounded in time; empty when Wine cannot run here.
inline std::string transcriptUnderWine(const std::string& prefixName, const std::string& exe) {
  if (std::system("command -v wine > /dev/null 2>&1") != 0) return "";
  const std::string prefix = "/tmp/" + prefixName + "_" + std::to_string(getpid());
  const std::string out = prefix + ".out";
  const std::string command =
      "WINEPREFIX=" + prefix + " WINEDEBUG=-all timeout 180 wine " + exe + " > " + out + " 2> /dev/null";
  const int status = std::system(command.c_str());
  std::string text = status == 0 ? readWholeFile(out) : "";
  std::system(("rm -rf " + prefix + " " + out).c_str());
  return text;
}

// Every line agrees, except the named ones, which answer as named while Wine
// answers otherwise; every named step is a line of the transcript.
inline void expectSameTranscriptExceptNamed(const std::vector<TranscriptLine>& kernel,
                                            const std::vector<TranscriptLine>& wine,
                                            const NamedDifferences& differences) {
  ASSERT_EQ(kernel.size(), wine.size());
  size_t named = 0;
  for (size_t i = 0; i < kernel.size(); ++i) {
    SCOPED_TRACE(kernel[i].step + " (line " + std::to_string(i + 1) + ")");
    ASSERT_EQ(kernel[i].step, wine[i].step);
    auto different = differences.find(kernel[i].step);
    if (different == differences.end()) {
      EXPECT_EQ(kernel[i].answer, wine[i].answer);
      continue;
    }
    ++named;
    EXPECT_EQ(kernel[i].answer, different->second.answer) << different->second.why;
    EXPECT_NE(wine[i].answer, different->second.answer) << "Windows answers this as well now: drop the entry";
  }
  EXPECT_EQ(named, differences.size()) << "every named difference is a line of the transcript";
}

}  // namespace orvane_test
