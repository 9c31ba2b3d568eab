// Closures and delegates: a table of closure kinds and targets checked pair by
// pair for equality and order, invocation of every kind, and copies that stay
// independent of their source.
#include "kclosure.h"
#include "ktree.h"

#include "cpl/blockalloc.h"
#include "cpl/string.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using QXC::_Delegate;

// The methods mix base and argument in different ways, so a result shows which one was reached:
// with base 7 and argument 5, add gives 12, twice gives 17 and peek gives 705.
struct Target {
  int base = 0;
  int add(int v) { return base + v; }
  int twice(int v) { return base + 2 * v; }
  int peek(int v) const { return base * 100 + v; }
  virtual int overridden(int v) { return -v; }
  virtual ~Target() = default;
};

// Overriding with a positive result separates dynamic from static dispatch: for 5 the base version
// would give -5, this one 1005.
struct Derived : Target {
  int overridden(int v) override { return 1000 + v; }
};

int plusOne(int v) { return v + 1; }
int minusOne(int v) { return v - 1; }

// What identifies a closure's target independently of the closure code.
struct Model {
  int32_t kind;
  uintptr_t object;        // methods: the object; functions: the function
  unsigned char bytes[16]; // methods: the member-function pointer
};

template <typename M>
Model methodModel(int32_t kind, const void* object, M method) {
  // The method pointer is kept as raw bytes because pointers to methods of different constness
  // have different types and could not share one field. The size check stops the build where such
  // a pointer is not 16 bytes, since the copy would then read too much or too little.
  Model m{kind, reinterpret_cast<uintptr_t>(object), {}};
  static_assert(sizeof method == 16);
  std::memcpy(m.bytes, &method, 16);
  return m;
}

bool modelEquals(const Model& a, const Model& b) {
  return a.kind == b.kind && a.object == b.object && std::memcmp(a.bytes, b.bytes, 16) == 0;
}

// Kind decides first, then the object address, then the pointer bytes. The last step compares
// bytes from the lowest address up, which on a little-endian machine is not the numeric order of
// the pointers; the delegates have to agree with exactly this order.
bool modelLess(const Model& a, const Model& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.object != b.object) return a.object < b.object;
  return std::memcmp(a.bytes, b.bytes, 16) < 0;
}

TEST(Closure, EqualityAndOrderFollowKindThenTarget) {
  Target t1, t2;
  struct Entry {
    const char* name;
    _Delegate<int(int)> delegate;
    Model model;
  };
  using Fn = int (*)(int);
  // The bytes stay zero for functions, so two function models differ only by address and the final
  // memcmp has no say.
  auto fnModel = [](Fn f) { return Model{QXC::_ClosureKindFunction, reinterpret_cast<uintptr_t>(f), {}}; };
  std::vector<Entry> table = {
      {"default", _Delegate<int(int)>(), Model{QXC::_ClosureKindDefault, 0, {}}},
      {"default again", _Delegate<int(int)>(), Model{QXC::_ClosureKindDefault, 0, {}}},
      {"t1.add", _Delegate<int(int)>(&t1, &Target::add), methodModel(1, &t1, &Target::add)},
      {"t1.add again", _Delegate<int(int)>(&t1, &Target::add), methodModel(1, &t1, &Target::add)},
      {"t1.twice", _Delegate<int(int)>(&t1, &Target::twice), methodModel(1, &t1, &Target::twice)},
      {"t2.add", _Delegate<int(int)>(&t2, &Target::add), methodModel(1, &t2, &Target::add)},
      {"t1.overridden", _Delegate<int(int)>(&t1, &Target::overridden), methodModel(1, &t1, &Target::overridden)},
      {"t1.peek (const)", _Delegate<int(int)>(static_cast<const Target*>(&t1), &Target::peek),
       methodModel(2, &t1, &Target::peek)},
      {"t2.peek (const)", _Delegate<int(int)>(static_cast<const Target*>(&t2), &Target::peek),
       methodModel(2, &t2, &Target::peek)},
      {"plusOne", _Delegate<int(int)>(&plusOne), fnModel(&plusOne)},
      {"plusOne again", _Delegate<int(int)>(&plusOne), fnModel(&plusOne)},
      {"minusOne", _Delegate<int(int)>(&minusOne), fnModel(&minusOne)},
  };
  // All 12 entries meet all 12, themselves included, so both directions of each pair are checked.
  // The "again" entries are built separately from equal targets and must compare equal without
  // being the same object. The addresses of t1 and t2 are not known beforehand, which is why the
  // expected order comes from the model instead of being written down.
  for (const Entry& a : table) {
    EXPECT_EQ(a.delegate.kind(), a.model.kind) << a.name;
    for (const Entry& b : table) {
      EXPECT_EQ(a.delegate == b.delegate, modelEquals(a.model, b.model)) << a.name << " == " << b.name;
      EXPECT_EQ(a.delegate < b.delegate, modelLess(a.model, b.model)) << a.name << " < " << b.name;
    }
  }
}

