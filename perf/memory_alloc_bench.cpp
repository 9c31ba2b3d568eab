// One random allocation trace run through the driver heap, the driver heap
// with every operation under its lock (as it was before the thread caches),
// a fixed-block pool and glibc malloc, in one run; prints operations per
// second and the ratios.
//
// The trace keeps up to kLive blocks alive and, at each step, allocates or
// frees one at random. Sizes are those of small driver objects (8 to 256
// bytes); the pool serves every allocation of the trace with 256-byte nodes.
#include "hw/cpus.h"
#include "hw/heap.h"
#include "hw/heapcache.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "kalloc.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/system.h"
#include "summary_row.h"
#include "workload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

namespace {

constexpr int kLive = 4096;
const int kSteps = bench::workload(2'000'000, 20'000);
const int kRounds = bench::workload(5, 1);

struct Op {
  bool alloc;
  uint32_t slot;
  uint32_t size;
};

std::vector<Op> makeTrace() {
  std::mt19937 random(42);
  std::vector<Op> trace;
  trace.reserve(kSteps);
  std::vector<bool> used(kLive, false);
  std::vector<uint32_t> freeSlots, usedSlots;
  for (uint32_t i = 0; i < kLive; ++i) freeSlots.push_back(i);
  for (int i = 0; i < kSteps; ++i) {
    bool alloc = usedSlots.empty() || (!freeSlots.empty() && random() % 2 == 0);
    if (alloc) {
      size_t k = random() % freeSlots.size();
      uint32_t slot = freeSlots[k];
      freeSlots[k] = freeSlots.back();
      freeSlots.pop_back();
      usedSlots.push_back(slot);
      trace.push_back({true, slot, uint32_t(8 + random() % 249)});
    } else {
      size_t k = random() % usedSlots.size();
      uint32_t slot = usedSlots[k];
      usedSlots[k] = usedSlots.back();
      usedSlots.pop_back();
      freeSlots.push_back(slot);
      trace.push_back({false, slot, 0});
    }
  }
  // Whatever is still alive is freed at the end of every run.
  for (uint32_t slot : usedSlots) trace.push_back({false, slot, 0});
  return trace;
}

struct Node256 {
  unsigned char bytes[256];
};
using BenchPool = QXC::_AllocationBlock<Node256, 0x40000, 1>;

template <typename Alloc, typename Free>
double run(const std::vector<Op>& trace, Alloc alloc, Free free) {
  std::vector<void*> slots(kLive, nullptr);
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (const Op& op : trace) {
      if (op.alloc) {
        void* p = alloc(op.size);
        // Touch the block as a user would, so that no allocator is credited
        // for memory it never hands over.
        static_cast<volatile unsigned char*>(p)[0] = 1;
        slots[op.slot] = p;
      } else {
        free(slots[op.slot]);
        slots[op.slot] = nullptr;
      }
    }
    auto end = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(end - start).count();
    best = std::max(best, double(trace.size()) / seconds);
  }
  return best;
}

// The heap's own path, which every operation took before the thread caches
// and which a cache miss still takes: the allocation and the free, each
// under the heap's lock.
void* lockedAlloc(size_t n) { return QXC::_memoryRoot->rootHeap->alloc(n); }
void lockedFree(void* p) {
  QXC::Heap* heap = QXC::_memoryRoot->rootHeap;
  const bool took = heap->lock->lock(0);
  QXC::Heap::_freeBlock(heap, QXC::Bucket::of(p));
  if (took) heap->lock->unlock();
}

// Taking and releasing the heap's lock, the pair that bounds the locked path.
double lockPairsPerSecond(QXC::GenericLock* lock, size_t pairs) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pairs; ++i) {
      const bool took = lock->lock(0);
      if (took) lock->unlock();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, double(pairs) / seconds);
  }
  return best;
}

}  // namespace

int main() {
  using namespace QXC;
  machine::Machine machine(machine::MachineConfig::standard(2, 0));
  nt::Windows windows;
  machine::attachCurrentThread(0);
  if (!initPerCpuStorage()) {
    std::fprintf(stderr, "per-CPU storage could not be set up\n");
    return 1;
  }
  Memory* root = new (Memory::_allocSysPool(sizeof(Memory))) Memory();

  std::vector<Op> trace = makeTrace();
  double heap = run(
      trace, [](size_t n) { return Memory::tryAlloc(n); }, [](void* p) { Memory::free(_memoryRoot, p); });
  _HeapCache::returnThisThread();
  root->rootHeap->_fileReturnedBlocks();
  double locked = run(trace, lockedAlloc, lockedFree);
  double pool = run(
      trace, [](size_t) { return static_cast<void*>(BenchPool::alloc()); },
      [](void* p) { BenchPool::release(static_cast<Node256*>(p)); });
  double glibc = run(
      trace, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
  const double lockPairs = lockPairsPerSecond(root->rootHeap->lock, trace.size());

  std::printf("Random allocation trace: %zu operations, up to %d live blocks of 8..256 bytes, best of %d runs\n",
              trace.size(), kLive, kRounds);
  std::printf("%-34s %16s %14s\n", "allocator", "operations/s", "vs glibc");
  std::printf("%-34s %16.0f %13.2fx\n", "driver heap (VeloraHeap)", heap, heap / glibc);
  std::printf("%-34s %16.0f %13.2fx\n", "driver heap, every operation locked", locked, locked / glibc);
  std::printf("%-34s %16.0f %13.2fx\n", "fixed-block pool (256 B)", pool, pool / glibc);
  std::printf("%-34s %16.0f %13.2fx\n", "glibc malloc", glibc, 1.0);
  std::printf("%-34s %16.0f %13.2fx\n", "heap lock taken and released", lockPairs, lockPairs / glibc);
  std::printf("(the heap serves a thread's small blocks from that thread's cache, without its lock or a\n"
              " locked instruction; a miss, a full cache and every larger block take the locked path, which\n"
              " cannot pass the lock pair's rate)\n\n");
  bench::printSummaryRow("driver heap, random trace", bench::figure(heap / 1e6, 1) + " M ops/s (" +
                             bench::figure(heap / glibc, 2) + "x)",
                         "at least glibc's rate", "glibc malloc " + bench::figure(glibc / 1e6, 1) + " M ops/s",
                         heap >= glibc);

  root->~Memory();
  Memory::free(nullptr, root);
  _exitPerCpuStorage();
  machine::detachCurrentThread();
  return 0;
}
