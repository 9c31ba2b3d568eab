// A careless or hostile application against the serial-port functions: bad
// sizes and lengths, unmapped pointers, the handle of another process's
// port, and a size field that another thread changes during the call. Each
// call answers with an error code, the driver writes nothing it was not
// asked to, and the port keeps working for its owner.
#include "OrvaneDrv.h"
#include "cpl/blockalloc.h"
#include "devices/uart/uart_model.h"
#include "krnl0lib/devices/uart/tests/uart_card_fixture.h"
#include "krnl0lib/devices/uart/tests/uart_ticker.h"

#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using uart::UartModel;

class UartHostileTest : public UartCardFixture<UartHostileTest> {
 protected:
  void SetUp() override {
    UartCardFixture<UartHostileTest>::SetUp();
    other_ = win32::Process::create("other.exe", true);
    {
      win32::ProcessThread in(*other_);
      ASSERT_EQ(::QX_openDriver(), 0);
    }
    unmapped_ = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped_, MAP_FAILED);
    ASSERT_EQ(open(&handle_, 0, *dual0_, 64, 64), 0);
  }
  void TearDown() override {
    if (handle_ != 0) {
      win32::ProcessThread in(*app_);
      closeWhileTimeMoves(handle_);
    }
    if (other_ != nullptr) {
      win32::ProcessThread in(*other_);
      ::QX_closeDriver();
    }
    other_.reset();
    if (unmapped_ != MAP_FAILED) munmap(unmapped_, 4096);
    UartCardFixture<UartHostileTest>::TearDown();
  }

  int32_t open(int32_t* handle, int32_t port, UartModel& model, int32_t recvLength, int32_t xmitLength,
               const QXUartProperties* properties = &k8N1, const char* name = kDual) {
    const uint64_t character = uint64_t(10) * 16 * 32 * 10000000 / kUartClock;
    QXC::UartTicker ticker(machine_.clock(), {&model}, character / 64);
    win32::ProcessThread in(*app_);
    return ::QX_openUart(handle, name, port, properties, recvLength, xmitLength, 0);
  }
  // The owner's port still answers.
  void expectPortWorks() {
    win32::ProcessThread in(*app_);
    QXUartState s{};
    s.structSize = sizeof s;
    EXPECT_EQ(::QX_getUartState(handle_, &s, 0), 0);
    EXPECT_EQ(s.properties.baudRate, k8N1.baudRate);
  }

  static constexpr QXUartProperties k8N1{115200, 'n', 8, 1, 0};
  std::unique_ptr<win32::Process> other_;
  void* unmapped_ = MAP_FAILED;
  int32_t handle_ = 0;
};

struct Call {
  const char* what;
  std::function<int32_t()> call;
};

TEST_F(UartHostileTest, AnotherProcessCannotUseThePort) {
  int32_t value = 0, count = 0, out = 0;
  uint8_t bytes[16] = {};
  QXUartState state{};
  state.structSize = sizeof state;
  int32_t baud = 9600;
  const int32_t h = handle_;
  const std::vector<Call> calls = {
      {"xmit", [&] { return ::QX_xmitUart(h, 'x', 0); }},
      {"recv", [&] { return ::QX_recvUart(h, &value, nullptr, 0); }},
      {"xmit block", [&] { return ::QX_xmitUartBlock(h, bytes, 4, &count, 0); }},
      {"recv block", [&] { return ::QX_recvUartBlock(h, bytes, 4, &count, 0); }},
      {"handler", [&] { return ::QX_installUartHandler(h, 0, 0, 0); }},
      {"state", [&] { return ::QX_getUartState(h, &state, 0); }},
      {"command", [&] { return ::QX_execUartCommand(h, 12, &baud, 0); }},
      {"open by connection", [&] { return ::QX_openUartEx(&out, h, 0, &k8N1, 16, 16, 0); }},
      {"close", [&] { return ::QX_closeUart(h, 0); }},
  };
  win32::ProcessThread in(*other_);
  for (const Call& c : calls) EXPECT_NE(c.call(), 0) << c.what;
  EXPECT_EQ(out, 0);
  EXPECT_EQ(dual0_->baudRate(), uint32_t(k8N1.baudRate)) << "no command reached the chip";
  expectPortWorks();
}

