// Throughput of the driver's lock-free queue against a mutex-protected
// std::deque, at 1, 2, 4 and 8 threads in one run. Every thread pushes one
// value and pops one, over and over, so producers and consumers contend on
// both ends. Prints one line per thread count and the ratio.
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
// contention: the 16-byte compare-exchanges of the node pool's free list,
// the last node's link, the tail and the head (five), and the count's
// increment and decrement (two). The mutex pair takes four locked
// instructions (two locks, two releases) and touches one line.
double lockedInstructionsOfAPairNs() {
  alignas(64) static QXC::_TaggedPtr words[4];
  alignas(64) static volatile int32_t count;
  const int pairs = kPairsPerThread;
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < pairs; ++i) {
      for (int k = 0; k < 5; ++k) {
        QXC::_TaggedPtr seen = QXC::_loadTagged(&words[k & 3]);
        QXC::_casTagged(&words[k & 3], seen, seen.pointer, seen.counter + 1);
      }
      __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED);
      __atomic_sub_fetch(&count, 1, __ATOMIC_RELAXED);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / pairs);
  }
  return best;
}

}  // namespace

int main() {
  std::printf("%-8s %20s %20s %8s\n", "threads", "lock-free Mops/s", "mutex+deque Mops/s", "ratio");
  struct Rates {
    int threads;
    double lockFree, locked;
  };
  std::vector<Rates> rates;
  for (int threads : {1, 2, 4, 8}) {
    double lockFree = best<QXC::_LockFreeQueue<void*>>(threads);
    double locked = best<MutexDeque>(threads);
    std::printf("%-8d %20.2f %20.2f %8.2f\n", threads, lockFree, locked, lockFree / locked);
    rates.push_back({threads, lockFree, locked});
  }
  std::printf("(%d push+pop pairs per thread, best of %d rounds; ratio = lock-free / mutex+deque; %u host cores)\n\n",
              kPairsPerThread, kRounds, std::thread::hardware_concurrency());
  // What bounds one thread: the queue's locked instructions alone, beside
  // the mutex and deque's whole pair at one thread.
  const double lockedNs = lockedInstructionsOfAPairNs();
  std::printf("%-44s %8.1f ns\n", "locked instructions of a push and pop alone", lockedNs);
  std::printf("%-44s %8.1f ns\n", "mutex + deque, whole push and pop, 1 thread", 2e3 / rates[0].locked);
  std::printf("(the queue's algorithm and node pool take seven locked instructions a pair, five of them\n"
              " 16-byte compare-exchanges, on lines that every thread writes: the queue cannot pass their\n"
              " cost at one thread, and from two threads on each of them is a cache-line transfer)\n\n");
  // At least the mutex's rate alone, ahead of it from two threads on.
  for (const Rates& r : rates) {
    bench::printSummaryRow("lock-free queue, " + std::to_string(r.threads) + (r.threads == 1 ? " thread" : " threads"),
                           bench::figure(r.lockFree, 2) + " Mops/s (" + bench::figure(r.lockFree / r.locked, 2) + "x)",
                           r.threads == 1 ? "at least the mutex's rate" : "ahead of the mutex",
                           "mutex + std::deque " + bench::figure(r.locked, 2) + " Mops/s",
                           r.threads == 1 ? r.lockFree >= r.locked : r.lockFree > r.locked);
  }
  return 0;
}
