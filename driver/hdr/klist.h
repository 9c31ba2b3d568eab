// The doubly linked list. The list object is its own sentinel node: its
// first two words are the first and last node, which point back at the list
// object when it is empty. No list locks anything: its owner serialises access.
#pragma once

#include "kcontainer.h"
#include "kscopeguard.h"

#include <cstdint>
#include <new>
#include <type_traits>

namespace QXC {

struct _ListLink {
  _ListLink* next;
  _ListLink* previous;
};

template <typename T, int Own = 0>
class _List {
 public:
  struct Node : _ListLink {
    T value;
  };

  class Iterator {
   public:
    explicit Iterator(_ListLink* l) : link_(l) {}
    T& operator*() const { return static_cast<Node*>(link_)->value; }
    T* operator->() const { return &static_cast<Node*>(link_)->value; }
    Iterator& operator++() {
      link_ = link_->next;
      return *this;
    }
    Iterator& operator--() {
      link_ = link_->previous;
      return *this;
    }
    bool operator==(const Iterator& o) const { return link_ == o.link_; }
    bool operator!=(const Iterator& o) const { return link_ != o.link_; }
    Node* node() const { return static_cast<Node*>(link_); }

   private:
    _ListLink* link_;
  };

  // Fields in their order: first and last (the sentinel), count, then the
  // flags of owning lists.
  _ListLink link;
  int32_t count;
  uint8_t owns;
  uint8_t reverse;

  explicit _List(bool ownsElements = false, bool reverseDelete = false)
      : link{&link, &link}, count(0), owns(ownsElements), reverse(reverseDelete) {}
  _List(const _List& other) : _List() {
    for (const T& v : other) append(v);
  }
  _List& operator=(const _List& other) {
    if (this != &other) {
      clear();
      for (const T& v : other) append(v);
    }
    return *this;
  }
  ~_List() {
    if constexpr (std::is_pointer_v<T>) {
      if (owns) _deleteElements(reverse != 0);
    }
    clear();
  }

  Iterator begin() const { return Iterator(link.next); }
  Iterator end() const { return Iterator(const_cast<_ListLink*>(&link)); }
  bool empty() const { return count == 0; }
  int32_t size() const { return count; }
  T& first() const { return static_cast<Node*>(link.next)->value; }
  T& last() const { return static_cast<Node*>(link.previous)->value; }

  // Links a copy of value before position. The node is allocated and filled
  // before anything is linked.
  Iterator insert(Iterator position, const T& value) {
    void* raw = _NodeStorage<Node>::alloc();
    Node* n = static_cast<Node*>(raw);
    ScopeGuard freeNode([raw] { _NodeStorage<Node>::free(raw); });
    new (&n->value) T(value);
    freeNode.dismiss();
    _ListLink* at = position.node();
    n->next = at;
    n->previous = at->previous;
    at->previous->next = n;
    at->previous = n;
    ++count;
    return Iterator(n);
  }
  Iterator append(const T& value) { return insert(end(), value); }
  Iterator prepend(const T& value) { return insert(begin(), value); }

  // Unlinks the node, releases its element and frees it; returns the next.
  Iterator erase(Iterator position) {
    Node* n = position.node();
    _ListLink* next = n->next;
    n->previous->next = next;
    next->previous = n->previous;
    n->value.~T();
    _NodeStorage<Node>::free(n);
    --count;
    return Iterator(next);
  }

  void clear() {
    _ListLink* l = link.next;
    while (l != &link) {
      _ListLink* next = l->next;
      l->previous->next = next;
      next->previous = l->previous;
      Node* n = static_cast<Node*>(l);
      n->value.~T();
      _NodeStorage<Node>::free(n);
      --count;
      l = next;
    }
  }

  // Deletes the elements when the list owns them, then clears.
  void deleteAll() {
    if constexpr (std::is_pointer_v<T>) {
      if (owns) _deleteElements(reverse != 0);
    }
    clear();
  }

 private:
  void _deleteElements(bool lastFirst) {
    if (lastFirst) {
      for (_ListLink* l = link.previous; l != &link; l = l->previous) _deleteElement(static_cast<Node*>(l)->value);
    } else {
      for (_ListLink* l = link.next; l != &link; l = l->next) _deleteElement(static_cast<Node*>(l)->value);
    }
  }
};

// The older pointer list of the kernel containers. Each node holds the
// element in a separately allocated 8-byte cell; the sentinel and the nodes
// come from one node pool shared by every such list, the cells from the
// general allocator.
struct OldListBase {
  struct Node {
    Node* next;
    Node* previous;
    void** cell;  // null in the sentinel
  };
  static_assert(sizeof(Node) == 24);
};

template <typename T>
struct _Allocator {};

template <typename T, typename Alloc = _Allocator<T>>
class _OldList;

template <typename T, typename Alloc>
class _OldList<T*, Alloc> : public OldListBase {
 public:
  using Storage = _NodeStorage<OldListBase::Node>;

  class Iterator {
   public:
    explicit Iterator(Node* n) : node_(n) {}
    T* operator*() const { return static_cast<T*>(*node_->cell); }
    Iterator& operator++() {
      node_ = node_->next;
      return *this;
    }
    bool operator==(const Iterator& o) const { return node_ == o.node_; }
    bool operator!=(const Iterator& o) const { return node_ != o.node_; }
    Node* node() const { return node_; }

   private:
    Node* node_;
  };

  // Fields in their order.
  int32_t count;
  Node* sentinel;

  _OldList() : count(0), sentinel(static_cast<Node*>(Storage::alloc())) {
    sentinel->next = sentinel;
    sentinel->previous = sentinel;
    sentinel->cell = nullptr;
  }
  _OldList(const _OldList& other) : _OldList() { *this = other; }
  ~_OldList() {
    erase(begin(), end());
    Storage::free(sentinel);
  }

  Iterator begin() const { return Iterator(sentinel->next); }
  Iterator end() const { return Iterator(sentinel); }
  bool empty() const { return count == 0; }

  // The node and the cell are both taken before anything is linked, so a
  // failed allocation leaves the list as it was.
  Iterator append(T* element) {
    Node* n = static_cast<Node*>(Storage::alloc());
    ScopeGuard freeNode([n] { Storage::free(n); });
    void** cell = static_cast<void**>(_allocBlock(sizeof(void*)));
    freeNode.dismiss();
    *cell = element;
    n->cell = cell;
    n->next = sentinel;
    n->previous = sentinel->previous;
    sentinel->previous->next = n;
    sentinel->previous = n;
    ++count;
    return Iterator(n);
  }

  Iterator erase(Iterator position) {
    Node* n = position.node();
    Node* next = n->next;
    n->previous->next = next;
    next->previous = n->previous;
    _freeBlock(n->cell);
    Storage::free(n);
    --count;
    return Iterator(next);
  }

  Iterator erase(Iterator first, Iterator last) {
    while (first != last) first = erase(first);
    return last;
  }

  _OldList& operator=(const _OldList& other) {
    if (&other == this) return *this;
    erase(begin(), end());
    for (T* element : other) append(element);
    return *this;
  }
};

}  // namespace QXC
