/*
 * Drives simulated CPUs through masking, priority, interrupt messages, halting and APIC mode
 * changes, and checks which handlers run and when. Most tests post a job to a dedicated CPU, raise
 * vectors from inside it or from the test thread, and compare the order that recordingHandler left
 * in the shared log. That log and the shared handler table are set up again before each fixture
 * test, because single tests alter them. An empty runAndWait serves as a barrier: when it returns,
 * the job posted earlier is done and its results can be read.
 */
#include "machine/device_windows.h"
#include "machine/machine.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace machine {
namespace {

using namespace test;

// What the handlers saw; reset by each test.
struct Log {
  std::mutex lock;
  std::vector<uint32_t> vectors;
  std::vector<bool> interruptFlagInside;
  std::vector<uint64_t> times;
  // Whether recordingHandler ends the interrupt for this vector. A test clears an entry to keep
  // its vector in service.
  bool eoi[256];
  void reset() {
    std::lock_guard<std::mutex> guard(lock);
    vectors.clear();
    interruptFlagInside.clear();
    times.clear();
    for (bool& e : eoi) {
      e = true;
    }
  }
  // A simulated CPU reads with its interrupts masked: the handler takes the
  // same lock on that CPU, and an interrupt inside the copy would wait on it.
  std::vector<uint32_t> seen() {
    // currentCpu() is null on a plain host thread, which has no interrupts to mask. A CPU that
    // already had them disabled must not come out with them enabled.
    const bool unmask = currentCpu() != nullptr && interruptsEnabled();
    if (unmask) disableInterrupts();
    std::vector<uint32_t> copy;
    {
      // The guard's scope ends before interrupts are enabled again: one that was pending arrives
      // there, and its handler needs this lock.
      std::lock_guard<std::mutex> guard(lock);
      copy = vectors;
    }
    if (unmask) enableInterrupts();
    return copy;
  }
} log;

void recordingHandler(InterruptFrame* frame) {
  {
    std::lock_guard<std::mutex> guard(log.lock);
    log.vectors.push_back(frame->vector);
    log.interruptFlagInside.push_back(interruptsEnabled());
    log.times.push_back(current()->clock().now());
  }
  // An NMI does not go in service, so an EOI here would end some other interrupt.
  if (frame->vector != vectors::kNmi && log.eoi[frame->vector]) {
    LocalApic& apic = currentCpu()->apic();
    // The EOI has to go the way the APIC's mode allows: the x2APIC MSRs fault in xAPIC mode.
    if (apic.x2ApicMode()) {
      wrmsr(kX2Eoi, 0);
    } else {
      apic.writeRegister(apic::kEoi, 0);
    }
  }
}

TestIdt idt;

// The host thread tid is blocked in a system call (state S in its stat).
bool hostThreadSleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The thread's name stands in parentheses and may itself contain some, so the last one is
  // sought. The state follows after one space: in "12 (a) b) S 1" it is the S.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

class Interrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    log.reset();
    for (int v = 0; v < 256; ++v) {
      // Vector 0x40 stays without a gate for the test of undeliverable vectors. The others are set
      // for every test because one test puts its own handler at 0x50.
      if (v != 0x40) {
        idt.set(static_cast<uint8_t>(v), recordingHandler);
      }
    }
    // Runs as a job because the handler table and the APIC mode belong to the CPU that executes
    // the code.
    dedicated().runAndWait([] { useIdtAndX2Apic(idt); });
  }
  Cpu& dedicated() { return machine_.cpu(2); }
  Machine machine_{MachineConfig::standard(2, 1)};
};

enum class Mask { InterruptFlag, Cr8 };

// One way of masking, the vectors raised under it, and those expected to run before and after it
// is lifted, in order.
struct MaskCase {
  const char* name;
  Mask mask;
  uint8_t cr8;
  std::vector<uint8_t> raised;
  std::vector<uint32_t> whileMasked;
  std::vector<uint32_t> afterUnmask;
};

