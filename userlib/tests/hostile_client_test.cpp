// A careless or hostile application: bad pointers (null, unmapped, memory the
// simulated kernel owns), handles of the wrong type or of another process,
// oversized lengths, from 64-bit and 32-bit callers, through every registered
// dispatch code. The driver must answer each call with a result and never
// touch its own memory on the caller's behalf.
#include "api_case_table.h"

#include "krnl0lib/frame/kernel.h"
#include "nt/mm.h"

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace orvane_test {
namespace {

constexpr ULONG kCanaryTag = 0x74736F48;  // "Host"
constexpr size_t kCanarySize = 256;
constexpr uint8_t kCanary = 0xC5;

class HostileClient : public ApiCaseFixture {
 protected:
  void SetUp() override {
    ApiCaseFixture::SetUp();
    openClients(true);
    app32_ = win32::Process::create("app32.exe", true, true);
    {
      win32::ProcessThread in(*app32_);
      ASSERT_EQ(QX_openDriver(), 0);
    }
    kernel_ = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kCanarySize, kCanaryTag));
    ASSERT_NE(kernel_, nullptr);
    std::memset(kernel_, kCanary, kCanarySize);
    unmapped_ = mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped_, MAP_FAILED);
  }
  void TearDown() override {
    if (app32_ != nullptr) {
      win32::ProcessThread in(*app32_);
      QX_closeDriver();
    }
    app32_.reset();
    ApiCaseFixture::TearDown();
    if (kernel_ != nullptr) ExFreePoolWithTag(kernel_, kCanaryTag);
    if (unmapped_ != MAP_FAILED) munmap(unmapped_, PAGE_SIZE);
  }
  bool canaryIntact() const {
    for (size_t i = 0; i < kCanarySize; ++i) {
      if (kernel_[i] != kCanary) return false;
    }
    return true;
  }
  uint64_t kernelAddress() const { return uint64_t(uintptr_t(kernel_)); }
  uint64_t unmappedAddress() const { return uint64_t(uintptr_t(unmapped_)); }

  std::unique_ptr<win32::Process> app32_;
  uint8_t* kernel_ = nullptr;
  void* unmapped_ = MAP_FAILED;
};

// Every code the Kernel dispatches, classic ones with bit 31 set.
std::vector<int32_t> registeredCodes() {
  std::vector<int32_t> codes;
  QXC::Kernel* kernel = QXC::_kernel();
  for (int32_t i = 0; i < QX_CLASSIC_SLOTS; ++i) {
    if (kernel->classicTable[i] != nullptr) codes.push_back(int32_t(0x80000000u | uint32_t(i)));
  }
  for (int32_t i = 0; i < QX_NEW_SLOTS; ++i) {
    if (kernel->newTable[i] != nullptr) codes.push_back(i);
  }
  return codes;
}

// Calls that end the caller's registration or the driver's phases go last,
// so that the rest meet a registered, prepared process.
bool endsSomething(int32_t code) {
  return code == QXCODE_QX_exitProcess || code == QXCODE_QX_unloadDriver || code == QXCODE_QX_closeHandle ||
         code == QXCODE_QX_freeHandle;
}

