// Calls on a shared block racing its free: a thread of the application
// keeps reading the block's address (by handle and by name), copying kernel
// memory into it or freeing it too, while another thread of the same
// application frees it. Each call ends with the freed handle's result and
// none touches a block that is gone. Run under AddressSanitizer and
// ThreadSanitizer too.
#include "krnl0lib/dataservices/sharedmemsvc.h"

#include "client_fixture.h"
#include "kernel/handle.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "nt/mm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace orvane_test {
namespace {

constexpr ULONG kTestPoolTag = 0x74736554;  // "Test" in memory
constexpr int32_t kClassicFree = int32_t(0x80000000u | 28);
constexpr int32_t kClassicLockBuffer = int32_t(0x80000000u | 101);
constexpr int kRounds = 40;
constexpr int kLoopLimit = 200000;
constexpr int32_t kBlockBytes = 0x10000;

// One kind of call: its block, the call looped on it until it fails, the
// free, and the results the loop may end with.
struct Family {
  const char* name;
  std::function<int32_t()> create;  // the handle, in the calling application
  std::function<int32_t(int32_t)> call;
  std::function<void(int32_t)> free;
  std::set<int32_t> results;
};

class SharedMemRace : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
    kernel_ = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, kBlockBytes, kTestPoolTag));
    ASSERT_NE(kernel_, nullptr);
  }
  void TearDown() override {
    if (kernel_ != nullptr) ExFreePoolWithTag(kernel_, kTestPoolTag);
    ClientFixture::TearDown();
  }

  void race(const Family& family) {
    SCOPED_TRACE(family.name);
    win32::ProcessThread in(*a_);
    std::map<int32_t, int> seen;
    for (int round = 0; round < kRounds; ++round) {
      const int32_t handle = family.create();
      ASSERT_NE(handle, 0);
      std::atomic<bool> done{false};
      std::atomic<int32_t> result{0};
      std::thread caller([&] {
        win32::ProcessThread thread(*a_);
        int32_t code = 0;
        for (int i = 0; i < kLoopLimit && code == 0; ++i) code = family.call(handle);
        result = code;
        done = true;
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((round % 8) * 50);
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
      family.free(handle);
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
      if (!done.load()) {
        std::fprintf(stderr, "%s: the calls did not end after the free (round %d)\n", family.name, round);
        std::fflush(stderr);
        std::_Exit(1);
      }
      caller.join();
      seen[result.load()]++;
      EXPECT_TRUE(family.results.count(result.load()) != 0)
          << "round " << round << " result " << std::hex << result.load();
    }
    for (const auto& [code, count] : seen) std::printf("  %s: %08x x%d\n", family.name, unsigned(code), count);
  }

  static int32_t mapped(const char* name) {
    int32_t handle = 0;
    EXPECT_EQ(QXC::QX_createMappedSharedMem(&handle, name, kBlockBytes, 0), 0);
    return handle;
  }
  static void freeEx(int32_t handle) { EXPECT_EQ(QXC::QX_freeSharedMemEx(handle, 0), 0); }
  static int32_t freeClassic(int32_t handle) {
    const uint64_t words[] = {uint32_t(handle)};
    return QX_callDriver(kClassicFree, words, 1);
  }

  uint8_t* kernel_ = nullptr;
};

TEST_F(SharedMemRace, CallsOnABlockEndWithTheFreedHandle) {
  uint8_t* kernel = kernel_;
  // The application's buffer that the channel lock makes a block of.
  SIZE_T size = kBlockBytes;
  PVOID buffer = nullptr;
  {
    win32::ProcessThread in(*a_);
    ASSERT_EQ(
        ZwAllocateVirtualMemory(NtCurrentProcess(), &buffer, 0, &size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), 0);
  }
  const Family families[] = {
      {"address by handle", [] { return mapped(""); },
       [](int32_t h) {
         void* address = nullptr;
         return QXC::QX_getSharedMemEx(h, &address, 0);
       },
       &freeEx, {0x10110000}},
      {"address by name", [] { return mapped("race"); },
       [](int32_t) {
         void* address = nullptr;
         return QXC::QX_getSharedMem(&address, "race");
       },
       &freeEx, {0x10062000}},
      {"kernel memory copied into the block", [] { return mapped(""); },
       [kernel](int32_t h) { return QXC::QX_getKernelMemory(h, kernel, kBlockBytes, QX_FLAG_QUIET); }, &freeEx,
       {0x10111000}},
      {"kernel memory copied into a locked application buffer",
       [buffer] {
         const uint64_t words[] = {0, uint64_t(uintptr_t(buffer)), uint64_t(kBlockBytes)};
         EXPECT_EQ(QX_callDriver(kClassicLockBuffer, words, 3), 0);
         // The handle went back in the call block only: the service's list
         // has the object.
         for (QXC::KrnlLockedSharedMem* object : *QXC::SharedMemSvc::instance()->published()) {
           if (object->getAppAddress() == uint64_t(uintptr_t(buffer)) && !object->terminated) {
             return object->getHandle();
           }
         }
         return 0;
       },
       [kernel](int32_t h) { return QXC::QX_getKernelMemory(h, kernel, kBlockBytes, QX_FLAG_QUIET); },
       [](int32_t h) { EXPECT_EQ(freeClassic(h), 0); }, {0x10111000}},
      // Of two frees only one finds the block.
      {"free racing free", [] { return mapped(""); },
       [](int32_t h) {
         const int32_t code = freeClassic(h);
         return code != 0 ? code : QXERROR_TERMINATED;
       },
       &freeEx, {QXERROR_TERMINATED, QXERROR_INVALID_HANDLE}},
  };
  for (const Family& family : families) race(family);
}

}  // namespace
}  // namespace orvane_test
