// The per-thread cache of MultiByteToWideChar conversions on its own: which
// entry a new conversion takes, what is copied, and what a hit gives back.
#include "w32/core/multibytecache.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvane_test {
namespace {

using QXC::W32::MultiByteToWideCharCache;

// Drives MultiByteToWideCharCache directly with made-up conversions, so results and output are
// whatever the test passes in and no real conversion runs. _insert stores a conversion and returns
// its stamp from a counter, and lookup gives back the stored result and output on a hit. Hits move
// that counter too, so the order of calls decides which entry goes next.
constexpr uint32_t kCp1252 = 1252;
constexpr uint32_t kUtf8 = 65001;

// One conversion of text (zero-terminated) whose output was out[0..3].
int64_t remember(MultiByteToWideCharCache& cache, const char* text, int32_t result) {
  // Only the first unit depends on the text; the result passed in need not match this output.
  const char16_t out[4] = {char16_t(text[0]), 'x', 'y', 'z'};
  return cache._insert(result, kUtf8, 0, text, -1, out, 4);
}

// Asks with the same code page, flags, length and capacity as remember, so only the text decides.
// A hit renews the entry's stamp, so calling this changes what is replaced later.
bool hits(MultiByteToWideCharCache& cache, const char* text, int32_t* result = nullptr) {
  char16_t out[4] = {};
  int32_t got = -1;
  const bool hit = cache.lookup(kUtf8, 0, text, -1, out, 4, &got);
  if (result != nullptr) *result = got;
  return hit;
}

// A to D take stamps 1 to 4 and the hit moves A to 5, which leaves B oldest at 2, so E replaces B
// and gets 6.
TEST(W32MultiByteCache, TheLeastRecentlyUsedEntryIsReplaced) {
  MultiByteToWideCharCache cache;
  for (const char* text : {"A", "B", "C", "D"}) remember(cache, text, 2);
  EXPECT_TRUE(hits(cache, "A"));
  const int64_t stamp = remember(cache, "E", 2);
  EXPECT_FALSE(hits(cache, "B")) << "B was the least recently used after A's hit";
  for (const char* text : {"A", "C", "D", "E"}) EXPECT_TRUE(hits(cache, text)) << text;
  EXPECT_EQ(stamp, 6) << "four inserts, one hit, one insert";

  MultiByteToWideCharCache five;
  for (const char* text : {"1", "2", "3", "4", "5"}) remember(five, text, 2);
  EXPECT_FALSE(hits(five, "1")) << "the fifth conversion replaced the first";
}

TEST(W32MultiByteCache, InsertCopiesTheInputAndTheWholeOutput) {
  MultiByteToWideCharCache cache;
  char text[] = "abc";
  const char16_t out[5] = {'a', 'b', 'c', 0, '#'};
  cache._insert(4, kCp1252, 0, text, -1, out, 5);
  const MultiByteToWideCharCache::Entry& entry = cache.entries[0];
  EXPECT_EQ(std::memcmp(entry.input, "abc", 4), 0) << "with its terminator";
  // Changing the caller's buffer after the insert proves the copy: "zbc" must miss and "abc" must
  // still hit.
  text[0] = 'z';
  char16_t got[5] = {};
  int32_t result = 0;
  EXPECT_FALSE(cache.lookup(kCp1252, 0, text, -1, got, 5, &result)) << "the entry has its own copy";
  EXPECT_TRUE(cache.lookup(kCp1252, 0, "abc", -1, got, 5, &result));
  EXPECT_EQ(result, 4);
  EXPECT_EQ(std::memcmp(got, out, sizeof out), 0) << "the buffer as the conversion left it";
  EXPECT_FALSE(cache.lookup(kCp1252, 1, "abc", -1, got, 5, &result)) << "other flags";
  EXPECT_FALSE(cache.lookup(kCp1252, 0, "abc", 3, got, 5, &result)) << "another input length";
  EXPECT_FALSE(cache.lookup(kCp1252, 0, "abcd", -1, got, 5, &result));
  EXPECT_FALSE(cache.lookup(kCp1252, 0, "ab", -1, got, 5, &result));

  // An explicit length of 3 makes a second entry beside the one stored with -1, and no terminator
  // belongs to it.
  cache._insert(3, kCp1252, 0, "abc", 3, out, 3);
  EXPECT_EQ(std::memcmp(cache.entries[1].input, "abc", 3), 0);
  EXPECT_TRUE(cache.lookup(kCp1252, 0, "abcXYZ", 3, got, 3, &result)) << "three bytes compared";
}

TEST(W32MultiByteCache, ASizeQueryKeepsNoOutputAndAFailureIsRemembered) {
  MultiByteToWideCharCache cache;
  // The result is kept as given, not worked out again: 9 comes back although the text is 8 bytes
  // with its terminator.
  cache._insert(9, kUtf8, 0, "size me", -1, nullptr, 0);
  EXPECT_EQ(cache.entries[0].output, nullptr);
  EXPECT_EQ(cache.entries[0].ownsOutput, 0);
  int32_t result = 0;
  EXPECT_TRUE(cache.lookup(kUtf8, 0, "size me", -1, nullptr, 0, &result));
  EXPECT_EQ(result, 9);
  cache._insert(0, kUtf8, 0, "\xff", -1, nullptr, 0);
  // A hit whose result is 0 is a remembered failure, so the return value alone says whether the
  // entry was found.
  EXPECT_TRUE(cache.lookup(kUtf8, 0, "\xff", -1, nullptr, 0, &result));
  EXPECT_EQ(result, 0);
}

TEST(W32MultiByteCache, AReplacedEntryFreesItsCopiesAndStampsNewest) {
  MultiByteToWideCharCache cache;
  const char16_t out[2] = {'q', 'r'};
  int64_t last = 0;
  // Nine inserts into four entries replace five times. The text is a local of the loop body, so an
  // entry that kept the pointer would outlive it.
  for (int i = 0; i < 9; ++i) {
    char text[2] = {char('a' + i), 0};
    last = cache._insert(1, kUtf8, 0, text, -1, out, 2);
    for (const auto& entry : cache.entries) EXPECT_LE(entry.lastUse, last);
  }
  EXPECT_EQ(last, 9);
  // Lengths that give no size are not remembered.
  EXPECT_EQ(cache._insert(1, kUtf8, 0, "x", -2, out, 2), 9);
  // A negative output capacity is turned away like the input length -2: the last stamp comes back
  // and the counter stays at 9.
  EXPECT_EQ(cache._insert(1, kUtf8, 0, "x", 1, out, -1), 9);
  int32_t result = 0;
  EXPECT_FALSE(cache.lookup(kUtf8, 0, "x", -2, nullptr, 0, &result));
  // A null input counts as one byte, which is cleared.
  cache._insert(0, kUtf8, 0, nullptr, -1, nullptr, 0);
  bool found = false;
  // Stamp 10 shows that neither the refused inserts nor the missed lookup advanced the counter.
  for (const auto& entry : cache.entries) found |= entry.lastUse == 10 && entry.input != nullptr && entry.input[0] == 0;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orvane_test
