// Vectors, lists and the sort: growth rules, in-place inserts against a
// standard-library oracle, self-insertion, ownership, and the sort's edge
// cases (the 16/17 boundary, priorities, null entries).
#include "klist.h"
#include "kptr.h"
#include "ksort.h"
#include "kvector.h"

#include "cpl/blockalloc.h"
#include "cpl/string.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

template <typename T>
std::vector<T> contents(const QXC::_Vector<T>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// When the new elements do not fit, the expected capacity is the larger of twice the old one and
// the exact size needed: 4 full plus 7 gives max(8, 11) = 11, and 4 plus 3 gives max(8, 7) = 8.
// From empty, doubling gives 0, so the exact size wins.
TEST(Vector, GrowthRules) {
  struct Case {
    const char* what;
    int fill;      // elements appended first, one by one (capacity follows the rule)
    int insertAt;  // -1: at the end
    int n;         // elements inserted at once
    int expectedCapacity;
  };
  const Case cases[] = {
      {"empty vector gets exactly one", 0, -1, 1, 1},
      {"empty vector gets exactly n", 0, -1, 7, 7},
      {"one insert into a full vector of 4 doubles it", 4, -1, 1, 8},
      {"insertN of 7 into a full vector of 4 gives 11", 4, 0, 7, 11},
      {"insertN of 3 into a full vector of 4 doubles it", 4, 2, 3, 8},
      {"room left: no growth", 3, 1, 1, 4},
  };
  for (const Case& c : cases) {
    QXC::_Vector<int> v;
    for (int i = 0; i < c.fill; ++i) v.append(i);
    // Taken only after the fill, because an append that grows the vector leaves older positions
    // pointing into the old block.
    int* pos = c.insertAt < 0 ? v.end() : v.begin() + c.insertAt;
    v.insertN(pos, c.n, 99);
    EXPECT_EQ(v.capacity, c.expectedCapacity) << c.what;
    EXPECT_EQ(v.count, c.fill + c.n) << c.what;
  }
  // The example sizes: 5 full + 1 -> 10; 5 full + 7 -> 12.
  QXC::_Vector<int> five;
  five.insertN(five.end(), 5, 1);
  ASSERT_EQ(five.capacity, 5);
  // The copy is made while five still holds exactly 5 elements, so both growth rules start from
  // the same state.
  QXC::_Vector<int> other(five);
  five.append(2);
  EXPECT_EQ(five.capacity, 10);
  other.insertN(other.begin(), 7, 3);
  EXPECT_EQ(other.capacity, 12);
}

TEST(Vector, AtCountsNegativeIndexesFromTheEnd) {
  QXC::_Vector<int> v;
  for (int i : {10, 20, 30}) v.append(i);
  // A negative index has the count added: with three elements, -1 reads index 2 and -3 reads index
  // 0.
  EXPECT_EQ(*v.at(-1), 30);
  EXPECT_EQ(*v.at(-3), 10);
  EXPECT_EQ(*v.at(1), 20);
}

// The same random operation goes to both containers, and the whole contents are compared after
// each step. About half of the steps insert, a quarter erase and a quarter copy a range of the
// vector into itself, so it tends to grow. The fixed seed makes a failing step repeatable.
TEST(Vector, RandomInsertsAndErasesAgainstStdVector) {
  std::mt19937 rng(99);
  QXC::_Vector<QXC::_string<char>> v;
  std::vector<std::string> oracle;
  for (int step = 0; step < 3000; ++step) {
    int at = oracle.empty() ? 0 : static_cast<int>(rng() % (oracle.size() + 1));
    switch (rng() % 4) {
      case 0:
      case 1: {
        int n = 1 + static_cast<int>(rng() % 6);
        std::string s = "s" + std::to_string(step);
        v.insertN(v.begin() + at, n, QXC::_string<char>(s.c_str()));
        oracle.insert(oracle.begin() + at, n, s);
        break;
      }
      case 2: {
        if (oracle.empty()) break;
        // at may be the end position, which holds no element: with 5 elements and at 5, e becomes
        // 4, and the cap on k then allows just that one.
        int e = at == static_cast<int>(oracle.size()) ? at - 1 : at;
        int k = 1 + static_cast<int>(rng() % std::min<size_t>(3, oracle.size() - e));
        v.erase(v.begin() + e, v.begin() + e + k);
        oracle.erase(oracle.begin() + e, oracle.begin() + e + k);
        break;
      }
      case 3: {
        // A range of the vector's own elements, inserted into itself.
        if (oracle.empty()) break;
        int from = static_cast<int>(rng() % oracle.size());
        int k = 1 + static_cast<int>(rng() % std::min<size_t>(4, oracle.size() - from));
        // std::vector does not allow inserting a range of its own elements, so the oracle goes
        // through a copy while v gets pointers into itself.
        std::vector<std::string> part(oracle.begin() + from, oracle.begin() + from + k);
        v.insertRange(v.begin() + at, v.begin() + from, v.begin() + from + k);
        oracle.insert(oracle.begin() + at, part.begin(), part.end());
        break;
      }
    }
    ASSERT_EQ(v.count, static_cast<int32_t>(oracle.size()));
    ASSERT_LE(v.count, v.capacity);
    for (int i = 0; i < v.count; ++i) ASSERT_STREQ(v[i].c_str(), oracle[i].c_str()) << "step " << step;
  }
}

// The argument names an element of v itself, so its value must be taken before the slot moves or
// the old block is freed. For {6, 1, 1, 2} the source is 22; once the tail has shifted by one,
// slot 2 holds 11, and a late read would insert that.
TEST(Vector, InsertingACopyOfItsOwnElement) {
  struct Case {
    int fill;
    int at;
    int n;
    int source;
  };
  // Growth path and both in-place paths (k >= n, k < n).
  const Case cases[] = {{4, 0, 1, 3}, {4, 1, 2, 3}, {6, 1, 1, 2}, {6, 3, 3, 5}, {6, 5, 3, 5}};
  for (const Case& c : cases) {
    QXC::_Vector<int> v;
    std::vector<int> oracle;
    for (int i = 0; i < c.fill; ++i) {
      v.append(i * 11);
      oracle.push_back(i * 11);
    }
    if (c.fill == 6) {
      // Six appends leave a capacity of 8, too little for 6 + 3. Adding 4 raises it to at least
      // 10, and the erase brings the count back to 6.
      v.insertN(v.end(), 4, 0);  // make room so the insert is in place
      v.erase(v.end() - 4, v.end());
    }
    int value = oracle[c.source];
    v.insertN(v.begin() + c.at, c.n, v[c.source]);
    oracle.insert(oracle.begin() + c.at, c.n, value);
    EXPECT_EQ(contents(v), oracle) << "fill " << c.fill << " at " << c.at << " n " << c.n;
  }
}

// Counted objects that count their deletions.
struct Counted : QXC::SmartObj {
  explicit Counted(int* deaths) : deaths(deaths) {}
  ~Counted() override { ++*deaths; }
  int* deaths;
};

TEST(Vector, CountedPointersKeepOneReferencePerStoredCopy) {
  int deaths = 0;
  {
    QXC::_Vector<QXC::_Ptr<Counted>> v;
    QXC::_Ptr<Counted> a(new Counted(&deaths));
    for (int i = 0; i < 9; ++i) v.append(a);  // growth copies and releases
    // One reference in a plus nine in the vector; a growth step that did not release the old
    // copies would push this above 10. The later counts follow the same way: 1 + 5 after erasing
    // four, 1 + 8 after inserting three.
    EXPECT_EQ(a->refCount, 10);
    v.erase(v.begin(), v.begin() + 4);
    EXPECT_EQ(a->refCount, 6);
    v.insertN(v.begin() + 1, 3, a);
    EXPECT_EQ(a->refCount, 9);
  }
  EXPECT_EQ(deaths, 1);
}

struct Logged {
  explicit Logged(std::vector<int>* log, int id) : log(log), id(id) {}
  virtual ~Logged() { log->push_back(id); }
  std::vector<int>* log;
  int id;
};

// owns decides whether a container deletes its pointers when it dies, and reverse whether it
// starts from the back. The logs are declared outside the inner block because they are written
// while the containers are destroyed.
TEST(Ownership, OwningVectorsAndListsDeleteInTheirOrder) {
  struct Case {
    bool owns;
    bool reverse;
    std::vector<int> expected;
  };
  const Case cases[] = {{true, false, {1, 2, 3}}, {true, true, {3, 2, 1}}, {false, false, {}}};
  for (const Case& c : cases) {
    std::vector<int> vlog, llog;
    std::vector<Logged*> keep;
    {
      QXC::_Vector<Logged*> v(c.owns, c.reverse);
      QXC::_List<Logged*> l(c.owns, c.reverse);
      for (int i = 1; i <= 3; ++i) {
        auto* a = new Logged(&vlog, i);
        auto* b = new Logged(&llog, i);
        v.append(a);
        l.append(b);
        keep.push_back(a);
        keep.push_back(b);
      }
    }
    EXPECT_EQ(vlog, c.expected);
    EXPECT_EQ(llog, c.expected);
    // Without ownership the objects outlive both containers and the test frees them. These deletes
    // write to the logs too, so they must come after the checks. In the owning cases keep holds
    // only dangling pointers and is not touched.
    if (!c.owns) {
      for (Logged* p : keep) delete p;
    }
  }
}

TEST(List, RandomOperationsAgainstStdList) {
  std::mt19937 rng(5);
  QXC::_List<int> list;
  std::list<int> oracle;
  for (int step = 0; step < 4000; ++step) {
    size_t at = oracle.empty() ? 0 : rng() % (oracle.size() + 1);
    auto li = list.begin();
    auto oi = oracle.begin();
    for (size_t i = 0; i < at; ++i, ++li, ++oi) {
    }
    // Two thirds of the draws insert, so the list tends to grow; the end position has nothing to
    // erase, so it inserts as well.
    if (rng() % 3 != 0 || oi == oracle.end()) {
      list.insert(li, step);
      oracle.insert(oi, step);
    } else {
      auto next = list.erase(li);
      auto onext = oracle.erase(oi);
      // Iterators of different containers cannot be compared, so the test asks whether both
      // returned positions are the end.
      ASSERT_EQ(next == list.end(), onext == oracle.end());
    }
    ASSERT_EQ(list.count, static_cast<int32_t>(oracle.size()));
    std::vector<int> got;
    for (int v : list) got.push_back(v);
    ASSERT_EQ(got, std::vector<int>(oracle.begin(), oracle.end()));
  }
  list.clear();
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.link.next, &list.link) << "an empty list points at itself";
  EXPECT_EQ(list.link.previous, &list.link);
}