// The priority class of a vector is its upper four bits, and CR8 holds back classes up to its own
// value. With CR8 at 8, 0x95 and 0xF0 run at once while 0x8F, 0x85 and 0x31 wait. Held vectors
// then arrive highest first, whatever order they were raised in.
TEST_F(Interrupts, MaskedVectorsStayPendingAndArriveInPriorityOrder) {
  const MaskCase cases[] = {
      {"interrupt flag", Mask::InterruptFlag, 0, {0x31, 0xF3, 0x80, 0x52, 0xA1}, {},
       {0xF3, 0xA1, 0x80, 0x52, 0x31}},
      {"CR8 8 lets classes 9 and up through", Mask::Cr8, 8, {0x31, 0x95, 0x85, 0xF0, 0x8F},
       {0x95, 0xF0}, {0x8F, 0x85, 0x31}},
      {"CR8 15 holds everything", Mask::Cr8, 15, {0xFE, 0x20, 0xEE}, {}, {0xFE, 0xEE, 0x20}},
      {"CR8 14 passes only 0xF0 and up", Mask::Cr8, 14, {0xEF, 0xF0}, {0xF0}, {0xEF}},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.reset();
    std::vector<uint32_t> whileMasked;
    std::vector<bool> pendingWhileMasked;
    std::vector<uint32_t> afterUnmask;
    dedicated().runAndWait([&] {
      if (c.mask == Mask::InterruptFlag) {
        disableInterrupts();
      } else {
        writeCr8(c.cr8);
      }
      // In the CR8 cases interrupts stay enabled from here, so CR8 alone does the holding; the
      // flag case disables them again.
      enableInterrupts();
      if (c.mask == Mask::InterruptFlag) {
        disableInterrupts();
      }
      for (uint8_t v : c.raised) {
        wrmsr(kX2SelfIpi, v);  // a self-IPI: an unmasked one arrives before wrmsr returns
      }
      whileMasked = log.seen();
      for (uint8_t v : c.raised) {
        // A held vector must be recorded in the APIC, not merely absent from the log.
        pendingWhileMasked.push_back(currentCpu()->apic().pending(v));
      }
      if (c.mask == Mask::InterruptFlag) {
        enableInterrupts();
      } else {
        writeCr8(0);
      }
      afterUnmask = log.seen();
      // The log goes on growing, so the vectors already seen while masked are cut off the front.
      afterUnmask.erase(afterUnmask.begin(), afterUnmask.begin() + whileMasked.size());
    });
    EXPECT_EQ(whileMasked, c.whileMasked);
    EXPECT_EQ(afterUnmask, c.afterUnmask);
    for (size_t i = 0; i < c.raised.size(); ++i) {
      bool delivered = std::find(c.whileMasked.begin(), c.whileMasked.end(), c.raised[i]) !=
                       c.whileMasked.end();
      EXPECT_EQ(pendingWhileMasked[i], !delivered) << "vector " << int(c.raised[i]);
    }
    for (bool inside : log.interruptFlagInside) {
      EXPECT_FALSE(inside) << "handlers run with interrupts disabled";
    }
  }
}

TEST_F(Interrupts, VectorRaisedFromAnotherThreadWaitsForTheFlag) {
  std::atomic<bool> masked{false};
  std::atomic<bool> raised{false};
  std::vector<uint32_t> beforeEnable, afterEnable;
  dedicated().post([&] {
    disableInterrupts();
    masked = true;
    waitUntil([&] { return raised.load(); });
    // Waits for the pending bit too, so that an empty log means the vector was held and not that
    // it had yet to arrive.
    waitUntil([&] { return currentCpu()->apic().pending(0x77); });
    beforeEnable = log.seen();
    enableInterrupts();
    afterEnable = log.seen();
  });
  waitUntil([&] { return masked.load(); });
  dedicated().raiseInterrupt(0x77);
  raised = true;
  dedicated().runAndWait([] {});
  EXPECT_TRUE(beforeEnable.empty());
  EXPECT_EQ(afterEnable, (std::vector<uint32_t>{0x77}));
}

