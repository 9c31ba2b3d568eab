// The interlocked and SList exports as PE code calls them: the edge results
// of each operation, and many threads pushing, popping and counting on one
// list and one target at once (also run under ThreadSanitizer).
#include "w32/core/interlockedexports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using QXC::W32::ApiCoreInterlocked;
using QXC::W32::SListEntry;
using QXC::W32::SListHeader;

// Increment and decrement answer the new value; exchange, exchange-add and compare-exchange answer
// the one they replaced or found.
TEST(W32Interlocked, ThirtyTwoBitOperationsAnswerTheValueTheirInstructionSaw) {
  struct Case {
    const char* what;
    int32_t before;
    int32_t (*run)(volatile int32_t*);
    int32_t result;
    int32_t after;
  };
  // Each row gives the start value, the call, its answer and what is left in the target. INT32_MAX
  // plus 2 wraps to INT32_MIN + 1, while the answer is still INT32_MAX.
  const Case cases[] = {
      {"compare-exchange that matches", 3,
       [](volatile int32_t* t) { return ApiCoreInterlocked::InterlockedCompareExchange(t, 5, 3); }, 3, 5},
      {"compare-exchange that does not", 4,
       [](volatile int32_t* t) { return ApiCoreInterlocked::InterlockedCompareExchange(t, 5, 3); }, 4, 4},
      {"increment wraps to the most negative", 0x7FFFFFFF,
       [](volatile int32_t* t) { return ApiCoreInterlocked::InterlockedIncrement(t); }, INT32_MIN, INT32_MIN},
      {"decrement of zero", 0, [](volatile int32_t* t) { return ApiCoreInterlocked::InterlockedDecrement(t); },
       -1, -1},
      {"exchange", 7, [](volatile int32_t* t) { return ApiCoreInterlocked::InterlockedExchange(t, -9); }, 7, -9},
      {"exchange-add", 10,
       [](volatile int32_t* t) { return ApiCoreInterlocked::InterlockedExchangeAdd(t, -15); }, 10, -5},
      {"exchange-add wraps", INT32_MAX,
       [](volatile int32_t* t) { return ApiCoreInterlocked::InterlockedExchangeAdd(t, 2); }, INT32_MAX,
       INT32_MIN + 1},
  };
  for (const Case& c : cases) {
    // A fresh target for each case, so no row depends on the one before.
    volatile int32_t target = c.before;
    EXPECT_EQ(c.run(&target), c.result) << c.what;
    EXPECT_EQ(target, c.after) << c.what;
  }
}

TEST(W32SList, PushPopAndDepthFollowTheHeader) {
  // Starts with nonzero fields, so that the checks show the initialization clearing each of them.
  SListHeader header{0x1234, 7, 9};
  ApiCoreInterlocked::InitializeSListHead(&header);
  EXPECT_EQ(header.first, 0u);
  EXPECT_EQ(header.sequence, 0u);
  EXPECT_EQ(header.depth, 0u);

  // The stray link in the first entry must be overwritten by the push; as the bottom of the list
  // it has to end up null.
  SListEntry a{reinterpret_cast<SListEntry*>(0x55)}, b{nullptr};
  EXPECT_EQ(ApiCoreInterlocked::InterlockedPushEntrySList(&header, &a), nullptr);
  EXPECT_EQ(ApiCoreInterlocked::InterlockedPushEntrySList(&header, &b), &a);
  EXPECT_EQ(b.next, &a);
  EXPECT_EQ(a.next, nullptr);
  EXPECT_EQ(ApiCoreInterlocked::QueryDepthSList(&header), 2);
  // Each successful push or pop adds 1 to the sequence: 2 after the pushes here, 4 after both pops
  // below.
  EXPECT_EQ(header.sequence, 2u);

  EXPECT_EQ(ApiCoreInterlocked::InterlockedPopEntrySList(&header), &b);
  EXPECT_EQ(b.next, nullptr) << "a popped entry has link 0";
  EXPECT_EQ(ApiCoreInterlocked::QueryDepthSList(&header), 1);
  EXPECT_EQ(ApiCoreInterlocked::InterlockedPopEntrySList(&header), &a);
  EXPECT_EQ(ApiCoreInterlocked::QueryDepthSList(&header), 0);
  const uint32_t sequence = header.sequence;
  EXPECT_EQ(ApiCoreInterlocked::InterlockedPopEntrySList(&header), nullptr);
  EXPECT_EQ(header.sequence, sequence) << "a pop of an empty list changes nothing";
  EXPECT_EQ(sequence, 4u);
}