TEST_F(HostileClient, EveryDispatchCodeSurvivesBadArgumentsInBothWidths) {
  int32_t foreign = 0;  // a handle of another process
  {
    win32::ProcessThread in(*other_);
    ASSERT_EQ(QX_createEvent(&foreign, nullptr, 0), 0);
  }
  int32_t userHandle = 0;  // a handle of the wrong type for nearly everything
  {
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_allocHandle(&userHandle, reinterpret_cast<void*>(0x1234), 0), 0);
  }
  std::vector<int32_t> codes = registeredCodes();
  ASSERT_GT(codes.size(), 100u);
  std::stable_partition(codes.begin(), codes.end(), [](int32_t code) { return !endsSomething(code); });

  struct Pattern {
    const char* what;
    uint64_t first;  // word 1 (where most functions take their handle or out pointer)
    uint64_t rest;   // words 2 to 9
  };
  const uint64_t quietOff = 0;  // flags words stay without the quiet bit where a pattern is 0
  const std::vector<Pattern> wide = {
      {"all null", 0, quietOff},
      {"low unmapped page", 0x10, 0x10},
      {"kernel-owned block", kernelAddress(), kernelAddress()},
      {"unmapped host page", unmappedAddress(), unmappedAddress()},
      {"all ones", ~0ull, ~0ull},
      {"foreign handle, kernel pointers", uint64_t(uint32_t(foreign)), kernelAddress()},
      {"wrong-type handle, kernel pointers", uint64_t(uint32_t(userHandle)), kernelAddress()},
      {"oversized length", kernelAddress(), 0x7FFFFFFF},
  };
  const std::vector<Pattern> narrow = {
      {"all null", 0, 0},
      {"low unmapped page", 0x10, 0x10},
      {"all ones", 0xFFFFFFFF, 0xFFFFFFFF},
      {"foreign handle", uint64_t(uint32_t(foreign)), 0x10},
      {"handle with high bits set", 0xFFFF0000u | uint32_t(userHandle), 0x10},
      {"oversized length", 0x10, 0x7FFFFFFF},
  };
  struct Pass {
    win32::Process* process;
    const std::vector<Pattern>* patterns;
    bool tracing;  // traces print the caller's arguments too
  };
  for (const Pass& pass : {Pass{app_.get(), &wide, false}, Pass{app32_.get(), &narrow, false},
                           Pass{app_.get(), &wide, true}}) {
    win32::ProcessThread in(*pass.process);
    const auto& patterns = pass.patterns;
    if (pass.tracing) ASSERT_EQ(QX_setDriverConfig("DebugService", 2, nullptr), 0);
    for (int32_t code : codes) {
      for (const Pattern& p : *patterns) {
        uint64_t words[QX_CALL_WORDS - 1];
        words[0] = p.first;
        for (size_t i = 1; i < QX_CALL_WORDS - 1; ++i) words[i] = p.rest;
        QX_callDriver(code, words, QX_CALL_WORDS - 1);
        ASSERT_TRUE(canaryIntact()) << "code " << std::hex << code << ": " << p.what << " wrote kernel memory";
      }
      // The driver still answers.
      ASSERT_EQ(QX_emptyFunction(0), 0) << "after code " << std::hex << code;
    }
  }
  QX_setDriverConfig("DebugService", 1, nullptr);
}

// Calls that answered success although the caller's argument could not be
// used.
TEST_F(HostileClient, UnusableArgumentsAreRefusedInsteadOfAnsweredWithSuccess) {
  // An object of no process, made by the driver on its own behalf.
  int32_t ownerless = 0;
  ASSERT_EQ(QXC::QX_allocHandle(&ownerless, reinterpret_cast<void*>(0x99), 0), 0);
  std::vector<char> noDoubleZero(0x9000, 'x');
  for (size_t i = 1; i < noDoubleZero.size(); i += 2) noDoubleZero[i] = 0;  // "x\0x\0..." without the end
  // "A=1" and its one zero as the last bytes before a page that cannot be
  // read: the block's end would lie beyond readable memory.
  const size_t page = PAGE_SIZE;
  auto* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  std::memcpy(pages + page - 4, "A=1", 4);
  char tag[16];
  int32_t version = 0, build = 0, status = 0;
  uint64_t base = 0;
  int32_t type = 0;
  void* kernel = kernel_;
  void* unmapped = unmapped_;
  const std::vector<Case> cases = {
      {"timer resolution into kernel memory",
       [&] { return QX_getTimerResolution(static_cast<int32_t*>(kernel), 0); }, 0x10090000, nullptr},
      {"timer resolution into an unmapped page",
       [&] { return QX_getTimerResolution(static_cast<int32_t*>(unmapped), 0); }, 0x10090000, nullptr},
      {"activation tables that cannot be read", [&] { return QX_activateDriver(unmapped, 0); }, 0x10090000,
       "QX_activateDriver returned an error"},
      {"environment without its double zero",
       [&] { return QX_initProcess(tag, &version, &build, &base, &status, noDoubleZero.data(), 0); }, 0x10066000,
       nullptr},
      {"environment whose double zero would lie on an unreadable page",
       [&] { return QX_initProcess(tag, &version, &build, &base, &status, pages + page - 4, 0); }, 0x10090000,
       "QX_initProcess returned an error"},
      {"type of an object of no process", [&] { return QX_getObjectType(ownerless, &type, 0); }, 0x10111000,
       "Invalid handle for 1st parameter 'hObject'"},
      {"user value of an object of no process",
       [&] {
         void* value = nullptr;
         return QX_validateHandle(ownerless, &value, 0);
       },
       0x10111000, "Invalid handle for 1st parameter 'hUser'"},
  };
  for (const Case& c : cases) {
    win32::ProcessThread in(*app_);
    QXC::ReportedErrors::clear();
    EXPECT_EQ(c.call(), c.code) << c.what;
    if (c.text != nullptr) EXPECT_TRUE(reported(c.code, c.text)) << c.what;
  }
  EXPECT_TRUE(canaryIntact());
  EXPECT_EQ(QXC::QX_freeHandle(ownerless, 0), 0) << "the driver itself still reaches it";
  munmap(pages, 2 * page);
}

