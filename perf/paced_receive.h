// The driver row of a receive benchmark on a model: the same frame sent to
// the adapter over and over by a sender that keeps at most a given number of
// frames ahead of a counting consumer, timed until every frame was counted
// (or 120 s passed), and its table beside the model alone.
#pragma once

#include "model_tx_rate.h"
#include "summary_row.h"

#include "net/switch.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace QXC {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A station on the wire that takes the adapter's frames and drops them.
struct DiscardingStation : net::SwitchPort {
  void deliver(const uint8_t*, uint32_t) override {}
};

struct PacedReceive {
  double seconds = 0;
  int frames = 0;   // counted by the consumer
  int dropped = 0;  // by the model meanwhile
};

// count copies of frame (length bytes) into port, never more than ahead of
// them not yet counted; wait() runs each time the sender or the final wait
// spins (a yield, or a yield after moving the virtual clock on).
template <class Model, class Wait>
PacedReceive sendPaced(net::Switch& wire, int port, const std::vector<uint8_t>& frame, uint32_t length, int count,
                       int ahead, const CountingConsumer& counter, const Model& model, Wait wait) {
  PacedReceive result;
  const int droppedBefore = model.framesDropped();
  const auto start = std::chrono::steady_clock::now();
  for (int sent = 0; sent < count; ++sent) {
    while (sent - counter.count.load(std::memory_order_relaxed) >= ahead && secondsSince(start) < 120) wait();
    wire.transmit(port, frame.data(), length);
  }
  while (counter.count.load() < count && secondsSince(start) < 120) wait();
  result.seconds = secondsSince(start);
  result.frames = counter.count.load();
  result.dropped = model.framesDropped() - droppedBefore;
  return result;
}

// The table of the driver row beside the model alone (count frames in
// modelSeconds) and its summary row: "<family> receive on the <model>".
inline void printPacedReceive(const char* family, const char* model, const char* driverPath, uint32_t length,
                              int count, const PacedReceive& driver, double modelSeconds) {
  std::printf("\n%s receive on the %s, %u-byte frames\n", family, model, length);
  std::printf("%-40s %10s %14s %9s\n", "path", "frames", "frames/s", "dropped");
  std::printf("%-40s %10d %14.0f %9d\n", driverPath, driver.frames, driver.frames / driver.seconds, driver.dropped);
  std::printf("%-40s %10d %14.0f %9s\n", "model alone (bare re-arm loop)", count, count / modelSeconds, "-");
  std::printf("\n");
  bench::printSummaryRow(std::string(family) + " receive, " + std::to_string(length) + "-byte frames",
                         bench::figure(driver.frames / driver.seconds) + " frames/s, " +
                             std::to_string(driver.dropped) + " dropped",
                         "every frame received", "model alone " + bench::figure(count / modelSeconds) + " frames/s",
                         driver.frames == count && driver.dropped == 0);
}

}  // namespace QXC
