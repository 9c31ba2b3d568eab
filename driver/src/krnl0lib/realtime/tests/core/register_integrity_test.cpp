// A task preempted 100,000 times keeps its general, x87, SSE and AVX state:
// its computation ends with the result of an unpreempted run of the same
// number of steps.
#include "realtime_fixture.h"

#include <immintrin.h>

namespace QXC {
namespace {

constexpr int kPreemptions = 100000;
// Steps the computation may make before each preemption: the reference run
// repeats every step, so the count must not grow with the host's speed.
constexpr uint64_t kStepsPerPreemption = 1000;

struct Work {
  uint64_t integer = 0x9E3779B97F4A7C15ull;
  double scalar = 1.0;
  long double extended = 1.0L;
  double lanes[4] = {1.0, 2.0, 3.0, 4.0};

  bool operator==(const Work& o) const {
    return integer == o.integer && scalar == o.scalar && extended == o.extended && lanes[0] == o.lanes[0] &&
           lanes[1] == o.lanes[1] && lanes[2] == o.lanes[2] && lanes[3] == o.lanes[3];
  }
};

// Steps the computation until stop reaches target (or for count steps when
// stop is null), keeping every part of its state in registers across the
// loop. With stop, it makes at most kStepsPerPreemption steps per count of
// stop and spins, its state still in registers, once they are made.
__attribute__((target("avx"), noinline)) uint64_t run(Work& w, const volatile int* stop, int target,
                                                     uint64_t count) {
  uint64_t integer = w.integer;
  double scalar = w.scalar;
  long double extended = w.extended;
  __m256d lanes = _mm256_loadu_pd(w.lanes);
  const __m256d scale = _mm256_set_pd(0.9999991, 0.9999993, 0.9999997, 0.9999999);
  uint64_t steps = 0;
  while (stop != nullptr ? *stop < target : steps < count) {
    if (stop != nullptr && steps >= uint64_t(*stop + 1) * kStepsPerPreemption) continue;
    integer = integer * 6364136223846793005ull + 1442695040888963407ull;
    scalar = scalar * 0.99999990000001 + double(integer >> 60);
    extended = extended * 0.9999999990L + (long double)(integer & 0xF);
    lanes = _mm256_add_pd(_mm256_mul_pd(lanes, scale), _mm256_set1_pd(double(integer >> 62)));
    ++steps;
  }
  w.integer = integer;
  w.scalar = scalar;
  w.extended = extended;
  _mm256_storeu_pd(w.lanes, lanes);
  return steps;
}

TEST_F(RealTimeFixture, PreemptedTaskKeepsGeneralX87SseAndAvxRegisters) {
  if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "the host has no AVX";
  TaskEvent wake(false);
  volatile int preemptions = 0;
  std::atomic<bool> done{false};
  Work preempted;
  uint64_t steps = 0;
  RealTimeTask* computer = task(10, [&] {
    steps = run(preempted, &preemptions, kPreemptions, 0);
    done = true;
  });
  // Each wake-up from this Windows thread interrupts the computation; the
  // preempting task then gives the CPU back by waiting again.
  RealTimeTask* preemptor = task(200, [&] {
    while (wake.wait(0) == 0) preemptions = preemptions + 1;
  });
  preemptor->trigger();
  ASSERT_TRUE(idle(kCpuA));
  computer->trigger();
  ASSERT_TRUE(eventually([&] { return dispatcher(kCpuA)->getCurrentTask() == computer; }));
  const uint64_t before = dispatcher(kCpuA)->interruptSwitches;
  for (int i = 1; i <= kPreemptions; ++i) {
    // A wake that comes while the preemptor is still leaving the CPU would be
    // taken without an interrupt: each one waits for the computation first.
    ASSERT_TRUE(eventually([&] { return dispatcher(kCpuA)->getCurrentTask() == computer; })) << i;
    wake.set();
    ASSERT_TRUE(eventually([&] { return preemptions == i; })) << i;
  }
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_GE(dispatcher(kCpuA)->interruptSwitches - before, uint64_t(kPreemptions) / 2)
      << "the computation was taken off the CPU by interrupts";

  Work reference;
  EXPECT_EQ(run(reference, nullptr, 0, steps), steps);
  EXPECT_TRUE(preempted == reference) << "after " << steps << " steps";
  stopTasks();
}

}  // namespace
}  // namespace QXC
