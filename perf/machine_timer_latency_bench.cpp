// Delay from the expiry of a dedicated CPU's local APIC timer to the entry of
// its interrupt handler, in real time, beside cyclictest's figure for the same
// interval: median, 99th percentile and maximum in microseconds.
//
//   perf_machine_timer_latency [--loops N] [--interval US] [--priority P]
//
// The dedicated CPU arms a one-shot timer, halts, and its handler takes the
// host monotonic time; the expected expiry is the timer's deadline on the
// machine clock. cyclictest runs after it with the same loop count, interval
// and priority (0: the normal policy) and its histogram is read back.
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/msr.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

namespace {

using namespace machine;

constexpr uint8_t kVector = 0xF2;

struct Stats {
  double median = 0, p99 = 0, max = 0;
  size_t samples = 0;
  std::string note;
};

std::atomic<int64_t> entryNs{0};

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void timerHandler(InterruptFrame*) {
  entryNs.store(monotonicNs(), std::memory_order_release);
  wrmsr(0x80B, 0);
}

Stats fromSamples(std::vector<double> samples) {
  Stats s;
  s.samples = samples.size();
  if (samples.empty()) {
    return s;
  }
  std::sort(samples.begin(), samples.end());
  s.median = samples[samples.size() / 2];
  s.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  s.max = samples.back();
  return s;
}

Stats measureMachine(int loops, int intervalUs, int priority) {
  MachineConfig config = MachineConfig::standard(1, 1);
  config.clockMode = ClockMode::Real;
  config.pinDedicatedCpus = true;
  config.dedicatedPriority = priority;
  Machine m(config);
  alignas(16) static IdtGate idt[256];
  idt[kVector] = makeGate(timerHandler);
  std::vector<double> samples;
  samples.reserve(loops);
  m.cpu(1).runAndWait([&] {
    loadIdtr({sizeof(idt) - 1, reinterpret_cast<uint64_t>(idt)});
    wrmsr(msr::kApicBase, rdmsr(msr::kApicBase) | msr::kApicBaseX2Apic);
    wrmsr(0x80F, 0x1FF);
    wrmsr(0x83E, 0xB);      // divide by 1
    wrmsr(0x832, kVector);  // one-shot
    const uint64_t count = m.config().apicTimerFrequency / 1'000'000 * intervalUs;
    LocalApic& apic = currentCpu()->apic();
    enableInterrupts();
    for (int i = 0; i < loops; ++i) {
      entryNs.store(0);
      wrmsr(0x838, static_cast<uint32_t>(count));
      int64_t expected = m.clock().hostNanoseconds(apic.timerDeadline());
      while (entryNs.load(std::memory_order_acquire) == 0) {
        halt();
      }
      samples.push_back((entryNs.load() - expected) / 1000.0);
    }
    disableInterrupts();
  });
  return fromSamples(std::move(samples));
}

Stats measureCyclictest(int loops, int intervalUs, int priority) {
  Stats s;
  constexpr int kHistogramUs = 20000;
  std::string command = "cyclictest -q -m -l " + std::to_string(loops) + " -i " +
                        std::to_string(intervalUs) + " -h " + std::to_string(kHistogramUs);
  if (priority > 0) {
    command += " -p " + std::to_string(priority);
  }
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    s.note = "cyclictest did not start";
    return s;
  }
  std::vector<uint64_t> histogram(kHistogramUs + 1, 0);
  uint64_t overflows = 0, total = 0;
  double max = 0;
  char line[512];
  while (fgets(line, sizeof(line), pipe)) {
    unsigned long bucket, count;
    if (std::sscanf(line, "%lu %lu", &bucket, &count) == 2 && bucket <= kHistogramUs) {
      histogram[bucket] += count;
      total += count;
    } else if (std::sscanf(line, "# Histogram Overflows: %lu", &count) == 1) {
      overflows = count;
    } else if (std::sscanf(line, "# Max Latencies: %lu", &count) == 1) {
      max = static_cast<double>(count);
    }
  }
  int status = pclose(pipe);
  if (total + overflows == 0) {
    s.note = "cyclictest gave no histogram (exit " + std::to_string(status) + ")";
    return s;
  }
  const uint64_t all = total + overflows;
  auto percentile = [&](uint64_t rank) -> double {
    uint64_t seen = 0;
    for (size_t us = 0; us < histogram.size(); ++us) {
      seen += histogram[us];
      if (seen > rank) {
        return static_cast<double>(us);
      }
    }
    return max;  // in the overflow: the maximum is the best figure there is
  };
  s.samples = all;
  s.median = percentile(all / 2);
  s.p99 = percentile(std::min(all - 1, all * 99 / 100));
  s.max = max;
  return s;
}

void printRow(const char* name, const Stats& s) {
  if (!s.note.empty()) {
    std::printf("%-34s %s\n", name, s.note.c_str());
    return;
  }
  std::printf("%-34s %8zu %10.1f %10.1f %10.1f\n", name, s.samples, s.median, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  int loops = 2000, intervalUs = 1000, priority = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--loops")) {
      loops = std::atoi(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--interval")) {
      intervalUs = std::atoi(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--priority")) {
      priority = std::atoi(argv[i + 1]);
    }
  }
  if (loops <= 0 || intervalUs <= 0) {
    std::fprintf(stderr, "loops and interval must be positive\n");
    return 2;
  }
  Stats machineStats = measureMachine(loops, intervalUs, priority);
  Stats cyclic = measureCyclictest(loops, intervalUs, priority);
  std::printf("timer expiry to handler: %d loops, interval %d us, %s\n", loops, intervalUs,
              priority > 0 ? ("SCHED_FIFO " + std::to_string(priority)).c_str() : "normal policy");
  std::printf("%-34s %8s %10s %10s %10s\n", "source", "samples", "median_us", "p99_us", "max_us");
  printRow("dedicated CPU, local APIC timer", machineStats);
  printRow("cyclictest", cyclic);
  return 0;
}