TEST(OldList, AssignmentCopiesInOrderAndFreesEveryCell) {
  long live = QXC::BlockAllocTesting::liveBlocks();
  int items[5];
  {
    QXC::_OldList<int*> a, b;
    EXPECT_EQ(a.sentinel->next, a.sentinel) << "an empty list links its sentinel to itself";
    EXPECT_EQ(a.sentinel->cell, nullptr);
    for (int& i : items) a.append(&i);
    b.append(&items[4]);
    // b already holds one item, so a count of 5 shows that assignment replaces the old content
    // instead of adding to it.
    b = a;
    ASSERT_EQ(b.count, 5);
    int k = 0;
    for (int* p : b) EXPECT_EQ(p, &items[k++]);
    EXPECT_NE(b.begin().node()->cell, a.begin().node()->cell) << "each list owns its cells";
    b = b;  // assigning a list to itself changes nothing
    EXPECT_EQ(b.count, 5);
    auto next = b.erase(++b.begin());
    EXPECT_EQ(*next, &items[2]);
    EXPECT_EQ(b.count, 4);
    EXPECT_EQ(b.erase(b.begin(), b.end()), b.end());
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.sentinel->next, b.sentinel);
    // A failed cell allocation links nothing.
    QXC::BlockAllocTesting::failAfter(1);
    // One allocation is let through and the next fails, so append already has a block in hand when
    // the error is raised. That block has to be freed too, or the final live count is too high.
    NTSTATUS status = SehGuard([&] { b.append(&items[0]); });
    QXC::BlockAllocTesting::allowAll();
    EXPECT_NE(status, 0);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.sentinel->next, b.sentinel);
  }
  EXPECT_EQ(QXC::BlockAllocTesting::liveBlocks(), live);
}

