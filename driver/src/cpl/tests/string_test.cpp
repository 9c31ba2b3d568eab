/*
 * Exercises a reference-counted, copy-on-write string template in its narrow and UTF-16 forms,
 * from construction through editing, searching, ordering and splitting to failed allocations and
 * use by several threads. Most tests run a table of cases and compare text, length and capacity.
 * Comparing rep() pointers shows whether two strings share one record, and the reference count
 * shows how many hold it. Tests of failure limit the allocations with failAfter, catch the raise
 * with SehGuard and then call allowAll, which has to come before further code that allocates.
 */
#include "cpl/string.h"

#include "alloc_balance.h"
#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "kvector.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

using S = _string<char>;
using W = _string<char16_t>;

// A plain read of the count, so the value is dependable just while no other thread copies or drops
// the string.
uint32_t refsOf(const S& s) { return *s.rep()->refs(); }

// Packed fields are read by value: a reference to them would be misaligned.
uint32_t tagOf(const S& s) { return s.rep()->tag; }

// Takes the text by its stored length, so a zero inside it or a wrong length would show up, which
// a comparison through c_str() alone would miss.
std::string textOf(const S& s) { return std::string(s.c_str(), static_cast<size_t>(s.length())); }

using StringTest = AllocBalanceTest;

TEST_F(StringTest, ConstructionFromTextAndMaximumLength) {
  struct Case {
    const char* text;
    int32_t n;
    int32_t length;
    int32_t capacity;
    const char* expected;
  };
  // Capacity follows n, not the text found: a positive n reserves n characters even when the text
  // is shorter. A negative n shortens the length but still reserves the full text, so "abcdef"
  // with -2 has length 4 and capacity 6.
  const Case cases[] = {
      {"abcdef", -2, 4, 6, "abcd"},     // a negative n leaves -n characters off the end
      {"ab", 5, 2, 5, "ab"},            // room for n, text up to its zero
      {"abc", _strMax, 3, 3, "abc"},    // the whole text
      {nullptr, _strMax, 0, 0, ""},     // null text counts as empty
      {"abcdef", -10, 0, 6, ""},        // more cut off than there is
      {"ab\0cd", 5, 2, 5, "ab"},        // stops at the first zero within n
      {"abcdef", 3, 3, 3, "abc"},       // n shorter than the text
      {"abc", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(null)") << " n=" << c.n);
    S s(c.text, c.n);
    EXPECT_EQ(s.length(), c.length);
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_STREQ(s.c_str(), c.expected);
    // The terminator stands at the stored length, also where capacity leaves room behind it.
    EXPECT_EQ(s.c_str()[s.length()], 0);
    EXPECT_EQ(tagOf(s), 0u);
    EXPECT_EQ(refsOf(s), 1u);
  }
}

TEST_F(StringTest, RepresentationLayoutKeepsCountInsideItsSlot) {
  S s("x");
  auto* rep = s.rep();
  auto slot = reinterpret_cast<uintptr_t>(rep->refSlot);
  auto count = reinterpret_cast<uintptr_t>(rep->refs());
  // The count needs an address divisible by 4, but its slot may start anywhere. Rounding up moves
  // it by at most 3 bytes, and 3 + 4 = 7 is the size of the slot.
  EXPECT_EQ(count % 4, 0u);
  EXPECT_GE(count, slot);
  EXPECT_LE(count + 4, slot + 7);
  // The same rule for any placement of the record.
  alignas(8) uint8_t raw[40] = {};
  // Offsets 0 to 7 try every misalignment. At offset 1 the count moves to 4 and ends at 8, exactly
  // 1 + 7.
  for (int offset = 0; offset < 8; ++offset) {
    auto* r = reinterpret_cast<_StringRep<char>*>(raw + offset);
    auto at = reinterpret_cast<uintptr_t>(r->refs());
    EXPECT_EQ(at % 4, 0u);
    EXPECT_LE(at + 4, reinterpret_cast<uintptr_t>(raw + offset) + 7);
  }
}

TEST_F(StringTest, RepeatedCharacterAndWideConversion) {
  S stars(4, '*');
  EXPECT_STREQ(stars.c_str(), "****");
  EXPECT_EQ(stars.capacity(), 4);

  struct Case {
    std::u16string wide;
    int32_t n;
    std::string utf8;
    int32_t capacity;
  };
  // The capacity is the number of UTF-16 units taken, used as a limit in bytes, so text outside
  // ASCII may be cut. Two e-acutes and "xx" are four units; the accented letters fill all four
  // bytes and "xx" is lost. With n = -2 the capacity is 4 here, while the narrow constructor would
  // reserve 6.
  const Case cases[] = {
      {u"hello", _strMax, "hello", 5},
      {u"h\u00e9", _strMax, "h", 2},            // e-acute needs 2 bytes, only 1 left: dropped
      {u"\u00e9\u00e9xx", _strMax, "\xc3\xa9\xc3\xa9", 4},
      {u"\u20ac", _strMax, "", 1},              // 3 bytes never fit into 1
      {u"abcdef", 3, "abc", 3},                 // only n units are converted
      {u"abcdef", -2, "abcd", 4},
  };
  for (const Case& c : cases) {
    S s(c.wide.c_str(), c.n);
    EXPECT_EQ(textOf(s), c.utf8);
    EXPECT_EQ(s.capacity(), c.capacity);
  }
}

TEST_F(StringTest, CopiesShareAndChangesAreCopyOnWrite) {
  S a("shared");
  S b(a);
  EXPECT_EQ(a.rep(), b.rep());
  EXPECT_EQ(refsOf(a), 2u);

  // The record is shared, so the append must write to a new one and give up its share of the old,
  // which brings the count of a back to 1.
  b.append("!");
  EXPECT_NE(a.rep(), b.rep());
  EXPECT_STREQ(a.c_str(), "shared");
  EXPECT_STREQ(b.c_str(), "shared!");
  EXPECT_EQ(refsOf(a), 1u);

  S c;
  c = a;
  EXPECT_EQ(c.rep(), a.rep());
  // Had the assignment dropped the old record before taking the new one without care for this
  // case, the count would no longer be 2.
  S& self = c;
  c = self;  // self-assignment changes nothing
  EXPECT_EQ(refsOf(a), 2u);
  // Assigning plain text gives up the share in a's record and leaves that record unchanged.
  c = "other";
  EXPECT_STREQ(c.c_str(), "other");
  EXPECT_EQ(refsOf(a), 1u);

  S d(a);
  d.assign("new text");
  EXPECT_STREQ(a.c_str(), "shared");
  EXPECT_STREQ(d.c_str(), "new text");
}

TEST_F(StringTest, CopyingAndSharingAllocateNothing) {
  S a("some text");
  // The text of a is allocated before the limit is set; everything inside the guard must manage
  // with sharing.
  BlockAllocTesting::failAfter(0);  // any allocation now raises
  NTSTATUS status = SehGuard([&] {
    S copy(a);
    S assigned;
    assigned = copy;
    S empty;
    // A range that covers the full text hands back the same record, and so does trimming when
    // there is nothing to trim.
    S whole = a.mid(0, 100);
    S same = a.trimmed();
    S joined = assigned;
    EXPECT_EQ(joined.rep(), a.rep());
    // The string named empty is not among the six, because it holds the shared empty record.
    EXPECT_EQ(refsOf(a), 6u);  // a, copy, assigned, whole, same, joined
  });
  BlockAllocTesting::allowAll();
  EXPECT_EQ(status, 0);
  // The five strings made inside the guard have given back their shares on leaving it.
  EXPECT_EQ(refsOf(a), 1u);
}

TEST_F(StringTest, EmptyStringsShareOneRepresentationThatNeverChanges) {
  S a;
  S b;
  W w;
  EXPECT_EQ(a.rep(), b.rep());
  EXPECT_EQ(a.rep(), _emptyString<char>().rep());
  EXPECT_EQ(w.rep(), _emptyString<char16_t>().rep());
  EXPECT_EQ(a.length(), 0);
  EXPECT_EQ(a.capacity(), 0);

  // Changing operations on an empty string leave the shared empty rep alone.
  a.setLength(3);
  b.append("x");
  S c;
  EXPECT_EQ(c.length(), 0);
  EXPECT_STREQ(c.c_str(), "");
  EXPECT_EQ(a.length(), 3);
  EXPECT_STREQ(b.c_str(), "x");
}

TEST_F(StringTest, AppendCountsOnlyRealCharactersAndGrowsByAtLeastSixteen) {
  struct Case {
    const char* start;
    const char* text;
    int32_t n;
    const char* expected;
    int32_t length;
  };
  // With n = 5 and "xyz" the copy ends at the terminator, so the length grows by 3 and not by 5.
  // Null adds nothing.
  const Case cases[] = {
      {"ab", "xyz", 5, "abxyz", 5},     // shorter than n: the length grows by 3
      {"ab", "xyz", 2, "abxy", 4},
      {"ab", "xyz", _strMax, "abxyz", 5},
      {"ab", "", 3, "ab", 2},
      {"", "q", _strMax, "q", 1},
      {"ab", nullptr, 4, "ab", 2},
  };
  for (const Case& c : cases) {
    S s(c.start);
    s.append(c.text, c.n);
    EXPECT_STREQ(s.c_str(), c.expected);
    EXPECT_EQ(s.length(), c.length);
  }

  S s("ab");
  // A zero character is the terminator and not text, so the length stays 2.
  s.appendChar('\0');
  EXPECT_EQ(s.length(), 2);
  s.appendChar('c');
  // One more character is needed, but the room grows by 16, which spares later appends a new
  // allocation.
  EXPECT_EQ(s.capacity(), 2 + 16);
  const int32_t capacity = s.capacity();
  // The length goes from 3 to 18 and fills the room exactly; the next character forces the growth
  // to 34.
  for (int i = 0; i < 15; ++i) {
    s.appendChar('x');
  }
  EXPECT_EQ(s.capacity(), capacity) << "appends within the room must not reallocate";
  s.appendChar('y');
  EXPECT_EQ(s.capacity(), 18 + 16);
  EXPECT_EQ(s.length(), 19);
}

TEST_F(StringTest, AppendOfOwnTextSurvivesRegrowth) {
  S s("abcdefgh");
  // The argument points into the string's own buffer. The old text must stay readable until it has
  // been copied; releasing it first on regrowth would read freed memory.
  s.append(s.c_str(), _strMax);
  EXPECT_STREQ(s.c_str(), "abcdefghabcdefgh");
  s.append(s.c_str() + 4, 4);
  EXPECT_STREQ(s.c_str(), "abcdefghabcdefghefgh");
}

TEST_F(StringTest, SetLength) {
  S s("abc\0def", 7);
  EXPECT_EQ(s.length(), 3);
  // Shortening keeps the room, so the capacity is still the 7 given at construction.
  s.setLength(2);
  EXPECT_STREQ(s.c_str(), "ab");
  EXPECT_EQ(s.capacity(), 7);
  s.setLength(10);  // pads with zeros, growing to exactly n
  EXPECT_EQ(s.length(), 10);
  EXPECT_EQ(s.capacity(), 10);
  // Runs up to index 10, one past the last character, to include the terminator.
  for (int i = 2; i <= 10; ++i) {
    EXPECT_EQ(s.c_str()[i], 0) << i;
  }
  // Here _strMax measures the text again: the padding zeros do not count, so the length falls from
  // 10 to 2.
  s.setLength(_strMax);  // back to the first zero
  EXPECT_EQ(s.length(), 2);
}

TEST_F(StringTest, Mid) {
  const S s("abcdef");
  struct Case {
    int32_t pos;
    int32_t n;
    const char* expected;
  };
  // A negative pos counts from the end, so -3 starts at "d", but -6 on six characters already
  // gives an empty result. A negative n drops characters off the end: from 2, "cdef" less one is
  // "cde". In the case 3 with 0x7ffffffe the sum pos + n would exceed 32 signed bits, so n has to
  // be limited to what is left.
  const Case cases[] = {
      {-3, 2, "de"}, {-6, 2, ""}, {2, -1, "cde"}, {0, 10, "abcdef"}, {6, 1, ""},
      {7, 1, ""},    {1, 2, "bc"}, {4, _strMax, "ef"}, {2, -4, ""}, {2, -5, ""},
      {-1, _strMax, "f"}, {3, 0x7ffffffe, "def"}, {-0x7fffffff, 1, ""}, {0, -1, "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mid(" << c.pos << ", " << c.n << ")");
    S m = s.mid(c.pos, c.n);
    EXPECT_STREQ(m.c_str(), c.expected);
    EXPECT_LE(m.capacity(), 6) << "the result never reserves more than the text";
  }
  EXPECT_EQ(s.mid(0, 10).rep(), s.rep());
  EXPECT_EQ(s.mid(0).rep(), s.rep());
}

TEST_F(StringTest, Find) {
  const S s("abcabc");
  struct Case {
    const char* sub;
    int32_t from;
    int32_t expected;
  };
  // _strMax means not found. The empty text is found at a start inside the string but not at its
  // end, 6. A negative start means 0 and does not count from the end: -4 would otherwise begin at
  // 2 and find "a" at 3.
  const Case cases[] = {
      {"c", 5, 5},        {"c", 6, _strMax}, {"", 1, 1},     {"", 6, _strMax},
      {"bc", 0, 1},       {"bc", 2, 4},      {"abcd", 0, _strMax}, {"abc", 3, 3},
      {"x", 0, _strMax},  {"a", -4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sub << " from " << c.from);
    EXPECT_EQ(s.find(S(c.sub), c.from), c.expected);
  }
  EXPECT_EQ(S("abc").find(S("c"), 5), _strMax);
  EXPECT_EQ(S("abc").find(S(""), 1), 1);
  EXPECT_EQ(s.findText("cab"), 2);
  EXPECT_EQ(s.findText("zz"), _strMax);
}

TEST_F(StringTest, TrimmedWithoutCrAndToLower) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {" \tx\r ", "x\r"},       // the final space goes, the carriage return stops the scan
      {"\n\fa b\t", "a b"},
      {"\v x", "\v x"},         // vertical tab is not trimmed
      {" \t\n\f", ""},
      {"", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(S(c.text).trimmed().c_str(), c.trimmed) << c.text;
  }
  S plain("plain");
  EXPECT_EQ(plain.trimmed().rep(), plain.rep());
  // When nothing is left, the result is the shared empty record and not a new one of length 0.
  EXPECT_EQ(S("   ").trimmed().rep(), S().rep());

  // Every carriage return goes, including one with no line feed after it.
  EXPECT_STREQ(S("a\r\nb\r").withoutCR().c_str(), "a\nb");
  EXPECT_EQ(S("a\r\nb\r").withoutCR().length(), 3);
  EXPECT_EQ(S("\r\r").withoutCR().length(), 0);
  S empty;
  EXPECT_EQ(empty.withoutCR().rep(), empty.rep());

  S mixed("AbC-\xC4Z");
  S copy(mixed);
  // The copy shares the record, so folding has to detach first. Just A to Z change; the byte 0xC4
  // stays.
  mixed.toLower();
  EXPECT_STREQ(mixed.c_str(), "abc-\xC4z");
  EXPECT_STREQ(copy.c_str(), "AbC-\xC4Z");
}

