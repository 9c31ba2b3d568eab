// The Wine differential harness of the Win32 reference tests: one probe
// program writes a transcript of "<step> = <answer>" lines, once as a kernel
// DLL on a task and once as a console program under Wine; the two must agree
// line by line except for the steps a test names, where this system answers
// as it is meant to and Wine as Windows does.
#pragma once

#include "OrvaneDrv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// The probe DLL loaded from its file under its name; answers its handle.
inline int32_t loadProbeDll(const char* path, const char* name) {
  const std::string bytes = readWholeFile(path);
  EXPECT_FALSE(bytes.empty());
  int32_t h = 0;
  int32_t none = 0;
  EXPECT_EQ(::QX_loadKernelFromBuffer(&h, name, bytes.data(), int32_t(bytes.size()), "Init", &none, 0), 0);
  return h;
}

// The transcript of a probe whose "Transcript" export writes into the
// caller's buffer of `size` bytes; run on a task, then the DLL is freed.
inline std::string transcriptIntoBuffer(const char* path, const char* name, size_t size) {
  const int32_t h = loadProbeDll(path, name);
  std::vector<char> buffer(size, 0);
  uint64_t args[2] = {uint64_t(uintptr_t(buffer.data())), buffer.size()};
  EXPECT_EQ(::QX_execKernelFunction(h, "Transcript", args, nullptr, kProbeTaskExec | kProbeNoContext), 0);
  EXPECT_EQ(::QX_freeKernel(h), 0);
  return std::string(buffer.data());
}

// The transcript of a probe whose "Run" export answers the length of the
// transcript it exports as "transcript"; run on a task while the
// application's RPC server answers the forwarded calls, then the DLL is
// freed. beforeRun and afterRun see the run with RPC on.
inline std::string exportedTranscript(const char* path, const char* name,
                                      const std::function<void()>& beforeRun = nullptr,
                                      const std::function<void()>& afterRun = nullptr) {
  const int32_t h = loadProbeDll(path, name);
  EXPECT_EQ(::QX_enableRpc(), 0);
  if (beforeRun) beforeRun();
  const int32_t length = ::QX_execKernelFunction(h, "Run", nullptr, nullptr, kProbeTaskExec | kProbeNoContext);
  if (afterRun) afterRun();
  EXPECT_EQ(::QX_disableRpc(), 0);
  void* exported = nullptr;
  EXPECT_EQ(::QX_getKernelFunction(h, "transcript", &exported, 0), 0);
  std::string text;
  if (exported != nullptr && length > 0) text.assign(*static_cast<const char* const*>(exported), size_t(length));
  EXPECT_EQ(::QX_freeKernel(h), 0);
  return text;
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
