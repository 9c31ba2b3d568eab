// The ordered red-black tree and its two faces, the set (elements are their
// own keys) and the map (values found by a key).
//
// Each tree has its own nil leaf and a header node: header.left is the
// smallest element, header.parent the root, header.right the largest, and the
// header is red so that it can be told from the (always black) root. Erase
// relinks nodes instead of copying payloads, so every position a caller holds
// stays valid except the erased one. No tree locks anything: its owner
// serialises access.
#pragma once

#include "kcontainer.h"
#include "kscopeguard.h"

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace QXC {

enum : int32_t { _TreeRed = 0, _TreeBlack = 1 };

struct _TreeNodeBase {
  _TreeNodeBase* left;
  _TreeNodeBase* parent;
  _TreeNodeBase* right;
  int32_t colour;

  // Every real node's children are real nodes or nil, never null; only nil
  // has two null children.
  bool isNil() const { return left == nullptr && right == nullptr; }
  // The header is red and its parent (the root) has the header as parent.
  bool isHeader() const { return colour == _TreeRed && parent != nullptr && parent->parent == this; }

  static _TreeNodeBase* increment(_TreeNodeBase* x) {
    if (!x->right->isNil()) {
      x = x->right;
      while (!x->left->isNil()) x = x->left;
      return x;
    }
    _TreeNodeBase* y = x->parent;
    while (x == y->right) {
      x = y;
      y = y->parent;
    }
    // Stepping from the rightmost element climbs to the header through this
    // test: the header's right is the rightmost, not the root.
    if (x->right != y) x = y;
    return x;
  }

  static _TreeNodeBase* decrement(_TreeNodeBase* x) {
    if (x->isHeader()) return x->right;
    if (!x->left->isNil()) {
      x = x->left;
      while (!x->right->isNil()) x = x->right;
      return x;
    }
    _TreeNodeBase* y = x->parent;
    while (x == y->left) {
      x = y;
      y = y->parent;
    }
    return y;
  }
};

template <typename Value>
struct _TreeNode : _TreeNodeBase {
  Value value;
};

template <typename Key, typename Value, typename KFunc, typename Less, int M>
class _Tree {
 public:
  using Node = _TreeNode<Value>;
  using KeyFunction = KFunc;

  class Iterator {
   public:
    Iterator() = default;
    explicit Iterator(_TreeNodeBase* n) : node_(n) {}
    Value& operator*() const { return static_cast<Node*>(node_)->value; }
    Value* operator->() const { return &static_cast<Node*>(node_)->value; }
    Iterator& operator++() {
      node_ = _TreeNodeBase::increment(node_);
      return *this;
    }
    Iterator& operator--() {
      node_ = _TreeNodeBase::decrement(node_);
      return *this;
    }
    void increment() { node_ = _TreeNodeBase::increment(node_); }
    void decrement() { node_ = _TreeNodeBase::decrement(node_); }
    bool operator==(const Iterator& o) const { return node_ == o.node_; }
    bool operator!=(const Iterator& o) const { return node_ != o.node_; }
    _TreeNodeBase* node() const { return node_; }

   private:
    _TreeNodeBase* node_ = nullptr;
  };

  struct InsertResult {
    Iterator position;
    uint8_t inserted;
  };

  // Fields in their order.
  _TreeNodeBase nil;
  _TreeNodeBase header;
  int32_t count;
  uint8_t multi;
  uint8_t owns;     // owning maps: delete the values in deleteAll and at destruction
  uint8_t reverse;  // owning maps: delete from the last element to the first

  explicit _Tree(bool ownsValues = false, bool reverseDelete = false) {
    _init();
    owns = ownsValues;
    reverse = reverseDelete;
  }
  _Tree(const _Tree& other) : _Tree(false, false) {
    for (const Value& v : other) insert(v);
  }
  _Tree& operator=(const _Tree& other) {
    if (this != &other) {
      clear();
      for (const Value& v : other) insert(v);
    }
    return *this;
  }
  ~_Tree() { clear(); }

  _TreeNodeBase* root() const { return header.parent; }
  Iterator begin() const { return Iterator(header.left); }
  Iterator end() const { return Iterator(const_cast<_TreeNodeBase*>(&header)); }
  bool empty() const { return count == 0; }
  int32_t size() const { return count; }

  InsertResult insert(const Value& value) {
    const Key& key = KFunc()(value);
    auto [x, y, goLeft] = _descend3(key);
    if (multi) return {_insertAt(x, y, value), 1};
    _TreeNodeBase* j = y;
    if (goLeft) {
      if (y == header.left) return {_insertAt(x, y, value), 1};
      j = _TreeNodeBase::decrement(y);
    }
    if (_less(_key(j), key)) return {_insertAt(x, y, value), 1};
    return {Iterator(j), 0};
  }

  // Allocates and links a node below parent (the end point of a descent) and
  // rebalances. The allocation and the copy of the payload happen before the
  // tree is touched, so a failure leaves the tree as it was.
  Iterator _insertAt(_TreeNodeBase* x, _TreeNodeBase* y, const Value& value) {
    bool left = y == &header || !x->isNil() || _less(KFunc()(value), _key(y));
    void* raw = _NodeStorage<Node>::alloc();
    ScopeGuard freeNode([raw] { _NodeStorage<Node>::free(raw); });
    Node* z = static_cast<Node*>(raw);
    new (&z->value) Value(value);
    freeNode.dismiss();
    z->parent = y;
    z->colour = _TreeRed;
    z->left = &nil;
    z->right = &nil;
    _insertRebalance(z, y, left);
    return Iterator(z);
  }

  void _insertRebalance(_TreeNodeBase* z, _TreeNodeBase* p, bool left) {
    ++count;
    if (left) {
      p->left = z;
      if (p == &header) {
        header.parent = z;
        header.right = z;
      } else if (p == header.left) {
        header.left = z;
      }
    } else {
      p->right = z;
      if (p == header.right) header.right = z;
    }
    while (z != header.parent && z->parent->colour == _TreeRed) {
      _TreeNodeBase* g = z->parent->parent;
      // The two mirror cases differ only in which side the parent is on.
      Side near = z->parent == g->left ? &_TreeNodeBase::left : &_TreeNodeBase::right;
      Side far = near == &_TreeNodeBase::left ? &_TreeNodeBase::right : &_TreeNodeBase::left;
      _TreeNodeBase* u = g->*far;
      if (u->colour == _TreeRed) {
        z->parent->colour = _TreeBlack;
        u->colour = _TreeBlack;
        g->colour = _TreeRed;
        z = g;
      } else {
        if (z == z->parent->*far) {
          z = z->parent;
          _rotate(z, near, far);
        }
        z->parent->colour = _TreeBlack;
        z->parent->parent->colour = _TreeRed;
        _rotate(z->parent->parent, far, near);
      }
    }
    header.parent->colour = _TreeBlack;
  }

  Iterator lowerBound(const Key& key) const {
    _TreeNodeBase* r = const_cast<_TreeNodeBase*>(&header);
    _TreeNodeBase* x = header.parent;
    while (!x->isNil()) {
      if (_less(_key(x), key)) {
        x = x->right;
      } else {
        r = x;
        x = x->left;
      }
    }
    return Iterator(r);
  }

  Iterator upperBound(const Key& key) const {
    _TreeNodeBase* r = const_cast<_TreeNodeBase*>(&header);
    _TreeNodeBase* x = header.parent;
    while (!x->isNil()) {
      if (_less(key, _key(x))) {
        r = x;
        x = x->left;
      } else {
        x = x->right;
      }
    }
    return Iterator(r);
  }

  Iterator find(const Key& key) const {
    Iterator r = lowerBound(key);
    if (r == end() || _less(key, _key(r.node()))) return end();
    return r;
  }

  void erase(Iterator position) { _erase(position.node()); }

  Iterator erase(Iterator first, Iterator last) {
    if (first.node() == header.left && last == end() && count != 0) {
      clear();
      return end();
    }
    while (first != last) {
      _TreeNodeBase* n = first.node();
      first.increment();
      _erase(n);
    }
    return last;
  }

  // Counts the elements equal to key and removes the first of them. Trees
  // that use it keep unique keys, so the count is 0 or 1.
  int32_t eraseKey(const Key& key) {
    Iterator lo = lowerBound(key);
    Iterator hi = upperBound(key);
    int32_t n = 0;
    for (Iterator i = lo; i != hi; i.increment()) ++n;
    if (n != 0) _erase(lo.node());
    return n;
  }

  // Destroys every node at once, without rebalancing: right subtrees by
  // recursion, left children by the loop, so the depth is the tree's height.
  void clear() {
    if (count == 0) return;
    _destroy(header.parent);
    header.parent = &nil;
    header.left = &header;
    header.right = &header;
    count = 0;
  }

  // The relinking erase. y is the node that leaves its place (z itself, or
  // z's successor, which takes z's place); x is the child that moves up into
  // y's old place, possibly nil, whose parent field serves as scratch.
  void _erase(_TreeNodeBase* z) {
    _TreeNodeBase* y = z;
    _TreeNodeBase* x;
    _TreeNodeBase*& root = header.parent;
    if (z->left->isNil()) {
      x = z->right;
    } else if (z->right->isNil()) {
      x = z->left;
    } else {
      y = z->right;
      while (!y->left->isNil()) y = y->left;
      x = y->right;
    }
    if (y != z) {
      z->left->parent = y;
      y->left = z->left;
      if (y != z->right) {
        x->parent = y->parent;
        y->parent->left = x;
        y->right = z->right;
        z->right->parent = y;
      } else {
        x->parent = y;
      }
      if (root == z) {
        root = y;
      } else if (z->parent->left == z) {
        z->parent->left = y;
      } else {
        z->parent->right = y;
      }
      y->parent = z->parent;
      std::swap(y->colour, z->colour);
      y = z;
    } else {
      x->parent = z->parent;
      if (root == z) {
        root = x;
      } else if (z->parent->left == z) {
        z->parent->left = x;
      } else {
        z->parent->right = x;
      }
      if (header.left == z) header.left = z->right->isNil() ? z->parent : _minimum(x);
      if (header.right == z) header.right = z->left->isNil() ? z->parent : _maximum(x);
    }
    if (y->colour != _TreeRed) {
      while (x != root && x->colour == _TreeBlack) {
        Side near = x == x->parent->left ? &_TreeNodeBase::left : &_TreeNodeBase::right;
        Side far = near == &_TreeNodeBase::left ? &_TreeNodeBase::right : &_TreeNodeBase::left;
        _TreeNodeBase* w = x->parent->*far;
        if (w->colour == _TreeRed) {
          w->colour = _TreeBlack;
          x->parent->colour = _TreeRed;
          _rotate(x->parent, near, far);
          w = x->parent->*far;
        }
        if ((w->*near)->colour == _TreeBlack && (w->*far)->colour == _TreeBlack) {
          w->colour = _TreeRed;
          x = x->parent;
        } else {
          if ((w->*far)->colour == _TreeBlack) {
            (w->*near)->colour = _TreeBlack;
            w->colour = _TreeRed;
            _rotate(w, far, near);
            w = x->parent->*far;
          }
          w->colour = x->parent->colour;
          x->parent->colour = _TreeBlack;
          (w->*far)->colour = _TreeBlack;
          _rotate(x->parent, near, far);
          break;
        }
      }
      x->colour = _TreeBlack;
    }
    --count;
    _release(static_cast<Node*>(y));
  }

 protected:
  static const Key& _key(const _TreeNodeBase* n) { return KFunc()(static_cast<const Node*>(n)->value); }
  static bool _less(const Key& a, const Key& b) { return Less()(a, b); }

  void _init() {
    nil.left = nil.parent = nil.right = nullptr;
    nil.colour = _TreeBlack;
    header.left = header.right = &header;
    header.parent = &nil;
    header.colour = _TreeRed;
    count = 0;
    multi = M != 0;
    owns = 0;
    reverse = 0;
  }

  struct Descent {
    _TreeNodeBase* x;
    _TreeNodeBase* y;
    bool goLeft;
  };
  // Equal keys go right, so a new element lands after its equals.
  Descent _descend3(const Key& key) const {
    _TreeNodeBase* y = const_cast<_TreeNodeBase*>(&header);
    _TreeNodeBase* x = header.parent;
    bool goLeft = true;
    while (!x->isNil()) {
      y = x;
      goLeft = _less(key, _key(x));
      x = goLeft ? x->left : x->right;
    }
    return {x, y, goLeft};
  }

  static _TreeNodeBase* _minimum(_TreeNodeBase* x) {
    while (!x->left->isNil()) x = x->left;
    return x;
  }
  static _TreeNodeBase* _maximum(_TreeNodeBase* x) {
    while (!x->right->isNil()) x = x->right;
    return x;
  }

  using Side = _TreeNodeBase* _TreeNodeBase::*;

  // Rotates x down to the `down` side: _rotate(x, left, right) is the left
  // rotation, _rotate(x, right, left) the right one. The root slot is
  // relinked when x is the root; nil's parent is never written.
  void _rotate(_TreeNodeBase* x, Side down, Side up) {
    _TreeNodeBase* y = x->*up;
    x->*up = y->*down;
    if (!(y->*down)->isNil()) (y->*down)->parent = x;
    y->parent = x->parent;
    if (x == header.parent) {
      header.parent = y;
    } else if (x == x->parent->*down) {
      x->parent->*down = y;
    } else {
      x->parent->*up = y;
    }
    y->*down = x;
    x->parent = y;
  }

  void _destroy(_TreeNodeBase* x) {
    while (!x->isNil()) {
      _destroy(x->right);
      _TreeNodeBase* next = x->left;
      _release(static_cast<Node*>(x));
      x = next;
    }
  }

  static void _release(Node* n) {
    n->value.~Value();
    _NodeStorage<Node>::free(n);
  }
};

template <typename T>
struct _Identity {
  const T& operator()(const T& v) const { return v; }
};

template <typename T, typename Less = _Comparer<T, 0, 0>, int X = 0, int M = 0>
class _Set : public _Tree<T, T, _Identity<T>, Less, M> {
  using Base = _Tree<T, T, _Identity<T>, Less, M>;

 public:
  using Value = T;
  using KFunc = _Identity<T>;
  using Base::Base;
};

// A map's payload is its Item: the value first, then the key.
template <typename K, typename V>
struct _MapItem {
  V value;
  K key;
};

template <typename K, typename V>
struct _MapKey {
  const K& operator()(const _MapItem<K, V>& item) const { return item.key; }
};

template <typename K, typename V, typename Comparer = _Comparer<K, 0, 0>, int X = 0, int M = 0>
class _Map : public _Tree<K, _MapItem<K, V>, _MapKey<K, V>, Comparer, M> {
  using Base = _Tree<K, _MapItem<K, V>, _MapKey<K, V>, Comparer, M>;

 public:
  using Item = _MapItem<K, V>;
  using KFunc = _MapKey<K, V>;
  using typename Base::InsertResult;
  using typename Base::Iterator;

  explicit _Map(bool ownsValues = false, bool reverseDelete = false) : Base(ownsValues, reverseDelete) {}
  _Map(const _Map& other) : Base(other) {}
  _Map& operator=(const _Map& other) {
    Base::operator=(other);
    return *this;
  }
  ~_Map() {
    if constexpr (std::is_pointer_v<V>) {
      if (this->owns) deleteAll(this->reverse != 0);
    }
  }

  InsertResult insert(const K& key, const V& value) { return Base::insert(Item{value, key}); }
  using Base::insert;

  // The value of key, inserting {empty value, key} first when it is absent.
  V& operator[](const K& key) {
    Iterator lo = this->lowerBound(key);
    if (lo != this->end() && !this->_less(key, lo->key)) return lo->value;
    return Base::insert(Item{V(), key}).position->value;
  }

  // Removes every element whose value equals v.
  void eraseValue(const V& v) {
    Iterator i = this->begin();
    while (i != this->end()) {
      Iterator e = i;
      i.increment();
      if (e->value == v) this->erase(e);
    }
  }

  // Deletes the values when the map owns them, then clears.
  void deleteAll() {
    if (this->owns) deleteAll(this->reverse != 0);
    this->clear();
  }
  // The variant that takes the direction from its caller and leaves the owns
  // test to it.
  void deleteAll(bool reverseOrder) {
    static_assert(std::is_pointer_v<V>, "only maps of pointers own their values");
    if (this->count != 0) {
      if (reverseOrder) {
        for (Iterator i = this->end(); i != this->begin();) {
          i.decrement();
          _deleteElement(i->value);
        }
      } else {
        for (Iterator i = this->begin(); i != this->end(); i.increment()) _deleteElement(i->value);
      }
    }
    this->clear();
  }
};

}  // namespace QXC
