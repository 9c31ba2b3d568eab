// Throughput of the driver's lock-free queue against a mutex-protected
// std::deque, at 1, 2, 4 and 8 threads in one run. Every thread pushes one
// value and pops one, over and over, so producers and consumers contend on
// both ends. Prints one line per thread count, the ratio and the rate that
// one line passed between the threads allows.
#include "klockfree.h"
#include "summary_row.h"
#include "workload.h"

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
const int kRounds = bench::workload(5, 1);  // the best round counts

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

template <typename Queue>
double run(Queue& q, int threads) {
  std::vector<std::thread> pool;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::chrono::steady_clock::time_point start;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      void* out;
      for (int i = 0; i < kPairsPerThread; ++i) {
        q.push(reinterpret_cast<void*>(uintptr_t(t) << 32 | uintptr_t(i)));
        while (!q.pop(&out)) {
        }
      }
    });
  }
  while (ready.load() != threads) {
  }
  start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 2.0 * kPairsPerThread * threads / seconds / 1e6;  // million operations per second
}

template <typename Queue>
double best(int threads) {
  double top = 0;
  for (int r = 0; r < kRounds; ++r) {
    Queue q;
    double v = run(q, threads);
    if (v > top) top = v;
  }
  return top;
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
// threads share, each retrying until its exchange wins: every exchange moves
// the line to another processor. A push needs two such exchanges on the
// tail's side of the queue (the last node's link and the tail), so the queue
// cannot pass this rate in operations per second.
double sharedLineExchangesPerSecond(int threads) {
  alignas(64) static QXC::_TaggedPtr word;
  double top = 0;
  for (int r = 0; r < kRounds; ++r) {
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
    top = std::max(top, double(kPairsPerThread) * threads / seconds);
  }
  return top;
}

}  // namespace

int main() {
  std::printf("%-8s %20s %20s %8s %24s\n", "threads", "lock-free Mops/s", "mutex+deque Mops/s", "ratio",
              "shared-line bound Mops/s");
  struct Rates {
    int threads;
    double lockFree, locked, bound;
  };
  std::vector<Rates> rates;
  for (int threads : {1, 2, 4, 8}) {
    double lockFree = best<QXC::_LockFreeQueue<void*>>(threads);
    double locked = best<MutexDeque>(threads);
    double bound = threads == 1 ? 0 : sharedLineExchangesPerSecond(threads) / 1e6;
    if (threads == 1) {
      std::printf("%-8d %20.2f %20.2f %8.2f %24s\n", threads, lockFree, locked, lockFree / locked, "-");
    } else {
      std::printf("%-8d %20.2f %20.2f %8.2f %24.2f\n", threads, lockFree, locked, lockFree / locked, bound);
    }
    rates.push_back({threads, lockFree, locked, bound});
  }
  std::printf("(%d push+pop pairs per thread, best of %d rounds; ratio = lock-free / mutex+deque; %u host cores)\n\n",
              kPairsPerThread, kRounds, std::thread::hardware_concurrency());
  // What bounds one thread: the queue's locked instructions alone, beside
  // the mutex and deque's whole pair at one thread.
  const double lockedNs = lockedInstructionsOfAPairNs();
  std::printf("%-44s %8.1f ns\n", "locked instructions of a push and pop alone", lockedNs);
  std::printf("%-44s %8.1f ns\n", "mutex + deque, whole push and pop, 1 thread", 2e3 / rates[0].locked);
  std::printf("(a push and a pop take three 16-byte compare-exchanges, the least a two-pointer queue with a\n"
              " dummy node needs; nodes come from the thread's own stock and the size from the ends' counters,\n"
              " without locked instructions. From two threads on each exchange moves a line between processors:\n"
              " the shared-line bound is the rate at which the threads can pass one line around with such\n"
              " exchanges, which the two on the tail's side of every push cannot pass. The mutex's waiters\n"
              " sleep in the host kernel, so its holder keeps the line in its own cache meanwhile.)\n\n");
  // At least the mutex's rate alone, ahead of it from two threads on.
  for (const Rates& r : rates) {
    bench::printSummaryRow("lock-free queue, " + std::to_string(r.threads) + (r.threads == 1 ? " thread" : " threads"),
                           bench::figure(r.lockFree, 2) + " Mops/s (" + bench::figure(r.lockFree / r.locked, 2) + "x)",
                           r.threads == 1 ? "at least the mutex's rate" : "ahead of the mutex",
                           "mutex + std::deque " + bench::figure(r.locked, 2) + " Mops/s" +
                               (r.threads == 1 ? "" : "; one shared line bounds it at " + bench::figure(r.bound, 2) +
                                                          " Mops/s"),
                           r.threads == 1 ? r.lockFree >= r.locked : r.lockFree > r.locked);
  }
  return 0;
}
