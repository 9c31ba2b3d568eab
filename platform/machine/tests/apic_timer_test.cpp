/*
 * Tests the local APIC timer by programming it through MSR writes and moving a virtual clock by
 * hand. In the fixture tests the expiries arrive at a hook that records vector and time, so a
 * check can name the exact clock unit. The last test uses a dedicated CPU instead, where the
 * expiry runs a handler from an interrupt table on another thread, so it has to wait for the
 * result. MSR accessors act on the CPU the calling thread is on, so each thread must be on a CPU
 * before it touches the timer.
 */
#include "machine/machine.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace machine {
namespace {

using namespace test;

// The timer of a Windows CPU in virtual time: each expiry reaches the Windows
// interrupt hook in the thread that advances the clock, so times are exact.
class ApicTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.setWindowsInterruptHook([this](Cpu& cpu, uint8_t vector) {
      fired_.push_back({vector, machine_.clock().now()});
    });
    // The tests call wrmsr and rdmsr directly, so their thread has to be on CPU 0 first.
    attachCurrentThread(0);
  }
  void TearDown() override { detachCurrentThread(); }
  struct Fire {
    uint8_t vector;
    uint64_t time;
    bool operator==(const Fire&) const = default;
  };
  // One clock unit is 100 ns, which makes 10 timer counts at divide by 1 and 300 TSC ticks.
  Machine machine_{MachineConfig::standard(1, 0)};  // APIC timer 100 MHz, TSC 3 GHz
  std::vector<Fire> fired_;
};

TEST_F(ApicTimer, OneShotCountsDownAndFiresOnce) {
  wrmsr(kX2TimerDivide, 0xB);  // divide by 1
  wrmsr(kX2LvtTimer, 0xE0);    // one-shot, vector 0xE0
  wrmsr(kX2TimerInitial, 1000);  // 10 us = 100 units
  machine_.clock().advance(99);
  EXPECT_TRUE(fired_.empty());
  // 99 units use up 990 of the 1000 counts.
  EXPECT_EQ(rdmsr(kX2TimerCurrent), 10u);
  machine_.clock().advance(1);
  EXPECT_EQ(fired_, (std::vector<Fire>{{0xE0, 100}}));
  EXPECT_EQ(rdmsr(kX2TimerCurrent), 0u);
  machine_.clock().advance(1000);
  EXPECT_EQ(fired_.size(), 1u);
  EXPECT_EQ(rdmsr(kX2TimerInitial), 1000u);
}