// Unlike a pop, a flush leaves the links of the entries in place, so the caller can walk the chain
// from the returned head. It counts as one change however long the list is: two pushes and one
// flush make sequence 3.
TEST(W32SList, FlushDetachesTheChainAsItIs) {
  SListHeader header{};
  SListEntry a{}, b{};
  ApiCoreInterlocked::InterlockedPushEntrySList(&header, &b);
  ApiCoreInterlocked::InterlockedPushEntrySList(&header, &a);
  EXPECT_EQ(ApiCoreInterlocked::InterlockedFlushSList(&header), &a);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(header.first, 0u);
  EXPECT_EQ(header.depth, 0u);
  EXPECT_EQ(header.sequence, 3u);
  EXPECT_EQ(ApiCoreInterlocked::InterlockedFlushSList(&header), nullptr);
  EXPECT_EQ(header.sequence, 3u) << "a flush of an empty list leaves the sequence";
}

TEST(W32SList, QueryDepthReportsTheLowSixteenBits) {
  // The depth field is wider than the answer: 0x12345 loses its top digit and reads as 0x2345.
  SListHeader header{0, 0, 0x12345};
  EXPECT_EQ(ApiCoreInterlocked::QueryDepthSList(&header), 0x2345);
}

// Each thread owns its entries and moves them between the shared list and
// its hand: every entry must come back exactly once, and the counter must
// see every increment. A lost or doubled entry shows a broken exchange.
TEST(W32InterlockedRace, ThreadsShareOneListAndOneCounter) {
  constexpr int kThreads = 6, kEntries = 64, kRounds = 4000;
  SListHeader header{};
  volatile int32_t counter = 0;
  // The entries stay at fixed addresses, since the vectors are not resized, and outlive the
  // threads, so a pointer on the list remains valid throughout.
  std::vector<std::vector<SListEntry>> entries(kThreads, std::vector<SListEntry>(kEntries));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<SListEntry*> hand;
      for (auto& e : entries[t]) hand.push_back(&e);
      for (int round = 0; round < kRounds; ++round) {
        // Two rounds of three push and the third pops, so a hand shrinks by at most one entry in
        // three rounds. Once it is empty, the thread pops in any round, and a pop that finds
        // nothing is simply skipped.
        if (!hand.empty() && (round % 3 != 2)) {
          ApiCoreInterlocked::InterlockedPushEntrySList(&header, hand.back());
          hand.pop_back();
        } else if (SListEntry* e = ApiCoreInterlocked::InterlockedPopEntrySList(&header)) {
          hand.push_back(e);
        }
        // The three operations add 1, add 2 and take 1, a net gain of 2 per round. Over 6 threads
        // and 4000 rounds that makes 48000.
        ApiCoreInterlocked::InterlockedIncrement(&counter);
        ApiCoreInterlocked::InterlockedExchangeAdd(&counter, 2);
        ApiCoreInterlocked::InterlockedDecrement(&counter);
      }
      // Puts back whatever is still in hand. Only then must the list hold all 6 * 64 = 384
      // entries, a depth that fits in 16 bits.
      for (SListEntry* e : hand) ApiCoreInterlocked::InterlockedPushEntrySList(&header, e);
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(counter, 2 * kThreads * kRounds);
  EXPECT_EQ(ApiCoreInterlocked::QueryDepthSList(&header), kThreads * kEntries);
  std::set<SListEntry*> seen;
  for (SListEntry* e = ApiCoreInterlocked::InterlockedFlushSList(&header); e != nullptr; e = e->next) {
    // An entry linked twice could close the chain into a ring, so the check has to stop the walk
    // and not merely record a failure.
    ASSERT_TRUE(seen.insert(e).second) << "an entry is on the list twice";
    ASSERT_LE(seen.size(), size_t(kThreads * kEntries));
  }
  // Together with the check for doubles this shows that no entry was lost.
  EXPECT_EQ(seen.size(), size_t(kThreads * kEntries));
}

}  // namespace
}  // namespace orvane_test
