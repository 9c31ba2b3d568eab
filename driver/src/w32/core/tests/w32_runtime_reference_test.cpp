// Heaps, virtual memory, interlocked and SList functions, thread-local
// storage, threads (create, suspend, resume, exit codes, waits on their
// handles, waits on several objects), named semaphores and the process
// environment against their reference: one test program, built as a kernel
// DLL run on a task of the real-time kernel and as a console program run under
// Wine. The transcripts agree line by line, except for the lines named
// below, where this system answers as it is specified to and Wine as
// Windows does.
#include "w32_reference_transcript.h"
#include "w32_task_fixture.h"

#include "cpl/errorreport.h"

#include <algorithm>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

const NamedDifferences& differences() {
  static const NamedDifferences table = {
      {"HeapFree.null", {"0x0", "freeing a null pointer is refused (FALSE) with the not-allocated warning"}},
      {"VirtualAlloc.reserveOnly",
       {"0x0 error 0x0", "only MEM_COMMIT and MEM_COMMIT|MEM_RESERVE are served; the last error is left"}},
      {"VirtualFree.decommit", {"0x0", "only MEM_RELEASE frees: MEM_DECOMMIT is refused"}},
      {"TlsGetValue.bad", {"0x0 error 0x5", "a bad TLS index sets ERROR_ACCESS_DENIED"}},
      {"GetExitCodeThread.code", {"0x0", "the exit code of a thread is not kept: a thread handle always reports 0"}},
      {"OpenSemaphoreW.missing", {"0x0 error 0x0", "opening a name that no semaphore carries leaves the last error"}},
      {"CreateFileMappingW.pagingFile",
       {"0x0 error 0x5", "only a file that the driver opened itself is mapped: the paging file is no handle"}},
      {"UnmapViewOfFile.notAView", {"0x1 error 0x0", "UnmapViewOfFile answers TRUE for any address"}},
  };
  return table;
}

class W32RuntimeReference : public W32TaskFixture {
 protected:
  // The transcript as the kernel DLL wrote it on a task.
  std::string kernelTranscript() {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    return transcriptIntoBuffer(W32_RUNTIME_PROBE_DLL, "w32_runtime_probe.dll", 16384);
  }
};

TEST_F(W32RuntimeReference, TheKernelDllAnswersAsWineExceptWhereNamed) {
  const std::vector<TranscriptLine> kernel = parseTranscript(kernelTranscript());
  ASSERT_FALSE(kernel.empty());
  ASSERT_EQ(kernel.back().step, "end") << "the kernel DLL's run ended early";
  const std::string wineText = transcriptUnderWine("orvane_w32runtime_wine", W32_RUNTIME_PROBE_EXE);
  if (wineText.empty()) GTEST_SKIP() << "Wine cannot run here";
  expectSameTranscriptExceptNamed(kernel, parseTranscript(wineText), differences());
}

bool reportedText(const char* text) {
  const int n = std::min(QXC::ReportedErrors::count(), QXC::ReportedErrors::kKept);
  for (int i = 0; i < n; ++i) {
    if (std::string(QXC::ReportedErrors::recent(i).message) == text) return true;
  }
  return false;
}

// kernel32's wait on several objects serves a stop event followed by
// threads; other objects and the pseudo handles end the waiting task as the
// missing export would, and the DLL goes on answering.
TEST_F(W32RuntimeReference, AWaitOnOtherObjectsEndsOnlyTheWaitingTask) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  const int32_t h = loadProbeDll(W32_RUNTIME_PROBE_DLL, "w32_runtime_probe.dll");
  for (uint64_t kind : {0u, 1u}) {
    SCOPED_TRACE(kind);
    QXC::ReportedErrors::clear();
    uint64_t args[1] = {kind};
    EXPECT_NE(::QX_execKernelFunction(h, "WaitUnsupported", args, nullptr, kProbeTaskExec | kProbeNoContext), 5)
        << "the wait did not return";
    EXPECT_TRUE(reportedText("Missing linkage: kernel32.dll!WaitForMultipleObjects"));
  }
  std::vector<char> buffer(16384, 0);
  uint64_t args[2] = {uint64_t(uintptr_t(buffer.data())), buffer.size()};
  EXPECT_EQ(::QX_execKernelFunction(h, "Transcript", args, nullptr, kProbeTaskExec | kProbeNoContext), 0);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

}  // namespace
}  // namespace orvane_test
