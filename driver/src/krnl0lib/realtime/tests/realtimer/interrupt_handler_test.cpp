// Device interrupts on a dedicated CPU through the switching interrupt
// handler: a PCI function's message interrupt wakes a task that preempts
// the running one straight from the interrupt's exit (the virtual clock
// never moves, so no timer tick can be the reason); a handler that answers
// false leaves the interrupted task running; the table entry is installed
// once per vector and refused when another handler holds it; event-trace
// records mark the interrupt while tracing is on; the log shows installs
// and the vectors nothing should raise.
#include "../core/realtime_fixture.h"

#include "../clock/set_clock_fixture.h"

#include "../../../frame/tests/log/ringreader.h"
#include "krnl0lib/realtime/interrupthandler.h"
#include "kernel/faulthandler.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/msgsink.h"
#include "machine/pci.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace QXC {
namespace {

constexpr int32_t kVector = 0x60;

// A PCI function whose single MSI message goes to one processor's vector.
class MsiDevice {
 public:
  MsiDevice(machine::Machine& m, uint32_t apicId, uint8_t vector) : model_(m.pci(), m.ports(), spec()) {
    const uint32_t cap = model_.msiCapability();
    model_.writeConfig(cap + 4, 4, 0xFEE00000u | apicId << 12);
    model_.writeConfig(cap + 8, 4, 0);
    model_.writeConfig(cap + 12, 2, vector);
    model_.writeConfig(cap + 2, 2, machine::pci::kMsiEnable);
  }
  bool raise() { return model_.signalMsi(0); }

 private:
  static machine::PciDeviceSpec spec() {
    machine::PciDeviceSpec s;
    s.device = 9;
    s.deviceId = 0x1009;
    s.msiVectors = 1;
    return s;
  }
  machine::PciFunctionModel model_;
};

// The device driver's interrupt routine: readies the waiting task and
// answers whether the CPU must select.
struct Driver {
  Task* waiting = nullptr;
  bool answer = true;
  std::atomic<int> calls{0};
  std::atomic<int> level{-1};
  bool onInterrupt() {
    level = _executionLevel();
    if (waiting != nullptr) waiting->trigger();
    ++calls;
    return answer;
  }
  _Delegate<bool()> closure() { return _Delegate<bool()>(this, &Driver::onInterrupt); }
};

class InterruptHandlerTest : public RealTimeFixture {
 protected:
  _Ptr<InterruptHandler> handler(const _Delegate<bool()>& closure, int32_t vector = kVector) {
    _Ptr<InterruptHandler> h(new InterruptHandler(dispatcher(kCpuA), vector));
    EXPECT_EQ(h->install(closure), 0);
    return h;
  }
  machine::IdtGate gate(int32_t vector) { return idts_[kCpuA][vector]; }
};

TEST_F(InterruptHandlerTest, MessageInterruptSwitchesToTheReadiedTaskOnlyWhenTheHandlerAsks) {
  struct Case {
    const char* name;
    bool answer;
  };
  for (const Case& c : {Case{"handler asks for a selection", true}, Case{"handler answers false", false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> spins{0};
    std::atomic<bool> release{false};
    std::atomic<bool> highRan{false};
    std::atomic<bool> lowBusyWhenHighRan{false};
    RealTimeTask* low = task(10, [&] {
      while (!release.load(std::memory_order_acquire)) spins.fetch_add(1, std::memory_order_relaxed);
    });
    RealTimeTask* high = task(200, [&] {
      lowBusyWhenHighRan = !release.load();
      highRan = true;
    });
    Driver driver;
    driver.waiting = high;
    driver.answer = c.answer;
    _Ptr<InterruptHandler> h = handler(driver.closure());
    MsiDevice device(*machine_, machine_->cpu(kCpuA).apicId(), uint8_t(kVector));
    const int64_t start = now();

    low->trigger();
    ASSERT_TRUE(eventually([&] { return spins.load() > 0; }));
    const uint64_t switchesBefore = dispatcher(kCpuA)->interruptSwitches;
    ASSERT_TRUE(device.raise());
    ASSERT_TRUE(eventually([&] { return driver.calls.load() == 1; }));
    if (c.answer) {
      ASSERT_TRUE(eventually([&] { return highRan.load(); }));
      EXPECT_TRUE(lowBusyWhenHighRan) << "the busy task was preempted";
      EXPECT_GT(dispatcher(kCpuA)->interruptSwitches, switchesBefore);
    } else {
      // The busy task goes on after the interrupt without the readied one.
      const uint64_t after = spins.load();
      ASSERT_TRUE(eventually([&] { return spins.load() > after + 100000; }));
      EXPECT_FALSE(highRan.load());
      EXPECT_EQ(dispatcher(kCpuA)->interruptSwitches, switchesBefore);
      // The next selection runs it.
      dispatcher(kCpuA)->_sendReschedule();
      ASSERT_TRUE(eventually([&] { return highRan.load(); }));
    }
    EXPECT_EQ(driver.level.load(), kLevelDispatcher);
    EXPECT_NE(h->entry.interruptedRip, 0u);
    EXPECT_EQ(now(), start) << "no time passed: no timer tick took part";
    release = true;
    ASSERT_TRUE(idle(kCpuA));
  }
}

TEST_F(InterruptHandlerTest, SecondInstallKeepsTheEntryAndTheFirstClosure) {
  Driver first, second;
  _Ptr<InterruptHandler> h = handler(first.closure());
  const machine::IdtGate installed = gate(kVector);
  EXPECT_NE(machine::gateOffset(installed), 0u);
  EXPECT_EQ(h->install(second.closure()), 0);
  EXPECT_EQ(std::memcmp(&installed, &idts_[kCpuA][kVector], sizeof installed), 0);
  machine_->cpu(kCpuA).raiseInterrupt(kVector);
  ASSERT_TRUE(eventually([&] { return first.calls.load() == 1; }));
  EXPECT_EQ(second.calls.load(), 0);
  h->uninstall();
  EXPECT_EQ(machine::gateOffset(gate(kVector)), 0u) << "the previous entry is back";
  EXPECT_EQ(h->entry.installed, 0);
}

TEST_F(InterruptHandlerTest, AnEntryHeldByAnotherHandlerIsRefused) {
  Driver holder, late;
  _Ptr<InterruptHandler> h = handler(holder.closure());
  _Ptr<InterruptHandler> other(new InterruptHandler(dispatcher(kCpuA), kVector));
  ReportedErrors::clear();
  EXPECT_EQ(other->install(late.closure()), 0x13010000);
  EXPECT_TRUE(reportedText(0x13010000, "Failed to set interrupt vector in IDT"));
  EXPECT_EQ(other->entry.installed, 0);
  other = nullptr;
  machine_->cpu(kCpuA).raiseInterrupt(kVector);
  ASSERT_TRUE(eventually([&] { return holder.calls.load() == 1; }));
  EXPECT_EQ(late.calls.load(), 0);
}

TEST_F(InterruptHandlerTest, DeletingAHandlerWaitsUntilItsProcessorHasLeftTheRoutine) {
  struct Blocking {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    bool run() {
      inside = true;
      while (!release.load()) {
      }
      return false;
    }
  } routine;
  _Ptr<InterruptHandler> h = handler(_Delegate<bool()>(&routine, &Blocking::run));
  machine_->cpu(kCpuA).raiseInterrupt(kVector);
  ASSERT_TRUE(eventually([&] { return routine.inside.load(); }));
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    machine::attachCurrentThread(0);
    h = nullptr;
    deleted = true;
    machine::detachCurrentThread();
  });
  // While the processor is in the routine the entry's copy must stay: the
  // routine returns into it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(deleted.load()) << "the entry was freed under the running routine";
  routine.release = true;
  deleter.join();
  EXPECT_TRUE(deleted.load());
  EXPECT_EQ(machine::gateOffset(gate(kVector)), 0u) << "the previous entry is back";
  ASSERT_TRUE(idle(kCpuA));
}

TEST_F(InterruptHandlerTest, TracingMarksTheInterruptAndWhatRunsAfterIt) {
  ParcelRecord records[16] = {};
  ParcelRing ring{0, 0, records, 4};
  // A master at 1 GHz: the records carry its raw reading, which the capture
  // converts to 100 ns units (once) before delivery.
  Clocks clocks(nullptr, nullptr, nullptr, nullptr);
  SetClock master(0, 1'000'000'000);
  master.value = 98765400;
  clocks.master = &master;
  Clocks::_instance = &clocks;
  _parcelRing = &ring;
  Driver driver;
  driver.answer = false;
  _Ptr<InterruptHandler> h = handler(driver.closure());
  machine_->cpu(kCpuA).raiseInterrupt(kVector);
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&records[1].head, __ATOMIC_ACQUIRE) != 0; }));
  const uint32_t cpu = uint32_t(kCpuA) << 16;
  EXPECT_EQ(records[0].head, 8u | cpu) << "interrupt entry";
  EXPECT_EQ(records[1].head, 10u | cpu) << "the idle context runs on";
  EXPECT_EQ(records[0].value, 0u);
  EXPECT_EQ(records[1].value, 0u);
  EXPECT_EQ(records[0].timestamp, 98765400u);
  EXPECT_EQ(records[1].timestamp, 98765400u);
  EXPECT_EQ(ring.writeCounter, 2u);
  _parcelRing = nullptr;
  Clocks::_instance = nullptr;
  clocks.master = nullptr;
}

