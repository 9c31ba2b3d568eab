// The Win32 library loader inside a kernel DLL: LoadLibrary, GetModuleHandle,
// GetProcAddress, GetModuleFileName and FreeLibrary round trips at task level
// on an activated driver, and the exports that bind without their work.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace orvane_test {
namespace {

constexpr int32_t kTaskExec = 0x100;
constexpr int32_t kNoContext = 0x8000;

class W32LibraryLoader : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
    std::ifstream in(KDLL_LOADER, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(bytes_.empty());
  }
  int32_t load(int32_t* h) {
    int32_t none = 0;
    return ::QX_loadKernelFromBuffer(h, "kdll_loader.dll", bytes_.data(), int32_t(bytes_.size()), "Init", &none, 0);
  }
  std::vector<uint8_t> bytes_;
};

TEST_F(W32LibraryLoader, ModulesAndFunctionsRoundTripInsideTheDll) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(load(&h), 0);
  int32_t args[] = {h};
  EXPECT_EQ(::QX_execKernelFunction(h, "RoundTrip", args, nullptr, kTaskExec | kNoContext), 0)
      << "bits of the steps that answered wrongly";
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// From a Windows thread LoadLibrary reports the level; the driver's own
// library needs no level.
TEST_F(W32LibraryLoader, OutsideTaskLevelOnlyTheDriversLibraryLoads) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(load(&h), 0);
  QXC::ReportedErrors::clear();
  int32_t args[] = {h};
  // The round trip's other steps need task level: its result has bits set,
  // and the level was reported.
  EXPECT_NE(::QX_execKernelFunction(h, "RoundTrip", args, nullptr, kNoContext), 0);
  EXPECT_TRUE(reported(0x103C0000, "W32::LoadLibraryA; not called at task level"));
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// Each ends only its calling task, with the missing linkage reported.
TEST_F(W32LibraryLoader, ExportsThatOnlyBindEndTheCallingTask) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(load(&h), 0);
  struct Case {
    const char* function;
    const char* report;
  } cases[] = {
      {"CallUms", "Missing linkage: kernel32.dll!CreateUmsThreadContext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    QXC::ReportedErrors::clear();
    EXPECT_NE(::QX_execKernelFunction(h, c.function, nullptr, nullptr, kTaskExec | kNoContext), 1);
    EXPECT_TRUE(reported(0x100A0000, c.report));
    // The DLL and the driver go on.
    int32_t five[] = {5};
    EXPECT_EQ(::QX_execKernelFunction(h, "Twice", five, nullptr, kTaskExec | kNoContext), 10);
  }
  // Sleep has its work now: the task sleeps and goes on.
  QXC::ReportedErrors::clear();
  EXPECT_EQ(::QX_execKernelFunction(h, "CallSleep", nullptr, nullptr, kTaskExec | kNoContext), 1);
  EXPECT_FALSE(reported(0x100A0000, "Missing linkage: api-ms-win-core-misc-l1-1-0.dll!Sleep"));
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// The kernel-DLL service lists the loaded modules of all processes in load
// order, by handle; a freed one leaves the list.
TEST_F(W32LibraryLoader, TheServiceListsTheLoadedModulesInLoadOrder) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  QXC::RuvPlusSvc* service = QXC::_SingleInstance<QXC::RuvPlusSvc>::instance();
  ASSERT_NE(service, nullptr);
  auto listed = [&] {
    int32_t count = 0;
    QXC::KrnlRuvFile** files = service->_holdLoadedModules(&count);
    std::vector<int32_t> handles;
    for (int32_t i = 0; i < count; ++i) handles.push_back(files[i]->handle);
    if (files != nullptr) QXC::RuvPlusSvc::_releaseLoadedModules(files, count);
    return handles;
  };
  int32_t first = 0;
  int32_t second = 0;
  int32_t none = 0;
  ASSERT_EQ(load(&first), 0);
  ASSERT_EQ(::QX_loadKernelFromBuffer(&second, "other.dll", bytes_.data(), int32_t(bytes_.size()), "Init", &none, 0),
            0);
  EXPECT_EQ(listed(), (std::vector<int32_t>{first, second}));
  int32_t refused = 0;
  const uint8_t notPe[64] = {'Z'};
  EXPECT_NE(::QX_loadKernelFromBuffer(&refused, "bad.dll", notPe, int32_t(sizeof notPe), "Init", &none, 0), 0);
  EXPECT_EQ(listed(), (std::vector<int32_t>{first, second})) << "a refused image is not listed";
  EXPECT_EQ(::QX_freeKernel(first), 0);
  EXPECT_EQ(listed(), (std::vector<int32_t>{second}));
  EXPECT_EQ(::QX_freeKernel(second), 0);
  EXPECT_TRUE(listed().empty());
}

}  // namespace
}  // namespace orvane_test