// ---- configuration ------------------------------------------------------------------

class ConfigBoundary : public HostileClient {};

TEST_F(ConfigBoundary, GetAndSetWorkOnDriverCopiesOfTheCallersData) {
  static const char kUnterminated[200] = {
      'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A',
      'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A',
      'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A',
      'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A'};
  void* kernel = kernel_;
  void* unmapped = unmapped_;
  const auto* kernelText = reinterpret_cast<const char*>(kernel_);
  uint32_t value = 0x20;
  uint32_t flags = 0xFFFFFFFF;
  uint64_t callback = 0;
  const std::vector<Case> cases = {
      {"unknown type of the Kernel, null data", [] { return QX_setDriverConfig("Nobody", 42, nullptr); }, 0x10060000,
       "QX_setDriverConfig returned an error"},
      {"known type of the Kernel, null data", [] { return QX_setDriverConfig("Nobody", 1, nullptr); }, 0x10063000,
       "QX_setDriverConfig returned an error"},
      {"Kernel type 1 from the caller's value", [&] { return QX_setDriverConfig("Nobody", 1, &value); }, 0, nullptr},
      {"Kernel value at a kernel address", [&] { return QX_setDriverConfig("Nobody", 100, kernel); }, 0x10090000,
       "QX_setDriverConfig returned an error"},
      {"debug pointer out to a low address",
       [] { return QX_getDriverConfig("DebugService", 100, reinterpret_cast<void*>(0x10)); }, 0x10090000,
       "QX_getDriverConfig returned an error"},
      {"debug pointer out to a kernel address", [&] { return QX_getDriverConfig("DebugService", 100, kernel); },
       0x10090000, "QX_getDriverConfig returned an error"},
      {"debug pointer out to the caller", [&] { return QX_getDriverConfig("DebugService", 100, &callback); }, 0,
       nullptr},
      {"socket flags out to an unmapped page", [&] { return QX_getDriverConfig("DebugService", 263, unmapped); },
       0x10090000, "QX_getDriverConfig returned an error"},
      {"socket flags out to the caller", [&] { return QX_getDriverConfig("DebugService", 263, &flags); }, 0, nullptr},
      {"socket destination from a kernel address", [&] { return QX_setDriverConfig("DebugService", 260, kernel); },
       0x10090000, "QX_setDriverConfig returned an error"},
      {"socket handle from an unmapped page", [&] { return QX_setDriverConfig("DebugService", 261, unmapped); },
       0x10090000, "QX_setDriverConfig returned an error"},
      {"clock port out to a kernel address", [&] { return QX_getDriverConfig("ClockSvc", 1, kernel); }, -1, nullptr},
      {"module name at a low address",
       [&] { return QX_setDriverConfig(reinterpret_cast<const char*>(0x10), 1, &value); }, 0x10061000,
       "Bad value for 1st parameter 'module' (cannot be read)"},
      {"module name in kernel memory", [&] { return QX_getDriverConfig(kernelText, 1, &flags); }, 0x10061000,
       "Bad value for 1st parameter 'module' (cannot be read)"},
      {"module name without its end", [&] { return QX_setDriverConfig(kUnterminated, 1, &value); }, 0x10061000,
       "Bad value for 1st parameter 'module' (name too long)"},
  };
  win32::ProcessThread in(*app_);
  for (const Case& c : cases) {
    QXC::ReportedErrors::clear();
    const int32_t code = c.call();
    if (c.code != -1) {
      EXPECT_EQ(code, c.code) << c.what;
      if (c.text != nullptr) EXPECT_TRUE(reported(c.code, c.text)) << c.what;
    } else {
      EXPECT_NE(code, 0) << c.what;
    }
    EXPECT_TRUE(canaryIntact()) << c.what;
  }
  EXPECT_NE(callback, 0u);
  EXPECT_EQ(flags, 0u);
}