TEST(Closure, LambdaCopiesAreDistinctTargetsOrderedAfterEveryOtherKind) {
  int hits = 0;
  _Delegate<int(int)> a([&hits](int v) { return hits += v; });
  _Delegate<int(int)> b(a);
  _Delegate<int(int)> fn(&plusOne);
  _Delegate<int(int)> none;
  EXPECT_EQ(a.kind(), QXC::_ClosureKindLambda);
  EXPECT_TRUE(a == a);
  EXPECT_FALSE(a == b) << "a copy holds its own lambda copy";
  // Which copy comes first is left open, as it may depend on where the copies lie; only that
  // exactly one direction holds is required, which a sorted container needs.
  EXPECT_NE(a < b, b < a) << "distinct copies are strictly ordered";
  EXPECT_FALSE(a < a);
  EXPECT_TRUE(fn < a);
  EXPECT_TRUE(none < a);
  EXPECT_FALSE(a < fn);
  EXPECT_FALSE(a == fn);
  // Both copies reach the same captured reference.
  a(2);
  b(3);
  // The lambda adds into the captured reference: 2 through the first copy, then 3 through the
  // second, gives 5. A copy that had duplicated the counter would leave 2 here.
  EXPECT_EQ(hits, 5);
}

TEST(Closure, InvokeReachesEveryKindOfTarget) {
  Derived d;
  d.base = 7;
  struct Case {
    const char* name;
    _Delegate<int(int)> delegate;
    int argument;
    int expected;
  };
  // Captured by value, so the lambda case computes 40 + 5 = 45 from its own copy.
  int captured = 40;
  const Case cases[] = {
      {"default returns 0", _Delegate<int(int)>(), 5, 0},
      {"method", _Delegate<int(int)>(static_cast<Target*>(&d), &Target::add), 5, 12},
      {"virtual method reaches the override", _Delegate<int(int)>(static_cast<Target*>(&d), &Target::overridden), 5,
       1005},
      {"const method", _Delegate<int(int)>(static_cast<const Target*>(&d), &Target::peek), 5, 705},
      {"function", _Delegate<int(int)>(&minusOne), 5, 4},
      {"null function is the default", _Delegate<int(int)>(static_cast<int (*)(int)>(nullptr)), 5, 0},
      {"lambda", _Delegate<int(int)>([captured](int v) { return captured + v; }), 5, 45},
  };
  for (const Case& c : cases) EXPECT_EQ(c.delegate(c.argument), c.expected) << c.name;
  // The non-int empties: false and null.
  EXPECT_FALSE(_Delegate<bool()>()());
  EXPECT_EQ(_Delegate<void*()>()(), nullptr);
  // There is no result to compare; the empty void delegate only has to accept its arguments and
  // return.
  _Delegate<void(int, int)>()(1, 2);
}

TEST(Closure, LambdaCopiesSurviveTheirSource) {
  // Taken before any delegate exists and compared after the inner scope has closed, so a leaked or
  // doubly freed lambda copy shows up as a changed count.
  long live = QXC::BlockAllocTesting::liveBlocks();
  {
    QXC::_string<char> text("captured text that lives on the heap");
    std::string stdText(200, 'x');
    // The captures own memory themselves, so a bytewise copy of the lambda would leave the other
    // delegates with dangling text once the source is deleted. The expected size is 36 characters
    // of text plus 200 of the string.
    auto* source = new _Delegate<size_t()>([text, stdText] { return std::strlen(text.c_str()) + stdText.size(); });
    _Delegate<size_t()> copy(*source);
    _Delegate<size_t()> assigned;
    assigned = *source;
    delete source;  // destroys the source's own lambda copy
    EXPECT_EQ(copy(), 36u + 200u);
    EXPECT_EQ(assigned(), 36u + 200u);
    // Reassignment destroys the held closure in place and copies the new one.
    assigned = _Delegate<size_t()>([] { return size_t(3); });
    EXPECT_EQ(assigned(), 3u);
    // Self-assignment is the risky case for an assignment that destroys the held closure: its
    // source would be gone before it could be copied.
    assigned = assigned;
    EXPECT_EQ(assigned(), 3u);
  }
  EXPECT_EQ(QXC::BlockAllocTesting::liveBlocks(), live) << "every lambda copy freed";
}

TEST(Closure, FailedLambdaCopyLeavesTheTargetDelegateIntact) {
  int seven = 7;
  _Delegate<int()> held([seven] { return seven; });
  _Delegate<int()> source([] { return 2; });
  // With no allocation allowed, copying the source's lambda must fail. The assignment therefore
  // has to obtain the new copy before it gives up the old closure, or the call below would find
  // nothing to run.
  QXC::BlockAllocTesting::failAfter(0);
  NTSTATUS status = SehGuard([&] { held = source; });
  // Memory is allowed again before the checks, so that a failed expectation does not leave later
  // tests without an allocator.
  QXC::BlockAllocTesting::allowAll();
  EXPECT_NE(status, 0);
  EXPECT_EQ(held(), 7) << "the old closure is still there";
}

TEST(Closure, DelegatesServeAsKeysOfASortedSet) {
  Target t;
  QXC::_Set<_Delegate<int(int)>> set;
  set.insert(_Delegate<int(int)>(&plusOne));
  set.insert(_Delegate<int(int)>(&t, &Target::add));
  set.insert(_Delegate<int(int)>());
  auto again = set.insert(_Delegate<int(int)>(&t, &Target::add));
  EXPECT_EQ(again.inserted, 0);
  std::vector<int32_t> kinds;
  for (auto& d : set) kinds.push_back(d.kind());
  // The insertion order was function, method, default; iteration yields kinds 0, 1, 3 because kind
  // is the first sort key. The second insert of the same method and object adds no fourth element.
  EXPECT_EQ(kinds, (std::vector<int32_t>{0, 1, 3}));
}

}  // namespace
