// Ordered trees, sets and maps: random operation sequences against the
// standard library with the red-black rules checked after every step, and the
// edge cases of positions, equal keys, owning maps and string keys.
#include "ktree.h"

#include "cpl/blockalloc.h"
#include "qxerror.h"
#include "cpl/string.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using QXC::_TreeBlack;
using QXC::_TreeNodeBase;
using QXC::_TreeRed;

// Checks every structural rule of a tree and returns its height.
template <typename Tree, typename Less>
int checkTree(const Tree& t, Less less, bool multi) {
  // Both sentinels are members of the tree: nil stands for every missing child, and header holds
  // the root as parent, the first node as left and the last as right.
  const _TreeNodeBase* nil = &t.nil;
  const _TreeNodeBase* header = &t.header;
  EXPECT_EQ(nil->left, nullptr);
  EXPECT_EQ(nil->right, nullptr);
  EXPECT_EQ(nil->colour, _TreeBlack);
  // Root and header are each other's parent, so the links alone cannot tell them apart; the colour
  // can, as the root is black.
  EXPECT_EQ(header->colour, _TreeRed);
  const _TreeNodeBase* root = header->parent;
  if (t.count == 0) {
    EXPECT_EQ(root, nil);
    EXPECT_EQ(header->left, header);
    EXPECT_EQ(header->right, header);
    return 0;
  }
  EXPECT_EQ(root->parent, header);
  EXPECT_EQ(root->colour, _TreeBlack);
  // Stays -1 until the first path reaches nil; that path's count of black nodes is what the others
  // must match.
  int blackHeight = -1;
  int maxDepth = 0;
  int nodes = 0;
  // blacks counts the black nodes above n, without n itself; depth is 1 at the root.
  struct Frame {
    const _TreeNodeBase* n;
    int blacks;
    int depth;
  };
  std::vector<Frame> stack{{root, 0, 1}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    // nil is popped once for each missing child, so each visit is the end of a different path from
    // the root.
    if (f.n == nil) {
      if (blackHeight < 0) blackHeight = f.blacks;
      EXPECT_EQ(f.blacks, blackHeight) << "unequal black height";
      continue;
    }
    ++nodes;
    maxDepth = std::max(maxDepth, f.depth);
    // A missing child is nil, so a null link in a real node means a broken tree.
    EXPECT_NE(f.n->left, nullptr);
    EXPECT_NE(f.n->right, nullptr);
    if (f.n->colour == _TreeRed) {
      EXPECT_EQ(f.n->left->colour, _TreeBlack) << "red node with red child";
      EXPECT_EQ(f.n->right->colour, _TreeBlack) << "red node with red child";
    }
    // The one nil is shared by all leaves, so its parent link cannot match each of them and is not
    // checked.
    if (f.n->left != nil) {
      EXPECT_EQ(f.n->left->parent, f.n);
    }
    if (f.n->right != nil) {
      EXPECT_EQ(f.n->right->parent, f.n);
    }
    int b = f.blacks + (f.n->colour == _TreeBlack ? 1 : 0);
    stack.push_back({f.n->left, b, f.depth + 1});
    stack.push_back({f.n->right, b, f.depth + 1});
  }
  EXPECT_EQ(nodes, t.count);
  // In-order walk is sorted and ends at the header; the ends are tracked.
  auto first = t.begin();
  auto prev = first;
  int walked = 0;
  for (auto i = t.begin(); i != t.end(); ++i, ++walked) {
    if (i != first) {
      // With equal keys allowed, an element must only not be less than the one before it. Unique
      // trees need a strict increase, which also catches duplicates.
      if (multi) {
        EXPECT_FALSE(less(typename Tree::KeyFunction{}(*i), typename Tree::KeyFunction{}(*prev))) << "out of order";
      } else {
        EXPECT_TRUE(less(typename Tree::KeyFunction{}(*prev), typename Tree::KeyFunction{}(*i))) << "out of order or duplicate";
      }
    }
    prev = i;
  }
  EXPECT_EQ(walked, t.count);
  // The loop leaves prev on the last element, the one header->right has to track.
  EXPECT_EQ(header->right, prev.node());
  return maxDepth;
}

struct IntLess {
  bool operator()(int a, int b) const { return a < b; }
};

// A multiset element: the key orders, the serial tells equal keys apart.
struct Keyed {
  int key;
  int serial;
};
struct KeyedKey {
  // Returns a reference into the element, so it is valid only as long as the element is.
  const int& operator()(const Keyed& k) const { return k.key; }
};
using MultiTree = QXC::_Tree<int, Keyed, KeyedKey, IntLess, 1>;

