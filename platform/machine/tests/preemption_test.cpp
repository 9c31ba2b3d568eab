/*
 * Verifies that register contents survive preemption by switching two busy loops on one CPU at
 * every timer interrupt. Loop A is a job posted to CPU 1; loop B has its own stack and is created
 * inside the first interrupt. The handler swaps them by rewriting the interrupt frame, while the
 * test thread advances a virtual clock, counts switches and ends the loops in a fixed order. The
 * two sides communicate through one global Switcher, which must outlive the timer.
 */
#include "machine/machine.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/mman.h>
#include <thread>
#include <x86intrin.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern "C" {
struct RegisterLoopControl {
  volatile uint64_t stop;
  uint64_t iterations;
};
int machine_test_register_loop_avx(const uint64_t* values, RegisterLoopControl* control);
int machine_test_register_loop_sse(const uint64_t* values, RegisterLoopControl* control);
}

namespace machine {
namespace {

using namespace test;

constexpr uint8_t kTimerVector = 0xF4;
constexpr size_t kStackSize = 256 * 1024;
constexpr uint64_t kSwitches = 10000;

bool hostHasAvx() {
  unsigned eax, ebx, ecx, edx;
  __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
  // Bit 28 reports AVX and bit 27 that the operating system has enabled XSAVE; without the second,
  // AVX instructions fault even on a capable CPU.
  return (ecx & (1u << 28)) && (ecx & (1u << 27));
}

// Two busy loops, A (the job that the CPU runs) and B (a context created by
// the first timer interrupt), swapped by every timer interrupt.
struct Switcher {
  SavedContext contexts[2];
  std::atomic<int> running{0};
  bool started = false;
  std::atomic<bool> onlyA{false};
  std::atomic<uint64_t> switches{0};
  void* stackB = nullptr;
  bool avx = true;
  alignas(32) uint64_t patterns[2][15 + 60];
  RegisterLoopControl control[2];
  // Holds -1 until the loop ends, then 0 for intact registers or a positive value for a changed
  // one.
  std::atomic<int> result[2];
  std::atomic<bool> doneB{false};
};
Switcher* sw;

int runLoop(int which) {
  return sw->avx ? machine_test_register_loop_avx(sw->patterns[which], &sw->control[which])
                 : machine_test_register_loop_sse(sw->patterns[which], &sw->control[which]);
}

// Entered on a fresh stack with no caller to return to, hence the endless loop. The result is
// stored before doneB, so whoever sees doneB set also sees the result.
[[noreturn]] void contextB(void*) {
  sw->result[1] = runLoop(1);
  sw->doneB = true;
  for (;;) {
    _mm_pause();  // until the switcher leaves B for good
  }
}

void timerHandler(InterruptFrame* frame) {
  wrmsr(kX2Eoi, 0);
  if (!sw->started) {
    initContext(sw->contexts[1], *frame, static_cast<uint8_t*>(sw->stackB) + kStackSize,
                contextB, nullptr);
    sw->started = true;
  }
  // Normally alternates 0, 1, 0. With onlyA set, B is left once and A is then never switched out,
  // so the switch count stops.
  int next = sw->onlyA ? 0 : 1 - sw->running;
  if (next != sw->running) {
    // Save must come before load: both use the same frame, and loading first would file the next
    // loop's registers under the current one.
    saveContext(*frame, sw->contexts[sw->running]);
    loadContext(*frame, sw->contexts[next]);
    sw->running = next;
    ++sw->switches;
  }
}

class Preemption : public ::testing::TestWithParam<ClockMode> {};

TEST_P(Preemption, BusyLoopsKeepTheirRegistersAcrossTimerSwitches) {
  MachineConfig config = MachineConfig::standard(1, 1);
  config.clockMode = GetParam();
  Machine m(config);
  // Static, so the captureless job below can name it.
  static TestIdt idt;
  idt.set(kTimerVector, timerHandler);

  auto state = std::make_unique<Switcher>();
  sw = state.get();
  sw->avx = hostHasAvx();
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 75; ++i) {
      // The product is formed before the XOR. For i = 0, loop A gets 0x0303030303030303 and loop B
      // 0x0606060606060607, so a register leaked from the other loop shows up as a mismatch.
      sw->patterns[c][i] = 0x0101010101010101ull * (c + 1) * (i + 3) ^ (uint64_t(i) << 40 | c);
    }
    sw->control[c] = {0, 0};
    sw->result[c] = -1;
  }
  sw->stackB = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(sw->stackB, MAP_FAILED);

  // Periodic timer: 20 us of virtual or real time.
  m.cpu(1).post([] {
    useIdtAndX2Apic(idt);
    wrmsr(kX2TimerDivide, 0xB);
    wrmsr(kX2LvtTimer, (apic::kTimerPeriodic << 17) | kTimerVector);
    wrmsr(kX2TimerInitial, 2000);
    enableInterrupts();
    sw->result[0] = runLoop(0);
    // Silence the timer before the job ends, since a later tick would run the handler on a
    // Switcher that may be gone.
    wrmsr(kX2LvtTimer, apic::kLvtMasked);
    disableInterrupts();
  });

  // A loop that finds a changed register ends early: stop driving then.
  auto failed = [&] { return sw->result[0].load() > 0 || sw->result[1].load() > 0; };
  auto drive = [&](auto condition) {
    while (!condition() && !failed()) {
      if (m.clock().mode() == ClockMode::Virtual) {
        m.clock().advance(200);
      }
      std::this_thread::yield();
    }
  };
  drive([&] { return sw->switches.load() >= kSwitches; });
  // B stops first because it runs only while the timer keeps switching to it. A goes last: its
  // return masks the timer, after which nothing could move the CPU off B.
  sw->control[1].stop = 1;
  drive([&] { return sw->doneB.load(); });
  sw->onlyA = true;
  drive([&] { return sw->running.load() == 0; });
  sw->control[0].stop = 1;
  if (failed()) {
    sw->control[1].stop = 1;
    sw->onlyA = true;
    drive([&] { return sw->running.load() == 0; });
  }
  m.cpu(1).runAndWait([] {});

  EXPECT_EQ(sw->result[0].load(), 0) << "context A lost a register";
  EXPECT_EQ(sw->result[1].load(), 0) << "context B lost a register";
  EXPECT_GE(sw->switches.load(), kSwitches);
  EXPECT_GT(sw->control[0].iterations, 0u);
  EXPECT_GT(sw->control[1].iterations, 0u);
#if defined(__SANITIZE_ADDRESS__)
  // contextB never returns, so its frames never clear their own shadow poison; it is cleared by
  // hand before the addresses can be reused.
  __asan_unpoison_memory_region(sw->stackB, kStackSize);
#endif
  munmap(sw->stackB, kStackSize);
  sw = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Clock, Preemption,
                         ::testing::Values(ClockMode::Virtual, ClockMode::Real),
                         [](const auto& info) {
                           return info.param == ClockMode::Virtual ? "Virtual" : "Real";
                         });

}  // namespace
}  // namespace machine
