// The paravirtual forms of CLI, STI and CR0 accesses: the same effect on the
// CPU as the trapping instructions, with nothing emulated, and an STI that
// still delivers what arrived while the flag was clear.
#include "machine/machine.h"
#include "machine/thread_state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

extern "C" {
// The calls act on the CPU the calling thread belongs to, so the tests make them only under a
// ThreadAttachment or inside work posted to a CPU.
void pvCli();
void pvSti();
uint64_t pvReadCr0();
void pvWriteCr0(uint64_t value);
// Only the addresses of these two symbols matter: they bound the template's code bytes, and their
// difference is the length to copy.
extern const uint8_t pvCopiedTemplate[];
extern const uint8_t pvCopiedTemplateEnd[];
}

namespace machine {
namespace {

using namespace test;

// Atomic because the handler increments it on the dedicated CPU's thread while the test thread
// resets it between rounds.
std::atomic<int> delivered{0};

void countingHandler(InterruptFrame*) {
  ++delivered;
  // Without this end of interrupt the vector would stay in service, and the local APIC would hold
  // back the next 0x61, so the second round would see no delivery.
  wrmsr(kX2Eoi, 0);
}

TestIdt idt;

TEST(Paravirtual, FlagAndCr0OfAWindowsThreadWithoutEmulation) {
  if (!MACHINE_PARAVIRTUAL) GTEST_SKIP() << "built with the trapping forms";
  Machine machine(MachineConfig::standard(1, 1));
  ThreadAttachment on(0);
  // The baseline is taken before readCr0 and compared after writeCr0, so the plain helpers must
  // leave the count unchanged as well.
  const uint64_t emulated = machine.cpu(0).stats().emulatedInstructions.load();
  pvCli();
  EXPECT_FALSE(interruptsEnabled());
  pvSti();
  EXPECT_TRUE(interruptsEnabled());
  const uint64_t cr0 = readCr0();
  EXPECT_EQ(pvReadCr0(), cr0);
  pvWriteCr0(cr0 | cr::kCr0Ts);
  EXPECT_EQ(machine.cpu(0).cr0(), cr0 | cr::kCr0Ts);
  EXPECT_EQ(pvReadCr0(), cr0 | cr::kCr0Ts);
  writeCr0(cr0);
  EXPECT_EQ(machine.cpu(0).stats().emulatedInstructions.load(), emulated);
}

// Template code runs from a copy: its forms find the thread's machine state
// through machine_threadStateOffset, the same offset on every thread.
TEST(Paravirtual, ACopiedTemplateReachesTheStateOfTheThreadItRunsOn) {
  if (!MACHINE_PARAVIRTUAL) GTEST_SKIP() << "built with the trapping forms";
  Machine machine(MachineConfig::standard(2, 0));
  const size_t length = size_t(pvCopiedTemplateEnd - pvCopiedTemplate);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* copy = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(copy, MAP_FAILED);
  std::memcpy(copy, pvCopiedTemplate, length);
  // The page turns executable only after the copy is written, and loses write access in the same
  // step; a memcpy after this would fault.
  ASSERT_EQ(mprotect(copy, page, PROT_READ | PROT_EXEC), 0);
  auto run = reinterpret_cast<uint64_t (*)(uint64_t)>(copy);
  for (int cpu : {0, 1}) {
    SCOPED_TRACE(cpu);
    // Each CPU gets a fresh thread, joined before the next starts, so the captured references stay
    // valid and the two rounds never overlap.
    std::thread([&] {
      ThreadAttachment on(cpu);
      const uint64_t emulated = machine.cpu(cpu).stats().emulatedInstructions.load();
      const uint64_t cr0 = readCr0();
      EXPECT_EQ(run(cr0 | cr::kCr0Ts), cr0 | cr::kCr0Ts);
      EXPECT_EQ(machine.cpu(cpu).cr0(), cr0 | cr::kCr0Ts) << "this thread's CPU";
      EXPECT_EQ(machine.cpu(1 - cpu).cr0() & cr::kCr0Ts, 0u) << "not the other one";
      EXPECT_TRUE(interruptsEnabled());
      // The restore matters to the next round: with cpu 1 running, the check on 1 - cpu expects TS
      // clear on CPU 0.
      writeCr0(cr0);
      EXPECT_EQ(machine.cpu(cpu).stats().emulatedInstructions.load(), emulated);
    }).join();
  }
  munmap(copy, page);
}

// Where the request comes from, while the dedicated CPU's flag is clear.
enum class Source { SelfIpi, OtherThread };

TEST(Paravirtual, StiDeliversWhatArrivedWhileTheFlagWasClear) {
  if (!MACHINE_PARAVIRTUAL) GTEST_SKIP() << "built with the trapping forms";
  Machine machine(MachineConfig::standard(1, 1));
  Cpu& cpu = machine.cpu(1);
  idt.set(0x61, countingHandler);
  // Run on the CPU itself, since loading an IDT affects only the processor that executes it.
  cpu.runAndWait([] { useIdtAndX2Apic(idt); });
  for (Source source : {Source::SelfIpi, Source::OtherThread}) {
    SCOPED_TRACE(source == Source::SelfIpi ? "self-IPI" : "raised by another thread");
    delivered = 0;
    std::atomic<bool> masked{false}, raised{false};
    int beforeSti = -1, afterSti = -1, afterQuietSti = -1;
    uint64_t stiEmulated = 0, quietEmulated = 0;
    // Posted without waiting: in the OtherThread round this work blocks until raised is set, which
    // the test thread does further down, so runAndWait here would deadlock.
    cpu.post([&] {
      pvCli();
      masked = true;
      if (source == Source::SelfIpi) {
        wrmsr(kX2SelfIpi, 0x61);
      } else {
        waitUntil([&] { return raised.load(); });
      }
      // The request's signal lands on one of these yields.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // The time limit turns a request that never arrives into failed expectations instead of a
      // hang.
      while (detail::threadState().interruptRequested == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
      beforeSti = delivered;
      uint64_t emulated = currentCpu()->stats().emulatedInstructions.load();
      // With a request pending the STI must take the trapping path once, so the count grows by 1
      // and delivered goes from 0 to 1 before the next line reads it.
      pvSti();
      afterSti = delivered;
      stiEmulated = currentCpu()->stats().emulatedInstructions.load() - emulated;
      // Nothing is pending now: the flag goes off and on without a trap.
      emulated = currentCpu()->stats().emulatedInstructions.load();
      pvCli();
      pvSti();
      afterQuietSti = delivered;
      quietEmulated = currentCpu()->stats().emulatedInstructions.load() - emulated;
    });
    waitUntil([&] { return masked.load(); });
    // Raised only after masked is seen; earlier, the flag could still be set and the interrupt
    // would be delivered before the STI under test.
    if (source == Source::OtherThread) cpu.raiseInterrupt(0x61);
    raised = true;
    // Empty work queued behind the posted one: once it has run, the locals captured by reference
    // are final and can be checked here.
    cpu.runAndWait([] {});
    EXPECT_EQ(beforeSti, 0) << "the clear flag holds the interrupt back";
    EXPECT_EQ(afterSti, 1) << "the STI delivers it";
    EXPECT_EQ(stiEmulated, 1u) << "through the emulated STI";
    EXPECT_EQ(afterQuietSti, 1);
    EXPECT_EQ(quietEmulated, 0u);
  }
}

TEST(GuardedCopy, FaultsBecomeAFailedCopyOnAnyThread) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Two pages: readable and writable, then nothing.
  auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  auto* readOnly = static_cast<uint8_t*>(mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(readOnly, MAP_FAILED);
  // A file mapping past the file's end: SIGBUS, not SIGSEGV.
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  // The temporary file is empty, so even the first byte of this mapping lies past its end,
  // although mmap itself succeeds.
  auto* beyondEnd = static_cast<uint8_t*>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(file), 0));
  ASSERT_NE(beyondEnd, MAP_FAILED);
  std::memset(pages, 0x5A, page);
  uint8_t buffer[64] = {};
  struct Case {
    const char* what;
    void* destination;
    const void* source;
    size_t length;
    bool copied;
  };
  // A copy that faults partway fails as a whole: 16 bytes from page - 8 have 8 readable bytes and
  // 8 in the closed page, and the expected result is false. A zero length succeeds even with a
  // null source, as nothing is touched.
  const Case cases[] = {
      {"read within the page", buffer, pages + page - sizeof buffer, sizeof buffer, true},
      {"read across into no access", buffer, pages + page - 8, 16, false},
      {"write into no access", pages + page, buffer, 1, false},
      {"write into a read-only page", readOnly, buffer, 1, false},
      {"read past a file's end", buffer, beyondEnd, 1, false},
      {"null page", buffer, reinterpret_cast<const void*>(0x10), 1, false},
      {"nothing to copy", buffer, nullptr, 0, true},
  };
  auto runAll = [&] {
    for (const Case& c : cases) EXPECT_EQ(copyGuarded(c.destination, c.source, c.length), c.copied) << c.what;
  };
  runAll();  // on no CPU, no machine
  {
    Machine machine(MachineConfig::standard(1, 1));
    ThreadAttachment on(0);
    runAll();
    // The same cases again on the dedicated CPU's own thread, after the attached one; waiting
    // keeps the captured cases and buffer alive and unshared.
    machine.cpu(1).runAndWait(runAll);
  }
  // The buffer began as zeros and the filled page holds only 0x5A, so this shows that a copy
  // reported as done really moved bytes.
  EXPECT_EQ(buffer[0], 0x5A);
  munmap(beyondEnd, page);
  fclose(file);
  munmap(readOnly, page);
  munmap(pages, 2 * page);
}

}  // namespace
}  // namespace machine