TEST(Tree, RandomUniqueMapAgainstStdMap) {
  std::mt19937 rng(12345);
  QXC::_Map<int, int> map;
  std::map<int, int> oracle;
  for (int step = 0; step < 6000; ++step) {
    // Only 200 keys, -100 to 99, over 6000 steps: inserts often meet a present key and erases
    // often find one. The remainder is taken while the number is unsigned, so it cannot be
    // negative.
    int key = static_cast<int>(rng() % 200) - 100;
    switch (rng() % 7) {
      case 0:
      case 1:
      case 2: {
        int value = static_cast<int>(rng());
        auto r = map.insert(key, value);
        auto o = oracle.insert({key, value});
        ASSERT_EQ(r.inserted != 0, o.second);
        ASSERT_EQ(r.position->key, key);
        ASSERT_EQ(r.position->value, o.first->second) << "a present key keeps its value";
        break;
      }
      case 3: {
        // Both return the number of elements removed, 0 or 1 here.
        ASSERT_EQ(map.eraseKey(key), static_cast<int32_t>(oracle.erase(key)));
        break;
      }
      case 4: {
        auto f = map.find(key);
        auto o = oracle.find(key);
        ASSERT_EQ(f == map.end(), o == oracle.end());
        if (f != map.end()) {
          map.erase(f);
          oracle.erase(o);
        }
        break;
      }
      case 5: {
        auto lb = map.lowerBound(key);
        auto o = oracle.lower_bound(key);
        ASSERT_EQ(lb == map.end(), o == oracle.end());
        if (o != oracle.end()) {
          ASSERT_EQ(lb->key, o->first);
        }
        break;
      }
      case 6: {
        // Range erases come about once in 350 steps, so the map can fill up between them.
        if (rng() % 50 == 0) {
          // Sometimes a whole-range erase, sometimes a sub-range.
          int lo = key, hi = key + static_cast<int>(rng() % 40);
          auto a = map.lowerBound(lo), b = map.lowerBound(hi);
          if (rng() % 4 == 0) {
            a = map.begin();
            b = map.end();
            // All keys lie within -100 to 99, so these bounds select the oracle's whole content,
            // matching begin() and end().
            lo = INT32_MIN;
            hi = INT32_MAX;
          }
          // The result is the position after the last erased element. b lies outside the range and
          // stays valid.
          ASSERT_EQ(map.erase(a, b), b);
          oracle.erase(oracle.lower_bound(lo), oracle.lower_bound(hi));
        }
        break;
      }
    }
    // Lookups are followed by the check too, so a search that changed the tree would show.
    checkTree(map, IntLess(), false);
    ASSERT_EQ(map.count, static_cast<int32_t>(oracle.size()));
    auto it = map.begin();
    for (auto& [k, v] : oracle) {
      ASSERT_EQ(it->key, k);
      ASSERT_EQ(it->value, v);
      ++it;
    }
    // Backwards from the header as well.
    auto back = map.end();
    // end() is the header and not an element, so back steps before it is read.
    for (auto o = oracle.rbegin(); o != oracle.rend(); ++o) {
      --back;
      ASSERT_EQ(back->key, o->first);
    }
  }
}

TEST(Tree, RandomMultiTreeKeepsEqualKeysInInsertionOrder) {
  std::mt19937 rng(777);
  MultiTree tree;
  std::multiset<std::pair<int, int>> oracle;  // (key, serial): serials grow, so equal keys sort by insertion
  int serial = 0;
  for (int step = 0; step < 5000; ++step) {
    // Two steps in three insert, so the 30 keys end up with long runs of equal elements.
    int key = static_cast<int>(rng() % 30);
    if (rng() % 3 != 0) {
      auto r = tree.insert(Keyed{key, serial});
      // A present key does not stop an insert here, unlike in the unique map.
      ASSERT_EQ(r.inserted, 1);
      oracle.insert({key, serial});
      ++serial;
    } else {
      auto lb = tree.lowerBound(key);
      // INT32_MIN is below every serial, so this finds the oldest pair with the key.
      auto o = oracle.lower_bound({key, INT32_MIN});
      if (o != oracle.end() && o->first == key) {
        ASSERT_NE(lb, tree.end());
        ASSERT_EQ(lb->serial, o->second) << "the first equal element is the oldest";
        // Remove a random one of the equal run.
        int skip = static_cast<int>(rng() % 3);
        // Moves both positions 0 to 2 elements along the run in step, stopping at its last element
        // so that the key stays the same.
        while (skip-- > 0) {
          auto nl = lb;
          ++nl;
          auto no = o;
          ++no;
          // The end test has to come first, as end() has no key to read.
          if (nl == tree.end() || nl->key != key) break;
          lb = nl;
          o = no;
        }
        tree.erase(lb);
        oracle.erase(o);
      }
    }
    checkTree(tree, IntLess(), true);
    auto it = tree.begin();
    for (auto& [k, s] : oracle) {
      ASSERT_EQ(it->key, k);
      ASSERT_EQ(it->serial, s);
      ++it;
    }
  }
}

