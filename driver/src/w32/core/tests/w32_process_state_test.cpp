// The Win32 state of an application process on an activated driver with
// the application's RPC server running: made once, on the first Win32 call
// of a task, from what the application's kernel32 answers; environment
// blocks handed out again until their last release; the module name of an
// image base; and the library loader's load through the application.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "kclosure.h"
#include "kernel/krnlobject.h"
#include "nt/process.h"
#include "w32/core/libraryloader.h"
#include "w32/core/applicationloads.h"
#include "w32/core/rpcmarshaller.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32process.h"
#include "win32/system_info.h"

#include <cstring>
#include <string>

namespace orvane_test {
namespace {

template <typename Body>
int32_t atTaskLevel(Body body) {
  auto call = [&]() -> int32_t {
    body();
    return 0;
  };
  QXC::_LambdaClosure<decltype(call), decltype(&decltype(call)::operator())> closure(call);
  nt::KernelModeCall own;
  return QXC::_runAtTaskLevel("test", closure);
}

class W32ProcessState : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
  }
};

TEST_F(W32ProcessState, TheFirstWin32CallOfATaskMakesTheRecordFromTheApplicationsAnswers) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_EQ(::QX_enableRpc(), 0);
  QXC::W32Process* first = nullptr;
  QXC::W32Process* again = nullptr;
  ASSERT_EQ(atTaskLevel([&] {
              first = QXC::W32Process::current();
              again = QXC::W32Process::current();
            }),
            0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again) << "one record per process";
  EXPECT_NE(first->mainModule, 0u) << "the application's GetModuleHandleA(NULL)";
  EXPECT_EQ(first->startupInfoA.cb, QXC::W32Process::kStartupInfoSize);
  EXPECT_EQ(first->startupInfoW.cb, QXC::W32Process::kStartupInfoSize);
  ASSERT_NE(first->commandLineA, nullptr);
  EXPECT_STREQ(first->commandLineA, "orvane.exe");
  ASSERT_NE(first->commandLineW, nullptr);
  EXPECT_EQ(std::u16string(first->commandLineW), u"orvane.exe");
  EXPECT_EQ(first->processAffinityMask, first->systemAffinityMask);
  EXPECT_NE(first->systemAffinityMask, 0u) << "the processors Windows does not keep";
  EXPECT_EQ(::QX_disableRpc(), 0);
}

TEST_F(W32ProcessState, EnvironmentBlocksAreHandedOutAgainUntilTheirLastRelease) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_EQ(::QX_enableRpc(), 0);
  win32::setEnvironmentStrings({"A=1", "PATH=C:\\bin"});
  const int handedBefore = win32::environmentBlocksHandedOut();
  const int freedBefore = win32::environmentBlocksFreed();
  ASSERT_EQ(atTaskLevel([&] {
              QXC::W32Process* process = QXC::W32Process::current();
              char* one = QXC::W32::GetEnvironmentStrings(process);
              char* two = QXC::W32::GetEnvironmentStrings(process);
              ASSERT_NE(one, nullptr);
              EXPECT_EQ(one, two) << "the same block again";
              EXPECT_STREQ(one, "A=1");
              EXPECT_STREQ(one + 4, "PATH=C:\\bin");
              EXPECT_EQ(one[4 + 12], 0) << "ended by an empty string";
              EXPECT_EQ(win32::environmentBlocksHandedOut(), handedBefore + 1) << "fetched once";
              EXPECT_TRUE(QXC::W32::releaseEnvironmentStringsA(process, one));
              EXPECT_EQ(win32::environmentBlocksFreed(), freedBefore) << "still in use once";
              EXPECT_STREQ(one, "A=1");
              EXPECT_TRUE(QXC::W32::releaseEnvironmentStringsA(process, two));
              EXPECT_EQ(win32::environmentBlocksFreed(), freedBefore + 1) << "the last release frees it there";
              EXPECT_FALSE(QXC::W32::releaseEnvironmentStringsA(process, two)) << "already released";
              char unknown[4] = {};
              EXPECT_FALSE(QXC::W32::releaseEnvironmentStringsA(process, unknown));
              EXPECT_EQ(win32::environmentBlocksFreed(), freedBefore + 1) << "nothing sent for a block never handed out";

              // What SetEnvironmentVariable does: the next call fetches anew,
              // the old block stays valid until released.
              char* old = QXC::W32::GetEnvironmentStrings(process);
              process->currentEnvironmentA = 0;
              char* fresh = QXC::W32::GetEnvironmentStrings(process);
              EXPECT_NE(old, fresh);
              EXPECT_STREQ(old, "A=1");
              EXPECT_TRUE(QXC::W32::releaseEnvironmentStringsA(process, old));
              EXPECT_TRUE(QXC::W32::releaseEnvironmentStringsA(process, fresh));

              char16_t* wide = QXC::W32::GetEnvironmentStringsW(process);
              ASSERT_NE(wide, nullptr);
              EXPECT_EQ(std::u16string(wide), u"A=1");
              EXPECT_TRUE(QXC::W32::releaseEnvironmentStringsW(process, wide));
            }),
            0);
  EXPECT_EQ(::QX_disableRpc(), 0);
}

