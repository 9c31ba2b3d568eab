// RPC from a real-time task into its application: the application's server
// answers connects with a thread per connection; a task calls exports of a
// library of the application with arguments in each slot kind, has memory
// filled and copied both ways, is called back through a thunk while it
// waits, loads a library on a kernel DLL's behalf, and gets the error when
// the server thread ends in the middle of a call.
#include "../pipes/pipe_fixture.h"

#include "kernel/task.h"
#include "krnl0lib/dataservices/rpcconnection.h"
#include "krnl0lib/dataservices/rpclibrary.h"
#include "qxerror.h"
#include "win32/device_io.h"
#include "win32/modules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <atomic>
#include <chrono>

namespace orvane_test {
namespace {

using QXC::RpcConnection;

struct Pair {
  int64_t x;
  int32_t y;
};

// The application's library.
uint64_t Sum(const Pair* pair, int64_t four, uint64_t eight) {
  SetLastError(1234);
  return uint64_t(pair->x + pair->y + four) ^ eight;
}
uint64_t Fill(uint8_t* block, int32_t size, uint8_t seed) {
  uint64_t before = 0;
  for (int32_t i = 0; i < size; ++i) before += block[i];
  for (int32_t i = 0; i < size; ++i) block[i] = uint8_t(seed + i);
  return before;
}
const char kGreeting[] = "hello from the application";
uint64_t Greeting() { return uint64_t(uintptr_t(kGreeting)); }
using Thunk = uint64_t (*)(uint64_t, uint64_t);
uint64_t CallBack(Thunk thunk, uint64_t x) { return thunk(x, 5) + 1; }
uint64_t Quit() { ExitThread(7); }
// Holds its server thread until the test lets it go: its answer comes too
// late, after the connection's pipe was removed under the waiting task.
std::atomic<bool> holding{false};
std::atomic<bool> release{false};
uint64_t Hold() {
  holding = true;
  while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

// The kernel function a thunk calls: it runs on the waiting task, which may
// make a request of its own on the same connection meanwhile.
std::atomic<int> callbacksAtTaskLevel{0};
uint64_t kernelCallback(uint64_t a, uint64_t b) {
  if (QXC::_executionLevel() == QXC::kLevelTask) callbacksAtTaskLevel.fetch_add(1);
  RpcConnection* c = RpcConnection::current();
  void* large = c->alloc(5000, nullptr);  // a block of the application, made and freed inside the callback
  c->free(large);
  return a * 10 + b;
}

class RpcTest : public PipeFixture {
 protected:
  void SetUp() override {
    PipeFixture::SetUp();
    win32::registerModule("RpcTest.dll", {{"Sum", reinterpret_cast<void*>(&Sum)},
                                          {"Fill", reinterpret_cast<void*>(&Fill)},
                                          {"Greeting", reinterpret_cast<void*>(&Greeting)},
                                          {"CallBack", reinterpret_cast<void*>(&CallBack)},
                                          {"Quit", reinterpret_cast<void*>(&Quit)},
                                          {"Hold", reinterpret_cast<void*>(&Hold)}});
  }
  void TearDown() override {
    win32::unregisterModule("RpcTest.dll");
    PipeFixture::TearDown();
  }
};

TEST_F(RpcTest, ATaskCallsTheApplicationsExportsWithMemoryBothWays) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_EQ(::QX_enableRpc(), 0);
  int32_t codes[6] = {-1, -1, -1, -1, -1, -1};
  uint64_t sum = 0, before = 0, greeting = 0, called = 0, module = 0, address = 0;
  int32_t lastError = 0, missing = 0;
  uint8_t back[5000] = {};
  std::string text;
  RpcConnection* first = nullptr;
  RpcConnection* again = nullptr;
  ASSERT_TRUE(onTask([&] {
    RpcConnection* c = RpcConnection::current();
    first = c;
    again = RpcConnection::current();
    // The three slot kinds: a pointer (a window block), a 4-byte value
    // sign-extended and an 8-byte value.
    auto* pair = static_cast<Pair*>(c->alloc(sizeof(Pair), nullptr));
    *pair = Pair{1000, 20};
    auto* slots = static_cast<uint64_t*>(c->alloc(3 * 8, nullptr));
    slots[0] = c->toRemote(pair);
    slots[1] = uint64_t(int64_t(int32_t(-7)));
    slots[2] = 0x1122334455667788ull;
    codes[0] = c->callFunction("rpctest.dll", "Sum", slots, 3, &sum);
    lastError = int32_t(QXC::Task::current()->lastError);
    // A block of 5000 bytes lives in the application: the kernel memory it
    // stands for goes there with the allocation and comes back by a copy.
    static uint8_t source[5000];
    std::memset(source, 1, sizeof source);
    auto* large = static_cast<uint8_t*>(c->alloc(5000, source));
    slots[0] = c->toRemote(large);
    slots[1] = 5000;
    slots[2] = 9;
    codes[1] = c->callFunction("rpctest.dll", "Fill", slots, 3, &before);
    codes[2] = c->copyFromApplication(c->toRemote(large), back, 5000);
    c->free(large);
    codes[3] = c->callFunction("rpctest.dll", "Greeting", nullptr, 0, &greeting);
    char* copy = nullptr;
    if (c->readRemoteStringA(greeting, &copy) == 0 && copy != nullptr) {
      text = copy;
      QXC::_freeBlock(copy);
    }
    // A thunk that the application calls while the task waits.
    uint64_t thunk = 0;
    codes[4] = c->makeThunk(uint64_t(uintptr_t(&kernelCallback)), 2, 0, &thunk);
    slots[0] = thunk;
    slots[1] = 4;
    codes[5] = c->callFunction("rpctest.dll", "CallBack", slots, 2, &called);
    // A library neither loaded nor emulated, loaded on a kernel DLL's behalf.
    QXC::_rpcLoadLibrary("RpcTest.dll", "Fill", &module, &address);
    // A library the application does not have is its failure, not a hang.
    uint64_t none = 0;
    missing = QXC::_rpcLoadLibrary("nowhere.dll", "Fill", &none, &none);
    c->free(slots);
    c->free(pair);
    RpcConnection::releaseCurrent();
  }));
  EXPECT_EQ(first, again) << "the task's connection stays bound";
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(sum, uint64_t(1000 + 20 - 7) ^ 0x1122334455667788ull);
  EXPECT_EQ(lastError, 1234) << "the last error comes back with the answer";
  EXPECT_EQ(codes[1], 0);
  EXPECT_EQ(before, 5000u) << "the kernel's contents reached the application";
  EXPECT_EQ(codes[2], 0);
  EXPECT_EQ(back[0], 9);
  EXPECT_EQ(back[4999], uint8_t(9 + 4999));
  EXPECT_EQ(codes[3], 0);
  EXPECT_EQ(text, kGreeting);
  EXPECT_EQ(codes[4], 0);
  EXPECT_EQ(codes[5], 0);
  EXPECT_EQ(called, 4u * 10 + 5 + 1);
  EXPECT_EQ(callbacksAtTaskLevel.load(), 1);
  EXPECT_EQ(address, uint64_t(uintptr_t(&Fill)));
  EXPECT_NE(module, 0u);
  EXPECT_EQ(missing, QXERROR_FAILED);
  // A second task takes the idle connection: no new server thread.
  RpcConnection* reused = nullptr;
  ASSERT_TRUE(onTask([&] {
    reused = RpcConnection::current();
    RpcConnection::releaseCurrent();
  }));
  EXPECT_EQ(reused, first);
  EXPECT_EQ(::QX_disableRpc(), 0);
}

TEST_F(RpcTest, AServerThreadEndingInACallFailsTheTasksRequest) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_EQ(::QX_enableRpc(), 0);
  int32_t code = -1;
  uint8_t abandoned = 0;
  ASSERT_TRUE(onTask([&] {
    RpcConnection* c = RpcConnection::current();
    uint64_t value = 0;
    code = c->callFunction("rpctest.dll", "Quit", nullptr, 0, &value);
    abandoned = c->abandoned;
  }));
  EXPECT_EQ(code, QXERROR_FAILED);
  EXPECT_EQ(abandoned, 1) << "the application reported the thread's end";
  EXPECT_EQ(::QX_disableRpc(), 0);
}

TEST_F(RpcTest, APipeRemovedWhileTheTaskWaitsEndsItsCall) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_EQ(::QX_enableRpc(), 0);
  holding = false;
  release = false;
  std::atomic<int32_t> pipe{0};
  // The application removes the connection's pipe while its server thread
  // is still inside the call.
  std::thread remover([&] {
    win32::ProcessThread removing(*a_);
    while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(::QX_removePipe(pipe.load()), 0);
  });
  int32_t code = -1;
  uint64_t value = 0;
  ASSERT_TRUE(onTask([&] {
    RpcConnection* c = RpcConnection::current();
    pipe = c->pipeHandle;
    code = c->callFunction("rpctest.dll", "Hold", nullptr, 0, &value);
  }));
  remover.join();
  EXPECT_EQ(code, QXERROR_FAILED) << "the wait ended without the answer";
  EXPECT_EQ(value, 0u);
  release = true;
  EXPECT_EQ(::QX_disableRpc(), 0);
}

}  // namespace
}  // namespace orvane_test

