// Throughput of the driver's lock-free queue against a mutex-protected
// std::deque, at 1, 2, 4 and 8 threads in one run. Every thread pushes one
// value and pops one, over and over, so producers and consumers contend on
// both ends. Prints one line per thread count with the ratio, the rate that
// one line passed between the threads allows, and how the mutex got its
// rate: how many operations one thread made per turn of the lock and how
// often its threads slept. The two sides run alternately, round by round,
// so that a burst of load on the shared host falls on both.
#include "klockfree.h"
#include "summary_row.h"
#include "workload.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kPairsPerThread = bench::workload(200000, 1000);
const int kRounds = bench::workload(7, 1);  // the best round counts

struct MutexDeque {
  std::mutex lock;
  std::deque<void*> items;
  void push(void* v) {
    std::lock_guard<std::mutex> g(lock);
    items.push_back(v);
  }
  bool pop(void** out) {
    std::lock_guard<std::mutex> g(lock);
    if (items.empty()) return false;
    *out = items.front();
    items.pop_front();
    return true;
  }
};

// The same, counting under the lock how often the lock changed hands: an
// untimed run, apart from the timed ones.
struct TurnCountingMutexDeque : MutexDeque {
  const void* holder = nullptr;
  uint64_t operations = 0;
  uint64_t turns = 0;
  void note() {
    static thread_local const char me = 0;
    ++operations;
    if (holder != &me) {
      holder = &me;
      ++turns;
    }
  }
  void push(void* v) {
    std::lock_guard<std::mutex> g(lock);
    note();
    items.push_back(v);
  }
  bool pop(void** out) {
    std::lock_guard<std::mutex> g(lock);
    note();
    if (items.empty()) return false;
    *out = items.front();
    items.pop_front();
    return true;
  }
};

// Voluntary context switches of the calling thread so far: a thread that
// waits for the mutex sleeps in the host kernel and counts one.
long voluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

struct Run {
  double mops = 0;    // million operations per second
  long switches = 0;  // the threads' voluntary context switches during the run
};

template <typename Queue>
Run run(Queue& q, int threads) {
  std::vector<std::thread> pool;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<long> switches{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      const long before = voluntarySwitches();
      void* out;
      for (int i = 0; i < kPairsPerThread; ++i) {
        q.push(reinterpret_cast<void*>(uintptr_t(t) << 32 | uintptr_t(i)));
        while (!q.pop(&out)) {
        }
      }
      switches.fetch_add(voluntarySwitches() - before);
    });
  }
  while (ready.load() != threads) {
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {2.0 * kPairsPerThread * threads / seconds / 1e6, switches.load()};
}

// The locked instructions of one push and one pop, on one thread with no
// contention: the 16-byte compare-exchanges of the last node's link, the tail
// and the head, each on its own line. The nodes come from the thread's own
// stock without one, and the number of elements needs none. The mutex pair
// takes four locked instructions (two locks, two releases) on one line.
double lockedInstructionsOfAPairNs() {
  struct alignas(64) Line {
    QXC::_TaggedPtr word;
  };
  static Line lines[3];
  const int pairs = kPairsPerThread;
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < pairs; ++i) {
      for (Line& line : lines) {
        QXC::_TaggedPtr seen = QXC::_loadTagged(&line.word);
        QXC::_casTagged(&line.word, seen, seen.pointer, seen.counter + 1);
      }
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / pairs);
  }
  return best;
}

// Successful 16-byte compare-exchanges per second on one line that threads
// threads share, each retrying at once until its exchange wins: every
// exchange moves the line to another processor. Each end of the queue is
// such a line that every operation on that end must win once: this is the
// queue's rate if the line moved on every operation.
double sharedLineExchangesPerSecond(int threads) {
  alignas(64) static QXC::_TaggedPtr word;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < kPairsPerThread; ++i) {
        QXC::_TaggedPtr seen = QXC::_loadTagged(&word);
        while (!QXC::_casTagged(&word, seen, seen.pointer, seen.counter + 1)) {
        }
      }
    });
  }
  while (ready.load() != threads) {
  }
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(kPairsPerThread) * threads / seconds;
}

// Processors this process may run on, less the host's load average of the
// last minute (what the other programs keep busy): the benchmark's threads
// beyond this share processors with them, on both sides alike.
double freeProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int allowed = std::thread::hardware_concurrency();
  if (sched_getaffinity(0, sizeof set, &set) == 0) allowed = CPU_COUNT(&set);
  double load[1] = {0};
  if (getloadavg(load, 1) != 1) load[0] = 0;
  return std::max(0.0, allowed - load[0]);
}

struct Rates {
  int threads;
  double lockFree, locked, lineMoving;  // Mops/s
  double operationsPerTurn;             // of the mutex
  double sleepsPerThousand;             // the mutex's voluntary switches per 1000 operations
  double free;                          // processors free when the row started
};