TEST_F(StringTest, ReplaceAll) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  // The text may grow, shrink or vanish: "a.b.c" goes from 5 to 7 characters. In "aaa" the first
  // two match and the single "a" left over is kept.
  const Case cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "aa", "b", "ba"},          // left to right, no overlap
      {"abc", "", "x", "abc"},           // empty from: unchanged
      {"abc", nullptr, "x", "abc"},
      {"abc", "abc", "", ""},
      {"abcabc", "bc", "BC", "aBCaBC"},
      {"xyz", "q", "r", "xyz"},
  };
  for (const Case& c : cases) {
    S s(c.text);
    // This second holder makes the record shared, so a replacement done in place would show in it.
    S before(s);
    s.replaceAll(c.from, c.to);
    EXPECT_STREQ(s.c_str(), c.expected) << c.text;
    EXPECT_STREQ(before.c_str(), c.text);
  }
}

TEST_F(StringTest, NextToken) {
  struct Case {
    const char* text;
    const char* delimiters;
    bool consume;
    const char* head;
    const char* rest;
  };
  // With consume set, the head and one delimiter are cut off the text; otherwise the text stays as
  // it was. "nodelim" and "trail," both leave an empty rest, so the rest alone does not tell
  // whether a delimiter was there.
  const Case cases[] = {
      {"key=value", "=", true, "key", "value"},
      {"key=value", "=", false, "key", "key=value"},
      {"a;b,c", ",;", true, "a", "b,c"},
      {"nodelim", ",", true, "nodelim", ""},
      {"nodelim", ",", false, "nodelim", "nodelim"},
      {",lead", ",", true, "", "lead"},
      {"trail,", ",", true, "trail", ""},
      {"\xE9x\xE9y", "\xE9", true, "", "x\xE9y"},  // delimiters above 127 count too
  };
  for (const Case& c : cases) {
    S s(c.text);
    S keep(s);
    // Filled beforehand to show that the old value is replaced even when the token is empty, as
    // for ",lead".
    S head("old");
    s.nextToken(head, c.delimiters, c.consume);
    EXPECT_STREQ(head.c_str(), c.head) << c.text;
    EXPECT_STREQ(s.c_str(), c.rest) << c.text;
    EXPECT_STREQ(keep.c_str(), c.text) << "a shared copy must not change";
  }
}

