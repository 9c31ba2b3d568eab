// Eight threads hand heap blocks to each other: each block is freed by
// another thread than the one that allocated it, into that thread's cache,
// and handed out again from there. No block may be handed out twice or lose
// its contents, and once every thread has ended the heap counts nothing as
// used that it did not before. Run under ThreadSanitizer as well.
#include "hw/heap.h"
#include "hw/heapcache.h"
#include "hw/tests/memory_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace QXC {
namespace {

class HeapCacheRace : public MemoryFixture {};

struct Sent {
  uint8_t* block;
  size_t size;
  uint64_t stamp;  // unique per allocation: a block handed out twice loses it
};

struct Mailbox {
  std::mutex lock;
  std::deque<Sent> blocks;
};

TEST_F(HeapCacheRace, BlocksFreedOnAnotherThreadAreNeverHandedOutTwice) {
  VeloraHeap* heap = root_->rootHeap;
  _HeapCache::returnThisThread();
  heap->_fileReturnedBlocks();
  const uint64_t used = heap->used;
  const int errors = ReportedErrors::count();

  constexpr int kThreads = 8;
  constexpr int kSteps = 4000;
  std::vector<Mailbox> mailboxes(kThreads);
  std::atomic<bool> go{false};
  std::atomic<int> damaged{0};
  std::atomic<int> failed{0};
  // The first word carries the stamp, the rest its low byte.
  auto check = [&](const Sent& sent) {
    uint64_t stamp;
    std::memcpy(&stamp, sent.block, sizeof stamp);
    bool intact = stamp == sent.stamp;
    for (size_t i = sizeof stamp; i < sent.size && intact; ++i) intact = sent.block[i] == uint8_t(stamp);
    if (!intact) damaged.fetch_add(1);
    Memory::free(_memoryRoot, sent.block);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(uint32_t(t) * 7919u + 1);
      while (!go.load()) std::this_thread::yield();
      for (int step = 0; step < kSteps; ++step) {
        // Mostly cached sizes, some beyond the caches.
        size_t size = sizeof(uint64_t) + random() % (random() % 8 == 0 ? 2000 : _HeapCache::kLargestRequest);
        auto* p = static_cast<uint8_t*>(Memory::tryAlloc(size));
        if (p == nullptr) {
          failed.fetch_add(1);
          continue;
        }
        const uint64_t stamp = uint64_t(t) << 32 | uint64_t(step);
        std::memcpy(p, &stamp, sizeof stamp);
        std::memset(p + sizeof stamp, uint8_t(stamp), size - sizeof stamp);
        {
          Mailbox& to = mailboxes[(t + 1 + step % (kThreads - 1)) % kThreads];
          std::lock_guard<std::mutex> hold(to.lock);
          to.blocks.push_back({p, size, stamp});
        }
        Sent mine{nullptr, 0, 0};
        {
          Mailbox& own = mailboxes[t];
          std::lock_guard<std::mutex> hold(own.lock);
          if (!own.blocks.empty() && random() % 4 != 0) {
            mine = own.blocks.front();
            own.blocks.pop_front();
          }
        }
        if (mine.block != nullptr) check(mine);
      }
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  for (Mailbox& m : mailboxes) {
    for (const Sent& sent : m.blocks) check(sent);
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(damaged.load(), 0) << "a block was handed out twice";
  EXPECT_EQ(ReportedErrors::count(), errors) << "no double free, no refused lock";
  // The ended threads gave their caches back; this thread's goes back too,
  // and the heap files all of it.
  _HeapCache::returnThisThread();
  heap->_fileReturnedBlocks();
  EXPECT_EQ(heap->used, used);
}

}  // namespace
}  // namespace QXC