// The host's runtime keeps locks of its own (the heap's, the loader's) that
// the CPU's next handler or task may need: an interrupt that finds the CPU
// in such code waits until it is back in the machine's code.
TEST_F(Interrupts, AnInterruptWaitsUntilHostRuntimeCodeReturns) {
  // Nothing is in the pipe, so the job's read blocks inside the C library until the test writes a
  // byte.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::atomic<pid_t> tid{0};
  const uint64_t heldBefore = dedicated().stats().interruptsHeldInHostCode.load();
  dedicated().post([&] {
    enableInterrupts();
    // The kernel's thread id, which names the thread's directory under /proc.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    char byte;
    ASSERT_EQ(read(pipeEnds[0], &byte, 1), 1);  // the C library's read: the interrupt lands in it
    // Keeps interrupts enabled until the held vector has run; masking at once could leave it
    // pending.
    waitUntil([] { return !log.seen().empty(); });
    disableInterrupts();
  });
  // Raising the vector before the thread sleeps in read could catch it in the machine's own code,
  // where it would be taken at once.
  waitUntil([&] { return tid.load() != 0 && hostThreadSleeps(tid.load()); });
  dedicated().raiseInterrupt(0x77);
  // Bounded: without the hold the handler runs inside read and nothing is held.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dedicated().stats().interruptsHeldInHostCode.load() == heldBefore &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  EXPECT_GT(dedicated().stats().interruptsHeldInHostCode.load(), heldBefore);
  EXPECT_TRUE(log.seen().empty()) << "a handler ran inside the C library";
  // The byte lets read return, and the held interrupt can then be taken.
  ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
  dedicated().runAndWait([] {});
  EXPECT_EQ(log.seen(), (std::vector<uint32_t>{0x77}));
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

// A device model answers a register access on the accessing CPU's thread
// and may hold its own lock meanwhile: the access completes before the CPU
// takes an interrupt, as a bus access does.
TEST_F(Interrupts, AnInterruptWaitsUntilADeviceRegisterAccessReturns) {
  constexpr uint64_t kWindow = 0xD0F00000;
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  std::vector<uint32_t> seenInside;
  const uint64_t heldBefore = dedicated().stats().interruptsHeldInHostCode.load();
  auto token = DeviceWindows::claim(
      kWindow, 0x1000,
      [&](uint64_t, unsigned) -> uint64_t {
        // The model spins on an atomic and does not block in the C library, so it is the register
        // access itself that has to hold the interrupt back.
        inside = true;
        while (!leave.load()) {
          // the model's own code, no call into the C library
        }
        // Read just before the access ends: a handler that ran during the access would already be
        // in the log.
        seenInside = log.seen();
        return 0x1234;
      },
      [](uint64_t, unsigned, uint64_t) {});
  ASSERT_NE(token, 0u);
  void* registers = DeviceWindows::map(kWindow, 0x1000);
  ASSERT_NE(registers, nullptr);
  uint32_t value = 0;
  std::vector<uint32_t> afterRead;
  dedicated().post([&] {
    enableInterrupts();
    value = readRegister32(registers);
    afterRead = log.seen();
    disableInterrupts();
  });
  waitUntil([&] { return inside.load(); });
  dedicated().raiseInterrupt(0x77);
  // Bounded: the interrupt is either held or (wrongly) taken inside the access.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dedicated().stats().interruptsHeldInHostCode.load() == heldBefore &&
         log.seen().empty() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  // Set even when the wait above timed out, as the CPU would otherwise spin in the model forever
  // and the barrier would never return.
  leave = true;
  dedicated().runAndWait([] {});
  EXPECT_EQ(value, 0x1234u);
  EXPECT_TRUE(seenInside.empty()) << "a handler ran inside the device's register access";
  EXPECT_GT(dedicated().stats().interruptsHeldInHostCode.load(), heldBefore);
  EXPECT_EQ(afterRead, (std::vector<uint32_t>{0x77}));
  DeviceWindows::unmap(registers);
  // The callbacks refer to locals of this test, so the claim must not outlast it.
  DeviceWindows::release(token);
}

TEST_F(Interrupts, InServiceVectorHoldsItsClassUntilEoi) {
  // Leaves 0x61 in service after its handler has returned; reset() turns the EOI on again for the
  // next test.
  log.eoi[0x61] = false;
  std::vector<uint32_t> beforeEoi, afterEoi;
  bool inService = false;
  dedicated().runAndWait([&] {
    enableInterrupts();
    wrmsr(kX2SelfIpi, 0x61);
    wrmsr(kX2SelfIpi, 0x62);  // same class as the one in service
    // The handler of 0x71 sends its own EOI, which ends the highest vector in service, 0x71, and
    // leaves 0x61 where it was.
    wrmsr(kX2SelfIpi, 0x71);  // a higher class gets through
    beforeEoi = log.seen();
    inService = currentCpu()->apic().inService(0x61);
    // This EOI ends 0x61, and the waiting 0x62 runs before the log is read again.
    wrmsr(kX2Eoi, 0);
    afterEoi = log.seen();
    disableInterrupts();
  });
  EXPECT_EQ(beforeEoi, (std::vector<uint32_t>{0x61, 0x71}));
  EXPECT_TRUE(inService);
  EXPECT_EQ(afterEoi, (std::vector<uint32_t>{0x61, 0x71, 0x62}));
}

// Starts at -1 so that a handler that never ran is not mistaken for one that saw an empty log.
std::atomic<int> nestedSeenInside{-1};
void enablingHandler(InterruptFrame* frame) {
  // With 0x50 already ended and interrupts enabled, neither priority nor the flag holds 0x90 back;
  // what remains is the rule that handlers do not nest. This handler does not log itself, so the
  // log shows 0x90 alone.
  wrmsr(kX2Eoi, 0);
  enableInterrupts();
  wrmsr(kX2SelfIpi, 0x90);  // a higher class, and interrupts are enabled
  nestedSeenInside = static_cast<int>(log.seen().size());
  disableInterrupts();
}

TEST_F(Interrupts, HandlersDoNotNestAndWhatTheyUnmaskFollowsThem) {
  // Replaces the recording handler until the next SetUp puts it back.
  idt.set(0x50, enablingHandler);
  std::vector<uint32_t> seen;
  dedicated().runAndWait([&] {
    enableInterrupts();
    wrmsr(kX2SelfIpi, 0x50);
    seen = log.seen();
    disableInterrupts();
  });
  EXPECT_EQ(nestedSeenInside.load(), 0) << "0x90 did not run inside the handler of 0x50";
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x90})) << "but right after it";
}