TEST_F(ApicTimer, PeriodicKeepsItsCadenceAndDividerScalesIt) {
  struct Case {
    const char* name;
    uint32_t divide;
    uint32_t count;
    uint64_t advance;
    std::vector<uint64_t> times;
    uint32_t currentAfter;
  };
  // With divide by 16, 100 counts last 1600 timer ticks or 160 units. At 500 the last expiry was
  // at 480, and the 200 ticks since then make 12 whole counts, which leaves 88.
  const Case cases[] = {
      {"divide by 1", 0xB, 500, 175, {50, 100, 150}, 250},
      {"divide by 16", 0x3, 100, 500, {160, 320, 480}, 88},
      {"divide by 128", 0xA, 10, 260, {128, 256}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fired_.clear();
    // The clock runs on from case to case, so expiry times are compared relative to this start.
    uint64_t start = machine_.clock().now();
    wrmsr(kX2TimerDivide, c.divide);
    wrmsr(kX2LvtTimer, (apic::kTimerPeriodic << 17) | 0xD1);
    // The count is written last because this write starts the timer with the divider and mode set
    // above.
    wrmsr(kX2TimerInitial, c.count);
    machine_.clock().advance(c.advance);
    std::vector<uint64_t> times;
    for (const Fire& f : fired_) {
      EXPECT_EQ(f.vector, 0xD1);
      times.push_back(f.time - start);
    }
    EXPECT_EQ(times, c.times);
    EXPECT_EQ(rdmsr(kX2TimerCurrent), c.currentAfter);
    wrmsr(kX2TimerInitial, 0);  // stops it
    machine_.clock().advance(10000);
    EXPECT_EQ(fired_.size(), c.times.size());
  }
}

TEST_F(ApicTimer, TscDeadlineFiresWhenTheTscPassesAndClearsItself) {
  wrmsr(kX2LvtTimer, (apic::kTimerTscDeadline << 17) | 0xC2);
  machine_.clock().advance(7);
  const uint64_t now = rdtsc();
  wrmsr(msr::kTscDeadline, now + 3000);  // 1 us at 3 GHz = 10 units
  wrmsr(kX2TimerInitial, 5);             // ignored in this mode
  machine_.clock().advance(9);
  EXPECT_TRUE(fired_.empty());
  EXPECT_EQ(rdmsr(msr::kTscDeadline), now + 3000);
  machine_.clock().advance(1);
  // Armed at 7 with 3000 ticks to go, at 300 ticks a unit, it is due at 17.
  EXPECT_EQ(fired_, (std::vector<Fire>{{0xC2, 17}}));
  EXPECT_EQ(rdmsr(msr::kTscDeadline), 0u);
  // A deadline in the past fires at once, as on a processor.
  wrmsr(msr::kTscDeadline, 1);
  // The write itself delivers the interrupt; the clock has not moved since.
  EXPECT_EQ(fired_.size(), 2u);
  EXPECT_EQ(rdmsr(msr::kTscDeadline), 0u);
  machine_.clock().advance(0);
  EXPECT_EQ(fired_.size(), 2u) << "and only once";
  // Writing 0 disarms.
  wrmsr(msr::kTscDeadline, rdtsc() + 30);
  wrmsr(msr::kTscDeadline, 0);
  machine_.clock().advance(100);
  EXPECT_EQ(fired_.size(), 2u);
}

TEST_F(ApicTimer, MaskedTimerExpiresWithoutInterruptAndModeChangeStopsIt) {
  wrmsr(kX2TimerDivide, 0xB);
  wrmsr(kX2LvtTimer, apic::kLvtMasked | 0xE0);
  wrmsr(kX2TimerInitial, 100);
  machine_.clock().advance(10);
  EXPECT_TRUE(fired_.empty());
  // The mask holds back only the interrupt: the 100 counts still run out after 10 units and are
  // counted as an expiry.
  EXPECT_EQ(machine_.cpu(0).apic().timerExpiries(), 1u);
  wrmsr(kX2LvtTimer, (apic::kTimerPeriodic << 17) | 0xE0);
  wrmsr(kX2TimerInitial, 100);
  machine_.clock().advance(5);
  wrmsr(kX2LvtTimer, 0xE0);  // back to one-shot: the running count stops
  machine_.clock().advance(100);
  EXPECT_TRUE(fired_.empty());
  // No timer is left in the clock, so the mode change cancelled the count and did not merely
  // silence it.
  EXPECT_EQ(machine_.clock().pendingTimers(), 0u);
}

// The same timer on a dedicated CPU reaches the handler in its IDT.
std::atomic<uint64_t> handlerTime{0};
std::atomic<int> handlerCount{0};
// The time is stored before the count goes up, because the test waits for the count and then reads
// the time.
void timerHandler(InterruptFrame* frame) {
  handlerTime = current()->clock().now();
  ++handlerCount;
  wrmsr(kX2Eoi, 0);
}

TEST(ApicTimerDedicated, ExpiryRunsTheHandlerOnTheDedicatedCpu) {
  Machine m(MachineConfig::standard(1, 1));
  static TestIdt idt;
  idt.set(0xF1, timerHandler);
  handlerCount = 0;
  m.cpu(1).runAndWait([] {
    useIdtAndX2Apic(idt);
    wrmsr(kX2TimerDivide, 0xB);
    wrmsr(kX2LvtTimer, 0xF1);
    wrmsr(kX2TimerInitial, 2000);  // 200 units
    enableInterrupts();
  });
  m.clock().advance(199);
  // An empty call makes CPU 1 run something after the advance, before the count is checked to be
  // still zero.
  m.cpu(1).runAndWait([] {});
  EXPECT_EQ(handlerCount.load(), 0);
  m.clock().advance(1);
  // The handler runs on the dedicated CPU's own thread, so advance may return before it has
  // finished.
  waitUntil([] { return handlerCount.load() == 1; });
  EXPECT_EQ(handlerTime.load(), 200u);
  m.cpu(1).runAndWait([] { disableInterrupts(); });
}

}  // namespace
}  // namespace machine
