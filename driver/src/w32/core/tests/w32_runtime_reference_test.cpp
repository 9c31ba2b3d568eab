// Heaps, virtual memory, interlocked and SList functions, thread-local
// storage, threads (create, suspend, resume, exit codes, waits on their
// handles) and the process environment against their reference: one test program, built as a kernel DLL
// run on a task of the real-time kernel and as a console program run under
// Wine. The transcripts agree line by line, except for the lines named
// below, where this system answers as it is specified to and Wine as
// Windows does.
#include "w32_task_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

constexpr int32_t kTaskExec = 0x100;
constexpr int32_t kNoContext = 0x8000;

struct Line {
  std::string step;
  std::string answer;
};

std::vector<Line> parse(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t at = line.find(" = ");
    lines.push_back(at == std::string::npos ? Line{line, ""} : Line{line.substr(0, at), line.substr(at + 3)});
  }
  return lines;
}

struct Difference {
  const char* answer;
  const char* why;
};
const std::map<std::string, Difference>& differences() {
  static const std::map<std::string, Difference> table = {
      {"HeapFree.null", {"0x0", "freeing a null pointer is refused (FALSE) with the not-allocated warning"}},
      {"VirtualAlloc.reserveOnly",
       {"0x0 error 0x0", "only MEM_COMMIT and MEM_COMMIT|MEM_RESERVE are served; the last error is left"}},
      {"VirtualFree.decommit", {"0x0", "only MEM_RELEASE frees: MEM_DECOMMIT is refused"}},
      {"TlsGetValue.bad", {"0x0 error 0x5", "a bad TLS index sets ERROR_ACCESS_DENIED"}},
      {"GetExitCodeThread.code", {"0x0", "the exit code of a thread is not kept: a thread handle always reports 0"}},
  };
  return table;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The console program under Wine in a prefix of its own, bounded in time;
// empty when Wine cannot run here.
std::string runUnderWine() {
  if (std::system("command -v wine > /dev/null 2>&1") != 0) return "";
  const std::string prefix = "/tmp/orvane_w32runtime_wine_" + std::to_string(getpid());
  const std::string out = prefix + ".out";
  const std::string command = "WINEPREFIX=" + prefix + " WINEDEBUG=-all timeout 180 wine " W32_RUNTIME_PROBE_EXE
                              " > " + out + " 2> /dev/null";
  const int status = std::system(command.c_str());
  std::string text = status == 0 ? readFile(out) : "";
  std::system(("rm -rf " + prefix + " " + out).c_str());
  return text;
}

class W32RuntimeReference : public W32TaskFixture {
 protected:
  // The transcript as the kernel DLL wrote it on a task.
  std::string kernelTranscript() {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    const std::string bytes = readFile(W32_RUNTIME_PROBE_DLL);
    EXPECT_FALSE(bytes.empty());
    int32_t h = 0, none = 0;
    EXPECT_EQ(::QX_loadKernelFromBuffer(&h, "w32_runtime_probe.dll", bytes.data(), int32_t(bytes.size()), "Init",
                                        &none, 0),
              0);
    std::vector<char> buffer(16384, 0);
    uint64_t args[2] = {uint64_t(uintptr_t(buffer.data())), buffer.size()};
    EXPECT_EQ(::QX_execKernelFunction(h, "Transcript", args, nullptr, kTaskExec | kNoContext), 0);
    EXPECT_EQ(::QX_freeKernel(h), 0);
    return std::string(buffer.data());
  }
};

TEST_F(W32RuntimeReference, TheKernelDllAnswersAsWineExceptWhereNamed) {
  const std::vector<Line> kernel = parse(kernelTranscript());
  ASSERT_FALSE(kernel.empty());
  ASSERT_EQ(kernel.back().step, "end") << "the kernel DLL's run ended early";
  const std::string wineText = runUnderWine();
  if (wineText.empty()) GTEST_SKIP() << "Wine cannot run here";
  const std::vector<Line> wine = parse(wineText);
  ASSERT_EQ(kernel.size(), wine.size());
  size_t named = 0;
  for (size_t i = 0; i < kernel.size(); ++i) {
    SCOPED_TRACE(kernel[i].step + " (line " + std::to_string(i + 1) + ")");
    ASSERT_EQ(kernel[i].step, wine[i].step);
    auto different = differences().find(kernel[i].step);
    if (different == differences().end()) {
      EXPECT_EQ(kernel[i].answer, wine[i].answer);
      continue;
    }
    ++named;
    EXPECT_EQ(kernel[i].answer, different->second.answer) << different->second.why;
    EXPECT_NE(wine[i].answer, different->second.answer) << "Windows answers this as well now: drop the entry";
  }
  EXPECT_EQ(named, differences().size()) << "every named difference is a line of the transcript";
}

}  // namespace
}  // namespace orvane_test
