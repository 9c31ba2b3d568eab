// Real-time tasks on a dedicated CPU of the simulated machine, on the host
// clock: the cost of a cooperative task switch (two tasks of one priority
// yielding to each other), the wake-up latency of a high-priority task from
// its time-out timer's interrupt (median, 99th percentile, maximum), and, for
// comparison, cyclictest's latency at the same interval on the same host.
//
//   perf_task_switch [--switches N] [--wakeups N] [--interval-us U]
//
// The switch takes the paravirtual forms of the interrupt flag and CR0
// accesses (no trap); interrupts are host signals, so the wake-up figures
// include their cost.
#include "dedicated_cpu.h"
#include "hw/context.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "kernel/tasktimer.h"
#include "latency_figures.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "summary_row.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace QXC;

using bench::monotonicNs;

}  // namespace

int main(int argc, char** argv) {
  int switches = 200000;
  int wakeups = 2000;
  int intervalUs = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--switches")) switches = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--wakeups")) wakeups = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--interval-us")) intervalUs = atoi(argv[i + 1]);
  }

  bench::DedicatedCpu ground;
  RealTimeDispatcher* dispatcher = ground.start();
  if (dispatcher == nullptr) return 1;

  // Cooperative switches: each yield hands the CPU to the other task.
  std::atomic<int> finished{0};
  int64_t switchStart = 0, switchEnd = 0;
  auto yielder = [&](bool first) {
    return _Delegate<void()>([&, first] {
      if (first) switchStart = monotonicNs();
      Task* self = Task::current();
      for (int i = 0; i < switches / 2; ++i) {
        self->requeue = 1;
        self->reschedule();
      }
      switchEnd = monotonicNs();
      finished++;
    });
  };
  auto a = std::make_unique<RealTimeTask>(yielder(true), 100, 0x10000, nullptr, dispatcher);
  auto b = std::make_unique<RealTimeTask>(yielder(false), 100, 0x10000, nullptr, dispatcher);
  // A higher task readies both, so that the first yield already switches.
  auto starter = std::make_unique<RealTimeTask>(
      _Delegate<void()>([&] {
        a->trigger();
        b->trigger();
      }),
      200, 0x10000, nullptr, dispatcher);
  const uint64_t cooperativeBefore = dispatcher->cooperativeSwitches;
  starter->trigger();
  while (finished < 2) std::this_thread::yield();
  const uint64_t counted = dispatcher->cooperativeSwitches - cooperativeBefore;
  const double switchNs = double(switchEnd - switchStart) / double(switches);

  // Wake-up latency: the task sleeps on its time-out timer until a due time
  // and measures how late it runs.
  std::vector<double> latenciesUs;
  latenciesUs.reserve(size_t(wakeups));
  std::atomic<bool> done{false};
  auto sleeper = std::make_unique<RealTimeTask>(
      _Delegate<void()>([&] {
        Task* self = Task::current();
        machine::Clock& clock = machine::current()->clock();
        for (int i = 0; i < wakeups; ++i) {
          const int64_t due = int64_t(clock.now()) + intervalUs * 10;
          self->waitForWakeup(int32_t(due - int64_t(clock.now())));
          latenciesUs.push_back(double(monotonicNs() - clock.hostNanoseconds(uint64_t(due))) / 1000.0);
        }
        done = true;
      }),
      250, 0x10000, nullptr, dispatcher);
  sleeper->trigger();
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const int seconds = std::max(1, int(int64_t(wakeups) * intervalUs / 1'000'000));
  const bench::CyclictestRun cyclic = bench::runCyclictest(intervalUs, seconds, ground.hostCore());
  const bench::Figures wakeup = bench::figuresOf(latenciesUs);

  printf("Real-time tasks on one dedicated CPU (host clock)\n\n");
  printf("%-44s %12s\n", "measure", "value");
  printf("%-44s %12.0f ns\n", "cooperative task switch", switchNs);
  printf("%-44s %12llu\n", "  switches counted by the dispatcher", (unsigned long long)counted);
  printf("%-44s %12.1f us\n", "timer wake-up latency, median", wakeup.median);
  printf("%-44s %12.1f us\n", "timer wake-up latency, 99th percentile", wakeup.p99);
  printf("%-44s %12.1f us\n", "timer wake-up latency, maximum", wakeup.max);
  printf("%-44s %12d\n", "  wake-ups (interval in us)", wakeups);
  if (cyclic.ran) {
    printf("%-44s %12.1f us\n", "cyclictest latency, median", cyclic.figures.median);
    printf("%-44s %12.1f us\n", "cyclictest latency, 99th percentile", cyclic.figures.p99);
    printf("%-44s %12.1f us\n", "cyclictest latency, maximum", cyclic.figures.max);
    printf("%-44s %12s\n", "  cyclictest policy", cyclic.priority > 0 ? "SCHED_FIFO 80" : "SCHED_OTHER");
    printf("%-44s %12s\n", "  cyclictest host core",
           cyclic.core >= 0 ? std::to_string(cyclic.core).c_str() : "any");
    printf("\ngoals against cyclictest in this run\n");
    printf("  wake-up median within 1.2x (%.1f <= %.1f us): %s\n", wakeup.median, 1.2 * cyclic.figures.median,
           wakeup.median <= 1.2 * cyclic.figures.median ? "met" : "not met");
    printf("  wake-up p99 within 2x (%.1f <= %.1f us): %s\n", wakeup.p99, 2 * cyclic.figures.p99,
           wakeup.p99 <= 2 * cyclic.figures.p99 ? "met" : "not met");
    printf("\n");
    bench::printSummaryRow("timer wake-up latency",
                           "median " + bench::figure(wakeup.median, 1) + " us, p99 " + bench::figure(wakeup.p99, 1) + " us",
                           "within 1.2x median, 2x p99",
                           "cyclictest median " + bench::figure(cyclic.figures.median, 1) + " us, p99 " +
                               bench::figure(cyclic.figures.p99, 1) + " us",
                           wakeup.median <= 1.2 * cyclic.figures.median && wakeup.p99 <= 2 * cyclic.figures.p99);
  } else {
    printf("%-44s %12s\n", "cyclictest", "not run");
  }
  printf("\n%s\n", ground.setUp().c_str());

  for (RealTimeTask* t : {a.get(), b.get(), starter.get(), sleeper.get()}) t->kill(0);
  a.reset();
  b.reset();
  starter.reset();
  sleeper.reset();
  return 0;
}