namespace orvane_test {
namespace {

// The entry points refuse kernel addresses that no outstanding request of
// the caller's connections names: a hostile application can neither write
// into nor read from other kernel memory, nor free what it did not get.
TEST_F(RpcTest, EntryPointsTouchOnlyWhatOutstandingRequestsName) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  static uint8_t kernel[64];
  std::memset(kernel, 0x5A, sizeof kernel);
  uint8_t app[64];
  std::memset(app, 0x11, sizeof app);
  const uint64_t k = uint64_t(uintptr_t(kernel)), u = uint64_t(uintptr_t(app));
  auto call = [](int32_t slot, std::initializer_list<uint64_t> words) {
    uint64_t w[4] = {};
    int i = 0;
    for (uint64_t v : words) w[i++] = v;
    return QX_callDriver(QX_API_CODE_CLASSIC(slot), w, 4);
  };
  EXPECT_EQ(call(QXC::kRpcSlotDisable, {}), 0) << "a process without RPC";
  EXPECT_EQ(call(QXC::kRpcSlotAbandonThread, {1}), QXERROR_FAILED) << "no master";
  ASSERT_EQ(::QX_enableRpc(), 0);
  struct Case {
    const char* what;
    int32_t slot;
    std::vector<uint64_t> words;
  };
  const std::vector<Case> cases = {
      {"fill a kernel block nobody asked for", QXC::kRpcSlotFillKernelBuffer, {k, u, 64}},
      {"allocate a kernel copy nobody asked for", QXC::kRpcSlotFillKernelBuffer, {0, u, 64}},
      {"a negative count", QXC::kRpcSlotFillKernelBuffer, {k, u, 0xFFFFFFFF}},
      {"read kernel memory nobody offered", QXC::kRpcSlotCopyToApplication, {u, k, 64}},
  };
  for (const Case& c : cases) {
    uint64_t w[4] = {};
    for (size_t i = 0; i < c.words.size(); ++i) w[i] = c.words[i];
    EXPECT_NE(QX_callDriver(QX_API_CODE_CLASSIC(c.slot), w, 3), 0) << c.what;
  }
  EXPECT_EQ(kernel[0], 0x5A) << "the kernel block is untouched";
  EXPECT_EQ(app[0], 0x11) << "nothing was copied out";
  // A release of a copy slot 25 never made frees nothing and writes nothing.
  uint64_t record[4] = {k, 0, 0, 0};
  EXPECT_EQ(call(QXC::kRpcSlotReleaseCallbackArgs, {4, 0, uint64_t(uintptr_t(record))}), 0);
  EXPECT_EQ(kernel[0], 0x5A);
  // A string copy for a callback, and its release.
  const char text[] = "callback text";
  uint64_t strings[4] = {uint64_t(uintptr_t(text)), 0, 0, 0};
  EXPECT_EQ(call(QXC::kRpcSlotCopyCallbackArgs, {4, 0, uint64_t(uintptr_t(strings))}), 0);
  ASSERT_NE(strings[0], uint64_t(uintptr_t(text))) << "replaced by a kernel copy";
  EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(strings[0])), text);
  EXPECT_EQ(call(QXC::kRpcSlotReleaseCallbackArgs, {4, 0, uint64_t(uintptr_t(strings))}), 0);
  // A window message's 40 bytes go to the kernel and back.
  uint8_t position[40];
  std::memset(position, 3, sizeof position);
  uint64_t message[4] = {0, 70, 0, uint64_t(uintptr_t(position))};
  EXPECT_EQ(call(QXC::kRpcSlotCopyCallbackArgs, {1, 0, uint64_t(uintptr_t(message))}), 0);
  ASSERT_NE(message[3], uint64_t(uintptr_t(position)));
  reinterpret_cast<uint8_t*>(uintptr_t(message[3]))[0] = 9;  // the kernel code changes it
  EXPECT_EQ(call(QXC::kRpcSlotReleaseCallbackArgs, {1, 0, uint64_t(uintptr_t(message))}), 0);
  EXPECT_EQ(message[3], uint64_t(uintptr_t(position)));
  EXPECT_EQ(position[0], 9);
  uint64_t other[4] = {0, 15, 0, uint64_t(uintptr_t(position))};
  EXPECT_EQ(call(QXC::kRpcSlotCopyCallbackArgs, {1, 0, uint64_t(uintptr_t(other))}), 0);
  EXPECT_EQ(other[3], uint64_t(uintptr_t(position))) << "message 15 changes nothing";
  EXPECT_EQ(call(QXC::kRpcSlotNotImplemented, {}), QXERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(::QX_disableRpc(), 0);
}

}  // namespace
}  // namespace orvane_test