TEST_F(Interrupts, NmiIgnoresTheInterruptFlag) {
  std::vector<uint32_t> seen;
  dedicated().runAndWait([&] {
    disableInterrupts();
    // Bits 8 to 10 give the delivery mode, 4 for NMI, and 1 in bits 18 and 19 addresses the sender
    // itself.
    wrmsr(kX2Icr, (4u << 8) | (1u << 18));  // NMI to self
    seen = log.seen();
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{vectors::kNmi}));
}

TEST_F(Interrupts, VectorWithoutGateIsDroppedAndIllegalVectorsAreErrors) {
  std::vector<uint32_t> seen;
  uint64_t esr = 0;
  dedicated().runAndWait([&] {
    enableInterrupts();
    wrmsr(kX2SelfIpi, 0x40);  // no gate
    // Of the same class as 0x40, so it can arrive only if the dropped vector did not stay in
    // service.
    wrmsr(kX2SelfIpi, 0x41);
    wrmsr(kX2SelfIpi, 0x05);  // below 16
    // The error register has to be written before it is read: the write makes the errors collected
    // so far visible.
    wrmsr(kX2Esr, 0);
    esr = rdmsr(kX2Esr);
    seen = log.seen();
    disableInterrupts();
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x41}));
  EXPECT_EQ(dedicated().stats().undeliverable.load(), 1u);
  EXPECT_FALSE(dedicated().apic().inService(0x40));
  EXPECT_EQ(esr, 0x40u) << "received illegal vector";
}