TEST_F(StringTest, PrefixAndSuffix) {
  const S s("Hello.TXT");
  struct Case {
    const char* part;
    bool caseSensitive;
    bool starts;
    bool ends;
  };
  // Empty and null parts match at both ends. "Hello.TXT!" is longer than the text, so the length
  // must be compared before a suffix position is worked out.
  const Case cases[] = {
      {"", true, true, true},        {"Hello", true, true, false}, {"hello", true, false, false},
      {"hello", false, true, false}, {".txt", false, false, true}, {".txt", true, false, false},
      {".TXT", true, false, true},   {"Hello.TXT!", false, false, false}, {nullptr, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part ? c.part : "(null)");
    EXPECT_EQ(s.startsWith(c.part, c.caseSensitive), c.starts);
    EXPECT_EQ(s.endsWith(c.part, c.caseSensitive), c.ends);
  }
}

TEST_F(StringTest, OrderUsesSignedBytesAndTheTerminator) {
  // Each text sorts before the next one.
  const char* ordered[] = {"\xE9t\xE9", "B", "a", "ab\xC3", "ab", "abc", "b"};
  const int n = sizeof(ordered) / sizeof(ordered[0]);
  // Trying all pairs, including a text with itself, checks that the order is strict: equal texts
  // are not less than each other.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      EXPECT_EQ(S::lessThan(S(ordered[i]), S(ordered[j])), i < j);
      EXPECT_EQ(S(ordered[i]) < S(ordered[j]), i < j);
    }
  }
  S released("x");
  // Leaves the string without a text, a state that lessThan has to accept. The assignment at the
  // end of the test gives it one again.
  released.release(nullptr);
  EXPECT_FALSE(S::lessThan(released, S()));  // a missing text counts as empty
  EXPECT_TRUE(S::lessThan(released, S("a")));
  released = "y";
}

