// The qtest requests a benchmark's driver made over a span of frames: how
// many a frame cost, of which kind and at which register, and the host time
// one took. Guest RAM is shared with QEMU and never goes over qtest: a
// request that names it shows as a "guest RAM" line.
#pragma once

#include "qemu/qtest.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

struct QtestCost {
  double perFrame = 0;      // requests
  double microseconds = 0;  // host time of one request
};

// Prints the requests of traffic per frame (those below ramTop as guest
// RAM), register addresses relative to registerBase, and returns their cost.
inline QtestCost printQtestTraffic(const char* title, const qemu::QtestMachine::Traffic& traffic, int frames,
                                   uint64_t registerBase, uint64_t ramTop) {
  QtestCost cost;
  const uint64_t requests = traffic.requests();
  if (frames <= 0 || requests == 0) return cost;
  cost.perFrame = double(requests) / frames;
  cost.microseconds = double(traffic.nanoseconds) / 1000.0 / double(requests);
  std::printf("%s: %.2f qtest requests per frame, %.1f us each\n", title, cost.perFrame, cost.microseconds);
  uint64_t ram = 0;
  for (const auto& [key, count] : traffic.byAddress) {
    if ((key.kind == 'r' || key.kind == 'w') && key.address < ramTop) {
      ram += count;
      continue;
    }
    const char* kind = key.kind == 'r' ? "register read" : key.kind == 'w' ? "register write"
                       : key.kind == 'i' ? "port read" : "port write";
    const bool memory = key.kind == 'r' || key.kind == 'w';
    std::printf("  %-15s %s%-6llx %8.3f per frame\n", kind, memory ? "+0x" : "0x",
                static_cast<unsigned long long>(memory ? key.address - registerBase : key.address),
                double(count) / frames);
  }
  std::printf("  %-22s %8.3f per frame\n", "guest RAM", double(ram) / frames);
  return cost;
}

// Frames a second over seconds, 0 for an empty span.
inline double rate(int frames, double seconds) { return seconds > 0 ? frames / seconds : 0.0; }

// A transmit table row: frames that reached the peer, those lost on the way,
// and the rate at which they were sent.
inline void printTransmitRow(const char* path, int arrived, int sent, double seconds) {
  std::printf("%-48s %10d %10d %14.0f\n", path, arrived, sent - arrived, rate(sent, seconds));
}

// What one qtest request costs alone, the adapter idle.
inline void printQtestRequestCosts(double readUs, double answeredUs, double postedUs) {
  std::printf("\none qtest request alone, the adapter idle (us)\n");
  std::printf("%-48s %10.1f\n", "register read (round trip)", readUs);
  std::printf("%-48s %10.1f\n", "register write, answered (round trip)", answeredUs);
  std::printf("%-48s %10.1f\n", "register write, posted", postedUs);
}

// Host microseconds per call of request, over count calls.
template <class Request>
double microsecondsPerRequest(int count, Request request) {
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) request();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / count;
}

}  // namespace bench