TEST_F(ConfigBoundary, ThirtyTwoBitCallersGetFourBytesOfThePointer) {
  auto* low = static_cast<uint32_t*>(
      mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  ASSERT_NE(low, MAP_FAILED);
  std::memcpy(reinterpret_cast<char*>(low) + 64, "DebugService", 13);
  low[0] = 0xAAAAAAAA;
  low[1] = 0xBBBBBBBB;
  {
    win32::ProcessThread in(*app32_);
    EXPECT_EQ(QX_getDriverConfig(reinterpret_cast<char*>(low) + 64, 100, low), 0);
  }
  EXPECT_NE(low[0], 0xAAAAAAAAu);
  EXPECT_EQ(low[1], 0xBBBBBBBBu) << "the word after a 32-bit pointer stays";
  munmap(low, PAGE_SIZE);
}

TEST_F(ConfigBoundary, TracedCallsPrintTheCopiedNameNotTheCallersPointer) {
  win32::ProcessThread in(*app_);
  ASSERT_EQ(QX_setDriverConfig("DebugService", 2, nullptr), 0);  // tracing on
  uint32_t value = 0;
  EXPECT_EQ(QX_setDriverConfig(reinterpret_cast<const char*>(0x10), 1, &value), 0x10061000);
  EXPECT_EQ(QX_getDriverConfig(reinterpret_cast<const char*>(kernel_), 263, &value), 0x10061000);
  EXPECT_EQ(QX_setDriverConfig("DebugService", 1, nullptr), 0);  // tracing off
  EXPECT_TRUE(canaryIntact());
}

// The log's socket sink runs on the driver's network stack: a complete socket
// configuration switches the log to it, and records logged then go to the
// socket functions, which refuse a socket the caller does not have, quietly,
// so the driver logs on without a loop through its own sink.
TEST_F(ConfigBoundary, TheSocketLogSendsThroughTheNetworkStack) {
  const uint64_t destination = 0x0100FEA9'3930'0002ull;  // family 2, port, 169.254.0.1
  const uint32_t socket = 7, adapter = 9;
  win32::ProcessThread in(*app_);
  EXPECT_EQ(QX_setDriverConfig("DebugService", 260, &destination), 0);
  EXPECT_EQ(QX_setDriverConfig("DebugService", 261, &socket), 0);
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QX_setDriverConfig("DebugService", 262, &adapter), 0);
  EXPECT_FALSE(reported(0x10290000, "Socket log needs the network stack"));
  uint32_t flags = 0;
  EXPECT_EQ(QX_getDriverConfig("DebugService", 263, &flags), 0);
  EXPECT_EQ(flags & 7u, 7u) << "the configuration itself is kept";
  // Tracing on and off again logs through the socket sink.
  ASSERT_EQ(QX_setDriverConfig("DebugService", 2, nullptr), 0);
  ASSERT_EQ(QX_setDriverConfig("DebugService", 1, nullptr), 0);
  EXPECT_TRUE(canaryIntact());
}

// A garbage pre-grow request takes what the machine has and ends; it used to
// search every size once per block it found.
TEST_F(ConfigBoundary, HeapPreGrowWithAGarbageCountEnds) {
  uint32_t garbage = 0xFFFFFFFF;
  win32::ProcessThread in(*app_);
  for (const char* module : {"MultiTasking Module", "Nobody"}) {
    const int32_t code = QX_setDriverConfig(module, 3, &garbage);
    EXPECT_TRUE(code == 0 || code == 0x100C0000) << module << " " << std::hex << code;
  }
  EXPECT_EQ(QX_emptyFunction(0), 0);
}

}  // namespace
}  // namespace orvane_test
