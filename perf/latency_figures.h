// Latency figures shared by the benchmarks that compare a dedicated CPU's
// timer path with cyclictest on the same host: the host's monotonic clock,
// the median, 99th percentile and maximum of a set of samples, and a
// cyclictest run read into the same figures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <utility>
#include <vector>

namespace bench {

inline int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Figures {
  double median = 0, p99 = 0, max = 0;
  size_t count = 0;
};

// The sample at fraction p of count sorted samples (nearest rank).
inline size_t rankOf(double p, size_t count) {
  return std::min(count - 1, size_t(p * double(count - 1) + 0.5));
}

inline Figures figuresOf(std::vector<double> values) {
  Figures f;
  f.count = values.size();
  if (values.empty()) return f;
  std::sort(values.begin(), values.end());
  f.median = values[rankOf(0.5, values.size())];
  f.p99 = values[rankOf(0.99, values.size())];
  f.max = values.back();
  return f;
}

// Figures of a histogram of (value, count) pairs in ascending value order,
// the same as those of its samples one by one, without spelling them out.
inline Figures figuresOfHistogram(const std::vector<std::pair<long, long>>& buckets) {
  Figures f;
  for (const auto& b : buckets) f.count += size_t(b.second);
  if (f.count == 0) return f;
  auto at = [&](double p) {
    const size_t rank = rankOf(p, f.count);
    size_t seen = 0;
    for (const auto& b : buckets) {
      seen += size_t(b.second);
      if (seen > rank) return double(b.first);
    }
    return double(buckets.back().first);
  };
  f.median = at(0.5);
  f.p99 = at(0.99);
  f.max = double(buckets.back().first);
  return f;
}

struct CyclictestRun {
  bool ran = false;
  int priority = 0;  // 80 under SCHED_FIFO, 0 under the normal policy
  int core = -1;     // the host core it ran on, -1: any
  Figures figures;
  // Wake-ups half an interval late or later: each leaves a gap of at least
  // one and a half intervals, which a periodic task counts as a missed period.
  long lateByHalfInterval = 0;
};

// cyclictest on one thread for the given seconds, its histogram (1 us
// buckets) read into figures whose maximum is cyclictest's own, which also
// counts wake-ups beyond the histogram; SCHED_FIFO first, the normal policy
// where that is not permitted. With core >= 0 it runs on that host core,
// under the same neighbours as a dedicated CPU pinned there.
inline CyclictestRun runCyclictest(int intervalUs, int seconds, int core = -1) {
  CyclictestRun run;
  for (int priority : {80, 0}) {
    const std::string command = "cyclictest -q -m -t 1 -D " + std::to_string(seconds) + " -i " +
                                std::to_string(intervalUs) + " -p " + std::to_string(priority) +
                                (core >= 0 ? " -a " + std::to_string(core) : std::string()) +
                                " -h 20000 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) continue;
    std::vector<std::pair<long, long>> buckets;
    long maximum = -1;
    long overflows = 0;  // beyond the histogram
    char line[4096];
    while (fgets(line, sizeof line, pipe) != nullptr) {
      long bucket, count;
      if (line[0] != '#' && sscanf(line, "%ld %ld", &bucket, &count) == 2) {
        if (count > 0) buckets.emplace_back(bucket, count);
      } else if (strncmp(line, "# Max Latencies:", 16) == 0) {
        maximum = strtol(line + 16, nullptr, 10);
      } else if (strncmp(line, "# Histogram Overflows:", 22) == 0) {
        overflows = strtol(line + 22, nullptr, 10);
      }
    }
    if (pclose(pipe) != 0 || maximum < 0) continue;
    std::sort(buckets.begin(), buckets.end());
    run.ran = true;
    run.priority = priority;
    run.core = core;
    run.lateByHalfInterval = overflows;
    for (const auto& b : buckets) {
      if (2 * b.first >= intervalUs) run.lateByHalfInterval += b.second;
    }
    run.figures = figuresOfHistogram(buckets);
    run.figures.max = double(maximum);
    return run;
  }
  return run;
}

}  // namespace bench