// Sorting kernel objects: the highest type first.
struct Object {
  int32_t type;
  int serial;
};

std::vector<Object*> objectsOf(std::vector<Object>& store) {
  std::vector<Object*> ptrs;
  for (Object& o : store) ptrs.push_back(&o);
  return ptrs;
}

// The sizes cluster around 16 and 17, where the algorithm changes. A range of 3 gives types from
// -1 to 1 and so many ties, while 1000 spreads them from -500 to 499.
TEST(Sort, PriorityOrderAgainstStdSort) {
  std::mt19937 rng(3);
  for (int n : {0, 1, 2, 15, 16, 17, 18, 33, 100, 1000, 5000}) {
    for (int range : {3, 1000}) {
      std::vector<Object> store(n);
      for (int i = 0; i < n; ++i) store[i] = {static_cast<int32_t>(rng() % range) - range / 2, i};
      std::vector<Object*> ptrs = objectsOf(store);
      QXC::_sortByPriority(ptrs.data(), ptrs.data() + n);
      std::vector<int32_t> got, want;
      for (Object* p : ptrs) got.push_back(p->type);
      for (Object& o : store) want.push_back(o.type);
      std::sort(want.begin(), want.end(), std::greater<int32_t>());
      EXPECT_EQ(got, want) << "n=" << n;
      // Matching types do not prove that the pointers survived, since one of two objects with
      // equal types could appear twice. Sorted serials running from 0 to n - 1 rule that out.
      std::vector<int> serials;
      for (Object* p : ptrs) serials.push_back(p->serial);
      std::sort(serials.begin(), serials.end());
      for (int i = 0; i < n; ++i) ASSERT_EQ(serials[i], i) << "not a permutation";
    }
  }
}

