// Implicit thread-local storage of a kernel DLL built by the mingw target:
// every task that runs the DLL's code and every thread the DLL creates has
// its own copy of the DLL's thread variables, started from the template;
// the DLL's TLS callbacks and entry point see the threads come and go.
#include "w32_reference_transcript.h"
#include "w32_task_fixture.h"

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

// The probe's ThreadRecord.
struct ThreadRecord {
  int64_t value, initial, attached, after, address;
};
static_assert(sizeof(ThreadRecord) == 40);

// Where the probe's Counts export puts what it counted.
enum Count { kEntryProcessAttach = 1, kEntryThreadAttach = 2, kEntryThreadDetach = 3, kCallbacks = 4, kDetachSum = 8 };

// The file offset of the image's TLS directory (through its section).
size_t tlsDirectoryOffset(const std::string& image) {
  auto read32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, image.data() + at, 4);
    return v;
  };
  const size_t nt = read32(0x3C);
  const size_t optional = nt + 24;
  uint16_t sections = 0, optionalSize = 0;
  std::memcpy(&sections, image.data() + nt + 6, 2);
  std::memcpy(&optionalSize, image.data() + nt + 20, 2);
  const uint32_t rva = read32(optional + 112 + 9 * 8);  // data directory 9 of PE32+
  for (size_t i = 0, at = optional + optionalSize; i < sections; ++i, at += 40) {
    const uint32_t start = read32(at + 12), size = read32(at + 8), raw = read32(at + 20);
    if (rva >= start && rva < start + size) return raw + (rva - start);
  }
  return 0;
}

class W32ModuleTls : public W32TaskFixture {
 protected:
  int32_t load(const std::string* image = nullptr) {
    const std::string bytes = image != nullptr ? *image : readWholeFile(W32_TLS_PROBE_DLL);
    EXPECT_FALSE(bytes.empty());
    int32_t h = 0, none = 0;
    EXPECT_EQ(::QX_loadKernelFromBuffer(&h, "w32_tls_probe.dll", bytes.data(), int32_t(bytes.size()), "Init",
                                        &none, 0),
              0);
    int32_t block[256] = {h};
    EXPECT_EQ(::QX_getDriverConfig("RuvPlusSvc", 4, block), 0) << "process attach at task level";
    return h;
  }
  // The calling thread's copy (through its own task), replaced by value.
  static int64_t touch(int32_t h, int64_t value, int64_t* address = nullptr) {
    int64_t io[3] = {0, value, 0};
    EXPECT_EQ(::QX_execKernelFunction(h, "Touch", io, nullptr, kProbeTaskExec | kProbeNoContext), 0);
    if (address != nullptr) *address = io[2];
    return io[0];
  }
  static std::vector<int64_t> counts(int32_t h) {
    std::vector<int64_t> out(9, 0);
    EXPECT_EQ(::QX_execKernelFunction(h, "Counts", out.data(), nullptr, kProbeTaskExec | kProbeNoContext), 0);
    return out;
  }
};

TEST_F(W32ModuleTls, EachTaskThatCallsTheDllHasItsOwnCopy) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  const int32_t h = load();
  int64_t mine = 0;
  EXPECT_EQ(touch(h, 11, &mine), 7) << "the template's value";
  EXPECT_EQ(touch(h, 12), 11);

  constexpr int kThreads = 3;
  std::vector<std::thread> others;
  int64_t firsts[kThreads] = {}, seconds[kThreads] = {}, addresses[kThreads] = {};
  for (int i = 0; i < kThreads; ++i) {
    others.emplace_back([&, i] {
      win32::ProcessThread other(*a_);
      firsts[i] = touch(h, 100 + i, &addresses[i]);
      seconds[i] = touch(h, 200 + i);
    });
  }
  for (std::thread& t : others) t.join();
  std::set<int64_t> distinct = {mine};
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(firsts[i], 7);
    EXPECT_EQ(seconds[i], 100 + i) << "what this thread's task wrote, not another's";
    distinct.insert(addresses[i]);
  }
  EXPECT_EQ(distinct.size(), size_t(kThreads + 1)) << "one block per task";
  EXPECT_EQ(touch(h, 13), 12) << "the first thread's copy is untouched";

  const std::vector<int64_t> c = counts(h);
  EXPECT_EQ(c[kCallbacks + 1], 1) << "one TLS callback with the process attach, for the first block";
  EXPECT_GE(c[kCallbacks + 2], kThreads) << "a thread attach for each later task's block";
  EXPECT_EQ(c[kEntryProcessAttach], 1);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// Two rounds: the second round's threads take the RPC connections that the