Rates measure(int threads) {
  Rates r{threads, 0, 0, 0, 0, 0, freeProcessors()};
  long bestRoundSwitches = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each on lines of its own, so that nothing beside it on the stack shares
    // a line with its ends.
    {
      alignas(64) QXC::_LockFreeQueue<void*> q;
      r.lockFree = std::max(r.lockFree, run(q, threads).mops);
    }
    {
      alignas(64) MutexDeque q;
      const Run locked = run(q, threads);
      if (locked.mops > r.locked) {
        r.locked = locked.mops;
        bestRoundSwitches = locked.switches;
      }
    }
    if (threads > 1) r.lineMoving = std::max(r.lineMoving, sharedLineExchangesPerSecond(threads) / 1e6);
  }
  r.sleepsPerThousand = 1000.0 * double(bestRoundSwitches) / (2.0 * kPairsPerThread * threads);
  alignas(64) TurnCountingMutexDeque counted;
  run(counted, threads);
  r.operationsPerTurn = counted.turns ? double(counted.operations) / double(counted.turns) : 0;
  return r;
}

}  // namespace

int main() {
  std::printf("%-8s %18s %20s %7s %24s %15s %15s %6s\n", "threads", "lock-free Mops/s", "mutex+deque Mops/s",
              "ratio", "line moving Mops/s", "mutex ops/turn", "mutex sleeps/k", "free");
  std::vector<Rates> rates;
  for (int threads : {1, 2, 4, 8}) {
    const Rates r = measure(threads);
    char lineMoving[32] = "-";
    if (threads > 1) std::snprintf(lineMoving, sizeof lineMoving, "%.2f", r.lineMoving);
    std::printf("%-8d %18.2f %20.2f %7.2f %24s %15.1f %15.2f %6.1f%s\n", threads, r.lockFree, r.locked,
                r.lockFree / r.locked, lineMoving, r.operationsPerTurn, r.sleepsPerThousand, r.free,
                threads > r.free ? " (more threads than free processors)" : "");
    rates.push_back(r);
  }
  std::printf("(%d push+pop pairs per thread, best of %d alternating rounds; ratio = lock-free / mutex+deque;\n"
              " mutex ops/turn = operations one thread made in a row before the lock went to another thread;\n"
              " mutex sleeps/k = voluntary context switches per 1000 operations; free = processors allowed\n"
              " less the host's load average when the row started; %u host cores)\n\n",
              kPairsPerThread, kRounds, std::thread::hardware_concurrency());
  // What bounds one thread: the queue's locked instructions alone, beside
  // the mutex and deque's whole pair at one thread.
  const double lockedNs = lockedInstructionsOfAPairNs();
  std::printf("%-44s %8.1f ns\n", "locked instructions of a push and pop alone", lockedNs);
  std::printf("%-44s %8.1f ns\n", "mutex + deque, whole push and pop, 1 thread", 2e3 / rates[0].locked);
  std::printf("(a push and a pop take three 16-byte compare-exchanges, the least a two-pointer queue with a\n"
              " dummy node needs; nodes come from the thread's own stock and the size from the ends' counters,\n"
              " without locked instructions, and a pop reads the tail only when it took the last element.\n"
              " Line moving: the rate at which the threads pass one line around when each retries at once,\n"
              " as a queue would if every operation took an end's line from another processor. A contended\n"
              " mutex does not pass its line on each operation: one thread makes a run of operations\n"
              " (ops/turn) with the line in its own cache while the others wait, asleep in the host kernel\n"
              " now and then (sleeps/k). The queue passes the line-moving rate the same way without making\n"
              " anyone wait for another: a thread that lost a race backs off, longer after each loss, and a\n"
              " producer that finds the tail behind gives the push under way a moment to swing it, so the\n"
              " winner goes on with the ends' lines in its cache. More threads than free processors (see\n"
              " free) share them with the host's other work on both sides alike.)\n\n");
  // At least the mutex's rate alone, ahead of it from two threads on.
  for (const Rates& r : rates) {
    std::string yardstick = "mutex + std::deque " + bench::figure(r.locked, 2) + " Mops/s";
    if (r.threads > 1) {
      yardstick += " (" + bench::figure(r.operationsPerTurn, 0) + " ops per turn of the lock); a line moving on " +
                   "every operation allows " + bench::figure(r.lineMoving, 2) + " Mops/s";
    }
    bench::printSummaryRow("lock-free queue, " + std::to_string(r.threads) + (r.threads == 1 ? " thread" : " threads"),
                           bench::figure(r.lockFree, 2) + " Mops/s (" + bench::figure(r.lockFree / r.locked, 2) + "x)",
                           r.threads == 1 ? "at least the mutex's rate" : "ahead of the mutex", yardstick,
                           r.threads == 1 ? r.lockFree >= r.locked : r.lockFree > r.locked);
  }
  return 0;
}