TEST_F(StringTest, EqualityAndTags) {
  EXPECT_TRUE(S("abc") == "abc");
  EXPECT_FALSE(S("abc") == "abd");
  EXPECT_FALSE(S("abc") == "ab");
  EXPECT_TRUE(S() == nullptr);
  EXPECT_TRUE(S::equals(S("abc"), S("abc")));
  EXPECT_FALSE(S::equals(S("abc"), S("abC")));
  EXPECT_TRUE(W::equals(W(u"wide"), W(u"wide")));
  EXPECT_FALSE(W::equals(W(u"wide"), W(u"wider")));

  struct Case {
    uint32_t tagA;
    uint32_t tagB;
    bool equal;
  };
  // The texts are the same in each case, so a false result comes from the tags alone. The unequal
  // pairs 1 and 3, and 6 and 2, have a bit in common; 1 and 2, and 0 and 5, have none and compare
  // equal.
  const Case cases[] = {
      {0, 0, true}, {1, 1, true}, {1, 2, true}, {1, 3, false}, {6, 2, false}, {0, 5, true},
  };
  for (const Case& c : cases) {
    S a("same");
    S b("same");
    a.rep()->tag = c.tagA;
    b.rep()->tag = c.tagB;
    EXPECT_EQ(S::equals(a, b), c.equal) << c.tagA << " " << c.tagB;
  }
  S changed("same");
  // A tag kept after a change would go on describing the old text and could mislead equals.
  changed.rep()->tag = 7;
  changed.append("!");
  EXPECT_EQ(tagOf(changed), 0u) << "every change clears the tag";
}

