// The task service's driver configuration (the SMI enables of the Intel LPC
// bridge, read over the simulated PCI bus and written through the simulated
// I/O ports) and its task-id map.
#include "cpl/errorreport.h"
#include "kernel/task.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/msgsink.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "krnl0lib/frame/tests/log/ringreader.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

// With the power-management base at 0 in the bridge's configuration space,
// the SMI enable register is port 0x30.
constexpr uint16_t kSmiPort = 0x30;

// Runs TaskSvc against a simulated machine whose SMI enable register is a pair of port handlers in
// the fixture, so a test sees exactly what the service wrote. A test calls start() with the PCI
// vendor and the register's first value, then setConfig(), and then compares the recorded writes,
// the log lines and the reported errors. Simulated time is moved on with advance(), and timer
// routines may run on another thread, which is why lock_ guards register_ and writes_. There is no
// SetUp(): until start() has run, no service exists.
class TaskSvcTest : public ::testing::Test {
 protected:
  // vendor 0: no function at device 31.
  void start(uint16_t vendor, uint32_t initial, uint32_t sticky) {
    machine::MachineConfig config = machine::MachineConfig::standard(1, 0);
    if (vendor != 0) {
      machine::PciDeviceSpec lpc;
      lpc.device = 31;
      lpc.vendorId = vendor;
      lpc.deviceId = 0xA145;
      lpc.classCode = 0x060100;
      config.pciDevices.push_back(lpc);
    }
    machine_ = std::make_unique<machine::Machine>(config);
    windows_ = std::make_unique<nt::Windows>();
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    ReportedErrors::clear();
    _resetLog();
    std::memset(mask_, 0xFF, sizeof mask_);
    // The log state holds bare pointers to mask_ and sink_, so _resetLog() must run before either
    // of them goes away.
    _logState.currentMask = mask_;
    sink_ = std::make_unique<RingMsgSink>(RingMsgSink::kMinimumSize * 4);
    _logState.sink = sink_.get();
    // Set without lock_ because the port handlers that share these fields are not claimed yet.
    register_ = initial;
    sticky_ = sticky;
    writes_.clear();
    token_ = machine_->ports().claim(
        kSmiPort, 4,
        [this](uint16_t, unsigned) {
          std::lock_guard guard(lock_);
          return register_;
        },
        [this](uint16_t, unsigned, uint32_t value) {
          std::lock_guard guard(lock_);
          writes_.push_back(value);
          // Bits in sticky_ survive a write that clears them: with 0x2003F in the register and
          // 0x20 sticky, writing 0x7 leaves 0x27. writes_ keeps the raw 0x7.
          register_ = value | (register_ & sticky_);
        });
    ASSERT_NE(token_, 0u);
    service_ = std::make_unique<TaskSvc>();
  }

  void TearDown() override {
    // The service goes first, while the port its timer routine writes to is still claimed; the
    // rest follows in the reverse of the order in start().
    service_.reset();
    // A test may call TearDown() itself before gtest does. The second pass finds machine_ empty
    // and must not release the token again.
    if (machine_) machine_->ports().release(token_);
    _resetLog();
    sink_.reset();
    attachment_.reset();
    windows_.reset();
    machine_.reset();
  }