// Records the pairs the sort compares.
struct Recording {
  // A pointer, so that copies of the comparer made inside the sort still write to one log.
  std::vector<std::pair<int, int>>* log;
  bool operator()(int a, int b) const {
    log->push_back({a, b});
    return a < b;
  }
};

TEST(Sort, SixteenElementsUseTheInsertionSortAlone) {
  struct Case {
    int n;
    bool partitions;
  };
  for (Case c : {Case{16, false}, Case{17, true}}) {
    std::vector<int> values(c.n);
    // 7 shares no factor with 16 or 17, so the values are distinct and a logged pair identifies
    // its positions. For 16 the first pair is (10, 3), from indexes 1 and 0; for 17 it is (3, 8),
    // from indexes 0 and 8.
    for (int i = 0; i < c.n; ++i) values[i] = (i * 7 + 3) % c.n;  // a permutation, no duplicates
    std::vector<std::pair<int, int>> log;
    std::vector<int> data = values;
    QXC::_sort(data.data(), data.data() + c.n, Recording{&log});
    EXPECT_TRUE(std::is_sorted(data.begin(), data.end()));
    ASSERT_FALSE(log.empty());
    // A partition step starts with the median of first, middle and last - 1;
    // the insertion sort starts by comparing the second element with the first.
    std::pair<int, int> firstCompare = log.front();
    if (c.partitions) {
      EXPECT_EQ(firstCompare, std::make_pair(values[0], values[c.n / 2])) << c.n;
    } else {
      EXPECT_EQ(firstCompare, std::make_pair(values[1], values[0])) << c.n;
    }
  }
}

TEST(Sort, NullEntriesStayInPlaceAndSegmentsBetweenThemAreOrdered) {
  std::mt19937 rng(8);
  for (int round = 0; round < 200; ++round) {
    // At least 17, so that the partition step runs and not the insertion sort alone.
    int n = 17 + static_cast<int>(rng() % 60);
    std::vector<Object> store(n);
    for (int i = 0; i < n; ++i) store[i] = {static_cast<int32_t>(rng() % 1000), i};
    std::vector<Object*> ptrs = objectsOf(store);
    // Nulls at the first and middle candidates make a null pivot; others at random.
    ptrs[0] = nullptr;
    ptrs[n / 2] = nullptr;
    // These may hit a slot that is already null, so the number of nulls lies between 2 and 5 and
    // is counted at the end.
    for (int k = 0; k < 3; ++k) ptrs[rng() % n] = nullptr;
    // Ascending order is the worst case for "highest first".
    std::vector<Object*> nonNull;
    for (Object* p : ptrs)
      if (p) nonNull.push_back(p);
    std::sort(nonNull.begin(), nonNull.end(), [](Object* a, Object* b) { return a->type < b->type; });
    for (int i = 0, j = 0; i < n; ++i)
      if (ptrs[i]) ptrs[i] = nonNull[j++];
    // A heap array, so that a read before its start is caught.
    auto* array = new Object*[n];
    std::copy(ptrs.begin(), ptrs.end(), array);
    QXC::_sortByPriority(array, array + n);
    std::vector<Object*> after(array, array + n);
    delete[] array;
    int nulls = 0;
    for (int i = 0; i < n; ++i) {
      if (!after[i]) {
        ++nulls;
        continue;
      }
      // A null ends a segment, and no order is required across it.
      if (i > 0 && after[i - 1]) {
        ASSERT_GE(after[i - 1]->type, after[i]->type) << "segment out of order";
      }
    }
    EXPECT_EQ(nulls, static_cast<int>(std::count(ptrs.begin(), ptrs.end(), nullptr)));
  }
}

}  // namespace