TEST_F(W32ProcessState, AModuleHandleThatIsNoImageBaseHasNoName) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_EQ(atTaskLevel([&] { EXPECT_TRUE(QXC::W32::_moduleNameFromBase(0x12340000).isEmpty()); }), 0);
}

// The application's library loads a DLL that the kernel DLL asked for; a
// file it cannot find is its failure, passed on as it answered.
TEST_F(W32ProcessState, LoadingThroughTheApplicationReportsWhatTheApplicationAnswered) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_EQ(::QX_enableRpc(), 0);
  int32_t missing = 0;
  ASSERT_EQ(atTaskLevel([&] { missing = QXC::W32::_loadKernelThroughApplication("C:\\nowhere\\hcpudnn.dll"); }), 0);
  EXPECT_NE(missing, 0) << "the application could not load a file that is not there";
  EXPECT_NE(missing, int32_t(QXC::kRpcForwardFailed)) << "the call reached the application's library";
  EXPECT_EQ(::QX_disableRpc(), 0);
}

// A certificate-information structure for the application: its nested
// blocks and strings copied along, its pointers rewritten to where the
// application sees the copies, and the caller's structure left as it was.
TEST_F(W32ProcessState, ACertificateInfoReachesTheApplicationWithItsNestedData) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_EQ(::QX_enableRpc(), 0);
  uint8_t info[QXC::W32::kCertInfoSize] = {};
  const uint8_t serial[5] = {9, 8, 7, 6, 5};
  static const char oid[] = "1.2.840.113549.1.1.11";
  auto put64 = [&](int at, const void* p) {
    const uint64_t v = uint64_t(uintptr_t(p));
    std::memcpy(info + at, &v, 8);
  };
  const uint32_t five = 5;
  std::memcpy(info + 8, &five, 4);
  put64(16, serial);
  put64(24, oid);
  put64(200, info);  // the extension array keeps its kernel value
  uint8_t before[sizeof info];
  std::memcpy(before, info, sizeof info);
  ASSERT_EQ(atTaskLevel([&] {
              QXC::RpcMarshallerToRemote marshaller(info);
              const auto* copy = static_cast<const uint8_t*>(marshaller.structureBuffer()->block());
              ASSERT_NE(copy, nullptr);
              uint64_t at16, at24, at56, at200;
              std::memcpy(&at16, copy + 16, 8);
              std::memcpy(&at24, copy + 24, 8);
              std::memcpy(&at56, copy + 56, 8);
              std::memcpy(&at200, copy + 200, 8);
              // The application's view of the window maps the same memory.
              ASSERT_NE(at16, 0u);
              EXPECT_NE(at16, uint64_t(uintptr_t(serial)));
              EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(at16), serial, 5), 0);
              EXPECT_STREQ(reinterpret_cast<const char*>(at24), oid);
              EXPECT_EQ(at56, 0u) << "a null issuer stays null";
              EXPECT_EQ(at200, uint64_t(uintptr_t(info)));
            }),
            0);
  EXPECT_EQ(std::memcmp(before, info, sizeof info), 0) << "the caller's structure is unchanged";
  EXPECT_EQ(::QX_disableRpc(), 0);
}

}  // namespace
}  // namespace orvane_test