TEST(Tree, AscendingInsertStaysBalancedAndTracksEnds) {
  QXC::_Set<int> set;
  for (int n = 1; n <= 2000; ++n) {
    set.insert(n);
    int height = checkTree(set, IntLess(), false);
    // The height limit of a red-black tree with n nodes: for n = 2000 it is 2 * 10.97, so at most
    // 21 levels. Without rebalancing, ascending keys would give a chain of 2000.
    ASSERT_LE(height, 2 * std::log2(n + 1));
    ASSERT_EQ(*set.begin(), 1);
    // The cast from the base node is valid because the set is not empty, so header.right is a real
    // node and not the header.
    ASSERT_EQ(static_cast<QXC::_TreeNode<int>*>(set.header.right)->value, n);
  }
}

TEST(Tree, ErasingTheOnlyElementRestoresTheEmptyState) {
  QXC::_Set<int> set;
  set.insert(7);
  set.erase(set.begin());
  EXPECT_EQ(set.count, 0);
  // The header must point back to itself; a link left on the erased node would dangle.
  EXPECT_EQ(set.header.left, &set.header);
  EXPECT_EQ(set.header.right, &set.header);
  EXPECT_EQ(set.header.parent, &set.nil);
  checkTree(set, IntLess(), false);
}

TEST(Tree, EraseOfANodeWithTwoChildrenKeepsEveryOtherNode) {
  QXC::_Set<int> set;
  for (int i = 0; i < 64; ++i) set.insert(i);
  std::map<int, const void*> where;
  // Node addresses are recorded by key before the erase, to be compared after it.
  for (auto i = set.begin(); i != set.end(); ++i) where[*i] = i.node();
  // The root is taken because in a balanced tree of 64 elements it has two children, as the
  // asserts confirm.
  _TreeNodeBase* root = set.header.parent;
  ASSERT_NE(root->left, &set.nil);
  ASSERT_NE(root->right, &set.nil);
  int rootKey = static_cast<QXC::_TreeNode<int>*>(root)->value;
  set.erase(QXC::_Set<int>::Iterator(root));
  checkTree(set, IntLess(), false);
  for (auto i = set.begin(); i != set.end(); ++i) {
    ASSERT_NE(*i, rootKey);
    // An erase that copied the successor's value into the root's node would keep the order intact
    // but fail here. Relinking the nodes keeps positions held on other elements valid.
    EXPECT_EQ(where[*i], i.node()) << "element " << *i << " moved";
  }
}

TEST(Tree, RangeEraseAndEnds) {
  QXC::_Set<int> set;
  // begin() and end() are both the header here, so nothing may be unlinked.
  EXPECT_EQ(set.erase(set.begin(), set.end()), set.end()) << "empty range on an empty tree";
  EXPECT_EQ(set.count, 0);
  for (int i : {5, 1, 9}) set.insert(i);
  EXPECT_EQ(*QXC::_Set<int>::Iterator(_TreeNodeBase::decrement(&set.header)), 9) << "decrement of the header";
  auto last = set.end();
  --last;
  ++last;
  EXPECT_EQ(last, set.end()) << "increment of the last element";
  EXPECT_EQ(set.erase(set.begin(), set.end()), set.end());
  EXPECT_EQ(set.count, 0);
  checkTree(set, IntLess(), false);
}

TEST(Tree, KeyQueriesOnAbsentKeysChangeNothing) {
  QXC::_Map<int, int> map;
  EXPECT_EQ(map.find(3), map.end()) << "find on an empty map";
  map.insert(1, 10);
  map.insert(5, 50);
  // Key 3 falls between 1 and 5, so a search for it ends next to elements that must not be erased
  // in its place.
  EXPECT_EQ(map.eraseKey(3), 0);
  EXPECT_EQ(map.count, 2);
  EXPECT_EQ(map.eraseKey(5), 1);
  EXPECT_EQ(map.count, 1);
  EXPECT_EQ(map.find(5), map.end());
}

TEST(Tree, EraseValueRemovesEveryMatch) {
  QXC::_Map<int, int> map;
  for (int i = 0; i < 20; ++i) map.insert(i, i % 3);
  map.eraseValue(1);
  checkTree(map, IntLess(), false);
  for (auto& item : map) EXPECT_NE(item.value, 1);
  // Of the keys 0 to 19, the seven from 1 to 19 in steps of three have i % 3 == 1, which leaves 20
  // - 7.
  EXPECT_EQ(map.count, 13);
}