// first round's gave back, and are new threads to the DLL all the same.
TEST_F(W32ModuleTls, ThreadsTheDllCreatesStartFromTheTemplateAndAreAttachedAndDetached) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  const int32_t h = load();
  EXPECT_EQ(touch(h, 11), 7);
  constexpr int kRounds = 2;
  int64_t sum = 0;
  for (int round = 0; round < kRounds; ++round) {
    ThreadRecord records[4] = {};
    for (int i = 0; i < 4; ++i) records[i].value = 1000 * (round + 1) + i;
    ASSERT_EQ(::QX_execKernelFunction(h, "Threads", records, nullptr, kProbeTaskExec | kProbeNoContext), 0);
    std::set<int64_t> addresses;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", thread " + std::to_string(i));
      EXPECT_EQ(records[i].initial, 7) << "a new thread starts from the template";
      EXPECT_EQ(records[i].attached, 1) << "the thread attach ran on the thread itself, before its routine";
      EXPECT_EQ(records[i].after, records[i].value) << "the other threads wrote their own copies";
      addresses.insert(records[i].address);
      sum += records[i].value;
    }
    EXPECT_EQ(addresses.size(), 4u);
  }
  EXPECT_EQ(touch(h, 12), 11) << "the creator's copy is its own";

  const std::vector<int64_t> c = counts(h);
  EXPECT_GE(c[kEntryThreadAttach], 4 * kRounds);
  EXPECT_EQ(c[kEntryThreadDetach], 4 * kRounds) << "each thread that ended";
  EXPECT_EQ(c[kDetachSum], sum) << "each detach ran on its own thread's copy";
  EXPECT_EQ(c[kCallbacks + 3], 4 * kRounds) << "the TLS callbacks see each thread end";
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// A DLL loaded again may take the TLS index of the one freed: a task that
// had a block of the first gets a fresh copy of the second's template.
TEST_F(W32ModuleTls, ADllLoadedAgainGetsFreshBlocksOnTasksThatHadTheOld) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t h = load();
  EXPECT_EQ(touch(h, 11), 7);
  EXPECT_EQ(::QX_freeKernel(h), 0);
  h = load();
  EXPECT_EQ(touch(h, 12), 7);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// A TLS directory is the image's word: a zero fill no block may take, or a
// callback array outside the image, is refused with a report, and the DLL's
// other code still runs.
TEST_F(W32ModuleTls, AHostileTlsDirectoryIsRefusedWithoutHarm) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  const std::string original = readWholeFile(W32_TLS_PROBE_DLL);
  const size_t directory = tlsDirectoryOffset(original);
  ASSERT_NE(directory, 0u);
  {
    std::string image = original;
    const uint32_t zeroFill = 0xFFFFFFF0;  // SizeOfZeroFill at offset 32
    std::memcpy(&image[directory + 32], &zeroFill, 4);
    QXC::ReportedErrors::clear();
    const int32_t h = load(&image);
    EXPECT_EQ(counts(h)[kEntryProcessAttach], 1) << "code that reads no thread variable runs";
    EXPECT_TRUE(reported(QXERROR_NO_MEMORY, "TLS block of w32_tls_probe.dll refused"));
    EXPECT_EQ(::QX_freeKernel(h), 0);
  }
  {
    std::string image = original;
    uint64_t callbacks = 0;  // AddressOfCallBacks at offset 24, moved far out of the image
    std::memcpy(&callbacks, &image[directory + 24], 8);
    callbacks += uint64_t(1) << 40;
    std::memcpy(&image[directory + 24], &callbacks, 8);
    QXC::ReportedErrors::clear();
    const int32_t h = load(&image);
    EXPECT_EQ(touch(h, 11), 7) << "the block is set up all the same";
    EXPECT_EQ(counts(h)[kCallbacks + 1], 0) << "no callback ran";
    EXPECT_TRUE(reported(QXERROR_BAD_IMAGE, "TLS callbacks of w32_tls_probe.dll outside the image"));
    EXPECT_EQ(::QX_freeKernel(h), 0);
  }
}

}  // namespace
}  // namespace orvane_test
