// Message-pipe throughput and the RPC round trip, on an activated driver in
// real time: a real-time task puts 80-byte records into a message pipe that
// an application thread drains (records per second), and a task makes empty
// RPC calls into the application's server (median round trip), beside the
// yardstick: a round trip between two host threads over futexes, in the
// same run.
#include "driver_bench.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/pipeapi.h"
#include "krnl0lib/dataservices/rpcconnection.h"
#include "nt/registry.h"
#include "win32/modules.h"
#include "workload.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Records of 80 bytes from a task to an application thread.
double pipeRecordsPerSecond(int records) {
  int32_t pipe = 0;
  if (::QX_createPipe(&pipe, nullptr, 80, 256, 0, int32_t(QXC::QXF_MESSAGE_PIPE)) != 0) return 0;
  std::atomic<bool> done{false};
  std::atomic<int> received{0};
  win32::Process* process = &win32::Process::current();
  std::thread reader([&] {
    win32::ProcessThread in(*process);
    uint8_t record[80];
    while (received.load() < records) {
      int32_t n = 0;
      if (::QX_getPipe(pipe, record, 80, &n, 0) == 0) {
        received.fetch_add(1);
      } else if (done.load()) {
        std::this_thread::yield();
      }
    }
  });
  const auto start = Clock::now();
  bench::atTaskLevel([&] {
    uint8_t record[80] = {1, 2, 3};
    for (int i = 0; i < records;) {
      if (QXC::QX_putPipe(pipe, record, 80, nullptr, int32_t(QXC::QXF_NO_CHECK)) == 0) ++i;
    }
  });
  done = true;
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::QX_removePipe(pipe);
  return records / seconds;
}

uint64_t Empty() { return 0; }

// Median nanoseconds of an empty call from a task into the application.
double rpcRoundTripNs(int calls) {
  win32::registerModule("bench.dll", {{"Empty", reinterpret_cast<void*>(&Empty)}});
  if (::QX_enableRpc() != 0) return 0;
  std::vector<double> latencies;
  latencies.reserve(size_t(calls));
  bench::atTaskLevel([&] {
    QXC::RpcConnection* c = QXC::RpcConnection::current();
    uint64_t value = 0;
    for (int i = 0; i < calls / 10 + 1; ++i) c->callFunction("bench.dll", "Empty", nullptr, 0, &value);
    for (int i = 0; i < calls; ++i) {
      const auto begin = Clock::now();
      c->callFunction("bench.dll", "Empty", nullptr, 0, &value);
      latencies.push_back(std::chrono::duration<double, std::nano>(Clock::now() - begin).count());
    }
    QXC::RpcConnection::releaseCurrent();
  });
  ::QX_disableRpc();
  if (latencies.empty()) return 0;
  std::sort(latencies.begin(), latencies.end());
  return latencies[latencies.size() / 2];
}

long futex(std::atomic<int>* word, int op, int value) {
  return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, nullptr, nullptr, 0);
}

// Median nanoseconds of a request and answer between two host threads.
double futexRoundTripNs(int rounds) {
  std::atomic<int> request{0}, answer{0};
  std::thread server([&] {
    for (int i = 1; i <= rounds; ++i) {
      while (request.load() < i) futex(&request, FUTEX_WAIT_PRIVATE, i - 1);
      answer.store(i);
      futex(&answer, FUTEX_WAKE_PRIVATE, 1);
    }
  });
  std::vector<double> latencies(static_cast<size_t>(rounds));
  for (int i = 1; i <= rounds; ++i) {
    const auto begin = Clock::now();
    request.store(i);
    futex(&request, FUTEX_WAKE_PRIVATE, 1);
    while (answer.load() < i) futex(&answer, FUTEX_WAIT_PRIVATE, i - 1);
    latencies[size_t(i - 1)] = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  }
  server.join();
  std::sort(latencies.begin(), latencies.end());
  return latencies[latencies.size() / 2];
}

}  // namespace

int main() {
  const int records = bench::workload(200000, 200);
  const int calls = bench::workload(5000, 20);
  bench::DriverBenchMachine rig;
  int status = 0;
  {
    win32::ProcessThread in(rig.process());
    if (!bench::openAndActivateDriver()) {
      std::fprintf(stderr, "cannot open and activate the driver\n");
      return 1;
    }
    // The first call at task level brings the real-time processor up.
    bench::atTaskLevel([] {});
    const double perSecond = pipeRecordsPerSecond(records);
    const double rpc = rpcRoundTripNs(calls);
    const double futexNs = futexRoundTripNs(bench::workload(20000, 100));
    std::printf("pipes and RPC between a real-time task and its application\n");
    std::printf("%-44s %16s\n", "path", "figure");
    std::printf("%-44s %12.0f rec/s\n", "message pipe, 80-byte records, task to thread", perSecond);
    std::printf("%-44s %12.0f ns\n", "empty RPC call, task to application, median", rpc);
    std::printf("%-44s %12.0f ns\n", "host futex round trip, median", futexNs);
    if (perSecond <= 0 || rpc <= 0) status = 1;
    QX_closeDriver();
  }
  return status;
}