TEST_F(Interrupts, IpisReachTheirTargets) {
  std::mutex lock;
  std::vector<std::pair<uint32_t, uint8_t>> windowsSeen;
  std::vector<std::tuple<uint32_t, bool, uint8_t>> startups;
  // CPUs 0 and 1 have no thread of their own to run handlers on, so a vector for them is reported
  // to this hook. The dedicated CPU 2 takes its own through its handler table.
  machine_.setWindowsInterruptHook([&](Cpu& cpu, uint8_t vector) {
    std::lock_guard<std::mutex> guard(lock);
    windowsSeen.push_back({cpu.index(), vector});
  });
  machine_.setStartupHook([&](Cpu& cpu, bool init, uint8_t vector) {
    std::lock_guard<std::mutex> guard(lock);
    startups.push_back({cpu.index(), init, vector});
  });
  std::atomic<bool> ready{false};
  dedicated().post([&] {
    enableInterrupts();
    ready = true;
    // Keeps CPU 2 ready until both fixed vectors have come; a third would show up in the final
    // comparison.
    waitUntil([] { return log.seen().size() == 2; });
    disableInterrupts();
  });
  waitUntil([&] { return ready.load(); });
  {
    // The thread acts as CPU 0 for this block, which makes CPU 0 the sender that "all but self"
    // leaves out.
    ThreadAttachment on(0);
    // In x2APIC mode the destination is the upper half of the 64-bit ICR, so one write both
    // addresses and sends.
    const uint64_t dedicatedId = static_cast<uint64_t>(dedicated().apicId()) << 32;
    wrmsr(kX2Icr, dedicatedId | 0xE1);                   // fixed, physical destination
    wrmsr(kX2Icr, (3u << 18) | 0xD2);                    // all but self
    wrmsr(kX2Icr, dedicatedId | 0xC500);                 // INIT assert
    wrmsr(kX2Icr, dedicatedId | 0x8500);                 // INIT de-assert: no effect
    wrmsr(kX2Icr, dedicatedId | (6u << 8) | 0x9A);       // start-up, page 0x9A000
    EXPECT_EQ(rdmsr(kX2Icr) & (1u << 12), 0u) << "delivery status is idle at once";
  }
  dedicated().runAndWait([] {});
  std::vector<uint32_t> seen = log.seen();
  // 0xD2 and 0xE1 may be taken in either order depending on when CPU 2 sees them, so they are
  // sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint32_t>{0xD2, 0xE1}));
  EXPECT_EQ(windowsSeen, (std::vector<std::pair<uint32_t, uint8_t>>{{1, 0xD2}}));
  EXPECT_EQ(startups, (std::vector<std::tuple<uint32_t, bool, uint8_t>>{{2, true, 0}, {2, false, 0x9A}}));
  // Two INIT messages were sent, but the de-assert does not count.
  EXPECT_EQ(dedicated().stats().initIpis.load(), 1u);
  EXPECT_EQ(dedicated().stats().lastStartupVector.load(), 0x9Au);
}

TEST_F(Interrupts, HaltSleepsUntilAnInterruptAndReturnsAfterItsHandler) {
  std::atomic<bool> halting{false};
  std::vector<uint32_t> afterHalt;
  dedicated().post([&] {
    enableInterrupts();
    halting = true;
    halt();
    // Holds 0x99 already, since halt() returns only after the handler has finished.
    afterHalt = log.seen();
    disableInterrupts();
  });
  waitUntil([&] { return halting.load(); });
  dedicated().raiseInterrupt(0x99);
  dedicated().runAndWait([] {});
  EXPECT_EQ(afterHalt, (std::vector<uint32_t>{0x99}));
}

TEST(InterruptsMachine, XApicRegisterWindowSendsPhysicalAndLogicalIpis) {
  MachineConfig config = MachineConfig::standard(1, 2);
  config.x2Apic = false;
  // Ids that differ from the CPU numbers show that a physical destination is matched against the
  // APIC id and not the index.
  config.cpus[1].apicId = 5;
  config.cpus[2].apicId = 6;
  Machine m(config);
  log.reset();
  static TestIdt xidt;
  for (int v = 32; v < 256; ++v) {
    xidt.set(static_cast<uint8_t>(v), recordingHandler);
  }
  for (uint32_t cpu : {1u, 2u}) {
    m.cpu(cpu).runAndWait([cpu] {
      loadIdtr(xidt.reg());
      LocalApic& apic = currentCpu()->apic();
      // The APIC has to be enabled by software before it takes fixed interrupts; 0xFF is its
      // spurious vector.
      apic.writeRegister(apic::kSvr, apic::kSvrEnable | 0xFF);
      // CPU 1 gets bit 25 and CPU 2 bit 26, which are 0x02 and 0x04 in the logical id byte.
      apic.writeRegister(apic::kLdr, 1u << (24 + cpu));  // flat model: one bit per CPU
      enableInterrupts();
    });
  }
  // xAPIC mode: the x2APIC MSRs fault, the register window answers.
  ThreadAttachment on(0);
  EXPECT_THROW(rdmsr(0x802), ProcessorFault);
  LocalApic& apic = m.cpu(0).apic();
  EXPECT_EQ(m.cpu(1).apic().readRegister(apic::kId), 5u << 24);
  EXPECT_EQ(apic.readRegister(apic::kVersion) & 0xFF, 0x15u);
  // The destination must be in place first, because the write to the low half sends the message.
  apic.writeRegister(apic::kIcrHigh, 6u << 24);
  apic.writeRegister(apic::kIcrLow, 0x66);  // fixed, physical: CPU 2
  // Waits for the first message to be handled before the next goes out, which keeps the log counts
  // exact.
  waitUntil([] { return log.seen().size() == 1; });
  // The same value as before with another meaning: as a physical id 6 is CPU 2 alone, as a logical
  // mask 0x02 | 0x04 it is CPUs 1 and 2. Bit 11 of the low half makes the difference.
  apic.writeRegister(apic::kIcrHigh, 0x06u << 24);
  apic.writeRegister(apic::kIcrLow, (1u << 11) | 0x77);  // logical: CPUs 1 and 2
  waitUntil([] { return log.seen().size() == 3; });
  m.cpu(1).runAndWait([] { disableInterrupts(); });
  m.cpu(2).runAndWait([] { disableInterrupts(); });
  std::vector<uint32_t> seen = log.seen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x66, 0x77, 0x77}));
  EXPECT_EQ(m.cpu(1).stats().interruptsDelivered.load(), 1u);
  EXPECT_EQ(m.cpu(2).stats().interruptsDelivered.load(), 2u);
}