TEST(Tree, StringKeysOrderAsSignedBytes) {
  using S = QXC::_string<char>;
  QXC::_Map<S, int> map;
  map[S("a")] = 1;
  map[S("B")] = 2;
  // The byte 0xE9 is -23 as a signed char. The escape ends before the t, as that is no hex digit.
  map[S("\xE9t\xE9")] = 3;
  map[S()] = 4;
  std::vector<int> order;
  for (auto& item : map) order.push_back(item.value);
  // Signed bytes with the terminator taking part: 0xE9 is below the empty
  // text's terminator, which is below every ASCII character.
  EXPECT_EQ(order, (std::vector<int>{3, 4, 2, 1}));
  // operator[] on an absent key inserts it with an empty value.
  int& fresh = map[S("zz")];
  EXPECT_EQ(fresh, 0);
  EXPECT_EQ(map.count, 5);
  // The walk is checked with the string's own order, as another comparison could disagree on bytes
  // above 0x7F.
  checkTree(map, [](const S& a, const S& b) { return S::lessThan(a, b); }, false);
}

TEST(Tree, NullPointerIsEquivalentToEveryElementOfAnAddressSet) {
  int objects[3];
  QXC::_Set<int*> set;
  // The higher address goes in first, so the check of begin() below shows address order and not
  // insertion order.
  set.insert(&objects[1]);
  set.insert(&objects[0]);
  // Being equivalent to whichever element it is compared with, null counts as a key already
  // present.
  auto r = set.insert(nullptr);
  EXPECT_EQ(r.inserted, 0);
  EXPECT_NE(*r.position, nullptr) << "an existing element comes back";
  EXPECT_EQ(set.count, 2);
  EXPECT_EQ(*set.begin(), &objects[0]);
}

// Owned values record the order in which they are deleted.
struct Owned {
  // The log is borrowed and must outlive the object, whose destructor writes to it.
  explicit Owned(std::vector<int>* log, int id) : log(log), id(id) {}
  virtual ~Owned() { log->push_back(id); }
  std::vector<int>* log;
  int id;
};

TEST(Tree, OwningMapDeletesItsValuesInKeyOrderOrReversed) {
  struct Case {
    bool reverse;
    std::vector<int> expected;
  };
  for (const Case& c : {Case{false, {1, 2, 3, 4}}, Case{true, {4, 3, 2, 1}}}) {
    std::vector<int> log;
    {
      // The inner scope ends the map's life, and with it the owned values, before the log is read.
      QXC::_Map<int, Owned*> map(true, c.reverse);
      // Inserted out of order, so that the log can tell key order from insertion order.
      for (int k : {3, 1, 4, 2}) map.insert(k, new Owned(&log, k));
      map.insert(9, nullptr);  // a null value is skipped
    }
    EXPECT_EQ(log, c.expected) << "reverse=" << c.reverse;
  }
  // Without owns the values live on.
  std::vector<int> log;
  // Lives on the stack, so a map that deleted it would be wrong. Declared after log, it is
  // destroyed first and its destructor still has a log to write to.
  Owned kept(&log, 7);
  {
    QXC::_Map<int, Owned*> map;
    map.insert(1, &kept);
    // Empties the map, yet kept's destructor must not run, as the empty log shows at the end.
    map.deleteAll();
    EXPECT_EQ(map.count, 0);
  }
  EXPECT_TRUE(log.empty());
}

TEST(Tree, FailedInsertLeavesTheTreeUnchanged) {
  using S = QXC::_string<char>;
  QXC::_Map<int, S> map;
  map.insert(1, S("one"));
  map.insert(3, S("three"));
  // Built before the failure is switched on, so that only allocations within insert can fail.
  S two("two");
  // Taken after all set-up, so an equal count later means the failed insert left no block behind.
  long live = QXC::BlockAllocTesting::liveBlocks();
  QXC::BlockAllocTesting::failAfter(0);
  // The guard turns the failure raised within insert into a status that can be compared.
  NTSTATUS status = SehGuard([&] { map.insert(2, two); });
  // Allocation has to work again before the checks and the destructors that follow.
  QXC::BlockAllocTesting::allowAll();
  EXPECT_EQ(status, QXERROR_BUFFER_FULL);
  EXPECT_EQ(map.count, 2);
  EXPECT_EQ(map.find(2), map.end());
  EXPECT_EQ(QXC::BlockAllocTesting::liveBlocks(), live);
  checkTree(map, IntLess(), false);
}

TEST(Tree, CopiesAreIndependent) {
  QXC::_Set<int> a;
  for (int i : {4, 2, 6}) a.insert(i);
  QXC::_Set<int> b(a);
  b.insert(5);
  a.eraseKey(2);
  checkTree(a, IntLess(), false);
  // Checking b also proves that its root and leaves link to its own header and nil, not to those
  // of a.
  checkTree(b, IntLess(), false);
  EXPECT_EQ(a.count, 2);
  // The copied 2, 4 and 6 plus the new 5; the erase of 2 from a must not reach b.
  EXPECT_EQ(b.count, 4);
}

}  // namespace
