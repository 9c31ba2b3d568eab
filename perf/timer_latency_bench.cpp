// Timer expiry to task on a dedicated CPU of the simulated machine, on the
// host clock: a periodic task's trigger timer in the CPU's real-time timer
// queue, with the lateness of the queue's own interrupt routine (from its
// trace records) and of the task's start after the due time (median, 99th
// percentile, maximum), before and after the queue's latency calibration,
// beside cyclictest's latency at the same interval in the same run.
//
//   perf_timer_latency [--periods N] [--interval-us U]
//
// The calibrated run at the default 1 ms for 3000 periods is also the demo's
// periodic task (1 ms, 3 s): its missed periods and period jitter stand
// beside cyclictest's figures, and the goals of each row are checked against
// them. Interrupts are host signals, so the figures include their cost.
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace QXC;

using bench::Figures;
using bench::figuresOf;
using bench::monotonicNs;

struct Run {
  Figures routine;  // the queue's interrupt routine after the programmed time
  Figures task;     // the task's start after its due time
  Figures jitter;   // deviation of each period from the nominal one
  long missed = 0;  // periods without an activation
};

// One periodic task through periods activations; the trace ring collects
// the routine's lateness records (type 2, 100-ns units).
Run measure(RealTimeDispatcher* dispatcher, int periods, int intervalUs) {
  static ParcelRecord records[1 << 16];
  std::memset(records, 0, sizeof records);
  ParcelRing ring{0, 0, records, 16};
  std::vector<double> taskUs;
  taskUs.reserve(size_t(periods));
  std::vector<int64_t> startNs;
  startNs.reserve(size_t(periods));
  std::atomic<int> seen{0};
  machine::Clock& clock = machine::current()->clock();
  RealTimeTask* self = nullptr;
  auto body = _Delegate<void()>([&] {
    const int64_t due = self->triggerTimer->dueTime;
    const int64_t now = monotonicNs();
    const int64_t late = now - clock.hostNanoseconds(uint64_t(due));
    if (seen < periods) {
      taskUs.push_back(double(late) / 1000.0);
      startNs.push_back(now);
    }
    if (++seen >= periods) self->stopTimer();
  });
  auto task = std::make_unique<RealTimeTask>(body, 250, 0x10000, nullptr, dispatcher);
  self = task.get();
  _parcelRing = &ring;
  task->startTimer(-intervalUs * 10, intervalUs * 10);
  while (seen < periods) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  _parcelRing = nullptr;
  task->kill(0);
  task.reset();
  std::vector<double> routineUs;
  const uint32_t written = std::min<uint32_t>(uint32_t(ring.writeCounter), 1u << 16);
  for (uint32_t i = 0; i < written; ++i) {
    if ((records[i].head & 0xFF) == 2) routineUs.push_back(double(int32_t(records[i].value)) / 10.0);
  }
  std::vector<double> jitterUs;
  long missed = 0;
  const int64_t periodNs = int64_t(intervalUs) * 1000;
  for (size_t i = 1; i < startNs.size(); ++i) {
    const int64_t period = startNs[i] - startNs[i - 1];
    jitterUs.push_back(double(period > periodNs ? period - periodNs : periodNs - period) / 1000.0);
    if (period >= periodNs + periodNs / 2) missed += long((period + periodNs / 2) / periodNs - 1);
  }
  return {figuresOf(routineUs), figuresOf(taskUs), figuresOf(jitterUs), missed};
}

void printRun(const char* title, const Run& run) {
  printf("%s\n", title);
  printf("  %-40s %10.1f %10.1f %10.1f %8zu\n", "timer routine after programmed time", run.routine.median,
         run.routine.p99, run.routine.max, run.routine.count);
  printf("  %-40s %10.1f %10.1f %10.1f %8zu\n", "task start after due time", run.task.median, run.task.p99,
         run.task.max, run.task.count);
  printf("  %-40s %10.1f %10.1f %10.1f %8zu\n", "period jitter", run.jitter.median, run.jitter.p99, run.jitter.max,
         run.jitter.count);
  printf("  %-40s %10ld\n", "periods missed", run.missed);
}

const char* verdict(bool met) { return met ? "met" : "not met"; }

}  // namespace