TEST_F(InterruptHandlerTest, InstallsAndUnexpectedInterruptsAreLogged) {
  // Every message id into a ring the test reads.
  _resetLog();
  static uint8_t mask[kLogMaskBytes];
  std::memset(mask, 0xFF, sizeof mask);
  _logState.currentMask = mask;
  std::unique_ptr<RingMsgSink> sink(new RingMsgSink(RingMsgSink::kMinimumSize));
  _logState.sink = sink.get();
  const auto logged = [&](const char* text) {
    int found = 0;
    for (const std::vector<uint8_t>& entry : ringreader::read(sink->ring()).entries)
      found += memmem(entry.data(), entry.size(), text, std::strlen(text)) != nullptr;
    return found;
  };
  Driver driver;
  _Ptr<InterruptHandler> h = handler(driver.closure());
  EXPECT_EQ(h->install(driver.closure()), 0);
  h->uninstall();
  DefaultInterruptHandler unexpected(dispatcher(kCpuA), 100);
  ASSERT_EQ(unexpected.activate(), 0);
  machine_->cpu(kCpuA).raiseInterrupt(100);
  // Counted before it is logged.
  ASSERT_TRUE(eventually([&] { return logged("Unexpected interrupt 100 on CPU 1") == 1; }));
  EXPECT_EQ(unexpected.unexpected, 1);
  unexpected.deactivate();
  EXPECT_EQ(logged("InterruptHandler::install; cpu=1, vector=00000060"), 1) << "a second install writes nothing";
  EXPECT_EQ(logged("InterruptHandler::uninstall; cpu=1, vector=00000060"), 1);
  _resetLog();
}

}  // namespace
}  // namespace QXC