  std::vector<uint32_t> writes() {
    std::lock_guard guard(lock_);
    return writes_;
  }
  // Expired Windows timers run their routine in a deferred call of their
  // own: waits until that has written n times (a hang guard only).
  bool writesReach(size_t n) {
    // Real time, not the simulated clock, which stands still while this loop polls.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writes().size() < n) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The texts of the log, oldest first.
  std::vector<std::string> lines() {
    std::vector<std::string> texts;
    for (const auto& entry : ringreader::read(sink_->ring()).entries) {
      texts.emplace_back(entry.begin(), entry.end());
    }
    return texts;
  }
  int logged(const std::string& text) {
    int n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  int reported(int32_t code, const char* text) {
    int n = 0;
    // More errors may have been counted than are kept, so the index stops at whichever number is
    // smaller.
    int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      ReportedError e = ReportedErrors::recent(i);
      n += e.code == code && std::string(e.message) == text ? 1 : 0;
    }
    return n;
  }
  // The tests count 10000000 units as one second.
  void advance(int64_t units) { machine_->clock().advance(uint64_t(units)); }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<RingMsgSink> sink_;
  std::unique_ptr<TaskSvc> service_;
  uint8_t mask_[kLogMaskBytes];
  std::mutex lock_;
  uint32_t register_ = 0;
  uint32_t sticky_ = 0;
  std::vector<uint32_t> writes_;
  machine::PortBus::Token token_ = 0;
};

// Types 0 and 3 are refused and type 2 is accepted, yet none of them logs, writes the port or
// starts a timer that writes within three seconds.
TEST_F(TaskSvcTest, ConfigurationTypesOtherThanOneTouchNothing) {
  start(0x8086, 0x0002003F, 0);
  EXPECT_EQ(service_->setConfig(3, nullptr), 0x100A0000);
  EXPECT_EQ(service_->setConfig(0, nullptr), 0x100A0000);
  EXPECT_EQ(service_->setConfig(2, nullptr), 0);
  advance(30000000);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(logged("TaskSvc::setConfig"), 0);
}

TEST_F(TaskSvcTest, IntelBridgeGetsItsSmiSourcesCleared) {
  struct Case {
    const char* name;
    uint32_t initial;
    uint32_t sticky;
    uint32_t written;
    bool disabled;
  };
  // The service clears the bits 0x20038 and keeps the others: 0x8002003F becomes 0x80000007. With
  // nothing to clear, the value is still written back once. In the last case 0x7 is written but
  // 0x27 is read back, so the failure is reported although setConfig() returns 0.
  const Case cases[] = {
      {"all four sources on", 0x8002003F, 0, 0x80000007, true},
      {"none on", 0x00000001, 0, 0x00000001, true},
      {"a source the firmware keeps on", 0x0002003F, 0x20, 0x00000007, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(0x8086, c.initial, c.sticky);
    EXPECT_EQ(service_->setConfig(1, nullptr), 0);
    // Read straight after the call: the first pass is finished when setConfig() returns, without
    // any time passing.
    EXPECT_EQ(writes(), std::vector<uint32_t>{c.written});
    char before[64], after[64];
    std::snprintf(before, sizeof before, "TaskSvc::setConfig; QXCONFIG_DISABLE_SMI regval=%08x", c.initial);
    std::snprintf(after, sizeof after, "TaskSvc::setConfig; QXCONFIG_DISABLE_SMI set regval=%08x",
                  c.written | (c.initial & c.sticky));
    EXPECT_EQ(logged("TaskSvc::setConfig; before getBusData!"), 1);
    EXPECT_EQ(logged("TaskSvc::setConfig; busData.vendorID=8086"), 1);
    EXPECT_EQ(logged(before), 1);
    EXPECT_EQ(logged(after), 1);
    EXPECT_EQ(logged("TaskSvc::setConfig; SMI disabled!"), c.disabled ? 1 : 0);
    EXPECT_EQ(reported(0x10080000, "Failed to disable smi!"), c.disabled ? 0 : 1);
    // Each case needs a fresh machine and service, and start() cannot claim the port again before
    // it is released.
    TearDown();
  }
}

TEST_F(TaskSvcTest, FirmwareThatEnablesTheSourcesAgainIsCorrectedEverySecond) {
  start(0x8086, 0x00020038, 0);
  ASSERT_EQ(service_->setConfig(1, nullptr), 0);
  ASSERT_EQ(writes().size(), 1u);
  for (int second = 1; second <= 3; ++second) {
    {
      // The guard must end before advance() and writes(): the port handlers and writes() take the
      // same non-recursive mutex.
      std::lock_guard guard(lock_);
      register_ |= 0x20038;
    }
    advance(10000000);
    ASSERT_TRUE(writesReach(size_t(1 + second)));
    // Only the four source bits were set, so clearing 0x20038 from 0x20038 leaves 0.
    EXPECT_EQ(writes().back(), 0u);
  }
}

TEST_F(TaskSvcTest, OtherChipsetsAreReportedOnceAndTheTimerStops) {
  start(0x1022, 0x0002003F, 0);
  EXPECT_EQ(service_->setConfig(1, nullptr), 0);
  // Three periods pass, and the counts of 1 below show that the check was not repeated.
  advance(30000000);
  EXPECT_EQ(reported(0x100A0000, "Disabling SMIs only avaible for Intel systems"), 1);
  EXPECT_EQ(logged("TaskSvc::setConfig; busData.vendorID=1022"), 1);
  EXPECT_EQ(logged("TaskSvc::setConfig; before getBusData!"), 1);
  EXPECT_TRUE(writes().empty());
}

TEST_F(TaskSvcTest, MissingBridgeIsReportedWithTheBusReadsCode) {
  start(0, 0x0002003F, 0);
  EXPECT_EQ(service_->setConfig(1, nullptr), 0);
  // The bus read fails before there is a vendor to log, so the vendorID line is missing, and
  // setConfig() still returns 0.
  EXPECT_EQ(reported(0x14020000, "Failed to get bus data"), 1);
  EXPECT_EQ(logged("busData.vendorID"), 0);
  EXPECT_TRUE(writes().empty());
}

TEST_F(TaskSvcTest, SecondServiceIsRefused) {
  start(0x8086, 0, 0);
  // start() has already made one service, and it is still alive here.
  EXPECT_ANY_THROW(TaskSvc second);
}

}  // namespace
}  // namespace QXC