int main(int argc, char** argv) {
  int periods = 3000;
  int intervalUs = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--periods")) periods = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--interval-us")) intervalUs = atoi(argv[i + 1]);
  }

  bench::DedicatedCpu ground;
  RealTimeDispatcher* dispatcher = ground.start();
  if (dispatcher == nullptr) return 1;

  const Run before = measure(dispatcher, periods, intervalUs);
  // The calibration of the scheduler's activation: 200 ms of 500-us ticks.
  LocalRealTimer& timer = dispatcher->timers;
  timer.calibrate(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int32_t latency = timer.calibrate(false);
  const Run after = measure(dispatcher, periods, intervalUs);

  const int seconds = std::max(1, int(int64_t(periods) * intervalUs / 1'000'000));
  const bench::CyclictestRun cyclictest = bench::runCyclictest(intervalUs, seconds, ground.hostCore());
  const Figures& cyclic = cyclictest.figures;

  printf("Timer expiry to task on one dedicated CPU (host clock), interval %d us, in us\n\n", intervalUs);
  printf("  %-40s %10s %10s %10s %8s\n", "measure", "median", "p99", "max", "samples");
  printRun("real-time timer queue, not calibrated", before);
  printRun("real-time timer queue, calibrated", after);
  printf("  %-40s %10.1f\n", "calibrated latency", double(latency) / 10.0);
  if (cyclictest.ran) {
    printf("cyclictest (%s, host core %s)\n", cyclictest.priority > 0 ? "SCHED_FIFO 80" : "SCHED_OTHER",
           cyclictest.core >= 0 ? std::to_string(cyclictest.core).c_str() : "any");
    printf("  %-40s %10.1f %10.1f %10.1f %8zu\n", "wake-up after due time", cyclic.median, cyclic.p99, cyclic.max,
           cyclic.count);
    printf("\ngoals against cyclictest in this run\n");
    printf("  task start, calibrated: median within 1.2x (%.1f <= %.1f us): %s\n", after.task.median,
           1.2 * cyclic.median, verdict(after.task.median <= 1.2 * cyclic.median));
    printf("  task start, calibrated: p99 within 2x (%.1f <= %.1f us): %s\n", after.task.p99, 2 * cyclic.p99,
           verdict(after.task.p99 <= 2 * cyclic.p99));
    // cyclictest's own misses, counted as the task's are: wake-ups half an
    // interval late or later, each of which leaves a gap of 1.5 intervals.
    printf("  periodic task: no missed period (%ld of %d; cyclictest in the same terms %ld of %zu): %s\n",
           after.missed, periods, cyclictest.lateByHalfInterval, cyclic.count, verdict(after.missed == 0));
    printf("  periodic task: jitter p99 within 2x (%.1f <= %.1f us): %s\n", after.jitter.p99, 2 * cyclic.p99,
           verdict(after.jitter.p99 <= 2 * cyclic.p99));
    using bench::figure;
    printf("\n");
    bench::printSummaryRow("timer to task start, calibrated",
                           "median " + figure(after.task.median, 1) + " us, p99 " + figure(after.task.p99, 1) + " us",
                           "within 1.2x median, 2x p99",
                           "cyclictest median " + figure(cyclic.median, 1) + " us, p99 " + figure(cyclic.p99, 1) + " us",
                           after.task.median <= 1.2 * cyclic.median && after.task.p99 <= 2 * cyclic.p99);
    bench::printSummaryRow("periodic task, " + std::to_string(intervalUs) + " us, " + std::to_string(periods) + " periods",
                           std::to_string(after.missed) + " missed, jitter p99 " + figure(after.jitter.p99, 1) +
                               " us, max " + figure(after.jitter.max, 1) + " us",
                           "no missed period, jitter p99 within 2x",
                           "cyclictest " + std::to_string(cyclictest.lateByHalfInterval) + " missed, p99 " +
                               figure(cyclic.p99, 1) + " us",
                           after.missed == 0 && after.jitter.p99 <= 2 * cyclic.p99);
  } else {
    printf("cyclictest not run\n");
  }
  printf("\n%s\n%s\n", ground.setUp().c_str(), ground.counters().c_str());

  return 0;
}