TEST_F(StringTest, ConcatenationLeavesTheLeftOperand) {
  S left("left");
  S sum = left + "-right";
  EXPECT_STREQ(sum.c_str(), "left-right");
  EXPECT_STREQ(left.c_str(), "left");
  EXPECT_STREQ(("pre-" + left).c_str(), "pre-left");
  // The chained sum goes through temporaries; the count of 1 below shows that they have let go of
  // left's record.
  EXPECT_STREQ((left + S("+") + left).c_str(), "left+left");
  EXPECT_EQ(refsOf(left), 1u);
}

std::vector<std::string> partsOf(const _Vector<S, 0>& v) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < v.count; ++i) {
    out.push_back(v[i].c_str());
  }
  return out;
}

TEST_F(StringTest, SplitAndJoin) {
  using Parts = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* separator;
    Parts parts;
  };
  // Separators that stand together, or at either end, produce no part: "a::b::::c" gives three,
  // not four. The separator counts as a whole, so the single ':' in "a:b::c" does not divide.
  const Case cases[] = {
      {"a,,b", ",", {"a", "b"}},                // empty parts left out
      {"", ",", {}},
      {",a,", ",", {"a"}},
      {"one", ",", {"one"}},
      {"a::b::::c", "::", {"a", "b", "c"}},
      {"a:b::c", "::", {"a:b", "c"}},
      {"abc", "", {"abc"}},                     // an empty separator divides nothing
      {"abc", nullptr, {"abc"}},
      {"x--", "--", {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(partsOf(S(c.text).split(c.separator)), c.parts);
  }

  struct AnyCase {
    const char* text;
    const char* delimiters;
    Parts parts;
  };
  // Here each character of the second text divides on its own, and runs of them count as one gap.
  const AnyCase anyCases[] = {
      {" a\tb  c ", " \t", {"a", "b", "c"}},
      {"a;b,c", ",;", {"a", "b", "c"}},
      {",,,", ",", {}},
      {"abc", "", {"abc"}},
  };
  for (const AnyCase& c : anyCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(partsOf(S(c.text).splitAnyOf(c.delimiters)), c.parts);
  }

  _Vector<S, 0> parts;
  EXPECT_STREQ(S::join(parts, ", ").c_str(), "");
  parts.append(S("a"));
  EXPECT_STREQ(S::join(parts, ", ").c_str(), "a");
  // join keeps an empty part that split would have dropped, so splitting "a, , c" again does not
  // bring back the same list.
  parts.append(S(""));
  parts.append(S("c"));
  EXPECT_STREQ(S::join(parts, ", ").c_str(), "a, , c");
  EXPECT_STREQ(S::join(S("x/y/z").split("/"), "\\").c_str(), "x\\y\\z");
}

TEST_F(StringTest, WideStrings) {
  W w(u"Wide\u00c4Text", _strMax);
  // Length counts UTF-16 units: 4 + 1 + 4 = 9.
  EXPECT_EQ(w.length(), 9);
  W lower(w);
  lower.toLower();
  EXPECT_TRUE(lower == u"wide\u00c4text");  // units above 127 stay
  EXPECT_TRUE(w == u"Wide\u00c4Text");
  // Read as signed, 0x8000 is -32768 and so lies below 'A', 65.
  EXPECT_TRUE(W::lessThan(W(u"\u8000"), W(u"A")));  // signed 16-bit units
  EXPECT_EQ(w.mid(4, 1).c_str()[0], u'\u00c4');
}

TEST_F(StringTest, FailedAllocationKeepsTheOldValue) {
  S s("abc");
  S shared(s);
  BlockAllocTesting::failAfter(0);
  // The record is shared and too small, so the append needs a new one. The old record may be given
  // up just after that allocation has succeeded; the pointer check below would fail otherwise.
  NTSTATUS status = SehGuard([&] { s.append("0123456789abcdefghij"); });
  BlockAllocTesting::allowAll();
  EXPECT_EQ(static_cast<uint32_t>(status), 0x101A0000u);
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_EQ(s.rep(), shared.rep());

  // With one allocation allowed, the raise comes after a first success, so the constructor has to
  // cope with failing halfway as well as at the start.
  for (long allowed = 0; allowed < 2; ++allowed) {
    BlockAllocTesting::failAfter(allowed);
    status = SehGuard([&] { S fresh("some text"); });
    BlockAllocTesting::allowAll();
    EXPECT_EQ(static_cast<uint32_t>(status), 0x101A0000u) << allowed;
  }
  // The report names the place in the allocator that raised, not the string code; its file and
  // line are fixed values that this test depends on.
  ReportedError last = ReportedErrors::recent(0);
  EXPECT_STREQ(last.message, "Exception occurred: Could not allocate memory.");
  EXPECT_STREQ(last.sourceFile, "hw\\memory");
  EXPECT_EQ(last.line, 44);
}

TEST_F(StringTest, CountIsSafeAcrossThreads) {
  S shared("shared between threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads hold a reference to shared, so it must live until they are joined.
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        // Two shares are taken and dropped per round, 160000 of each over the four threads. A
        // count changed without atomic operations could lose an update and free the record early
        // or keep it for good.
        S copy(shared);
        S another = copy;
        if (another.length() != 22) {
          ADD_FAILURE();
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Read after the joins, when no other thread can still change the count.
  EXPECT_EQ(refsOf(shared), 1u);
}

}  // namespace
}  // namespace QXC