TEST_F(UartHostileTest, BadSizesAndPointersAreRefused) {
  auto* bad = static_cast<uint8_t*>(unmapped_);
  int32_t value = 0, count = 0;
  uint8_t bytes[16] = {'a', 'b', 0};
  const int32_t h = handle_;
  const std::vector<Call> calls = {
      {"xmit block, negative length", [&] { return ::QX_xmitUartBlock(h, bytes, -1, &count, 0); }},
      {"xmit block, unmapped bytes", [&] { return ::QX_xmitUartBlock(h, bad, 4, &count, 0); }},
      {"xmit block, unmapped count", [&] { return ::QX_xmitUartBlock(h, bytes, 2, reinterpret_cast<int32_t*>(bad), 0); }},
      {"recv block, negative length", [&] { return ::QX_recvUartBlock(h, bytes, -1, &count, 0); }},
      {"recv block, unmapped bytes", [&] { return ::QX_recvUartBlock(h, bad, 4, nullptr, 0); }},
      {"recv, unmapped value", [&] { return ::QX_recvUart(h, reinterpret_cast<int32_t*>(bad), nullptr, 0); }},
      {"state, unmapped", [&] { return ::QX_getUartState(h, reinterpret_cast<QXUartState*>(bad), 0); }},
      {"command, unmapped value", [&] { return ::QX_execUartCommand(h, 12, bad, 0); }},
      {"command, the largest code", [&] { return ::QX_execUartCommand(h, INT32_MAX, &value, 0); }},
      {"handler, the largest event code", [&] { return ::QX_installUartHandler(h, INT32_MAX, h, 0); }},
      {"handler, the port as its signal", [&] { return ::QX_installUartHandler(h, 1, h, 0); }},
  };
  {
    win32::ProcessThread in(*app_);
    for (const Call& c : calls) EXPECT_NE(c.call(), 0) << c.what;
  }
  // Opens that must fail leave nothing open behind them.
  int32_t out = 0;
  const struct {
    const char* what;
    int32_t* handle;
    const char* name;
    const QXUartProperties* properties;
    int32_t recvLength, xmitLength;
  } opens[] = {
      {"unmapped out handle", reinterpret_cast<int32_t*>(bad), kDual, &k8N1, 16, 16},
      {"unmapped name", &out, reinterpret_cast<const char*>(bad), &k8N1, 16, 16},
      {"unmapped properties", &out, kDual, reinterpret_cast<const QXUartProperties*>(bad), 16, 16},
      {"negative receive buffer", &out, kDual, &k8N1, -1, 16},
      {"negative transmit buffer", &out, kDual, &k8N1, 16, -1},
      {"the largest receive buffer", &out, kDual, &k8N1, INT32_MAX, 16},
  };
  for (const auto& o : opens) {
    EXPECT_NE(open(o.handle, 1, *dual1_, o.recvLength, o.xmitLength, o.properties, o.name), 0) << o.what;
    EXPECT_EQ(out, 0) << o.what;
    int32_t good = 0;
    EXPECT_EQ(open(&good, 1, *dual1_, 16, 16), 0) << o.what << ": port 1 was left open";
    win32::ProcessThread in(*app_);
    if (good != 0) EXPECT_EQ(closeWhileTimeMoves(good), 0);
  }
  // A length past the caller's buffer is the caller's own fault: what fits
  // the transmit ring is taken, no more.
  {
    win32::ProcessThread in(*app_);
    std::vector<uint8_t> big(4096, 'q');
    EXPECT_EQ(::QX_xmitUartBlock(h, big.data(), INT32_MAX, &count, 0), 0);
    EXPECT_LE(count, 64);
  }
  expectPortWorks();
}

// A receive buffer the heap cannot give fails the open part-way through;
// the half-open port goes with it and leaves the port free for the next.
TEST_F(UartHostileTest, AnOpenThatFindsNoMemoryLeavesThePortFree) {
  constexpr int32_t kEntries = 1 << 20;  // eight bytes each
  int32_t out = 0;
  QXC::BlockAllocTesting::failFromSize(size_t(kEntries));
  const int32_t code = open(&out, 1, *dual1_, kEntries, 16);
  QXC::BlockAllocTesting::allowAll();
  EXPECT_NE(code, 0);
  EXPECT_EQ(out, 0);
  int32_t good = 0;
  EXPECT_EQ(open(&good, 1, *dual1_, 16, 16), 0) << "port 1 was left taken";
  {
    win32::ProcessThread in(*app_);
    if (good != 0) EXPECT_EQ(closeWhileTimeMoves(good), 0);
  }
  expectPortWorks();
}

// The state record's size field is read once: a second thread that changes
// it during the calls makes them fail or succeed, never write past the
// record.
TEST_F(UartHostileTest, ARacingStateSizeNeverWritesPastTheRecord) {
  struct Guarded {
    QXUartState state;
    uint8_t after[64];
  };
  Guarded g;
  std::memset(&g, 0xC5, sizeof g);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      const int32_t size = (i & 1) != 0 ? int32_t(sizeof(QXUartState)) : int32_t(sizeof(Guarded));
      __atomic_store_n(&g.state.structSize, size, __ATOMIC_RELAXED);
    }
  });
  int ok = 0;
  {
    win32::ProcessThread in(*app_);
    // At least 2000 calls, and on until one has succeeded: a host that keeps
    // the flipper off its core for a while leaves the size at either value.
    for (int i = 0; i < 200000 && (i < 2000 || ok == 0); ++i) {
      const int32_t code = ::QX_getUartState(handle_, &g.state, QX_FLAG_QUIET);
      EXPECT_TRUE(code == 0 || code == 0x10062000) << std::hex << code;
      ok += code == 0;
    }
  }
  stop = true;
  flipper.join();
  for (uint8_t b : g.after) ASSERT_EQ(b, 0xC5);
  EXPECT_GT(ok, 0);
  expectPortWorks();
}

}  // namespace
}  // namespace orvane_test