TEST(InterruptsMachine, ApicBaseModeTransitions) {
  MachineConfig config = MachineConfig::standard(1, 1);
  Machine m(config);
  Cpu& cpu = m.cpu(1);  // starts in xAPIC mode
  using namespace msr;
  struct Step {
    const char* name;
    uint64_t value;
    bool accepted;
    bool x2;
  };
  // The order matters, as each step starts from the mode the one before it left. A refused write
  // changes nothing, so x2 then repeats the earlier mode. The way from x2APIC back to xAPIC leads
  // through the disabled state.
  const Step steps[] = {
      {"x2APIC without global enable", kApicBaseDefault | kApicBaseX2Apic, false, false},
      {"xAPIC to x2APIC", kApicBaseDefault | kApicBaseEnable | kApicBaseX2Apic, true, true},
      {"x2APIC straight back to xAPIC", kApicBaseDefault | kApicBaseEnable, false, true},
      {"reserved bit", kApicBaseDefault | kApicBaseEnable | kApicBaseX2Apic | 1, false, true},
      {"disable", kApicBaseDefault, true, false},
      {"xAPIC again", kApicBaseDefault | kApicBaseEnable, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(cpu.writeMsr(kApicBase, step.value), step.accepted);
    EXPECT_EQ(cpu.apic().x2ApicMode(), step.x2);
  }
  uint64_t base = 0;
  ASSERT_TRUE(cpu.readMsr(kApicBase, base));
  EXPECT_EQ(base, kApicBaseDefault | kApicBaseEnable) << "no BSP bit on CPU 1";
  // The inner call throws inside the job, and the exception reaches the thread that waits in the
  // outer one.
  EXPECT_THROW(cpu.runAndWait([&] { cpu.runAndWait([] {}); }), std::logic_error)
      << "a CPU waiting for its own job would never return";
}

TEST(InterruptsMachine, ProcessorWithoutX2ApicRefusesIt) {
  MachineConfig config = MachineConfig::standard(1, 0);
  config.cpuid = CpuidProfile::amdZen();
  Machine m(config);
  EXPECT_FALSE(m.cpu(0).apic().x2ApicMode()) << "x2APIC is asked for but the profile lacks it";
  // Switching by hand is refused too, so the CPU stays in xAPIC mode.
  EXPECT_FALSE(m.cpu(0).writeMsr(
      msr::kApicBase, msr::kApicBaseDefault | msr::kApicBaseEnable | msr::kApicBaseX2Apic));
}

TEST(InterruptsMachine, CpuHaltedWithInterruptsDisabledStopsWithTheMachine) {
  Machine m(MachineConfig::standard(1, 1));
  std::atomic<bool> halting{false};
  m.cpu(1).post([&] {
    disableInterrupts();
    halting = true;
    halt();
    ADD_FAILURE() << "a CPU halted with interrupts disabled never continues";
  });
  waitUntil([&] { return halting.load(); });
  // Neither wakes the CPU nor gets lost: halt() must go on waiting until the machine is destroyed.
  m.cpu(1).raiseInterrupt(0x80);  // masked: stays pending
  EXPECT_TRUE(m.cpu(1).apic().pending(0x80));
}  // the destructor must not hang

}  // namespace
}  // namespace machine
